// The StatusNotifierItem object at /StatusNotifierItem. Bus thread only.
#pragma once

#include <systemd/sd-bus.h>

namespace trayicon {

// The object callback for sd_bus_add_object.
int HandleItemCall(sd_bus_message* call, void* userdata, sd_bus_error* error);

// Announces a change of the property, and sends the signal when not null.
int EmitItemChange(sd_bus* bus, const char* property, const char* signal);

extern const char* const kItemIntrospection;

}  // namespace trayicon
