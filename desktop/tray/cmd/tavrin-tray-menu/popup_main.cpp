// tavrin-tray-menu: the tray's menu as a GTK popup, for a click on the
// XEmbed icon or a host's Activate (LXQt, MATE, Cinnamon). It reads the
// menu over the session bus as a host does, so every action runs in the
// tray; it lives only while the menu is open.
//   tavrin-tray-menu --popup X Y WIDTH HEIGHT BUS-NAME
// The menu opens beside the rectangle (the icon on the screen; for a point,
// at the pointer), and the program exits once it closes and the chosen entry's click was answered,
// when the tray goes away, or after a minute without input.
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "busutil/names.h"
#include "observability/child_reports.h"
#include "menu_mirror.h"

namespace {

constexpr guint kIdleSeconds = 60;
constexpr guint kLayoutSeconds = 10;

bool parseInt(const char* text, int& value) {
  const std::string_view s = text;
  return std::from_chars(s.data(), s.data() + s.size(), value).ptr == s.data() + s.size() &&
         !s.empty();
}

struct Popup {
  bool closed = false;
  gint64 lastInput = g_get_monotonic_time();
  menupopup::MenuMirror* menu = nullptr;

  void finishIfDone() const {
    if (closed && menu->PendingClicks() == 0) gtk_main_quit();
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  GdkRectangle rect{};
  if (argc != 7 || std::strcmp(argv[1], "--popup") != 0 || !parseInt(argv[2], rect.x) ||
      !parseInt(argv[3], rect.y) || !parseInt(argv[4], rect.width) ||
      !parseInt(argv[5], rect.height) || ::getppid() == 1) {
    std::fprintf(stderr, "usage: tavrin-tray-menu --popup X Y WIDTH HEIGHT BUS-NAME\n");
    return 2;
  }
  rect.width = std::max(rect.width, 1);
  rect.height = std::max(rect.height, 1);
  const char* trayName = argv[6];
  // A crash is reported when the tray said so; the tray sends it.
  observability::InitChildCrashReports("popup");
  // Menus are X11's here; and a menu needs no OpenGL, whose drivers would
  // cost tens of megabytes and most of the start.
  gdk_set_allowed_backends("x11");
  ::setenv("GDK_GL", "disable", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display\n");
    return 3;
  }
  // A point, not an icon's place, comes from a host's Activate: hosts pass
  // differing points (MATE's panel its own corner), and the click that
  // made the call was where the pointer is.
  if (rect.width == 1 && rect.height == 1) {
    GdkDisplay* display = gdk_display_get_default();
    gdk_device_get_position(gdk_seat_get_pointer(gdk_display_get_default_seat(display)), nullptr,
                            &rect.x, &rect.y);
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 4;
  }
  // The tray going away ends the menu too.
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", trayName, G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
         gpointer) {
        const char* newOwner = nullptr;
        g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &newOwner);
        if (newOwner == nullptr || *newOwner == '\0') gtk_main_quit();
      },
      nullptr, nullptr);

  Popup popup;
  menupopup::MenuMirror menu(
      bus, trayName, busutil::names::kMenuPath,
      {.ready = [&] { popup.menu->PopUpAt(rect); }, .clicksDone = [&] { popup.finishIfDone(); }});
  popup.menu = &menu;
  // Closed by Escape, a click elsewhere or a chosen entry; an entry's
  // "activate" comes after the close, so the end waits for the loop.
  g_signal_connect(menu.Menu(), "deactivate", G_CALLBACK(+[](GtkMenuShell*, gpointer data) {
                     g_idle_add(
                         [](gpointer p) -> gboolean {
                           auto* popup = static_cast<Popup*>(p);
                           popup->closed = true;
                           popup->finishIfDone();
                           return G_SOURCE_REMOVE;
                         },
                         data);
                   }),
                   &popup);
  // A menu nobody uses does not stay: a minute without input ends it.
  g_signal_connect(menu.Menu(), "event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) {
                     static_cast<Popup*>(data)->lastInput = g_get_monotonic_time();
                     return FALSE;
                   }),
                   &popup);
  g_timeout_add_seconds(
      kIdleSeconds,
      [](gpointer data) -> gboolean {
        const auto* popup = static_cast<Popup*>(data);
        if (g_get_monotonic_time() - popup->lastInput >= kIdleSeconds * G_USEC_PER_SEC)
          gtk_main_quit();
        return G_SOURCE_CONTINUE;
      },
      &popup);
  // A tray that never serves its menu leaves nothing to show.
  g_timeout_add_seconds(
      kLayoutSeconds,
      [](gpointer data) -> gboolean {
        if (!gtk_widget_get_visible(GTK_WIDGET(static_cast<Popup*>(data)->menu->Menu())) &&
            !static_cast<Popup*>(data)->closed)
          gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      &popup);
  gtk_main();
  return 0;
}
