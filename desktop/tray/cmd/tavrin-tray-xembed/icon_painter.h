// Draws the icon into its window through the X Render extension: the
// nearest larger size, scaled smoothly to the window's side, centred, with
// alpha over the tray's background.
#pragma once

#include <xcb/render.h>
#include <xcb/xcb.h>

#include <vector>

#include "pixmap.h"

namespace xembed {

class IconPainter {
 public:
  IconPainter(xcb_connection_t* c, const xcb_screen_t* screen);

  // False when the server lacks the extension or a 32-bit picture format.
  bool Available() const { return argb32_ != 0; }

  // Paints the window (of the visual, width x height). A window whose visual
  // has alpha is cleared to transparent, any other one to its background:
  // the tray's own, for a parent-relative one.
  void Paint(xcb_window_t window, xcb_visualid_t visual, bool alpha, int width, int height,
             const std::vector<Pixmap>& sizes);

 private:
  xcb_render_pictformat_t formatOf(xcb_visualid_t visual) const;

  xcb_connection_t* c_;
  const xcb_screen_t* screen_;
  xcb_render_pictformat_t argb32_ = 0;
  struct VisualFormat {
    xcb_visualid_t visual;
    xcb_render_pictformat_t format;
  };
  std::vector<VisualFormat> visuals_;
};

}  // namespace xembed
