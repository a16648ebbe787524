/*
 * Checks the Linux autostart entry at two levels: the string functions against fixed tables, and
 * enable, Enable, Disable and Enabled against real files. The Entry fixture points XDG_CONFIG_HOME
 * at a fresh directory, while the EntryInTempDir tests leave both config variables without a value
 * so that the entry lands directly in TMPDIR, where stricter rules hold. Steps within a test build
 * on the file the step before left, so their order matters. A status holds a value only on
 * failure, which is why success reads as ASSERT_FALSE(...has_value()).
 */
#include "autostart/autostart.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>

#include "autostart/autostart_linux.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace autostart {
namespace {

using namespace testing_support;

TEST(DesktopFilePath, ConfigHomeThenHomeThenTempDir) {
  // Rows walk the fallback order. "/c/" and "/h//" show that trailing slashes are dropped before
  // joining, and only the temporary directory gets no "autostart" level: "rel" without a HOME
  // gives "/t/tavrin-tray.desktop".
  struct {
    const char* config;
    const char* home;
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {"/c", "/h", "/t", "/c/autostart/tavrin-tray.desktop"},
      {"/c/", "/h", "/t", "/c/autostart/tavrin-tray.desktop"},
      // A relative value is invalid and counts as unset.
      {"rel", "/h", nullptr, "/h/.config/autostart/tavrin-tray.desktop"},
      {"rel", nullptr, "/t", "/t/tavrin-tray.desktop"},
      {"", "/h", "/t", "/h/.config/autostart/tavrin-tray.desktop"},
      {nullptr, "/h//", nullptr, "/h/.config/autostart/tavrin-tray.desktop"},
      {nullptr, "", "/t/", "/t/tavrin-tray.desktop"},
      {"", "", "", "/tmp/tavrin-tray.desktop"},
      {nullptr, nullptr, nullptr, "/tmp/tavrin-tray.desktop"},
  };
  for (const auto& c : cases) {
    ScopedEnv x("XDG_CONFIG_HOME", c.config);
    ScopedEnv h("HOME", c.home);
    ScopedEnv t("TMPDIR", c.tmpdir);
    EXPECT_EQ(desktopFilePath(), c.want);
  }
}

// The two levels multiply backslashes. Quoting turns $ into \$, and the string rule doubles that
// backslash, so the file holds two before the $. A backslash in the path becomes two, then four. A
// percent sign is doubled because a single one starts a field code, while spaces and single quotes
// need nothing inside double quotes.
TEST(QuoteDesktopExec, EscapesForBothLevels) {
  EXPECT_EQ(quoteDesktopExec("/usr/bin/tavrin-tray"), "\"/usr/bin/tavrin-tray\"");
  EXPECT_EQ(quoteDesktopExec("/opt/my apps/t"), "\"/opt/my apps/t\"");
  EXPECT_EQ(quoteDesktopExec("/opt/50%/t"), "\"/opt/50%%/t\"");
  EXPECT_EQ(quoteDesktopExec("/a\\b"), "\"/a\\\\\\\\b\"");
  EXPECT_EQ(quoteDesktopExec("/a\"b"), "\"/a\\\\\"b\"");
  EXPECT_EQ(quoteDesktopExec("/a$b`c"), "\"/a\\\\$b\\\\`c\"");
  EXPECT_EQ(quoteDesktopExec("/a'b"), "\"/a'b\"");
}

// Every path must survive a round trip through GLib, as a desktop session
// reads the entry: the key file's string rule, the %-codes, then the quoting
// rule; and desktop-file-validate must accept the file.
TEST(QuoteDesktopExec, ReadsBackAsTheSamePath) {
  const std::vector<std::string> paths = {
      "/usr/bin/tavrin-tray", "/opt/my apps/tavrin-tray",
      "/opt/50% off/t",       "/opt/back\\slash/t",
      "/opt/say \"hi\"/t",    "/opt/$HOME/t",
      "/opt/`id`/t",          "/opt/it's/t",
      "/opt/ünïcödé/t",       "/opt/a;b&c|d>e/t",
      "/opt/tab\there/t",
  };
  TempDir dir;
  // The assert on one argument catches a path that splits at a space. Each result ends in a NUL, a
  // byte no path can hold, so tabs, quotes and spaces reach SplitNul unchanged.
  std::string script =
      "import sys\nfrom gi.repository import GLib\n"
      "for f in sys.argv[1:]:\n"
      "    kf = GLib.KeyFile()\n"
      "    kf.load_from_file(f, GLib.KeyFileFlags.NONE)\n"
      "    value = kf.get_string('Desktop Entry', 'Exec').replace('%%', '%')\n"
      "    ok, argv = GLib.shell_parse_argv(value)\n"
      "    assert len(argv) == 1, argv\n"
      "    sys.stdout.buffer.write(argv[0].encode() + b'\\0')\n";
  std::vector<std::string> files;
  std::vector<std::string> validate = {"/usr/bin/desktop-file-validate"};
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string file = dir.Sub("e" + std::to_string(i) + ".desktop");
    WriteFile(file, desktopEntry(paths[i]));
    files.push_back(file);
    validate.push_back(file);
  }
  CommandResult parsed = RunPython(script, files, dir.Path());
  ASSERT_EQ(parsed.status.code, 0) << parsed.err;
  EXPECT_EQ(SplitNul(parsed.out), paths);
  CommandResult valid = RunCommand(validate, CurrentEnvironment(), dir.Path());
  EXPECT_EQ(valid.status.code, 0) << valid.out << valid.err;
  // The validator can print a warning and still exit with 0, so its output must be empty too.
  EXPECT_EQ(valid.out, "");
}

// The order of the fields matters: config_ is built from dir_.Path(), so dir_ must be declared
// first. Destruction runs in reverse, ending the variable's scope before the directory's.
class Entry : public ::testing::Test {
 protected:
  Entry() : config_("XDG_CONFIG_HOME", dir_.Path().c_str()) {}
  std::string Path() const { return dir_.Path() + "/autostart/tavrin-tray.desktop"; }
  TempDir dir_;
  ScopedEnv config_;
};

TEST_F(Entry, EnableWritesTheSevenLinesAndDisableRemovesThem) {
  // Fixes the umask so that the modes 0644 and 0755 expected below don't depend on who runs the
  // test. It belongs to the whole process, hence the reset right after.
  const mode_t old = ::umask(022);
  // Not even the autostart directory exists yet: that reads as off, not as an error.
  EXPECT_EQ(Enabled().value(), false);
  ASSERT_FALSE(enable("/opt/tavrin/tavrin-tray").has_value());
  ::umask(old);
  EXPECT_EQ(ReadFile(Path()),
            "[Desktop Entry]\nType=Application\nName=Tavrin\nComment=Start Tavrin tray at login\n"
            "Exec=\"/opt/tavrin/tavrin-tray\"\nTerminal=false\nX-GNOME-Autostart-enabled=true\n");
  struct stat st {};
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir_.Path() + "/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_EQ(Enabled().value(), true);

  // An existing file is replaced by a fresh one with the same mode.
  ::chmod(Path().c_str(), 0600);
  // The old content is longer than an entry, so leftover bytes would show if the file were
  // overwritten without being cut. Mode 0600 differs from the 0644 of a new file, which proves
  // that the mode is carried over.
  WriteFile(Path(), std::string(5000, 'x'), 0600);
  ASSERT_FALSE(enable("/x").has_value());
  ASSERT_EQ(::stat(Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(ReadFile(Path()), desktopEntry("/x"));

  EXPECT_FALSE(Disable().has_value());
  EXPECT_FALSE(Exists(Path()));
  EXPECT_FALSE(Disable().has_value());  // nothing there is no error
  EXPECT_EQ(Enabled().value(), false);
}

TEST_F(Entry, EnableNamesTheRunningExecutable) {
  ASSERT_FALSE(Enable().has_value());
  // readlink writes no terminator, so the buffer is zeroed and its last byte is held back.
  char self[4096] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  EXPECT_EQ(ReadFile(Path()), desktopEntry(self));
}

TEST_F(Entry, AHiddenEntryIsOffAndEnableWritesAFreshOne) {
  std::filesystem::create_directories(dir_.Path() + "/autostart");
  WriteFile(Path(), "[Desktop Entry]\nExec=/old\nHidden = true\n");  // how settings switch it off
  EXPECT_EQ(Enabled().value(), false);
  ASSERT_FALSE(enable("/x").has_value());
  // The whole file is replaced, not edited, so the Hidden line goes with the rest and the entry
  // counts as on again.
  EXPECT_EQ(ReadFile(Path()), desktopEntry("/x"));
  EXPECT_EQ(Enabled().value(), true);
}

// Blanks around key and value and a carriage return at the line's end are ignored, but the value
// is case-sensitive: "True" doesn't hide. The key must match in full, and it counts only below the
// [Desktop Entry] header, so one before any header or in a later group has no effect.
TEST(IsHidden, ReadsTheMainGroupsKeyOnly) {
  struct {
    const char* entry;
    bool hidden;
  } cases[] = {
      {"[Desktop Entry]\nHidden=true\n", true},
      {"[Desktop Entry]\r\nName=T\r\nHidden=true\r\n", true},
      {"[Desktop Entry]\n  Hidden\t=  true  \n", true},
      {"[Desktop Entry]\nHidden=false\n", false},
      {"[Desktop Entry]\nHidden=True\n", false},
      {"[Desktop Entry]\nHiddenX=true\n", false},
      {"[Desktop Entry]\n# Hidden=true\n", false},
      {"[Desktop Action x]\nHidden=true\n", false},
      {"[Desktop Entry]\nName=T\n[Other]\nHidden=true\n", false},
      {"Hidden=true\n", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isHidden(c.entry), c.hidden) << c.entry;
}

TEST_F(Entry, AFailedWriteLeavesTheOldEntryAndNoTemporaryFile) {
  std::filesystem::create_directories(dir_.Path() + "/autostart");
  const std::string old = "[Desktop Entry]\nExec=/old\n";
  WriteFile(Path(), old);
  // Files may grow to 8 bytes only: the write of the new entry fails part-way.
  const pid_t child = ::fork();
  // The size limit and the signal setting apply to a whole process, so a child takes them on.
  // Ignoring SIGXFSZ matters: by default it would kill the child, whereas now the write fails with
  // "File too large". Leaving through _exit skips destructors, so the child's copy of the fixture
  // can't clean up the directory the parent still inspects.
  if (child == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit {8, 8};
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto err = enable("/new");
    ::_exit(err && err->Message().find("File too large") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write should fail";
  EXPECT_EQ(ReadFile(Path()), old);
  // Counting every name in the directory finds a leftover temporary file without knowing what it
  // is called.
  size_t files = 0;
  for ([[maybe_unused]] const auto& e :
       std::filesystem::directory_iterator(dir_.Path() + "/autostart"))
    ++files;
  EXPECT_EQ(files, 1u);
}

TEST_F(Entry, WhateverElseIsThereCountsAsPresent) {
  std::filesystem::create_directories(dir_.Path() + "/autostart");
  // Text without a main group can't say "Hidden=true", so it counts as switched on.
  WriteFile(Path(), "not an entry");
  EXPECT_EQ(Enabled().value(), true);
  ASSERT_FALSE(Disable().has_value());
  EXPECT_FALSE(Exists(Path()));

  // A FIFO counts and is never read, so the probe can't hang on it.
  ASSERT_EQ(::mkfifo(Path().c_str(), 0644), 0);
  EXPECT_EQ(Enabled().value(), true);
  ASSERT_FALSE(Disable().has_value());

  // An empty directory counts and is removed; a full one can't be.
  std::filesystem::create_directories(Path());
  EXPECT_EQ(Enabled().value(), true);
  EXPECT_FALSE(Disable().has_value());
  EXPECT_FALSE(Exists(Path()));
  std::filesystem::create_directories(Path() + "/inside");
  auto err = Disable();
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "remove " + Path() + ": Directory not empty");
  // Clears the name by hand, since the refused Disable left the directory there and the link below
  // needs its place.
  std::filesystem::remove_all(Path());

  // A dangling link is absence; a link to a file is presence; removal takes the link only.
  std::filesystem::create_symlink(dir_.Path() + "/missing", Path());
  EXPECT_EQ(Enabled().value(), false);
  std::filesystem::remove(Path());
  WriteFile(dir_.Path() + "/real", "keep");
  std::filesystem::create_symlink(dir_.Path() + "/real", Path());
  EXPECT_EQ(Enabled().value(), true);
  EXPECT_FALSE(Disable().has_value());
  EXPECT_EQ(ReadFile(dir_.Path() + "/real"), "keep");
}

// A file in place of the directory is an error, unlike a missing directory, which reads as off.
// The probe fails on opening the entry and enable already on creating the directory, hence the
// different messages.
TEST_F(Entry, AFileWhereTheDirectoryBelongs) {
  WriteFile(dir_.Path() + "/autostart", "not a directory");
  auto probe = Enabled();
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Message(), "open " + Path() + ": Not a directory");
  auto err = enable("/x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "mkdir " + dir_.Path() + "/autostart: Not a directory");
  EXPECT_EQ(ReadFile(dir_.Path() + "/autostart"), "not a directory");
}

// Here a link is refused by both enable and Enabled, even though it leads to a regular file; under
// the config directory the same link counts as present. The first enable shows that a plain file
// in this place works.
TEST(EntryInTempDir, ALinkAtTheEntrysNameIsNotFollowed) {
  TempDir tmp;
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv h("HOME", "");
  ScopedEnv t("TMPDIR", tmp.Path().c_str());
  ASSERT_FALSE(enable("/x").has_value());
  EXPECT_EQ(ReadFile(tmp.Sub("tavrin-tray.desktop")), desktopEntry("/x"));
  std::filesystem::remove(tmp.Sub("tavrin-tray.desktop"));

  WriteFile(tmp.Sub("target"), "precious");
  std::filesystem::create_symlink(tmp.Sub("target"), tmp.Sub("tavrin-tray.desktop"));
  const std::string refused =
      "autostart entry " + tmp.Sub("tavrin-tray.desktop") + " is not a regular file";
  auto err = enable("/x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), refused);
  EXPECT_EQ(ReadFile(tmp.Sub("target")), "precious");
  auto probe = Enabled();
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Message(), refused);
}

TEST(EntryInTempDir, OnlyARegularFileOfThisUserIsTheEntry) {
  TempDir tmp;
  ScopedEnv x("XDG_CONFIG_HOME", nullptr);
  ScopedEnv h("HOME", "");
  ScopedEnv t("TMPDIR", tmp.Path().c_str());
  const std::string path = tmp.Sub("tavrin-tray.desktop");

  ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
  // Round one meets the FIFO, round two the empty directory that the end of the first round puts
  // in its place. The directory from the second round is removed after the loop.
  for (int round = 0; round < 2; ++round) {
    auto probe = Enabled();
    ASSERT_FALSE(probe.has_value());
    EXPECT_EQ(probe.error().Message(), "autostart entry " + path + " is not a regular file");
    auto err = enable("/x");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "autostart entry " + path + " is not a regular file");
    std::filesystem::remove(path);
    std::filesystem::create_directory(path);
  }
  std::filesystem::remove(path);

  // Only root can give a file away, so other users stop here, with the checks above already done.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  WriteFile(path, "[Desktop Entry]\n");
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  auto probe = Enabled();
  ASSERT_FALSE(probe.has_value());
  EXPECT_EQ(probe.error().Message(), "autostart entry " + path + " belongs to another user");
  auto err = enable("/x");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->Message(), "autostart entry " + path + " belongs to another user");
  // Root could have replaced this file regardless of its mode, so the unchanged content shows that
  // the refusal comes from the owner check.
  EXPECT_EQ(ReadFile(path), "[Desktop Entry]\n");
}

}  // namespace
}  // namespace autostart
