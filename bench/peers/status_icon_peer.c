/* Peer for the benchmark's XEmbed tray: GTK 3's own GtkStatusIcon with the
 * same nine-entry menu and 128 px icon, as a GTK program shows itself in an
 * XEmbed system tray. Usage: status_icon_peer ICON. */
#include <gtk/gtk.h>

static GtkWidget* add_item(GtkWidget* menu, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

static void on_popup(GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
  (void)icon;
  (void)button;
  (void)time;
  gtk_menu_popup_at_pointer(GTK_MENU(menu), NULL);
}

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkWidget* menu = gtk_menu_new();
  add_item(menu, "Download Tavrin");
  add_item(menu, "Check for Updates");
  add_item(menu, "License and Pricing");
  gtk_widget_set_sensitive(add_item(menu, "Status: Linux tray ready"), FALSE);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_check_menu_item_new_with_label("Start at login"));
  add_item(menu, "Support");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  g_signal_connect(add_item(menu, "Quit Tavrin"), "activate", G_CALLBACK(gtk_main_quit), NULL);
  gtk_widget_show_all(menu);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  GtkStatusIcon* icon = gtk_status_icon_new_from_file(argc > 1 ? argv[1] : "icon.png");
  gtk_status_icon_set_tooltip_text(icon, "Tavrin");
  g_signal_connect(icon, "popup-menu", G_CALLBACK(on_popup), menu);
  G_GNUC_END_IGNORE_DEPRECATIONS
  gtk_main();
  return 0;
}
