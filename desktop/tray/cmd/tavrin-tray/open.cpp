#include <fmt/format.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "logger/logger.h"
#include "openurl/open_linux.h"
#include "program.h"
#include "trayicon/tray.h"

namespace program {

namespace {

// Each page starts at most one opener a second, however many clicks come.
constexpr auto kOpenInterval = std::chrono::seconds(1);

// When each address was last opened. Never destroyed: a click thread may
// still use it at exit. The menu offers a handful of addresses.
struct Recent {
  std::mutex mu;
  std::map<std::string, std::chrono::steady_clock::time_point> opened;  // guarded by mu
};

Recent& recent() {
  static auto* r = new Recent;
  return *r;
}

bool openedJustNow(const std::string& url) {
  Recent& r = recent();
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(r.mu);
  auto [it, inserted] = r.opened.try_emplace(url, now);
  if (!inserted && now - it->second < kOpenInterval) return true;
  it->second = now;
  return false;
}

}  // namespace

void open(const std::string& url) {
  if (openedJustNow(url)) return;
  // The opener's end is told on the reaper's thread, which must not wait
  // on the file: the line is posted.
  auto onEnd = [shown = logger::Clip(url)](int status) {
    if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
      logger::Post(
          fmt::format("open {}: xdg-open exited with status {}", shown, WEXITSTATUS(status)));
    else if (WIFSIGNALED(status))
      logger::Post(fmt::format("open {}: xdg-open ended by signal {}", shown, WTERMSIG(status)));
  };
  if (auto err = openurl::Open(url, onEnd, trayicon::TakeActivationToken()))
    logger::Log("open {} failed: {}", logger::Clip(url), err->Message());
}

}  // namespace program
