// The icon's tooltip, which an XEmbed tray leaves to its icons: "Tavrin" in
// a small window below the icon (above it at the screen's bottom) after
// the pointer rests on the icon for a moment.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <optional>

#include "screen_rect.h"

namespace xembed {

class Tooltip {
 public:
  Tooltip(xcb_connection_t* c, const xcb_screen_t* screen);
  ~Tooltip();
  Tooltip(const Tooltip&) = delete;
  Tooltip& operator=(const Tooltip&) = delete;

  // The pointer entered the icon: shown after the delay, unless hidden first.
  void Arm(const ScreenRect& icon);
  void Hide();
  // For the caller's poll: how long until it shows (-1: not armed).
  int TimeoutMs() const;
  void OnTimeout();
  // Draws the text again when the window was exposed.
  bool Handle(const xcb_generic_event_t* event);

 private:
  using Clock = std::chrono::steady_clock;
  void show();
  void draw();

  xcb_connection_t* c_;
  const xcb_screen_t* screen_;
  xcb_window_t window_ = XCB_NONE;
  xcb_gcontext_t gc_ = XCB_NONE;
  xcb_font_t font_ = XCB_NONE;
  ScreenRect icon_;
  std::optional<Clock::time_point> due_;
  bool shown_ = false;
};

}  // namespace xembed
