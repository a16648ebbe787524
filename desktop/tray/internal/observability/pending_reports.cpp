#include "observability/pending_reports.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "osutil/fd.h"

namespace observability {

namespace {

constexpr std::string_view kSuffix = ".envelope";
constexpr std::string_view kPartSuffix = ".part";

// Kept in fixed storage: the crash path builds its file names here.
char pendingDir[4096] = "";

// Appends text at out[*used], keeping room for the terminating NUL.
bool append(char* out, size_t size, size_t* used, const char* text) {
  const size_t n = std::strlen(text);
  if (*used + n + 1 > size) return false;
  std::memcpy(out + *used, text, n);
  *used += n;
  out[*used] = '\0';
  return true;
}

// Makes the directory and its missing parents, private to the user.
void makeDirs(const char* dir) {
  char path[sizeof pendingDir];
  const size_t n = std::strlen(dir);
  std::memcpy(path, dir, n + 1);
  for (size_t i = 1; i <= n; ++i) {
    if (path[i] != '/' && path[i] != '\0') continue;
    const char c = path[i];
    path[i] = '\0';
    ::mkdir(path, 0700);
    path[i] = c;
  }
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool endsWith(std::string_view name, std::string_view suffix) {
  return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix;
}

struct Entry {
  std::string name;
  bool complete;
  struct stat info;
};

// This user's regular files of the directory that are reports or parts of
// one; anything else is left alone.
std::vector<Entry> list(const std::string& dir) {
  std::vector<Entry> entries;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return entries;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    const bool complete = endsWith(name, kSuffix);
    if (!complete && !endsWith(name, kPartSuffix)) continue;
    struct stat info {};
    if (::fstatat(::dirfd(d), e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
      continue;
    entries.push_back({std::string(name), complete, info});
  }
  ::closedir(d);
  // Names start with the time of the crash: the oldest sort first.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

enum class Outcome { Sent, Kept, Skipped };

Outcome sendOne(const std::string& path, const PostEnvelope& post, size_t maxBytes) {
  osutil::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return Outcome::Skipped;
  // Whoever holds the lock sends the report; once it is removed, a process
  // that opened it before sees no link left.
  struct stat info {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &info) != 0 ||
      info.st_nlink == 0)
    return Outcome::Skipped;
  std::string envelope(std::min<size_t>(static_cast<size_t>(info.st_size), maxBytes), '\0');
  const ssize_t n = ::pread(fd.get(), envelope.data(), envelope.size(), 0);
  if (n != static_cast<ssize_t>(envelope.size())) return Outcome::Skipped;
  auto status = post(envelope);
  if (!status) return Outcome::Kept;
  const bool done =
      (*status >= 200 && *status < 300) || (*status >= 400 && *status < 500 && *status != 429);
  if (!done) return Outcome::Kept;
  ::unlink(path.c_str());
  return Outcome::Sent;
}

}  // namespace

void SetPendingDir(const std::string& dir) {
  const size_t n = std::min(dir.size(), sizeof pendingDir - 1);
  std::memcpy(pendingDir, dir.data(), n);
  pendingDir[n] = '\0';
}

bool StorePending(const char* data, size_t size, const char* eventID) {
  if (pendingDir[0] == '\0') return false;
  makeDirs(pendingDir);
  // "<seconds>-<event id>.part", renamed to ".envelope" once complete.
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  char seconds[21];
  size_t digits = 0;
  char reversed[20];
  auto value = static_cast<unsigned long long>(now.tv_sec);
  do {
    reversed[digits++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t s = 0;
  for (size_t pad = digits; pad < 12; ++pad) seconds[s++] = '0';
  while (digits > 0) seconds[s++] = reversed[--digits];
  seconds[s] = '\0';
  char part[sizeof pendingDir + 64], done[sizeof pendingDir + 64];
  size_t used = 0;
  if (!append(part, sizeof part, &used, pendingDir) || !append(part, sizeof part, &used, "/") ||
      !append(part, sizeof part, &used, seconds) || !append(part, sizeof part, &used, "-") ||
      !append(part, sizeof part, &used, eventID))
    return false;
  std::memcpy(done, part, used + 1);
  size_t doneUsed = used;
  if (!append(part, sizeof part, &used, kPartSuffix.data()) ||
      !append(done, sizeof done, &doneUsed, kSuffix.data()))
    return false;
  const int fd = ::open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const bool written = writeAll(fd, data, size) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(part, done) != 0) {
    ::unlink(part);
    return false;
  }
  return true;
}

int DeliverPending(const std::string& dir, const PostEnvelope& post, const PendingLimits& limits) {
  const time_t now = ::time(nullptr);
  std::vector<std::string> waiting;
  for (const Entry& e : list(dir)) {
    const std::string path = dir + "/" + e.name;
    const bool tooOld = now - e.info.st_mtime > limits.MaxAge.count();
    // A part is a report still being written, or one whose writer died.
    if (tooOld || (e.complete && static_cast<size_t>(e.info.st_size) > limits.MaxBytes)) {
      ::unlink(path.c_str());
    } else if (e.complete) {
      waiting.push_back(path);
    }
  }
  if (waiting.size() > limits.MaxCount) {
    const size_t drop = waiting.size() - limits.MaxCount;
    for (size_t i = 0; i < drop; ++i) ::unlink(waiting[i].c_str());
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(drop));
  }
  int sent = 0;
  for (const std::string& path : waiting) {
    const Outcome outcome = sendOne(path, post, limits.MaxBytes);
    if (outcome == Outcome::Sent) ++sent;
    // The service is down or limits us: the rest wait too.
    if (outcome == Outcome::Kept) break;
  }
  return sent;
}

bool AnyPending(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return false;
  bool any = false;
  while (dirent* e = ::readdir(d)) {
    if (endsWith(e->d_name, kSuffix)) {
      any = true;
      break;
    }
  }
  ::closedir(d);
  return any;
}

}  // namespace observability
