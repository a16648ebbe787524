// Background tasks, each on a detached thread of its own.
// They are cut off when the process ends; nothing waits for them.
#pragma once

#include <functional>

namespace tasks {

// Runs fn on a new thread named for its role (at most 15 characters, such as
// "tray-check"). When no thread can be started, logs one line and returns
// false.
bool Go(const char* name, std::function<void()> fn);

}  // namespace tasks
