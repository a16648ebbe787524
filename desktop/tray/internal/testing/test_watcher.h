// A StatusNotifierWatcher for tests: owns the watcher's name on a private
// bus, records every registration and answers it, refuses it with a text of
// the test's, or never answers. With a host state it says whether a host is
// registered (IsStatusNotifierHostRegistered) and lists what registered
// (RegisteredStatusNotifierItems); without, it can't say, as some watchers
// can't. Serves on a thread of its own.
#pragma once

#include <systemd/sd-bus.h>

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testing/served_peer.h"

namespace testing_support {

struct Registration {
  std::string sender;    // unique name of the caller
  std::string argument;  // what it passed
};

class TestWatcher {
 public:
  enum class Answer { Accept, Refuse, Never };
  explicit TestWatcher(const std::string& address, Answer answer = Answer::Accept,
                       std::string refusal = "refused by test",
                       std::optional<bool> hostRegistered = std::nullopt);
  // Destroyed, it releases the name and stops serving.
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  std::vector<Registration> Registrations() const;

 private:
  static int onRegister(sd_bus_message* m, void* userdata, sd_bus_error* error);

  const Answer answer_;
  const std::optional<bool> hostRegistered_;
  const std::string refusal_;
  mutable std::mutex mu_;
  std::vector<Registration> registrations_;  // guarded by mu_
  ServedPeer peer_;                          // last: it serves the fields above
};

}  // namespace testing_support
