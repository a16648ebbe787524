// Where and how the built program writes its log.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace {

using namespace testing_support;

// Runs the built tray where no session bus can be reached, so a run logs its start, its pid, the
// failed connection and its exit, and then ends with status 1. The cases change the environment,
// the umask or what already lies at the log's path, and match the file or standard error against
// patterns. They go through Run, except for the last one, which needs eight processes at the same
// time. gtest builds a new fixture for each test, so dir_ starts out fresh.
const std::string kTray = TAVRIN_TRAY_BINARY;
// The log file has six digits after the seconds. Lines that go to standard error because the log
// could not be set up have none, which is the second pattern. Both end in a blank, so the message
// follows directly.
const std::string kMicroLine = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} ";
const std::string kSecondLine = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
// Without a session bus the program says so on standard error too.
const std::string kNoBus = "tavrin-tray: no session bus: No such file or directory\n";

class Logging : public ::testing::Test {
 protected:
  // Runs the program without a session bus, so it starts, logs and ends.
  CommandResult Run(std::map<std::string, std::string> env, std::vector<std::string> prefix = {}) {
    // env is a copy, so a caller can use the same map for several runs. The values set here
    // replace whatever the caller put under these names.
    env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir_.Sub("no-bus");
    env["PATH"] = "/usr/bin:/bin";
    env["TAVRIN_DISABLE_SENTRY"] = "1";
    // The program goes last, so a prefix such as setpriv with its options starts it as its own
    // command.
    prefix.push_back(kTray);
    return RunCommand(prefix, env, dir_.Path());
  }
  std::string Log(const std::string& file) { return ReadFile(file); }
  unsigned Mode(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    // The mask drops the bits for the file type: 0100644 becomes 0644. If stat fails, st is still
    // all zero and the result is 0.
    return st.st_mode & 07777;
  }

  TempDir dir_;
};

TEST_F(Logging, FreshHomeGetsTheLogWithMicroseconds) {
  // The child inherits the umask of the test process, so it is set just around the run and put
  // back before anything else is created.
  const mode_t old = ::umask(022);
  CommandResult r = Run({{"HOME", dir_.Path() + "/home"}});
  ::umask(old);
  EXPECT_EQ(r.status.code, 1);  // no session bus: a failed start
  EXPECT_EQ(r.err, kNoBus);
  EXPECT_EQ(r.out, "");
  const std::string file = dir_.Path() + "/home/.local/state/tavrin/tray.log";
  // regex_match has to cover the whole file, so these four lines are all it may hold. A dot does
  // not match a newline here, which keeps ".*" within its line.
  EXPECT_TRUE(std::regex_match(
      Log(file), std::regex(kMicroLine + "tavrin-tray dev starting on linux/amd64\n" + kMicroLine +
                            "pid [0-9]+, crash reports off\n" + kMicroLine +
                            "trayicon: failed to connect to the session bus: .*\n" + kMicroLine +
                            "tavrin-tray exiting\n")))
      << Log(file);
  // With umask 022 a file asked for with 0666 ends up as 0644 and a directory asked for with 0777
  // as 0755. The missing parents up to .local follow the same rule.
  EXPECT_EQ(Mode(file), 0644u);
  EXPECT_EQ(Mode(dir_.Path() + "/home/.local/state/tavrin"), 0755u);
  EXPECT_EQ(Mode(dir_.Path() + "/home/.local"), 0755u);
}

TEST_F(Logging, ModesFollowTheUmask) {
  const mode_t old = ::umask(077);
  // The slash at the end of the variable must not change where the log goes.
  CommandResult r = Run({{"XDG_STATE_HOME", dir_.Path() + "/state/"}});
  ::umask(old);
  EXPECT_EQ(r.err, kNoBus);
  // Umask 077 takes away all rights of group and others, leaving 0600 for the file and 0700 for
  // the directory.
  EXPECT_EQ(Mode(dir_.Path() + "/state/tavrin/tray.log"), 0600u);
  EXPECT_EQ(Mode(dir_.Path() + "/state/tavrin"), 0700u);
}

TEST_F(Logging, AnExistingLogIsContinuedNeverTruncated) {
  std::filesystem::create_directories(dir_.Path() + "/s/tavrin");
  const std::string file = dir_.Path() + "/s/tavrin/tray.log";
  WriteFile(file, "old line\nunfinished");
  // HOME points nowhere, so the log can only be found if XDG_STATE_HOME comes first.
  CommandResult r = Run({{"XDG_STATE_HOME", dir_.Path() + "/s"}, {"HOME", "/nonexistent"}});
  EXPECT_EQ(r.err, kNoBus);
  std::string log = Log(file);
  // The old text has no newline at its end, so the new line starts right behind "unfinished".
  // Nothing is cut off or repaired.
  EXPECT_TRUE(std::regex_search(
      log, std::regex("^old line\nunfinished" + kMicroLine + "tavrin-tray dev starting")))
      << log;
  Run({{"XDG_STATE_HOME", dir_.Path() + "/s"}});
  // The complete text after the first run must be the beginning of the text after the second.
  EXPECT_TRUE(Log(file).starts_with(log)) << Log(file);
}

TEST_F(Logging, SetupFailuresGoToStandardErrorAndTheProgramGoesOn) {
  struct {
    std::string name;
    // Puts the obstacle in place before the program starts; it gets the directory that becomes
    // XDG_STATE_HOME.
    std::function<void(const std::string& state)> prepare;
    std::string error;  // regex of the message after "logging setup failed: "
  } cases[] = {
      {"a file where the directory belongs",
       [](const std::string& state) { WriteFile(state + "/tavrin", "x"); },
       "mkdir .*/tavrin: Not a directory"},
      {"a directory where the log belongs",
       [](const std::string& state) {
         std::filesystem::create_directories(state + "/tavrin/tray.log");
       },
       "open .*/tavrin/tray.log: Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir state;
    c.prepare(state.Path());
    CommandResult r = Run({{"XDG_STATE_HOME", state.Path()}});
    // The status comes from the missing bus, as in a run with a working log, so the failed logging
    // alone does not change it.
    EXPECT_EQ(r.status.code, 1);
    // Standard error must match as a whole: first the setup failure, then the four usual lines,
    // all with the shorter timestamp, and last the plain message about the bus, which has none.
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex(kSecondLine + "logging setup failed: " + c.error + "\n" + kSecondLine +
                          "tavrin-tray dev starting on linux/amd64\n" + kSecondLine +
                          "pid [0-9]+, crash reports off\n" + kSecondLine +
                          "trayicon: failed to connect.*\n" + kSecondLine +
                          "tavrin-tray exiting\n" + kNoBus)))
        << r.err;
  }
}

TEST_F(Logging, AReadOnlyStateDirectoryForAnUnprivilegedUser) {
  // Root can write whatever the permissions say, so the case needs a second, ordinary user, and
  // only root can switch to one.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the program as another user";
  // The directory is opened to 0755 so that the other user can pass through it. The failure then
  // comes from creating the log inside tavrin and not from reaching it.
  TempDir state;
  ::chmod(state.Path().c_str(), 0755);
  std::filesystem::create_directories(state.Path() + "/tavrin");
  // The program runs as nobody; the directory stays root's.
  CommandResult r = Run({{"XDG_STATE_HOME", state.Path()}}, {"/usr/bin/setpriv", "--reuid=nobody",
                                                             "--regid=nogroup", "--clear-groups"});
  EXPECT_EQ(r.status.code, 1) << r.err;
  EXPECT_TRUE(
      std::regex_search(r.err, std::regex("^" + kSecondLine + "logging setup failed: open " +
                                          state.Path() + "/tavrin/tray.log: Permission denied\n" +
                                          kSecondLine + "tavrin-tray dev starting")))
      << r.err;
}

TEST_F(Logging, ALogPastOneMebibyteMovesAside) {
  std::filesystem::create_directories(dir_.Path() + "/s/tavrin");
  const std::string file = dir_.Path() + "/s/tavrin/tray.log";
  // 1,048,566 letters and a newline make 1,048,567 bytes, 9 short of one mebibyte. The file is
  // still below the limit when the program opens it, and its first line goes past it.
  const std::string full = std::string((1 << 20) - 10, 'o') + "\n";
  WriteFile(file, full);
  WriteFile(file + ".1", "an older rotation\n");
  CommandResult r = Run({{"XDG_STATE_HOME", dir_.Path() + "/s"}});
  EXPECT_EQ(r.err, kNoBus);
  // The first line takes the file past the limit; it moves with it.
  const std::string previous = Log(file + ".1");
  // Starting with the full text also shows that the older rotation was replaced and not added to.
  EXPECT_TRUE(previous.starts_with(full));
  EXPECT_TRUE(std::regex_search(previous, std::regex(kMicroLine + "tavrin-tray dev starting")));
  // A run writes four lines. The first moved away with the old file, so three remain in the new
  // one.
  EXPECT_TRUE(std::regex_match(Log(file), std::regex("(" + kMicroLine + "[^\n]*\n){3}")))
      << Log(file);
}

TEST_F(Logging, TemporaryDirectoryFallback) {
  TempDir tmp;
  std::map<std::string, std::string> env = {{"HOME", ""}, {"TMPDIR", tmp.Path()}};
  CommandResult ok = Run(env);
  EXPECT_EQ(ok.err, kNoBus);
  EXPECT_NE(Log(tmp.Path() + "/tavrin/tray.log").find("starting on"), std::string::npos);
  // Other users share the directory: the log is private, also when the
  // directory was made earlier with a wider mode.
  EXPECT_EQ(Mode(tmp.Path() + "/tavrin"), 0700u);
  // These modes are fixed and tighter than the usual umask would give.
  EXPECT_EQ(Mode(tmp.Path() + "/tavrin/tray.log"), 0600u);
  ::chmod((tmp.Path() + "/tavrin").c_str(), 0755);
  // A second run with the widened directory must succeed and narrow it to 0700 again.
  EXPECT_EQ(Run(env).err, kNoBus);
  EXPECT_EQ(Mode(tmp.Path() + "/tavrin"), 0700u);

  // A link at the log's name: refused, its target untouched.
  std::filesystem::remove(tmp.Path() + "/tavrin/tray.log");
  WriteFile(tmp.Path() + "/target", "precious\n");
  std::filesystem::create_symlink(tmp.Path() + "/target", tmp.Path() + "/tavrin/tray.log");
  CommandResult link = Run(env);
  // This is the system's text for ELOOP, which open gives when it is told not to follow a link and
  // the last part of the path is one.
  EXPECT_NE(link.err.find("logging setup failed: open " + tmp.Path() +
                          "/tavrin/tray.log: Too many levels of symbolic links\n"),
            std::string::npos)
      << link.err;
  EXPECT_EQ(ReadFile(tmp.Path() + "/target"), "precious\n");

  // A link in place of the directory.
  std::filesystem::remove_all(tmp.Path() + "/tavrin");
  std::filesystem::create_directories(tmp.Path() + "/elsewhere");
  // The link leads to an empty directory that could be written to, so the refusal is for the link
  // itself. The directory must still be empty afterwards.
  std::filesystem::create_directory_symlink(tmp.Path() + "/elsewhere", tmp.Path() + "/tavrin");
  CommandResult dirLink = Run(env);
  EXPECT_NE(dirLink.err.find("logging setup failed: log directory " + tmp.Path() +
                             "/tavrin is a symbolic link\n"),
            std::string::npos)
      << dirLink.err;
  EXPECT_TRUE(std::filesystem::is_empty(tmp.Path() + "/elsewhere"));

  // Giving a directory to another user takes root, so this part is left out for others.
  if (::geteuid() == 0) {
    // Another user's directory.
    std::filesystem::remove(tmp.Path() + "/tavrin");
    std::filesystem::create_directories(tmp.Path() + "/tavrin");
    ASSERT_EQ(::chown((tmp.Path() + "/tavrin").c_str(), 65534, 65534), 0);
    CommandResult foreign = Run(env);
    EXPECT_NE(foreign.err.find("logging setup failed: log directory " + tmp.Path() +
                               "/tavrin belongs to another user\n"),
              std::string::npos)
        << foreign.err;
    // Root could have created the log there, so its absence shows that the owner was checked
    // before the file was opened.
    EXPECT_FALSE(Exists(tmp.Path() + "/tavrin/tray.log"));
  }
}

TEST_F(Logging, SeveralCopiesShareTheFileLineByLine) {
  std::map<std::string, std::string> env = {{"XDG_STATE_HOME", dir_.Path()}};
  env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + dir_.Sub("no-bus");
  env["TAVRIN_DISABLE_SENTRY"] = "1";
  std::vector<std::unique_ptr<Process>> copies;
  // All eight are started before the first is waited for, so their writes to the one file can
  // overlap.
  for (int i = 0; i < 8; ++i)
    copies.push_back(std::make_unique<Process>(std::vector<std::string>{kTray}, env, dir_.Path()));
  for (auto& p : copies) ASSERT_TRUE(p->Wait().has_value());
  std::string log = Log(dir_.Path() + "/tavrin/tray.log");
  std::istringstream in(log);
  std::string line;
  int lines = 0;
  while (std::getline(in, line)) {
    // The pattern covers the whole line, so two lines mixed together or one cut short would fail
    // to match.
    EXPECT_TRUE(std::regex_match(
        line, std::regex(kMicroLine + "(tavrin-tray dev starting on linux/amd64|pid [0-9]+, crash "
                                      "reports off|trayicon: failed to connect.*|tavrin-tray "
                                      "exiting)")))
        << line;
    ++lines;
  }
  // Eight copies with four lines each make 32, so none was lost or overwritten. That is far below
  // the size at which the log moves aside.
  EXPECT_EQ(lines, 8 * 4);
}

}  // namespace
