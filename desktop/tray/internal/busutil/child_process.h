// A program the bus thread started: its end is watched on the event loop
// (a pidfd), and it is killed and reaped when the tray no longer wants it.
// Runs on the bus thread.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "busutil/bus.h"

namespace busutil {

class ChildProcess {
 public:
  ChildProcess() = default;
  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Watches pid: ended gets its wait status once it has exited and been
  // reaped. False when its end can't be watched: it is killed then.
  bool Watch(sd_event* event, pid_t pid, std::function<void(int status)> ended);
  // Kills and reaps it, when one runs; ended does not run.
  void Kill();
  bool Running() const { return pid_ > 0; }

 private:
  static int onEnded(sd_event_source*, int fd, uint32_t, void* self);

  pid_t pid_ = -1;
  Fd pidfd_;
  EventSourcePtr watch_;
  std::function<void(int)> ended_;
};

// How a wait status reads in the log: "exited with status N" or "ended by
// signal N".
std::string DescribeExit(int status);

}  // namespace busutil
