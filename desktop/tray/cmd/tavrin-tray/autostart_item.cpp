// The "Start at login" checkbox: its first state and its click.
#include <mutex>

#include "autostart/autostart.h"
#include "logger/logger.h"
#include "program.h"

namespace program {

namespace {

// Clicks that come while one is handled are counted, and the thread that
// handles the first handles them all, one at a time: the mark stays true to
// the file, no lock is held across file work, and no click thread waits for
// another. Never destroyed: a click thread may still use it at exit.
struct Toggles {
  std::mutex mu;
  int requested = 0;     // guarded by mu
  bool working = false;  // guarded by mu
};

Toggles& toggles() {
  static auto* t = new Toggles;
  return *t;
}

// One click's work: the shown state decides, not a fresh look at the file.
void toggleOnce() {
  if (autostartItem->Checked()) {
    if (auto err = autostart::Disable()) {
      logger::Log("autostart disable failed: {}", err->Message());
      return;
    }
    autostartItem->Uncheck();
    logger::Log("start at login disabled");
  } else {
    if (auto err = autostart::Enable()) {
      logger::Log("autostart enable failed: {}", err->Message());
      return;
    }
    autostartItem->Check();
    logger::Log("start at login enabled");
  }
}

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
  Toggles& t = toggles();
  {
    std::lock_guard lock(t.mu);
    ++t.requested;
    if (t.working) return;
    t.working = true;
  }
  for (;;) {
    {
      std::lock_guard lock(t.mu);
      if (t.requested == 0) {
        t.working = false;
        return;
      }
      --t.requested;
    }
    toggleOnce();
  }
}

}  // namespace program
