// The icon in an XEmbed system tray (the freedesktop System Tray protocol):
// one window, its visual chosen first, docked with the screen's tray manager
// and docked again whenever a new manager announces itself. It draws the
// tray item's pixmaps at the size the tray gives it, with a transparent
// background, shows a tooltip, and opens the menu on a left or right click.
#pragma once

#include <X11/Xlib.h>
#include <gio/gio.h>
#include <gtk/gtk.h>

#include <string>
#include <vector>

#include "menu_mirror.h"

namespace xembed {

struct Pixmap {
  int width = 0, height = 0;
  std::vector<unsigned char> argb;  // A, R, G, B per pixel, rows from the top
};

class TrayIcon {
 public:
  TrayIcon(GDBusConnection* bus, std::string name);
  TrayIcon(const TrayIcon&) = delete;
  TrayIcon& operator=(const TrayIcon&) = delete;

  // Docks with the tray manager when there is one; false when the screen has
  // none (the caller may wait for one).
  bool Dock();

 private:
  static GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer self);
  static gboolean onDraw(GtkWidget* widget, cairo_t* cr, gpointer self);
  static gboolean onButton(GtkWidget*, GdkEventButton* event, gpointer self);
  static void onIconChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                            GVariant*, gpointer self);
  static void onIcon(GObject* source, GAsyncResult* result, gpointer self);

  void createWindow(Window manager);
  void fetchIcon();

  GDBusConnection* bus_;
  const std::string name_;
  MenuMirror menu_;
  Display* display_;
  Atom selection_, opcode_, managerAtom_, visualAtom_, sizeAtom_;
  GtkWidget* plug_ = nullptr;
  Window manager_ = None;
  std::vector<Pixmap> pixmaps_;
};

}  // namespace xembed
