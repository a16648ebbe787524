/*
 * Checks which environment variable decides the state directory, and that LogDirInTempDir agrees
 * with that choice in each case.
 */
#include "paths/paths.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace paths {
namespace {

using testing_support::ScopedEnv;

TEST(LogDir, ChoosesStateHomeThenHomeThenTempDir) {
  struct {
    const char* stateHome;
    const char* home;
    const char* tmpdir;
    const char* want;
  } cases[] = {
      {"/s", "/h", "/t", "/s/tavrin"},
      {"/s/", "/h", "/t", "/s/tavrin"},
      // A relative value is invalid and counts as unset.
      {"rel/state", "/h", nullptr, "/h/.local/state/tavrin"},
      {"rel/state", nullptr, "/t", "/t/tavrin"},
      {"", "/h", "/t", "/h/.local/state/tavrin"},
      {nullptr, "/h/", nullptr, "/h/.local/state/tavrin"},
      {nullptr, "", "/t", "/t/tavrin"},
      {"", nullptr, "", "/tmp/tavrin"},
      {nullptr, nullptr, nullptr, "/tmp/tavrin"},
  };
  for (const auto& c : cases) {
    // Each row sets all three variables, so the values of the account running the tests do not
    // matter.
    ScopedEnv s("XDG_STATE_HOME", c.stateHome);
    ScopedEnv h("HOME", c.home);
    ScopedEnv t("TMPDIR", c.tmpdir);
    EXPECT_EQ(LogDir(), c.want);
    // Among the expected paths, just the fallback ones, "/t/tavrin" and "/tmp/tavrin", start with
    // "/t", so the prefix gives the expected answer.
    EXPECT_EQ(LogDirInTempDir(), std::string(c.want).starts_with("/t"));
  }
}

}  // namespace
}  // namespace paths
