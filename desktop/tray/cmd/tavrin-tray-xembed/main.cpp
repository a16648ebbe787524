// tavrin-tray-xembed-gtk: the tray's icon and menu in an XEmbed system tray,
// for desktops without a StatusNotifier host. tavrin-tray-xembed becomes it
// once the screen has a tray manager; the tray ends it. It reads the item
// and the menu from the tray over the session bus, as a StatusNotifier host
// would, so every action stays in the tray.
//   tavrin-tray-xembed-gtk BUS-NAME
#include <gtk/gtk.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tray_icon.h"

int main(int argc, char** argv) {
  // The death signal set by tavrin-tray-xembed holds across its exec.
  if (argc != 2 || ::getppid() == 1) {
    std::fprintf(stderr, "tavrin-tray-xembed-gtk is started by tavrin-tray\n");
    return 2;
  }
  // XEmbed is X11's; and a tray icon needs no OpenGL, whose drivers would
  // cost tens of megabytes.
  gdk_set_allowed_backends("x11");
  ::setenv("GDK_GL", "disable", 1);
  if (!gtk_init_check(&argc, &argv)) {
    std::fprintf(stderr, "no X display\n");
    return 3;
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    std::fprintf(stderr, "no session bus: %s\n", error->message);
    return 4;
  }
  // The tray going away ends this side too.
  g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", argv[1], G_DBUS_SIGNAL_FLAGS_NONE,
      [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* args,
         gpointer) {
        const char* newOwner = nullptr;
        g_variant_get(args, "(&s&s&s)", nullptr, nullptr, &newOwner);
        if (newOwner == nullptr || *newOwner == '\0') gtk_main_quit();
      },
      nullptr, nullptr);
  xembed::TrayIcon icon(bus, argv[1]);
  if (!icon.Dock()) std::fprintf(stderr, "no tray manager yet: waiting for one\n");
  gtk_main();
  return 0;
}
