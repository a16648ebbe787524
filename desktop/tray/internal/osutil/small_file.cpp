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
  const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | noFollow | O_NONBLOCK | O_NOCTTY));
  if (!fd.valid()) return std::unexpected(errors::Error::System("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0)
    return std::unexpected(errors::Error::System("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(errors::Error(path + ": not a regular file"));
  if (static_cast<size_t>(st.st_size) > cap)
    return std::unexpected(errors::Error(path + ": larger than " + std::to_string(cap) + " bytes"));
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

errors::Status WriteFileAtomically(const std::string& path, const std::string& content) {
  const std::string temp = path + ".new";
  const Fd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return errors::Error::System("open", temp, errno);
  size_t put = 0;
  while (put < content.size()) {
    const ssize_t n = ::write(fd.get(), content.data() + put, content.size() - put);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::unlink(temp.c_str());
      return errors::Error::System("write", temp, error);
    }
    put += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return errors::Error::System("sync", temp, error);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int error = errno;
    ::unlink(temp.c_str());
    return errors::Error::System("rename", path, error);
  }
  return std::nullopt;
}

}  // namespace osutil
