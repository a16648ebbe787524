// SIGTERM, SIGINT and SIGHUP as a quit: the handler only records the signal
// and wakes the bus thread through a descriptor made once and never closed.
// Internal to the tray-icon kit.
#pragma once

namespace trayicon {

// The descriptor that turns readable at the first termination signal; -1
// until QuitOnTerminationSignals ran.
int TerminationSignalFd();

// The first termination signal received, 0 when none came. Clears the
// descriptor's readiness.
int TakeTerminationSignal();

}  // namespace trayicon
