// The update check's helper process: whatever it does, the tray only sees a
// failed check, never loads the network libraries, and leaves no child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <thread>

#include "helper/helper.h"
#include "osutil/spawn.h"
#include "testing/http_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Runs the tray with its update checker as a child process, and in the Checker tests the checker
// alone, with the test in the tray's place. A local HTTP server hands out the manifest; env_ and
// status_ decide what a run meets, so they are set before the tray or checker that should see
// them. Results are read from outside: the entry's label, the log, the process list and /proc for
// the tray, and the wait status, answer and peak memory for a checker started directly.
const std::string kTray = TAVRIN_TRAY_BINARY;
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;

class CheckHelper : public TrayFixture {
 protected:
  CheckHelper() {
    // The handler reads status_ at the time of the request, on the server's thread, so a test can
    // change it between two starts. By default the manifest offers 1.4.0 to a tray that calls
    // itself v1.3.8, which makes an update available.
    server_.Routes().Get("/latest.json", [this](const httplib::Request&, httplib::Response& res) {
      res.status = status_;
      res.set_content(R"({"version":"1.4.0","download_url":"https://dl.example/t"})",
                      "application/json");
    });
    server_.Start();
    env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
    env_["TAVRIN_TEST_MANIFEST_URL"] = server_.URL("/latest.json");
    // The shipped deadline: a sanitizer build on a loaded machine is slow.
    env_["TAVRIN_TEST_CHECK_DEADLINE_MS"] = "10000";
  }
  // Index 1 holds the update entry, the one that is clicked by its id 2.
  std::string EntryLabel() { return Layout().children.at(1).props.at("label").s; }
  // The libraries the tray has mapped that do network or TLS work.
  std::vector<std::string> NetworkLibraries() {
    // The maps file names each library file mapped at this moment, whether linked in or loaded
    // later. Matching a part of the name covers all versions of a library, and keeping the whole
    // line shows its path when a test fails.
    std::ifstream maps("/proc/" + std::to_string(tray_->Pid()) + "/maps");
    std::vector<std::string> found;
    for (std::string line; std::getline(maps, line);)
      for (const char* lib : {"libcurl", "libssl", "libgnutls", "libcrypto", "libnghttp2"})
        if (line.find(lib) != std::string::npos) found.push_back(line);
    return found;
  }
  pid_t WaitForOneChild() {
    pid_t child = 0;
    // Only a list of exactly one child counts, since with two there is no telling which is the
    // checker. If that never happens, child stays 0, which callers must rule out before they use
    // it as a pid.
    WaitUntil([&] {
      auto children = ChildrenOf(tray_->Pid());
      if (children.size() != 1) return false;
      child = children[0];
      return true;
    });
    return child;
  }

  // Starts the tray with its silent check hanging long past any test; gives
  // the checker's pid (0 when none appeared).
  pid_t StartWithAHangingChecker() {
    env_["TAVRIN_TEST_HELPER_FAULT"] = "hang";
    // A minute is far beyond the limits in these tests, so when the checker ends early, it was not
    // the deadline that ended it.
    env_["TAVRIN_TEST_CHECK_DEADLINE_MS"] = "60000";
    Start(kTestBuild);
    return WaitForOneChild();
  }

  HttpServer server_;
  std::atomic<int> status_{200};
};

TEST_F(CheckHelper, EveryWayTheCheckerCanFailIsAFailedCheck) {
  struct {
    const char* fault;
    // The text includes the newline, so a longer message with the same beginning does not pass.
    std::string logged;
  } cases[] = {
      {"crash", "update check failed: checker ended by signal 11\n"},
      {"exit", "update check failed: checker exited with status 3\n"},
      {"garbage", "update check failed: checker answer malformed\n"},
      {"oversize", "update check failed: checker answer too large\n"},
      {"hang",
       "update check failed: GET " + server_.URL("/latest.json") + ": context deadline exceeded\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    env_["TAVRIN_TEST_HELPER_FAULT"] = c.fault;
    // Only the hang waits for the deadline.
    env_["TAVRIN_TEST_CHECK_DEADLINE_MS"] = std::string(c.fault) == "hang" ? "700" : "10000";
    Start(kTestBuild);
    // The silent check at start fails quietly; a click shows it, once the
    // entry is idle again (a click while a check runs starts none).
    EXPECT_TRUE(WaitForLog(c.logged)) << Log();
    EXPECT_TRUE(WaitUntil([&] { return EntryLabel() == "Check for Updates"; })) << EntryLabel();
    ASSERT_TRUE(Click(2).ok);
    // The silent check logged this line once; the clicked check must add the second.
    EXPECT_TRUE(WaitForLog(c.logged, 2)) << Log();
    // The failure label appears only after the click. The silent check went back to the idle label
    // without showing it.
    EXPECT_TRUE(WaitUntil([&] { return EntryLabel() == "Update Check Failed"; })) << EntryLabel();
    // The checker is gone, reaped, and the tray serves on.
    EXPECT_TRUE(WaitUntil([&] { return ChildrenOf(tray_->Pid()).empty(); }));
    EXPECT_EQ(Layout().children.size(), 9u);
    EXPECT_TRUE(tray_->Running());
  }
}

TEST_F(CheckHelper, AQuitEndsTheCheckerAtOnce) {
  const pid_t checker = StartWithAHangingChecker();
  ASSERT_GT(checker, 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(Click(9).ok);
  auto status = tray_->Wait(5s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  // The checker's deadline is 60 s, so an exit within 2 s shows that the quit did not wait for the
  // check.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(checker); }));
  // A check cut short by a quit is not logged as a failed one.
  EXPECT_EQ(CountInLog("update check failed"), 0u) << Log();
}

TEST_F(CheckHelper, ACheckerWhoseTrayDiesEndsToo) {
  const pid_t checker = StartWithAHangingChecker();
  ASSERT_GT(checker, 0);
  // SIGKILL leaves the tray no chance to clean up, so the end of the checker must not depend on
  // any code in the tray.
  tray_->Signal(SIGKILL);
  ASSERT_TRUE(tray_->Wait(5s).has_value());
  EXPECT_TRUE(WaitUntil([&] { return !ProcessExists(checker); }));
}

TEST_F(CheckHelper, TheTrayNeverMapsCurlOrTLS) {
  Start(kTestBuild);
  ASSERT_TRUE(WaitUntil([&] { return EntryLabel() == "Update 1.4.0 Available"; })) << Log();
  EXPECT_EQ(NetworkLibraries(), std::vector<std::string>{});

  // The second half repeats the look at the maps after a failed check, both the silent and the
  // clicked one. The new status applies from the next request on.
  status_ = 500;
  // Keeps the failure label up for a minute, so the wait below cannot miss it.
  env_["TAVRIN_TEST_FLASH_MS"] = "60000";
  Start(kTestBuild);
  // The words appear twice because the tray puts its own prefix before the checker's message,
  // which starts with the same words.
  ASSERT_TRUE(WaitForLog("update check failed: update check failed: HTTP 500\n")) << Log();
  ASSERT_TRUE(WaitUntil([&] { return EntryLabel() == "Check for Updates"; })) << EntryLabel();
  ASSERT_TRUE(Click(2).ok);
  ASSERT_TRUE(WaitUntil([&] { return EntryLabel() == "Update Check Failed"; })) << Log();
  EXPECT_EQ(NetworkLibraries(), std::vector<std::string>{});
}

// Runs the checker as the tray does, with this test as its parent; gives its
// wait status, its answer and its peak memory.
struct CheckerRun {
  // The raw status from wait4, to be taken apart with WIFEXITED and WEXITSTATUS.
  int status = 0;
  std::string answer;
  long maxRssKiB = 0;
};

CheckerRun runChecker(const std::string& request) {
  // O_CLOEXEC keeps the test's own ends out of the child. If the checker inherited in[1], it would
  // hold its own input open and never see the end of the request.
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // The last argument is this process's pid, because the checker works only for the parent it was
  // told about. The child's pipe ends are closed here right after the start; with out[1] still
  // open, the reading loop below would never end.
  auto pid = osutil::Spawn(
      kTray,
      {"tavrin-tray", std::string(helper::kSwitch), "check-update", std::to_string(::getpid())},
      {.In = in[0], .Out = out[1]});
  EXPECT_TRUE(pid.has_value());
  ::close(in[0]);
  ::close(out[1]);
  EXPECT_EQ(::write(in[1], request.data(), request.size()), static_cast<ssize_t>(request.size()));
  ::close(in[1]);
  CheckerRun run;
  char buffer[4096];
  // Reads until the checker has closed its output, so the answer is complete whatever pieces it
  // arrives in.
  for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) run.answer.append(buffer, n);
  ::close(out[0]);
  // wait4 gives the usage of this one child. The totals for all children would carry the largest
  // value over from earlier runs.
  struct rusage usage {};
  ::wait4(*pid, &run.status, 0, &usage);
  run.maxRssKiB = usage.ru_maxrss;
  return run;
}

TEST(Checker, HostileManifestsEndWithinTheCapsInSmallMemory) {
  TempDir dir;
  // 200 MiB of blanks, some 200 KiB once compressed.
  CommandResult made =
      RunCommand({"/bin/sh", "-c",
                  "head -c 209715200 /dev/zero | tr '\\0' ' ' | gzip -9 > " + dir.Sub("bomb.gz")},
                 CurrentEnvironment(), dir.Path(), 60s);
  ASSERT_EQ(made.status.code, 0) << made.err;
  const std::string bomb = ReadFile(dir.Sub("bomb.gz"));

  HttpServer server;
  server.Routes().Get("/bomb.json", [&](const httplib::Request&, httplib::Response& res) {
    // The body is sent compressed, so its transferred size is small. The cap has to count the
    // bytes that come out of the decompression.
    res.set_header("Content-Encoding", "gzip");
    res.set_content(bomb, "application/octet-stream");
  });
  server.Routes().Get("/endless.json", [](const httplib::Request&, httplib::Response& res) {
    // No length is announced and the provider never signals an end, so the transfer lasts until
    // the client hangs up and the write fails.
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       std::string more(65536, ' ');
                                       return sink.write(more.data(), more.size());
                                     });
  });
  server.Routes().Get("/deep.json", [](const httplib::Request&, httplib::Response& res) {
    // Half a million open brackets stay below the size cap but would take a recursive parser just
    // as many levels deep.
    res.set_content(std::string(500000, '['), "application/octet-stream");
  });
  server.Start();
  struct {
    const char* path;
    const char* error;
  } cases[] = {
      {"/bomb.json", "update manifest too large"},
      {"/endless.json", "update manifest too large"},
      {"/deep.json", "decode update manifest: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    CheckerRun run =
        runChecker(helper::Encode({server.URL(c.path), "v1.3.8", "linux", "amd64", "10000", "0"}));
    // A refused manifest still gives exit status 0. The failure travels in the answer as "error"
    // and a text, while runHelper returns 1 when the request cannot be read or the answer cannot
    // be written.
    ASSERT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << run.status;
    EXPECT_EQ(helper::Decode(run.answer), (std::vector<std::string>{"error", c.error}));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The bound of 64 MiB lies well below the 200 MiB the first body unpacks to, so holding it
    // whole would show. Sanitizers need much memory of their own, hence the condition.
    EXPECT_LT(run.maxRssKiB, 64 * 1024);
#endif
  }
}

TEST(Checker, AParentThatIsGoneEndsTheCheckerAtOnce) {
  // Started for a parent that is not its parent: it leaves without working.
  CheckerRun run;
  auto started =
      osutil::Spawn(kTray, {"tavrin-tray", std::string(helper::kSwitch), "check-update", "1"});
  ASSERT_TRUE(started.has_value());
  const pid_t pid = *started;
  ASSERT_EQ(::waitpid(pid, &run.status, 0), pid);
  EXPECT_TRUE(WIFEXITED(run.status));
  // Status 1 is what runHelper returns when EnterChild refuses. Status 2 would mean that the job's
  // name or a terminal on standard input had turned it away earlier.
  EXPECT_EQ(WEXITSTATUS(run.status), 1);
}

}  // namespace

namespace {

TEST_F(CheckHelper, NothingTheCheckerStartsOutlivesIt) {
  env_["TAVRIN_TEST_HELPER_FAULT"] = "fork";
  // The test's home directory marks the processes of this run. The mark survives when a parent
  // dies and its children are adopted, which a search by parent would miss. Three carry it while
  // the checker hangs: the tray, the checker and the process it started.
  const std::string mine = "HOME=" + home_.Path();
  // Ended by the check's deadline, by a quit, and by the tray's death.
  for (const char* end : {"deadline", "quit", "tray killed"}) {
    SCOPED_TRACE(end);
    env_["TAVRIN_TEST_CHECK_DEADLINE_MS"] = std::string(end) == "deadline" ? "700" : "60000";
    Start(kTestBuild);
    // The checker and the process it started.
    ASSERT_TRUE(WaitUntil([&] { return ProcessesWithEnv(mine).size() == 3; })) << Log();
    if (std::string(end) == "deadline") {
      ASSERT_TRUE(WaitForLog("context deadline exceeded")) << Log();
      EXPECT_TRUE(tray_->Running());
    } else if (std::string(end) == "quit") {
      ASSERT_TRUE(Click(9).ok);
      ASSERT_TRUE(tray_->Wait(5s).has_value());
    } else {
      tray_->Signal(SIGKILL);
      ASSERT_TRUE(tray_->Wait(5s).has_value());
    }
    EXPECT_TRUE(WaitUntil([&] {
      // The list is taken once per try, so both conditions judge the same moment. After the
      // deadline the tray itself may remain; after a quit or a kill nothing may.
      auto left = ProcessesWithEnv(mine);
      return left.empty() || (left.size() == 1 && tray_->Running() && left[0] == tray_->Pid());
    })) << ProcessesWithEnv(mine).size();
  }
}

TEST_F(CheckHelper, TheCheckerGetsOnlyWhatATLSClientNeeds) {
  env_["SENTRY_DSN"] = "https://SECRETKEY@sentry.example/1";
  env_["GITHUB_TOKEN"] = "secret-token";
  env_["https_proxy"] = "http://proxy.example:3128";
  env_["SSL_CERT_FILE"] = "/etc/ssl/certs/ca-certificates.crt";
  env_["LANG"] = "de_DE.UTF-8";
  env_["LC_TIME"] = "C";
  env_["TZ"] = "Europe/Berlin";
  const pid_t checker = StartWithAHangingChecker();
  ASSERT_GT(checker, 0);
  // Read once the checker runs its own program, not the tray's copy.
  const std::string proc = "/proc/" + std::to_string(checker);
  ASSERT_TRUE(WaitUntil([&] {
    return ReadFile(proc + "/cmdline").find(std::string(helper::kSwitch)) != std::string::npos;
  }));
  std::set<std::string> names;
  // Only the names are kept, so "LANG=de_DE.UTF-8" becomes "LANG".
  for (const std::string& entry :
       SplitNul(ReadFile("/proc/" + std::to_string(checker) + "/environ")))
    names.insert(entry.substr(0, entry.find('=')));
  for (const char* kept : {"HOME", "https_proxy", "SSL_CERT_FILE", "LANG", "LC_TIME", "TZ"})
    EXPECT_TRUE(names.contains(kept)) << kept;
  for (const char* dropped : {"SENTRY_DSN", "GITHUB_TOKEN", "PATH", "DBUS_SESSION_BUS_ADDRESS"})
    EXPECT_FALSE(names.contains(dropped)) << dropped;
}

TEST_F(CheckHelper, TheTrayChecksTheDownloadTheCheckerNames) {
  // The forged answer carries a version and a download address. The version is still shown, while
  // the address is refused by the tray itself and does not reach the opener.
  env_["TAVRIN_TEST_HELPER_FAULT"] = "forged-url";
  Start(kTestBuild);
  ASSERT_TRUE(WaitUntil([&] { return EntryLabel() == "Update 9.9.9 Available"; })) << Log();
  EXPECT_TRUE(WaitForLog("update download refused: ")) << Log();
  ASSERT_TRUE(Click(2).ok);
  // Gives a wrongly accepted address time to arrive at the opener.
  std::this_thread::sleep_for(300ms);
  for (const auto& call : opener_.Calls())
    EXPECT_EQ(std::find(call.begin(), call.end(), "file:///etc/passwd"), call.end());
  // The log says that a download was refused but does not repeat the address.
  EXPECT_EQ(Log().find("/etc/passwd"), std::string::npos) << Log();
}

TEST(Checker, StartedByHandItRefusesBeforeReadingAnything) {
  int master = -1, slave = -1;
  // The slave side is a real terminal, which is what makes isatty true in the child.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int err[2];
  ASSERT_EQ(::pipe2(err, O_CLOEXEC), 0);
  // runHelper looks at the job before it looks at standard input, so an unknown job on a terminal
  // gets the message about the job.
  struct {
    const char* job;
    int in;
    const char* message;
  } cases[] = {
      {"check-update", slave, "tavrin-tray: --internal-helper is for the program's own use\n"},
      {"UNKNOWN", slave, "tavrin-tray: unknown helper job\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job);
    auto pid = osutil::Spawn(kTray, {"tavrin-tray", std::string(helper::kSwitch), c.job, "0"},
                             {.In = c.in, .Err = err[1]});
    ASSERT_TRUE(pid.has_value());
    int status = 0;
    ASSERT_EQ(::waitpid(*pid, &status, 0), *pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    char buffer[256];
    // The test keeps err[1] open for the next case, so no end of file will come here. The child
    // has already exited, and one read takes its single short message. A result of -1 must not be
    // used as a length, hence the guard.
    const ssize_t n = ::read(err[0], buffer, sizeof buffer);
    EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), c.message);
  }
  for (int fd : {master, slave, err[0], err[1]}) ::close(fd);
}

}  // namespace
