/* Peer for the benchmark: the same nine-entry menu and 128 px icon through
 * libayatana-appindicator3 (GTK 3). Usage: appindicator_peer ICON_DIR
 * (the directory holding tavrin-tray.png). "Quit Tavrin" ends it. */
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

static GtkWidget* add_item(GtkWidget* menu, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

static void on_quit(GtkMenuItem* item, gpointer data) {
  (void)item;
  (void)data;
  gtk_main_quit();
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  const char* icon_dir = argc > 1 ? argv[1] : ".";
  AppIndicator* indicator = app_indicator_new_with_path(
      "tavrin-peer", "tavrin-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir);
  GtkWidget* menu = gtk_menu_new();
  add_item(menu, "Download Tavrin");
  add_item(menu, "Check for Updates");
  add_item(menu, "License and Pricing");
  gtk_widget_set_sensitive(add_item(menu, "Status: Linux tray ready"), FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_check_menu_item_new_with_label("Start at login"));
  add_item(menu, "Support");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  g_signal_connect(add_item(menu, "Quit Tavrin"), "activate", G_CALLBACK(on_quit), NULL);
  gtk_widget_show_all(menu);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_title(indicator, "Tavrin");
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  gtk_main();
  return 0;
}
