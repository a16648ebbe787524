#include "logger/logger.h"

#include <fmt/format.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

namespace logger {

namespace {

// Lives for the whole process and is never destroyed, so threads still
// logging while the process ends never touch a dead object.
struct State {
  std::mutex mu;
  int fd = STDERR_FILENO;  // guarded by mu
  std::atomic<bool> microseconds{false};
};

State& state() {
  static State* s = new State;
  return *s;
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

void Line(std::string_view message) {
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  State& s = state();
  std::string line = Header(now.tv_sec, now.tv_nsec / 1000, s.microseconds.load());
  line += message;
  if (line.back() != '\n') line += '\n';

  std::lock_guard lock(s.mu);
  // One write per line; a line that can't be written is lost.
  [[maybe_unused]] ssize_t n = ::write(s.fd, line.data(), line.size());
}

void SetOutput(int fd, bool microseconds) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.fd = fd;
  s.microseconds.store(microseconds);
}

}  // namespace logger
