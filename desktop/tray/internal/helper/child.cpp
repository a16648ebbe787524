// The child's side: recognise the helper mode, tie the child to its parent,
// read the request and write the answer.
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <charconv>
#include <cstring>

#include "helper/helper.h"

namespace helper {

namespace {

// Below the tray and the desktop: a check at start-up must not slow either.
constexpr int kChildNice = 10;

}  // namespace

std::optional<Invocation> Requested(int argc, char** argv) {
  if (argc != 4 || argv[1] != kSwitch) return std::nullopt;
  Invocation invocation{.Job = argv[2]};
  const std::string_view parent = argv[3];
  auto [end, ec] = std::from_chars(parent.data(), parent.data() + parent.size(), invocation.Parent);
  if (ec != std::errc() || end != parent.data() + parent.size() || invocation.Parent < 0)
    return std::nullopt;
  return invocation;
}

bool EnterChild(const Invocation& invocation) {
  if (invocation.Parent != 0) {
    // The parent's death ends the whole group this child leads.
    ::signal(SIGTERM, [](int) { ::kill(0, SIGKILL); });
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // The parent may have died before the line above took effect.
    if (::getppid() != invocation.Parent) return false;
    // Started by hand, without a group of its own, it must not end the
    // caller's group: the parent's death then ends only the child.
    if (::getpgrp() != ::getpid()) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::signal(SIGTERM, SIG_DFL);
    }
  }
  ::setpriority(PRIO_PROCESS, 0, kChildNice);
  ::signal(SIGPIPE, SIG_IGN);
  return true;
}

std::optional<std::string> ReadRequest(size_t maxBytes) {
  std::string request;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n == 0) return request;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (request.size() + static_cast<size_t>(n) > maxBytes) return std::nullopt;
    request.append(buffer, static_cast<size_t>(n));
  }
}

bool WriteAnswer(std::string_view answer) {
  while (!answer.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, answer.data(), answer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    answer.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace helper
