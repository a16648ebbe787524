/*
 * Connects to a bus, puts one object and one name on it, and runs the sd-bus loop on a thread
 * until the destructor stops it.
 */
#include "testing/served_peer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testing_support {

ServedPeer::ServedPeer(const std::string& address, const char* path,
                       sd_bus_message_handler_t handler, void* userdata, const char* name,
                       std::function<void(sd_bus*)> eachTurn) {
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r < 0) {
    ADD_FAILURE() << name << " can't connect: " << strerror(-r);
    return;
  }
  r = sd_bus_add_object(bus_, nullptr, path, handler, userdata);
  // Asked for after the object is added, so whoever sees the name finds the object there.
  if (r >= 0) r = sd_bus_request_name(bus_, name, 0);
  if (r < 0) ADD_FAILURE() << name << " can't serve: " << strerror(-r);
  thread_ = std::thread([this, eachTurn = std::move(eachTurn)] {
    while (!stop_) {
      if (eachTurn) eachTurn(bus_);
      int r;
      while ((r = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (r < 0) break;
      // Wakes after 20 ms at most, so stop_ and eachTurn get their turn without traffic.
      sd_bus_wait(bus_, 20'000);
    }
  });
}

ServedPeer::~ServedPeer() {
  stop_ = true;
  // The thread must end before the bus is closed under it.
  if (thread_.joinable()) thread_.join();
  sd_bus_flush_close_unref(bus_);
}

}  // namespace testing_support
