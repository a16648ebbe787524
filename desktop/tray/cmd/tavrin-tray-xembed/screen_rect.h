// A rectangle on the screen, in root-window coordinates.
#pragma once

namespace xembed {

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

}  // namespace xembed
