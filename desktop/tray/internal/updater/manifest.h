// The release manifest: read from a stream up to the end of its first JSON
// value, and the choice of download for a platform.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "httpclient/httpclient.h"

namespace updater {

struct Manifest {
  std::string Version;
  std::string DownloadURL;
  std::string ReleaseNotesURL;
  std::map<std::string, std::string> Downloads;
};

// Collects body bytes until the first JSON value is complete, then decodes it.
// What follows the first value is never looked at.
class ManifestReader {
 public:
  // The most the first value may take; a larger one is refused.
  static constexpr size_t kMaxBytes = 1 << 20;
  static constexpr int kMaxDepth = 256;

  // Takes the next piece of the body; Stop once the first value is complete.
  std::expected<httpclient::Flow, errors::Error> Feed(std::string_view chunk);
  // Decodes the first value (at the end of the body, or after Stop).
  std::expected<Manifest, errors::Error> Finish() const;

 private:
  std::expected<httpclient::Flow, errors::Error> scan(char c);

  std::string value_;  // the first value's text, as far as it has come
  size_t consumed_ = 0;
  bool started_ = false;
  bool complete_ = false;
  bool inString_ = false;
  bool escaped_ = false;
  bool scalar_ = false;  // a top-level value that is not an object, array or string
  int depth_ = 0;
};

// Decodes one complete JSON text into a manifest.
std::expected<Manifest, errors::Error> DecodeManifest(std::string_view json);

// The download for the platform: "os-arch", then "os", then download_url;
// an empty entry counts as missing.
std::string ChooseDownload(const Manifest& manifest, std::string_view os, std::string_view arch);

// Why a download URL may not be handed to the desktop's opener, or nothing
// when it may: it must be an absolute https URL (http too when allowHttp),
// with a host and no white space or control characters. The reason names
// only the scheme, never the URL.
std::optional<std::string> RefuseDownload(std::string_view url, bool allowHttp);

// The same rule for a download named by the manifest at manifestURL: plain
// http only when the manifest itself came that way.
std::optional<std::string> RefuseDownloadFrom(std::string_view manifestURL, std::string_view url);

}  // namespace updater
