#include "trayicon/click_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "testing/temp_dir.h"

namespace trayicon {
namespace {

using testing_support::WaitUntil;

// A gate the jobs wait at until the test opens it.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Wait() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open; });
  }
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
};

// Lanes live for the whole process, as the tray's do: their threads may
// still be on their way out when a test ends.
TEST(ClickRunner, RunsABoundedNumberAtOnceQueuesABoundedNumberAndRefusesTheRest) {
  static auto* lanePtr = new ClickRunner(2, 3);
  ClickRunner& lane = *lanePtr;
  Gate gate;
  std::atomic<int> done{0};
  auto job = [&] {
    gate.Wait();
    ++done;
  };
  int accepted = 0;
  for (int i = 0; i < 8; ++i) accepted += lane.Submit(job) ? 1 : 0;
  EXPECT_EQ(accepted, 5);  // two running, three waiting
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return done == 5; }));
  EXPECT_TRUE(lane.Submit(job));  // room again
  EXPECT_TRUE(WaitUntil([&] { return done == 6; }));
}

TEST(ClickRunner, AThreadThatCannotStartLosesNoJob) {
  // Threads start until the test says no more.
  static std::atomic<bool> refuse{false};
  static auto* lanePtr = new ClickRunner(4, 8, [](std::function<void()> fn) {
    return !refuse && ClickRunner::startThread(std::move(fn));
  });
  ClickRunner& lane = *lanePtr;
  Gate gate;
  std::atomic<int> done{0};
  ASSERT_TRUE(lane.Submit([&] {
    gate.Wait();
    ++done;
  }));
  refuse = true;
  // With one thread running, the job waits for it; every job runs once.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(lane.Submit([&] { ++done; }));
  gate.Open();
  EXPECT_TRUE(WaitUntil([&] { return done == 4; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(done, 4);
  // With none running, a job that finds no thread is refused, not kept.
  EXPECT_FALSE(lane.Submit([&] { ++done; }));
  EXPECT_EQ(done, 4);
}

}  // namespace
}  // namespace trayicon
