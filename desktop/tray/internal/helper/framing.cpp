/*
 * Turns byte strings into length-prefixed fields and back; payload bytes are never inspected, so
 * they need no escaping.
 */
#include <charconv>

#include "helper/helper.h"

namespace helper {

std::string Encode(std::initializer_list<std::string_view> fields) {
  std::string out;
  for (std::string_view f : fields) {
    out += std::to_string(f.size());
    out += ':';
    out += f;
    out += ',';
  }
  return out;
}

std::optional<std::vector<std::string>> Decode(std::string_view data) {
  std::vector<std::string> fields;
  while (!data.empty()) {
    size_t length = 0;
    auto [end, ec] = std::from_chars(data.data(), data.data() + data.size(), length);
    const size_t digits = static_cast<size_t>(end - data.data());
    if (ec != std::errc() || digits == 0 || digits > 10) return std::nullopt;
    data.remove_prefix(digits);
    // The empty test comes first so that size() - 1 cannot wrap. What follows the colon must hold
    // the payload and its comma: "5:hell," has 5 bytes there and needs 6.
    if (data.empty() || data.front() != ':' || data.size() - 1 < length + 1) return std::nullopt;
    if (data[1 + length] != ',') return std::nullopt;
    fields.emplace_back(data.substr(1, length));
    data.remove_prefix(length + 2);
  }
  return fields;
}

}  // namespace helper
