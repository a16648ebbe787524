// The program started as its own helper: one network job, then exit.
#include <unistd.h>

#include "helper/helper.h"
#include "observability/report_job.h"
#include "observability/sentry.h"
#include "program.h"

namespace program {

namespace {

// The largest request a job takes: a crash report with room to spare.
constexpr size_t kMaxRequest = 2 << 20;

}  // namespace

int runHelper(const helper::Invocation& invocation) {
  if (!helper::EnterChild(invocation)) return 1;
  auto request = helper::ReadRequest(kMaxRequest);
  if (!request) return 1;
  failHelperForTest();
  std::string answer;
  if (invocation.Job == "check-update") {
    answer = serveCheck(*request);
  } else if (invocation.Job == "send-report") {
    answer = observability::ServeReport(*request);
  } else if (invocation.Job == "send-pending") {
    answer = observability::ServePendingReports();
  } else {
    return 1;
  }
  return helper::WriteAnswer(answer) ? 0 : 1;
}

}  // namespace program
