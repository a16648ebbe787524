/*
 * Shows a fixed label near the tray icon in a borderless window, using core X requests only. Arm
 * stores the icon's place and a deadline; the caller polls with TimeoutMs, and OnTimeout maps the
 * window once the deadline has passed. The text is painted later, when the caller hands the Expose
 * event to Handle. Font, window and graphics context are made at the first show and kept for the
 * next.
 */
#include "tooltip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace xembed {

namespace {

constexpr const char kText[] = "Tavrin";
constexpr auto kDelay = std::chrono::milliseconds(600);
constexpr int kPadding = 4;

}  // namespace

Tooltip::Tooltip(xcb_connection_t* c, const xcb_screen_t* screen) : c_(c), screen_(screen) {}

Tooltip::~Tooltip() {
  if (window_ != XCB_NONE) xcb_destroy_window(c_, window_);
  if (gc_ != XCB_NONE) xcb_free_gc(c_, gc_);
  if (font_ != XCB_NONE) xcb_close_font(c_, font_);
}

// Arming again before the window shows restarts the delay; while it is shown, only the stored
// rectangle changes and the window stays put.
void Tooltip::Arm(const ScreenRect& icon) {
  icon_ = icon;
  if (!shown_) due_ = Clock::now() + kDelay;
}

void Tooltip::Hide() {
  due_.reset();
  if (!shown_) return;
  shown_ = false;
  xcb_unmap_window(c_, window_);
  xcb_flush(c_);
}

int Tooltip::TimeoutMs() const {
  if (!due_) return -1;
  // Rounded up: with 0.4 ms left, a rounded-down 0 would make the poll spin until the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*due_ - Clock::now());
  return static_cast<int>(std::max<long long>(left.count(), 0));
}

void Tooltip::OnTimeout() {
  if (!due_ || Clock::now() < *due_) return;
  // Cleared before show(), so a failed show isn't retried in a loop: TimeoutMs is back at -1.
  due_.reset();
  show();
}

void Tooltip::show() {
  if (window_ == XCB_NONE) {
    // The server's own "fixed" font: no font library in this program.
    font_ = xcb_generate_id(c_);
    xcb_void_cookie_t opened = xcb_open_font_checked(c_, font_, std::strlen("fixed"), "fixed");
    if (xcb_generic_error_t* error = xcb_request_check(c_, opened)) {
      std::free(error);
      font_ = XCB_NONE;
      return;
    }
    window_ = xcb_generate_id(c_);
    // The values must follow the order of the mask bits; the 1 is override-redirect, which keeps
    // window managers from framing or placing the window.
    const uint32_t values[] = {screen_->white_pixel, screen_->black_pixel, 1,
                               XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(
        c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, 1, 1, 1,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK,
        values);
    gc_ = xcb_generate_id(c_);
    const uint32_t gcValues[] = {screen_->black_pixel, screen_->white_pixel, font_};
    xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT, gcValues);
  }
  xcb_char2b_t wide[sizeof kText - 1];
  for (size_t i = 0; i < sizeof kText - 1; ++i) wide[i] = {0, static_cast<uint8_t>(kText[i])};
  xcb_query_text_extents_reply_t* extents = xcb_query_text_extents_reply(
      c_, xcb_query_text_extents(c_, font_, sizeof kText - 1, wide), nullptr);
  // Without a reply, 6 pixels per character: 36 for the text, so a window of 44 by 21 with the
  // padding.
  const int textWidth = extents != nullptr ? extents->overall_width : 6 * (sizeof kText - 1);
  const int ascent = extents != nullptr ? extents->font_ascent : 11;
  const int descent = extents != nullptr ? extents->font_descent : 2;
  std::free(extents);
  const int width = textWidth + 2 * kPadding, height = ascent + descent + 2 * kPadding;
  int x = icon_.x + icon_.width / 2 - width / 2;
  int y = icon_.y + icon_.height + kPadding;
  if (y + height > screen_->height_in_pixels) y = icon_.y - height - kPadding;
  // X widths leave out the border, hence 2 for one pixel on each side. The inner max keeps clamp's
  // upper bound from falling below 0.
  x = std::clamp(x, 0, std::max(0, screen_->width_in_pixels - width - 2));
  const uint32_t geometry[] = {static_cast<uint32_t>(x), static_cast<uint32_t>(std::max(y, 0)),
                               static_cast<uint32_t>(width), static_cast<uint32_t>(height),
                               XCB_STACK_MODE_ABOVE};
  xcb_configure_window(c_, window_,
                       XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y | XCB_CONFIG_WINDOW_WIDTH |
                           XCB_CONFIG_WINDOW_HEIGHT | XCB_CONFIG_WINDOW_STACK_MODE,
                       geometry);
  xcb_map_window(c_, window_);
  shown_ = true;
  xcb_flush(c_);
}

void Tooltip::draw() {
  xcb_query_font_reply_t* font = xcb_query_font_reply(c_, xcb_query_font(c_, font_), nullptr);
  const int ascent = font != nullptr ? font->font_ascent : 11;
  std::free(font);
  xcb_image_text_8(c_, sizeof kText - 1, window_, gc_, kPadding,
                   static_cast<int16_t>(kPadding + ascent), kText);
  xcb_flush(c_);
}

bool Tooltip::Handle(const xcb_generic_event_t* event) {
  // The top bit only marks events sent by another client, so it is masked off.
  if ((event->response_type & 0x7f) != XCB_EXPOSE) return false;
  const auto* expose = reinterpret_cast<const xcb_expose_event_t*>(event);
  if (window_ == XCB_NONE || expose->window != window_) return false;
  // count says how many Expose events still follow; drawing at the last one paints once.
  if (expose->count == 0) draw();
  return true;
}

}  // namespace xembed
