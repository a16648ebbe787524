/*
 * Runs at most one popup process at a time. Toggle starts it or, if one is tracked, kills it; pid_
 * tells which. The caller polls the pidfd and calls OnEnded when it turns readable, which reaps
 * the child and reports a bad end, while end() kills and reaps without a report.
 */
#include "popup_launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

extern char** environ;

namespace xembed {

PopupLauncher::PopupLauncher(std::string program, std::string busName,
                             std::function<void(const std::string&)> report)
    : program_(std::move(program)), busName_(std::move(busName)), report_(std::move(report)) {}

PopupLauncher::~PopupLauncher() { end(); }

void PopupLauncher::Toggle(const ScreenRect& icon) {
  if (pid_ > 0) {
    end();
    return;
  }
  // An icon of 24 x 24 at 1200, 4 gives "--popup 1200 4 24 24" and the bus name.
  std::vector<std::string> args = {program_,
                                   "--popup",
                                   std::to_string(icon.x),
                                   std::to_string(icon.y),
                                   std::to_string(icon.width),
                                   std::to_string(icon.height),
                                   busName_};
  std::vector<char*> argv;
  // These pointers reach into args, which must stay unchanged until the spawn.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Its standard output is not the line to the tray; nothing else of ours
  // is inherited.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, program_.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error itself rather than setting errno. pid_ is left alone, so the
  // next click tries again.
  if (rc != 0) {
    report_("popup failed to start: " + std::string(std::strerror(rc)));
    return;
  }
  pid_ = pid;
  // The pidfd becomes readable when the child exits, so poll can wait for it without a SIGCHLD
  // handler.
  pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
}

void PopupLauncher::OnEnded() {
  int status = 0;
  // WNOHANG returns 0 while the child still runs, so an early call changes nothing.
  if (pid_ <= 0 || ::waitpid(pid_, &status, WNOHANG) <= 0) return;
  pid_ = -1;
  ::close(pidfd_);
  pidfd_ = -1;
  if (WIFSIGNALED(status))
    report_("popup ended by signal " + std::to_string(WTERMSIG(status)));
  else if (WEXITSTATUS(status) != 0)
    report_("popup exited with status " + std::to_string(WEXITSTATUS(status)));
}

void PopupLauncher::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  // The wait reaps the child, which would otherwise stay a zombie; a signal that interrupts it
  // only starts it again.
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  if (pidfd_ >= 0) ::close(pidfd_);
  pidfd_ = -1;
}

}  // namespace xembed
