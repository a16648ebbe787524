/*
 * Takes a name on the bus and then never processes the connection, so calls to that name get no
 * answer from it.
 */
#include "testing/hung_peer.h"

#include <gtest/gtest.h>

#include <cstring>

namespace testing_support {

HungPeer::HungPeer(const std::string& address, const char* name) {
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  // This waits for the bus's answer, so the name is held once the constructor returns.
  if (r >= 0) r = sd_bus_request_name(bus_, name, 0);
  if (r < 0) ADD_FAILURE() << name << " can't be taken: " << strerror(-r);
}

HungPeer::~HungPeer() { sd_bus_close_unref(bus_); }

}  // namespace testing_support
