#include "observability/crash_report.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "logger/breadcrumbs.h"
#include "logger/logger.h"
#include "observability/crash_handler.h"
#include "observability/system_context.h"

namespace observability {
namespace {

struct Parsed {
  nlohmann::json header, item, event;
  size_t payloadSize = 0;
};

// Splits an envelope into its three lines and parses each strictly.
Parsed parse(const std::string& envelope) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = envelope.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(envelope.substr(start, nl - start));
  EXPECT_EQ(start, envelope.size());
  EXPECT_EQ(lines.size(), 3u);
  if (lines.size() != 3) return {};
  return {nlohmann::json::parse(lines[0]), nlohmann::json::parse(lines[1]),
          nlohmann::json::parse(lines[2]), lines[2].size()};
}

std::string write(const CrashReport& report, size_t capacity = kMaxReportSize + 256) {
  std::string out(capacity, '\0');
  char eventID[33];
  out.resize(WriteEnvelope(report, out.data(), out.size(), eventID));
  return out;
}

const bool contextSet = (SetReportContext("v1.3.8", "staging"), native::Prepare(),
                         PrepareSystemContext("tray"), true);

TEST(WriteEnvelope, TheSystemTheProcessAndTheStoryBeforeIt) {
  logger::Line("trayicon: docked in the XEmbed tray");
  for (int i = 0; i < 40; ++i) logger::Line(fmt::format("settings: line {}", i));
  logger::Line("the last line before the crash");
  const auto event = parse(write({.Message = "story"})).event;
  const auto& os = event["contexts"]["os"];
  EXPECT_EQ(os["name"], "Linux");
  EXPECT_FALSE(os["version"].get<std::string>().empty());
  EXPECT_EQ(os["distribution_name"], "debian");
  EXPECT_FALSE(os["distribution_pretty_name"].get<std::string>().empty());
  EXPECT_TRUE(std::regex_match(event["contexts"]["app"]["app_start_time"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_EQ(event["contexts"]["app"]["app_version"], "v1.3.8");
  EXPECT_FALSE(event["contexts"]["device"]["arch"].get<std::string>().empty());
  EXPECT_EQ(event["tags"]["process"], "tray");
  // The last 32 lines, oldest first, the newest the line just before.
  const auto& crumbs = event["breadcrumbs"]["values"];
  ASSERT_EQ(crumbs.size(), 32u);
  EXPECT_EQ(crumbs[31]["message"], "the last line before the crash");
  EXPECT_EQ(crumbs[31]["category"], "log");
  EXPECT_EQ(crumbs[30]["message"], "settings: line 39");
  EXPECT_EQ(crumbs[30]["category"], "settings");
  EXPECT_LE(crumbs[0]["timestamp"].get<std::string>(), crumbs[31]["timestamp"].get<std::string>());
}

TEST(Breadcrumbs, TheHomeFolderIsWrittenAsATilde) {
  char out[128];
  logger::HideHome("open /home/someone/.local/x and /home/someoneelse/y: /home/someone",
                   "/home/someone", out, sizeof out);
  EXPECT_STREQ(out, "open ~/.local/x and /home/someoneelse/y: ~");
  logger::HideHome("nothing hidden", "", out, sizeof out);
  EXPECT_STREQ(out, "nothing hidden");
}

TEST(OsRelease, ValuesAsTheFileQuotesThem) {
  const char* text =
      "PRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nNAME=\"Debian GNU/Linux\"\n"
      "VERSION_ID=\"12\"\nID=debian\nHOME_URL='https://www.debian.org/'\n"
      "QUOTED=\"a \\\"b\\\" c\"\n";
  char value[64];
  const struct {
    const char* key;
    const char* want;
  } cases[] = {{"ID", "debian"},
               {"VERSION_ID", "12"},
               {"PRETTY_NAME", "Debian GNU/Linux 12 (bookworm)"},
               {"HOME_URL", "https://www.debian.org/"},
               {"QUOTED", "a \"b\" c"},
               {"NAM", ""},
               {"MISSING", ""}};
  for (const auto& c : cases) {
    OsReleaseValue(text, c.key, value, sizeof value);
    EXPECT_STREQ(value, c.want) << c.key;
  }
}

TEST(WriteEnvelope, AFatalSignalReport) {
  const ExceptionValue exception{"SIGSEGV", "Segmentation fault at address 0x0"};
  const native::Frame frames[] = {{0x1000, true}, {0x2000, false}, {0x3000, false}};
  const std::string envelope = write({.Level = "fatal",
                                      .Mechanism = "signalhandler",
                                      .Exceptions = &exception,
                                      .ExceptionCount = 1,
                                      .Signal = SIGSEGV,
                                      .SignalCode = 1,
                                      .Frames = frames,
                                      .FrameCount = 3,
                                      .ThreadID = 4242,
                                      .ThreadName = "tray-click"});
  ASSERT_FALSE(envelope.empty());
  const Parsed p = parse(envelope);
  EXPECT_EQ(p.item["type"], "event");
  EXPECT_EQ(p.item["length"], p.payloadSize);
  const auto& event = p.event;
  EXPECT_EQ(p.header["event_id"], event["event_id"]);
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                               std::regex(R"(20\d\d-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], "v1.3.8");
  EXPECT_EQ(event["environment"], "staging");
  const auto& value = event["exception"]["values"][0];
  EXPECT_EQ(value["type"], "SIGSEGV");
  EXPECT_EQ(value["thread_id"], 4242);
  EXPECT_EQ(value["mechanism"]["type"], "signalhandler");
  EXPECT_EQ(value["mechanism"]["handled"], false);
  EXPECT_EQ(value["mechanism"]["meta"]["signal"]["number"], SIGSEGV);
  EXPECT_EQ(value["mechanism"]["meta"]["signal"]["name"], "SIGSEGV");
  // Outermost first, as Sentry orders frames.
  const auto& f = value["stacktrace"]["frames"];
  ASSERT_EQ(f.size(), 3u);
  EXPECT_EQ(f[0]["instruction_addr"], "0x3000");
  EXPECT_EQ(f[2]["instruction_addr"], "0x1000");
  const auto& thread = event["threads"]["values"][0];
  EXPECT_EQ(thread["id"], 4242);
  EXPECT_EQ(thread["name"], "tray-click");
  EXPECT_EQ(thread["crashed"], true);
  // Two reports never share an id.
  EXPECT_NE(parse(write({.Message = "x"})).event["event_id"], event["event_id"]);
}

// Sentry's rule: the first 16 bytes of the build id as a little-endian GUID.
std::string expectedDebugID(const std::string& codeID) {
  std::string hex = (codeID + std::string(32, '0')).substr(0, 32);
  auto byte = [&](int i) { return hex.substr(static_cast<size_t>(i) * 2, 2); };
  return byte(3) + byte(2) + byte(1) + byte(0) + "-" + byte(5) + byte(4) + "-" + byte(7) + byte(6) +
         "-" + byte(8) + byte(9) + "-" + byte(10) + byte(11) + byte(12) + byte(13) + byte(14) +
         byte(15);
}

TEST(WriteEnvelope, ImagesOfTheLoadedObjects) {
  const auto event = parse(write({.Message = "images"})).event;
  const auto& images = event["debug_meta"]["images"];
  ASSERT_GE(images.size(), 3u);  // this program, libc, the loader at least
  // Absolute paths, as the process maps them (the program's own by
  // /proc/self/exe); the kernel's vDSO has a name only.
  EXPECT_EQ(images[0]["code_file"], std::filesystem::read_symlink("/proc/self/exe").string());
  bool libc = false;
  for (const auto& image : images) {
    const std::string file = image["code_file"];
    EXPECT_TRUE(file.starts_with("/") || file.find("vdso") != std::string::npos) << file;
    EXPECT_EQ(image["type"], "elf");
    EXPECT_TRUE(
        std::regex_match(image["image_addr"].get<std::string>(), std::regex("0x[0-9a-f]+")));
    EXPECT_GT(image["image_size"].get<uint64_t>(), 0u);
    libc = libc || file.ends_with("/libc.so.6");
    if (!image.contains("code_id")) continue;
    EXPECT_EQ(image["debug_id"], expectedDebugID(image["code_id"]));
  }
  EXPECT_TRUE(libc);
  EXPECT_EQ(expectedDebugID("f1c3bcc0279865fe3058404b2831d9e64135386c"),
            "c0bcc3f1-9827-fe65-3058-404b2831d9e6");
}

TEST(WriteEnvelope, TextsAreEscapedAndBounded) {
  const std::string control = "line\nfeed \"quoted\" back\\slash \x01 del\x7f";
  const std::string broken = "bad \xff utf8 \xe2\x82 cut \xed\xa0\x80 surrogate";
  const std::string huge(100000, 'x');
  const ExceptionValue chain[] = {{"std::runtime_error", control.c_str()},
                                  {broken.c_str(), huge.c_str()}};
  const auto event = parse(write({.Exceptions = chain, .ExceptionCount = 2})).event;
  const auto& values = event["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["value"], control);
  EXPECT_EQ(values[1]["type"],
            "bad \xef\xbf\xbd utf8 \xef\xbf\xbd\xef\xbf\xbd cut "
            "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd surrogate");
  EXPECT_EQ(values[1]["value"].get<std::string>(), huge.substr(0, 4096));
}

TEST(WriteEnvelope, TooSmallABufferGivesNothing) {
  EXPECT_TRUE(write({.Message = "x"}, 100).empty());
  EXPECT_TRUE(write({.Message = "x"}, 400).empty());
}

TEST(WriteEnvelope, ACaughtExceptionAtLevelErrorWithTheStackWhereItWasCaught) {
  std::string envelope;
  try {
    throw std::logic_error("caught at the edge");
  } catch (...) {
    envelope = CaughtExceptionEnvelope(std::current_exception());
  }
  const auto event = parse(envelope).event;
  EXPECT_EQ(event["level"], "error");
  const auto& value = event["exception"]["values"][0];
  EXPECT_EQ(value["type"], "std::logic_error");
  EXPECT_EQ(value["value"], "caught at the edge");
  EXPECT_EQ(value["mechanism"]["handled"], true);
  EXPECT_GE(value["stacktrace"]["frames"].size(), 3u);
  EXPECT_EQ(event["threads"]["values"][0]["name"], "observability_t");
}

siginfo_t signalInfo(int signal, int code, uintptr_t address) {
  siginfo_t info{};
  info.si_signo = signal;
  info.si_code = code;
  info.si_addr = reinterpret_cast<void*>(address);
  return info;
}

TEST(DescribeSignal, FaultsNameTheirAddress) {
  struct {
    siginfo_t info;
    size_t size;
    const char* text;
  } cases[] = {
      {signalInfo(SIGSEGV, SEGV_MAPERR, 0), 96, "Segmentation fault at address 0x0"},
      {signalInfo(SIGBUS, BUS_ADRERR, 0xdeadbeef0), 96, "Bus error at address 0xdeadbeef0"},
      {signalInfo(SIGABRT, SI_TKILL, 0x1234), 96, "Aborted"},
      // Sent by a process: no address to speak of.
      {signalInfo(SIGSEGV, SI_USER, 0x1234), 96, "Segmentation fault"},
      // Cut short: nothing rather than half.
      {signalInfo(SIGSEGV, SEGV_MAPERR, 0), 8, ""},
  };
  for (const auto& c : cases) {
    char text[96];
    DescribeSignal(c.info, text, c.size);
    EXPECT_STREQ(text, c.text);
  }
  EXPECT_STREQ(SignalName(SIGTRAP), "SIGTRAP");
  EXPECT_STREQ(SignalName(SIGTERM), "");
}

}  // namespace
}  // namespace observability
