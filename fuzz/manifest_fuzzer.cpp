// The manifest reader on any body, fed in pieces of any size.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "updater/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  updater::ManifestReader reader;
  bool failed = false;
  for (size_t at = 0; at < body.size(); at += piece) {
    auto flow = reader.Feed(body.substr(at, piece));
    if (!flow) {
      failed = true;
      break;
    }
    if (*flow == httpclient::Flow::Stop) break;
  }
  if (failed) return 0;
  auto manifest = reader.Finish();
  if (!manifest) return 0;
  // The choice is always one of the manifest's own addresses.
  const std::string chosen = updater::ChooseDownload(*manifest, "linux", "amd64");
  bool known = chosen == manifest->DownloadURL;
  for (const auto& [key, url] : manifest->Downloads) known = known || chosen == url;
  if (!known) std::abort();
  // What may reach the opener is an https URL with a host and no blank or
  // control character.
  if (!updater::RefuseDownload(chosen, false)) {
    const bool https = chosen.size() > 8 && (chosen[0] | 0x20) == 'h' && chosen[5] == ':' &&
                       chosen.substr(6, 2) == "//" && chosen[8] != '/';
    bool clean = true;
    for (char c : chosen) clean = clean && static_cast<unsigned char>(c) > 0x20 && c != 0x7f;
    if (!https || !clean) std::abort();
  }
  return 0;
}
