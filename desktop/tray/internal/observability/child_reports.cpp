/*
 * Carries the crash report settings from the tray to the programs it starts, as NAME=value strings
 * in their environment. In the tray, SetChildReports stores the values and CrashReportEnvironment
 * renders them for each start; in the child, InitChildCrashReports reads the same names back, sets
 * up the report state and installs the handlers last.
 */
#include "observability/child_reports.h"

#include <cstdlib>

#include "observability/crash_handler.h"
#include "observability/crash_report.h"
#include "observability/pending_reports.h"
#include "observability/system_context.h"

namespace observability {

namespace {

constexpr const char* kDir = "TAVRIN_CRASH_REPORTS";
constexpr const char* kRelease = "TAVRIN_CRASH_RELEASE";
constexpr const char* kEnvironment = "TAVRIN_CRASH_ENVIRONMENT";

// What the tray set, for its children; empty while they report nothing.
struct ForChildren {
  std::string dir, release, environment;
};
ForChildren& forChildren() {
  // Never deleted, so the settings stay usable while other static objects are destroyed.
  static auto* f = new ForChildren;
  return *f;
}

}  // namespace

void SetChildReports(std::string dir, std::string release, std::string environment) {
  forChildren() = {std::move(dir), std::move(release), std::move(environment)};
}

std::vector<std::string> CrashReportEnvironment() {
  const ForChildren& f = forChildren();
  if (f.dir.empty() || !CrashReportsWanted()) return {};
  return {std::string(kDir) + "=" + f.dir, std::string(kRelease) + "=" + f.release,
          std::string(kEnvironment) + "=" + f.environment};
}

bool InitChildCrashReports(const char* process) {
  const char* dir = std::getenv(kDir);
  // An empty value counts as unset, so a child without a folder installs no handlers.
  if (dir == nullptr || *dir == '\0') return false;
  const char* release = std::getenv(kRelease);
  const char* environment = std::getenv(kEnvironment);
  // The environment's own strings live as long as the process.
  SetReportContext(release ? release : "", environment ? environment : "");
  SetPendingDir(dir);
  PrepareSystemContext(process);
  return InstallCrashHandlers(/*startSender=*/false);
}

}  // namespace observability
