// The entry of tavrin-tray: command line, logging, then the tray until quit.
#include <fmt/core.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <string_view>
#include <vector>

#include "build_config.h"
#include "flags/flags.h"
#include "helper/helper.h"
#include "logger/logger.h"
#include "observability/child_reports.h"
#include "observability/sentry.h"
#include "program.h"
#include "translations.h"
#include "trayicon/tray.h"

namespace {

void writeStderr(const std::string& text) {
  [[maybe_unused]] ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

}  // namespace

int main(int argc, char** argv) {
  // Started as its own helper: one network job, nothing of the tray.
  if (auto invocation = helper::Requested(argc, argv)) return program::runHelper(*invocation);

  // One malloc arena: the tray's short-lived threads would each leave an
  // arena of touched pages behind, and contention is nil at one thread.
  ::mallopt(M_ARENA_MAX, 1);

  flags::FlagSet flagSet(argc > 0 ? argv[0] : "tavrin-tray");
  const bool* showStatus = flagSet.Bool("status", false, "print what can show the icon, and exit");
  const bool* showVersion = flagSet.Bool("version", false, "print version and exit");
  std::vector<std::string_view> args(argv + std::min(argc, 1), argv + argc);
  std::string diagnostics;
  switch (flagSet.Parse(args, diagnostics)) {
    case flags::Outcome::Help:
      writeStderr(diagnostics);
      return 0;
    case flags::Outcome::Error:
      writeStderr(diagnostics);
      return 2;
    case flags::Outcome::Parsed:
      break;
  }
  if (*showVersion) {
    fmt::print("tavrin-tray {}\n", program::version());
    return 0;
  }
  if (*showStatus) return program::printStatus();

  // A peer that goes away mid-write must not end the program; openers get
  // the default disposition back.
  std::signal(SIGPIPE, SIG_IGN);

  // A logout's SIGTERM takes the road of "Quit Tavrin".
  trayicon::QuitOnTerminationSignals();

  if (auto err = program::configureLogging())
    logger::Log("logging setup failed: {}", err->Message());
  logger::Log("tavrin-tray {} starting on {}/{}", program::version(), buildconfig::kOS,
              buildconfig::kArch);
  program::setUpTranslations();
  trayicon::SetXEmbedHelper(program::xembedHelper(), program::xembedFirstPause());
  trayicon::SetNotificationSource("Tavrin", "tavrin-tray");
  trayicon::SetHiddenNotice(program::hiddenNotice, program::hiddenNoticeGrace());
  program::loadSettings();
  const bool reporting =
      observability::InitSentry(program::version()) && program::sendCrashReports();
  logger::Log("pid {}, crash reports {}", ::getpid(), reporting ? "on" : "off");
  program::watchSettings();
  trayicon::SetFailureReporter(observability::ReportCaught);
  // The programs the tray starts report their crashes too; the tray sends
  // what they kept as soon as one ends by a signal.
  trayicon::SetChildPrograms(observability::CrashReportEnvironment,
                             observability::SendPendingReports);

  // A crash on any thread from here on is reported by the handlers
  // InitSentry installed; the process still ends as the crash.
  program::crashForTest();
  const trayicon::TrayEnd end =
      trayicon::runTray(program::onReady, program::onExit, program::kInstanceName);
  switch (end.reason) {
    case trayicon::TrayEnd::Reason::AlreadyRunning:
      logger::Log("already running (pid {})", end.otherPid);
      writeStderr("tavrin-tray is already running\n");
      return 0;
    case trayicon::TrayEnd::Reason::StartFailed:
      // Also where the log is a file nobody reads: one line on the terminal.
      if (!end.error.empty()) writeStderr("tavrin-tray: " + end.error + "\n");
      observability::Flush();
      return 1;
    case trayicon::TrayEnd::Reason::Quit:
      break;
  }
  observability::Flush();
  return 0;
}
