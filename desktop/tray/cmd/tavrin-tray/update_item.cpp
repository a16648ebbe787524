// The update entry of the menu: a silent check at start, a check on each
// click, a 5-second display of a click's outcome, and once a newer release
// is known, a click opens its download.
#include <mutex>

#include "build_config.h"
#include "context/context.h"
#include "logger/logger.h"
#include "program.h"
#include "tasks/tasks.h"
#include "updater/updater.h"

namespace program {

namespace {

constexpr const char* kIdleTitle = "Check for Updates";
constexpr const char* kIdleTooltip = "Check for a newer Tavrin release";

// Held only while the three fields are read or written: never while the
// tray, the updater, the opener or the logger is called.
std::mutex updateMu;
bool updateAvailable = false;  // guarded by updateMu
bool updateChecking = false;   // guarded by updateMu
std::string updateURL;         // guarded by updateMu

// Shows the outcome of a click for a while, then returns to idle. The timer
// is never cancelled: it fires whatever the state is by then.
void startFlashTimer() {
  tasks::AfterFunc(flashDuration(), [] { setUpdateIdle(kIdleTitle); });
}

}  // namespace

bool beginUpdateCheck() {
  {
    std::lock_guard lock(updateMu);
    if (updateAvailable || updateChecking || updateItem == nullptr) return false;
    updateChecking = true;
  }
  updateItem->SetTitle("Checking for Updates...");
  updateItem->Disable();
  return true;
}

void setUpdateIdle(const std::string& title) {
  {
    std::lock_guard lock(updateMu);
    updateAvailable = false;
    updateChecking = false;
    updateURL.clear();
  }
  if (updateItem == nullptr) return;
  updateItem->SetTitle(title);
  updateItem->SetTooltip(kIdleTooltip);
  updateItem->Enable();
}

void checkForUpdates(bool interactive) {
  if (version() == "dev") {
    if (interactive) setUpdateIdle("Development Build");
    return;
  }
  if (!beginUpdateCheck()) return;

  const context::Context ctx = context::Context::WithTimeout(checkDeadline());
  auto result = updater::Check(ctx, {.ManifestURL = manifestURL(),
                                     .CurrentVersion = version(),
                                     .OS = buildconfig::kOS,
                                     .Arch = buildconfig::kArch});
  if (!result) {
    logger::Log("update check failed: {}", result.error().Message());
    if (interactive) {
      setUpdateIdle("Update Check Failed");
      startFlashTimer();
    } else {
      setUpdateIdle(kIdleTitle);
    }
  } else if (result->Available) {
    const std::string& v = result->Version;
    {
      std::lock_guard lock(updateMu);
      updateAvailable = true;
      updateChecking = false;
      updateURL = result->DownloadURL;
    }
    if (updateItem != nullptr) {
      updateItem->SetTitle("Update " + v + " Available");
      updateItem->SetTooltip("Download Tavrin " + v);
      updateItem->Enable();
    }
    logger::Log("update available: {}", v);
  } else if (interactive) {
    setUpdateIdle("Up to Date (" + version() + ")");
    startFlashTimer();
  } else {
    setUpdateIdle(kIdleTitle);
  }
  ctx.Cancel();
}

void handleUpdateClick() {
  std::string url;
  bool available = false;
  {
    std::lock_guard lock(updateMu);
    available = updateAvailable;
    url = updateURL;
  }
  if (available && !url.empty()) {
    open(url);
    return;
  }
  // The click never waits for the network.
  tasks::Go([] { checkForUpdates(true); });
}

}  // namespace program
