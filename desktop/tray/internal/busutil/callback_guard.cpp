/*
 * Handles what the callback guards catch: the reporter runs first, then the log line is posted,
 * then a method call gets its error reply. The reporter and the probe are process-wide atomic
 * pointers, and null means there is none.
 */
#include "busutil/callback_guard.h"

#include <fmt/format.h>

#include <atomic>
#include <string>

#include "logger/logger.h"
#include "busutil/bus.h"
#include "busutil/names.h"

namespace busutil {

namespace {

std::atomic<FailureReporter> reporter{nullptr};
std::atomic<CallProbe> probe{nullptr};

std::string describe(const std::exception_ptr& error) {
  try {
    // An exception_ptr can't be read directly, so it is rethrown to reach what().
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "an exception of another type";
  }
}

}  // namespace

void SetFailureReporter(FailureReporter report) { reporter.store(report); }

void SetCallProbeForTest(CallProbe p) { probe.store(p); }

void ProbeCall(sd_bus_message* call) {
  if (CallProbe p = probe.load()) p(sd_bus_message_get_member(call));
}

int CallbackFailed(sd_bus_message* message, const std::exception_ptr& error) {
  if (FailureReporter report = reporter.load()) report(error);
  const std::string key = fmt::format("{}bus callback failed", names::kLogPrefix);
  logger::PostLimited(key, fmt::format("{}: {}", key, logger::Clip(describe(error), 256)));
  // The I/O and timer guards pass null, and signals expect no answer; 0 lets sd-bus carry on.
  if (message == nullptr || !sd_bus_message_is_method_call(message, nullptr, nullptr)) return 0;
  return ReplyError(message, names::kErrorFailed, "The call failed");
}

}  // namespace busutil
