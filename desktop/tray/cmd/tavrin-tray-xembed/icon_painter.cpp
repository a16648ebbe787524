/*
 * Turns the icon's sizes into X Render requests on one window. The constructor asks the server
 * once for its picture formats and keeps two things: the 32-bit format for source pixels and a
 * table from visual to format. Each paint looks up the window's format there, empties the window,
 * then uploads the chosen size as premultiplied pixels and has the server scale and blend it. The
 * pictures, pixmap and graphics context live for one call, so only the formats carry over between
 * paints.
 */
#include "icon_painter.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace xembed {

namespace {

// Render's fixed-point numbers have 16 fraction bits: 1.5 becomes 98304.
xcb_render_fixed_t fixed(double v) { return static_cast<xcb_render_fixed_t>(v * 65536.0); }

// Straight ARGB bytes to premultiplied 32-bit pixels in the server's order.
std::vector<uint32_t> premultiplied(const Pixmap& p, bool serverIsMsbFirst) {
  // argb must hold width x height x 4 bytes; readPixmaps drops sizes for which that doesn't hold.
  std::vector<uint32_t> out(static_cast<size_t>(p.width) * p.height);
  for (size_t i = 0; i < out.size(); ++i) {
    const uint8_t* px = &p.argb[i * 4];
    const uint32_t a = px[0];
    // Render's Over expects colour already multiplied by alpha. With alpha 128, a red of 200
    // becomes 200 * 128 / 255 = 100, so no channel exceeds alpha.
    uint32_t v =
        (a << 24) | ((px[1] * a / 255) << 16) | ((px[2] * a / 255) << 8) | (px[3] * a / 255);
    // On a little-endian host v lies in memory as B, G, R, A; an MSB-first server wants A, R, G,
    // B.
    if (serverIsMsbFirst) v = __builtin_bswap32(v);
    out[i] = v;
  }
  return out;
}

}  // namespace

IconPainter::IconPainter(xcb_connection_t* c, const xcb_screen_t* screen) : c_(c), screen_(screen) {
  xcb_render_query_pict_formats_reply_t* reply =
      xcb_render_query_pict_formats_reply(c, xcb_render_query_pict_formats(c), nullptr);
  // argb32_ stays 0 here, so Available() is false and Paint returns before it draws.
  if (reply == nullptr) return;
  for (auto it = xcb_render_query_pict_formats_formats_iterator(reply); it.rem > 0;
       xcb_render_pictforminfo_next(&it)) {
    const xcb_render_pictforminfo_t& f = *it.data;
    const xcb_render_directformat_t& d = f.direct;
    // The masks and shifts must match how premultiplied() packs a pixel, alpha highest and blue
    // lowest, or the channels would be mixed up.
    if (f.type == XCB_RENDER_PICT_TYPE_DIRECT && f.depth == 32 && d.alpha_mask == 0xff &&
        d.alpha_shift == 24 && d.red_mask == 0xff && d.red_shift == 16 && d.green_mask == 0xff &&
        d.green_shift == 8 && d.blue_mask == 0xff && d.blue_shift == 0)
      argb32_ = f.id;
  }
  for (auto s = xcb_render_query_pict_formats_screens_iterator(reply); s.rem > 0;
       xcb_render_pictscreen_next(&s))
    for (auto d = xcb_render_pictscreen_depths_iterator(s.data); d.rem > 0;
         xcb_render_pictdepth_next(&d))
      for (auto v = xcb_render_pictdepth_visuals_iterator(d.data); v.rem > 0;
           xcb_render_pictvisual_next(&v))
        visuals_.push_back({v.data->visual, v.data->format});
  std::free(reply);
}

xcb_render_pictformat_t IconPainter::formatOf(xcb_visualid_t visual) const {
  // A visual without a listed format gives 0, and Paint then leaves the window alone.
  for (const VisualFormat& v : visuals_)
    if (v.visual == visual) return v.format;
  return 0;
}

void IconPainter::Paint(xcb_window_t window, xcb_visualid_t visual, bool alpha, int width,
                        int height, const std::vector<Pixmap>& sizes) {
  const xcb_render_pictformat_t windowFormat = formatOf(visual);
  // Refusing empty windows also keeps side above 0, which the scale below divides by.
  if (!Available() || windowFormat == 0 || width <= 0 || height <= 0) return;
  const auto w = static_cast<uint16_t>(width), h = static_cast<uint16_t>(height);
  xcb_render_picture_t target = xcb_generate_id(c_);
  xcb_render_create_picture(c_, target, window, windowFormat, 0, nullptr);
  if (alpha) {
    const xcb_rectangle_t all{0, 0, w, h};
    // Src replaces the pixels, alpha included. Over with a transparent colour would change nothing
    // and leave the old icon showing.
    xcb_render_fill_rectangles(c_, XCB_RENDER_PICT_OP_SRC, target, {0, 0, 0, 0}, 1, &all);
  } else {
    xcb_clear_area(c_, 0, window, 0, 0, w, h);
  }
  const int side = std::min(width, height);
  // An empty list gives null: the window is then only cleared.
  const Pixmap* p = NearestLarger(sizes, side);
  if (p != nullptr) {
    // The picture's pixels go up once per paint: paints are rare (a resize,
    // an exposure, a new icon) and the largest size is 64 KiB.
    const bool msbFirst = xcb_get_setup(c_)->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    const std::vector<uint32_t> pixels = premultiplied(*p, msbFirst);
    const auto pw = static_cast<uint16_t>(p->width), ph = static_cast<uint16_t>(p->height);
    xcb_pixmap_t source = xcb_generate_id(c_);
    xcb_create_pixmap(c_, 32, source, screen_->root, pw, ph);
    xcb_gcontext_t gc = xcb_generate_id(c_);
    // A graphics context works only with drawables of its own depth, so it is made on the 32-bit
    // pixmap, not on the window.
    xcb_create_gc(c_, gc, source, 0, nullptr);
    xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, source, gc, pw, ph, 0, 0, 0, 32,
                  static_cast<uint32_t>(pixels.size() * 4),
                  reinterpret_cast<const uint8_t*>(pixels.data()));
    xcb_render_picture_t picture = xcb_generate_id(c_);
    xcb_render_create_picture(c_, picture, source, argb32_, 0, nullptr);
    // Target points map to source points: the scale is source over target.
    const double sx = static_cast<double>(p->width) / side,
                 sy = static_cast<double>(p->height) / side;
    // A 48-pixel source on a side of 24 gives 2.0: each target pixel steps two source pixels.
    const xcb_render_transform_t scale{fixed(sx), 0, 0, 0, fixed(sy), 0, 0, 0, fixed(1)};
    xcb_render_set_picture_transform(c_, picture, scale);
    static const char kFilter[] = "good";
    xcb_render_set_picture_filter(c_, picture, std::strlen(kFilter), kFilter, 0, nullptr);
    // The square is centred in the window: at 24 x 32, side is 24 and the offsets are 0 and 4.
    xcb_render_composite(c_, XCB_RENDER_PICT_OP_OVER, picture, XCB_NONE, target, 0, 0, 0, 0,
                         static_cast<int16_t>((width - side) / 2),
                         static_cast<int16_t>((height - side) / 2), static_cast<uint16_t>(side),
                         static_cast<uint16_t>(side));
    // The server handles requests in order, so these can be freed while the composite is still
    // queued.
    xcb_render_free_picture(c_, picture);
    xcb_free_gc(c_, gc);
    xcb_free_pixmap(c_, source);
  }
  xcb_render_free_picture(c_, target);
  xcb_flush(c_);
}

}  // namespace xembed
