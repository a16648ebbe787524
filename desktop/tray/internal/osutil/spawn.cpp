/*
 * Starts a program with posix_spawn and builds the environment lists it can be given. Spawn
 * records what the child must do with its descriptors, signals and process group, makes the
 * pointer arrays the call wants, and returns the pid or an error number. A caller that changes a
 * few variables passes CurrentEnvironment through WithEntries and puts the result in SpawnOptions.
 * The child is not waited for here: collecting it is the caller's duty.
 */
#include "osutil/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <string_view>

extern char** environ;

namespace osutil {

namespace {

// The child carries out the actions in the order they are added, so a source descriptor within 0-2
// means whatever an earlier action has put there.
void connect(posix_spawn_file_actions_t* actions, int fd, int target, int nullMode) {
  if (fd >= 0)
    posix_spawn_file_actions_adddup2(actions, fd, target);
  else
    posix_spawn_file_actions_addopen(actions, target, "/dev/null", nullMode, 0);
}

}  // namespace

std::expected<pid_t, int> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                Stdio stdio, const SpawnOptions& options) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  connect(&actions, stdio.In, STDIN_FILENO, O_RDONLY);
  connect(&actions, stdio.Out, STDOUT_FILENO, O_WRONLY);
  connect(&actions, stdio.Err, STDERR_FILENO, O_WRONLY);
  // Must be added last: the dup2 actions before it still need their source descriptors, which may
  // lie above 2.
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so without this the child would inherit our
  // ignored SIGPIPE.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  short flags = POSIX_SPAWN_SETSIGDEF;
  if (options.OwnProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 means a new group whose id is the child's own pid, so kill(-pid, ...) reaches the
    // whole group.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);

  // posix_spawn takes pointers to non-const char, hence the copy. raw points into these strings,
  // so args must stay alive and unchanged until the call returns.
  std::vector<std::string> args = argv;
  std::vector<char*> raw;
  for (std::string& a : args) raw.push_back(a.data());
  raw.push_back(nullptr);
  std::vector<std::string> variables;
  std::vector<char*> env;
  if (options.Environment) {
    // Copied in full before the pointers are taken, as later growth could move the strings.
    variables = *options.Environment;
    for (std::string& v : variables) env.push_back(v.data());
    env.push_back(nullptr);
  }
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, raw.data(),
                               options.Environment ? env.data() : environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself; errno is not used.
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

std::vector<std::string> WithEntries(std::vector<std::string> environment,
                                     const std::vector<std::string>& added) {
  std::erase_if(environment, [&](const std::string& entry) {
    // The "=" is kept in the name, so an added "PATH=/bin" replaces "PATH=..." but leaves
    // "PATH_INFO=..." alone.
    const std::string_view name = std::string_view(entry).substr(0, entry.find('=') + 1);
    return std::any_of(added.begin(), added.end(),
                       [&](const std::string& a) { return a.starts_with(name); });
  });
  environment.insert(environment.end(), added.begin(), added.end());
  return environment;
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> entries;
  for (char** e = environ; *e != nullptr; ++e) entries.emplace_back(*e);
  return entries;
}

}  // namespace osutil
