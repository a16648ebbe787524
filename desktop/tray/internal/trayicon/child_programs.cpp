/*
 * Keeps two process-wide hooks: one is asked for extra environment entries each time spawn options
 * are built, the other hears of crashes. ChildEnded passes deaths by signal to ChildCrashed, which
 * can also be called directly; an unset hook is skipped.
 */
#include "trayicon/child_programs.h"

#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "trayicon/tray.h"

namespace trayicon {

namespace {

struct Hooks {
  std::function<std::vector<std::string>()> environment;
  std::function<void()> crashed;
};

Hooks& hooks() {
  static auto* h = new Hooks;
  return *h;
}

}  // namespace

void SetChildPrograms(std::function<std::vector<std::string>()> environment,
                      std::function<void()> crashed) {
  hooks() = {std::move(environment), std::move(crashed)};
}

osutil::SpawnOptions ChildSpawnOptions() {
  const std::vector<std::string> extra =
      hooks().environment ? hooks().environment() : std::vector<std::string>{};
  if (extra.empty()) return {};
  return {.Environment = osutil::WithEntries(osutil::CurrentEnvironment(), extra)};
}

void ChildEnded(int status) {
  // An ordinary exit is no crash, whatever its code: exit code 1 is ignored, an end by SIGSEGV is
  // passed on.
  if (WIFSIGNALED(status)) ChildCrashed();
}

void ChildCrashed() {
  if (hooks().crashed) hooks().crashed();
}

}  // namespace trayicon
