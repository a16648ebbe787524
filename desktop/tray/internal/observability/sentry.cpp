#include "observability/sentry.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "build_config.h"
#include "helper/helper.h"
#include "httpclient/httpclient.h"
#include "logger/logger.h"
#include "observability/child_reports.h"
#include "observability/crash_handler.h"
#include "observability/crash_report.h"
#include "observability/pending_reports.h"
#include "observability/report_job.h"
#include "observability/system_context.h"
#include "osutil/osutil.h"
#include "paths/paths.h"
#include "tasks/tasks.h"

namespace observability {

namespace {

constexpr std::chrono::seconds kFlushTimeout{2};
constexpr std::chrono::seconds kSendTimeout{30};
// Ten reports, each within the send time-out.
constexpr std::chrono::seconds kPendingDeadline{10 * 30};

// Each waiting report's outcome comes back: ten at most, their texts
// clipped. A crash of the sender keeps its report for the next start.
helper::Job pendingJob() {
  return {.Job = "send-pending",
          .Name = "report sender",
          .MaxAnswer = 64 * 1024,
          .Added = CrashReportEnvironment()};
}
constexpr size_t kMaxReason = 256;

// "crash report ID from 2026/12/17 14:08:58 sent"
std::string describe(const ReportOutcome& o) {
  std::string when = logger::Header(o.CrashTime, 0, false);
  if (!when.empty()) when.pop_back();
  return fmt::format("crash report {} from {} {}", o.EventID, when,
                     logger::Clip(o.Outcome, kMaxReason));
}

// In the temporary-directory fallback the folder must be this user's own:
// a report is never written to, nor deleted from, a folder of someone
// else's choosing.
errors::Status preparePendingDir() {
  if (!paths::LogDirInTempDir()) return std::nullopt;
  if (auto err = paths::PrepareStateDir("state directory", paths::LogDir())) return err;
  return paths::PrepareStateDir("pending reports directory", paths::PendingReportsDir());
}

// Bound once by InitSentry and never freed: the process ends after the
// final flush, and the worker may still be sending then.
std::atomic<ReportClient*> bound{nullptr};

}  // namespace

std::expected<std::optional<ClientOptions>, errors::Error> optionsFromEnvironment(
    const std::string& release, const std::string& defaultDSN) {
  const char* disable = std::getenv("TAVRIN_DISABLE_SENTRY");
  if (disable != nullptr && std::strcmp(disable, "1") == 0) return std::nullopt;
  std::string dsn = osutil::Getenv("SENTRY_DSN");
  if (dsn.empty()) dsn = defaultDSN;
  if (dsn.empty()) return std::nullopt;
  std::string environment = osutil::Getenv("ENVIRONMENT");
  if (environment.empty()) environment = "release";
  auto endpoint = ParseDSN(dsn);
  if (!endpoint) return std::unexpected(endpoint.error());
  return ClientOptions{.Endpoint = *endpoint,
                       .Context = {.Release = release, .Environment = environment}};
}

bool InitSentry(const std::string& release) {
  auto options = optionsFromEnvironment(release, buildconfig::kDefaultDSN);
  if (!options) {
    logger::Log("sentry init failed: {}", options.error().Message());
    return false;
  }
  if (!*options) return false;
  auto* client = new ReportClient(std::move(**options));
  const EventContext& context = client->Context();
  SetReportContext(context.Release.c_str(), context.Environment.c_str());
  PrepareSystemContext("tray");
  if (auto err = preparePendingDir()) {
    logger::Log("crash reports will not be stored: {}", err->Message());
  } else {
    SetPendingDir(paths::PendingReportsDir());
    SetChildReports(paths::PendingReportsDir(), context.Release, context.Environment);
  }
  bound.store(client);
  InstallCrashHandlers();
  return true;
}

void SetReportsWanted(bool wanted) { SetCrashReportsWanted(wanted); }

void DropPendingReports() {
  if (int dropped = DropPending(paths::PendingReportsDir()); dropped > 0)
    logger::Log("crash reports not wanted: {} deleted unsent", dropped);
}

void ReportCaught(const std::exception_ptr& error) {
  ReportClient* client = bound.load();
  if (client == nullptr || !error || !CrashReportsWanted()) return;
  client->Capture(CaughtExceptionEnvelope(error));
}

bool Flush() {
  ReportClient* client = bound.load();
  return client != nullptr && client->Flush(kFlushTimeout);
}

void SendPendingReports() {
  if (bound.load() == nullptr || !CrashReportsWanted() || !AnyPending(paths::PendingReportsDir()))
    return;
  tasks::Go("tray-report", [] {
    const auto ctx = context::Context::WithTimeout(kPendingDeadline);
    // What could not be sent waits for the next start.
    auto answer = helper::Run(ctx, pendingJob(), "");
    if (!answer) {
      logger::Log("crash reports not sent: {}", answer.error().Message());
      return;
    }
    auto fields = helper::Decode(*answer);
    if (!fields || fields->empty() || (*fields)[0] != "ok") return;
    for (size_t i = 1; i < fields->size(); ++i) logger::Log("{}", logger::Clip((*fields)[i], 512));
  });
}

std::string ServePendingReports() {
  auto options = optionsFromEnvironment("", buildconfig::kDefaultDSN);
  if (!options || !*options || preparePendingDir()) return helper::Encode({"ok"});
  const DSN endpoint = (*options)->Endpoint;
  const httpclient::Client client({.Timeout = kSendTimeout});
  std::vector<std::string> lines;
  DeliverPending(
      paths::PendingReportsDir(),
      [&](std::string_view envelope) {
        const context::Context ctx;
        auto response =
            client.Post(ctx, endpoint.EnvelopeURL(), EnvelopeHeaders(endpoint), envelope);
        if (!response) return std::expected<long, errors::Error>(std::unexpected(response.error()));
        return std::expected<long, errors::Error>(response->Status);
      },
      {}, [&](const ReportOutcome& outcome) { lines.push_back(describe(outcome)); });
  // One line for each report, for the tray's log.
  std::string answer = helper::Encode({"ok"});
  for (const std::string& line : lines) answer += helper::Encode({line});
  return answer;
}

}  // namespace observability
