// One tray per session: a second start leaves the first copy alone, the
// session's end (SIGTERM, SIGINT, SIGHUP) takes the road of a Quit, and the
// log tells the session's story.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>

#include "osutil/fd.h"
#include "testing/hung_peer.h"
#include "testing/test_notification_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using osutil::Fd;

const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;

class Session : public TrayFixture {
 protected:
  std::unique_ptr<Process> StartCopy(std::vector<std::string> args = {}) {
    args.insert(args.begin(), kTray);
    return std::make_unique<Process>(args, env_, home_.Path());
  }
  // The last line of the log, without its time stamp.
  std::string LastLogLine() {
    std::string log = Log();
    if (log.ends_with('\n')) log.pop_back();
    const std::string last = log.substr(log.rfind('\n') + 1);
    return last.substr(std::min(last.size(), last.find(' ', last.find(' ') + 1) + 1));
  }
};

TEST_F(Session, ASecondCopyLeavesTheFirstAsTheOnlyIcon) {
  Start(kTray);
  const pid_t first = tray_->Pid();
  auto second = StartCopy();
  auto status = second->Wait(5s);
  ASSERT_TRUE(status.has_value()) << "the second copy stays";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(second->Stderr(), "tavrin-tray is already running\n");
  EXPECT_EQ(CountInLog("already running (pid " + std::to_string(first) + ")\n"), 1u) << Log();
  EXPECT_EQ(watcher_->Registrations().size(), 1u);
  EXPECT_EQ(client_.NameOwner(fmt::format("org.kde.StatusNotifierItem-{}-1", second->Pid())), "");

  // The switches that never start a tray still answer.
  for (const char* arg : {"-version", "-h"}) {
    auto other = StartCopy({arg});
    auto done = other->Wait(5s);
    ASSERT_TRUE(done.has_value()) << arg;
    EXPECT_EQ(done->code, 0) << arg;
    EXPECT_EQ(other->Stderr().find("already running"), std::string::npos) << arg;
  }

  // Once the first copy quits, the next start is the tray.
  ASSERT_TRUE(Click(9).ok);
  ASSERT_TRUE(tray_->Wait().has_value());
  Start(kTray);
  EXPECT_TRUE(tray_->Running());
}

TEST_F(Session, ASecondStartPastTheLogLimitCostsNoLine) {
  const std::string dir = home_.Path() + "/.local/state/tavrin", log = dir + "/tray.log";
  std::filesystem::create_directories(dir);
  WriteFile(log, "the story so far\n" + std::string((1 << 20) - 8192, 'o') + "\n");
  Start(kTray);
  // Lines of other copies bring the log near its limit; the second start's
  // lines take it past, and that copy moves it aside.
  {
    std::ofstream more(log, std::ios::app);
    const auto size = std::filesystem::file_size(log);
    more << std::string((1 << 20) - 40 - size, 'o') << "\n";
  }
  auto second = StartCopy();
  ASSERT_TRUE(second->Wait(5s).has_value());
  ASSERT_TRUE(Click(9).ok);
  ASSERT_TRUE(tray_->Wait().has_value());
  // The previous log is whole; the running copy's last lines follow the
  // second start's in the fresh one.
  const std::string previous = ReadFile(log + ".1"), current = ReadFile(log);
  EXPECT_TRUE(previous.starts_with("the story so far\n"));
  EXPECT_NE(previous.find("tavrin-tray dev starting"), std::string::npos);
  EXPECT_NE(current.find("already running (pid "), std::string::npos) << current;
  EXPECT_NE(current.find("quit requested\n"), std::string::npos) << current;
  EXPECT_TRUE(current.ends_with("tavrin-tray exiting\n")) << current;
}

TEST_F(Session, StatusSaysWhatCanShowTheIconAndChangesNothing) {
  auto status = [&] {
    CommandResult r = RunCommand({kTray, "-status"}, env_, home_.Path());
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    return r.out;
  };
  // Nothing at all: no copy, no watcher, no display, no notification server.
  watcher_.reset();
  EXPECT_EQ(status(),
            "tavrin-tray dev\n"
            "[Updates] Automatic=true (default)\n"
            "[CrashReports] Send=false (TAVRIN_DISABLE_SENTRY=1)\n"
            "manifest signatures: not checked (no key built in)\n"
            "tavrin-tray: not running\n"
            "StatusNotifier watcher: none\n"
            "XEmbed tray manager: no X display\n"
            "notification server: none\n");
  EXPECT_FALSE(Exists(home_.Path() + "/.local/state/tavrin/tray.log"));

  // A watcher with a host, and a copy that registered with it.
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Accept, "", true);
  Start(kTray);
  const std::string watcher = client_.NameOwner("org.kde.StatusNotifierWatcher");
  const std::string comm = ReadFile("/proc/self/comm");
  EXPECT_EQ(status(), fmt::format("tavrin-tray dev\n"
            "[Updates] Automatic=true (default)\n"
            "[CrashReports] Send=false (TAVRIN_DISABLE_SENTRY=1)\n"
            "manifest signatures: not checked (no key built in)\n"
                                  "tavrin-tray: running (pid {})\n"
                                  "StatusNotifier watcher: {} ({}), a host is registered\n"
                                  "our icon: registered with the watcher\n"
                                  "XEmbed tray manager: no X display\n"
                                  "notification server: none\n",
                                  tray_->Pid(), watcher, comm.substr(0, comm.find('\n'))));
  // The notification server, by what it says of itself.
  {
    TestNotificationServer server(bus_.Address());
    const std::string text = status();
    EXPECT_NE(text.find("notification server: test-server 1 (tests), capabilities: actions, "
                        "body-markup\n"),
              std::string::npos)
        << text;
  }
  // It only read: the running copy logged nothing of it, and runs on.
  EXPECT_EQ(CountInLog("starting"), 1u) << Log();
  EXPECT_EQ(watcher_->Registrations().size(), 1u);
  EXPECT_TRUE(tray_->Running());
}

TEST_F(Session, StatusSaysWhatDidNotAnswerAndEnds) {
  // A watcher that holds its name and answers nothing.
  watcher_.reset();
  {
    HungPeer watcher(bus_.Address(), "org.kde.StatusNotifierWatcher");
    CommandResult r = RunCommand({kTray, "-status"}, env_, home_.Path());
    EXPECT_EQ(r.status.code, 0) << r.err;
    EXPECT_TRUE(std::regex_search(r.out, std::regex("\nStatusNotifier watcher: :[0-9.]+( \\(.*\\))?, "
                                                    "did not answer\n")))
        << r.out;
    EXPECT_NE(r.out.find("\nnotification server: none\n"), std::string::npos) << r.out;
  }
  // A bus that takes the connection and never answers: no "not running".
  bus_.Stop();
  CommandResult r = RunCommand({kTray, "-status"}, env_, home_.Path());
  bus_.Continue();
  EXPECT_TRUE(r.status.exited) << "-status did not end: " << r.out;
  EXPECT_EQ(r.out,
            "tavrin-tray dev\n"
            "[Updates] Automatic=true (default)\n"
            "[CrashReports] Send=false (TAVRIN_DISABLE_SENTRY=1)\n"
            "manifest signatures: not checked (no key built in)\n"
            "session bus: did not answer\n"
            "XEmbed tray manager: no X display\n");
}

TEST_F(Session, TwoCopiesStartedTogetherLeaveOneIcon) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    tray_.reset();
    ASSERT_TRUE(WaitUntil([&] { return client_.NameOwner(kInstanceName).empty(); }));
    watcher_.reset();
    watcher_ = std::make_unique<TestWatcher>(bus_.Address());
    auto a = StartCopy();
    auto b = StartCopy();
    // One of them leaves at once, with status 0; the other stays.
    ASSERT_TRUE(WaitUntil([&] { return !a->Running() || !b->Running(); }, 5s));
    Process& loser = a->Running() ? *b : *a;
    auto status = loser.Wait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(loser.Stderr(), "tavrin-tray is already running\n");
    ASSERT_TRUE(WaitUntil([&] { return watcher_->Registrations().size() == 1; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(watcher_->Registrations().size(), 1u);
    EXPECT_TRUE(a->Running() || b->Running());
    // Kill both and wait for the name to be free for the next round.
    a.reset();
    b.reset();
  }
}

TEST_F(Session, TerminationSignalsEndLikeAQuit) {
  // A checker that hangs keeps a check running until the end.
  env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
  env_["TAVRIN_TEST_MANIFEST_URL"] = "http://127.0.0.1:9/latest.json";
  env_["TAVRIN_TEST_CHECK_DEADLINE_MS"] = "60000";
  struct {
    int signal;
    const char* name;
    bool checkRunning;
  } cases[] = {
      {SIGTERM, "SIGTERM", false}, {SIGINT, "SIGINT", false}, {SIGHUP, "SIGHUP", false},
      {SIGTERM, "SIGTERM", true},  {SIGHUP, "SIGHUP", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.checkRunning ? " during a check" : " at idle"));
    if (c.checkRunning)
      env_["TAVRIN_TEST_HELPER_FAULT"] = "hang";
    else
      env_.erase("TAVRIN_TEST_HELPER_FAULT");
    env_["XDG_STATE_HOME"] = home_.Sub(std::string(c.name) + (c.checkRunning ? "-check" : ""));
    Start(kTestBuild);
    if (c.checkRunning) {
      ASSERT_TRUE(WaitUntil([&] { return ChildrenOf(tray_->Pid()).size() == 1; }));
    }
    tray_->Signal(c.signal);
    auto status = tray_->Wait(5s);
    ASSERT_TRUE(status.has_value()) << "still running after " << c.name;
    EXPECT_TRUE(status->exited);
    EXPECT_EQ(status->code, 0);
    EXPECT_EQ(CountInLog(std::string("trayicon: quit requested by ") + c.name + "\n"), 1u) << Log();
    EXPECT_EQ(CountInLog("tavrin-tray exiting\n"), 1u) << Log();
    EXPECT_EQ(LastLogLine(), "tavrin-tray exiting") << Log();
    // Nothing of the check outlives the tray.
    EXPECT_TRUE(WaitUntil([&] { return ProcessesWithEnv("HOME=" + home_.Path()).empty(); }));
  }
}

TEST_F(Session, ATerminationSignalEndsAStartTheBusNeverAnswers) {
  // A bus that takes the connection and never says a word.
  const std::string socketPath = home_.Sub("silent-bus");
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  env_["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + socketPath;
  Process tray({kTray}, env_, home_.Path());
  Fd connection;
  ASSERT_TRUE(WaitUntil([&] {
    connection = Fd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
    return connection.valid();
  }));
  tray.Signal(SIGTERM);
  auto status = tray.Wait(10s);
  ASSERT_TRUE(status.has_value()) << "the start held the signal";
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const std::string log = ReadFile(home_.Path() + "/.local/state/tavrin/tray.log");
  EXPECT_NE(log.find("trayicon: quit requested by SIGTERM\n"), std::string::npos) << log;
  EXPECT_TRUE(log.ends_with("tavrin-tray exiting\n")) << log;
}

TEST_F(Session, ASecondSignalDuringTheExitEndsAtOnce) {
  // A click that never returns holds the exit in its grace period.
  env_["TAVRIN_TEST_BLOCKING_CLICK"] = "1";
  Start(kTestBuild);
  BusClient clicker(bus_.Address());
  const std::string name = Name();
  std::thread click([&] {
    clicker.Call(name, "/StatusNotifierMenu", "com.canonical.dbusmenu", "Event", "isvu", 7,
                 "clicked", "i", 0, 0u);
  });
  ASSERT_TRUE(WaitUntil([&] { return HasThreadNamed(tray_->Pid(), "tray-click"); }));
  tray_->Signal(SIGTERM);
  ASSERT_TRUE(WaitForLog("trayicon: quit requested by SIGTERM\n")) << Log();
  tray_->Signal(SIGTERM);
  auto status = tray_->Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_FALSE(status->exited);
  EXPECT_EQ(status->code, SIGTERM);
  click.join();
}

TEST_F(Session, TheLogTellsTheStory) {
  env_["FAKE_OPENER_STATUS"] = "3";
  Start(kTray);
  const std::string watcher = client_.NameOwner("org.kde.StatusNotifierWatcher");
  ASSERT_FALSE(watcher.empty());
  struct {
    const char* what;
    std::function<void()> act;
    std::string line;
  } cases[] = {
      {"the start", [] {}, fmt::format("pid {}, crash reports off", tray_->Pid())},
      {"the host", [] {},
       "trayicon: registered with the StatusNotifier watcher " + watcher + " (" +
           ReadFile("/proc/self/comm").substr(0, ReadFile("/proc/self/comm").find('\n')) + ")"},
      {"start at login on", [&] { Click(6); }, "start at login enabled"},
      {"start at login off", [&] { Click(6); }, "start at login disabled"},
      {"an opener that fails", [&] { Click(7); }, "/?board=tavrin: xdg-open exited with status 3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.act();
    EXPECT_TRUE(WaitForLog(c.line + "\n")) << Log();
  }
  // The process id and the reporting state follow the start line.
  EXPECT_TRUE(std::regex_search(
      Log(),
      std::regex("starting on linux/amd64\n[0-9/]+ [0-9:.]+ pid [0-9]+, crash reports off\n")))
      << Log();
}

}  // namespace
