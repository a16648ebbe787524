// The program started as its own helper: one network job, then exit.
#include <unistd.h>

#include "helper/helper.h"
#include "observability/child_reports.h"
#include "observability/report_job.h"
#include "observability/sentry.h"
#include "program.h"

namespace program {

namespace {

// The largest request a job takes: a crash report with room to spare.
constexpr size_t kMaxRequest = 2 << 20;

void writeError(std::string_view text) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int runHelper(const helper::Invocation& invocation) {
  // Only the program starts its helper: never by hand, never an unknown job.
  const std::string& job = invocation.Job;
  if (job != "check-update" && job != "send-report" && job != "send-pending") {
    writeError("tavrin-tray: unknown helper job\n");
    return 2;
  }
  if (::isatty(STDIN_FILENO)) {
    writeError("tavrin-tray: --internal-helper is for the program's own use\n");
    return 2;
  }
  if (!helper::EnterChild(invocation)) return 1;
  // A crash in the job is reported, when the tray said so.
  observability::InitChildCrashReports("helper");
  auto request = helper::ReadRequest(kMaxRequest);
  if (!request) return 1;
  failHelperForTest(invocation.Job);
  std::string answer;
  if (invocation.Job == "check-update") {
    answer = serveCheck(*request);
  } else if (invocation.Job == "send-report") {
    answer = observability::ServeReport(*request);
  } else {
    answer = observability::ServePendingReports();
  }
  return helper::WriteAnswer(answer) ? 0 : 1;
}

}  // namespace program
