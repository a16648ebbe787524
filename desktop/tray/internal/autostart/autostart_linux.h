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

errors::Status enable(const std::string& executable);
errors::Status disable();
std::expected<bool, errors::Error> enabled();

// The path of the running executable, without a " (deleted)" suffix.
std::expected<std::string, errors::Error> selfExecutable();

}  // namespace autostart
