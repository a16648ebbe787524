// Reports of crashes in any thread: the six crash signals, std::terminate
// (an exception nobody caught), and exceptions caught at the edge of a
// callback. A fatal report is stored as a pending report and a helper
// process is started at once to send it; the process then dies as it would
// have without reporting.
#pragma once

#include <exception>
#include <string>

namespace observability {

// Installs the handlers of SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE and
// SIGSEGV (each on an alternate stack, which every thread gets from now on)
// and the terminate handler. SetReportContext and SetPendingDir must have
// been called. With startSender, a crash starts this executable as the
// sender of the report it kept. False when a handler could not be installed.
bool InstallCrashHandlers(bool startSender = true);

// Whether a crash writes a report; read by the crash path, so a plain
// atomic. On until switched off.
void SetCrashReportsWanted(bool wanted);
bool CrashReportsWanted();

// The envelope of a report at level error for an exception caught at the
// edge of a callback, with the stack of the thread where it was caught.
std::string CaughtExceptionEnvelope(const std::exception_ptr& error);

}  // namespace observability
