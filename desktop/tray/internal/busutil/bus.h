// Owning handles for sd-bus objects and the reply helpers the bus objects
// share. Everything here runs on the bus thread only: sd-bus is not
// thread-safe.
#pragma once

#include <systemd/sd-bus.h>
#include <systemd/sd-event.h>

#include <memory>
#include <utility>

#include "osutil/fd.h"

namespace busutil {

struct BusCloser {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
struct MessageUnref {
  void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
};
struct SlotUnref {
  void operator()(sd_bus_slot* s) const { sd_bus_slot_unref(s); }
};
struct EventUnref {
  void operator()(sd_event* e) const { sd_event_unref(e); }
};
struct EventSourceUnref {
  void operator()(sd_event_source* s) const { sd_event_source_unref(s); }
};
using BusPtr = std::unique_ptr<sd_bus, BusCloser>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;
using EventPtr = std::unique_ptr<sd_event, EventUnref>;
using EventSourcePtr = std::unique_ptr<sd_event_source, EventSourceUnref>;

using osutil::Fd;

// Answers the call with a D-Bus error; returns what an object callback returns.
int ReplyError(sd_bus_message* call, const char* name, const char* text);

// Answers a call whose arguments don't match the method's signature.
int ReplyInvalidArgs(sd_bus_message* call);

// Hands what an asynchronous call's callback gets to the call's slot: it is
// deleted with the slot, after the reply or with the connection.
template <typename T>
void GiveToSlot(sd_bus_slot* slot) {
  sd_bus_slot_set_destroy_callback(slot, [](void* p) { delete static_cast<T*>(p); });
  sd_bus_slot_set_floating(slot, 1);
  sd_bus_slot_unref(slot);
}

// Watches the bus's NameOwnerChanged for one name.
int WatchNameOwner(sd_bus* bus, SlotPtr& slot, const char* name, sd_bus_message_handler_t handler,
                   void* userdata);
// The old and new owner a NameOwnerChanged says; false unless the bus itself
// sent it: any peer can send a signal that looks like this one straight to
// us, and the match rule does not stop it.
bool ReadOwnerChange(sd_bus_message* m, const char** oldOwner, const char** newOwner);

// Builds PropertiesChanged for one property whose value append() writes; the
// caller sends it (never under a lock).
template <typename Append>
int BuildPropertyChanged(sd_bus* bus, const char* path, const char* interface, const char* property,
                         const char* signature, Append append, MessagePtr& out) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(bus, &raw, path, "org.freedesktop.DBus.Properties",
                                    "PropertiesChanged");
  if (r < 0) return r;
  MessagePtr m(raw);
  if ((r = sd_bus_message_append(raw, "s", interface)) < 0) return r;
  if ((r = sd_bus_message_open_container(raw, 'a', "{sv}")) < 0) return r;
  if ((r = sd_bus_message_open_container(raw, 'e', "sv")) < 0) return r;
  if ((r = sd_bus_message_append(raw, "s", property)) < 0) return r;
  if ((r = sd_bus_message_open_container(raw, 'v', signature)) < 0) return r;
  if ((r = append(raw)) < 0) return r;
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  if ((r = sd_bus_message_append(raw, "as", 0)) < 0) return r;
  out = std::move(m);
  return 0;
}

}  // namespace busutil
