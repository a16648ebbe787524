/*
 * Runs a table of argument lists through the switch parser. For each row a fresh FlagSet with a
 * single "version" switch parses the arguments, then the outcome, the switch's value and the full
 * diagnostics text are compared. Starting from a new set keeps one row's value from leaking into
 * the next.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

namespace flags {
namespace {

struct Case {
  std::vector<std::string_view> args;
  Outcome outcome;
  bool version;
  std::string diagnostics;  // the first line of what the user sees
};

// The usage text shows no default value, so a change to the layout in FlagSet::Usage must be
// repeated here.
constexpr const char* kUsage =
    "Usage of /usr/bin/tavrin-tray:\n  -version\n    \tprint version and exit\n";

class FlagsTable : public ::testing::TestWithParam<Case> {};

TEST_P(FlagsTable, ParsesLikeTheUsualSwitchSyntax) {
  const Case& c = GetParam();
  FlagSet set("/usr/bin/tavrin-tray");
  const bool* version = set.Bool("version", false, "print version and exit");
  std::string diagnostics;
  EXPECT_EQ(set.Parse(c.args, diagnostics), c.outcome);
  // Checked for help and error rows too: there the switch must still hold its default, false.
  EXPECT_EQ(*version, c.version);
  switch (c.outcome) {
    case Outcome::Parsed:
      EXPECT_EQ(diagnostics, "");
      break;
    case Outcome::Help:
      EXPECT_EQ(diagnostics, kUsage);
      break;
    case Outcome::Error:
      EXPECT_EQ(diagnostics, c.diagnostics + "\n" + kUsage);
      break;
  }
}

// The row with "-version=F" after "-version" shows that the last value wins. The row ending in
// "-nope" shows that an undefined switch after the stopping point goes unreported. "--nope=3" is
// reported as "-nope" because the parser drops both dashes and the value before the lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlagsTable,
    ::testing::Values(
        Case{{}, Outcome::Parsed, false, ""}, Case{{"-version"}, Outcome::Parsed, true, ""},
        Case{{"--version"}, Outcome::Parsed, true, ""},
        Case{{"-version=true"}, Outcome::Parsed, true, ""},
        Case{{"-version=1"}, Outcome::Parsed, true, ""},
        Case{{"-version=false"}, Outcome::Parsed, false, ""},
        Case{{"-version", "-version=F"}, Outcome::Parsed, false, ""},
        // Parsing stops at the first argument that is not a switch.
        Case{{"run", "-version"}, Outcome::Parsed, false, ""},
        Case{{"-", "-version"}, Outcome::Parsed, false, ""},
        Case{{"--", "-version"}, Outcome::Parsed, false, ""},
        Case{{"-version", "extra", "-nope"}, Outcome::Parsed, true, ""},
        Case{{"-h"}, Outcome::Help, false, ""}, Case{{"-help"}, Outcome::Help, false, ""},
        Case{{"--help"}, Outcome::Help, false, ""},
        Case{{"-nope"}, Outcome::Error, false, "flag provided but not defined: -nope"},
        Case{{"--nope=3"}, Outcome::Error, false, "flag provided but not defined: -nope"},
        Case{{"-version=yes"},
             Outcome::Error,
             false,
             "invalid boolean value \"yes\" for -version: parse error"},
        Case{{"-version="},
             Outcome::Error,
             false,
             "invalid boolean value \"\" for -version: parse error"},
        Case{{"---version"}, Outcome::Error, false, "bad flag syntax: ---version"},
        Case{{"-=x"}, Outcome::Error, false, "bad flag syntax: -=x"}));

}  // namespace
}  // namespace flags
