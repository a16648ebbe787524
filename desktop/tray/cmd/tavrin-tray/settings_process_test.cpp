// The user's settings and the administrator's policy, as the built program
// reads them: automatic update checks counted at a loopback release host,
// crash reports at a loopback Sentry service, pending reports on disk, a
// file changed while the program runs, and -status.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <optional>
#include <thread>

#include "testing/capture_server.h"
#include "testing/http_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;
constexpr auto kDaily = 200ms;
constexpr int kCheckForUpdates = 2;

class Settings : public TrayFixture {
 protected:
  Settings() {
    release_.Routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.set_content(R"({"version":"1.3.8"})", "application/json");
    });
    release_.Start();
    env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
    env_["TAVRIN_TEST_MANIFEST_URL"] = release_.URL("/latest.json");
    env_["TAVRIN_TEST_DAILY_CHECK_MS"] = std::to_string(kDaily.count());
    env_["TAVRIN_TEST_DAILY_SPREAD_MS"] = "0";
    env_["TAVRIN_TEST_POLICY_FILE"] = Policy();
    env_.erase("TAVRIN_DISABLE_SENTRY");
    env_["SENTRY_DSN"] = capture_.DSN();
    // A sanitizer build leaves the crash signals to the program.
    env_["ASAN_OPTIONS"] +=
        ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "handle_abort=0:detect_leaks=0";
  }
  std::string User() const { return home_.Sub(".config/tavrin/tray.conf"); }
  std::string Policy() const { return home_.Sub("etc/tavrin/policy.conf"); }
  // A file setting both keys to the value; "" for none at all.
  void Write(const std::string& path, const std::string& value) {
    std::filesystem::remove(path);
    if (value.empty()) return;
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    WriteFile(path, "[Updates]\nAutomatic=" + value + "\n[CrashReports]\nSend=" + value + "\n");
  }
  // A report an earlier run left waiting.
  void LeavePendingReport() {
    std::filesystem::create_directories(PendingDir());
    WriteFile(PendingDir() + "/" + std::to_string(::time(nullptr)) + "-" + std::string(32, 'a') +
                  ".envelope",
              "{\"event_id\":\"" + std::string(32, 'a') + "\"}\n{\"type\":\"event\"}\n{}\n", 0600);
  }
  // Checks run by themselves when on: the start-up check and the daily
  // ones come. When off, only the one the user asks for: none in several
  // days of the test's clock after it.
  void ExpectChecksByThemselves(bool on) {
    if (on) {
      const int start = requests_;
      EXPECT_TRUE(WaitUntil([&] { return requests_ >= start + 2; }, 20s)) << Log();
      return;
    }
    // A check already under way (switched off while it ran) ends first:
    // the click starts one only on an idle entry.
    ASSERT_TRUE(WaitUntil([&] {
      MenuNode root = Layout();
      return root.children.size() > 1 && root.children[1].props.at("enabled").i == 1;
    })) << Log();
    const int idle = requests_;
    ASSERT_TRUE(Click(kCheckForUpdates).ok);
    ASSERT_TRUE(WaitUntil([&] { return requests_ > idle; })) << Log();
    const int asked = requests_;
    std::this_thread::sleep_for(5 * kDaily);
    EXPECT_EQ(requests_, asked) << Log();
  }
  // Crashes the running program; gives the envelopes the service received
  // once its end is known.
  size_t CrashAndCountReports(size_t expected) {
    tray_->Signal(SIGSEGV);
    auto status = tray_->Wait(15s);
    EXPECT_TRUE(status && !status->exited && status->code == SIGSEGV) << Log();
    if (expected > 0) capture_.WaitForEnvelopes(expected);
    WaitUntil([&] { return PendingCount() == 0; });
    return capture_.Envelopes().size();
  }

  std::atomic<int> requests_{0};
  CaptureServer capture_;
  HttpServer release_;  // last: its handler counts in requests_
};

TEST_F(Settings, ThePolicyWinsOverTheUserAndGarbageKeepsTheRest) {
  struct {
    const char* user;
    const char* policy;
    bool on;                  // checks and reports
    const char* faultOf;      // the file a fault line names, if any
  } cases[] = {
      {"", "", true, nullptr},
      {"false", "", false, nullptr},
      {"FALSE", "true", true, nullptr},
      {"true", "false", false, nullptr},
      {"maybe", "", true, "user"},
      {"false", "maybe", false, "policy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("user ") + c.user + ", policy " + c.policy);
    Write(User(), c.user);
    Write(Policy(), c.policy);
    std::filesystem::remove_all(home_.Sub(".local/state"));
    LeavePendingReport();
    const size_t before = capture_.Envelopes().size();
    requests_ = 0;
    Start(kTestBuild);
    ExpectChecksByThemselves(c.on);
    // Off: the report that waited is gone, unsent; on: it was sent.
    if (c.on) {
      ASSERT_TRUE(capture_.WaitForEnvelopes(before + 1)) << Log();
    }
    EXPECT_TRUE(WaitUntil([&] { return PendingCount() == 0; })) << Log();
    const size_t sent = CrashAndCountReports(c.on ? before + 2 : 0);
    EXPECT_EQ(sent, before + (c.on ? 2 : 0)) << Log();
    EXPECT_EQ(PendingCount(), 0u);
    // A fault is one line naming the file; none where there is none.
    const std::string path =
        c.faultOf == nullptr ? "" : std::string(c.faultOf) == "user" ? User() : Policy();
    EXPECT_EQ(CountInLog(" is neither true nor false"), path.empty() ? 0u : 1u) << Log();
    if (!path.empty()) {
      EXPECT_EQ(CountInLog("settings: " + path +
                           ": [Updates] Automatic: \"maybe\" is neither true nor false\n"),
                1u)
          << Log();
    }
  }
}

TEST_F(Settings, AChangeTakesEffectWhileTheProgramRuns) {
  Start(kTestBuild);
  ASSERT_TRUE(WaitUntil([&] { return requests_ >= 2; })) << Log();
  // Switched off: the daily checks stop.
  Write(User(), "false");
  ASSERT_TRUE(WaitForLog("settings: automatic update checks off (" + User() + ")\n")) << Log();
  ASSERT_TRUE(WaitForLog("settings: crash reports off (" + User() + ")\n")) << Log();
  ExpectChecksByThemselves(false);
  // The policy's folders come later, with the checks on again: they resume.
  Write(Policy(), "true");
  ASSERT_TRUE(WaitForLog("settings: automatic update checks on (" + Policy() + ")\n")) << Log();
  const int before = requests_;
  EXPECT_TRUE(WaitUntil([&] { return requests_ >= before + 2; })) << Log();
  // Off once more by the user's file no longer counts: the policy wins. (A
  // fault in the same file says when it has been read.)
  WriteFile(User(), "[Updates]\nAutomatic=false\nnot a key\n");
  ASSERT_TRUE(WaitForLog("settings: " + User() + ": line 3 is not a key")) << Log();
  EXPECT_EQ(CountInLog("settings: automatic update checks off"), 1u) << Log();
  // Reports on again: a crash is reported.
  EXPECT_EQ(CrashAndCountReports(1), 1u) << Log();
}

TEST_F(Settings, StatusSaysEachValueAndWhereItComesFrom) {
  watcher_.reset();
  Write(User(), "false");
  Write(Policy(), "true");
  WriteFile(Policy(), "[CrashReports]\nSend=TRUE\n[Updates]\nAutomatic=sometimes\n");
  CommandResult r = RunCommand({kTestBuild, "-status"}, env_, home_.Path());
  EXPECT_EQ(r.status.code, 0) << r.err;
  EXPECT_NE(r.out.find("tavrin-tray v1.3.8\n"
                       "[Updates] Automatic=false (" +
                       User() +
                       ")\n"
                       "[CrashReports] Send=true (" +
                       Policy() +
                       ")\n"
                       "settings file " +
                       Policy() + ": [Updates] Automatic: \"sometimes\" is neither true nor false\n"),
            std::string::npos)
      << r.out;
  // The environment's switch wins over the files.
  env_["TAVRIN_DISABLE_SENTRY"] = "1";
  r = RunCommand({kTestBuild, "-status"}, env_, home_.Path());
  EXPECT_NE(r.out.find("[CrashReports] Send=false (TAVRIN_DISABLE_SENTRY=1)\n"), std::string::npos)
      << r.out;
  // The shipped program reads only the system's policy.
  if (std::filesystem::exists("/etc/tavrin/policy.conf")) GTEST_SKIP() << "a policy is installed";
  Write(User(), "");
  r = RunCommand({kTray, "-status"}, env_, home_.Path());
  EXPECT_NE(r.out.find("[Updates] Automatic=true (default)\n"), std::string::npos) << r.out;
}

}  // namespace
