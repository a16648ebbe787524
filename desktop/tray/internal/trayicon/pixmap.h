// Turns PNG bytes into the pixmap a tray host draws.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "errors/error.h"

namespace trayicon {

// One icon pixmap as hosts read it: width x height pixels, rows from the top,
// each pixel the bytes alpha, red, green, blue (ARGB32 in network byte order),
// with straight (not premultiplied) colour.
struct Pixmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::vector<uint8_t> Data;
};

// Decodes PNG bytes. Empty bytes give the empty pixmap; 16-bit channels keep
// their high byte; colour profiles are not applied.
std::expected<Pixmap, errors::Error> PixmapFromPNG(std::span<const uint8_t> png);

}  // namespace trayicon
