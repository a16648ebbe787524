/*
 * Subscribes to owner changes of a bus name, unpacks those signals and answers failed calls. A
 * handler passed to WatchNameOwner can give its message to ReadOwnerChange, whose strings point
 * into that message and live no longer than it does.
 */
#include "busutil/bus.h"

#include <fmt/format.h>

#include <cstring>
#include <string>

#include "busutil/names.h"

namespace busutil {

int WatchNameOwner(sd_bus* bus, SlotPtr& slot, const char* name, sd_bus_message_handler_t handler,
                   void* userdata) {
  const std::string rule = fmt::format(
      "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
      "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='{}'",
      name);
  sd_bus_slot* raw = nullptr;
  const int r = sd_bus_add_match(bus, &raw, rule.c_str(), handler, userdata);
  // Replaces whatever match the slot held before, on failure too: raw is still null then and the
  // slot ends up empty.
  slot.reset(raw);
  return r;
}

bool ReadOwnerChange(sd_bus_message* m, const char** oldOwner, const char** newOwner) {
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || std::strcmp(sender, "org.freedesktop.DBus") != 0) return false;
  const char* name = nullptr;
  return sd_bus_message_read(m, "sss", &name, oldOwner, newOwner) >= 0;
}

int ReplyError(sd_bus_message* call, const char* name, const char* text) {
  // The error only borrows both strings. The reply is built before this returns, so callers may
  // pass a temporary's c_str().
  sd_bus_error error = SD_BUS_ERROR_MAKE_CONST(name, text);
  return sd_bus_reply_method_error(call, &error);
}

int ReplyInvalidArgs(sd_bus_message* call) {
  const char* member = sd_bus_message_get_member(call);
  const char* signature = sd_bus_message_get_signature(call, true);
  std::string text = std::string("Invalid arguments for ") + (member ? member : "method") +
                     " (signature \"" + (signature ? signature : "") + "\")";
  return ReplyError(call, names::kErrorInvalidArgs, text.c_str());
}

}  // namespace busutil
