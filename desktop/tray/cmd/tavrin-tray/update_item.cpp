// The update entry of the menu: a silent check at start, a check on each
// click, a 5-second display of a click's outcome, and once a newer release
// is known, a click opens its download.
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "context/context.h"
#include "logger/logger.h"
#include "program.h"
#include "tasks/tasks.h"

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
uint64_t updateState = 0;      // guarded by updateMu: counts every change of the state

// The longest version text shown in the menu, in characters.
constexpr size_t kMaxLabelVersion = 64;

// The checks in progress, so that a quit can end them. Never destroyed: the
// check threads may outlive main.
struct RunningChecks {
  std::mutex mu;
  std::vector<const context::Context*> list;  // guarded by mu
  bool quitting = false;                      // guarded by mu
};

RunningChecks& runningChecks() {
  static auto* checks = new RunningChecks;
  return *checks;
}

// False once the tray is quitting.
bool trackCheck(const context::Context* ctx) {
  RunningChecks& checks = runningChecks();
  std::lock_guard lock(checks.mu);
  if (checks.quitting) return false;
  checks.list.push_back(ctx);
  return true;
}

bool untrackCheck(const context::Context* ctx) {
  RunningChecks& checks = runningChecks();
  std::lock_guard lock(checks.mu);
  std::erase(checks.list, ctx);
  return !checks.quitting;
}

// Returns the entry to idle with the title; with `armedFor`, only while the
// state is still the one a timer was armed for.
void showIdle(const std::string& title, std::optional<uint64_t> armedFor) {
  {
    std::lock_guard lock(updateMu);
    if (armedFor && *armedFor != updateState) return;
    updateAvailable = false;
    updateChecking = false;
    updateURL.clear();
    ++updateState;
  }
  if (updateItem == nullptr) return;
  updateItem->SetTitle(title);
  updateItem->SetTooltip(kIdleTooltip);
  updateItem->Enable();
}

// Shows the outcome of a click for a while, then returns to idle. The timer
// belongs to the state it was armed for: a later state is never reset by it.
void startFlashTimer() {
  uint64_t armedFor = 0;
  {
    std::lock_guard lock(updateMu);
    armedFor = updateState;
  }
  tasks::AfterFunc(flashDuration(), [armedFor] { showIdle(kIdleTitle, armedFor); });
}

// A manifest's version as the menu shows it: without control characters
// (C0, DEL, and C1 in UTF-8), at most 64 characters.
std::string labelVersion(std::string_view v) {
  std::string out;
  size_t characters = 0;
  for (size_t i = 0; i < v.size(); ++i) {
    const auto c = static_cast<unsigned char>(v[i]);
    if (c < 0x20 || c == 0x7f) continue;
    if (c == 0xc2 && i + 1 < v.size() && static_cast<unsigned char>(v[i + 1]) <= 0x9f &&
        static_cast<unsigned char>(v[i + 1]) >= 0x80) {
      ++i;
      continue;
    }
    const bool continuation = (c & 0xc0) == 0x80;
    if (!continuation && characters++ == kMaxLabelVersion) break;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

bool beginUpdateCheck() {
  {
    std::lock_guard lock(updateMu);
    if (updateAvailable || updateChecking || updateItem == nullptr) return false;
    updateChecking = true;
    ++updateState;
  }
  updateItem->SetTitle("Checking for Updates...");
  updateItem->Disable();
  return true;
}

void setUpdateIdle(const std::string& title) { showIdle(title, std::nullopt); }

void checkForUpdates(bool interactive) {
  if (version() == "dev") {
    if (interactive) setUpdateIdle("Development Build");
    return;
  }
  if (!beginUpdateCheck()) return;

  const context::Context ctx = context::Context::WithTimeout(checkDeadline());
  if (!trackCheck(&ctx)) return;
  auto result = checkInHelper(ctx, {.ManifestURL = manifestURL(),
                                    .CurrentVersion = version(),
                                    .OS = buildconfig::kOS,
                                    .Arch = buildconfig::kArch});
  // After a quit nothing more is shown or logged.
  if (!untrackCheck(&ctx)) return;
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
    if (!result->RefusedDownload.empty())
      logger::Log("update download refused: {}", result->RefusedDownload);
    {
      std::lock_guard lock(updateMu);
      updateAvailable = true;
      updateChecking = false;
      updateURL = result->DownloadURL;
      ++updateState;
    }
    if (updateItem != nullptr) {
      const std::string shown = labelVersion(v);
      updateItem->SetTitle("Update " + shown + " Available");
      updateItem->SetTooltip("Download Tavrin " + shown);
      updateItem->Enable();
    }
    logger::Log("update available: {}", v);
  } else if (interactive) {
    setUpdateIdle("Up to Date (" + version() + ")");
    startFlashTimer();
  } else {
    setUpdateIdle(kIdleTitle);
  }
}

void endUpdateChecks() {
  RunningChecks& checks = runningChecks();
  std::lock_guard lock(checks.mu);
  checks.quitting = true;
  for (const context::Context* ctx : checks.list) ctx->Cancel();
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
  tasks::Go("tray-check", [] { checkForUpdates(true); });
}

}  // namespace program
