// Starting the tray at login: the per-user autostart desktop entry
// "tavrin-tray.desktop". The entry is the setting; nothing else
// stores it.
#pragma once

#include <expected>

#include "errors/error.h"

namespace autostart {

// Writes the entry for the running executable.
errors::Status Enable();
// Removes the entry; no entry is no error.
errors::Status Disable();
// Whether an entry is in effect: something exists at its path (links
// followed) and it is not switched off with "Hidden=true".
std::expected<bool, errors::Error> Enabled();

}  // namespace autostart
