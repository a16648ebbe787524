// The Linux side of the autostart entry.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace autostart {

// XDG_CONFIG_HOME/autostart, else HOME/.config/autostart, else the temporary
// directory itself, joined with "tavrin-tray.desktop".
std::string desktopFilePath();

// Quotes an executable path for the Exec line so that it reads back as the
// same path: string escapes first, then the quoting rule inside double quotes.
std::string quoteDesktopExec(std::string_view path);

// The seven lines of the entry for the given executable.
std::string desktopEntry(std::string_view executable);

// Writes the entry atomically: a temporary file beside it, synced, renamed.
errors::Status enable(const std::string& executable);
errors::Status disable();
// Whether an entry is in effect: something at its path that is not an entry
// switched off with "Hidden=true".
std::expected<bool, errors::Error> enabled();

// Whether the entry's main group says "Hidden=true".
bool isHidden(std::string_view entry);

// The path of the running executable, without a " (deleted)" suffix.
std::expected<std::string, errors::Error> selfExecutable();

}  // namespace autostart
