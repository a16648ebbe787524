// The process-wide logger: one line per event, stamped with the local date
// and time, no levels or prefixes.
//
//   logger::Log("open {} failed: {}", url, err.Message());
//
// Each line is formatted on the caller's thread and handed to the destination
// in one write under the logger's lock, so lines never interleave. Before
// SetOutput the destination is standard error with a seconds header.
#pragma once

#include <fmt/core.h>

#include <string_view>

namespace logger {

// Writes one line; a line feed is added only when the message lacks one.
void Line(std::string_view message);

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
  Line(fmt::format(format, std::forward<Args>(args)...));
}

// Switches the destination and the header in one step: from now on lines go
// to fd, and carry microseconds when microseconds is true. The logger owns
// fd from then on and never closes it.
void SetOutput(int fd, bool microseconds);

// Formats the header for a moment given as seconds and microseconds since the
// epoch, in local time: "YYYY/MM/DD HH:MM:SS " or "YYYY/MM/DD HH:MM:SS.uuuuuu ".
std::string Header(long long seconds, long microseconds, bool withMicroseconds);

}  // namespace logger
