// Crash reports of the built program, received by a loopback Sentry service.
#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "testing/capture_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;

class Reporting : public TrayFixture {
 protected:
  Reporting() {
    env_.erase("TAVRIN_DISABLE_SENTRY");
    env_["SENTRY_DSN"] = capture_.DSN();
    env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
  }
  // The event of an envelope, as Sentry's own Python SDK reads it.
  nlohmann::json ParseWithSentrySDK(const std::string& envelope) {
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
    return nlohmann::json::parse(r.out, nullptr, false);
  }
  ExitStatus Crash(const char* kind) {
    env_["TAVRIN_TEST_CRASH"] = kind;
    Start(kTestBuild, /*waitReady=*/false);
    auto status = tray_->Wait(15s);
    EXPECT_TRUE(status.has_value());
    return status.value_or(ExitStatus{});
  }

  CaptureServer capture_;
};

TEST_F(Reporting, ACrashOnTheInitialThreadIsReportedOnceThenRaisedAgain) {
  env_["ENVIRONMENT"] = "staging";
  ExitStatus status = Crash("exception");
  EXPECT_FALSE(status.exited);
  EXPECT_EQ(status.code, SIGABRT);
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
  ASSERT_EQ(event["exception"]["values"].size(), 1u);
  EXPECT_EQ(event["exception"]["values"][0]["type"], "std::runtime_error");
  EXPECT_EQ(event["exception"]["values"][0]["value"], "test crash");
}

TEST_F(Reporting, NestedExceptionsTextAndOtherValues) {
  Crash("nested");
  Crash("text");
  Crash("number");
  auto envelopes = capture_.Envelopes();
  ASSERT_EQ(envelopes.size(), 3u);
  auto nested = ParseWithSentrySDK(envelopes[0].body)["event"];
  ASSERT_EQ(nested["exception"]["values"].size(), 2u);
  EXPECT_EQ(nested["exception"]["values"][0]["value"], "inner cause");
  EXPECT_EQ(nested["exception"]["values"][1]["value"], "outer failure");
  auto text = ParseWithSentrySDK(envelopes[1].body)["event"];
  EXPECT_EQ(text["message"]["formatted"], "test crash text");
  EXPECT_EQ(text["environment"], "release");
  auto number = ParseWithSentrySDK(envelopes[2].body)["event"];
  EXPECT_EQ(number["message"]["formatted"], "crash with a value of type int");
}

TEST_F(Reporting, ASlowServiceDelaysTheCrashByAtMostTheTwoFlushes) {
  capture_.delayMs = 5000;
  auto start = std::chrono::steady_clock::now();
  ExitStatus status = Crash("exception");
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status.code, SIGABRT);
  EXPECT_GE(took, 1500ms);
  EXPECT_LT(took, 4800ms);
  EXPECT_EQ(capture_.Envelopes().size(), 1u);
}

TEST_F(Reporting, WithReportingOffACrashSendsNothing) {
  env_["TAVRIN_DISABLE_SENTRY"] = "1";
  ExitStatus status = Crash("exception");
  EXPECT_EQ(status.code, SIGABRT);
  EXPECT_TRUE(capture_.Envelopes().empty());
}

TEST_F(Reporting, ABadEndpointIsOneLineWithoutTheEndpoint) {
  env_["SENTRY_DSN"] = "ftp://SECRETKEY@127.0.0.1/42";
  Start(kTestBuild);
  EXPECT_EQ(CountInLog("sentry init failed: dsn: invalid scheme\n"), 1u) << Log();
  EXPECT_EQ(CountInLog("SECRETKEY"), 0u);
  ASSERT_TRUE(Click(9).ok);
  auto status = tray_->Wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 0);
}

TEST_F(Reporting, NoEndpointNoLineAndAQuitSendsNothing) {
  env_.erase("SENTRY_DSN");
  Start(kTestBuild);
  ASSERT_TRUE(Click(9).ok);
  ASSERT_TRUE(tray_->Wait().has_value());
  EXPECT_EQ(CountInLog("sentry"), 0u) << Log();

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
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Click(9).ok);
  ASSERT_TRUE(tray_->Wait().has_value());
  // Well under the 2-second flush limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
}

}  // namespace
