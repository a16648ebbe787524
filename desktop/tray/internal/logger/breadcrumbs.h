// The last lines the process logged, kept in a ring as the logger writes
// them, for a crash report's story of what came before the crash. The crash
// path reads the ring without a lock or an allocation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace logger {

inline constexpr size_t kBreadcrumbs = 32;
inline constexpr size_t kBreadcrumbBytes = 384;

struct Breadcrumb {
  int64_t Seconds = 0;  // since the epoch
  int32_t Microseconds = 0;
  char Category[24] = "";               // the line's subsystem ("trayicon"), or "log"
  char Message[kBreadcrumbBytes] = "";  // escaped, the home folder written as "~"
};

// Keeps a line logged at that moment. Safe from any thread.
void RecordBreadcrumb(int64_t seconds, int32_t microseconds, std::string_view message);

// Copies the lines kept, oldest first, into out; gives how many. A line
// being written at that moment is left out. Async-signal-safe.
size_t ReadBreadcrumbs(Breadcrumb* out, size_t max);

// The home folder (HOME, read once; "" when unset or "/"), and the text with
// that path written as "~". Async-signal-safe once Home has been called.
const char* Home();
void HideHome(std::string_view text, std::string_view home, char* out, size_t size);

}  // namespace logger
