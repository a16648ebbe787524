// Signed release manifests, as the built program checks them: manifests and
// their minisign signatures served by a loopback release host, signed at
// test time by Debian's minisign with key pairs made for the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "testing/http_server.h"
#include "testing/test_notification_server.h"
#include "testing/tray_fixture.h"

namespace {

using namespace testing_support;
using namespace std::chrono_literals;

const std::string kTestBuild = TAVRIN_TESTBUILD_BINARY;
// Newer than the v1.3.8 that the fixture gives the tray, so an accepted manifest counts as an
// update. The log drops the leading v, which is why the tests look for "1.4.0".
constexpr const char* kManifest =
    R"({"version":"v1.4.0","downloads":{"linux-amd64":"https://dl.example/t-1.4.0.tar.gz"}})";
constexpr int kCheckForUpdates = 2;

// The release host: the manifest and its signature, as the test sets them.
class ReleaseHost {
 public:
  // Both routes are in place before the server starts. The handlers copy path, which points at a
  // string literal, so it outlives the loop.
  ReleaseHost() {
    for (const char* path : {"/latest.json", "/latest.json.minisig"}) {
      server_.Routes().Get(path, [this, path](const httplib::Request&, httplib::Response& res) {
        // The sleep comes before the lock: a delayed answer then holds up neither Serve nor the
        // other path's handler.
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        std::lock_guard lock(mu_);
        // A path not served yet gets a default Answer here, hence a 404. The reference points into
        // the map, so the lock is kept until the body has been copied out.
        const Answer& a = answers_[path];
        res.status = a.status;
        res.set_content(a.body, "application/octet-stream");
      });
    }
    server_.Start();
  }
  void Serve(const std::string& path, int status, std::string body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, std::move(body)};
  }
  std::string URL() const { return server_.URL("/latest.json"); }
  // Atomic because the test sets it while handlers on the server's threads may read it.
  std::atomic<int> delayMs{0};

 private:
  struct Answer {
    int status = 404;
    std::string body;
  };
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  HttpServer server_;  // last: its handlers use the fields above
};

// Every test gets fresh keys, its own release host and a notification server. The constructor's
// body uses keys_ and host_, which is possible because members are built before it runs.
class SignedManifests : public TrayFixture {
 protected:
  SignedManifests() {
    for (const char* name : {"first", "second", "stranger"}) MakeKey(name);
    env_["TAVRIN_TEST_VERSION"] = "v1.3.8";
    env_["TAVRIN_TEST_MANIFEST_URL"] = host_.URL();
    // Ten seconds, to leave room for the 3 s delay the cryptography test puts on the answers.
    env_["TAVRIN_TEST_CHECK_DEADLINE_MS"] = "10000";
    // Two keys built in, as while one is rotated out; the stranger's is not.
    env_["TAVRIN_TEST_MANIFEST_KEYS"] = PublicKey("first") + "," + PublicKey("second");
  }
  // -W makes a key without a password, so neither this call nor a later signing stops at a prompt.
  // It returns void because ASSERT_EQ needs that.
  void MakeKey(const std::string& name) {
    CommandResult r = RunCommand({"/usr/bin/minisign", "-G", "-W", "-p", keys_.Sub(name + ".pub"),
                                  "-s", keys_.Sub(name + ".key")},
                                 CurrentEnvironment(), keys_.Path());
    ASSERT_EQ(r.status.code, 0) << r.err;
  }
  std::string PublicKey(const std::string& name) {
    std::ifstream pub(keys_.Sub(name + ".pub"));
    std::string line;
    std::getline(pub, line);  // the untrusted comment
    std::getline(pub, line);
    return line;
  }
  // The key id minisign wrote in the .pub file's comment, in 16 digits
  // (the comment leaves out leading zeros).
  std::string KeyID(const std::string& name) {
    std::ifstream pub(keys_.Sub(name + ".pub"));
    std::string comment;
    std::getline(pub, comment);
    const std::string id = comment.substr(comment.rfind(' ') + 1);
    // An id of 14 digits gets two zeros in front. The min keeps the subtraction from wrapping
    // around should the last word be longer than 16.
    return std::string(16 - std::min<size_t>(id.size(), 16), '0') + id;
  }
  // minisign's signature of the body, with its default trusted comment or
  // the one given; legacy signs the file itself rather than its hash.
  std::string Sign(const std::string& body, const std::string& key, bool legacy = false,
                   const std::string& trusted = "") {
    // Each call overwrites the same latest.json and the .minisig that minisign puts beside it, so
    // the signature is returned as text and earlier ones stay usable.
    WriteFile(keys_.Sub("latest.json"), body);
    std::vector<std::string> argv = {"/usr/bin/minisign", "-S", "-s", keys_.Sub(key + ".key"),
                                     "-m", keys_.Sub("latest.json")};
    if (legacy) argv.push_back("-l");
    // A given comment replaces the default one whole, timestamp included. The tests use this to
    // set the signing time or to leave it out.
    if (!trusted.empty()) argv.insert(argv.end(), {"-t", trusted});
    CommandResult r = RunCommand(argv, CurrentEnvironment(), keys_.Path());
    EXPECT_EQ(r.status.code, 0) << r.err;
    return ReadFile(keys_.Sub("latest.json.minisig"));
  }
  std::string State(const std::string& name) const {
    return home_.Sub(".local/state/tavrin/" + name);
  }
  // A check ends in one of these two lines, so a rise in the sum means that one more has finished,
  // whichever way it went.
  size_t Outcomes() const {
    return CountInLog("update check failed: ") + CountInLog("update available: ");
  }
  // A fresh run: the check's outcome is in the log once it ended.
  void RunCheck(const std::string& manifest, int sigStatus, const std::string& signature) {
    // The old tray goes first: an outcome it logged after the count would be taken for the new
    // run's.
    tray_.reset();
    const size_t before = Outcomes();
    host_.Serve("/latest.json", 200, manifest);
    host_.Serve("/latest.json.minisig", sigStatus, signature);
    Start(kTestBuild);
    ASSERT_TRUE(WaitUntil([&] { return Outcomes() > before; })) << Log();
  }

  TempDir keys_;
  ReleaseHost host_;
  TestNotificationServer notices_{bus_.Address()};
};

TEST_F(SignedManifests, OnlyWhatABuiltInKeySignedIsAnnounced) {
  const std::string good = Sign(kManifest, "first");
  // Splits at newlines without an empty last piece: "a\nb\n" gives two lines. A last line without
  // a newline is kept too.
  auto lines = [](const std::string& s) {
    std::vector<std::string> out;
    for (size_t at = 0; at < s.size();) {
      const size_t end = s.find('\n', at);
      out.push_back(s.substr(at, end - at));
      at = end == std::string::npos ? s.size() : end + 1;
    }
    return out;
  };
  const auto l = lines(good);
  ASSERT_EQ(l.size(), 4u) << good;
  // One base64 character is swapped for another valid one, so the line still decodes and the case
  // fails in verification, not in parsing.
  std::string brokenGlobal = l[3];
  brokenGlobal[5] = brokenGlobal[5] == 'A' ? 'B' : 'A';
  // Most cases change one thing about a good answer. The oversize one keeps its four valid lines
  // and adds 5000 newlines, so size alone refuses it. The changed trusted comment leaves the
  // manifest's own signature intact: the global signature, which covers that comment, is what
  // fails.
  struct {
    const char* what;
    std::string manifest;
    int status;
    std::string signature;
    std::string says;  // the log line's end; empty: accepted
  } cases[] = {
      {"prehashed, the first key", kManifest, 200, good, ""},
      {"legacy, the second key", kManifest, 200, Sign(kManifest, "second", true), ""},
      {"missing (404)", kManifest, 404, "", "manifest signature missing"},
      {"empty", kManifest, 200, "", "manifest signature unreadable: not four lines"},
      {"oversize", kManifest, 200, good + std::string(5000, '\n'),
       "manifest signature unreadable: larger than 4096 bytes"},
      {"an unknown key", kManifest, 200, Sign(kManifest, "stranger"),
       "manifest signature unknown key " + KeyID("stranger")},
      {"the body changed after signing",
       R"({"version":"v99.0","downloads":{"linux-amd64":"https://evil.example/x"}})", 200, good,
       "manifest signature does not verify"},
      {"the trusted comment changed", kManifest, 200,
       l[0] + "\n" + l[1] + "\n" + l[2] + "x\n" + l[3] + "\n", "manifest signature does not verify"},
      {"the global signature broken", kManifest, 200,
       l[0] + "\n" + l[1] + "\n" + l[2] + "\n" + brokenGlobal + "\n",
       "manifest signature does not verify"},
      {"the lines swapped", kManifest, 200, l[0] + "\n" + l[2] + "\n" + l[1] + "\n" + l[3] + "\n",
       "manifest signature unreadable: no signature line"},
      {"no timestamp", kManifest, 200, Sign(kManifest, "first", false, "built by hand"),
       "manifest signature unreadable: no timestamp in its trusted comment"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Forgets the release and signing time an accepted case stored. The counts of 1 below also
    // rely on a fresh log, as several cases end in the same message.
    std::filesystem::remove_all(home_.Sub(".local/state"));
    // Notices add up over the cases, so each is measured against the count before it.
    const size_t shown = notices_.Shown().size();
    RunCheck(c.manifest, c.status, c.signature);
    if (c.says.empty()) {
      EXPECT_EQ(CountInLog("update available: 1.4.0\n"), 1u) << Log();
      // The notice and the state file may come after the log line RunCheck waited for, hence the
      // waits.
      EXPECT_TRUE(WaitUntil([&] { return notices_.Shown().size() == shown + 1; })) << Log();
      EXPECT_TRUE(WaitUntil([&] { return Exists(State("announced-release")); }));
      EXPECT_TRUE(Exists(State("manifest-signed-at")));
      continue;
    }
    EXPECT_EQ(CountInLog("update check failed: " + c.says), 1u) << Log();
    // Nothing announced, nothing remembered, the entry where it was.
    EXPECT_EQ(notices_.Shown().size(), shown);
    EXPECT_FALSE(Exists(State("announced-release")));
    EXPECT_FALSE(Exists(State("manifest-signed-at")));
    ASSERT_TRUE(WaitUntil([&] {
      MenuNode root = Layout();
      return root.children.size() > 1 &&
             root.children[1].props.at("label").s == "Check for Updates";
    })) << Log();
  }
}

TEST_F(SignedManifests, AnOlderSignatureIsAReplayAcrossARestart) {
  // Taken once, so that the first two runs carry the same signing time.
  const int64_t now = ::time(nullptr);
  auto signedAt = [&](int64_t seconds) {
    return Sign(kManifest, "first", false,
                "timestamp:" + std::to_string(seconds) + "\tfile:latest.json\thashed");
  };
  RunCheck(kManifest, 200, signedAt(now));
  ASSERT_EQ(CountInLog("update available: 1.4.0\n"), 1u) << Log();
  EXPECT_EQ(ReadFile(State("manifest-signed-at")), std::to_string(now) + "\n");
  // The same manifest again is no replay (and announced once); one signed
  // earlier is.
  RunCheck(kManifest, 200, signedAt(now));
  // The state is kept between these runs, unlike in the cases above, so the log counts both.
  EXPECT_EQ(CountInLog("update available: 1.4.0\n"), 2u) << Log();
  EXPECT_EQ(CountInLog("update announced: 1.4.0\n"), 1u) << Log();
  // The version is higher but the signature an hour older than the stored one: the signing time
  // decides, not the version.
  RunCheck(R"({"version":"v1.5.0"})", 200, Sign(R"({"version":"v1.5.0"})", "first", false,
                                                "timestamp:" + std::to_string(now - 3600)));
  EXPECT_EQ(CountInLog("update check failed: manifest signature older than the last accepted"),
            1u)
      << Log();
  EXPECT_EQ(ReadFile(State("manifest-signed-at")), std::to_string(now) + "\n");
  EXPECT_EQ(notices_.Shown().size(), 1u);
}

TEST_F(SignedManifests, ACheckTheUserAskedForEndsInTheFailureNotice) {
  // The silent check at start fails too; the click's check is the user's.
  RunCheck(kManifest, 200, Sign(kManifest, "stranger"));
  // RunCheck returns as soon as the failure is logged, when the entry may still be disabled; a
  // click has to wait for it.
  ASSERT_TRUE(WaitUntil([&] {
    MenuNode root = Layout();
    return root.children.size() > 1 && root.children[1].props.at("enabled").i == 1;
  }));
  ASSERT_TRUE(Click(kCheckForUpdates).ok);
  // Exactly one: the silent check at start must have shown none.
  ASSERT_TRUE(WaitUntil([&] { return notices_.Shown().size() == 1; })) << Log();
  EXPECT_EQ(notices_.Shown()[0].summary, "The update check failed");
}

TEST_F(SignedManifests, OnlyTheHelperMapsTheCryptography) {
  // A loaded library appears by its path in the process's maps, so a search for its name tells
  // whether it is there.
  auto maps = [](pid_t pid) { return ReadFile("/proc/" + std::to_string(pid) + "/maps"); };
  auto mapsCrypto = [&](pid_t pid) {
    const std::string m = maps(pid);
    return m.find("libsodium") != std::string::npos || m.find("libcrypto") != std::string::npos ||
           m.find("libssl") != std::string::npos;
  };
  host_.delayMs = 3000;  // the helper waits for both answers meanwhile (within the deadline)
  host_.Serve("/latest.json", 200, kManifest);
  host_.Serve("/latest.json.minisig", 200, Sign(kManifest, "first"));
  Start(kTestBuild);
  // Checked at start, while the helper runs and after the outcome, so a library loaded at any of
  // these stages would show.
  EXPECT_FALSE(mapsCrypto(tray_->Pid()));
  pid_t helper = 0;
  ASSERT_TRUE(WaitUntil([&] {
    for (pid_t child : ChildrenOf(tray_->Pid()))
      if (maps(child).find("libsodium") != std::string::npos) helper = child;
    return helper != 0;
  })) << Log();
  EXPECT_FALSE(mapsCrypto(tray_->Pid()));
  ASSERT_TRUE(WaitForLog("update available: 1.4.0\n")) << Log();
  EXPECT_FALSE(mapsCrypto(tray_->Pid()));
}

// Needs no running tray or release host: the keys come from the environment, and are listed in the
// order given there.
TEST_F(SignedManifests, StatusNamesTheKeys) {
  CommandResult r = RunCommand({kTestBuild, "-status"}, env_, home_.Path());
  EXPECT_NE(r.out.find("manifest signatures: checked, keys " + KeyID("first") + ", " +
                       KeyID("second") + "\n"),
            std::string::npos)
      << r.out;
}

}  // namespace
