// Where an exception was thrown: the C++ runtime's throw entry point is
// wrapped at link time (-Wl,--wrap=__cxa_throw), and the stack of each
// throw is kept for its thread, so that a report of an exception nobody
// caught shows where it began, not where it ended.
#pragma once

#include <cstddef>
#include <exception>

#include "observability/native_stack.h"

namespace observability {

// The stack where the exception was thrown, innermost first, when it was the
// last one thrown on this thread; else 0. Async-signal-safe.
size_t ThrownAt(const std::exception_ptr& error, native::Frame* out, size_t max);

}  // namespace observability
