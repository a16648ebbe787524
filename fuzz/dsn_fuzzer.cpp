// The DSN parser on any text: no crash, and no error message that repeats
// the endpoint's key.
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
  const auto at = text.find('@');
  const auto scheme = text.find("://");
  if (scheme != std::string::npos && at != std::string::npos && at > scheme + 3) {
    const std::string key = text.substr(scheme + 3, at - scheme - 3);
    if (key.size() >= 8 && dsn.error().Message().find(key) != std::string::npos) std::abort();
  }
  return 0;
}
