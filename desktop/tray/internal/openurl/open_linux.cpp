#include "openurl/open_linux.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <expected>
#include <string_view>
#include <vector>

#include "openurl/reaper.h"
#include "osutil/spawn.h"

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

// Our environment without the tokens, then the given one under both names:
// XDG_ACTIVATION_TOKEN for Wayland, DESKTOP_STARTUP_ID for X11.
std::vector<std::string> openerEnvironment(const std::optional<std::string>& token) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    if (entry.starts_with("XDG_ACTIVATION_TOKEN=") || entry.starts_with("DESKTOP_STARTUP_ID="))
      continue;
    env.emplace_back(entry);
  }
  if (token) {
    env.push_back("XDG_ACTIVATION_TOKEN=" + *token);
    env.push_back("DESKTOP_STARTUP_ID=" + *token);
  }
  return env;
}

}  // namespace

errors::Status Open(const std::string& url, std::function<void(int status)> onEnd,
                    const std::optional<std::string>& activationToken) {
  auto program = lookPath(kOpener);
  if (!program) return program.error();

  // No shell: the URL is one argument, byte for byte; only 0-2 reach the
  // opener, all on the null device.
  auto pid = osutil::Spawn(*program, {kOpener, url}, {},
                           {.Environment = openerEnvironment(activationToken)});
  if (!pid) return errors::Error::System("start", *program, pid.error());

  CollectWhenDone(*pid, std::move(onEnd));
  return std::nullopt;
}

}  // namespace openurl
