// Starting the tray at login: the per-user autostart desktop entry
// "tavrin-tray.desktop". The entry's existence is the setting; nothing else
// stores it.
#pragma once

#include <expected>

#include "errors/error.h"

namespace autostart {

// Writes the entry for the running executable.
errors::Status Enable();
// Removes the entry; no entry is no error.
errors::Status Disable();
// Whether something exists at the entry's path (links followed).
std::expected<bool, errors::Error> Enabled();

}  // namespace autostart
