// The plain key files Linux desktop programs keep their settings in:
//
//   # a comment
//   [Updates]
//   Automatic=false
//
// Read from bytes, never written back. What can be read is kept; the first
// fault found is said once, for the caller's one log line.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace settings {

// The longest line a key file may have.
inline constexpr size_t kMaxLine = 4096;

struct KeyFile {
  // "Section" and "Key" to the value, white space around each trimmed; of
  // a key given twice, the last.
  std::map<std::pair<std::string, std::string>, std::string> Values;
  // What was wrong, such as "line 3 is longer than 4096 bytes"; nullopt
  // when nothing was.
  std::optional<std::string> Fault;

  const std::string* Find(const std::string& section, const std::string& key) const;
};

KeyFile ParseKeyFile(std::string_view text);

}  // namespace settings
