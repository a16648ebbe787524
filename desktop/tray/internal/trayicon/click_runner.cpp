/*
 * Submit gives a job a new detached thread, queues it or refuses it; a thread that has done its
 * job goes on with the queue in work and ends when that is empty. The count and the queue change
 * under mu_, while jobs and thread starts run outside it, so a long job holds up no Submit.
 */
#include "trayicon/click_runner.h"

#include <memory>
#include <system_error>
#include <thread>

#include "threads/threads.h"

namespace trayicon {

ClickRunner::ClickRunner(size_t maxRunning, size_t maxWaiting, ThreadStarter start)
    : maxRunning_(maxRunning), maxWaiting_(maxWaiting), start_(std::move(start)) {}

ClickRunner& ClickRunner::Blocking() {
  // With 32 jobs running and 256 waiting, the next one is refused.
  static auto* lane = new ClickRunner(32, 256);
  return *lane;
}

ClickRunner& ClickRunner::Signals() {
  static auto* lane = new ClickRunner(4, 64);
  return *lane;
}

bool ClickRunner::startThread(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool ClickRunner::Submit(std::function<void()> job) {
  {
    locking::Lock lock(mu_);
    if (running_ >= maxRunning_) {
      if (waiting_.size() >= maxWaiting_) return false;
      waiting_.push_back(std::move(job));
      return true;
    }
    // The place is taken before the lock is released, so calls at the same moment can't start more
    // than maxRunning_ threads.
    ++running_;
  }
  // The job stays here until a thread exists to take it.
  auto shared = std::make_shared<std::function<void()>>(std::move(job));
  if (start_([this, shared] { work(std::move(*shared)); })) return true;
  // No thread: a running one takes the job when it is done, or it is refused.
  locking::Lock lock(mu_);
  --running_;
  if (running_ == 0 || waiting_.size() >= maxWaiting_) return false;
  waiting_.push_back(std::move(*shared));
  return true;
}

void ClickRunner::work(std::function<void()> job) {
  threads::Enter("tray-click");
  for (;;) {
    job();
    locking::Lock lock(mu_);
    // The look at the queue and the count down share one lock, so no job can be queued between
    // them and miss this thread.
    if (waiting_.empty()) {
      --running_;
      return;
    }
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

}  // namespace trayicon
