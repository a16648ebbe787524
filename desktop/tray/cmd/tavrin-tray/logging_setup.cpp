// Points the process-wide logger at "tray.log" in the state directory.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "logger/logger.h"
#include "osutil/osutil.h"
#include "paths/paths.h"
#include "program.h"

namespace program {

namespace {

// The log moves to "tray.log.1" past this size, so both stay near 2 MiB.
constexpr size_t kLogRotateBytes = 1 << 20;

// In the temporary directory anyone may have made "tavrin" first: it must be
// a real directory of this user, or the log could land in someone else's hands.
errors::Status checkOwnDirectory(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return errors::Error::System("lstat", dir, errno);
  if (S_ISLNK(st.st_mode))
    return errors::Error(fmt::format("log directory {} is a symbolic link", dir));
  if (!S_ISDIR(st.st_mode))
    return errors::Error(fmt::format("log directory {} is not a directory", dir));
  if (st.st_uid != ::geteuid())
    return errors::Error(fmt::format("log directory {} belongs to another user", dir));
  return std::nullopt;
}

}  // namespace

errors::Status configureLogging() {
  const std::string dir = paths::LogDir();
  // Other users share the temporary directory: there the log is private.
  const bool inTempDir = paths::LogDirInTempDir();
  if (auto err = osutil::MkdirAll(dir, inTempDir ? 0700 : 0755)) return err;
  if (inTempDir) {
    if (auto err = checkOwnDirectory(dir)) return err;
    if (::chmod(dir.c_str(), 0700) != 0) return errors::Error::System("chmod", dir, errno);
  }
  const std::string file = osutil::Join({dir, "tray.log"});
  int flags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC;
  if (inTempDir) flags |= O_NOFOLLOW;
  const int fd = ::open(file.c_str(), flags, inTempDir ? 0600 : 0644);
  if (fd < 0) return errors::Error::System("open", file, errno);
  // The logger owns the file from here on, and moves it aside when full.
  logger::SetOutput(fd, /*microseconds=*/true, {.Path = file, .MaxBytes = kLogRotateBytes});
  return std::nullopt;
}

}  // namespace program
