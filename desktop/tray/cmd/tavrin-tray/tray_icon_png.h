// The tray icon's PNG bytes, embedded at build time from assets/icon.png.
#pragma once

extern const unsigned char trayIcon[];
extern const unsigned long trayIconSize;
