// The switch parser on any argument list (arguments split at NUL bytes).
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "flags/flags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> args;
  // The <= gives empty input one empty argument, and "a" with a trailing NUL gives "a" and "". The
  // loop ends once start passes input.size().
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\0', start);
    if (end == std::string_view::npos) end = input.size();
    args.push_back(input.substr(start, end - start));
    start = end + 1;
  }
  flags::FlagSet set("tavrin-tray");
  const bool* version = set.Bool("version", false, "print version and exit");
  std::string diagnostics;
  // Each outcome fixes the diagnostics: none when parsed, exactly the usage for help, and for an
  // error the usage with some text before it, which the size check demands.
  switch (set.Parse(args, diagnostics)) {
    case flags::Outcome::Parsed:
      if (!diagnostics.empty()) std::abort();
      break;
    case flags::Outcome::Help:
      if (diagnostics != set.Usage()) std::abort();
      break;
    case flags::Outcome::Error:
      if (!diagnostics.ends_with(set.Usage()) || diagnostics.size() == set.Usage().size())
        std::abort();
      break;
  }
  (void)*version;
  return 0;
}
