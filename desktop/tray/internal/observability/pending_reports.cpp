/*
 * Keeps crash envelopes as files in one directory until they are sent, refused or dropped.
 * StorePending runs on the crash path: it works from the fixed pendingDir buffer that
 * SetPendingDir filled, writes a .part file and renames it to .envelope. DeliverPending later
 * lists the directory, drops what exceeds the limits and passes the rest one by one to sendOne,
 * which locks, posts and unlinks. The file name carries the event id and crash time between the
 * two sides, so the format StorePending writes and the one parseName reads must change together.
 */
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
#include <optional>
#include <string>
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
  // The 1 is for the NUL: with size 8 and 4 bytes used, a 3-byte text just fits. When the text
  // does not fit, out and *used stay as they were.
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
  // Starting at 1 skips a leading slash, and running to n takes in the final NUL, so "/a/b" makes
  // "/a" and then "/a/b". The result of mkdir is ignored because it also fails for a directory
  // that exists; one that is really missing makes the open in StorePending fail.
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

bool allOf(std::string_view text, bool (*accept)(char)) {
  for (char c : text)
    if (!accept(c)) return false;
  return !text.empty();
}

// A name the crash path gives: "<seconds>-<32 hex digits>" and a suffix.
// The event id and the time come back out of it.
struct ReportName {
  bool complete = false;
  std::string eventID;
  time_t crashTime = 0;
};

std::optional<ReportName> parseName(std::string_view name) {
  ReportName parsed;
  if (endsWith(name, kSuffix)) {
    parsed.complete = true;
    name.remove_suffix(kSuffix.size());
  } else if (endsWith(name, kPartSuffix)) {
    name.remove_suffix(kPartSuffix.size());
  } else {
    return std::nullopt;
  }
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view seconds = name.substr(0, dash), id = name.substr(dash + 1);
  // A number of at most 18 digits fits in a long long, so std::stoll below cannot overflow.
  // "001700000000", a dash and 32 hex digits give the crash time 1700000000.
  if (seconds.size() > 18 || !allOf(seconds, [](char c) { return c >= '0' && c <= '9'; }) ||
      id.size() != 32 ||
      !allOf(id, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }))
    return std::nullopt;
  parsed.eventID = std::string(id);
  parsed.crashTime = static_cast<time_t>(std::stoll(std::string(seconds)));
  return parsed;
}

struct Entry {
  std::string name;
  ReportName report;
  struct stat info;
};

// This user's regular files of the directory that are named as reports or
// parts of one; anything else is left alone.
std::vector<Entry> list(int dirFd) {
  std::vector<Entry> entries;
  // closedir closes the descriptor the stream was made from, so it gets a duplicate and dirFd
  // stays open for the caller. Both share one read position: a second listing through the same
  // dirFd would go on where this one ended.
  DIR* d = ::fdopendir(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
  if (d == nullptr) return entries;
  while (dirent* e = ::readdir(d)) {
    auto report = parseName(e->d_name);
    if (!report) continue;
    struct stat info {};
    if (::fstatat(dirFd, e->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode) ||
        info.st_uid != ::geteuid())
      continue;
    entries.push_back({e->d_name, std::move(*report), info});
  }
  ::closedir(d);
  // Names start with the time of the crash: the oldest sort first.
  std::sort(entries.begin(), entries.end(),
            [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// For Sent and Refused, sendOne unlinks the file; Kept and Skipped leave it. Kept also ends the
// run in DeliverPending, while Skipped lets it go on to the next report.
enum class Outcome { Sent, Refused, Kept, Skipped };

struct Sending {
  Outcome outcome;
  std::string reason;  // why a report was refused, kept or skipped
};

Sending sendOne(int dirFd, const std::string& name, const PostEnvelope& post, size_t maxBytes) {
  osutil::Fd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return {Outcome::Skipped, "cannot be opened"};
  // Whoever holds the lock sends the report; once it is removed, a process
  // that opened it before sees no link left.
  struct stat info {};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || ::fstat(fd.get(), &info) != 0 ||
      info.st_nlink == 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid())
    return {Outcome::Skipped, "another sender has it"};
  std::string envelope(std::min<size_t>(static_cast<size_t>(info.st_size), maxBytes), '\0');
  const ssize_t n = ::pread(fd.get(), envelope.data(), envelope.size(), 0);
  if (n != static_cast<ssize_t>(envelope.size())) return {Outcome::Skipped, "cannot be read"};
  // The lock is held through fd during the post and the unlink, so a sender that gets the lock
  // after a removal finds a link count of 0.
  auto status = post(envelope);
  if (!status) return {Outcome::Kept, status.error().Message()};
  const std::string http = "HTTP " + std::to_string(*status);
  if (*status >= 200 && *status < 300) {
    ::unlinkat(dirFd, name.c_str(), 0);
    return {Outcome::Sent, {}};
  }
  // 429 means too many requests, not a bad envelope, so that report stays for later, as it does
  // after a 3xx or 5xx.
  if (*status >= 400 && *status < 500 && *status != 429) {
    ::unlinkat(dirFd, name.c_str(), 0);
    return {Outcome::Refused, http};
  }
  return {Outcome::Kept, http};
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
  // Room for the 20 digits of the largest 64-bit value and the NUL. The digits are made by hand
  // because snprintf is not async-signal-safe.
  char seconds[21];
  size_t digits = 0;
  char reversed[20];
  auto value = static_cast<unsigned long long>(now.tv_sec);
  do {
    reversed[digits++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  size_t s = 0;
  // Padding to 12 digits makes the order of names the order of times: 1700000000 becomes
  // 001700000000.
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
  // O_EXCL fails on a .part file or link that is already there instead of writing into it.
  const int fd = ::open(part, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // fsync comes before the rename so that a file under the final name has its contents on disk.
  const bool written = writeAll(fd, data, size) && ::fsync(fd) == 0;
  ::close(fd);
  if (!written || ::rename(part, done) != 0) {
    ::unlink(part);
    return false;
  }
  return true;
}

int DeliverPending(const std::string& dir, const PostEnvelope& post, const PendingLimits& limits,
                   const TellOutcome& tell) {
  // O_NOFOLLOW refuses a directory that is itself a link, and the later calls go through dirFd, so
  // they stay in this directory even if the path is replaced. A directory that cannot be opened
  // counts as nothing to send.
  osutil::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) return 0;
  auto told = [&](const Entry& e, std::string outcome) {
    if (tell) tell({e.report.eventID, e.report.crashTime, std::move(outcome)});
  };
  const time_t now = ::time(nullptr);
  std::vector<Entry> waiting;
  for (Entry& e : list(dirFd.get())) {
    // Age comes from the file's modification time, not from the time in its name. A part is
    // dropped for age alone, since its size may still change.
    const bool tooOld = now - e.info.st_mtime > limits.MaxAge.count();
    const bool tooLarge = static_cast<size_t>(e.info.st_size) > limits.MaxBytes;
    // A part is a report still being written, or one whose writer died.
    if (tooOld || (e.report.complete && tooLarge)) {
      ::unlinkat(dirFd.get(), e.name.c_str(), 0);
      if (e.report.complete) told(e, tooOld ? "dropped: too old" : "dropped: too large");
    } else if (e.report.complete) {
      waiting.push_back(std::move(e));
    }
  }
  if (waiting.size() > limits.MaxCount) {
    // The list is sorted, so the oldest are in front: with 12 waiting and a MaxCount of 10, the
    // first 2 go.
    const size_t drop = waiting.size() - limits.MaxCount;
    for (size_t i = 0; i < drop; ++i) {
      ::unlinkat(dirFd.get(), waiting[i].name.c_str(), 0);
      told(waiting[i], "dropped: too many waiting");
    }
    waiting.erase(waiting.begin(), waiting.begin() + static_cast<long>(drop));
  }
  int sent = 0;
  for (const Entry& e : waiting) {
    const Sending sending = sendOne(dirFd.get(), e.name, post, limits.MaxBytes);
    switch (sending.outcome) {
      case Outcome::Sent:
        ++sent;
        told(e, "sent");
        break;
      case Outcome::Refused:
        told(e, "dropped: refused with " + sending.reason);
        break;
      case Outcome::Kept:
        told(e, "kept for later: " + sending.reason);
        break;
      case Outcome::Skipped:
        told(e, "skipped: " + sending.reason);
        break;
    }
    // The service is down or limits us: the rest wait too.
    if (sending.outcome == Outcome::Kept) break;
  }
  return sent;
}

int DropPending(const std::string& dir) {
  osutil::Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dirFd.valid()) return 0;
  int dropped = 0;
  // Parts are deleted but not counted; nor is a report whose unlink fails.
  for (const Entry& e : list(dirFd.get()))
    if (::unlinkat(dirFd.get(), e.name.c_str(), 0) == 0 && e.report.complete) ++dropped;
  return dropped;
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
