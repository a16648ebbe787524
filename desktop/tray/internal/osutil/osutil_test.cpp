/*
 * Checks the path, environment, directory and small-file helpers against the real file system and
 * environment. Clean and InBuildTree run from tables, so a new rule is one more row. Tests that
 * need files work in a temporary directory, except the InBuildTree one, which must create its
 * entries beside the test program and removes them itself at its end. SmallFile writes a value
 * with WriteFileAtomically first and then reads it back with ReadSmallFile.
 */
#include "osutil/osutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "osutil/small_file.h"
#include "testing/temp_dir.h"

namespace osutil {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

// Two rows show how ".." is counted: in "../a/.." the second one removes a and leaves "..", while
// in "a/../.." the first removes a and the second, with nothing left to remove, is kept.
TEST(Clean, LexicalRules) {
  struct {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a/b/", "a/b"},
      {"a//b", "a/b"},
      {"/a/./b", "/a/b"},
      {"/a/b/../c", "/a/c"},
      {"/../a", "/a"},
      {"../a/..", ".."},
      {"a/../..", ".."},
      {"./", "."},
      {"/x/y//tavrin/", "/x/y/tavrin"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in), c.out) << c.in;
}

// All elements empty gives "", not the "." that Clean makes of an empty path, so a caller can tell
// that there was nothing to join.
TEST(Join, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join({"/home/u/", ".config", "autostart"}), "/home/u/.config/autostart");
  EXPECT_EQ(Join({"rel", "", "x"}), "rel/x");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(Getenv, EmptyCountsAsUnset) {
  ScopedEnv set("TAVRIN_OSUTIL_TEST", "");
  EXPECT_EQ(Getenv("TAVRIN_OSUTIL_TEST"), "");
  ScopedEnv tmp("TMPDIR", "");
  // Qualified because the using declaration above makes plain TempDir mean the test helper class.
  EXPECT_EQ(osutil::TempDir(), "/tmp");
}

TEST(MkdirAll, CreatesParentsAcceptsExistingAndNamesTheFault) {
  testing_support::TempDir dir;
  std::string deep = dir.Sub("a/b/c");
  EXPECT_FALSE(MkdirAll(deep, 0755).has_value());
  // The second call finds the directory at its first stat and returns without calling mkdir.
  EXPECT_FALSE(MkdirAll(deep, 0755).has_value());
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  testing_support::WriteFile(dir.Sub("file"), "x");
  // stat of "file/sub" fails, so MkdirAll goes up to "file", finds it is no directory and returns
  // ENOTDIR with that path, without trying mkdir.
  auto err = MkdirAll(dir.Sub("file/sub"), 0755);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(std::errc::not_a_directory)) << err->Message();
  EXPECT_NE(err->Message().find(dir.Sub("file")), std::string::npos) << err->Message();
}

// The test program's own directory stands for a build tree.
TEST(InBuildTree, OnlyFromTheBuildTreeAndOnlyTheKindAsked) {
  // Finds the program's directory the same way InBuildTree does, so that the two strings can match
  // exactly.
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  const std::string exe(self, static_cast<size_t>(n));
  const std::string dir = exe.substr(0, exe.rfind('/'));
  // The process id keeps two runs of this program at the same time from meeting in the shared
  // directory.
  const std::string base = "in-build-tree-" + std::to_string(::getpid());
  const std::string subdir = dir + "/" + base + "-dir", file = dir + "/" + base + "-file";
  ASSERT_EQ(::mkdir(subdir.c_str(), 0700), 0);
  ASSERT_TRUE(std::ofstream(file).good());
  TempDir elsewhere;
  // The link is a different spelling of the same directory; the row that uses it expects the path
  // under the real directory, not under the link.
  ASSERT_EQ(::symlink(dir.c_str(), elsewhere.Sub("link").c_str()), 0);
  struct {
    const char* what;
    std::string buildDir, name;
    FileKind kind;
    std::string found;
  } cases[] = {
      {"a directory", dir, base + "-dir", FileKind::Directory, subdir},
      {"a file", dir, base + "-file", FileKind::Regular, file},
      {"a file where a directory is wanted", dir, base + "-file", FileKind::Directory, ""},
      {"a directory where a file is wanted", dir, base + "-dir", FileKind::Regular, ""},
      {"nothing there", dir, base + "-none", FileKind::Regular, ""},
      {"another build tree", elsewhere.Path(), base + "-dir", FileKind::Directory, ""},
      {"a missing build tree", elsewhere.Sub("none"), base + "-dir", FileKind::Directory, ""},
      {"the build tree through a link", elsewhere.Sub("link"), base + "-dir", FileKind::Directory,
       subdir},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since several rows expect the same empty string.
    SCOPED_TRACE(c.what);
    EXPECT_EQ(InBuildTree(c.buildDir, c.name, c.kind), c.found);
  }
  ::rmdir(subdir.c_str());
  ::unlink(file.c_str());
}

}  // namespace
TEST(SmallFile, ReadsOnlySmallRegularFilesWithoutBlocking) {
  testing_support::TempDir dir;
  const std::string file = dir.Sub("value");
  ASSERT_FALSE(WriteFileAtomically(file, "1.4.0\n").has_value());
  EXPECT_EQ(ReadSmallFile(file, 16).value_or("?"), "1.4.0\n");
  // Nothing beside it is left behind.
  size_t entries = 0;
  // Adds one for each entry that is not a directory, so a temporary file left by the write would
  // make the count 2.
  for (const auto& e : std::filesystem::directory_iterator(dir.Path())) entries += !e.is_directory();
  EXPECT_EQ(entries, 1u);
  // Refused, each with the path named: too large, a FIFO, a directory, a link.
  ASSERT_EQ(::mkfifo(dir.Sub("fifo").c_str(), 0600), 0);
  // The reads below use the default Links::Refuse, so this link is refused although its target is
  // a readable file.
  ASSERT_EQ(::symlink(file.c_str(), dir.Sub("link").c_str()), 0);
  struct {
    std::string path;
    size_t cap;
  } refused[] = {{file, 3}, {dir.Sub("fifo"), 16}, {dir.Path(), 16}, {dir.Sub("link"), 16},
                 {dir.Sub("missing"), 16}};
  for (const auto& r : refused) {
    // The FIFO has no writer, so an open that could block would hang the test here. The first row
    // fails on size: the value has 6 bytes and the cap is 3.
    auto read = ReadSmallFile(r.path, r.cap);
    ASSERT_FALSE(read.has_value()) << r.path;
    EXPECT_NE(read.error().Message().find(r.path), std::string::npos) << read.error().Message();
  }
}

}  // namespace osutil
