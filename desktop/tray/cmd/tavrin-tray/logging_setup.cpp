// Points the process-wide logger at "tray.log" in the state directory.
#include <fcntl.h>

#include <cerrno>

#include "logger/logger.h"
#include "osutil/osutil.h"
#include "paths/paths.h"
#include "program.h"

namespace program {

namespace {

// The log moves to "tray.log.1" past this size, so both stay near 2 MiB.
constexpr size_t kLogRotateBytes = 1 << 20;

}  // namespace

errors::Status configureLogging() {
  const std::string dir = paths::LogDir();
  if (auto err = paths::PrepareStateDir("log directory", dir)) return err;
  // Other users share the temporary directory: there the log is private.
  const bool inTempDir = paths::LogDirInTempDir();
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
