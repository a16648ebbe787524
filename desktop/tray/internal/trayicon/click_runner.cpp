#include "trayicon/click_runner.h"

#include <pthread.h>

#include <system_error>
#include <thread>

namespace trayicon {

ClickRunner& ClickRunner::Get() {
  static ClickRunner* runner = new ClickRunner;
  return *runner;
}

bool ClickRunner::Submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (running_ >= kMaxRunning) {
      waiting_.push_back(std::move(job));
      return true;
    }
    ++running_;
  }
  try {
    std::thread([this, job = std::move(job)]() mutable { work(std::move(job)); }).detach();
    return true;
  } catch (const std::system_error&) {
    std::lock_guard lock(mu_);
    --running_;
    if (running_ == 0) return false;
    // A running thread takes it when it is done.
    waiting_.push_back(std::move(job));
    return true;
  }
}

void ClickRunner::work(std::function<void()> job) {
  pthread_setname_np(pthread_self(), "tray-click");
  for (;;) {
    job();
    std::lock_guard lock(mu_);
    if (waiting_.empty()) {
      --running_;
      return;
    }
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

}  // namespace trayicon
