/*
 * Installs a shell script that leaves two files per run, the arguments and the tokens, each item
 * ended by a NUL so that spaces and newlines survive. The tokens are written before the rename to
 * ".done", so a run that is visible has both. Readers skip the other names.
 */
#include "testing/fake_opener.h"

#include <algorithm>
#include <filesystem>

#include "testing/process.h"

namespace testing_support {

FakeOpener::FakeOpener() {
  // One file per run, written whole and then renamed into place, so a run in
  // progress is never half-read.
  WriteFile(
      dir_.Sub("xdg-open"),
      "#!/bin/sh\n"
      "f=$(mktemp '" +
          records_.Path() +
          "/.run.'$(date +%s%N)'.XXXXXX')\n"
          "printf '%s\\0' \"$@\" > \"$f\"\n"
          "printf '%s\\0' \"XDG_ACTIVATION_TOKEN${XDG_ACTIVATION_TOKEN+=$XDG_ACTIVATION_TOKEN}\" "
          "\"DESKTOP_STARTUP_ID${DESKTOP_STARTUP_ID+=$DESKTOP_STARTUP_ID}\" > \"$f.tokens\"\n"
          "mv \"$f\" \"$f.done\"\n"
          "echo 'opener output' ; echo 'opener error' >&2\n"
          "exit \"${FAKE_OPENER_STATUS:-0}\"\n",
      0755);
}

std::vector<std::vector<std::string>> FakeOpener::Tokens() const {
  std::vector<std::string> runs;
  for (const auto& entry : std::filesystem::directory_iterator(records_.Path()))
    if (entry.path().extension() == ".done") runs.push_back(entry.path().stem().string());
  // Names carry the start time in nanoseconds, with the same number of digits, so text order is
  // start order. The stem of ".run.T.X.done" is ".run.T.X", which leads to its tokens file.
  std::sort(runs.begin(), runs.end());
  std::vector<std::vector<std::string>> tokens;
  for (const std::string& run : runs)
    tokens.push_back(SplitNul(ReadFile(records_.Sub(run + ".tokens"))));
  return tokens;
}

std::vector<std::vector<std::string>> FakeOpener::Calls() const {
  std::vector<std::vector<std::string>> calls;
  // Directory order is unspecified, so these lists may not be in the order of the runs.
  for (const auto& entry : std::filesystem::directory_iterator(records_.Path())) {
    if (entry.path().extension() != ".done") continue;
    calls.push_back(SplitNul(ReadFile(entry.path())));
  }
  return calls;
}

}  // namespace testing_support
