/*
 * Carries one HTTP post over to another process and its outcome back. PostInHelper packs the
 * address, header lines, body and time-out into four fields and runs a helper on them; ServeReport
 * unpacks the same four in the same order, posts them and answers with two: "ok" and the status,
 * or "error" and a message. A field is known only by its position, so both sides must change
 * together.
 */
#include "observability/report_job.h"

#include <fmt/format.h>

#include <charconv>

#include "build_config.h"
#include "helper/helper.h"
#include "httpclient/httpclient.h"
#include "observability/child_reports.h"

namespace observability {

namespace {

// A crash of the sender keeps its report for the next start.
helper::Job reportJob() {
  return {.Job = "send-report",
          .Name = "report sender",
          .MaxAnswer = 4096,
          .Added = CrashReportEnvironment()};
}

// The headers travel as one field: "A: 1" and "B: 2" become "A: 1\nB: 2", which splitLines undoes.
// A header with a newline of its own would arrive as two.
std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    lines.emplace_back(text.substr(0, end));
    // The last line may lack a newline: end is npos then, and end + 1 would wrap to 0, remove
    // nothing and loop for ever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return lines;
}

// Reads the leading digits, so "200x" gives 200; text without a number gives 0.
long long number(std::string_view text) {
  long long value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

}  // namespace

std::vector<std::string> EnvelopeHeaders(const DSN& dsn) {
  return {
      "Content-Type: application/x-sentry-envelope",
      fmt::format(
          "X-Sentry-Auth: Sentry sentry_version=7, sentry_client=tavrin-tray/{}, sentry_key={}",
          buildconfig::kVersion, dsn.PublicKey),
  };
}

std::expected<long, errors::Error> PostInHelper(const context::Context& ctx, const std::string& url,
                                                const std::vector<std::string>& headers,
                                                std::string_view body,
                                                std::chrono::milliseconds timeout) {
  auto answer =
      helper::Run(ctx, reportJob(),
                  helper::Encode({url, joinLines(headers), body, std::to_string(timeout.count())}));
  if (!answer) return std::unexpected(answer.error());
  auto fields = helper::Decode(*answer);
  // Must come before the shape check below, which would replace the helper's own message with
  // "answer malformed".
  if (fields && fields->size() == 2 && (*fields)[0] == "error")
    return std::unexpected(errors::Error((*fields)[1]));
  if (!fields || fields->size() != 2 || (*fields)[0] != "ok")
    return std::unexpected(errors::Error(reportJob().Name + " answer malformed"));
  return static_cast<long>(number((*fields)[1]));
}

std::string ServeReport(std::string_view request) {
  auto fields = helper::Decode(request);
  if (!fields || fields->size() != 4) return helper::Encode({"error", "bad report request"});
  const auto& f = *fields;
  const httpclient::Client client({.Timeout = std::chrono::milliseconds(number(f[3]))});
  const context::Context ctx;
  auto response = client.Post(ctx, f[0], splitLines(f[1]), f[2]);
  if (!response) return helper::Encode({"error", response.error().Message()});
  // A response with any status is "ok" here; judging the number is left to PostInHelper's caller.
  return helper::Encode({"ok", std::to_string(response->Status)});
}

}  // namespace observability
