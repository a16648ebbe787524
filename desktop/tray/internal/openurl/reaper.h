// Collects finished child processes so none lingers as a defunct entry.
#pragma once

#include <sys/types.h>

#include <functional>

namespace openurl {

// Given the wait status of a child that has ended, on the reaper's thread.
using EndHandler = std::function<void(int status)>;

// Waits for the child in the background and collects it when it ends, then
// hands its status to onEnd (when set). One thread serves every child; it
// exists only while some child runs.
void CollectWhenDone(pid_t pid, EndHandler onEnd = {});

}  // namespace openurl
