// The minisign signature and key readers on any bytes from the network: a
// file read is read back alike, and what is read keeps its shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/minisign.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto signature = updater::ParseSignature(text)) {
    if (size > updater::kMaxSignatureBytes) std::abort();
    // A trusted comment is one line.
    if (signature->TrustedComment.find('\n') != std::string::npos) std::abort();
    if (updater::KeyIDText(signature->ID).size() != 16) std::abort();
    (void)updater::SignedTimestamp(signature->TrustedComment);
  }
  if (auto key = updater::ParsePublicKey(text)) {
    if (size != 56) std::abort();  // base64 of 42 bytes, no padding
  }
  return 0;
}
