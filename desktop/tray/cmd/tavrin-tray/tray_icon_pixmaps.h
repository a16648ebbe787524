// The tray's icon at each panel size, drawn at build time by
// assets/make_icon.py: Size x Size pixels, rows from the top, each pixel the
// bytes alpha, red, green, blue with straight alpha.
#pragma once

#include <cstddef>

namespace program {

struct TrayIconSize {
  int Size;
  const unsigned char* ARGB;
};

extern const TrayIconSize trayIconSizes[];
extern const size_t trayIconSizeCount;

}  // namespace program
