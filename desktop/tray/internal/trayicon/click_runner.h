// Runs click actions on threads of their own, a bounded number at once, with
// a bounded queue behind them.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>

#include "locking/mutex.h"

namespace trayicon {

// A click never waits for another while fewer than maxRunning actions run;
// beyond that, clicks wait in order for the next free thread, and beyond
// maxWaiting they are refused, so a flood of clicks can't exhaust threads or
// memory.
class ClickRunner {
 public:
  // Starts fn on a new detached thread; false when no thread can be started.
  using ThreadStarter = std::function<bool(std::function<void()> fn)>;

  ClickRunner(size_t maxRunning, size_t maxWaiting, ThreadStarter start = startThread);

  // The lane of actions that may block (files, processes), and the lane of
  // actions that only give a signal (Quit), which never waits behind them.
  // Both live for the whole process: their threads may outlast the run loop.
  static ClickRunner& Blocking();
  static ClickRunner& Signals();

  // Runs the job soon on a thread of the lane; false when it is refused: the
  // queue is full, or no thread could be started and none runs to take it.
  // A refused job is not run.
  bool Submit(std::function<void()> job);

  static bool startThread(std::function<void()> fn);

 private:
  void work(std::function<void()> job);

  const size_t maxRunning_;
  const size_t maxWaiting_;
  const ThreadStarter start_;
  locking::Mutex mu_;
  std::deque<std::function<void()>> waiting_ TAVRIN_GUARDED_BY(mu_);
  size_t running_ TAVRIN_GUARDED_BY(mu_) = 0;
};

}  // namespace trayicon
