// The dbusmenu object at /StatusNotifierMenu. Bus thread only.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <span>

namespace trayicon {

// The object callback for sd_bus_add_object; userdata is the Tray, which
// runs the clicks.
int HandleMenuCall(sd_bus_message* call, void* userdata, sd_bus_error* error);

// Announces a new revision of the layout (its structure changed).
int EmitMenuRevision(sd_bus* bus, uint32_t revision);
// Announces the current properties of the entries with these ids; the
// revision stays.
int EmitItemsChanged(sd_bus* bus, std::span<const uint32_t> ids);

extern const char* const kMenuIntrospection;

}  // namespace trayicon
