/*
 * Parses key file text into a map from section and key to value, in one pass over the lines. The
 * current section is carried from line to line and decides where a key goes. A bad line is skipped
 * and parsing goes on, so a result can hold both values and a fault. The exception is a NUL byte,
 * which gives a fault and no values.
 */
#include "settings/key_file.h"

#include <fmt/format.h>

namespace settings {

namespace {

std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// The pointer leads into Values and lasts as long as that entry. "Key=" is found with an empty
// value, unlike a missing key, which gives nullptr.
const std::string* KeyFile::Find(const std::string& section, const std::string& key) const {
  const auto it = Values.find({section, key});
  return it == Values.end() ? nullptr : &it->second;
}

KeyFile ParseKeyFile(std::string_view text) {
  KeyFile file;
  // Keeps the first fault; later ones are dropped.
  auto fault = [&](std::string what) {
    if (!file.Fault) file.Fault = std::move(what);
  };
  // A NUL byte is no text at all.
  if (text.find('\0') != std::string_view::npos) {
    file.Fault = "not a key file (binary)";
    return file;
  }
  std::string section;
  size_t number = 0;
  while (!text.empty()) {
    ++number;
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // The last line may lack its newline; then everything is taken and the loop ends.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    // Measured before trimming, so a carriage return and outer white space count towards the
    // limit.
    if (line.size() > kMaxLine) {
      fault(fmt::format("line {} is longer than {} bytes", number, kMaxLine));
      continue;
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // "[a]" is the shortest header accepted; "[]" is refused. "[ ]" passes but trims to an empty
      // name, so keys after it are reported as outside any section.
      if (line.back() != ']' || line.size() < 3) {
        fault(fmt::format("line {} is not a section header", number));
        section.clear();  // keys below belong to no section known
        continue;
      }
      section = trim(line.substr(1, line.size() - 2));
      continue;
    }
    const size_t equals = line.find('=');
    if (equals == std::string_view::npos || trim(line.substr(0, equals)).empty()) {
      fault(fmt::format("line {} is not a key, a section or a comment", number));
      continue;
    }
    if (section.empty()) {
      fault(fmt::format("line {} is a key outside any section", number));
      continue;
    }
    // Split at the first "=", so "a=b=c" is key "a" with value "b=c". Assignment through [] lets a
    // repeated key overwrite the earlier value.
    file.Values[{section, std::string(trim(line.substr(0, equals)))}] =
        std::string(trim(line.substr(equals + 1)));
  }
  return file;
}

}  // namespace settings
