/*
 * Message text is built in full at construction, while the system code stays on the error that met
 * it and is looked up through the cause chain.
 */
#include "errors/error.h"

#include <cstring>

namespace errors {

namespace {
std::string systemReason(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  return ::strerror_r(err, buf, sizeof buf);
}
}  // namespace

Error Error::System(std::string_view op, std::string_view path, int err) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += systemReason(err);
  Error e(std::move(message));
  e.code_ = std::error_code(err, std::generic_category());
  return e;
}

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

// The outermost non-zero code wins; Wrap sets none, so the search goes on into the cause. A chain
// without a code gives zero, which tests false.
std::error_code Error::Code() const {
  if (code_) return code_;
  return cause_ ? cause_->Code() : std::error_code{};
}

bool Error::Is(std::errc code) const { return Code() == std::make_error_condition(code); }

}  // namespace errors
