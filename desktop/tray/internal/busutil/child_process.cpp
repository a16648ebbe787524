/*
 * Follows one child process on the event loop: its pidfd turns readable when it ends, then onEnded
 * reaps it and passes on the wait status. The event source is dropped before the descriptor it
 * watches.
 */
#include "busutil/child_process.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "busutil/callback_guard.h"

namespace busutil {

bool ChildProcess::Watch(sd_event* event, pid_t pid, std::function<void(int)> ended) {
  // Ends any earlier child first, as the object holds one. pid_ is set before anything can fail,
  // so the Kill calls below reach the new child.
  Kill();
  pid_ = pid;
  ended_ = std::move(ended);
  pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  sd_event_source* source = nullptr;
  if (!pidfd_.valid() ||
      sd_event_add_io(event, &source, pidfd_.get(), EPOLLIN, GuardedIo<onEnded>, this) < 0) {
    Kill();
    return false;
  }
  watch_.reset(source);
  return true;
}

int ChildProcess::onEnded(sd_event_source*, int, uint32_t, void* self) {
  auto* child = static_cast<ChildProcess*>(self);
  int status = 0;
  // WNOHANG keeps the loop from blocking; with nothing to reap, the watch stays.
  if (::waitpid(child->pid_, &status, WNOHANG) <= 0) return 0;
  child->watch_.reset();
  child->pid_ = -1;
  child->pidfd_ = Fd();
  // Last: it may start the next one on this object.
  if (auto ended = std::exchange(child->ended_, nullptr)) ended(status);
  return 0;
}

void ChildProcess::Kill() {
  watch_.reset();
  ended_ = nullptr;
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    // A signal can interrupt the wait, and giving up then would leave a zombie.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  pidfd_ = Fd();
}

std::string DescribeExit(int status) {
  if (WIFSIGNALED(status)) return fmt::format("ended by signal {}", WTERMSIG(status));
  return fmt::format("exited with status {}", WEXITSTATUS(status));
}

}  // namespace busutil
