// tavrin-tray-xembed: the tray's icon and menu in an XEmbed system tray, for
// desktops without a StatusNotifier host. The tray starts it and ends it;
// it reads the item and the menu from the tray over the session bus, as a
// StatusNotifier host would, so every action stays in the tray.
//   tavrin-tray-xembed BUS-NAME
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "tray_icon.h"

int main(int argc, char** argv) {
  const pid_t parent = ::getppid();
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);
  if (argc != 2 || ::getppid() != parent || parent == 1) {
    std::fprintf(stderr, "tavrin-tray-xembed is started by tavrin-tray\n");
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
