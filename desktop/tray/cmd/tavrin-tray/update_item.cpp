// The update entry of the menu: a silent check at start, a check on each
// click, a 5-second display of a click's outcome, and once a newer release
// is known, a click opens its download.
#include <sys/random.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "build_config.h"
#include "context/context.h"
#include "logger/logger.h"
#include "program.h"
#include "tasks/tasks.h"
#include "translations.h"

namespace program {

namespace {

// The entry at rest, in the user's language.
const char* idleTitle() { return tr("Check for Updates"); }
const char* idleTooltip() { return tr("Check for a newer Tavrin release"); }

// The longest version text shown in the menu, in characters.
constexpr size_t kMaxLabelVersion = 64;

using Clock = std::chrono::steady_clock;

// The entry's state. Never destroyed: check and timer threads may still use
// it while the process ends. The lock is held only while fields are read or
// written: never while the tray, the updater, the opener or the logger is
// called.
struct UpdateState {
  std::mutex mu;
  bool available = false;   // guarded by mu
  bool checking = false;    // guarded by mu
  std::string url;          // guarded by mu
  uint64_t generation = 0;  // guarded by mu: counts every change of the state

  // The check that runs, so that a quit can end it.
  const context::Context* running = nullptr;  // guarded by mu
  bool quitting = false;                      // guarded by mu

  // The one display timer: the state it was armed for and when it fires.
  std::condition_variable timerChanged;
  bool timerArmed = false;     // guarded by mu
  bool timerRunning = false;   // guarded by mu
  uint64_t timerFor = 0;       // guarded by mu
  Clock::time_point timerDue;  // guarded by mu
};

UpdateState& update() {
  static auto* s = new UpdateState;
  return *s;
}

// Returns the entry to idle with the title; with `armedFor`, only while the
// state is still the one a timer was armed for.
void showIdle(const std::string& title, std::optional<uint64_t> armedFor) {
  UpdateState& s = update();
  {
    std::lock_guard lock(s.mu);
    if (armedFor && *armedFor != s.generation) return;
    s.available = false;
    s.checking = false;
    s.url.clear();
    ++s.generation;
  }
  if (updateItem == nullptr) return;
  updateItem->SetTitle(title);
  updateItem->SetTooltip(idleTooltip());
  updateItem->Enable();
}

// The timer thread: fires the armed display's end, then leaves once nothing
// is armed. One thread at most, however many displays are armed.
void runDisplayTimer() {
  UpdateState& s = update();
  std::unique_lock lock(s.mu);
  while (s.timerArmed) {
    if (Clock::now() < s.timerDue) {
      s.timerChanged.wait_until(lock, s.timerDue);
      continue;
    }
    s.timerArmed = false;
    const uint64_t armedFor = s.timerFor;
    lock.unlock();
    showIdle(idleTitle(), armedFor);
    lock.lock();
  }
  s.timerRunning = false;
}

// Shows the outcome of a click for a while, then returns to idle. The timer
// belongs to the state it was armed for: a later state is never reset by it.
void startDisplayTimer() {
  UpdateState& s = update();
  bool start = false;
  {
    std::lock_guard lock(s.mu);
    s.timerArmed = true;
    s.timerFor = s.generation;
    s.timerDue = Clock::now() + flashDuration();
    start = !std::exchange(s.timerRunning, true);
  }
  s.timerChanged.notify_all();
  if (start && !tasks::Go("tray-timer", runDisplayTimer)) {
    std::lock_guard lock(s.mu);
    s.timerRunning = false;
  }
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

// Text from outside as a menu label shows it: a label reads "_" as the mark
// of its access key, so each one is doubled to show as itself.
std::string literalInLabel(std::string_view text) {
  std::string out;
  for (const char c : text) {
    if (c == '_') out += '_';
    out += c;
  }
  return out;
}

// The silent check at start waits this long at most for the menu to be on
// the bus: its TLS work must not slow the start.
constexpr auto kStartCheckDelayLimit = std::chrono::seconds(2);

// Runs the check that beginUpdateCheck claimed, and shows its outcome.
void runClaimedCheck(bool interactive) {
  if (!interactive) trayicon::WaitUntilPublished(kStartCheckDelayLimit);
  UpdateState& s = update();
  const context::Context ctx = context::Context::WithTimeout(checkDeadline());
  {
    std::lock_guard lock(s.mu);
    if (s.quitting) return;
    s.running = &ctx;
  }
  auto result = checkInHelper(ctx, {.ManifestURL = manifestURL(),
                                    .CurrentVersion = version(),
                                    .OS = buildconfig::kOS,
                                    .Arch = buildconfig::kArch,
                                    .LastAccepted = lastSignedAt()});
  {
    std::lock_guard lock(s.mu);
    s.running = nullptr;
    // After a quit nothing more is shown or logged.
    if (s.quitting) return;
  }
  // The entry shows the end of the check before its line is logged: a click
  // that follows the line always finds the entry idle.
  if (!result) {
    if (interactive) {
      setUpdateIdle(tr("Update Check Failed"));
      startDisplayTimer();
      tellCheckEnd(true);
    } else {
      setUpdateIdle(idleTitle());
    }
    logger::Log("update check failed: {}", logger::Clip(result.error().Message()));
    return;
  }
  // A manifest signed later than any before: an older one is refused from now on.
  if (result->SignedAt > 0) rememberSignedAt(result->SignedAt);
  if (result->Available) {
    const std::string& v = result->Version;
    {
      std::lock_guard lock(s.mu);
      s.available = true;
      s.checking = false;
      s.url = result->DownloadURL;
      ++s.generation;
    }
    const std::string shown = labelVersion(v);
    if (updateItem != nullptr) {
      updateItem->SetTitle(tr("Update %s Available", literalInLabel(shown)));
      updateItem->SetTooltip(tr("Download Tavrin %s", shown));
      updateItem->Enable();
    }
    announceUpdate(v, shown, result->DownloadURL);
    if (!result->RefusedDownload.empty())
      logger::Log("update download refused: {}", logger::Clip(result->RefusedDownload));
    logger::Log("update available: {}", logger::Clip(v));
  } else if (interactive) {
    setUpdateIdle(tr("Up to Date (%s)", literalInLabel(version())));
    startDisplayTimer();
    tellCheckEnd(false);
  } else {
    setUpdateIdle(idleTitle());
  }
}

}  // namespace

bool beginUpdateCheck() {
  UpdateState& s = update();
  {
    std::lock_guard lock(s.mu);
    if (s.available || s.checking || s.quitting || updateItem == nullptr) return false;
    s.checking = true;
    ++s.generation;
  }
  updateItem->SetTitle(tr("Checking for Updates..."));
  updateItem->Disable();
  return true;
}

void setUpdateIdle(const std::string& title) { showIdle(title, std::nullopt); }

void checkForUpdates(bool interactive) {
  if (version() == "dev") {
    if (interactive) setUpdateIdle(tr("Development Build"));
    return;
  }
  // Claimed before a thread starts: one check thread at most, whatever
  // number of clicks arrives.
  if (!beginUpdateCheck()) return;
  if (!tasks::Go("tray-check", [interactive] { runClaimedCheck(interactive); }))
    setUpdateIdle(idleTitle());
}

void scheduleDailyCheck() {
  if (version() == "dev") return;  // a development build never checks
  // Spread over the hour, so that a user base never asks at one moment.
  std::chrono::milliseconds wait = dailyCheckInterval();
  if (const auto spread = dailyCheckSpread(); spread.count() > 0) {
    uint64_t random = 0;
    if (::getrandom(&random, sizeof random, GRND_NONBLOCK) != sizeof random)
      random = static_cast<uint64_t>(Clock::now().time_since_epoch().count());
    wait += std::chrono::milliseconds(random % static_cast<uint64_t>(spread.count() + 1));
  }
  // A check that runs, or an update that waits for its click, is left as
  // it is: checkForUpdates starts none then.
  trayicon::SetWakeUp(wait, [] {
    if (!automaticUpdates()) return;  // switched off since
    scheduleDailyCheck();
    checkForUpdates(false);
  });
}

void endUpdateChecks() {
  UpdateState& s = update();
  std::lock_guard lock(s.mu);
  s.quitting = true;
  if (s.running != nullptr) s.running->Cancel();
}

void handleUpdateClick() {
  UpdateState& s = update();
  std::string url;
  bool available = false;
  {
    std::lock_guard lock(s.mu);
    available = s.available;
    url = s.url;
  }
  if (available && !url.empty()) {
    open(url);
    return;
  }
  // The click never waits for the network.
  checkForUpdates(true);
}

}  // namespace program
