// Runs click actions on threads of their own, a bounded number at once.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace trayicon {

// A click never waits for another while fewer than kMaxRunning actions run;
// beyond that, clicks wait in order for the next free thread, so a flood of
// clicks can't exhaust threads or memory.
class ClickRunner {
 public:
  static constexpr size_t kMaxRunning = 32;

  // Lives for the whole process: its threads may outlast the run loop.
  static ClickRunner& Get();

  // Runs the job soon on a thread of its own; false when no thread could be
  // started and none is running to take it.
  bool Submit(std::function<void()> job);

 private:
  ClickRunner() = default;
  void work(std::function<void()> job);

  std::mutex mu_;
  std::deque<std::function<void()>> waiting_;  // guarded by mu_
  size_t running_ = 0;                         // guarded by mu_
};

}  // namespace trayicon
