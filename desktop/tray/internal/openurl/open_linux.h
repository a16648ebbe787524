// Hands a web address to the desktop's opener program, "xdg-open".
#pragma once

#include <functional>
#include <string>

#include "errors/error.h"

namespace openurl {

// Starts "xdg-open" from the search path with the URL as its one argument,
// byte for byte, without a shell, and returns as soon as it runs. Its
// standard streams are the null device. When it ends, onEnd (when set) gets
// its wait status on another thread.
errors::Status Open(const std::string& url, std::function<void(int status)> onEnd = {});

}  // namespace openurl
