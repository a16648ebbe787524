// The update entry of the built program against a loopback release server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "testing/http_server.h"
#include "testing/test_notification_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;

// A release server whose answer the test changes as it goes.
class ReleaseServer {
 public:
  ReleaseServer() {
    server_.Routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests;
      std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
      std::lock_guard lock(mu_);
      res.status = status_;
      res.set_content(body_, "application/json");
    });
    server_.Start();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }
  std::string URL() const { return server_.URL("/latest.json"); }

  std::atomic<int> requests{0};
  std::atomic<int> delayMs{0};

 private:
  HttpServer server_;
  std::mutex mu_;
  int status_ = 200;
  std::string body_;
};

class UpdateItem : public TrayFixture {
 protected:
  UpdateItem() {
    env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
    env_["TAVRIN_TEST_MANIFEST_URL"] = release_.URL();
    env_["TAVRIN_TEST_FLASH_MS"] = "600";
    // The shipped deadline: a sanitizer build on a loaded machine is slow.
    env_["TAVRIN_TEST_CHECK_DEADLINE_MS"] = "10000";
  }
  struct Shown {
    std::string label;
    bool enabled;
  };
  Shown Entry() {
    MenuNode root = Layout();
    if (root.children.size() < 2) return {"", false};
    const MenuNode& e = root.children[1];
    return {e.props.at("label").s, e.props.at("enabled").i == 1};
  }
  bool WaitForEntry(const std::string& label, bool enabled = true,
                    std::chrono::milliseconds timeout = 10s) {
    return WaitUntil(
        [&] {
          Shown s = Entry();
          return s.label == label && s.enabled == enabled;
        },
        timeout);
  }
  // The log's lines about update checks.
  size_t UpdateLines() {
    return CountInLog(" update check") + CountInLog(" update available") +
           CountInLog(" update download");
  }
  // Starts the program and waits until its silent check has been answered.
  void StartAndSettle() {
    Start(kTestBuild);
    ASSERT_TRUE(WaitUntil([&] { return release_.requests == 1; })) << Log();
    ASSERT_TRUE(WaitUntil([&] { return Entry().enabled; })) << Log();
  }

  ReleaseServer release_;
};

TEST_F(UpdateItem, SilentCheckFindsANewerRelease) {
  release_.Answer(
      200, R"({"version":"v1.4.0","downloads":{"linux-amd64":"https://dl.example/t-1.4.0.tar.gz"},
                           "download_url":"https://dl.example/other"})");
  auto start = std::chrono::steady_clock::now();
  Start(kTestBuild);
  ASSERT_TRUE(WaitForEntry("Update 1.4.0 Available")) << Log();
  // Soon after the start: not held back by a day's wait or the deadline
  // (a loose bound: a sanitizer build on a loaded machine is slow).
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
  EXPECT_TRUE(WaitForLog("update available: 1.4.0\n")) << Log();
  ASSERT_TRUE(Click(2).ok);
  ASSERT_TRUE(Click(2).ok);  // within a second: the download opens once
  ASSERT_TRUE(WaitUntil([&] { return opener_.Calls().size() == 1; }));
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(opener_.Calls().size(), 1u);
  EXPECT_EQ(opener_.Calls()[0], std::vector<std::string>{"https://dl.example/t-1.4.0.tar.gz"});
  EXPECT_EQ(Entry().label, "Update 1.4.0 Available");
  EXPECT_EQ(release_.requests, 1);  // clicks open the download, they don't check again
}

TEST_F(UpdateItem, SilentCheckFailureIsOneLogLineAndNoDisplay) {
  release_.Answer(503, "down");
  StartAndSettle();
  EXPECT_EQ(Entry().label, "Check for Updates");
  EXPECT_TRUE(WaitForLog("update check failed: update check failed: HTTP 503\n")) << Log();
  std::this_thread::sleep_for(800ms);  // past the display time: nothing was scheduled
  EXPECT_EQ(Entry().label, "Check for Updates");
  // One line, which says "update check failed" twice.
  EXPECT_EQ(CountInLog("update check failed: update check failed: HTTP 503\n"), 1u);
  EXPECT_EQ(CountInLog("update check failed"), 2u);
}

TEST_F(UpdateItem, SilentCheckWithNothingNewerStaysQuiet) {
  release_.Answer(200, R"({"version":"1.3.8"})");
  StartAndSettle();
  EXPECT_EQ(Entry().label, "Check for Updates");
  EXPECT_EQ(UpdateLines(), 0u) << Log();
}

TEST_F(UpdateItem, ClickWhenUpToDateShowsItThenReturnsToIdle) {
  release_.Answer(200, R"({"version":"1.3.8"})");
  StartAndSettle();
  release_.delayMs = 400;  // long enough to see the check running
  ASSERT_TRUE(Click(2).ok);
  EXPECT_TRUE(WaitForEntry("Checking for Updates...", false));
  EXPECT_TRUE(WaitForEntry("Up to Date (v1.3.8)"));
  EXPECT_TRUE(WaitForEntry("Check for Updates"));
  EXPECT_EQ(release_.requests, 2);
  EXPECT_EQ(UpdateLines(), 0u) << Log();
}

TEST_F(UpdateItem, ClickWhileTheServerFails) {
  release_.Answer(200, R"({"version":"1.3.8"})");
  StartAndSettle();
  release_.Answer(500, "oops");
  ASSERT_TRUE(Click(2).ok);
  EXPECT_TRUE(WaitForEntry("Update Check Failed"));
  EXPECT_TRUE(WaitForLog("update check failed: update check failed: HTTP 500\n")) << Log();
  EXPECT_TRUE(WaitForEntry("Check for Updates"));
}

TEST_F(UpdateItem, AnOldDisplayTimerNeverResetsALaterState) {
  env_["TAVRIN_TEST_FLASH_MS"] = "1000";
  release_.Answer(200, R"({"version":"1.3.8"})");
  StartAndSettle();
  ASSERT_TRUE(Click(2).ok);
  ASSERT_TRUE(WaitForEntry("Up to Date (v1.3.8)"));
  auto shownAt = std::chrono::steady_clock::now();
  // A second click within the display finds a newer release.
  release_.Answer(200, R"({"version":"1.4.0","download_url":"https://dl.example/new"})");
  ASSERT_TRUE(Click(2).ok);
  ASSERT_TRUE(WaitForEntry("Update 1.4.0 Available"));
  // Past the first display's end its timer has fired, and changed nothing.
  std::this_thread::sleep_until(shownAt + 1400ms);
  EXPECT_EQ(Entry().label, "Update 1.4.0 Available");
  ASSERT_TRUE(Click(2).ok);
  ASSERT_TRUE(WaitUntil([&] { return opener_.Calls().size() == 1; }));
  EXPECT_EQ(opener_.Calls()[0], std::vector<std::string>{"https://dl.example/new"});
}

TEST_F(UpdateItem, ADownloadTheOpenerMustNotGetCountsAsNone) {
  struct {
    const char* download;
    const char* logged;  // the refusal, or "" when none is expected
  } cases[] = {
      {"", ""},
      {"file:///etc/passwd", "update download refused: scheme \"file\"\n"},
      {"smb://host/share/run.desktop", "update download refused: scheme \"smb\"\n"},
      {"--manual", "update download refused: no scheme\n"},
      {"https://dl.example/a b", "update download refused: malformed \"https\" URL\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.download);
    release_.requests = 0;
    release_.Answer(
        200, std::string(R"({"version":"1.4.0","downloads":{"linux":")") + c.download + R"("}})");
    Start(kTestBuild);
    ASSERT_TRUE(WaitForEntry("Update 1.4.0 Available"));
    if (*c.logged) {
      EXPECT_TRUE(WaitForLog(c.logged)) << Log();
    }
    EXPECT_EQ(CountInLog("etc/passwd") + CountInLog("share") + CountInLog("dl.example"), 0u)
        << "the log names only the scheme: " << Log();
    ASSERT_TRUE(Click(2).ok);
    ASSERT_TRUE(Click(2).ok);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(Entry().label, "Update 1.4.0 Available");
    EXPECT_TRUE(opener_.Calls().empty());
    EXPECT_EQ(release_.requests, 1);
  }
}

TEST_F(UpdateItem, AnHttpManifestMayOfferAnHttpDownload) {
  release_.Answer(200, R"({"version":"1.4.0","download_url":"http://dl.example/t.tar.gz"})");
  Start(kTestBuild);
  ASSERT_TRUE(WaitForEntry("Update 1.4.0 Available"));
  ASSERT_TRUE(Click(2).ok);
  ASSERT_TRUE(WaitUntil([&] { return opener_.Calls().size() == 1; }));
  EXPECT_EQ(opener_.Calls()[0], std::vector<std::string>{"http://dl.example/t.tar.gz"});
}

TEST_F(UpdateItem, TheVersionInTheLabelIsCleanAndShort) {
  const std::string longTail(100, 'x');
  release_.Answer(200, R"({"version":"2.0\u0007\u001b[31m\u0085)" + longTail + R"("})");
  Start(kTestBuild);
  // Control characters dropped, then 64 characters kept.
  const std::string shown = "2.0[31m" + longTail.substr(0, 64 - 7);
  ASSERT_TRUE(WaitForEntry("Update " + shown + " Available")) << Entry().label;
  // The log keeps the whole text, escaped.
  EXPECT_TRUE(WaitForLog("update available: 2.0\\x07\\x1b[31m\\u0085" + longTail + "\n")) << Log();
}

TEST_F(UpdateItem, UnderscoresOfTheVersionShowAsThemselves) {
  // A label reads "_" as its access-key mark: each is doubled to show as "_".
  release_.Answer(200, R"({"version":"9.9.9_beta_2","download_url":"https://dl.example/t"})");
  Start(kTestBuild);
  ASSERT_TRUE(WaitForEntry("Update 9.9.9__beta__2 Available")) << Entry().label;
  EXPECT_TRUE(WaitForLog("update available: 9.9.9_beta_2\n")) << Log();
}

TEST_F(UpdateItem, DevelopmentBuildNeverChecks) {
  env_["TAVRIN_TEST_VERSION"] = "dev";
  release_.Answer(200, R"({"version":"9.0"})");
  Start(kTestBuild);
  EXPECT_EQ(Entry().label, "Check for Updates");
  ASSERT_TRUE(Click(2).ok);
  EXPECT_TRUE(WaitForEntry("Development Build"));
  ASSERT_TRUE(Click(2).ok);
  std::this_thread::sleep_for(800ms);
  EXPECT_EQ(Entry().label, "Development Build");
  EXPECT_EQ(release_.requests, 0);
}

TEST_F(UpdateItem, AVersionWithoutNumbersIsUpToDateWithoutARequest) {
  for (const char* v : {"", "vdev"}) {
    SCOPED_TRACE(v);
    env_["TAVRIN_TEST_VERSION"] = v;
    Start(kTestBuild);
    ASSERT_TRUE(Click(2).ok);
    EXPECT_TRUE(WaitForEntry(std::string("Up to Date (") + v + ")"));
    EXPECT_EQ(release_.requests, 0);
  }
}

TEST_F(UpdateItem, EveryChangeIsAnnouncedAsPropertiesAndTheRevisionStays) {
  release_.Answer(200, R"({"version":"1.3.8"})");
  StartAndSettle();
  uint32_t before = 0;
  Layout(&before);
  client_.RecordSignals();
  ASSERT_TRUE(Click(2).ok);
  ASSERT_TRUE(WaitForEntry("Up to Date (v1.3.8)"));
  ASSERT_TRUE(WaitForEntry("Check for Updates"));
  uint32_t after = 0;
  Layout(&after);
  EXPECT_EQ(after, before);
  // The host sees each state of the entry, in order, with its enabled flag.
  std::vector<std::string> shown;
  client_.PumpUntil([&](const std::vector<Signal>& signals) {
    shown.clear();
    for (const Signal& s : signals) {
      if (s.member == "LayoutUpdated") ADD_FAILURE() << "a property change raised the revision";
      if (s.member != "ItemsPropertiesUpdated") continue;
      for (const BusValue& entry : s.values[0].items) {
        if (entry[0].i != 2) continue;
        auto props = entry[1].Dict();
        std::string state = props.at("label").s + (props.at("enabled").i ? "" : " (disabled)");
        if (shown.empty() || shown.back() != state) shown.push_back(state);
      }
    }
    return !shown.empty() && shown.back() == "Check for Updates";
  });
  std::vector<std::string> want = {"Checking for Updates... (disabled)", "Up to Date (v1.3.8)",
                                   "Check for Updates"};
  // Changes made in one go may reach the host as one announcement.
  std::erase_if(shown, [&](const std::string& s) {
    return std::find(want.begin(), want.end(), s) == want.end();
  });
  EXPECT_EQ(shown, want);
}

TEST_F(UpdateItem, ManyConcurrentClicksClaimTheEntryOnce) {
  release_.Answer(200, R"({"version":"1.3.8"})");
  StartAndSettle();
  release_.delayMs = 300;
  constexpr int kClicks = 60;
  CallBurst burst;
  for (int i = 0; i < kClicks; ++i)
    burst.Send(client_, Name(), "/StatusNotifierMenu", "com.canonical.dbusmenu", "Event", "isvu", 2,
               "clicked", "i", 0, 0u);
  ASSERT_TRUE(burst.WaitAll(20s));
  EXPECT_EQ(burst.Errors(), 0) << burst.FirstError();
  ASSERT_TRUE(WaitForEntry("Check for Updates"));
  // Clicks that came while a check ran were refused at the claim; a few may
  // have started after it ended.
  EXPECT_GE(release_.requests, 2);
  EXPECT_LT(release_.requests, 1 + kClicks);
  EXPECT_TRUE(tray_->Running());
}

}  // namespace

namespace {

TEST_F(UpdateItem, TheSilentCheckRunsAgainEachDayUntilAnUpdateWaits) {
  // A day is 400 ms here, with no spread.
  env_["TAVRIN_TEST_DAILY_CHECK_MS"] = "400";
  env_["TAVRIN_TEST_DAILY_SPREAD_MS"] = "0";
  release_.Answer(200, R"({"version":"1.3.8","download_url":"https://dl.example/t"})");
  StartAndSettle();
  // Up to date: each day asks again, silently, through the same check.
  ASSERT_TRUE(WaitUntil([&] { return release_.requests >= 3; })) << Log();
  EXPECT_TRUE(WaitForEntry("Check for Updates"));
  EXPECT_EQ(CountInLog("update check failed"), 0u) << Log();
  // A build without keys says so once a run, not at each check.
  EXPECT_EQ(CountInLog("manifest signatures not checked: no key built in\n"), 1u) << Log();

  // A release appears: the next day finds it, and no check runs while it
  // waits for its click.
  release_.Answer(200, R"({"version":"1.4.0","download_url":"https://dl.example/t"})");
  ASSERT_TRUE(WaitForEntry("Update 1.4.0 Available")) << Log();
  const int asked = release_.requests;
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(release_.requests, asked);
  EXPECT_EQ(CountInLog("update available: 1.4.0\n"), 1u) << Log();
  EXPECT_TRUE(tray_->Running());
}

// The desktop's notifications: a newer release is announced once, whatever
// shows the icon, and a check the user started ends in one.
class UpdateNotice : public UpdateItem {
 protected:
  std::vector<ShownNotice> WaitForNotices(size_t count) {
    WaitUntil([&] { return server_.Shown().size() >= count; });
    return server_.Shown();
  }
  void Restart() {
    tray_->Signal(SIGTERM);
    ASSERT_TRUE(tray_->Wait(10s)) << Log();
    Start(kTestBuild);
  }

  TestNotificationServer server_{bus_.Address()};
};

TEST_F(UpdateNotice, ANewerReleaseIsAnnouncedOnceAcrossRestarts) {
  release_.Answer(
      200,
      R"({"version":"v1.4.0","downloads":{"linux-amd64":"https://dl.example/t-1.4.0.tar.gz"}})");
  Start(kTestBuild);
  auto shown = WaitForNotices(1);
  ASSERT_EQ(shown.size(), 1u) << Log();
  EXPECT_EQ(shown[0].summary, "Tavrin 1.4.0 is available");
  EXPECT_EQ(shown[0].actions,
            (std::vector<std::string>{"default", "Download", "download", "Download"}));
  // With the token the server gives for the window it opens.
  server_.InvokeAction(shown[0].id, "download", "token-from-the-server");
  ASSERT_TRUE(WaitUntil([&] { return opener_.Calls().size() == 1; })) << Log();
  ASSERT_EQ(opener_.Tokens().size(), 1u);
  EXPECT_EQ(opener_.Tokens()[0],
            (std::vector<std::string>{"XDG_ACTIVATION_TOKEN=token-from-the-server",
                                      "DESKTOP_STARTUP_ID=token-from-the-server"}));
  EXPECT_EQ(opener_.Calls()[0], std::vector<std::string>{"https://dl.example/t-1.4.0.tar.gz"});

  // The next run finds the same release: it is not announced again.
  Restart();
  ASSERT_TRUE(WaitForLog("update available: 1.4.0\n", 2)) << Log();
  EXPECT_EQ(CountInLog("update announced: 1.4.0\n"), 1u) << Log();

  // A newer one is.
  release_.Answer(
      200,
      R"({"version":"v1.5.0","downloads":{"linux-amd64":"https://dl.example/t-1.5.0.tar.gz"}})");
  Restart();
  shown = WaitForNotices(2);
  ASSERT_EQ(shown.size(), 2u) << Log();
  EXPECT_EQ(shown[1].summary, "Tavrin 1.5.0 is available");
  EXPECT_EQ(shown[1].hints["desktop-entry"], "tavrin-tray");
  // A click on the notice itself opens the download too.
  server_.InvokeAction(shown[1].id, "default");
  ASSERT_TRUE(WaitUntil([&] { return opener_.Calls().size() == 2; })) << Log();
  const auto calls = opener_.Calls();  // in no order
  EXPECT_NE(std::find(calls.begin(), calls.end(),
                      std::vector<std::string>{"https://dl.example/t-1.5.0.tar.gz"}),
            calls.end());
}

TEST_F(UpdateNotice, AnOddVersionNeverSilencesLaterReleases) {
  // No digit in its first 64 characters: what is remembered still compares.
  const std::string odd = "release-" + std::string(60, 'x') + "-1.5.0";
  release_.Answer(200, R"({"version":")" + odd + R"("})");
  Start(kTestBuild);
  ASSERT_EQ(WaitForNotices(1).size(), 1u) << Log();
  // Remembered once the notice is on its way; logged once remembered.
  ASSERT_TRUE(WaitForLog("update announced: ")) << Log();
  const std::string remembered = home_.Path() + "/.local/state/tavrin/announced-release";
  EXPECT_EQ(ReadFile(remembered), "1.5.0\n");

  release_.Answer(200, R"({"version":"v2.0.0"})");
  Restart();
  auto shown = WaitForNotices(2);
  ASSERT_EQ(shown.size(), 2u) << Log();
  EXPECT_EQ(shown[1].summary, "Tavrin 2.0.0 is available");

  // What is there that is no version counts as nothing remembered; a FIFO
  // of its name blocks nothing.
  for (const bool fifo : {false, true}) {
    SCOPED_TRACE(fifo ? "a FIFO" : "no version");
    // The run before has remembered what it announced.
    ASSERT_TRUE(WaitForLog("update announced: 2.0.0\n", fifo ? 2 : 1)) << Log();
    std::filesystem::remove(remembered);
    if (fifo)
      ASSERT_EQ(::mkfifo(remembered.c_str(), 0600), 0);
    else
      WriteFile(remembered, "beta\n");
    const size_t before = server_.Shown().size();
    Restart();
    ASSERT_EQ(WaitForNotices(before + 1).size(), before + 1) << Log();
    EXPECT_EQ(server_.Shown().back().summary, "Tavrin 2.0.0 is available");
  }
}

TEST_F(UpdateNotice, ACheckTheUserStartedEndsInANotice) {
  release_.Answer(200, R"({"version":"1.3.8"})");
  StartAndSettle();
  EXPECT_TRUE(server_.Shown().empty());  // the silent check says nothing
  ASSERT_TRUE(Click(2).ok);
  auto shown = WaitForNotices(1);
  ASSERT_EQ(shown.size(), 1u) << Log();
  EXPECT_EQ(shown[0].summary, "Tavrin is up to date (v1.3.8)");
  EXPECT_TRUE(shown[0].actions.empty());

  ASSERT_TRUE(WaitForEntry("Check for Updates"));
  release_.Answer(500, "oops");
  ASSERT_TRUE(Click(2).ok);
  shown = WaitForNotices(2);
  ASSERT_EQ(shown.size(), 2u) << Log();
  EXPECT_EQ(shown[1].summary, "The update check failed");
}

}  // namespace
