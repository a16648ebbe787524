#include "openurl/open_linux.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>

#include "openurl/reaper.h"

extern char** environ;

namespace openurl {

namespace {

constexpr const char* kOpener = "xdg-open";

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// Finds the program on PATH as it is now. The first directory that holds an
// executable file of that name wins; a match through a relative entry (an
// empty entry stands for the current directory) is refused.
std::expected<std::string, errors::Error> lookPath(const std::string& file) {
  const char* pathEnv = std::getenv("PATH");
  std::string_view path = pathEnv ? pathEnv : "";
  size_t start = 0;
  while (!path.empty() && start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view entry = path.substr(start, end - start);
    start = end + 1;
    const std::string dir = entry.empty() ? std::string(".") : std::string(entry);
    std::string candidate = dir + "/" + file;
    if (!isExecutableFile(candidate)) continue;
    if (dir[0] != '/') {
      return std::unexpected(errors::Error(
          "exec: \"" + file + "\": cannot run executable found relative to current directory"));
    }
    return candidate;
  }
  return std::unexpected(
      errors::Error("exec: \"" + file + "\": executable file not found in $PATH"));
}

}  // namespace

errors::Status Open(const std::string& url) {
  auto program = lookPath(kOpener);
  if (!program) return program.error();

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // Only 0-2 reach the opener, whatever a library left open without
  // close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  std::string arg0 = kOpener;
  std::string arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  // The program ignores SIGPIPE; the opener gets the default back.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF);
  int rc = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return errors::Error::System("start", *program, rc);

  CollectWhenDone(pid);
  return std::nullopt;
}

}  // namespace openurl
