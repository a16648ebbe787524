#include "autostart/autostart_linux.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osutil/osutil.h"

namespace autostart {

namespace {

constexpr const char* kFileName = "tavrin-tray.desktop";

// In the temporary directory the entry sits where anyone may put a link.
bool inTempDir() { return osutil::Getenv("XDG_CONFIG_HOME").empty() && osutil::HomeDir().empty(); }

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

errors::Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errors::Error::System("write", path, errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return std::nullopt;
}

}  // namespace

std::string desktopFilePath() {
  if (std::string config = osutil::Getenv("XDG_CONFIG_HOME"); !config.empty())
    return osutil::Join({config, "autostart", kFileName});
  if (std::string home = osutil::HomeDir(); !home.empty())
    return osutil::Join({home, ".config", "autostart", kFileName});
  return osutil::Join({osutil::TempDir(), kFileName});
}

std::string quoteDesktopExec(std::string_view path) {
  std::string out = "\"";
  for (char c : path) {
    switch (c) {
      // Escaped for the quoting rule (one backslash), and that backslash
      // escaped again for the string rule.
      case '"':
      case '`':
      case '$':
        out += "\\\\";
        out += c;
        break;
      case '\\':
        out += "\\\\\\\\";
        break;
      case '%':
        out += "%%";
        break;
      // Characters a desktop entry line can't hold raw.
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out + "\"";
}

std::string desktopEntry(std::string_view executable) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavrin\n"
         "Comment=Start Tavrin tray at login\n"
         "Exec=" +
         quoteDesktopExec(executable) +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

errors::Status enable(const std::string& executable) {
  const std::string path = desktopFilePath();
  if (auto err = osutil::MkdirAll(parentOf(path), 0755)) return err;
  int flags = O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC;
  if (inTempDir()) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags, 0644);
  if (fd < 0) return errors::Error::System("open", path, errno);
  errors::Status result = writeAll(fd, path, desktopEntry(executable));
  if (::close(fd) != 0 && !result) result = errors::Error::System("close", path, errno);
  return result;
}

errors::Status disable() {
  const std::string path = desktopFilePath();
  // A file or link goes with unlink, an empty directory with rmdir.
  if (::unlink(path.c_str()) == 0) return std::nullopt;
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::rmdir(path.c_str()) == 0) return std::nullopt;
    if (errno != ENOTDIR) err = errno;
  }
  if (err == ENOENT) return std::nullopt;
  return errors::Error::System("remove", path, err);
}

std::expected<bool, errors::Error> enabled() {
  const std::string path = desktopFilePath();
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return std::unexpected(errors::Error::System("stat", path, errno));
}

std::expected<std::string, errors::Error> selfExecutable() {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) return std::unexpected(errors::Error::System("readlink", "/proc/self/exe", errno));
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      break;
    }
    buf.resize(buf.size() * 2);
  }
  constexpr std::string_view kDeleted = " (deleted)";
  if (buf.ends_with(kDeleted)) buf.resize(buf.size() - kDeleted.size());
  return buf;
}

}  // namespace autostart
