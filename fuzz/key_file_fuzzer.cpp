// The settings' key-file reader on any bytes a file may hold: it never
// fails to return, and keeps only keys of a section.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/key_file.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const settings::KeyFile file =
      settings::ParseKeyFile(std::string_view(reinterpret_cast<const char*>(data), size));
  for (const auto& [where, value] : file.Values) {
    if (where.first.empty() || where.second.empty()) std::abort();
    if (value.find('\n') != std::string::npos) std::abort();
  }
  return 0;
}
