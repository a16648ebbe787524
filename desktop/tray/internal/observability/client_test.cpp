/*
 * Tests the client end to end against a local capture server, and the choice of client options
 * from environment variables. Each client test queues envelopes made from real exceptions,
 * flushes, and then reads what the server received. Flush has to come first, because Capture
 * returns before anything is sent.
 */
#include "observability/client.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "helper/helper.h"
#include "observability/crash_handler.h"
#include "observability/sentry.h"
#include "testing/capture_server.h"
#include "testing/temp_dir.h"

namespace observability {
namespace {

using namespace std::chrono_literals;
using testing_support::CaptureServer;
using testing_support::ScopedEnv;

// Reports go out through the built program, started as its helper: under a
// sanitizer on a loaded machine each start takes a while, so the limits of
// the sends and the flushes that must succeed are generous (a flush returns
// as soon as all is sent).
const bool helperIsTheProgram = (helper::SetExecutable(TAVRIN_TRAY_BINARY), true);

std::string crash(const char* what) {
  return CaughtExceptionEnvelope(std::make_exception_ptr(std::runtime_error(what)));
}

ClientOptions optionsFor(const CaptureServer& server, size_t queueSize = 30) {
  return {.Endpoint = *ParseDSN(server.DSN()),
          .Context = {.Release = "v1.3.8", .Environment = "test"},
          .QueueSize = queueSize,
          .SendTimeout = 20s};
}

TEST(ReportClient, DeliversAnEnvelopeWithTheAuthHeader) {
  CaptureServer server;
  ReportClient client(optionsFor(server));
  // With no worker started yet, the wait condition already holds and Flush returns at once.
  EXPECT_TRUE(client.Flush(10ms));  // nothing queued
  client.Capture(crash("boom"));
  EXPECT_TRUE(client.Flush(20s));
  auto envelopes = server.Envelopes();
  ASSERT_EQ(envelopes.size(), 1u);
  EXPECT_EQ(envelopes[0].projectID, "42");
  EXPECT_EQ(envelopes[0].contentType, "application/x-sentry-envelope");
  EXPECT_TRUE(envelopes[0].auth.starts_with("Sentry sentry_version=7, sentry_client=tavrin-tray/"))
      << envelopes[0].auth;
  EXPECT_TRUE(envelopes[0].auth.ends_with(", sentry_key=publickey")) << envelopes[0].auth;
  EXPECT_NE(envelopes[0].body.find("\"value\":\"boom\""), std::string::npos);
}

TEST(ReportClient, ASlowServerMakesFlushGiveUpInTime) {
  CaptureServer server;
  // The server answers well after the 300 ms flush limit, yet well within the 20 s send limit, so
  // the first flush fails and the second succeeds.
  server.delayMs = 1500;
  ReportClient client(optionsFor(server));
  client.Capture(crash("slow"));
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(client.Flush(300ms));
  // The bound lies below the server's delay, so a Flush that waited for the answer would fail
  // here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(client.Flush(20s));
}

TEST(ReportClient, ErrorsAreNotRetried) {
  CaptureServer server;
  server.status = 500;
  ReportClient client(optionsFor(server));
  client.Capture(crash("once"));
  // Flush reports that the sends have ended, not that the server accepted them, so a 500 still
  // gives true.
  EXPECT_TRUE(client.Flush(20s));
  EXPECT_EQ(server.Envelopes().size(), 1u);
  server.status = 429;
  client.Capture(crash("limited"));
  EXPECT_TRUE(client.Flush(20s));
  // One envelope from each Capture: neither status caused a second attempt, and the earlier 500
  // did not stop the later send.
  EXPECT_EQ(server.Envelopes().size(), 2u);
}

TEST(ReportClient, AFullQueueDropsReports) {
  CaptureServer server;
  // Keeps the worker busy with its first send while the loop runs, so it can't empty the queue
  // between captures.
  server.delayMs = 300;
  ReportClient client(optionsFor(server, /*queueSize=*/2));
  for (int i = 0; i < 6; ++i) client.Capture(crash("many"));
  EXPECT_TRUE(client.Flush(30s));
  // One may already be on its way when the queue fills; the rest are dropped.
  EXPECT_GE(server.Envelopes().size(), 2u);
  // Two wait in the queue and at most one is in flight, which makes three of the six.
  EXPECT_LE(server.Envelopes().size(), 3u);
}

// Only the exact value "1" switches reporting off; "true", "01" and " 1" leave it on. An empty
// SENTRY_DSN falls back to the default like an unset one, and an empty ENVIRONMENT becomes
// "release".
TEST(OptionsFromEnvironment, OrderOfTheSettings) {
  const std::string good = "https://key@host.example/1";
  struct {
    const char* disable;
    const char* dsn;
    const char* defaultDSN;
    const char* environment;
    bool on;
    const char* wantEnvironment = "";
  } cases[] = {
      {"1", good.c_str(), good.c_str(), nullptr, false},
      {"true", good.c_str(), "", nullptr, true, "release"},
      {"yes", good.c_str(), "", "", true, "release"},
      {"01", good.c_str(), "", "staging", true, "staging"},
      {" 1", good.c_str(), "", nullptr, true, "release"},
      {nullptr, "", good.c_str(), nullptr, true, "release"},
      {nullptr, nullptr, good.c_str(), "dev box", true, "dev box"},
      {nullptr, "", "", nullptr, false},
      {nullptr, nullptr, "", "x", false},
  };
  for (const auto& c : cases) {
    ScopedEnv d("TAVRIN_DISABLE_SENTRY", c.disable);
    ScopedEnv s("SENTRY_DSN", c.dsn);
    ScopedEnv e("ENVIRONMENT", c.environment);
    auto options = optionsFromEnvironment("v2.0.0", c.defaultDSN);
    // The result has two layers: the outer one fails on a bad DSN, the inner one is empty when
    // reporting is off. Having no DSN at all is therefore not an error.
    ASSERT_TRUE(options.has_value());
    ASSERT_EQ(options->has_value(), c.on) << (c.disable ? c.disable : "(unset)");
    if (!c.on) continue;
    EXPECT_EQ((*options)->Context.Environment, c.wantEnvironment);
    EXPECT_EQ((*options)->Context.Release, "v2.0.0");
    EXPECT_EQ((*options)->Endpoint.Host, "host.example");
  }
  ScopedEnv d("TAVRIN_DISABLE_SENTRY", nullptr);
  ScopedEnv s("SENTRY_DSN", "ftp://SECRETKEY@host.example/1");
  auto bad = optionsFromEnvironment("v2.0.0", good);
  ASSERT_FALSE(bad.has_value());
  // The whole message is compared, so no part of the DSN, which holds a key, can appear in it.
  EXPECT_EQ(bad.error().Message(), "dsn: invalid scheme");
}

}  // namespace
}  // namespace observability
