/*
 * Checks the settings reader at two levels: the key file parser on text in memory, and Load and
 * UserFile on real paths and environment variables. The tables pair each input with the value, its
 * source and the fault expected, so one bad line can be shown to leave the rest of a file in
 * force. File tests work in a temporary directory of their own and pass both paths to Load, so the
 * machine's real policy and user files play no part.
 */
#include "settings/settings.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "settings/key_file.h"
#include "testing/temp_dir.h"

namespace settings {
namespace {

using testing_support::TempDir;
using testing_support::WriteFile;

TEST(KeyFile, ReadsWhatItCanAndSaysTheFirstFault) {
  struct {
    const char* what;
    std::string text;
    std::optional<std::string> automatic;  // [Updates] Automatic as read
    std::optional<std::string> fault;      // the start of the fault said
  } cases[] = {
      {"plain", "[Updates]\nAutomatic=false\n", "false", std::nullopt},
      {"spaces, comments, CRLF, an unknown key",
       "# mine\r\n; also\r\n [ Updates ] \r\n Other = 1\r\nAutomatic = true \r\n", "true",
       std::nullopt},
      {"the last of two", "[Updates]\nAutomatic=true\nAutomatic=false", "false", std::nullopt},
      {"a key outside any section", "Automatic=false\n[Updates]\nAutomatic=true\n", "true",
       "line 1 is a key outside any section"},
      {"a line of junk, then the key", "[Updates]\njunk\nAutomatic=false\n", "false",
       "line 2 is not a key"},
      {"a broken header hides its keys", "[Updates\nAutomatic=false\n", std::nullopt,
       "line 1 is not a section header"},
      {"a line too long", "[Updates]\n" + std::string(kMaxLine + 1, 'x') + "\nAutomatic=false\n",
       "false", "line 2 is longer than 4096 bytes"},
      {"binary", std::string("[Updates]\nAutomatic=false\n\0\x01", 28), std::nullopt,
       "not a key file (binary)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KeyFile file = ParseKeyFile(c.text);
    // Find gives a null pointer for a key that was not read, which becomes nullopt here so that an
    // absent key and an empty value stay distinct.
    const std::string* value = file.Find("Updates", "Automatic");
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.automatic);
    EXPECT_EQ(file.Fault.has_value(), c.fault.has_value()) << file.Fault.value_or("");
    // Both sides are tested before either is dereferenced; a mismatch between them has already
    // failed above.
    if (c.fault && file.Fault) {
      EXPECT_TRUE(file.Fault->starts_with(*c.fault)) << *file.Fault;
    }
  }
}

TEST(Settings, ThePolicyWinsKeyByKeyAndFaultsNameTheFile) {
  TempDir dir;
  const std::string user = dir.Sub("tray.conf"), policy = dir.Sub("policy.conf");
  // One bad value and one good one: Automatic must stay as it was while Send=FALSE applies, which
  // also shows that case is ignored. The last two rows use this text once as the user's file and
  // once as the policy.
  const std::string garbage = "[Updates]\nAutomatic=sometimes\n[CrashReports]\nSend=FALSE\n";
  struct {
    const char* what;
    std::optional<std::string> user, policy;
    bool automatic, send;
    std::string automaticFrom, sendFrom;
    size_t faults;
  } cases[] = {
      {"neither", {}, {}, true, true, "default", "default", 0},
      {"the user's", "[Updates]\nAutomatic=False\n", {}, false, true, user, "default", 0},
      {"policy over user",
       "[Updates]\nAutomatic=false\n[CrashReports]\nSend=false\n",
       "[Updates]\nAutomatic=TRUE\n",
       true,
       false,
       policy,
       user,
       0},
      {"garbage: what it could read applies", garbage, {}, true, false, "default", user, 1},
      {"a garbage policy leaves the user's", "[Updates]\nAutomatic=false\n", garbage, false, false,
       user, policy, 1},
  };
  // Both files are removed before each row, so nullopt means a missing file and not one left by
  // the row before. The first removal finds nothing, which does no harm.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ::unlink(user.c_str());
    ::unlink(policy.c_str());
    if (c.user) WriteFile(user, *c.user);
    if (c.policy) WriteFile(policy, *c.policy);
    std::vector<Fault> faults;
    const Settings s = Load(user, policy, faults);
    EXPECT_EQ(s.AutomaticUpdates.Value, c.automatic);
    EXPECT_EQ(s.AutomaticUpdates.From, c.automaticFrom);
    EXPECT_EQ(s.SendCrashReports.Value, c.send);
    EXPECT_EQ(s.SendCrashReports.From, c.sendFrom);
    // An assertion rather than an expectation, since faults[0] is read next.
    ASSERT_EQ(faults.size(), c.faults);
    if (!faults.empty()) {
      // Only the garbage rows get here. The text names section, key and value as written; the file
      // is named by the fault's Path alone.
      EXPECT_EQ(faults[0].What, "[Updates] Automatic: \"sometimes\" is neither true nor false");
    }
  }
}

// Each of the three paths must give the default and a single fault. A plain open of a FIFO for
// reading waits for a writer, and none ever comes here, so a blocking Load would hang the test.
TEST(Settings, AFileThatIsNoFileIsRefusedWithoutBlocking) {
  TempDir dir;
  const std::string fifo = dir.Sub("fifo"), big = dir.Sub("big");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The setting comes first and the padding after it, 26 bytes over the limit in total. A reader
  // that merely cut the file at kMaxFileBytes would find Automatic=false and fail the check on the
  // value.
  WriteFile(big, "[Updates]\nAutomatic=false\n" + std::string(kMaxFileBytes, '#'));
  for (const std::string& path : {fifo, dir.Path(), big}) {
    SCOPED_TRACE(path);
    std::vector<Fault> faults;
    // The empty policy path must not add a fault of its own, as exactly one is expected.
    const Settings s = Load(path, "", faults);
    EXPECT_TRUE(s.AutomaticUpdates.Value);
    ASSERT_EQ(faults.size(), 1u);
    EXPECT_EQ(faults[0].Path, path);
    EXPECT_TRUE(faults[0].What.starts_with("refused: ")) << faults[0].What;
    // The path is already in Path, so repeating it in What would print it twice in a log line.
    EXPECT_EQ(faults[0].What.find(path), std::string::npos) << faults[0].What;
  }
  // A missing file is no fault.
  std::vector<Fault> faults;
  // The second path lacks its directory as well as the file, and that too counts as missing.
  Load(dir.Sub("missing"), dir.Sub("nodir/policy.conf"), faults);
  EXPECT_TRUE(faults.empty());
}

TEST(Settings, TheUserFileFollowsTheBaseDirectories) {
  testing_support::ScopedEnv config("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(UserFile(), "/cfg/tavrin/tray.conf");
  // This replaces /cfg. A relative XDG_CONFIG_HOME is passed over as if it were unset, so the
  // result comes from HOME.
  testing_support::ScopedEnv relative("XDG_CONFIG_HOME", "rel");
  testing_support::ScopedEnv home("HOME", "/home/u");
  EXPECT_EQ(UserFile(), "/home/u/.config/tavrin/tray.conf");
}

}  // namespace
}  // namespace settings
