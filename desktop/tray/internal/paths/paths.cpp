#include "paths/paths.h"

#include "osutil/osutil.h"

namespace paths {

std::string LogDir() {
  if (std::string state = osutil::XDGDir("XDG_STATE_HOME"); !state.empty())
    return osutil::Join({state, "tavrin"});
  if (std::string home = osutil::HomeDir(); !home.empty())
    return osutil::Join({home, ".local", "state", "tavrin"});
  return osutil::Join({osutil::TempDir(), "tavrin"});
}

std::string PendingReportsDir() { return osutil::Join({LogDir(), "pending-reports"}); }

bool LogDirInTempDir() {
  return osutil::XDGDir("XDG_STATE_HOME").empty() && osutil::HomeDir().empty();
}

}  // namespace paths
