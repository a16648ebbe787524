// Collects finished child processes so none lingers as a defunct entry.
#pragma once

#include <sys/types.h>

namespace openurl {

// Waits for the child in the background and collects it when it ends. One
// thread serves every child; it exists only while some child runs.
void CollectWhenDone(pid_t pid);

}  // namespace openurl
