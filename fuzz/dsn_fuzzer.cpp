// The DSN parser on any text: no crash, and no error message that carries
// anything of the endpoint's key.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "observability/dsn.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  auto dsn = observability::ParseDSN(text);
  if (dsn) {
    if (dsn->PublicKey.empty() || dsn->Host.empty() || dsn->ProjectID.empty()) std::abort();
    if (dsn->Port <= 0 || dsn->Port > 65535) std::abort();
    if (dsn->EnvelopeURL().find("/api/" + dsn->ProjectID + "/envelope/") == std::string::npos)
      std::abort();
    return 0;
  }
  // The message must not depend on the key: the same text with the key's
  // letters and digits swapped for others of their class gives the same
  // message (in the user part the parser only looks at separators, blanks
  // and controls).
  const auto at = text.find('@');
  const auto scheme = text.find("://");
  if (scheme != std::string::npos && at != std::string::npos && at > scheme + 3 &&
      text.find_first_of("/?#", scheme + 3) > at) {
    std::string masked = text;
    for (size_t i = scheme + 3; i < at; ++i) {
      const char c = masked[i];
      if (c >= 'a' && c <= 'z')
        masked[i] = c == 'q' ? 'r' : 'q';
      else if (c >= 'A' && c <= 'Z')
        masked[i] = c == 'Q' ? 'R' : 'Q';
      else if (c >= '0' && c <= '9')
        masked[i] = c == '7' ? '8' : '7';
    }
    auto other = observability::ParseDSN(masked);
    if (other || other.error().Message() != dsn.error().Message()) std::abort();
  }
  return 0;
}
