// A private dbus-daemon for one test: its own socket in a temp directory.
#pragma once

#include <signal.h>

#include <memory>
#include <string>

#include "testing/process.h"
#include "testing/temp_dir.h"

namespace testing_support {

class PrivateBus {
 public:
  PrivateBus();
  const std::string& Address() const { return address_; }
  // Ends the daemon at once, as a crash or logout would.
  void Kill();
  // Stops the daemon, as a wedged one: it takes connections and answers
  // nothing until it continues.
  void Stop() { daemon_->Signal(SIGSTOP); }
  void Continue() { daemon_->Signal(SIGCONT); }

 private:
  TempDir dir_;
  std::string address_;
  std::unique_ptr<Process> daemon_;
};

}  // namespace testing_support
