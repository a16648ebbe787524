// What a crash report says about an exception: its type and message, and
// those of the errors it wraps.
#pragma once

#include <exception>
#include <string>
#include <vector>

#include "observability/crash_report.h"

namespace observability {

struct ExceptionChain {
  struct Link {
    std::string Type;
    std::string Value;
  };
  // A std::exception and the errors nested in it, innermost first, as
  // Sentry orders them.
  std::vector<Link> Links;
  // For anything thrown that is not a std::exception: the thrown text, or a
  // sentence naming its type.
  std::string Message;

  // The links as the report writer takes them; valid while this lives.
  std::vector<ExceptionValue> Values() const;
};

// Describes the exception; no exception at all is a message too.
ExceptionChain DescribeException(const std::exception_ptr& crash);

}  // namespace observability
