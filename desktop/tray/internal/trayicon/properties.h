// The org.freedesktop.DBus.Properties interface of the kit's objects.
#pragma once

#include <span>
#include <string_view>

#include "busutil/bus.h"

namespace trayicon {

using namespace busutil;

struct PropertyDef {
  const char* name;
  const char* signature;
  // Appends the current value. Called with the kit's menu lock held.
  int (*append)(sd_bus_message* m);
};

struct PropertyTable {
  const char* interface;
  std::span<const PropertyDef> properties;

  const PropertyDef* Find(std::string_view name) const;
};

// True when the call is a method of the properties interface.
bool IsPropertiesCall(sd_bus_message* call);

// Answers Get, GetAll and Set: the table's properties are read-only.
int HandlePropertiesCall(sd_bus_message* call, const PropertyTable& table);

// Sends PropertiesChanged with the property's current value.
int EmitTableProperty(sd_bus* bus, const char* path, const PropertyTable& table,
                      const char* property);

}  // namespace trayicon
