/*
 * Checks the version functions one by one, then two of them together: a text passed through
 * ComparableVersion must still compare under NewerThan as it did before. The table tests print the
 * input on failure, which identifies the row.
 */
#include <gtest/gtest.h>

#include "updater/updater.h"

namespace updater {
namespace {

// Parts compare as numbers: 1.10 beats 1.9 because 10 > 9, though as text it would sort lower. The
// 2 of "beta2" is a fourth part set against a padded 0, so the beta counts as newer than 1.3.8.
TEST(NewerThan, ComparesNumbersInOrder) {
  struct {
    const char* latest;
    const char* current;
    bool want;
  } cases[] = {
      {"1.10", "1.9", true},
      {"1.9", "1.10", false},
      {"1.3.8-beta2", "v1.3.8", true},
      {"v1.3.8", "1.3.8-beta2", false},
      {"2", "2.0.0", false},
      {"2.0.0", "2", false},
      {"2.0.1", "2", true},
      {"1.02", "1.2", false},
      {"beta", "1.0", false},
      {"1.0", "", false},
      {"1.4.0", "1.3.8", true},
      {"1.3.8", "1.3.8", false},
      {"1.99999999999999999999.3", "1.2", true},  // the huge run drops out: 1, 3 against 1, 2
  };
  for (const auto& c : cases)
    EXPECT_EQ(NewerThan(c.latest, c.current), c.want) << c.latest << " vs " << c.current;
}

// "v 1.2" keeps its inner blank because trimming runs before the prefix is dropped. "Vv1" keeps
// its v because the small letter is tested first, when V is still in front.
TEST(NormalizeVersion, TrimsAndDropsOneSmallThenOneCapitalV) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"  v1.2.3\t\n", "1.2.3"},
      {"\u00a0\u3000v1.2.3\u2003", "1.2.3"},  // Unicode spaces count as white space
      {"vV1", "1"},
      {"Vv1", "v1"},
      {"vv1.2", "v1.2"},
      {"dev", ""},
      {"vdev", ""},
      {"Vdev", ""},
      {" dev ", ""},
      {"Dev", "Dev"},
      {"dev1", "dev1"},
      {"v", ""},
      {"", ""},
      {"v 1.2", " 1.2"},
      {"1.2\xff", "1.2\xff"},  // bytes that are not UTF-8 stay
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeVersion(c.in), c.want) << c.in;
}

TEST(NumericParts, DigitRunsOnly) {
  using P = std::vector<int64_t>;
  EXPECT_EQ(numericParts("v1.3.8-beta2"), (P{1, 3, 8, 2}));
  EXPECT_EQ(numericParts("1.02.3"), (P{1, 2, 3}));
  EXPECT_EQ(numericParts("1.x.3"), (P{1, 3}));
  EXPECT_EQ(numericParts("1.99999999999999999999.3"), (P{1, 3}));
  // The largest int64_t stays and the number one above it drops out, which pins the exact edge of
  // the overflow check.
  EXPECT_EQ(numericParts("9223372036854775807.9223372036854775808"), (P{9223372036854775807}));
  EXPECT_EQ(numericParts("release"), P{});
  EXPECT_EQ(numericParts("1\u0663.2"), (P{1, 2}));  // digits of other scripts separate runs
}

TEST(ComparableVersion, KeepsWhatTheComparisonReadsAndComparesAlike) {
  EXPECT_EQ(ComparableVersion("v1.3.8-beta2"), "1.3.8.2");
  EXPECT_EQ(ComparableVersion("release"), "");
  const std::string longOdd = "release-" + std::string(60, 'x') + "-2.0.0";
  EXPECT_EQ(ComparableVersion(longOdd), "2.0.0");
  // Saved and read back, a version compares as the version itself did.
  for (const char* later : {"v2.0.1", "3", "2.0.0.1"}) {
    EXPECT_EQ(NewerThan(later, ComparableVersion(longOdd)), NewerThan(later, longOdd)) << later;
    EXPECT_TRUE(NewerThan(later, ComparableVersion(longOdd))) << later;
  }
  EXPECT_FALSE(NewerThan("2.0.0", ComparableVersion(longOdd)));
}

}  // namespace
}  // namespace updater
