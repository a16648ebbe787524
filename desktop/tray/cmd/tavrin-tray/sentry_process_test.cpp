// Crash reports of the built program, received by a loopback Sentry service.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <thread>

#include "testing/capture_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

// Drives the test build through crashes, failed callbacks and plain quits, and checks the reports
// that reach a loopback service. The fixture points SENTRY_DSN at its capture server; a test then
// changes env_, which must happen before Start, makes the program fail, and waits for its end and
// for envelopes. Envelopes accumulate over a test's starts, so tests with several crashes wait for
// a running total. A report passes through the pending folder before it is delivered, so tests
// also wait for that folder to empty, or check that the report stays there while the service is
// away.
const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;
const std::string kSymbolicate = std::string(TAVRIN_SOURCE_DIR) + "/scripts/symbolicate";

// Ids of menu entries, as Click takes them. Some tests below pass 9 for the quit entry directly,
// so a change of the menu's order has to reach those too.
constexpr int kSupport = 7;
constexpr int kQuit = 9;

// The crash signals, as their bits in /proc/PID/status's SigCgt.
constexpr uint64_t kCrashSignalBits = (1ull << (SIGILL - 1)) | (1ull << (SIGTRAP - 1)) |
                                      (1ull << (SIGABRT - 1)) | (1ull << (SIGBUS - 1)) |
                                      (1ull << (SIGFPE - 1)) | (1ull << (SIGSEGV - 1));

class Reporting : public TrayFixture {
 protected:
  // Runs before any Start, so its settings are the defaults that a test can still override or
  // erase. capture_ is declared last but is already constructed here, since members are built
  // before the constructor's body runs.
  Reporting() {
    env_.erase("TAVRIN_DISABLE_SENTRY");
    env_["SENTRY_DSN"] = capture_.DSN();
    env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
    // A sanitizer build leaves the crash signals to the program, which dies
    // by them as a plain build does.
    env_["ASAN_OPTIONS"] +=
        ":handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:"
        "handle_abort=0:detect_leaks=0";
  }
  // The event of an envelope, as Sentry's own Python SDK reads it.
  nlohmann::json ParseWithSentrySDK(const std::string& envelope) {
    // The envelope goes through a file because the script reads it as bytes from the path in its
    // first argument. The result holds the types of all items, the first item's payload as the
    // event, and the event id from the envelope's header, which a caller can compare with the
    // event's own.
    WriteFile(home_.Sub("envelope"), envelope);
    CommandResult r = RunPython(
        "import sys, json\n"
        "from sentry_sdk.envelope import Envelope\n"
        "e = Envelope.deserialize(open(sys.argv[1], 'rb').read())\n"
        "items = list(e.items)\n"
        "print(json.dumps({'types': [i.type for i in items], 'event': items[0].payload.json,"
        " 'event_id': e.headers.get('event_id')}))\n",
        {home_.Sub("envelope")}, home_.Path());
    EXPECT_EQ(r.status.code, 0) << r.err;
    // With exceptions turned off, output that is not JSON comes back as a discarded value instead
    // of throwing.
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  // For kinds that fail without a click. It doesn't wait for readiness, since the program may be
  // gone before it gets there. The kind stays in env_ for later starts until it is replaced or
  // erased. A program that outlasts the 15 seconds fails the test here, and the caller gets a
  // default ExitStatus.
  ExitStatus Crash(const char* kind) {
    env_["TAVRIN_TEST_CRASH"] = kind;
    Start(kTestBuild, /*waitReady=*/false);
    auto status = tray_->Wait(15s);
    EXPECT_TRUE(status.has_value());
    return status.value_or(ExitStatus{});
  }
  // The crash signals the running program handles.
  uint64_t CaughtSignals() {
    const std::string status = ReadFile("/proc/" + std::to_string(tray_->Pid()) + "/status");
    const size_t at = status.find("SigCgt:\t");
    // The label with its tab is 8 characters, and the mask after it is 16 hex digits in which
    // signal n is bit n - 1. SIGSEGV, 11 on Linux, is thus bit 10, or 0x400. A missing field gives
    // 0, which reads the same as no handler at all.
    return at == std::string::npos ? 0 : std::stoull(status.substr(at + 8, 16), nullptr, 16);
  }

  CaptureServer capture_;
};

TEST_F(Reporting, ACrashOnTheInitialThreadIsReportedOnceThenRaisedAgain) {
  env_["ENVIRONMENT"] = "staging";
  ExitStatus status = Crash("exception");
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.code, SIGABRT);
  ASSERT_TRUE(capture_.WaitForEnvelopes(1));
  // Polled, because the service can have the envelope before the sender has cleared the pending
  // report.
  ASSERT_TRUE(WaitUntil([&] { return PendingCount() == 0; }));
  auto envelopes = capture_.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_NE(envelopes[0].auth.find("sentry_key=publickey"), std::string::npos);
  nlohmann::json parsed = ParseWithSentrySDK(envelopes[0].body);
  ASSERT_FALSE(parsed.is_discarded());
  EXPECT_EQ(parsed["types"], nlohmann::json::array({"event"}));
  const auto& event = parsed["event"];
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["release"], "v1.3.8");
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_EQ(event["event_id"], parsed["event_id"]);
  // One value only: an exception with no nested cause gives a single entry.
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "test crash");
  // The abort that ends the process is not a second report.
  EXPECT_FALSE(capture_.WaitForEnvelopes(2, 500ms));
}

TEST_F(Reporting, NestedExceptionsTextAndOtherValues) {
  // Each crash is followed by a wait for the running total, so the envelopes arrive in the order
  // of the crashes and can be told apart by index below.
  Crash("nested");
  ASSERT_TRUE(capture_.WaitForEnvelopes(1));
  Crash("text");
  ASSERT_TRUE(capture_.WaitForEnvelopes(2));
  Crash("number");
  ASSERT_TRUE(capture_.WaitForEnvelopes(3));
  auto envelopes = capture_.Envelopes();
  ASSERT_EQ(envelopes.size(), 3u);
  auto nested = ParseWithSentrySDK(envelopes[0].body)["event"];
  // The cause comes first and the exception that wraps it last, which is why other tests take
  // back() for the one that ended the program.
  ASSERT_EQ(nested["exception"]["values"].size(), 2u);
  EXPECT_EQ(nested["exception"]["values"][0]["value"], "inner cause");
  EXPECT_EQ(nested["exception"]["values"][1]["value"], "outer failure");
  auto text = ParseWithSentrySDK(envelopes[1].body)["event"];
  EXPECT_EQ(text["message"]["formatted"], "test crash text");
  // This test sets no ENVIRONMENT, unlike the one before it, so this is the default.
  EXPECT_EQ(text["environment"], "release");
  auto number = ParseWithSentrySDK(envelopes[2].body)["event"];
  EXPECT_EQ(number["message"]["formatted"], "crash with a value of type int");
}

TEST_F(Reporting, ASlowServiceDoesNotDelayTheCrash) {
  // The service's delay is longer than the 2.5 seconds allowed below for start and crash together,
  // so a program that waited for the answer would fail the test.
  capture_.delayMs = 3000;
  auto start = std::chrono::steady_clock::now();
  ExitStatus status = Crash("exception");
  EXPECT_EQ(status.code, SIGABRT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2500ms);
  // The sender outlives the crashed program and delivers once.
  ASSERT_TRUE(capture_.WaitForEnvelopes(1));
  ASSERT_TRUE(WaitUntil([&] { return PendingCount() == 0; }));
  EXPECT_EQ(capture_.Envelopes().size(), 1u);
}

// The build id the binary carries, as readelf shows it.
std::string BuildID(const std::string& binary) {
  TempDir scratch;
  CommandResult r = RunCommand({"/usr/bin/readelf", "-n", binary}, {}, scratch.Path());
  const size_t at = r.out.find("Build ID: ");
  if (at == std::string::npos) return "";
  // The label is 10 characters long, so the id starts at at + 10 and runs to the end of its line.
  return r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
}

// One row of the table below: how to provoke the crash and what the report must say of it. The
// signal is the one that ends the process, which is not always the reported type: an uncaught
// exception is reported under its C++ type but ends in SIGABRT.
struct CrashCase {
  const char* kind;
  bool click;        // on the Support entry, after the start
  const char* type;  // of the exception
  const char* mechanism;
  const char* thread;  // its name; "" for the initial thread
  const char* function;
  int signal;
};

// The stack overflow is the demanding row: a handler can't run on the exhausted stack, so it needs
// an alternate signal stack on the thread that crashes, here a click thread.
const CrashCase kCrashes[] = {
    {"click-null-write", true, "SIGSEGV", "signalhandler", "tray-click", "nullWriteForTest",
     SIGSEGV},
    {"ready-exception", false, "std::runtime_error", "terminate", "tray-ready",
     "throwOnReadyForTest", SIGABRT},
    {"abort", false, "SIGABRT", "signalhandler", "", "abortForTest", SIGABRT},
    {"click-stack-overflow", true, "SIGSEGV", "signalhandler", "tray-click", "overflowStackForTest",
     SIGSEGV},
};

TEST_F(Reporting, EveryKindOfCrashIsReportedAtOnceAndTheProcessDiesByItsSignal) {
  const std::string buildID = BuildID(kTestBuild);
  // A 20-byte build id in hex. Checked first, so that an empty id can't be compared with the
  // reports.
  ASSERT_EQ(buildID.size(), 40u);
  size_t expected = 0;
  for (const CrashCase& c : kCrashes) {
    SCOPED_TRACE(c.kind);
    env_["TAVRIN_TEST_CRASH"] = c.kind;
    // A click needs the menu, so those rows wait until the program is ready; the others crash
    // during the start and might never get there.
    Start(kTestBuild, /*waitReady=*/c.click);
    const pid_t pid = tray_->Pid();
    if (c.click) {
      // Read before the click, while the process still has a /proc entry. All six crash signals
      // must be handled, not just the one this row raises.
      EXPECT_EQ(CaughtSignals() & kCrashSignalBits, kCrashSignalBits);
      // The call fails because the program dies before it can answer.
      EXPECT_FALSE(Click(kSupport).ok);
    }
    auto status = tray_->Wait(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->exited);
    EXPECT_EQ(status->code, c.signal);
    // The count covers all rows so far, since they share one server; the newest envelope is then
    // this row's.
    ASSERT_TRUE(capture_.WaitForEnvelopes(++expected));
    const auto parsed = ParseWithSentrySDK(capture_.Envelopes().back().body);
    const auto& event = parsed["event"];
    EXPECT_EQ(event["level"], "fatal");
    EXPECT_EQ(event["release"], "v1.3.8");
    const auto& value = event["exception"]["values"].back();
    EXPECT_EQ(value["type"], c.type);
    EXPECT_EQ(value["mechanism"]["type"], c.mechanism);
    EXPECT_EQ(value["mechanism"]["handled"], false);
    const auto& thread = event["threads"]["values"][0];
    EXPECT_EQ(thread["crashed"], true);
    EXPECT_EQ(thread["id"], value["thread_id"]);
    if (c.thread[0] != '\0') {
      EXPECT_EQ(thread["name"], c.thread);
    } else {
      // On Linux the initial thread's id equals the process id, which was saved before the process
      // ended.
      EXPECT_EQ(thread["id"], pid);
    }
    // The innermost frame of the program's own code (the ones the embedded
    // map names) is where it went wrong: for an exception, where it was
    // thrown, not where it ended.
    std::string innermost;
    // Sentry lists frames from the outermost call to the innermost, so the last frame with a name
    // wins. For main, nullWriteForTest and then an unnamed library frame, the result is
    // nullWriteForTest.
    for (const auto& frame : value["stacktrace"]["frames"]) {
      EXPECT_TRUE(frame["instruction_addr"].get<std::string>().starts_with("0x"));
      if (frame.contains("function")) innermost = frame["function"];
    }
    EXPECT_NE(innermost.find(c.function), std::string::npos) << value["stacktrace"].dump(1);
    const auto& image = event["debug_meta"]["images"][0];
    EXPECT_EQ(image["code_file"], kTestBuild);
    EXPECT_EQ(image["code_id"], buildID);
    // The system, the process, and the story before the crash.
    EXPECT_EQ(event["contexts"]["os"]["name"], "Linux");
    EXPECT_FALSE(event["contexts"]["os"]["distribution_name"].get<std::string>().empty());
    EXPECT_EQ(event["contexts"]["app"]["app_version"], "v1.3.8");
    EXPECT_EQ(event["tags"]["process"], "tray");
    const auto& crumbs = event["breadcrumbs"]["values"];
    ASSERT_FALSE(crumbs.empty());
    EXPECT_LE(crumbs.size(), 32u);
    // Crumbs run from oldest to newest, so the first is the line logged at the start.
    EXPECT_NE(crumbs[0]["message"].get<std::string>().find("tavrin-tray v1.3.8 starting"),
              std::string::npos)
        << crumbs.dump(1);
    // Nothing private: no environment, no home directory.
    const std::string body = capture_.Envelopes().back().body;
    EXPECT_EQ(body.find(home_.Path()), std::string::npos);
    EXPECT_EQ(body.find("DBUS_SESSION_BUS_ADDRESS"), std::string::npos);
    // The next row must not begin earlier: a start also sends what is still pending, and a second
    // copy of this report would upset the count.
    EXPECT_TRUE(WaitUntil([&] { return PendingCount() == 0; }));
  }
  EXPECT_FALSE(capture_.WaitForEnvelopes(expected + 1, 500ms));
}

TEST_F(Reporting, SymbolicatedTheExceptionIsTheLineThatThrew) {
  Crash("exception");
  ASSERT_TRUE(capture_.WaitForEnvelopes(1));
  const std::string envelope = capture_.Envelopes()[0].body;
  const nlohmann::json event = ParseWithSentrySDK(envelope)["event"];
  WriteFile(home_.Sub("report.envelope"), envelope);
  WriteFile(home_.Sub("event.json"), event.dump());
  // The envelope as sent and the event as the service stores it read alike;
  // the debug information is the unstripped test build's own.
  std::string first;
  for (const char* report : {"report.envelope", "event.json"}) {
    SCOPED_TRACE(report);
    CommandResult r = RunCommand({kSymbolicate, home_.Sub(report)}, CurrentEnvironment(),
                                 home_.Path());
    ASSERT_EQ(r.status.code, 0) << r.err;
    std::smatch m;
    // The match points into r.out, so r has to outlive m. The groups are the function, the
    // absolute source path and the line number of frame #0.
    ASSERT_TRUE(std::regex_search(r.out, m, std::regex(R"(\n#0 +0x[0-9a-f]+ in (\S+) at (/[^:]+):(\d+))")))
        << r.out;
    // The first pass sets the expected text, and the second must give the same frame, address
    // included.
    if (first.empty()) first = m[0];
    EXPECT_EQ(m[0], first);
    EXPECT_EQ(m[1], "program::crashForTest()");
    std::ifstream source(m[2].str());
    std::string line;
    // Reads until n reaches 0, which leaves the wanted line in the string: for 3, three reads and
    // the third line. The path comes from the debug information, so the sources must still lie
    // where the binary was built from.
    for (int n = std::stoi(m[3]); n > 0 && std::getline(source, line);) --n;
    EXPECT_NE(line.find("throw"), std::string::npos) << m[2] << ":" << m[3] << ": " << line;
  }
  // What is no report is said so.
  WriteFile(home_.Sub("junk"), "not a report\n");
  CommandResult junk = RunCommand({kSymbolicate, home_.Sub("junk")}, CurrentEnvironment(),
                                  home_.Path());
  EXPECT_EQ(junk.status.code, 1);
  EXPECT_NE(junk.err.find("not a crash report"), std::string::npos) << junk.err;
}

TEST_F(Reporting, ACrashOfTheCheckerIsReportedOnceAsTheHelpers) {
  env_["TAVRIN_TEST_HELPER_FAULT"] = "crash-reported";
  env_["TAVRIN_TEST_MANIFEST_URL"] = "http://127.0.0.1:1/latest.json";
  Start(kTestBuild);
  ASSERT_TRUE(WaitForLog("update check failed: checker ended by signal 11")) << Log();
  // Sent at once by the tray, which has the address: the checker has not.
  ASSERT_TRUE(capture_.WaitForEnvelopes(1)) << Log();
  const auto event = ParseWithSentrySDK(capture_.Envelopes()[0].body)["event"];
  // Crashes of the tray itself carry "tray" here; the tag tells the two processes apart.
  EXPECT_EQ(event["tags"]["process"], "helper");
  EXPECT_EQ(event["exception"]["values"].back()["type"], "SIGSEGV");
  EXPECT_EQ(event["release"], "v1.3.8");
  EXPECT_TRUE(WaitUntil([&] { return PendingCount() == 0; }));
  // One report for one crash; the tray runs on.
  EXPECT_FALSE(capture_.WaitForEnvelopes(2, 500ms));
  EXPECT_TRUE(tray_->Running());
}

TEST_F(Reporting, AReportTheServiceMissedGoesOutAtTheNextStartExactlyOnce) {
  env_["SENTRY_DSN"] = "http://publickey@127.0.0.1:1/42";  // nobody listens
  env_["TAVRIN_TEST_CRASH"] = "click-null-write";
  Start(kTestBuild);
  EXPECT_FALSE(Click(kSupport).ok);
  auto status = tray_->Wait(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, SIGSEGV);
  ASSERT_EQ(PendingCount(), 1u);
  // The sender the crash started (the tray's environment, before and after
  // its exec) gives up; until then the report is its.
  // A process in the middle of its exec shows no environment for a moment:
  // gone means not seen in five looks over a tenth of a second.
  int unseen = 0;
  ASSERT_TRUE(WaitUntil([&] {
    std::this_thread::sleep_for(20ms);
    // The tray has already been waited for, so what still carries this HOME is the sender. One
    // sighting resets the count: empty, empty, seen gives 1, 2, 0.
    unseen = ProcessesWithEnv("HOME=" + home_.Path()).empty() ? unseen + 1 : 0;
    return unseen == 5;
  }));
  // Giving up must leave the report in place, or there would be nothing for the next start to
  // send.
  ASSERT_EQ(PendingCount(), 1u);

  // Each start says what became of it: kept while the service is away.
  env_.erase("TAVRIN_TEST_CRASH");
  const std::string report = "crash report [0-9a-f]{32} from [0-9/]{10} [0-9:]{8} ";
  Start(kTestBuild);
  ASSERT_TRUE(WaitForLog("kept for later: ", 1, 30s)) << Log() << PendingCount();
  EXPECT_TRUE(std::regex_search(Log(), std::regex(report + "kept for later: .+\n"))) << Log();
  ASSERT_TRUE(Click(kQuit).ok);
  ASSERT_TRUE(tray_->Wait().has_value());

  env_["SENTRY_DSN"] = capture_.DSN();
  // The first run delivers the report. In the second, the waits are already satisfied by the
  // first, so it only gives the program a chance to send again; the count after the loop shows
  // that it did not.
  for (int run = 0; run < 2; ++run) {
    Start(kTestBuild);
    ASSERT_TRUE(capture_.WaitForEnvelopes(1)) << Log();
    ASSERT_TRUE(WaitUntil([&] { return PendingCount() == 0; }));
    ASSERT_TRUE(WaitForLog(" sent\n")) << Log();
    ASSERT_TRUE(Click(kQuit).ok);
    ASSERT_TRUE(tray_->Wait().has_value());
  }
  EXPECT_EQ(capture_.Envelopes().size(), 1u);
  const std::string eventID =
      ParseWithSentrySDK(capture_.Envelopes()[0].body)["event_id"].get<std::string>();
  // Two lines carry this id: one from the start that kept the report, one from the start that sent
  // it. A third would mean it was handled again after delivery.
  EXPECT_EQ(CountInLog("crash report " + eventID + " from "), 2u) << Log();
  // The dot doesn't match a line break, so the id and "sent" have to be on the same line.
  EXPECT_TRUE(std::regex_search(Log(), std::regex("crash report " + eventID + " from .* sent\n")))
      << Log();
  EXPECT_EQ(
      ParseWithSentrySDK(capture_.Envelopes()[0].body)["event"]["exception"]["values"][0]["type"],
      "SIGSEGV");
}

// The counterpart to the crashes above: the exception is caught at the bus call, so the caller
// gets an error reply, the report has level "error" and is marked handled, and the program still
// quits with status 0.
TEST_F(Reporting, AnExceptionInABusCallbackFailsTheCallAndIsAnErrorNotACrash) {
  env_["TAVRIN_TEST_CRASH"] = "bus-callback";
  Start(kTestBuild);
  Reply r =
      client_.Call(Name(), "/StatusNotifierMenu", "com.canonical.dbusmenu", "AboutToShow", "i", 0);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.errorName, "org.freedesktop.DBus.Error.Failed");
  ASSERT_TRUE(capture_.WaitForEnvelopes(1));
  // The program goes on.
  EXPECT_TRUE(Layout().children.size() == 9);
  ASSERT_TRUE(Click(kQuit).ok);
  auto status = tray_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  const auto event = ParseWithSentrySDK(capture_.Envelopes()[0].body)["event"];
  EXPECT_EQ(event["level"], "error");
  const auto& value = event["exception"]["values"][0];
  EXPECT_EQ(value["type"], "std::runtime_error");
  EXPECT_EQ(value["value"], "test failure in a bus callback");
  EXPECT_EQ(value["mechanism"]["handled"], true);
  // The stack where it was thrown: the thrower innermost, the call's
  // handler below it.
  bool named = false;
  std::string innermost;
  for (const auto& frame : value["stacktrace"]["frames"]) {
    // Frames without a name count as an empty string here, so they can't match or throw.
    named = named || frame.value("function", "").find("HandleMenuCall") != std::string::npos;
    if (frame.contains("function")) innermost = frame["function"];
  }
  EXPECT_TRUE(named) << value["stacktrace"].dump(1);
  EXPECT_NE(innermost.find("throwInBusCallbackForTest"), std::string::npos)
      << value["stacktrace"].dump(1);
  EXPECT_EQ(event["debug_meta"]["images"][0]["code_id"], BuildID(kTestBuild));
  EXPECT_EQ(CountInLog("trayicon: bus callback failed: test failure in a bus callback"), 1u)
      << Log();
}

TEST_F(Reporting, OffMeansNoHandlerAndNoFile) {
  // Two separate ways to be off: first the switch with a valid endpoint, then no endpoint with the
  // switch erased. The second pass must erase the switch, or it would only repeat the first.
  for (const bool off : {true, false}) {
    if (off) {
      env_["TAVRIN_DISABLE_SENTRY"] = "1";
    } else {
      env_.erase("TAVRIN_DISABLE_SENTRY");
      env_.erase("SENTRY_DSN");
    }
    env_["TAVRIN_TEST_CRASH"] = "click-null-write";
    Start(kTestBuild);
    EXPECT_EQ(CaughtSignals() & kCrashSignalBits, 0u);
    EXPECT_FALSE(Click(kSupport).ok);
    auto status = tray_->Wait(15s);
    ASSERT_TRUE(status.has_value());
    // With no handler installed, the signal's default action ends the process, just as it would
    // without crash reporting.
    EXPECT_EQ(status->code, SIGSEGV);
    EXPECT_FALSE(Exists(PendingDir()));
  }
  EXPECT_TRUE(capture_.Envelopes().empty());
}

TEST_F(Reporting, WithReportingOffACrashSendsNothing) {
  env_["TAVRIN_DISABLE_SENTRY"] = "1";
  ExitStatus status = Crash("exception");
  EXPECT_EQ(status.code, SIGABRT);
  EXPECT_TRUE(capture_.Envelopes().empty());
}

TEST_F(Reporting, ABadEndpointIsOneLineWithoutTheEndpoint) {
  // The scheme is what makes this endpoint invalid; the key is a marker that is easy to search for
  // in the log.
  env_["SENTRY_DSN"] = "ftp://SECRETKEY@127.0.0.1/42";
  Start(kTestBuild);
  EXPECT_EQ(CountInLog("sentry init failed: dsn: invalid scheme\n"), 1u) << Log();
  EXPECT_EQ(CountInLog("SECRETKEY"), 0u);
  ASSERT_TRUE(Click(9).ok);
  auto status = tray_->Wait();
  ASSERT_TRUE(status.has_value());
  // A bad endpoint costs only the reports: the program starts, answers clicks and quits normally.
  EXPECT_EQ(status->code, 0);
}

TEST_F(Reporting, NoEndpointNoLineAndAQuitSendsNothing) {
  env_.erase("SENTRY_DSN");
  Start(kTestBuild);
  ASSERT_TRUE(Click(9).ok);
  ASSERT_TRUE(tray_->Wait().has_value());
  EXPECT_EQ(CountInLog(" sentry"), 0u) << Log();  // the watcher's program may say it

  env_["SENTRY_DSN"] = capture_.DSN();
  Start(kTestBuild);
  ASSERT_TRUE(Click(9).ok);
  auto status = tray_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(capture_.Envelopes().empty());  // only crashes are reported
}

TEST_F(Reporting, WithReportingOffAQuitDoesNotWaitForAFlush) {
  env_["TAVRIN_DISABLE_SENTRY"] = "1";
  Start(kTestBuild);
  // Taken after the start, so only the quit itself is measured.
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Click(9).ok);
  ASSERT_TRUE(tray_->Wait().has_value());
  // Well under the 2-second flush limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace

namespace {

TEST_F(Reporting, ReportsWaitOnlyInTheUsersOwnFolder) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a folder to another user";
  // No HOME and no XDG_STATE_HOME: the state folder is in TMPDIR, where
  // another user made "tavrin" first, with a link to a folder of theirs.
  env_["HOME"] = "";
  TempDir victim;
  const std::string planted = home_.Sub("tavrin");
  std::filesystem::create_directories(planted);
  ASSERT_EQ(::symlink(victim.Path().c_str(), (planted + "/pending-reports").c_str()), 0);
  // Named like a report waiting to be sent, so a program that followed the link would find
  // something to send or delete.
  WriteFile(victim.Sub("1700000000-0123456789abcdef0123456789abcdef.part"), "theirs");
  // The test runs as root, and so does the program, so the folder's file permissions would not
  // stop it; only a check of the owner can.
  ASSERT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
  ExitStatus status = Crash("abort");
  EXPECT_EQ(status.code, SIGABRT);
  EXPECT_NE(tray_->Stderr().find("crash reports will not be stored: state directory " + planted +
                                 " belongs to another user\n"),
            std::string::npos)
      << tray_->Stderr();
  // Nothing written there, nothing deleted; and nothing sent.
  EXPECT_EQ(ReadFile(victim.Sub("1700000000-0123456789abcdef0123456789abcdef.part")), "theirs");
  size_t files = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(victim.Path())) ++files;
  EXPECT_EQ(files, 1u);
  // HOME is empty in this test, so leftover processes are found by TMPDIR instead. Once they are
  // gone, no sender can still deliver, and the count of envelopes below is final.
  EXPECT_TRUE(WaitUntil([&] { return ProcessesWithEnv("TMPDIR=" + home_.Path()).empty(); }));
  EXPECT_EQ(capture_.Envelopes().size(), 0u);
}

}  // namespace
