/*
 * Runs Open against real child processes: the tests point PATH at directories with a scripted
 * xdg-open, an unusable one or none. A started opener works on its own time, so its traces are
 * awaited with WaitUntil, while look-up and start failures are checked at once on the returned
 * status. PATH and the current directory belong to the whole process, so these tests can't share
 * it with others running at the same time.
 */
#include "openurl/open_linux.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "testing/fake_opener.h"
#include "testing/temp_dir.h"

namespace openurl {
namespace {

using testing_support::FakeOpener;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WaitUntil;

TEST(Open, PassesTheURLUnchangedAsTheOnlyArgument) {
  FakeOpener opener;
  ScopedEnv path("PATH", (opener.Dir() + ":/usr/bin:/bin").c_str());
  // Text a shell would split or expand, text that looks like options, an empty argument, and a tab
  // with non-ASCII letters.
  const std::vector<std::string> urls = {
      "https://example.test/a b?x=\"1\"&y='2';z=$HOME`id`",
      "-n --version",
      "",
      "https://example.test/ünï\tcode",
  };
  for (const auto& url : urls) ASSERT_FALSE(Open(url).has_value()) << url;
  ASSERT_TRUE(WaitUntil([&] { return opener.Calls().size() == urls.size(); }));
  std::vector<std::string> seen;
  for (const auto& call : opener.Calls()) {
    ASSERT_EQ(call.size(), 1u);
    seen.push_back(call[0]);
  }
  // The openers run side by side and may record their calls in any order, so both lists are sorted
  // before they are compared.
  std::sort(seen.begin(), seen.end());
  std::vector<std::string> want = urls;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(seen, want);
}

TEST(Open, TheOpenerGetsOnlyTheStandardDescriptors) {
  TempDir dir;
  // The script names ls and mv by full path because its PATH holds only this directory. It writes
  // to fds.tmp and renames it, so the wait below can't see a half-written list.
  testing_support::WriteFile(dir.Sub("xdg-open"),
                             "#!/bin/sh\n/bin/ls /proc/self/fd > " + dir.Sub("fds.tmp") +
                                 "\n/bin/mv " + dir.Sub("fds.tmp") + " " + dir.Sub("fds") + "\n",
                             0755);
  ScopedEnv env("PATH", dir.Path().c_str());
  // Left open across exec, as libraries do with their sockets and pipes.
  int leaked[2];
  ASSERT_EQ(::pipe(leaked), 0);
  ASSERT_FALSE(Open("https://example.test/").has_value());
  ASSERT_TRUE(WaitUntil([&] { return testing_support::Exists(dir.Sub("fds")); }));
  ::close(leaked[0]);
  ::close(leaked[1]);
  // 3 is the descriptor ls reads the directory with.
  EXPECT_EQ(testing_support::ReadFile(dir.Sub("fds")), "0\n1\n2\n3\n");
}

TEST(Open, NotOnThePath) {
  TempDir empty;
  // An empty PATH has no entries at all, unlike an empty entry within one, so it ends as not found
  // and not as a refused relative match.
  for (const char* path : {empty.Path().c_str(), "", static_cast<const char*>(nullptr)}) {
    ScopedEnv env("PATH", path);
    auto err = Open("https://example.test/");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "exec: \"xdg-open\": executable file not found in $PATH");
  }
}

TEST(Open, RefusesAMatchThroughARelativeEntry) {
  FakeOpener opener;
  const auto cwd = std::filesystem::current_path();
  std::filesystem::current_path(opener.Dir());
  // Each of these reaches the opener through the current directory. In "/nonexistent::" the first
  // entry holds nothing, and the empty one after it stands for ".".
  for (const char* path : {":/nonexistent", ".", "./", "/nonexistent::"}) {
    ScopedEnv env("PATH", path);
    auto err = Open("https://example.test/");
    ASSERT_TRUE(err.has_value()) << path;
    EXPECT_EQ(err->Message(),
              "exec: \"xdg-open\": cannot run executable found relative to current directory");
  }
  std::filesystem::current_path(cwd);
  EXPECT_TRUE(opener.Calls().empty());
}

TEST(Open, SkipsNonExecutableFilesAndReportsStartFailures) {
  TempDir dir;
  // Mode 0644 has no execute bit, so the look-up passes over the file as if it weren't there.
  testing_support::WriteFile(dir.Sub("xdg-open"), "#!/bin/sh\n", 0644);
  {
    ScopedEnv env("PATH", dir.Path().c_str());
    auto err = Open("https://example.test/");
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(err->Message(), "exec: \"xdg-open\": executable file not found in $PATH");
  }
  // Executable bits but no interpreter: the start itself fails.
  TempDir broken;
  testing_support::WriteFile(broken.Sub("xdg-open"), "#!/nonexistent/interpreter\n", 0755);
  ScopedEnv env("PATH", broken.Path().c_str());
  auto err = Open("https://example.test/");
  ASSERT_TRUE(err.has_value());
  // The missing file is the interpreter, but the message names the script, the program Open tried
  // to start.
  EXPECT_EQ(err->Message(), "start " + broken.Sub("xdg-open") + ": No such file or directory");
}

TEST(Open, ReturnsWithoutWaitingAndLeavesNoDefunctOpener) {
  TempDir dir;
  testing_support::WriteFile(dir.Sub("xdg-open"), "#!/bin/sh\nsleep 0.3\n", 0755);
  ScopedEnv env("PATH", dir.Path().c_str());
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) ASSERT_FALSE(Open("https://example.test/").has_value());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
  // Every opener is collected once it ends: no child of ours is left.
  EXPECT_TRUE(WaitUntil([] {
    // An ended child keeps its /proc entry until it is waited for, so a defunct opener would still
    // show up here with us as its parent.
    for (const auto& e : std::filesystem::directory_iterator("/proc")) {
      std::string stat = testing_support::ReadFile(e.path().string() + "/stat");
      // The name in parentheses may itself hold spaces or a ')', so the fields are counted from
      // the last one. In "7 (sh) Z 42", close + 2 lands on the Z, giving state Z and parent 42.
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      int ppid = 0;
      char state = 0;
      if (sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) == 2 && ppid == getpid())
        return false;
    }
    return true;
  }));
}

}  // namespace
}  // namespace openurl
