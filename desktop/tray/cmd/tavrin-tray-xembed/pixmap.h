// One size of the tray's icon as the item serves it (IconPixmap): width x
// height pixels, rows from the top, the bytes A, R, G, B per pixel with
// straight colour.
#pragma once

#include <cstdint>
#include <vector>

namespace xembed {

struct Pixmap {
  int width = 0, height = 0;
  std::vector<uint8_t> argb;
};

// The smallest size at least as large as wanted, else the largest; null
// when there is none.
inline const Pixmap* NearestLarger(const std::vector<Pixmap>& sizes, int wanted) {
  const Pixmap* best = nullptr;
  for (const Pixmap& p : sizes) {
    const bool fits = p.width >= wanted;
    if (best == nullptr || (fits && (best->width < wanted || p.width < best->width)) ||
        (!fits && best->width < wanted && p.width > best->width))
      best = &p;
  }
  return best;
}

}  // namespace xembed
