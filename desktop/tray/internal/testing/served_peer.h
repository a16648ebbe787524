// A peer a test serves on the private bus: connected, one object at a path,
// one well-known name, served on a thread of its own until destroyed.
// Declare it last in the class that owns it: it starts serving that class's
// handler as soon as it is made, and stops before the rest goes.
#pragma once

#include <systemd/sd-bus.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace testing_support {

class ServedPeer {
 public:
  // eachTurn runs on the serving thread before each turn, for what the test
  // queued to send; the bus is the serving thread's alone.
  ServedPeer(const std::string& address, const char* path, sd_bus_message_handler_t handler,
             void* userdata, const char* name, std::function<void(sd_bus*)> eachTurn = {});
  ~ServedPeer();  // releases the name and stops serving
  ServedPeer(const ServedPeer&) = delete;
  ServedPeer& operator=(const ServedPeer&) = delete;

 private:
  sd_bus* bus_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace testing_support
