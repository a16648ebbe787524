/*
 * Answers the D-Bus property calls from a table in which each property brings the function that
 * writes its value. A handler checks the arguments against the table first and replies with an
 * error at the first mismatch. Values are written into the message under menuMu, and the message
 * is sent once the lock is released. EmitTableProperty announces changes from the same table, so a
 * value read and a value announced come from one function.
 */
#include "trayicon/properties.h"

#include <cstring>
#include <mutex>

#include "trayicon/kit.h"
#include "busutil/names.h"

namespace trayicon {

using namespace busutil;

namespace {

bool memberIs(sd_bus_message* m, const char* member) {
  const char* actual = sd_bus_message_get_member(m);
  return actual != nullptr && std::strcmp(actual, member) == 0;
}

// The append function has to write exactly the type that p.signature names, or the variant can't
// be closed. Callers hold menuMu.
int appendVariant(sd_bus_message* reply, const PropertyDef& p) {
  int r = sd_bus_message_open_container(reply, 'v', p.signature);
  if (r < 0) return r;
  if ((r = p.append(reply)) < 0) return r;
  return sd_bus_message_close_container(reply);
}

int unknownInterface(sd_bus_message* call, const char* interface) {
  std::string text = std::string("Unknown interface ") + interface;
  return ReplyError(call, names::kErrorUnknownInterface, text.c_str());
}

int get(sd_bus_message* call, const PropertyTable& table) {
  const char* interface = nullptr;
  const char* name = nullptr;
  // The whole signature is compared first because the read alone would accept a call with extra
  // arguments after the two strings.
  if (!sd_bus_message_has_signature(call, "ss") ||
      sd_bus_message_read(call, "ss", &interface, &name) < 0)
    return ReplyInvalidArgs(call);
  if (std::strcmp(interface, table.interface) != 0) return unknownInterface(call, interface);
  const PropertyDef* p = table.Find(name);
  if (p == nullptr) {
    std::string text = std::string("Unknown property ") + name;
    return ReplyError(call, names::kErrorUnknownProperty, text.c_str());
  }
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) return r;
  // Owns the reply from here on, so an early return frees a half-written one.
  MessagePtr reply(raw);
  {
    locking::Lock lock(menuMu);
    if ((r = appendVariant(raw, *p)) < 0) return r;
  }
  // With a null bus, sd-bus sends on the connection the message was made for.
  return sd_bus_send(nullptr, raw, nullptr);
}

int getAll(sd_bus_message* call, const PropertyTable& table) {
  const char* interface = nullptr;
  if (!sd_bus_message_has_signature(call, "s") || sd_bus_message_read(call, "s", &interface) < 0)
    return ReplyInvalidArgs(call);
  // An empty interface name asks for the properties of every interface.
  if (*interface != '\0' && std::strcmp(interface, table.interface) != 0)
    return unknownInterface(call, interface);
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  if (r < 0) return r;
  MessagePtr reply(raw);
  if ((r = sd_bus_message_open_container(raw, 'a', "{sv}")) < 0) return r;
  {
    // One lock spans the whole loop, so the values in a reply all belong to the same moment.
    locking::Lock lock(menuMu);
    for (const PropertyDef& p : table.properties) {
      // Each entry is a name and a variant; a failure at any step drops the whole reply, so no
      // partial list is sent.
      if ((r = sd_bus_message_open_container(raw, 'e', "sv")) < 0) return r;
      if ((r = sd_bus_message_append(raw, "s", p.name)) < 0) return r;
      if ((r = appendVariant(raw, p)) < 0) return r;
      if ((r = sd_bus_message_close_container(raw)) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  return sd_bus_send(nullptr, raw, nullptr);
}

int set(sd_bus_message* call, const PropertyTable& table) {
  const char* interface = nullptr;
  const char* name = nullptr;
  // The signature covers the value too, but only the two names are read: no property can be set,
  // so the value is never looked at.
  if (!sd_bus_message_has_signature(call, "ssv") ||
      sd_bus_message_read(call, "ss", &interface, &name) < 0)
    return ReplyInvalidArgs(call);
  if (std::strcmp(interface, table.interface) != 0) return unknownInterface(call, interface);
  // An unknown name is told apart from a known one, which gets the read-only error below.
  if (table.Find(name) == nullptr) {
    std::string text = std::string("Unknown property ") + name;
    return ReplyError(call, names::kErrorUnknownProperty, text.c_str());
  }
  std::string text = std::string("Property ") + name + " is read-only";
  return ReplyError(call, names::kErrorPropertyReadOnly, text.c_str());
}

}  // namespace

// Gives a pointer into the table's own array, valid as long as that array is, or null when no name
// matches exactly.
const PropertyDef* PropertyTable::Find(std::string_view name) const {
  for (const PropertyDef& p : properties)
    if (name == p.name) return &p;
  return nullptr;
}

bool IsPropertiesCall(sd_bus_message* call) {
  const char* interface = sd_bus_message_get_interface(call);
  // A D-Bus method call may leave out its interface; the member name alone then decides.
  if (interface != nullptr && std::strcmp(interface, names::kPropertiesInterface) != 0)
    return false;
  return memberIs(call, "Get") || memberIs(call, "GetAll") || memberIs(call, "Set");
}

// Whatever is neither Get nor GetAll is treated as Set, so call this only after IsPropertiesCall
// has returned true.
int HandlePropertiesCall(sd_bus_message* call, const PropertyTable& table) {
  if (memberIs(call, "Get")) return get(call, table);
  if (memberIs(call, "GetAll")) return getAll(call, table);
  return set(call, table);
}

int EmitTableProperty(sd_bus* bus, const char* path, const PropertyTable& table,
                      const char* property) {
  const PropertyDef* p = table.Find(property);
  // A name outside the table sends nothing and returns -EINVAL.
  if (p == nullptr) return -EINVAL;
  MessagePtr changed;
  {
    locking::Lock lock(menuMu);
    if (int r = BuildPropertyChanged(bus, path, table.interface, p->name, p->signature, p->append,
                                     changed);
        r < 0)
      return r;
  }
  return sd_bus_send(bus, changed.get(), nullptr);
}

}  // namespace trayicon
