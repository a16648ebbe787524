// The manifest check runs in a helper process: the tray hands it the check's
// options and reads back the result, or the error, as the check gave it.
#include <fmt/format.h>

#include <charconv>
#include <mutex>
#include <optional>

#include "helper/helper.h"
#include "program.h"
#include "logger/logger.h"
#include "observability/child_reports.h"
#include "observability/sentry.h"
#include "updater/manifest.h"
#include "updater/signature.h"

namespace program {

namespace {

// Every field of a result comes from a manifest of at most 1 MiB.
constexpr size_t kMaxCheckAnswer = updater::ManifestReader::kMaxBytes + 4096;
// The checker gets what a TLS client needs of the environment and no more:
// never the crash reports' DSN, nor anyone's tokens.
helper::Job checkJob() {
  std::vector<std::string> variables = {
      "http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",   "no_proxy",
      "NO_PROXY",   "all_proxy",  "ALL_PROXY",   "SSL_CERT_FILE", "SSL_CERT_DIR",
      "HOME",       "LANG",       "LANGUAGE",    "LC_*",          "TZ"};
  for (const std::string& v : helperTestVariables()) variables.push_back(v);
  // A crash of the checker keeps its report where the tray's wait.
  return {.Job = "check-update",
          .Name = "checker",
          .MaxAnswer = kMaxCheckAnswer,
          .Variables = std::move(variables),
          .Added = observability::CrashReportEnvironment()};
}

std::expected<updater::CheckResult, errors::Error> decodeResult(std::string_view answer) {
  auto fields = helper::Decode(answer);
  if (fields && fields->size() == 2 && (*fields)[0] == "error")
    return std::unexpected(errors::Error((*fields)[1]));
  if (!fields || fields->size() != 7 || (*fields)[0] != "ok")
    return std::unexpected(errors::Error("checker answer malformed"));
  const auto& f = *fields;
  const std::optional<int64_t> signedAt = parseSeconds(f[6]);
  if (!signedAt) return std::unexpected(errors::Error("checker answer malformed"));
  return updater::CheckResult{.Available = f[1] == "1",
                              .Version = f[2],
                              .DownloadURL = f[3],
                              .RefusedDownload = f[5],
                              .ReleaseNotesURL = f[4],
                              .SignedAt = *signedAt};
}

// Said once a run: a build without keys announces what TLS alone vouches for.
void sayUnsignedOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    logger::Log("manifest signatures not checked: no key built in");
  });
}

}  // namespace

std::optional<int64_t> parseSeconds(std::string_view text) {
  int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::expected<updater::CheckResult, errors::Error> checkInHelper(
    const context::Context& ctx, const updater::CheckOptions& options) {
  // Nothing to check: no reason to start anything.
  if (updater::normalizeVersion(options.CurrentVersion).empty()) return updater::CheckResult{};
  const std::string url =
      options.ManifestURL.empty() ? updater::defaultManifestURL() : options.ManifestURL;
  std::string deadline;
  if (auto d = ctx.Deadline())
    deadline = std::to_string(
        std::chrono::ceil<std::chrono::milliseconds>(*d - context::Context::Clock::now()).count());
  if (manifestKeys().empty()) sayUnsignedOnce();
  auto answer = helper::Run(ctx, checkJob(),
                            helper::Encode({url, options.CurrentVersion, options.OS, options.Arch,
                                            deadline, std::to_string(options.LastAccepted)}));
  if (!answer) {
    // A checker that crashed kept its report: it goes out now.
    observability::SendPendingReports();
    // The deadline or a quit ended the exchange: said as the client says it.
    if (ctx.Err())
      return std::unexpected(errors::Error(fmt::format("GET {}: {}", url, ctx.Err()->Message())));
    return std::unexpected(answer.error());
  }
  auto result = decodeResult(*answer);
  // The helper is a boundary: what it names for the opener is checked here
  // again, by the same rule, whatever the helper says.
  if (result && !result->DownloadURL.empty()) {
    if (auto refusal = updater::RefuseDownloadFrom(url, result->DownloadURL)) {
      result->DownloadURL.clear();
      result->RefusedDownload = *refusal;
    }
  }
  return result;
}

std::string serveCheck(std::string_view request) {
  auto fields = helper::Decode(request);
  if (!fields || fields->size() != 6) return helper::Encode({"error", "bad check request"});
  const auto& f = *fields;
  const std::optional<int64_t> lastAccepted = parseSeconds(f[5]);
  if (!lastAccepted) return helper::Encode({"error", "bad check request"});
  auto keys = updater::ParseTrustedKeys(manifestKeys());
  if (!keys) return helper::Encode({"error", keys.error().Message()});
  long long deadlineMs = 0;
  const bool hasDeadline =
      !f[4].empty() &&
      std::from_chars(f[4].data(), f[4].data() + f[4].size(), deadlineMs).ec == std::errc();
  const context::Context ctx =
      hasDeadline ? context::Context::WithTimeout(std::chrono::milliseconds(deadlineMs))
                  : context::Context();
  auto result = updater::Check(ctx, {.ManifestURL = f[0],
                                     .CurrentVersion = f[1],
                                     .OS = f[2],
                                     .Arch = f[3],
                                     .TrustedKeys = std::move(*keys),
                                     .LastAccepted = *lastAccepted});
  if (!result) return helper::Encode({"error", result.error().Message()});
  return helper::Encode({"ok", result->Available ? "1" : "0", result->Version, result->DownloadURL,
                         result->ReleaseNotesURL, result->RefusedDownload,
                         std::to_string(result->SignedAt)});
}

}  // namespace program
