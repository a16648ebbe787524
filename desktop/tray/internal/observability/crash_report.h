// Crash reports written as Sentry envelopes into a fixed buffer, with no
// allocation, lock or stdio: the same writer serves a signal handler, the
// terminate handler and a caught exception.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstddef>

#include "observability/native_stack.h"

namespace observability {

struct ExceptionValue {
  const char* Type = "";
  const char* Value = "";
};

struct CrashReport {
  const char* Level = "fatal";
  const char* Mechanism = "generic";  // how it was caught: "signalhandler", "terminate", ...
  bool Handled = false;
  // The exception and the errors it wraps, innermost first; or a message
  // when the crash is not an exception.
  const ExceptionValue* Exceptions = nullptr;
  size_t ExceptionCount = 0;
  const char* Message = nullptr;
  int Signal = 0;  // with its si_code, for a signal
  int SignalCode = 0;
  const native::Frame* Frames = nullptr;  // innermost first
  size_t FrameCount = 0;
  pid_t ThreadID = 0;
  const char* ThreadName = "";
};

// Set once, before any report: what every report carries. The texts must
// outlive the process's reports.
void SetReportContext(const char* release, const char* environment);

// The largest report kept or sent.
inline constexpr size_t kMaxReportSize = 256 * 1024;

// Writes the envelope of one report into out. Gives its length, or 0 when
// even the report without frames and images does not fit. eventID receives
// the event's id (33 bytes with the terminating NUL). Async-signal-safe.
size_t WriteEnvelope(const CrashReport& report, char* out, size_t capacity, char* eventID);

// The value of a signal's report: its description, with the address that
// faulted when the kernel raised it for a fault ("Segmentation fault at
// address 0x0"). Async-signal-safe.
void DescribeSignal(const siginfo_t& info, char* out, size_t size);

// The signal's name ("SIGSEGV"); "" for others.
const char* SignalName(int signal);

}  // namespace observability
