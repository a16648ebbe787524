// Check against real loopback servers.
#include "updater/updater.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "testing/http_server.h"

namespace updater {
namespace {

using namespace std::chrono_literals;
using testing_support::HttpServer;
using testing_support::SilentServer;
using testing_support::TestCA;

// A server whose /latest.json answers with the given status and body.
struct ManifestServer {
  // Serves plain HTTP without a CA and HTTPS with one. Start comes last, once the route is in
  // place and the members declared after the server are constructed, because the handler uses them
  // from the server's thread.
  explicit ManifestServer(int status, std::string body, const TestCA* ca = nullptr) : server(ca) {
    server.Routes().Get("/latest.json",
                        [this, status, body](const httplib::Request& req, httplib::Response& res) {
                          // Atomic, so tests can read the count without taking the lock that
                          // guards the headers.
                          ++requests;
                          std::lock_guard lock(mu);
                          // Holds the headers of the latest request, replacing those of the one
                          // before.
                          headers = req.headers;
                          res.status = status;
                          res.set_content(body, "application/json");
                        });
    server.Start();
  }
  std::string URL() const { return server.URL("/latest.json"); }

  HttpServer server;
  std::atomic<int> requests{0};
  std::mutex mu;
  httplib::Headers headers;
};

// Passes no keys, so these tests take the path that streams into the reader. The ten-second
// deadline is longer than the default client's eight seconds, which leaves that client's own
// timeout to strike first.
std::expected<CheckResult, errors::Error> check(const std::string& url,
                                                const std::string& current = "v1.3.8",
                                                const httpclient::Client* client = nullptr) {
  context::Context ctx = context::Context::WithTimeout(10s);
  return Check(ctx, {.ManifestURL = url, .CurrentVersion = current, .HTTPClient = client});
}

TEST(Check, NoRequestWithoutACurrentVersion) {
  // 9.9.9 is newer than what a build would plausibly report, so a check that did go ahead would
  // show up as Available.
  ManifestServer server(200, R"({"version":"9.9.9"})");
  // Each of these normalizes to nothing: "vdev" loses its v and leaves "dev", and " v " is trimmed
  // to "v" and then loses that.
  for (const char* current : {"", "  ", "dev", "vdev", " v "}) {
    auto result = check(server.URL(), current);
    ASSERT_TRUE(result.has_value()) << current;
    EXPECT_FALSE(result->Available);
    EXPECT_EQ(result->Version, "");
  }
  // An empty result could also follow a fetch; the count shows that no request was made.
  EXPECT_EQ(server.requests, 0);
}

TEST(Check, Outcomes) {
  // Comparison goes by the numbers in the version: 1.3.8-beta2 reads as 1, 3, 8, 2 and beats
  // 1.3.8, whose missing fourth part counts as zero. 1.2 is older, yet still reported as the
  // version. Text after the JSON value is ignored, the key matches in another letter case, and a
  // 404 is refused even with a valid manifest as its body.
  struct {
    int status;
    std::string body;
    bool ok;
    std::string error;  // when !ok; empty: any decoding error
    bool available = false;
    std::string version = "";
  } cases[] = {
      {200, R"({"version":"v1.3.8"})", true, "", false, "1.3.8"},
      {200, R"({"version":"1.3.8-beta2"})", true, "", true, "1.3.8-beta2"},
      {200, R"({"version":"1.2"})", true, "", false, "1.2"},
      {200, R"({"Version":"v1.4.0"})", true, "", true, "1.4.0"},
      {200, "\n {\"version\":\"1.4.0\"} stray text {", true, "", true, "1.4.0"},
      {200, "null", false, "update manifest missing version"},
      {200, R"({"version":"  "})", false, "update manifest missing version"},
      {200, R"({"version":"dev"})", false, "update manifest missing version"},
      {200, R"({"download_url":"x"})", false, "update manifest missing version"},
      {200, R"({"version":1.4})", false, ""},
      {200, "", false, ""},
      {200, R"({"version":"1.4.0")", false, ""},
      {404, R"({"version":"9.0"})", false, "update check failed: HTTP 404"},
      {304, "", false, "update check failed: HTTP 304"},
      {500, "oops", false, "update check failed: HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // A new server for each case, since status and body are fixed when it is built.
    ManifestServer server(c.status, c.body);
    auto result = check(server.URL());
    ASSERT_EQ(result.has_value(), c.ok) << (result ? "" : result.error().Message());
    if (!c.ok) {
      // Only the prefix is compared, which leaves the wording of the decoder's details free to
      // change.
      if (c.error.empty())
        EXPECT_TRUE(result.error().Message().starts_with("decode update manifest: "))
            << result.error().Message();
      else
        EXPECT_EQ(result.error().Message(), c.error);
      continue;
    }
    EXPECT_EQ(result->Available, c.available);
    EXPECT_EQ(result->Version, c.version);
    // No accepted case names a download, so the URL must be empty even where a newer version is
    // available.
    EXPECT_EQ(result->DownloadURL, "");
  }
}

TEST(Check, DownloadChoiceAndReleaseNotes) {
  // The entry for linux-amd64 is present but empty and must be passed over for the general linux
  // one, which in turn wins over download_url. On another architecture the first key simply
  // doesn't match, and the outcome is the same.
  ManifestServer server(200,
                        R"({"version":"1.4.0","download_url":"https://u0/","release_notes_url":"RN",
      "downloads":{"linux-amd64":"","linux":"https://u1/"}})");
  auto result = check(server.URL());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->Available);
  EXPECT_EQ(result->DownloadURL, "https://u1/");
  // The text comes through unchanged, though it isn't a URL.
  EXPECT_EQ(result->ReleaseNotesURL, "RN");

  context::Context ctx;
  // Neither freebsd-arm64 nor freebsd is listed under downloads, so the choice falls back to
  // download_url. This also shows OS and Arch overriding the build's own values.
  auto other = Check(
      ctx,
      {.ManifestURL = server.URL(), .CurrentVersion = "1.0", .OS = "freebsd", .Arch = "arm64"});
  ASSERT_TRUE(other.has_value());
  EXPECT_EQ(other->DownloadURL, "https://u0/");

  // A manifest without a download still announces the update, and having none isn't reported as a
  // refusal.
  ManifestServer bare(200, R"({"version":"1.4.0"})");
  auto none = check(bare.URL());
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->Available);
  EXPECT_EQ(none->DownloadURL, "");
  EXPECT_EQ(none->RefusedDownload, "");

  // A download the opener must not get counts as none, with the reason.
  ManifestServer local(200, R"({"version":"1.4.0","download_url":"file:///etc/passwd"})");
  // The manifest is accepted and the update stays available; just the link is dropped, with its
  // scheme given as the reason.
  auto refused = check(local.URL());
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->Available);
  EXPECT_EQ(refused->DownloadURL, "");
  EXPECT_EQ(refused->RefusedDownload, "scheme \"file\"");
}

TEST(Check, SendsExactlyItsOwnHeaders) {
  ManifestServer server(200, R"({"version":"1.0"})");
  // The blanks and the v have to be gone from the user agent, which is built from the normalized
  // version: " v1.3.8 " is sent as 1.3.8.
  ASSERT_TRUE(check(server.URL(), " v1.3.8 ").has_value());
  // The headers were written on the server's thread, so they are read under the same lock.
  std::lock_guard lock(server.mu);
  std::set<std::string> names;
  // The REMOTE_ and LOCAL_ entries are added by the HTTP server library to describe the
  // connection; the client didn't send them.
  for (const auto& [name, value] : server.headers)
    if (!name.starts_with("REMOTE_") && !name.starts_with("LOCAL_")) names.insert(name);
  // Comparing whole sets makes an extra header fail the test as well as a missing one.
  EXPECT_EQ(names, (std::set<std::string>{"Accept", "Accept-Encoding", "Host", "User-Agent"}));
  EXPECT_EQ(server.headers.find("Accept")->second, "application/json");
  EXPECT_EQ(server.headers.find("User-Agent")->second, "Tavrin-Tray/1.3.8");
  EXPECT_EQ(server.headers.find("Accept-Encoding")->second, "gzip");
}

// Serves `head` and then more bytes for ever, until the client goes away.
// The content type keeps the server from compressing, which would hold the
// bytes back.
void serveEndless(HttpServer& server, const std::string& path, int status, std::string head) {
  // The head is captured by value in both lambdas, because the provider keeps running after the
  // route handler has returned.
  server.Routes().Get(path, [status, head](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_chunked_content_provider("application/octet-stream",
                                     [head](size_t offset, httplib::DataSink& sink) {
                                       // The offset counts the bytes already sent, so it is 0 on
                                       // the first call and the head goes out once.
                                       if (offset == 0) return sink.write(head.data(), head.size());
                                       std::this_thread::sleep_for(1ms);
                                       std::string more(4096, ' ');
                                       // A failed write gives false, which ends the provider once
                                       // the client has hung up.
                                       return sink.write(more.data(), more.size());
                                     });
  });
}

TEST(Check, StopsReadingAtTheEndOfTheValueOrAtABadStatus) {
  HttpServer server;
  // The whole JSON value arrives first and blanks follow without end, so the check can succeed
  // only if it stops at the closing brace.
  serveEndless(server, "/ok.json", 200, R"({"version":"2.0","download_url":"http://d/"})");
  // Here the status has to decide, since the body neither ends nor holds a manifest.
  serveEndless(server, "/missing.json", 404, "not found ");
  server.Start();
  auto start = std::chrono::steady_clock::now();
  auto ok = check(server.URL("/ok.json"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_EQ(ok->DownloadURL, "http://d/");
  auto missing = check(server.URL("/missing.json"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(), "update check failed: HTTP 404");
  // Covers both requests together, and is well below the client's eight-second timeout, so neither
  // can have ended by running into that.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(Check, TooLargeBodiesAreRefused) {
  HttpServer server;
  // Compressible filler: gzip makes it small on the wire, large once undone.
  server.Routes().Get("/big.json", [](const httplib::Request&, httplib::Response& res) {
    // 3 MiB of the same letter. The limit must apply to the bytes after decompression, as the
    // compressed transfer is far smaller.
    res.set_content("{\"version\":\"2.0\",\"pad\":\"" + std::string(3 << 20, 'a') + "\"}",
                    "application/json");
  });
  // Nothing but white space, so no value ever begins or ends and the size limit is what stops the
  // reading.
  serveEndless(server, "/spaces.json", 200, " ");
  server.Start();
  for (const char* path : {"/big.json", "/spaces.json"}) {
    auto result = check(server.URL(path));
    ASSERT_FALSE(result.has_value()) << path;
    EXPECT_EQ(result.error().Message(), "update manifest too large");
  }
}

// A request that gets no answer can be ended in three ways: by the client's timeout, by the
// context's deadline, or by cancelling the context from another thread. The time bounds make sure
// that the intended one did it.
TEST(Check, ClientTimeoutContextDeadlineAndCancellation) {
  SilentServer silent;
  const std::string url = "http://127.0.0.1:" + std::to_string(silent.Port()) + "/latest.json";

  // 300 ms is far below the helper's ten-second deadline, so the client's timeout is the one that
  // strikes.
  httpclient::Client shortClient({.Timeout = 300ms});
  auto start = std::chrono::steady_clock::now();
  auto timedOut = check(url, "1.0", &shortClient);
  ASSERT_FALSE(timedOut.has_value());
  EXPECT_NE(timedOut.error().Message().find("timed out"), std::string::npos)
      << timedOut.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // The reverse: 200 ms on the context against eight seconds on the default client. The message
  // names the context, so callers can tell the two apart.
  context::Context soon = context::Context::WithTimeout(200ms);
  start = std::chrono::steady_clock::now();
  auto deadline = Check(soon, {.ManifestURL = url, .CurrentVersion = "1.0"});
  ASSERT_FALSE(deadline.has_value());
  EXPECT_EQ(deadline.error().Message(), "GET " + url + ": context deadline exceeded");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);

  // Has no deadline, so apart from the client's timeout only Cancel can end the request.
  context::Context ctx;
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    ctx.Cancel();
  });
  start = std::chrono::steady_clock::now();
  auto cancelled = Check(ctx, {.ManifestURL = url, .CurrentVersion = "1.0"});
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable would terminate the program.
  canceller.join();
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_EQ(cancelled.error().Message(), "GET " + url + ": context canceled");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(Check, FollowsTenRedirectsButNotEleven) {
  HttpServer server;
  // A path of /r/N leads through N + 1 redirects: /r/0 goes straight to the manifest, and higher
  // numbers count down to it.
  server.Routes().Get(R"(/r/(\d+))",
                      [&server](const httplib::Request& req, httplib::Response& res) {
                        int left = std::stoi(req.matches[1]);
                        res.set_redirect(left == 0 ? server.URL("/latest.json")
                                                   : server.URL("/r/" + std::to_string(left - 1)));
                      });
  server.Routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"version":"3.0"})", "application/json");
  });
  server.Start();
  // From /r/9 there are nine steps down to /r/0 and one more to the manifest, ten in all; /r/10
  // makes eleven.
  auto ten = check(server.URL("/r/9"));
  ASSERT_TRUE(ten.has_value()) << ten.error().Message();
  EXPECT_EQ(ten->Version, "3.0");
  auto eleven = check(server.URL("/r/10"));
  ASSERT_FALSE(eleven.has_value());
  EXPECT_NE(eleven.error().Message().find("redirect"), std::string::npos)
      << eleven.error().Message();
}

TEST(Check, TricklingAndLoopingServersEndWithinTheLimits) {
  HttpServer server;
  // One byte at a time, slowly: the client's overall timeout still holds.
  server.Routes().Get("/trickle.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("application/octet-stream",
                                     [](size_t, httplib::DataSink& sink) {
                                       // A byte every 50 ms keeps the connection active, so a
                                       // limit on idle time wouldn't end this. Being blanks, the
                                       // bytes don't give the reader a reason to stop either.
                                       std::this_thread::sleep_for(50ms);
                                       return sink.write(" ", 1);
                                     });
  });
  server.Routes().Get("/loop.json", [&server](const httplib::Request&, httplib::Response& res) {
    res.set_redirect(server.URL("/loop.json"));
  });
  server.Start();
  // Room for about eight of those bytes before the overall timeout.
  httpclient::Client shortClient({.Timeout = 400ms});
  auto start = std::chrono::steady_clock::now();
  auto trickle = check(server.URL("/trickle.json"), "1.0", &shortClient);
  ASSERT_FALSE(trickle.has_value());
  EXPECT_NE(trickle.error().Message().find("timed out"), std::string::npos)
      << trickle.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Uses the default client. Each answer comes at once, so it is the redirect limit that ends the
  // loop, as the message shows.
  auto loop = check(server.URL("/loop.json"));
  ASSERT_FALSE(loop.has_value());
  EXPECT_NE(loop.error().Message().find("redirect"), std::string::npos) << loop.error().Message();
}

TEST(Check, HttpsWithAVerifiedCertificateOnly) {
  TestCA ca;
  ManifestServer server(200, R"({"version":"1.4.0","download_url":"https://dl/x"})", &ca);
  // Knows the test CA through its file; the same URL is fetched again below with the default
  // client, which doesn't.
  httpclient::Client trusting({.Timeout = 5s, .CAFile = ca.CAFile()});
  auto ok = check(server.URL(), "v1.3.8", &trusting);
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  EXPECT_TRUE(ok->Available);
  EXPECT_EQ(ok->DownloadURL, "https://dl/x");

  // The system's authorities don't know the test CA.
  auto untrusted = check(server.URL());
  ASSERT_FALSE(untrusted.has_value());
  EXPECT_NE(untrusted.error().Message().find("certificate"), std::string::npos)
      << untrusted.error().Message();
}

TEST(Check, RedirectsToOtherSchemesAndBadURLsAreRefused) {
  TestCA ca;
  HttpServer server(&ca);
  server.Routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    // The first request succeeds over TLS, so what must be refused is the change of scheme in the
    // redirect.
    res.set_redirect("file:///etc/passwd");
  });
  server.Start();
  httpclient::Client trusting({.Timeout = 5s, .CAFile = ca.CAFile()});
  auto file = check(server.URL("/latest.json"), "1.0", &trusting);
  ASSERT_FALSE(file.has_value());
  EXPECT_NE(file.error().Message().find("file"), std::string::npos) << file.error().Message();

  // Leaving TLS is refused too, before the plain server is asked.
  HttpServer plain;
  // Counts requests that reach the plain server, to prove that the refusal comes before a
  // connection and not after an answer.
  std::atomic<int> plainRequests{0};
  plain.Routes().Get("/latest.json", [&](const httplib::Request&, httplib::Response& res) {
    ++plainRequests;
    res.set_content(R"({"version":"9.0"})", "application/json");
  });
  plain.Start();
  HttpServer redirecting(&ca);
  redirecting.Routes().Get("/down", [&](const httplib::Request&, httplib::Response& res) {
    // Dropping the five characters of "http:" and putting the scheme back in capitals checks that
    // it is recognised in either letter case.
    res.set_redirect("HTTP:" + plain.URL("/latest.json").substr(5));
  });
  redirecting.Routes().Get("/relative", [&](const httplib::Request&, httplib::Response& res) {
    // A redirect without a scheme stays on https and must still be followed, so the rule can't be
    // a ban on redirects.
    res.set_redirect("/same-scheme.json");
  });
  redirecting.Routes().Get("/same-scheme.json",
                           [](const httplib::Request&, httplib::Response& res) {
                             res.set_content(R"({"version":"2.0"})", "application/json");
                           });
  redirecting.Start();
  auto down = check(redirecting.URL("/down"), "1.0", &trusting);
  ASSERT_FALSE(down.has_value());
  EXPECT_EQ(down.error().Message(), "redirect from https to http refused");
  EXPECT_EQ(plainRequests, 0);
  auto relative = check(redirecting.URL("/relative"), "1.0", &trusting);
  ASSERT_TRUE(relative.has_value()) << relative.error().Message();
  EXPECT_EQ(relative->Version, "2.0");

  // Text without a scheme, a scheme that isn't HTTP, and an IPv6 address whose bracket isn't
  // closed.
  for (const char* url : {"not a url", "ftp://127.0.0.1/latest.json", "http://[::1/x"}) {
    auto bad = check(url);
    ASSERT_FALSE(bad.has_value()) << url;
    // Asks only for some message, since its wording differs from case to case.
    EXPECT_FALSE(bad.error().Message().empty());
  }
}

TEST(Check, AnOptionThatDoesNotTakeFailsTheRequest) {
  ManifestServer server(200, R"({"version":"9.0"})");
  // libcurl refuses a redirect limit below -1, as an older libcurl refuses an
  // option it lacks: the request must fail rather than go without it.
  httpclient::Client broken({.MaxRedirects = -5});
  auto result = check(server.URL(), "1.0", &broken);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().Message(),
            "GET " + server.URL() +
                ": set option MAXREDIRS: A libcurl function was given a bad argument");
  // The failure has to come before anything is sent, so the server must have seen no request.
  EXPECT_EQ(server.requests, 0);
}

// The host comes from the build configuration, so only the scheme and the path are fixed here.
TEST(Check, DefaultManifestURLIsHttpsLatestJson) {
  EXPECT_TRUE(defaultManifestURL().starts_with("https://"));
  EXPECT_TRUE(defaultManifestURL().ends_with("/latest.json"));
}

}  // namespace
}  // namespace updater
