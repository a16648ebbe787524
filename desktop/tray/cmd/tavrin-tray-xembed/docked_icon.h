// The icon in an XEmbed system tray (the freedesktop System Tray protocol):
// a window of the visual the tray offers, docked with the screen's tray
// manager. Each manager that announces itself gets a window made anew, so
// nothing of a tray that went away (or never embedded) is used again.
#pragma once

#include <xcb/xcb.h>

#include <functional>
#include <string>
#include <vector>

#include "icon_painter.h"
#include "pixmap.h"
#include "screen_rect.h"
#include "tooltip.h"

namespace xembed {

class DockedIcon {
 public:
  struct Hooks {
    // A left or right click on the icon, with its place on the screen.
    std::function<void(const ScreenRect& icon)> clicked;
    // "docked" when a tray took the icon, "waiting" when none has it.
    std::function<void(const char* state)> report;
  };
  DockedIcon(xcb_connection_t* c, int screenNumber, Hooks hooks);
  ~DockedIcon();
  DockedIcon(const DockedIcon&) = delete;
  DockedIcon& operator=(const DockedIcon&) = delete;

  // Watches for tray managers and docks with the one there is.
  void Start();
  void SetIcon(std::vector<Pixmap> sizes);
  void Handle(const xcb_generic_event_t* event);
  // The tooltip's timer, for the caller's poll.
  int TimeoutMs() const { return tooltip_.TimeoutMs(); }
  void OnTimeout() { tooltip_.OnTimeout(); }

 private:
  xcb_atom_t atom(const std::string& name) const;
  void dockWith(xcb_window_t manager);
  void createWindow(xcb_window_t manager);
  void dropWindow();
  void docked();
  void waiting();
  void paint();
  ScreenRect onScreen() const;

  xcb_connection_t* c_;
  const xcb_screen_t* screen_;
  Hooks hooks_;
  IconPainter painter_;
  Tooltip tooltip_;
  xcb_atom_t selection_, managerAtom_, opcode_, visualAtom_, sizeAtom_, xembed_, xembedInfo_;
  xcb_window_t manager_ = XCB_NONE, window_ = XCB_NONE;
  xcb_colormap_t colormap_ = XCB_NONE;
  xcb_visualid_t visual_ = 0;
  bool alpha_ = false, isDocked_ = false, isWaiting_ = false;
  int width_ = 0, height_ = 0;
  std::vector<Pixmap> sizes_;
};

}  // namespace xembed
