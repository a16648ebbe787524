// The process-wide logger: one line per event, stamped with the local date
// and time, no levels or prefixes.
//
//   logger::Log("open {} failed: {}", url, err.Message());
//
// Each line is formatted on the caller's thread and handed to the destination
// in one write under the logger's lock, so lines never interleave. Control
// characters in a message are written escaped ("\n" as "\\n", ESC as
// "\\x1b"), so text from outside can never forge a line. Before SetOutput the
// destination is standard error with a seconds header.
#pragma once

#include <fmt/core.h>

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace logger {

// Writes one line; a line feed is added only when the message lacks one.
void Line(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Lines that a peer can cause, limited: at most 10 like lines (same key) a
// minute; the rest of that minute is counted and said in one line,
// "KEY ... (N more)", when the next like line comes.
void Limited(std::string_view key, std::string_view message);
// Limited, for a thread that must not wait on a file (see Post).
void PostLimited(std::string_view key, std::string_view message);

// For a thread that must never wait on a file (the bus thread): the line is
// stamped now and written soon by a writer thread that exists only while
// lines wait. At most 1000 lines wait; more are lost.
void Post(std::string_view message);
// Writes what Post queued, on the calling thread.
void Drain();

// The limiter behind Limited, with its clock given: exposed for tests.
class Limiter {
 public:
  static constexpr int kLinesPerWindow = 10;
  static constexpr long long kWindowMs = 60'000;
  // The lines to write for a like line at nowMs: none, the line, or the
  // summary of the last window and the line.
  std::vector<std::string> Admit(std::string_view key, std::string_view message, long long nowMs);

 private:
  struct Window {
    long long startMs = 0;
    int lines = 0;
    long long dropped = 0;
  };
  std::map<std::string, Window, std::less<>> windows_;
};

// A log file that is moved aside to path + ".1" (replacing the one there)
// once it passes maxBytes, and opened anew at path. Other processes may
// write to it and move it aside too: its real size counts, and lines follow
// the file that has the name.
struct Rotation {
  std::string Path;
  size_t MaxBytes = 0;
};

// Switches the destination and the header in one step: from now on lines go
// to fd, and carry microseconds when microseconds is true. The logger owns
// fd from then on and never closes it (unless it rotates it away).
void SetOutput(int fd, bool microseconds, Rotation rotation = {});

// Formats the header for a moment given as seconds and microseconds since the
// epoch, in local time: "YYYY/MM/DD HH:MM:SS " or "YYYY/MM/DD HH:MM:SS.uuuuuu ".
std::string Header(long long seconds, long microseconds, bool withMicroseconds);

// The message as it is written: control characters (C0, DEL and the UTF-8
// C1 range) escaped, one trailing line feed dropped.
std::string Escape(std::string_view message);

// Text a peer sent, cut to at most maxBytes (never inside a UTF-8
// sequence) with "..." marking the cut.
std::string Clip(std::string_view text, size_t maxBytes = 256);

}  // namespace logger
