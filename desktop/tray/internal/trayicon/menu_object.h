// The dbusmenu object at /StatusNotifierMenu. Bus thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>

namespace trayicon {

// The object callback for sd_bus_add_object; userdata is the Tray, which
// runs the clicks.
int HandleMenuCall(sd_bus_message* call, void* userdata, sd_bus_error* error);

// Announces a new revision of the layout.
int EmitMenuRevision(sd_bus* bus, uint32_t revision);

extern const char* const kMenuIntrospection;

}  // namespace trayicon
