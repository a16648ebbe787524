// The tray's dbusmenu, read over the session bus as any host reads it, and
// shown as a GTK menu: labels, the greyed status line, the check mark and
// the separators follow every change, also while the menu is open; an
// activated entry is sent back as the host's "clicked" event.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <map>
#include <string>

namespace menupopup {

class MenuMirror {
 public:
  struct Hooks {
    // The first layout is built: the menu can be shown.
    std::function<void()> ready;
    // Every click sent has been answered.
    std::function<void()> clicksDone;
  };
  MenuMirror(GDBusConnection* bus, std::string name, std::string path, Hooks hooks);
  ~MenuMirror();
  MenuMirror(const MenuMirror&) = delete;
  MenuMirror& operator=(const MenuMirror&) = delete;

  // Opens the menu beside the rectangle (on the root window): below it, or
  // above where the screen ends, kept on screen.
  void PopUpAt(const GdkRectangle& rect);
  GtkMenu* Menu() const { return GTK_MENU(menu_); }
  // Clicks sent to the tray and not answered yet.
  int PendingClicks() const { return pendingClicks_; }

 private:
  static void onLayoutUpdated(GDBusConnection*, const char*, const char*, const char*, const char*,
                              GVariant* parameters, gpointer self);
  static void onPropertiesUpdated(GDBusConnection*, const char*, const char*, const char*,
                                  const char*, GVariant* parameters, gpointer self);
  static void onLayout(GObject* source, GAsyncResult* result, gpointer self);
  static void onActivate(GtkMenuItem* item, gpointer self);
  static void onClickAnswered(GObject* source, GAsyncResult* result, gpointer self);

  void fetchLayout();
  void build(GVariant* root);
  void apply(GtkWidget* item, GVariant* properties);

  GDBusConnection* bus_;
  const std::string name_, path_;
  GtkWidget* menu_;
  std::map<int32_t, GtkWidget*> items_;  // by dbusmenu id
  guint layoutSignal_ = 0, propertiesSignal_ = 0;
  bool updating_ = false;  // a change of ours, not a click
  Hooks hooks_;
  bool built_ = false;
  int pendingClicks_ = 0;
};

}  // namespace menupopup
