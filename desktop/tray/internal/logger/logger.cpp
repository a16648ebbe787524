#include "logger/logger.h"

#include "logger/breadcrumbs.h"
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <deque>
#include <string>
#include <system_error>
#include <thread>

#include "locking/mutex.h"
#include "logger/breadcrumbs.h"
#include "threads/threads.h"

namespace logger {

namespace {

// Lives for the whole process and is never destroyed, so threads still
// logging while the process ends never touch a dead object.
struct State {
  locking::Mutex limitMu;
  Limiter limiter TAVRIN_GUARDED_BY(limitMu);

  // Held from taking a posted line to having written it: a Drain waits for
  // the line the writer thread has in hand, so none is lost at the exit.
  locking::Mutex takeMu;
  locking::Mutex postMu;
  std::deque<std::string> posted TAVRIN_GUARDED_BY(postMu);  // whole lines, stamped
  bool writerRunning TAVRIN_GUARDED_BY(postMu) = false;

  locking::Mutex mu;
  int fd TAVRIN_GUARDED_BY(mu) = STDERR_FILENO;
  Rotation rotation TAVRIN_GUARDED_BY(mu);
  std::atomic<bool> microseconds{false};
};

State& state() {
  static State* s = new State;
  return *s;
}

// Moves the full log aside and continues in a fresh file with the same mode.
// The fresh file is made first, under a name of its own: when it can't be
// made (no inode, no descriptor), nothing moves, lines go on into the
// current file, and the next line past the size tries again.
void rotate(State& s) TAVRIN_REQUIRES(s.mu) {
  struct stat st {};
  const mode_t mode = ::fstat(s.fd, &st) == 0 ? (st.st_mode & 0777) : 0644;
  const std::string& path = s.rotation.Path;
  const std::string fresh = path + ".new", old = path + ".1";
  ::unlink(fresh.c_str());  // left by a rotation that died half-way
  const int fd =
      ::open(fresh.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return;
  if (::rename(path.c_str(), old.c_str()) != 0) {
    ::close(fd);
    ::unlink(fresh.c_str());
    return;
  }
  if (::rename(fresh.c_str(), path.c_str()) != 0) {
    // The current file takes its name back: it stays the log.
    ::rename(old.c_str(), path.c_str());
    ::close(fd);
    ::unlink(fresh.c_str());
    return;
  }
  ::close(s.fd);
  s.fd = fd;
}

// Other copies of the program write to the same log, and may have moved it
// aside: lines go on in the file that has the log's name now, never in the
// one moved away (nor would a rotation of ours move that over the previous
// log). When it can't be opened, lines go on where they went.
void followPath(State& s) TAVRIN_REQUIRES(s.mu) {
  struct stat ours {
  }, named{};
  if (::fstat(s.fd, &ours) != 0) return;
  if (::stat(s.rotation.Path.c_str(), &named) == 0 && named.st_dev == ours.st_dev &&
      named.st_ino == ours.st_ino)
    return;
  const int fd =
      ::open(s.rotation.Path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC,
             ours.st_mode & 0777);
  if (fd < 0) return;
  ::close(s.fd);
  s.fd = fd;
}

// The file's real size: other processes append to it too.
bool pastLimit(const State& s) TAVRIN_REQUIRES(s.mu) {
  struct stat st {};
  return ::fstat(s.fd, &st) == 0 && static_cast<size_t>(st.st_size) > s.rotation.MaxBytes;
}

bool isC1Control(unsigned char lead, unsigned char next) {
  return lead == 0xc2 && next >= 0x80 && next <= 0x9f;
}

// The line as written: header, escaped message, line feed.
std::string stamp(std::string_view message) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  std::string line = Header(now.tv_sec, now.tv_nsec / 1000, state().microseconds.load());
  const std::string escaped = Escape(message);
  RecordBreadcrumb(now.tv_sec, static_cast<int32_t>(now.tv_nsec / 1000), escaped);
  line += escaped;
  line += '\n';
  return line;
}

void writeLine(const std::string& line) {
  State& s = state();
  locking::Lock lock(s.mu);
  const bool rotates = s.rotation.MaxBytes != 0;
  if (rotates) followPath(s);
  // One write per line; a line that can't be written is lost.
  [[maybe_unused]] const ssize_t n = ::write(s.fd, line.data(), line.size());
  if (rotates && pastLimit(s)) rotate(s);
}

// Takes the next posted line; false when none waits, and then the writer
// is done.
bool nextPosted(std::string& line) {
  State& s = state();
  locking::Lock lock(s.postMu);
  if (s.posted.empty()) {
    s.writerRunning = false;
    return false;
  }
  line = std::move(s.posted.front());
  s.posted.pop_front();
  return true;
}

constexpr size_t kMaxPosted = 1000;

long long monotonicMs() {
  struct timespec now {};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000LL + now.tv_nsec / 1'000'000;
}

}  // namespace

std::string Header(long long seconds, long microseconds, bool withMicroseconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm {};
  localtime_r(&t, &tm);
  if (withMicroseconds) {
    return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02}.{:06} ", tm.tm_year + 1900,
                       tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, microseconds);
  }
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string Escape(std::string_view message) {
  if (message.ends_with('\n')) message.remove_suffix(1);
  std::string out;
  out.reserve(message.size());
  for (size_t i = 0; i < message.size(); ++i) {
    const auto c = static_cast<unsigned char>(message[i]);
    const auto next = i + 1 < message.size() ? static_cast<unsigned char>(message[i + 1]) : 0;
    if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      out += fmt::format("\\x{:02x}", c);
    } else if (isC1Control(c, next)) {
      out += fmt::format("\\u{:04x}", next);
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string Clip(std::string_view text, size_t maxBytes) {
  if (text.size() <= maxBytes) return std::string(text);
  size_t end = maxBytes;
  // Back up over continuation bytes so no character is cut in two.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return std::string(text.substr(0, end)) + "...";
}

void Line(std::string_view message) { writeLine(stamp(message)); }

std::vector<std::string> Limiter::Admit(std::string_view key, std::string_view message,
                                        long long nowMs) {
  auto it = windows_.find(key);
  if (it == windows_.end()) it = windows_.emplace(std::string(key), Window{nowMs}).first;
  Window& w = it->second;
  std::vector<std::string> out;
  if (nowMs - w.startMs >= kWindowMs) {
    if (w.dropped > 0) out.push_back(fmt::format("{} ... ({} more)", key, w.dropped));
    w = Window{nowMs};
  }
  if (w.lines < kLinesPerWindow) {
    ++w.lines;
    out.emplace_back(message);
  } else {
    ++w.dropped;
  }
  return out;
}

static std::vector<std::string> admit(std::string_view key, std::string_view message) {
  State& s = state();
  locking::Lock lock(s.limitMu);
  return s.limiter.Admit(key, message, monotonicMs());
}

void Limited(std::string_view key, std::string_view message) {
  for (const std::string& line : admit(key, message)) Line(line);
}

void PostLimited(std::string_view key, std::string_view message) {
  for (const std::string& line : admit(key, message)) Post(line);
}

void Post(std::string_view message) {
  State& s = state();
  std::string line = stamp(message);
  {
    locking::Lock lock(s.postMu);
    if (s.posted.size() >= kMaxPosted) return;
    s.posted.push_back(std::move(line));
    if (s.writerRunning) return;
    s.writerRunning = true;
  }
  try {
    std::thread([] {
      threads::Enter("tray-log");
      State& s = state();
      for (;;) {
        locking::Lock taking(s.takeMu);
        std::string next;
        if (!nextPosted(next)) return;
        writeLine(next);
      }
    }).detach();
  } catch (const std::system_error&) {
    // No writer: the lines wait for the next Post or Drain.
    locking::Lock lock(s.postMu);
    s.writerRunning = false;
  }
}

void Drain() {
  State& s = state();
  locking::Lock taking(s.takeMu);
  for (;;) {
    std::string line;
    {
      locking::Lock lock(s.postMu);
      if (s.posted.empty()) return;
      line = std::move(s.posted.front());
      s.posted.pop_front();
    }
    writeLine(line);
  }
}

void SetOutput(int fd, bool microseconds, Rotation rotation) {
  State& s = state();
  locking::Lock lock(s.mu);
  s.fd = fd;
  s.rotation = std::move(rotation);
  s.microseconds.store(microseconds);
}

}  // namespace logger
