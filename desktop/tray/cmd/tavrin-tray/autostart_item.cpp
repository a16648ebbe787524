// The "Start at login" checkbox: its first state and its click.
#include <mutex>

#include "autostart/autostart.h"
#include "logger/logger.h"
#include "program.h"

namespace program {

namespace {
// Two clicks handled at once would interleave their check, file operation
// and check-mark change; one at a time keeps the mark true to the file.
std::mutex toggleMu;
}  // namespace

bool currentAutostart() {
  auto enabled = autostart::Enabled();
  if (!enabled) {
    logger::Log("autostart probe failed: {}", enabled.error().Message());
    return false;
  }
  return *enabled;
}

void toggleAutostart() {
  if (autostartItem == nullptr) return;
  std::lock_guard lock(toggleMu);
  // The shown state decides, not a fresh look at the file.
  if (autostartItem->Checked()) {
    if (auto err = autostart::Disable()) {
      logger::Log("autostart disable failed: {}", err->Message());
      return;
    }
    autostartItem->Uncheck();
  } else {
    if (auto err = autostart::Enable()) {
      logger::Log("autostart enable failed: {}", err->Message());
      return;
    }
    autostartItem->Check();
  }
}

}  // namespace program
