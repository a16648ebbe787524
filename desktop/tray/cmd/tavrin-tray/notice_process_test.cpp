// Where nothing shows the icon, the built program tells the user through the
// desktop's notification server: after a grace, once, again on a second
// start, withdrawn when a tray comes, with a Quit that works and actions
// only from the server that showed the notice.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <thread>

#include "testing/hung_peer.h"
#include "testing/served_peer.h"
#include "testing/test_notification_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;
constexpr auto kGrace = 300ms;
constexpr const char* kTold = "trayicon: nothing shows the icon: telling the user";

// GNOME Shell's extension list as the shell serves it on the bus, for the
// cases a real shell in a test can't easily be put in: each extension id
// maps to its state, or is unknown (the shell's empty answer). Records what
// it was asked to switch on.
class StandInShell {
 public:
  StandInShell(const std::string& address, std::map<std::string, double> states)
      : states_(std::move(states)),
        peer_(address, "/org/gnome/Shell", onCall, this, "org.gnome.Shell") {}
  std::vector<std::string> Enabled() {
    std::lock_guard lock(mu_);
    return enabled_;
  }

 private:
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* self = static_cast<StandInShell*>(userdata);
    const char* id = nullptr;
    if (sd_bus_message_is_method_call(m, "org.gnome.Shell.Extensions", "EnableExtension")) {
      if (sd_bus_message_read(m, "s", &id) < 0) return -EINVAL;
      std::lock_guard lock(self->mu_);
      self->enabled_.push_back(id);
      return sd_bus_reply_method_return(m, "b", 1);
    }
    if (!sd_bus_message_is_method_call(m, "org.gnome.Shell.Extensions", "GetExtensionInfo"))
      return 0;
    if (sd_bus_message_read(m, "s", &id) < 0) return -EINVAL;
    sd_bus_message* reply = nullptr;
    sd_bus_message_new_method_return(m, &reply);
    sd_bus_message_open_container(reply, 'a', "{sv}");
    if (auto it = self->states_.find(id); it != self->states_.end()) {
      sd_bus_message_append(reply, "{sv}", "uuid", "s", id);
      sd_bus_message_append(reply, "{sv}", "state", "d", it->second);
    }
    sd_bus_message_close_container(reply);
    const int sent = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return sent;
  }

  const std::map<std::string, double> states_;
  std::mutex mu_;
  std::vector<std::string> enabled_;  // guarded by mu_
  ServedPeer peer_;                   // last: it serves the fields above
};

constexpr const char* kExtension = "appindicatorsupport@rgcjonas.gmail.com";
constexpr const char* kUbuntuExtension = "ubuntu-appindicators@ubuntu.com";

class HiddenIcon : public TrayFixture {
 protected:
  HiddenIcon() {
    watcher_.reset();  // no StatusNotifier host, and no display for an XEmbed tray
    env_.erase("DISPLAY");
    env_["TAVRIN_TEST_NOTICE_GRACE_MS"] = std::to_string(kGrace.count());
  }
  // The notices shown so far, once there are at least `count`.
  std::vector<ShownNotice> WaitForNotices(size_t count) {
    WaitUntil([&] { return server_->Shown().size() >= count; });
    return server_->Shown();
  }
  // A second start: it asks the running copy and leaves.
  void StartSecondCopy() {
    Process second({kTestBuild}, env_, home_.Path());
    auto status = second.Wait(10s);
    ASSERT_TRUE(status && status->exited && status->code == 0) << second.Stderr();
    EXPECT_EQ(second.Stderr(), "tavrin-tray is already running\n");
  }
  std::vector<std::string> Keys(const ShownNotice& n) {
    std::vector<std::string> keys;
    for (size_t i = 0; i + 1 < n.actions.size(); i += 2) keys.push_back(n.actions[i]);
    return keys;
  }

  std::unique_ptr<TestNotificationServer> server_ =
      std::make_unique<TestNotificationServer>(bus_.Address());
};

TEST_F(HiddenIcon, TellsOnceAfterTheGraceAndQuitWorks) {
  const auto start = std::chrono::steady_clock::now();
  Start(kTestBuild);
  auto shown = WaitForNotices(1);
  ASSERT_EQ(shown.size(), 1u) << Log();
  EXPECT_GE(std::chrono::steady_clock::now() - start, kGrace);
  ShownNotice n = shown[0];
  EXPECT_EQ(n.appName, "Tavrin");
  EXPECT_EQ(n.hints["desktop-entry"], "tavrin-tray");
  EXPECT_EQ(n.imageWidth, 48);
  EXPECT_EQ(n.summary, "Tavrin is running");
  EXPECT_NE(n.body.find("Your desktop shows no tray icons"), std::string::npos) << n.body;
  EXPECT_EQ(Keys(n), std::vector<std::string>{"quit"});
  EXPECT_EQ(n.actions[1], "Quit Tavrin");
  EXPECT_EQ(CountInLog(kTold), 1u) << Log();

  server_->InvokeAction(n.id, "quit");
  auto status = tray_->Wait(10s);
  ASSERT_TRUE(status && status->exited) << "Quit in the notice did not end the tray:\n" << Log();
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(server_->Shown().size(), 1u);  // once a run
}

TEST_F(HiddenIcon, ASecondStartShowsItAgainAndATrayWithdrawsIt) {
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  const uint32_t id = server_->Shown()[0].id;

  StartSecondCopy();
  auto shown = WaitForNotices(2);
  ASSERT_EQ(shown.size(), 2u) << Log();
  EXPECT_EQ(shown[1].replaces, id);  // in place of the first, not beside it

  // A panel with a StatusNotifier host comes: the notice goes.
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Accept,
                                           "refused by test", true);
  ASSERT_TRUE(WaitUntil([&] { return !server_->Closed().empty(); })) << Log();
  // Closed once more when the second notice's id came back after the tray.
  for (uint32_t closed : server_->Closed()) EXPECT_EQ(closed, id);

  // While a tray shows the icon, a second start adds nothing.
  StartSecondCopy();
  EXPECT_EQ(server_->Shown().size(), 2u);
  EXPECT_TRUE(tray_->Running());
}

TEST_F(HiddenIcon, AWatcherThatNeverAnswersIsNoHost) {
  // A panel's watcher that holds its name and is stopped: the notice comes
  // and stays, the only way left to quit.
  HungPeer watcher(bus_.Address(), "org.kde.StatusNotifierWatcher");
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  // The question times out after 5 s: a loaded machine may take longer.
  ASSERT_TRUE(WaitForLog("trayicon: the StatusNotifier watcher did not answer: taken for none\n",
                         1, 30s))
      << Log();
  StartSecondCopy();  // answered after the tray handled the silence
  ASSERT_EQ(WaitForNotices(2).size(), 2u) << Log();
  EXPECT_TRUE(server_->Closed().empty()) << Log();
  server_->InvokeAction(server_->Shown()[1].id, "quit");
  auto status = tray_->Wait(10s);
  ASSERT_TRUE(status && status->exited && status->code == 0) << Log();
}

TEST_F(HiddenIcon, StartsWhileTheServerIsBusyGiveOneNoticeAndAllGo) {
  server_->Hold();
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  // Second starts before the server has answered the first notice.
  for (int i = 0; i < 3; ++i) StartSecondCopy();
  server_->Release();
  auto shown = WaitForNotices(2);
  ASSERT_GE(shown.size(), 2u) << Log();
  EXPECT_EQ(shown[1].replaces, shown[0].id);  // folded into one follow-up, in its place
  // A tray comes: every notice the server showed goes.
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Accept,
                                           "refused by test", true);
  shown = server_->Shown();
  ASSERT_TRUE(WaitUntil([&] {
    const auto closed = server_->Closed();
    return std::all_of(shown.begin(), shown.end(), [&](const ShownNotice& n) {
      return std::find(closed.begin(), closed.end(), n.id) != closed.end();
    });
  })) << Log();
  EXPECT_EQ(server_->Shown().size(), 2u) << Log();
}

TEST_F(HiddenIcon, ARestartedServerIsNeverAskedToReplaceAnotherProgramsNotice) {
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  // The server restarts, and another program's notice there gets the id
  // the tray's had.
  const uint32_t ours = server_->Shown()[0].id;
  server_.reset();
  server_ = std::make_unique<TestNotificationServer>(bus_.Address());
  BusClient other(bus_.Address());
  Reply reminder = other.Call("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                              "org.freedesktop.Notifications", "Notify", "susssasa{sv}i",
                              "Calendar", 0u, "", "Meeting", "in 5 minutes", 0, 0, -1);
  ASSERT_TRUE(reminder.ok) << reminder.errorMessage;
  ASSERT_EQ(server_->Shown().size(), 1u);
  ASSERT_EQ(server_->Shown()[0].id, ours);

  StartSecondCopy();
  auto shown = WaitForNotices(2);
  ASSERT_EQ(shown.size(), 2u) << Log();
  EXPECT_EQ(shown[1].summary, "Tavrin is running");
  EXPECT_EQ(shown[1].replaces, 0u);
}

TEST_F(HiddenIcon, APanelWithinTheGraceMeansNoNotice) {
  // Long enough for a sanitizer build's start on a loaded machine.
  constexpr auto kLongGrace = 4000ms;
  env_["TAVRIN_TEST_NOTICE_GRACE_MS"] = std::to_string(kLongGrace.count());
  const auto start = std::chrono::steady_clock::now();
  Start(kTestBuild);
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Accept,
                                           "refused by test", true);
  ASSERT_TRUE(WaitUntil([&] { return !watcher_->Registrations().empty(); })) << Log();
  // A machine this slow brought the panel after the grace: nothing to see.
  if (std::chrono::steady_clock::now() - start >= kLongGrace)
    GTEST_SKIP() << "the panel came after the grace";
  // Past the grace and the last moment it waits for an answer.
  std::this_thread::sleep_until(start + 3 * kLongGrace + 500ms);
  StartSecondCopy();
  EXPECT_TRUE(server_->Shown().empty());
  EXPECT_EQ(CountInLog(kTold), 0u) << Log();
}

TEST_F(HiddenIcon, OnlyTheServerThatShowedItSpeaksForIt) {
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  const uint32_t id = server_->Shown()[0].id;
  // Another connection says Quit was chosen, and the server speaks of an id
  // it never gave: neither is obeyed.
  BusClient forger(bus_.Address());
  ASSERT_GE(sd_bus_emit_signal(forger.Bus(), "/org/freedesktop/Notifications",
                               "org.freedesktop.Notifications", "ActionInvoked", "us", id, "quit"),
            0);
  ASSERT_GE(sd_bus_flush(forger.Bus()), 0);
  server_->InvokeAction(id + 1, "quit");
  // The signals came before this answer: the tray has read them.
  StartSecondCopy();
  ASSERT_EQ(WaitForNotices(2).size(), 2u) << Log();
  EXPECT_TRUE(tray_->Running()) << Log();
}

TEST_F(HiddenIcon, WithoutActionsTheTextAlone) {
  server_.reset();  // its name is free for the next
  server_ =
      std::make_unique<TestNotificationServer>(bus_.Address(), std::vector<std::string>{"body"});
  Start(kTestBuild);
  auto shown = WaitForNotices(1);
  ASSERT_EQ(shown.size(), 1u) << Log();
  EXPECT_TRUE(shown[0].actions.empty());
  EXPECT_EQ(shown[0].summary, "Tavrin is running");
}

TEST_F(HiddenIcon, NoServerIsOneLogLine) {
  server_.reset();
  Start(kTestBuild);
  ASSERT_TRUE(WaitForLog("trayicon: notification could not be shown: ")) << Log();
  StartSecondCopy();  // asks again: one more line at most, and the tray runs on
  EXPECT_TRUE(tray_->Running());
  tray_->Signal(SIGTERM);
  auto status = tray_->Wait(10s);
  ASSERT_TRUE(status && status->exited && status->code == 0) << Log();
}

TEST_F(HiddenIcon, OnGnomeShellItSaysWhatTheExtensionLacks) {
  constexpr double kEnabled = 1, kDisabled = 2, kError = 3;
  struct {
    const char* what;
    std::map<std::string, double> states;
    const char* says;
    std::vector<std::string> keys;
  } cases[] = {
      {"not installed", {}, "Install the package gnome-shell-extension-appindicator", {"quit"}},
      {"switched off", {{kExtension, kDisabled}}, "Choose “Show the icon”", {"show-icon", "quit"}},
      {"off, the other one missing",
       {{kUbuntuExtension, kDisabled}},
       "switched off",
       {"show-icon", "quit"}},
      {"in the shell's error state", {{kExtension, kError}}, "not working", {"quit"}},
      {"on, and still no watcher", {{kExtension, kEnabled}}, "not working", {"quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    StandInShell shell(bus_.Address(), c.states);
    server_.reset();  // a fresh list of notices for each case
    server_ = std::make_unique<TestNotificationServer>(bus_.Address());
    Start(kTestBuild);
    auto shown = WaitForNotices(1);
    ASSERT_EQ(shown.size(), 1u) << Log();
    EXPECT_NE(shown[0].body.find(c.says), std::string::npos) << shown[0].body;
    EXPECT_EQ(Keys(shown[0]), c.keys);
    tray_.reset();
  }
}

TEST_F(HiddenIcon, ShowTheIconSwitchesTheExtensionOn) {
  StandInShell shell(bus_.Address(), {{kExtension, 2}});
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  server_->InvokeAction(server_->Shown()[0].id, "show-icon");
  ASSERT_TRUE(WaitUntil([&] { return !shell.Enabled().empty(); })) << Log();
  EXPECT_EQ(shell.Enabled(), std::vector<std::string>{kExtension});
  // The extension's watcher comes, with the shell as its host: the notice goes.
  watcher_ = std::make_unique<TestWatcher>(bus_.Address(), TestWatcher::Answer::Accept,
                                           "refused by test", true);
  ASSERT_TRUE(WaitUntil([&] { return !server_->Closed().empty(); })) << Log();
}

TEST_F(HiddenIcon, OnlyThisUsersProgramsMayAskForTheNoticeAgain) {
  if (::getuid() != 0) GTEST_SKIP() << "needs root to call as another user";
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  auto ask = [&](std::vector<std::string> as) {
    std::vector<std::string> argv = std::move(as);
    for (const char* arg :
         {"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=example.tavrin.Tray",
          "/example/tavrin/Tray", "example.tavrin.Tray.ShowHiddenNotice"})
      argv.push_back(arg);
    return RunCommand(argv, env_, home_.Path());
  };
  CommandResult other =
      ask({"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"});
  EXPECT_NE(other.status.code, 0);
  EXPECT_NE(other.err.find("org.freedesktop.DBus.Error.AccessDenied"), std::string::npos)
      << other.err;
  CommandResult own = ask({});
  EXPECT_EQ(own.status.code, 0) << own.err;
  // Only the own user's call showed it again.
  ASSERT_EQ(WaitForNotices(2).size(), 2u) << Log();
}

}  // namespace
