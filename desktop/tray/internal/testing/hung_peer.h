// A peer that owns a name on the bus and never answers: a stopped or wedged
// program (a panel's watcher, a notification server). It takes the name and
// then reads nothing until destroyed.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

namespace testing_support {

class HungPeer {
 public:
  HungPeer(const std::string& address, const char* name);
  ~HungPeer();  // the name goes with the connection
  HungPeer(const HungPeer&) = delete;
  HungPeer& operator=(const HungPeer&) = delete;

 private:
  sd_bus* bus_ = nullptr;
};

}  // namespace testing_support
