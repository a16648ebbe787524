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
#include <string>
#include <string_view>

namespace logger {

// Writes one line; a line feed is added only when the message lacks one.
void Line(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// A log file that is moved aside to path + ".1" (replacing the one there)
// once it passes maxBytes, and opened anew at path.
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
