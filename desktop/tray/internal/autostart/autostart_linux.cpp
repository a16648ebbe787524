#include "autostart/autostart_linux.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "osutil/osutil.h"
#include "osutil/small_file.h"

namespace autostart {

namespace {

constexpr const char* kFileName = "tavrin-tray.desktop";

// In the temporary directory the entry sits where anyone may put a link.
bool inTempDir() { return osutil::XDGDir("XDG_CONFIG_HOME").empty() && osutil::HomeDir().empty(); }

std::string parentOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// How much of an entry is read to find its Hidden key.
constexpr size_t kMaxEntryBytes = 64 * 1024;

std::string_view trimSpaces(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// In the temporary directory other users can put anything at the entry's
// name first: only a regular file of this user is the entry.
errors::Error notRegularFile(const std::string& path) {
  return errors::Error(fmt::format("autostart entry {} is not a regular file", path));
}

errors::Status checkOwnRegularFile(const std::string& path, const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return notRegularFile(path);
  if (st.st_uid != ::geteuid())
    return errors::Error(fmt::format("autostart entry {} belongs to another user", path));
  return std::nullopt;
}

}  // namespace

std::string desktopFilePath() {
  if (std::string config = osutil::XDGDir("XDG_CONFIG_HOME"); !config.empty())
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
  const std::string dir = parentOf(path);
  if (auto err = osutil::MkdirAll(dir, 0755)) return err;

  // What stands at the entry's name now: a rewrite keeps a file's mode.
  struct stat old {};
  const bool exists = ::lstat(path.c_str(), &old) == 0;
  if (!exists && errno != ENOENT) return errors::Error::System("lstat", path, errno);
  if (exists && inTempDir()) {
    if (auto err = checkOwnRegularFile(path, old)) return err;
  }

  // Written beside the entry and renamed over it; a rewrite keeps a
  // file's mode exactly.
  const bool keepMode = exists && S_ISREG(old.st_mode);
  return osutil::WriteFileAtomically(path, desktopEntry(executable),
                                     keepMode ? old.st_mode & 07777 : 0644, keepMode);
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
  const bool temp = inTempDir();
  // Never blocks: a FIFO at the entry's name opens at once and is not read.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  if (temp) flags |= O_NOFOLLOW;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) {
    const int err = errno;
    struct stat st {};
    if (err == ENOENT) return false;
    if (temp && err == ELOOP) return std::unexpected(notRegularFile(path));
    // Whatever else is there (a directory, an unreadable file) counts as present.
    if (!temp && ::stat(path.c_str(), &st) == 0) return true;
    return std::unexpected(errors::Error::System("open", path, err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(errors::Error::System("stat", path, err));
  }
  if (temp) {
    if (auto err = checkOwnRegularFile(path, st)) {
      ::close(fd);
      return std::unexpected(*err);
    }
  }
  bool hidden = false;
  if (S_ISREG(st.st_mode)) {
    std::string text(kMaxEntryBytes, '\0');
    const ssize_t n = ::read(fd, text.data(), text.size());
    if (n > 0) hidden = isHidden(std::string_view(text.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return !hidden;
}

bool isHidden(std::string_view entry) {
  bool inMainGroup = false;
  while (!entry.empty()) {
    const size_t end = entry.find('\n');
    std::string_view line = entry.substr(0, end);
    entry.remove_prefix(end == std::string_view::npos ? entry.size() : end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.starts_with('[')) {
      inMainGroup = line == "[Desktop Entry]";
      continue;
    }
    const size_t eq = line.find('=');
    if (!inMainGroup || eq == std::string_view::npos) continue;
    if (trimSpaces(line.substr(0, eq)) == "Hidden")
      return trimSpaces(line.substr(eq + 1)) == "true";
  }
  return false;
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
