// Error values: ordinary failures are returned, never thrown.
//
// An Error carries its message, the system error code when the failure came
// from the operating system, and the cause it wraps, so a caller can still
// recognise the cause behind a prefix ("locate self exe: " + cause).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace errors {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "op path: reason" for a failed system call; keeps errno as the code.
  static Error System(std::string_view op, std::string_view path, int err);

  // "prefix: cause" that keeps the cause (and its system code) recognisable.
  static Error Wrap(std::string_view prefix, const Error& cause);

  const std::string& Message() const { return message_; }
  std::error_code Code() const;
  const Error* Cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the given errno.
  bool Is(std::errc code) const;

 private:
  std::string message_;
  std::error_code code_;
  std::shared_ptr<const Error> cause_;
};

// The result of an operation that has nothing to return but may fail.
using Status = std::optional<Error>;

}  // namespace errors
