// Starting a program without a shell, as the tray starts its opener and its
// helper: only descriptors 0-2 are inherited, whatever a library left open,
// and SIGPIPE (which the tray ignores) has its default action again.
#pragma once

#include <sys/types.h>

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace osutil {

// The child's standard streams: a descriptor of ours, or -1 for the null
// device.
struct Stdio {
  int In = -1;
  int Out = -1;
  int Err = -1;
};

// How else the child differs from us.
struct SpawnOptions {
  // A process group of its own, led by the child, so that the group can be
  // ended whole.
  bool OwnProcessGroup = false;
  // The environment as NAME=value entries; the current one when not set.
  std::optional<std::vector<std::string>> Environment;
};

// The environment's entries ("NAME=value") with the added ones, which
// replace entries of the same names.
std::vector<std::string> WithEntries(std::vector<std::string> environment,
                                     const std::vector<std::string>& added);
// This process's environment as entries.
std::vector<std::string> CurrentEnvironment();

// Starts path with argv (argv[0] included); the child's pid, or the error
// number when it could not start.
std::expected<pid_t, int> Spawn(const std::string& path, const std::vector<std::string>& argv,
                                Stdio stdio = {}, const SpawnOptions& options = {});

}  // namespace osutil
