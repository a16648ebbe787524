// A fake "xdg-open" in a directory of its own, to put on PATH: each run
// records its arguments and its activation tokens, and exits with
// FAKE_OPENER_STATUS (default 0).
#pragma once

#include <string>
#include <vector>

#include "testing/temp_dir.h"

namespace testing_support {

class FakeOpener {
 public:
  FakeOpener();
  // The directory holding "xdg-open".
  const std::string& Dir() const { return dir_.Path(); }
  // The argument lists of every run so far (program name excluded).
  std::vector<std::vector<std::string>> Calls() const;
  // For each run, in the order they started: "XDG_ACTIVATION_TOKEN=value"
  // and "DESKTOP_STARTUP_ID=value", each without "=value" when unset.
  std::vector<std::vector<std::string>> Tokens() const;

 private:
  TempDir dir_;
  TempDir records_;
};

}  // namespace testing_support
