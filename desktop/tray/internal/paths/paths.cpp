/*
 * Chooses the per-user state directory from the environment and prepares it for use. LogDir and
 * LogDirInTempDir read the environment anew at each call, so it must not change between choosing a
 * directory and preparing it. PrepareStateDir asks LogDirInTempDir how strict to be, and does not
 * look at where dir itself lies.
 */
#include "paths/paths.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  // Must stay the exact opposite of the two tests in LogDir; otherwise the ownership checks below
  // would be skipped in the shared directory.
  return osutil::XDGDir("XDG_STATE_HOME").empty() && osutil::HomeDir().empty();
}

errors::Status PrepareStateDir(std::string_view what, const std::string& dir) {
  // Other users share the temporary directory: anyone may have made the
  // directory first, so there it must be ours, and private.
  const bool inTempDir = LogDirInTempDir();
  if (auto err = osutil::MkdirAll(dir, inTempDir ? 0700 : 0755)) return err;
  if (!inTempDir) return std::nullopt;
  struct stat st {};
  // lstat, because MkdirAll also accepts a link that leads to a directory, and stat would hide the
  // link.
  if (::lstat(dir.c_str(), &st) != 0) return errors::Error::System("lstat", dir, errno);
  if (S_ISLNK(st.st_mode)) return errors::Error(fmt::format("{} {} is a symbolic link", what, dir));
  if (!S_ISDIR(st.st_mode))
    return errors::Error(fmt::format("{} {} is not a directory", what, dir));
  // Checked before chmod, which for root would succeed on another user's directory too.
  if (st.st_uid != ::geteuid())
    return errors::Error(fmt::format("{} {} belongs to another user", what, dir));
  // MkdirAll leaves the mode of an existing directory alone, so one made earlier as 0755 becomes
  // 0700 here.
  if (::chmod(dir.c_str(), 0700) != 0) return errors::Error::System("chmod", dir, errno);
  return std::nullopt;
}

}  // namespace paths
