/*
 * Reads a bounded regular file whole, and replaces a file by way of a temporary one in the same
 * directory. Reading opens first and then checks the open descriptor, so the type and size tested
 * belong to the very file that is read. Writing goes in a fixed order: create, write, set the
 * mode, sync, close, rename. The first error stops the steps that follow, except that the
 * descriptor is still closed and the temporary name removed.
 */
#include "osutil/small_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "osutil/fd.h"

namespace osutil {

std::expected<std::string, errors::Error> ReadSmallFile(const std::string& path, size_t cap,
                                                        Links links) {
  const int noFollow = links == Links::Refuse ? O_NOFOLLOW : 0;
  // O_NONBLOCK lets the open of a FIFO return at once, so that the type check below can refuse it;
  // O_NOCTTY keeps a terminal from becoming the controlling one.
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | noFollow | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(errors::Error::System("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errors::Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errors::Error(path + ": not a regular file"));
  if (static_cast<size_t>(st.st_size) > cap)
    return std::unexpected(errors::Error(path + ": larger than " + std::to_string(cap) + " bytes"));
  // One byte more than allowed, so growth after fstat shows: with a cap of 16, a 17th byte read
  // means too large, while 16 or fewer is the whole file.
  std::string content(cap + 1, '\0');
  size_t got = 0;
  while (got < content.size()) {
    const ssize_t n = ::read(fd.get(), content.data() + got, content.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(errors::Error::System("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // It grew while read.
  if (got > cap)
    return std::unexpected(errors::Error(path + ": larger than " + std::to_string(cap) + " bytes"));
  content.resize(got);
  return content;
}

errors::Status WriteFileAtomically(const std::string& path, std::string_view content,
                                   unsigned mode, bool exactMode) {
  const size_t slash = path.rfind('/');
  // "value" goes to ".", "/value" to "/", and "a/value" to "a". The temporary file must share the
  // directory, since rename cannot cross file systems.
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash == std::string::npos ? 0 : slash + 1);
  std::string temp;
  int fd = -1;
  // O_EXCL fails on a name already taken, such as one left by a dead process with the same id; the
  // suffixes 0 to 99 are tried before giving up.
  for (int attempt = 0; fd < 0; ++attempt) {
    temp = dir + "/." + name + "." + std::to_string(::getpid()) + "-" + std::to_string(attempt);
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0 && (errno != EEXIST || attempt == 99))
      return errors::Error::System("create a file in", dir, errno);
  }
  errors::Status result;
  while (!result && !content.empty()) {
    // write may take just part of the content; what it took is cut from the front and the rest
    // goes in the next pass.
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      result = errors::Error::System("write", path, errno);
    else
      content.remove_prefix(static_cast<size_t>(n));
  }
  // open has reduced mode by the umask, which fchmod ignores: 0644 under umask 077 is created as
  // 0600 and becomes 0644 here.
  if (!result && exactMode && ::fchmod(fd, mode) != 0)
    result = errors::Error::System("chmod", path, errno);
  // Must come before the rename, or a crash could leave the final name on content that had not
  // reached the disk.
  if (!result && ::fsync(fd) != 0) result = errors::Error::System("fsync", path, errno);
  if (::close(fd) != 0 && !result) result = errors::Error::System("close", path, errno);
  if (!result && ::rename(temp.c_str(), path.c_str()) != 0)
    result = errors::Error::System("rename", path, errno);
  // After a successful rename the temporary name is gone, so it is removed on failure alone.
  if (result) ::unlink(temp.c_str());
  return result;
}

}  // namespace osutil
