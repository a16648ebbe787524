// Where the program keeps its per-user state.
#pragma once

#include <string>
#include <string_view>

#include "errors/error.h"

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

// Makes dir (and its parents) when missing; in the temporary-directory
// fallback it must then be this user's own real directory, not a link and
// not another user's, and it is made private. `what` names it in the error
// ("log directory").
errors::Status PrepareStateDir(std::string_view what, const std::string& dir);

}  // namespace paths
