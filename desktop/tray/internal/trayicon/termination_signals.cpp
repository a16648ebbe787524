#include "trayicon/termination_signals.h"

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "trayicon/tray.h"

namespace trayicon {

namespace {

std::atomic<int> signalFd{-1};
std::atomic<int> received{0};

// Async-signal-safe: an atomic exchange and a write. The second signal,
// during the exit or before it, ends the process as the signal's default.
void onTerminationSignal(int signal) {
  int none = 0;
  if (!received.compare_exchange_strong(none, signal)) {
    ::signal(signal, SIG_DFL);
    ::raise(signal);
    return;
  }
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(signalFd.load(), &one, sizeof one);
}

}  // namespace

void QuitOnTerminationSignals() {
  if (signalFd.load() >= 0) return;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return;  // the signals keep their default: the process ends
  signalFd.store(fd);
  struct sigaction action {};
  action.sa_handler = onTerminationSignal;
  action.sa_flags = SA_RESTART;
  sigemptyset(&action.sa_mask);
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

int TerminationSignalFd() { return signalFd.load(); }

int TakeTerminationSignal() {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(signalFd.load(), &count, sizeof count);
  return received.load();
}

}  // namespace trayicon
