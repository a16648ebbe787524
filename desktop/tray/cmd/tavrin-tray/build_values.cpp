// Build-time values of the program. A test build (TAVRIN_TEST_SEAMS) lets a
// test override them through TAVRIN_TEST_* variables; the shipped binary has
// no such switch.
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "build_config.h"
#include "osutil/osutil.h"
#include "program.h"
#include "settings/settings.h"

namespace program {

namespace {
#ifdef TAVRIN_TEST_SEAMS
const char* testOverride(const char* name) { return std::getenv(name); }
#else
const char* testOverride(const char*) { return nullptr; }
#endif

std::chrono::milliseconds durationOr(const char* name, std::chrono::milliseconds shipped) {
  const char* v = testOverride(name);
  return v ? std::chrono::milliseconds(std::atoll(v)) : shipped;
}

}  // namespace

std::string version() {
  const char* v = testOverride("TAVRIN_TEST_VERSION");
  return v ? v : buildconfig::kVersion;
}

std::string manifestURL() {
  const char* v = testOverride("TAVRIN_TEST_MANIFEST_URL");
  return v ? v : "";
}

std::string manifestKeys() {
  const char* v = testOverride("TAVRIN_TEST_MANIFEST_KEYS");
  return v ? v : buildconfig::kManifestKeys;
}

std::chrono::milliseconds checkDeadline() {
  return durationOr("TAVRIN_TEST_CHECK_DEADLINE_MS", std::chrono::seconds(10));
}

std::chrono::milliseconds flashDuration() {
  return durationOr("TAVRIN_TEST_FLASH_MS", std::chrono::seconds(5));
}

std::vector<std::string> helperTestVariables() {
  std::vector<std::string> variables;
#ifdef TAVRIN_TEST_SEAMS
  variables.push_back("TAVRIN_TEST_*");
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  for (const char* v : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "LSAN_OPTIONS"})
    variables.push_back(v);
#endif
  return variables;
}

std::string xembedHelper() {
  if (const char* v = testOverride("TAVRIN_TEST_XEMBED_HELPER")) return v;
  std::string beside = osutil::InBuildTree(buildconfig::kBuildTreeDir, "tavrin-tray-xembed",
                                           osutil::FileKind::Regular);
  return beside.empty() ? buildconfig::kXEmbedHelper : beside;
}

std::string policyFile() {
  if (const char* v = testOverride("TAVRIN_TEST_POLICY_FILE")) return v;
  return settings::kPolicyFile;
}

std::string catalogueDir() {
  if (const char* v = testOverride("TAVRIN_TEST_LOCALE_DIR")) return v;
  std::string beside =
      osutil::InBuildTree(buildconfig::kBuildTreeDir, "locale", osutil::FileKind::Directory);
  return beside.empty() ? buildconfig::kLocaleDir : beside;
}

std::chrono::milliseconds xembedFirstPause() {
  return durationOr("TAVRIN_TEST_XEMBED_PAUSE_MS", std::chrono::seconds(1));
}

std::chrono::milliseconds hiddenNoticeGrace() {
  return durationOr("TAVRIN_TEST_NOTICE_GRACE_MS", std::chrono::seconds(5));
}

std::chrono::milliseconds dailyCheckInterval() {
  return durationOr("TAVRIN_TEST_DAILY_CHECK_MS", std::chrono::hours(24));
}

std::chrono::milliseconds dailyCheckSpread() {
  return durationOr("TAVRIN_TEST_DAILY_SPREAD_MS", std::chrono::minutes(60));
}

// The ways a test build crashes on demand, each in a function of its own
// so that a report names it.
namespace {

const char* crashKind() { return testOverride("TAVRIN_TEST_CRASH"); }
bool crashKindIs(const char* kind) {
  const char* k = crashKind();
  return k != nullptr && std::strcmp(k, kind) == 0;
}

[[gnu::noinline]] void abortForTest() { std::abort(); }

[[gnu::noinline]] void throwOnReadyForTest() { throw std::runtime_error("test crash on ready"); }

// A real fault even in a sanitizer build, whose checks would stop it first.
[[gnu::noinline, gnu::no_sanitize("address", "undefined")]] void nullWriteForTest() {
  // Both volatile: the compiler may neither know the address nor drop the write.
  volatile uintptr_t address = 0;
  *reinterpret_cast<volatile int*>(address) = 1;
}

// Deep enough for any stack: each level keeps a page of its own.
[[gnu::noinline]] int overflowStackForTest(int depth) {
  volatile char page[4096];
  page[0] = static_cast<char>(depth);
  const int below = depth >= 0 ? overflowStackForTest(depth + 1) : 0;
  return below + page[0];
}

[[gnu::noinline]] void throwInBusCallbackForTest(const char* member) {
  if (member != nullptr && std::strcmp(member, "AboutToShow") == 0)
    throw std::runtime_error("test failure in a bus callback");
}

}  // namespace

void crashForTest() {
  const char* kind = crashKind();
  if (kind == nullptr) return;
  const std::string k = kind;
  if (k == "exception") throw std::runtime_error("test crash");
  if (k == "nested") {
    try {
      throw std::invalid_argument("inner cause");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer failure"));
    }
  }
  if (k == "text") throw "test crash text";
  if (k == "number") throw 42;
  if (k == "abort") abortForTest();
  if (k == "bus-callback") trayicon::SetCallProbeForTest(throwInBusCallbackForTest);
}

void crashOnReadyForTest() {
  if (crashKindIs("ready-exception")) throwOnReadyForTest();
}

void crashOnClickForTest() {
  if (crashKindIs("click-null-write")) nullWriteForTest();
  if (crashKindIs("click-stack-overflow")) overflowStackForTest(0);
}

void blockClickForTest() {
  if (testOverride("TAVRIN_TEST_BLOCKING_CLICK") == nullptr) return;
  for (;;) ::pause();
}

void failHelperForTest(const std::string& job) {
  const char* fault = testOverride("TAVRIN_TEST_HELPER_FAULT");
  if (fault == nullptr) return;
  const std::string f = fault;
  if (f == "crash") {
    // The default action, not a sanitizer's report: a plain crash.
    std::signal(SIGSEGV, SIG_DFL);
    std::raise(SIGSEGV);
  }
  // A crash of the checker as its own handler sees it, when it has one.
  if (f == "crash-reported" && job == "check-update") std::raise(SIGSEGV);
  if (f == "hang")
    for (;;) ::pause();
  if (f == "garbage") {
    helper::WriteAnswer("this is not an answer");
    std::_Exit(0);
  }
  if (f == "oversize") {
    const std::string flood(4 << 20, 'x');
    helper::WriteAnswer(flood);
    std::_Exit(0);
  }
  if (f == "exit") std::_Exit(3);
  if (f == "fork") {
    // Something the checker started, such as a resolver, then a hang.
    if (::fork() == 0) ::execl("/bin/sleep", "sleep", "3600", nullptr);
    for (;;) ::pause();
  }
  if (f == "forged-url") {
    helper::WriteAnswer(helper::Encode({"ok", "1", "9.9.9", "file:///etc/passwd", "", "", "0"}));
    std::_Exit(0);
  }
}

}  // namespace program
