/* Peer for the benchmark: the same nine-entry menu and 128 px icon through
 * libayatana-appindicator3 (GTK 3). Usage: appindicator_peer ICON_DIR
 * (the directory holding tavrin-tray.png). "Quit Tavrin" ends it. */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "nine_entry_menu.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* icon_dir = argc > 1 ? argv[1] : ".";
  AppIndicator* indicator = app_indicator_new_with_path(
      "tavrin-peer", "tavrin-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir);
  GtkWidget* menu = nine_entry_menu();
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, "Tavrin");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  return 0;
}
