// Where the program keeps its per-user state.
#pragma once

#include <string>

namespace paths {

// The state directory: XDG_STATE_HOME/tavrin, else HOME/.local/state/tavrin,
// else the temporary directory's "tavrin". Never fails and creates nothing.
std::string LogDir();

// Where crash reports wait until they are sent: "pending-reports" in the
// state directory.
std::string PendingReportsDir();

// True when LogDir falls back to the temporary directory, a place other
// users can write to.
bool LogDirInTempDir();

}  // namespace paths
