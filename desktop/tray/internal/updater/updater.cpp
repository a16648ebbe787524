#include "updater/updater.h"

#include <fmt/format.h>

#include "build_config.h"
#include "updater/manifest.h"

namespace updater {

std::string defaultManifestURL() {
  return fmt::format("https://{}/latest.json", buildconfig::kReleaseHost);
}

std::expected<CheckResult, errors::Error> Check(const context::Context& ctx,
                                                const CheckOptions& options) {
  const std::string current = normalizeVersion(options.CurrentVersion);
  if (current.empty()) return CheckResult{};

  const std::string url = options.ManifestURL.empty() ? defaultManifestURL() : options.ManifestURL;
  const httpclient::Client defaultClient({.Timeout = std::chrono::seconds(8)});
  const httpclient::Client& client = options.HTTPClient ? *options.HTTPClient : defaultClient;

  ManifestReader reader;
  auto response =
      client.Get(ctx, url, {"Accept: application/json", "User-Agent: Tavrin-Tray/" + current},
                 [&reader](std::string_view chunk) { return reader.Feed(chunk); });
  if (!response) return std::unexpected(response.error());
  if (response->Status < 200 || response->Status > 299)
    return std::unexpected(
        errors::Error(fmt::format("update check failed: HTTP {}", response->Status)));

  auto manifest = reader.Finish();
  if (!manifest) return std::unexpected(manifest.error());
  const std::string latest = normalizeVersion(manifest->Version);
  if (latest.empty()) return std::unexpected(errors::Error("update manifest missing version"));

  CheckResult result;
  result.Version = latest;
  if (!NewerThan(latest, current)) return result;
  result.Available = true;
  result.DownloadURL = ChooseDownload(*manifest, options.OS.empty() ? buildconfig::kOS : options.OS,
                                      options.Arch.empty() ? buildconfig::kArch : options.Arch);
  if (auto refusal = RefuseDownloadFrom(url, result.DownloadURL);
      refusal && !result.DownloadURL.empty()) {
    result.DownloadURL.clear();
    result.RefusedDownload = *refusal;
  }
  result.ReleaseNotesURL = manifest->ReleaseNotesURL;
  return result;
}

}  // namespace updater
