// No exception unwinds into sd-bus: every callback the kit hands to sd-bus
// runs inside a guard that catches it, answers a method call with
// org.freedesktop.DBus.Error.Failed and hands the exception to the failure
// reporter.
//
//   sd_bus_add_object(bus, &slot, path, Guarded<HandleMenuCall>, this);
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <exception>

namespace busutil {

// Receives each exception a bus callback let out, after the caller got
// org.freedesktop.DBus.Error.Failed; the program goes on. Set before the
// loop runs.
using FailureReporter = void (*)(const std::exception_ptr& error);
void SetFailureReporter(FailureReporter report);

// Test seam: runs before each call to an object guarded by GuardedObject,
// with the call's member name; what it throws fails the call as an
// exception in the handler would.
using CallProbe = void (*)(const char* member);
void SetCallProbeForTest(CallProbe probe);

// The handling of an exception a bus callback let out: for a method call,
// the Failed answer; the report and one log line in every case. Gives what
// the callback gives sd-bus.
int CallbackFailed(sd_bus_message* message, const std::exception_ptr& error);

// Runs before each call to one of the kit's objects (test seam).
void ProbeCall(sd_bus_message* call);

template <sd_bus_message_handler_t Handler>
int Guarded(sd_bus_message* message, void* userdata, sd_bus_error* error) noexcept {
  try {
    return Handler(message, userdata, error);
  } catch (...) {
    return CallbackFailed(message, std::current_exception());
  }
}

// An object's handler, with the test probe before it.
template <sd_bus_message_handler_t Handler>
int GuardedObject(sd_bus_message* call, void* userdata, sd_bus_error* error) noexcept {
  try {
    ProbeCall(call);
    return Handler(call, userdata, error);
  } catch (...) {
    return CallbackFailed(call, std::current_exception());
  }
}

template <sd_event_io_handler_t Handler>
int GuardedIo(sd_event_source* source, int fd, uint32_t events, void* userdata) noexcept {
  try {
    return Handler(source, fd, events, userdata);
  } catch (...) {
    return CallbackFailed(nullptr, std::current_exception());
  }
}

template <sd_event_time_handler_t Handler>
int GuardedTimer(sd_event_source* source, uint64_t usec, void* userdata) noexcept {
  try {
    return Handler(source, usec, userdata);
  } catch (...) {
    return CallbackFailed(nullptr, std::current_exception());
  }
}

}  // namespace busutil
