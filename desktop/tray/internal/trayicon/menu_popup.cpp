/*
 * Runs the tray's menu popup as a separate program, one at a time. Toggle kills the popup if it is
 * running; otherwise it spawns one at the given position and watches it on the event loop. Failed
 * starts are logged, as are reported ends by a signal or with a non-zero status.
 */
#include "trayicon/menu_popup.h"

#include <fmt/format.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "busutil/names.h"
#include "logger/logger.h"
#include "osutil/spawn.h"
#include "trayicon/child_programs.h"

namespace trayicon {

using namespace busutil;

MenuPopup::MenuPopup(sd_event* event, std::string program, std::string busName)
    : event_(event), program_(std::move(program)), busName_(std::move(busName)) {}

void MenuPopup::Toggle(int x, int y) {
  if (popup_.Running()) {
    popup_.Kill();
    return;
  }
  // Its errors go where the tray's go; nothing else of ours is inherited.
  auto pid = osutil::Spawn(
      program_, {program_, "--popup", std::to_string(x), std::to_string(y), "1", "1", busName_},
      {.Err = STDERR_FILENO}, ChildSpawnOptions());
  const std::string key = fmt::format("{}the menu popup", names::kLogPrefix);
  if (!pid) {
    logger::PostLimited(
        key, fmt::format("{} failed to start ({}: {})", key, program_, std::strerror(pid.error())));
    return;
  }
  // The callback copies key because it runs after Toggle has returned.
  popup_.Watch(event_, *pid, [key](int status) {
    if (WIFSIGNALED(status) || WEXITSTATUS(status) != 0)
      logger::PostLimited(key, fmt::format("{} {}", key, DescribeExit(status)));
    ChildEnded(status);
  });
}

}  // namespace trayicon
