// The version functions on any pair of texts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/updater.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t split = input.find('\0');
  const std::string_view a = input.substr(0, split);
  const std::string_view b = split == std::string_view::npos ? "" : input.substr(split + 1);
  // Newer is a strict order: never both ways, never against itself.
  if (updater::NewerThan(a, b) && updater::NewerThan(b, a)) std::abort();
  if (updater::NewerThan(a, a)) std::abort();
  const std::string n = updater::normalizeVersion(a);
  if (n == "dev" || n.size() > a.size()) std::abort();
  for (int64_t part : updater::numericParts(a))
    if (part < 0) std::abort();
  return 0;
}
