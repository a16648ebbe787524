#include "osutil/osutil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace osutil {
namespace {

using testing_support::ScopedEnv;
using testing_support::TempDir;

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

TEST(Join, SkipsEmptyElementsAndCleans) {
  EXPECT_EQ(Join({"/home/u/", ".config", "autostart"}), "/home/u/.config/autostart");
  EXPECT_EQ(Join({"rel", "", "x"}), "rel/x");
  EXPECT_EQ(Join({"", ""}), "");
}

TEST(Getenv, EmptyCountsAsUnset) {
  ScopedEnv set("TAVRIN_OSUTIL_TEST", "");
  EXPECT_EQ(Getenv("TAVRIN_OSUTIL_TEST"), "");
  ScopedEnv tmp("TMPDIR", "");
  EXPECT_EQ(osutil::TempDir(), "/tmp");
}

TEST(MkdirAll, CreatesParentsAcceptsExistingAndNamesTheFault) {
  TempDir dir;
  std::string deep = dir.Sub("a/b/c");
  EXPECT_FALSE(MkdirAll(deep, 0755).has_value());
  EXPECT_FALSE(MkdirAll(deep, 0755).has_value());
  struct stat st {};
  ASSERT_EQ(stat(deep.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  testing_support::WriteFile(dir.Sub("file"), "x");
  auto err = MkdirAll(dir.Sub("file/sub"), 0755);
  ASSERT_TRUE(err.has_value());
  EXPECT_TRUE(err->Is(std::errc::not_a_directory)) << err->Message();
  EXPECT_NE(err->Message().find(dir.Sub("file")), std::string::npos) << err->Message();
}

}  // namespace
}  // namespace osutil
