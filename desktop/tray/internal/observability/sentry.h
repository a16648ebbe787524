// Crash reporting to a Sentry service, set up once from the build settings
// and the environment.
//
//   observability::InitSentry(version);     // at start-up
//   ... observability::Recover(std::current_exception());  // a crash unwinds
//   observability::Flush();                 // before the process ends
#pragma once

#include <exception>
#include <expected>
#include <optional>
#include <string>

#include "errors/error.h"
#include "observability/client.h"

namespace observability {

// Sets up and binds the process-wide client; false when reporting stays off
// (switched off, no endpoint, or an endpoint that doesn't parse, which logs
// "sentry init failed: ...").
bool InitSentry(const std::string& release);

// Reports the crash at level fatal and waits up to 2 seconds for delivery.
void Recover(const std::exception_ptr& crash);

// Waits up to 2 seconds for queued reports; false on time-out or when
// reporting is off.
bool Flush();

// What InitSentry reads: nullopt when reporting is off, an error when the
// endpoint doesn't parse.
std::expected<std::optional<ClientOptions>, errors::Error> optionsFromEnvironment(
    const std::string& release, const std::string& defaultDSN);

}  // namespace observability
