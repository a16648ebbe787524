// The built program against peers that try to starve, flood or outlive it:
// each case here once froze, amplified or crashed the tray.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <map>
#include <optional>
#include <thread>

#include "testing/http_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Starts a build of the tray, loads it over D-Bus, and then checks that it still answers, quits in
// time, or keeps its threads and log small. The load comes from client_, as bursts or one huge
// call, or from watcher_, which some tests replace before or after the start. Settings travel in
// env_, so they have to be in place before Start. Entry 1 of the menu opens a page, entry 2 checks
// for updates and entry 9 quits; in Layout().children the same entries stand one index lower.
const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;
constexpr const char* kMenu = "/StatusNotifierMenu";
constexpr const char* kDbusmenu = "com.canonical.dbusmenu";

class Flood : public TrayFixture {
 protected:
  // The names of the tray's threads now.
  std::vector<std::string> ThreadNames() {
    // With ec an unreadable task directory gives an empty list instead of an exception. The kernel
    // ends comm with a newline, which is cut so that names compare equal. An empty read is still
    // pushed, so the size of the result counts that thread too.
    std::vector<std::string> names;
    std::error_code ec;
    const std::string tasks = "/proc/" + std::to_string(tray_->Pid()) + "/task";
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
      std::string comm = ReadFile(task.path().string() + "/comm");
      if (!comm.empty()) comm.pop_back();
      names.push_back(comm);
    }
    return names;
  }
  size_t Threads(const std::string& name) {
    auto names = ThreadNames();
    return static_cast<size_t>(std::count(names.begin(), names.end(), name));
  }
  // An EventGroup with `count` clicks, id given by the index.
  Reply ClickGroup(int count, const std::function<int32_t(int)>& idOf) {
    // All clicks travel in one message, so the tray gets a single call however large count is. In
    // each entry the variant takes two arguments, its type "i" and the value 0, followed by the
    // timestamp 0.
    sd_bus_message* m = client_.NewCall(Name(), kMenu, kDbusmenu, "EventGroup");
    sd_bus_message_open_container(m, 'a', "(isvu)");
    for (int i = 0; i < count; ++i)
      sd_bus_message_append(m, "(isvu)", idOf(i), "clicked", "i", 0, 0u);
    sd_bus_message_close_container(m);
    // The long timeout leaves room for groups of up to 100000 entries.
    return client_.Send(m, 60s);
  }
  void ExpectQuitWithin(std::chrono::milliseconds limit) {
    // The clock starts before the click, so the limit covers the reply to it as well as the exit.
    // Waiting 10 s, longer than the limits used here, lets a slow quit fail as slow and not as a
    // hang.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Click(9).ok);
    auto status = tray_->Wait(10s);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0) << Log();
    EXPECT_LT(std::chrono::steady_clock::now() - start, limit);
  }
};

TEST_F(Flood, QuitNeverWaitsBehindBlockedClicks) {
  env_["TAVRIN_TEST_BLOCKING_CLICK"] = "1";
  Start(kTestBuild);
  // Forty clicks that never return: every click thread is taken.
  CallBurst blocked;
  for (int i = 0; i < 40; ++i)
    blocked.Send(client_, Name(), kMenu, kDbusmenu, "Event", "isvu", 7, "clicked", "i", 0, 0u);
  // Once 32 threads sit in blocked clicks, up to eight of the forty have no thread. A quit that
  // had to queue for one of those threads would not end.
  ASSERT_TRUE(WaitUntil([&] {
    client_.Pump(5ms);
    return Threads("tray-click") >= 32;
  })) << Threads("tray-click");
  ExpectQuitWithin(2s);
}

TEST_F(Flood, OneCallWithManyClicksCountsEachEntryOnce) {
  HttpServer server;
  // The handler counts on the server's thread while the test reads here, hence the atomic.
  std::atomic<int> requests{0};
  server.Routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    ++requests;
    res.set_content(R"({"version":"1.3.8"})", "application/json");
  });
  server.Start();
  // The manifest names the running version, so a check finds nothing new and the entry becomes
  // clickable again.
  env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
  env_["TAVRIN_TEST_MANIFEST_URL"] = server.URL("/latest.json");
  Start(kTestBuild);
  // The silent check at start makes the first request. Waiting for it here means that a later
  // count of 2 stands for exactly one clicked check.
  ASSERT_TRUE(WaitUntil([&] { return requests == 1; }));

  ASSERT_TRUE(ClickGroup(200, [](int) { return 1; }).ok);
  // Further pages would open late, so the count is read after a pause; read at once, it could pass
  // too early.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(opener_.Calls().size(), 1u);

  uint32_t before = 0;
  // A click during a running check starts none, so the entry must be enabled first. The last poll
  // also leaves the menu's revision in before, as the base for the difference below.
  ASSERT_TRUE(WaitUntil([&] { return Layout(&before).children.at(1).props.at("enabled").i == 1; }));
  size_t maxThreads = 0;
  // Samples the thread count about every 5 ms for half a second while the big group is handled.
  // maxThreads is a plain variable, so it may be read only after the join.
  std::thread watch([&] {
    for (int i = 0; i < 100; ++i) {
      maxThreads = std::max(maxThreads, ThreadNames().size());
      std::this_thread::sleep_for(5ms);
    }
  });
  ASSERT_TRUE(ClickGroup(20000, [](int) { return 2; }).ok);
  watch.join();
  ASSERT_TRUE(WaitUntil([&] { return requests == 2; }));
  // Gives a surplus check time to reach the server before the count is compared.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(requests, 2);  // one check
  uint32_t after = 0;
  Layout(&after);
  // One check changes the entry a few times, not once per click.
  EXPECT_LE(after - before, 10u);
  EXPECT_LE(maxThreads, 12u);
}

TEST_F(Flood, GroupPropertiesAnswerEachEntryOnce) {
  Start(kTray);
  sd_bus_message* m = client_.NewCall(Name(), kMenu, kDbusmenu, "GetGroupProperties");
  // The same id 400000 times makes an array of 1,600,000 bytes, yet the answer may hold a single
  // entry. Answering per id would multiply the request into a far larger reply.
  std::vector<int32_t> ids(400000, 1);
  sd_bus_message_append_array(m, 'i', ids.data(), ids.size() * sizeof(int32_t));
  sd_bus_message_append(m, "as", 0);
  const auto start = std::chrono::steady_clock::now();
  Reply r = client_.Send(m);
  ASSERT_TRUE(r.ok) << r.errorMessage;
  ASSERT_EQ(r.values.size(), 1u);
  EXPECT_EQ(r.values[0].items.size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(Flood, EveryNegativeDepthMeansAllLevels) {
  Start(kTray);
  // INT32_MIN has no positive counterpart and overflows when one is subtracted, so code that
  // negates the depth or counts it down goes wrong there first. The value -1 is the protocol's own
  // way to ask for all levels.
  for (int32_t depth : {INT32_MIN, INT32_MIN + 1, -2, -1}) {
    uint32_t revision = 0;
    MenuNode root = GetLayout(client_, Name(), 0, depth, &revision);
    EXPECT_EQ(root.children.size(), 9u) << depth;
  }
}

TEST_F(Flood, UnknownIdsCanNotFloodTheLog) {
  Start(kTray);
  // The ids run from 100 to 100099, all different and none in the menu of nine. Dropping repeated
  // ids would therefore not be enough to keep the log short.
  ASSERT_TRUE(ClickGroup(100000, [](int i) { return 100 + i; }).ok);
  EXPECT_TRUE(WaitForLog("trayicon: no menu item with id", 10)) << Log();
  std::this_thread::sleep_for(200ms);
  // The tenth line has been seen already; after the pause an eleventh would show up here.
  EXPECT_EQ(CountInLog("trayicon: no menu item with id"), 10u);
  EXPECT_EQ(Layout().children.size(), 9u);
}

TEST_F(Flood, AChurningWatcherIsServedAtMostOnceASecondAndItsTextIsClipped) {
  const std::string huge(1 << 20, 'x');
  Start(kTray);
  const auto start = std::chrono::steady_clock::now();
  size_t registrations = 0;
  for (int i = 0; i < 30; ++i) {
    // The old watcher is destroyed first. With the assignment alone, the new one would be built
    // while the old one is still on the bus.
    watcher_.reset();
    watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Refuse, huge);
    registrations += watcher_->Registrations().size();
  }
  const auto churn = std::chrono::steady_clock::now() - start;
  // The last owner is always served.
  ASSERT_TRUE(WaitUntil([&] { return !watcher_->Registrations().empty(); }, 3s));
  // Its refusal is logged last, clipped.
  EXPECT_TRUE(WaitUntil([&] {
    return Log().find(std::string(256, 'x') + "...\n") != std::string::npos;
  })) << Log().substr(0, 2000);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(churn).count();
  const size_t failures = CountInLog("failed to register our icon");
  // The cast drops the fraction: a churn of 2.4 s gives 2, so at most 5 failures may be logged for
  // the 30 watchers. The extra 3 covers that fraction and the attempts at either end.
  EXPECT_LE(failures, static_cast<size_t>(seconds) + 3) << "registrations in " << seconds << " s";
  // A single refusal logged whole would already take more than 1,048,576 characters.
  EXPECT_LT(Log().size(), 20000u);
  EXPECT_EQ(Layout().children.size(), 9u);
}

TEST_F(Flood, AQuitDuringStartUpEndsItAtOnce) {
  watcher_.reset();
  // In place before Start, so the tray's first registration meets a watcher that leaves it
  // unanswered, and the quit arrives while that call is pending.
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Never);
  Start(kTray);
  ExpectQuitWithin(2s);
}

TEST_F(Flood, TheBusThreadNeverWaitsOnTheLog) {
  // The log is a pipe nobody drains once it is full.
  const std::string state = home_.Sub("state");
  std::filesystem::create_directories(state + "/tavrin");
  const std::string fifo = state + "/tavrin/tray.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
  // The reading end must be open first: a non-blocking open for writing fails without a reader,
  // and a blocking one would hold up the tray at its start.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  env_["XDG_STATE_HOME"] = state;
  Start(kTray);
  const int filler = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(filler, 0);
  const std::string block(4096, 'f');
  // Writes until the pipe takes no further block and write returns -1. O_NONBLOCK belongs to this
  // descriptor's own open, so it does not change how the tray's writes behave.
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  // A line from the bus thread: the new watcher refuses the registration.
  watcher_.reset();
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Refuse);
  ASSERT_TRUE(WaitUntil([&] { return !watcher_->Registrations().empty(); }));
  // Leaves the refusal time to reach the tray and its log line time to meet the full pipe.
  std::this_thread::sleep_for(100ms);
  const auto start = std::chrono::steady_clock::now();
  // These answers need the bus thread; if it were stuck in a write to the log, they would not
  // come.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Layout().children.size(), 9u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ::close(filler);
  ::close(reader);
}

// Each way a quit can meet work in progress, many times over: under
// AddressSanitizer this finds any object a late thread still uses.
TEST_F(Flood, AQuitAtAnyMomentLeavesCleanly) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a matter for AddressSanitizer";
#endif
  HttpServer server;
  server.Routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"1.3.8"})", "application/json");
  });
  server.Start();
  env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
  env_["TAVRIN_TEST_MANIFEST_URL"] = server.URL("/latest.json");
  // Each round starts again from this copy, so a fault set for one moment does not leak into the
  // next.
  const std::map<std::string, std::string> base = env_;
  for (const char* moment :
       {"a check", "a display timer", "a click action", "the ready callback"}) {
    SCOPED_TRACE(moment);
    const std::string m = moment;
    for (int round = 0; round < 50; ++round) {
      env_ = base;
      if (m == "a check") env_["TAVRIN_TEST_HELPER_FAULT"] = "hang";
      if (m == "a display timer") env_["TAVRIN_TEST_FLASH_MS"] = "60000";
      // For the ready callback the test does not wait for the tray, so the first clicks on Quit
      // can land while it is still starting.
      Start(kTestBuild, /*waitReady=*/m != "the ready callback");
      if (m == "a display timer") {
        ASSERT_TRUE(WaitUntil([&] { return Layout().children.at(1).props.at("enabled").i == 1; }));
        ASSERT_TRUE(Click(2).ok);
        // The label stays for the 60000 ms set above, so once it is seen, its timer is pending
        // when the quit comes.
        ASSERT_TRUE(WaitUntil(
            [&] { return Layout().children.at(1).props.at("label").s == "Up to Date (v1.3.8)"; }));
      }
      // Clicks on a page and on Quit at once; Quit again until the tray is
      // gone (a click before the actions are attached does nothing).
      CallBurst clicks;
      if (m == "a click action")
        clicks.Send(client_, Name(), kMenu, kDbusmenu, "Event", "isvu", 1, "clicked", "i", 0, 0u);
      std::optional<ExitStatus> status;
      // One pass takes up to about 22 ms, so 250 passes give the tray some 5.5 s to end. Clicks go
      // out only while the name has an owner.
      for (int i = 0; i < 250 && !status; ++i) {
        if (!client_.NameOwner(Name()).empty())
          clicks.Send(client_, Name(), kMenu, kDbusmenu, "Event", "isvu", 9, "clicked", "i", 0, 0u);
        client_.Pump(2ms);
        status = tray_->Wait(20ms);
      }
      ASSERT_TRUE(status.has_value()) << "round " << round;
      ASSERT_TRUE(status->exited) << "round " << round << " ended by signal " << status->code;
      ASSERT_EQ(status->code, 0) << "round " << round << ":\n" << Log();
    }
  }
}

}  // namespace
