/* Peer for the benchmark's XEmbed tray: GTK 3's own GtkStatusIcon with the
 * same nine-entry menu and 128 px icon, as a GTK program shows itself in an
 * XEmbed system tray. Usage: status_icon_peer ICON. */
#include <gtk/gtk.h>

#include "nine_entry_menu.h"

static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
  (void)icon;
  (void)button;
  (void)time;
  gtk_menu_popup_at_pointer(GTK_MENU(menu), NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* menu = nine_entry_menu();
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(argc > 1 ? argv[1] : "icon.png");
  gtk_status_icon_set_tooltip_text(icon, "Tavrin");
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup), menu);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_main();
  return 0;
}
