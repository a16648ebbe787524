// Crash reporting to a Sentry service, set up once from the build settings
// and the environment.
//
//   observability::InitSentry(version);     // at start-up: crash handlers
//   observability::SendPendingReports();    // once the program is up
//   ... observability::ReportCaught(std::current_exception());  // at a callback's edge
//   observability::Flush();                 // before the process ends
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "errors/error.h"
#include "observability/client.h"

namespace observability {

// Sets up and binds the process-wide client and installs the crash
// handlers; false when reporting stays off (switched off, no endpoint, or
// an endpoint that doesn't parse, which logs "sentry init failed: ..."),
// and then nothing is installed and no file is ever written.
bool InitSentry(const std::string& release);

// Whether the user (or the administrator) wants crash reports: while not,
// a crash writes none and nothing is sent; the crash still ends the
// process as it would have. On until switched off.
void SetReportsWanted(bool wanted);

// Deletes, unsent, the crash reports that wait from earlier runs.
void DropPendingReports();

// Reports an exception caught at the edge of a callback at level error.
void ReportCaught(const std::exception_ptr& error);

// Waits up to 2 seconds for queued reports; false on time-out or when
// reporting is off.
bool Flush();

// Sends, in a helper process on a background task, the crash reports that
// wait from earlier runs; nothing when reporting is off or none waits.
void SendPendingReports();

// The helper's side of that job: sends what waits, as the settings of the
// environment say.
std::string ServePendingReports();

// What InitSentry reads: nullopt when reporting is off, an error when the
// endpoint doesn't parse.
std::expected<std::optional<ClientOptions>, errors::Error> optionsFromEnvironment(
    const std::string& release, const std::string& defaultDSN);

}  // namespace observability
