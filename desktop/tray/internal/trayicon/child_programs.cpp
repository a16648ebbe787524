#include "trayicon/child_programs.h"

#include <sys/wait.h>

#include <functional>
#include <string>
#include <vector>

#include "trayicon/tray.h"

extern char** environ;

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
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // What the tray adds replaces what it inherited.
    bool replaced = false;
    for (const std::string& x : extra) replaced = replaced || x.starts_with(name + "=");
    if (!replaced) env.push_back(entry);
  }
  env.insert(env.end(), extra.begin(), extra.end());
  return {.Environment = std::move(env)};
}

void ChildEnded(int status) {
  if (WIFSIGNALED(status)) ChildCrashed();
}

void ChildCrashed() {
  if (hooks().crashed) hooks().crashed();
}

}  // namespace trayicon
