/* The nine-entry menu the GTK peers show, "Quit Tavrin" ending the program. */
#pragma once

#include <gtk/gtk.h>

/* Builds the menu the GTK peers share, entry by entry in display order, with the two separators
   counted among the nine. "Quit Tavrin" alone has a handler, gtk_main_quit, which needs a running
   gtk_main to end. */
static GtkWidget* add_item(GtkWidget* menu, const char* label) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  return item;
}

static GtkWidget* nine_entry_menu(void) {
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
  /* GtkMenu shows its children here but not itself, so nothing appears before a popup. */
  gtk_widget_show_all(menu);
  return menu;
}
