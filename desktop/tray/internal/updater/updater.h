// Decides whether a newer release has been published: fetches the release
// manifest, compares versions and picks the download for this platform.
//
//   auto ctx = context::Context::WithTimeout(std::chrono::seconds(10));
//   auto result = updater::Check(ctx, {.CurrentVersion = "v1.3.8"});
//   if (result && result->Available) { ... result->DownloadURL ... }
//
// Keeps no state and starts no threads; calls may run at once.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "errors/error.h"
#include "httpclient/httpclient.h"
#include "updater/minisign.h"

namespace updater {

struct CheckOptions {
  std::string ManifestURL;                         // empty: the release server's /latest.json
  std::string CurrentVersion;                      // empty or "dev": nothing is checked
  std::string OS;                                  // empty: this build's ("linux")
  std::string Arch;                                // empty: this build's architecture
  const httpclient::Client* HTTPClient = nullptr;  // none: a client with an 8-second timeout
  // The keys whose signature the manifest must carry (latest.json.minisig
  // beside it); none: no signature is fetched or checked.
  std::vector<MinisignKey> TrustedKeys;
  // The signing time of the last manifest accepted: an older one is refused.
  int64_t LastAccepted = 0;
};

struct CheckResult {
  bool Available = false;
  std::string Version;          // the manifest's version, normalized
  std::string DownloadURL;      // only when Available; may be empty
  std::string RefusedDownload;  // why the manifest's download was refused, if it was
  std::string ReleaseNotesURL;  // only when Available
  int64_t SignedAt = 0;         // the accepted signature's time; 0 when none was checked
};

// Fetches and reads the manifest; on any error the result is all empty. A
// download that the desktop's opener must not get (see RefuseDownload)
// counts as none.
std::expected<CheckResult, errors::Error> Check(const context::Context& ctx,
                                                const CheckOptions& options);

// True when latest is strictly newer than current, comparing the numbers in
// them in order; missing parts count as zero, text without digits has none.
bool NewerThan(std::string_view latest, std::string_view current);

// The version as NewerThan reads it: its numeric parts joined by dots
// ("v2.0.0-rc1" gives "2.0.0.1"), "" when it has none.
std::string ComparableVersion(std::string_view version);

// Trims white space, drops one leading "v" then one "V"; "dev" and empty
// mean no version and give "".
std::string normalizeVersion(std::string_view version);

// The runs of ASCII digits, read as numbers; a run too large for 64 bits is
// dropped.
std::vector<int64_t> numericParts(std::string_view version);

// The manifest URL used when CheckOptions names none.
std::string defaultManifestURL();

}  // namespace updater
