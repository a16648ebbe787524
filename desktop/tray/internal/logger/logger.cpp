#include "logger/logger.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace logger {

namespace {

// Lives for the whole process and is never destroyed, so threads still
// logging while the process ends never touch a dead object.
struct State {
  std::mutex mu;
  int fd = STDERR_FILENO;  // guarded by mu
  Rotation rotation;       // guarded by mu
  size_t written = 0;      // guarded by mu: the file's size as far as we know
  size_t rotateAt = 0;     // guarded by mu
  std::atomic<bool> microseconds{false};
};

State& state() {
  static State* s = new State;
  return *s;
}

// Moves the full log aside and continues in a fresh file with the same mode.
// A failure keeps the current file and tries again one size step later.
void rotate(State& s) {
  s.rotateAt += s.rotation.MaxBytes;
  struct stat st {};
  const mode_t mode = ::fstat(s.fd, &st) == 0 ? (st.st_mode & 0777) : 0644;
  const std::string old = s.rotation.Path + ".1";
  if (::rename(s.rotation.Path.c_str(), old.c_str()) != 0) return;
  const int fd = ::open(s.rotation.Path.c_str(),
                        O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return;  // lines go on to the moved file
  ::close(s.fd);
  s.fd = fd;
  s.written = 0;
  s.rotateAt = s.rotation.MaxBytes;
}

bool isC1Control(unsigned char lead, unsigned char next) {
  return lead == 0xc2 && next >= 0x80 && next <= 0x9f;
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

void Line(std::string_view message) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  State& s = state();
  std::string line = Header(now.tv_sec, now.tv_nsec / 1000, s.microseconds.load());
  line += Escape(message);
  line += '\n';

  std::lock_guard lock(s.mu);
  // One write per line; a line that can't be written is lost.
  const ssize_t n = ::write(s.fd, line.data(), line.size());
  if (n > 0) s.written += static_cast<size_t>(n);
  if (s.rotation.MaxBytes != 0 && s.written > s.rotateAt) rotate(s);
}

void SetOutput(int fd, bool microseconds, Rotation rotation) {
  State& s = state();
  struct stat st {};
  const size_t size = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? st.st_size : 0;
  std::lock_guard lock(s.mu);
  s.fd = fd;
  s.rotation = std::move(rotation);
  s.written = size;
  s.rotateAt = s.rotation.MaxBytes;
  s.microseconds.store(microseconds);
}

}  // namespace logger
