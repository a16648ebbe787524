/*
 * Fetches the release manifest and works out whether it announces something newer than the running
 * version. Check takes one of two paths: without keys, chunks stream from the network straight
 * into a ManifestReader; with keys, fetchSigned holds manifest and signature in memory and feeds
 * the reader after verification. Both meet at reader.Finish, after which the versions are compared
 * and the download is chosen and screened. The result is built locally, so an error returns no
 * half-filled one.
 */
#include "updater/updater.h"

#include <fmt/format.h>

#include "build_config.h"
#include "updater/manifest.h"
#include "updater/signature.h"
#include "updater/sodium_api.h"

namespace updater {

namespace {

// Gathers a whole body, refusing one larger than the limit with `tooLarge`.
httpclient::BodySink collect(std::string& body, size_t limit, std::string tooLarge) {
  // The body is captured by reference and must outlive the request. The size is tested before
  // appending, so the limit itself is allowed but not passed: with a limit of 4096 and 4000 bytes
  // held, a chunk of 100 is refused whole.
  return [&body, limit, tooLarge](std::string_view chunk)
             -> std::expected<httpclient::Flow, errors::Error> {
    if (body.size() + chunk.size() > limit) return std::unexpected(errors::Error(tooLarge));
    body.append(chunk);
    return httpclient::Flow::Continue;
  };
}

// The whole manifest and its signature beside it, by the same rules; the
// manifest goes to the reader only once its signature verifies. Gives the
// signing time.
std::expected<int64_t, errors::Error> fetchSigned(const context::Context& ctx,
                                                  const httpclient::Client& client,
                                                  const std::string& url,
                                                  const std::vector<std::string>& headers,
                                                  const CheckOptions& options,
                                                  ManifestReader& reader) {
  // No cryptography, no check: the network is not asked in vain.
  if (auto sodium = Sodium(); !sodium)
    return std::unexpected(errors::Error("manifest signature not checked: " +
                                         sodium.error().Message()));
  std::string body;
  auto response = client.Get(ctx, url, headers,
                             collect(body, ManifestReader::kMaxBytes, "update manifest too large"));
  if (!response) return std::unexpected(response.error());
  if (response->Status < 200 || response->Status > 299)
    return std::unexpected(
        errors::Error(fmt::format("update check failed: HTTP {}", response->Status)));
  std::string signature;
  // Kept in a variable because the text is also compared below, to tell an oversized signature
  // from a request that failed.
  const std::string tooLarge =
      fmt::format("manifest signature unreadable: larger than {} bytes", kMaxSignatureBytes);
  // The same user agent; no JSON is asked for.
  auto signed_ = client.Get(ctx, url + ".minisig", {headers.back()},
                            collect(signature, kMaxSignatureBytes, tooLarge));
  if (!signed_) {
    if (signed_.error().Message() == tooLarge) return std::unexpected(signed_.error());
    return std::unexpected(errors::Error::Wrap("manifest signature missing", signed_.error()));
  }
  // A plain 404 gets the bare message; other statuses outside 200 to 299 are named in theirs.
  if (signed_->Status == 404) return std::unexpected(errors::Error("manifest signature missing"));
  if (signed_->Status < 200 || signed_->Status > 299)
    return std::unexpected(
        errors::Error(fmt::format("manifest signature missing: HTTP {}", signed_->Status)));
  // Verification runs over the body as gathered, before any JSON decoding, because the signature
  // covers exact bytes.
  auto signedAt = VerifyManifest(body, signature, options.TrustedKeys, options.LastAccepted);
  if (!signedAt) return std::unexpected(signedAt.error());
  if (auto fed = reader.Feed(body); !fed) return std::unexpected(fed.error());
  return *signedAt;
}

}  // namespace

std::string defaultManifestURL() {
  return fmt::format("https://{}/latest.json", buildconfig::kReleaseHost);
}

std::expected<CheckResult, errors::Error> Check(const context::Context& ctx,
                                                const CheckOptions& options) {
  const std::string current = normalizeVersion(options.CurrentVersion);
  // With no usable current version there is nothing to compare, so this is an empty success and no
  // request is made.
  if (current.empty()) return CheckResult{};

  const std::string url = options.ManifestURL.empty() ? defaultManifestURL() : options.ManifestURL;
  // Built even when the caller brings a client, so that the reference below can bind to either and
  // stay valid to the end of the call.
  const httpclient::Client defaultClient({.Timeout = std::chrono::seconds(8)});
  const httpclient::Client& client = options.HTTPClient ? *options.HTTPClient : defaultClient;
  CheckResult result;

  ManifestReader reader;
  // The user agent must stay last: fetchSigned sends headers.back() as the sole header of the
  // signature request.
  const std::vector<std::string> headers = {"Accept: application/json",
                                            "User-Agent: Tavrin-Tray/" + current};
  if (options.TrustedKeys.empty()) {
    auto response = client.Get(ctx, url, headers,
                               [&reader](std::string_view chunk) { return reader.Feed(chunk); });
    if (!response) return std::unexpected(response.error());
    // Tested before Finish, so an error page is reported by its HTTP status and not as a manifest
    // that can't be decoded.
    if (response->Status < 200 || response->Status > 299)
      return std::unexpected(
          errors::Error(fmt::format("update check failed: HTTP {}", response->Status)));
  } else {
    auto signedAt = fetchSigned(ctx, client, url, headers, options, reader);
    if (!signedAt) return std::unexpected(signedAt.error());
    result.SignedAt = *signedAt;
  }

  auto manifest = reader.Finish();
  if (!manifest) return std::unexpected(manifest.error());
  const std::string latest = normalizeVersion(manifest->Version);
  // A version of blanks or "dev" normalizes to nothing and counts as missing too.
  if (latest.empty()) return std::unexpected(errors::Error("update manifest missing version"));

  result.Version = latest;
  // Version is already set here, so a caller learns the published version even when it isn't
  // newer.
  if (!NewerThan(latest, current)) return result;
  result.Available = true;
  result.DownloadURL = ChooseDownload(*manifest, options.OS.empty() ? buildconfig::kOS : options.OS,
                                      options.Arch.empty() ? buildconfig::kArch : options.Arch);
  // A refused download leaves Available true and moves the reason to RefusedDownload. The test for
  // an empty URL keeps a manifest without a download from being reported as a refusal.
  if (auto refusal = RefuseDownloadFrom(url, result.DownloadURL);
      refusal && !result.DownloadURL.empty()) {
    result.DownloadURL.clear();
    result.RefusedDownload = *refusal;
  }
  result.ReleaseNotesURL = manifest->ReleaseNotesURL;
  return result;
}

}  // namespace updater
