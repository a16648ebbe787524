// Hands a web address to the desktop's opener program, "xdg-open".
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "errors/error.h"

namespace openurl {

// Starts "xdg-open" from the search path with the URL as its one argument,
// byte for byte, without a shell, and returns as soon as it runs. Its
// standard streams are the null device. When it ends, onEnd (when set) gets
// its wait status on another thread. It gets our environment without a
// startup or activation token of its own (one of the program's start would
// be stale); with activationToken, both name that token, so the desktop
// brings the opened page to the front.
errors::Status Open(const std::string& url, std::function<void(int status)> onEnd = {},
                    const std::optional<std::string>& activationToken = std::nullopt);

}  // namespace openurl
