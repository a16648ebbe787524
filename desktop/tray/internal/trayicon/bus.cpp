/*
 * Follows who owns a bus name: WatchNameOwner subscribes a handler to the bus daemon's signal for
 * that one name, and ReadOwnerChange, called on such a signal, checks its sender and reads both
 * owners.
 */
#include "trayicon/bus.h"

#include <fmt/format.h>

#include <cstring>

namespace trayicon {

int WatchNameOwner(sd_bus* bus, SlotPtr& slot, const char* name, sd_bus_message_handler_t handler,
                   void* userdata) {
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
      name);
  sd_bus_slot* raw = nullptr;
  const int r = sd_bus_add_match(bus, &raw, rule.c_str(), handler, userdata);
  // A failed call leaves raw null, so the slot ends up empty.
  slot.reset(raw);
  return r;
}

bool ReadOwnerChange(sd_bus_message* m, const char** oldOwner, const char** newOwner) {
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return false;
  const char* name = nullptr;
  // Both strings point into the message and last no longer than it does; an empty one means no
  // owner.
  return sd_bus_message_read(m, "sss", &name, oldOwner, newOwner) >= 0;
}

}  // namespace trayicon
