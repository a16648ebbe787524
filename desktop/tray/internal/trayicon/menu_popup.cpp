#include "trayicon/menu_popup.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "logger/logger.h"
#include "osutil/spawn.h"
#include "trayicon/callback_guard.h"
#include "trayicon/names.h"

namespace trayicon {

MenuPopup::MenuPopup(sd_event* event, std::string program, std::string busName)
    : event_(event), program_(std::move(program)), busName_(std::move(busName)) {}

MenuPopup::~MenuPopup() { end(); }

void MenuPopup::Toggle(int x, int y) {
  if (pid_ > 0) {
    end();
    return;
  }
  // Its errors go where the tray's go; nothing else of ours is inherited.
  auto pid = osutil::Spawn(
      program_, {program_, "--popup", std::to_string(x), std::to_string(y), "1", "1", busName_},
      {.Err = STDERR_FILENO});
  const std::string key = fmt::format("{}the menu popup", names::kLogPrefix);
  if (!pid) {
    logger::PostLimited(
        key, fmt::format("{} failed to start ({}: {})", key, program_, std::strerror(pid.error())));
    return;
  }
  pid_ = *pid;
  pidfd_ = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  sd_event_source* source = nullptr;
  if (!pidfd_.valid() ||
      sd_event_add_io(event_, &source, pidfd_.get(), EPOLLIN, GuardedIo<onEnded>, this) < 0) {
    end();
    return;
  }
  ended_.reset(source);
}

int MenuPopup::onEnded(sd_event_source*, int, uint32_t, void* self) {
  auto* popup = static_cast<MenuPopup*>(self);
  int status = 0;
  if (::waitpid(popup->pid_, &status, WNOHANG) <= 0) return 0;
  popup->ended_.reset();
  popup->pid_ = -1;
  popup->pidfd_ = Fd();
  const std::string key = fmt::format("{}the menu popup", names::kLogPrefix);
  if (WIFSIGNALED(status))
    logger::PostLimited(key, fmt::format("{} ended by signal {}", key, WTERMSIG(status)));
  else if (WEXITSTATUS(status) != 0)
    logger::PostLimited(key, fmt::format("{} exited with status {}", key, WEXITSTATUS(status)));
  return 0;
}

void MenuPopup::end() {
  ended_.reset();
  if (pid_ < 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  pidfd_ = Fd();
}

}  // namespace trayicon
