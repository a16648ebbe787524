/*
 * Keeps a GTK menu in step with a remote dbusmenu through asynchronous calls answered on the main
 * loop. The constructor subscribes to the change signals and asks for the layout; onLayout passes
 * the reply to build, which makes the widgets, while apply sets their text, sensitivity and mark
 * both then and on later property updates. items_ ties remote ids to the current widgets.
 * Activations go back as Event calls, counted until answered. Callbacks get the object as a raw
 * pointer, so it must outlive the calls still under way.
 */
#include "menu_mirror.h"

#include <cstring>
#include <utility>

#include "busutil/names.h"

namespace menupopup {

namespace {

using busutil::names::kMenuInterface;

// A dbusmenu label marks its access key with "_", as GTK does.
const char* stringOf(GVariant* properties, const char* key) {
  const char* value = nullptr;
  // "&s" borrows the string from properties: don't free it or keep it after they are released. A
  // missing key or a value of another type gives null.
  if (!g_variant_lookup(properties, key, "&s", &value)) return nullptr;
  return value;
}

bool boolOf(GVariant* properties, const char* key, bool fallback) {
  // g_variant_lookup writes a gboolean, which is as wide as an int, so a bool must not be passed
  // in its place.
  gboolean value = fallback;
  if (!g_variant_lookup(properties, key, "b", &value)) return fallback;
  return value;
}

int intOf(GVariant* properties, const char* key, int fallback) {
  gint32 value = fallback;
  if (!g_variant_lookup(properties, key, "i", &value)) return fallback;
  return value;
}

}  // namespace

MenuMirror::MenuMirror(GDBusConnection* bus, std::string name, std::string path, Hooks hooks)
    : bus_(bus),
      name_(std::move(name)),
      path_(std::move(path)),
      menu_(gtk_menu_new()),
      hooks_(std::move(hooks)) {
  // Takes a reference of its own, so menu_ stays a valid object until the destructor gives it up.
  g_object_ref_sink(menu_);
  // Both subscriptions come before the first fetch, so a change made while it is under way is not
  // missed.
  layoutSignal_ = g_dbus_connection_signal_subscribe(
      bus_, name_.c_str(), kMenuInterface, "LayoutUpdated", path_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onLayoutUpdated, this, nullptr);
  propertiesSignal_ = g_dbus_connection_signal_subscribe(
      bus_, name_.c_str(), kMenuInterface, "ItemsPropertiesUpdated", path_.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, onPropertiesUpdated, this, nullptr);
  fetchLayout();
}

MenuMirror::~MenuMirror() {
  // The signals go first, since their callbacks use this object and its widgets.
  g_dbus_connection_signal_unsubscribe(bus_, layoutSignal_);
  g_dbus_connection_signal_unsubscribe(bus_, propertiesSignal_);
  gtk_widget_destroy(menu_);
  g_object_unref(menu_);
}

void MenuMirror::PopUpAt(const GdkRectangle& rect) {
  // As a host does before it shows the menu.
  g_dbus_connection_call(bus_, name_.c_str(), path_.c_str(), kMenuInterface, "AboutToShow",
                         g_variant_new("(i)", 0), nullptr, G_DBUS_CALL_FLAGS_NONE, 2000, nullptr,
                         nullptr, nullptr);
  // The click that asked for the menu was another program's: a press of
  // the pointer now stands for it, so the menu can take pointer and keys.
  GdkWindow* root = gdk_get_default_root_window();
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // gdk_event_free drops a reference on the window, and the root window is only borrowed from GDK,
  // so one is added here.
  trigger->button.window = GDK_WINDOW(g_object_ref(root));
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.button = 1;
  gdk_event_set_device(
      trigger, gdk_seat_get_pointer(gdk_display_get_default_seat(gdk_window_get_display(root))));
  // The menu's top left corner meets the rectangle's bottom left: for 22 by 22 at 100,10 that is
  // 100,32.
  gtk_menu_popup_at_rect(GTK_MENU(menu_), root, &rect, GDK_GRAVITY_SOUTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
}

// Parent 0 is the root, depth -1 means all levels, and an empty name list means all properties.
// GDBus checks the reply against the given type, so onLayout can take it apart without checks.
void MenuMirror::fetchLayout() {
  const char* none[] = {nullptr};
  g_dbus_connection_call(bus_, name_.c_str(), path_.c_str(), kMenuInterface, "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, none), G_VARIANT_TYPE("(u(ia{sv}av))"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onLayout, this);
}

void MenuMirror::onLayout(GObject* source, GAsyncResult* result, gpointer self) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // A failed or timed-out call leaves the entries as they are and built_ unset, so a later
  // LayoutUpdated can still bring the first layout.
  if (reply == nullptr) {
    g_error_free(error);
    return;
  }
  auto* mirror = static_cast<MenuMirror*>(self);
  GVariant* root = g_variant_get_child_value(reply, 1);
  mirror->build(root);
  g_variant_unref(root);
  g_variant_unref(reply);
  // exchange returns the old value, so ready is called after the first layout and not after later
  // ones. It follows build because it may open the menu at once.
  if (!std::exchange(mirror->built_, true) && mirror->hooks_.ready) mirror->hooks_.ready();
}

void MenuMirror::onLayoutUpdated(GDBusConnection*, const char*, const char*, const char*,
                                 const char*, GVariant*, gpointer self) {
  static_cast<MenuMirror*>(self)->fetchLayout();
}

// Rebuilds the entries in place: an open menu stays open.
void MenuMirror::build(GVariant* root) {
  // The list is a copy, so destroying the children while walking it is fine.
  GList* old = gtk_container_get_children(GTK_CONTAINER(menu_));
  for (GList* l = old; l != nullptr; l = l->next) gtk_widget_destroy(GTK_WIDGET(l->data));
  g_list_free(old);
  // These pointers died with their widgets; a property update must not find them.
  items_.clear();
  GVariant* children = g_variant_get_child_value(root, 2);
  const size_t n = g_variant_n_children(children);
  for (size_t i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    // The children are an "av", so each one is unboxed before its id and properties can be read.
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* properties = nullptr;
    g_variant_get_child(child, 0, "i", &id);
    properties = g_variant_get_child_value(child, 1);
    GtkWidget* item = nullptr;
    const char* type = stringOf(properties, "type");
    const char* toggle = stringOf(properties, "toggle-type");
    // The kind of widget is settled here; apply changes only what an existing widget shows.
    if (type != nullptr && std::strcmp(type, "separator") == 0) {
      item = gtk_separator_menu_item_new();
    } else if (toggle != nullptr && std::strcmp(toggle, "checkmark") == 0) {
      item = gtk_check_menu_item_new_with_mnemonic("");
    } else {
      item = gtk_menu_item_new_with_mnemonic("");
    }
    g_object_set_data(G_OBJECT(item), "dbusmenu-id", GINT_TO_POINTER(id));
    // Done before "activate" is connected, and while type and toggle are still backed by
    // properties.
    apply(item, properties);
    if (!GTK_IS_SEPARATOR_MENU_ITEM(item))
      g_signal_connect(item, "activate", G_CALLBACK(onActivate), this);
    if (boolOf(properties, "visible", true)) gtk_widget_show(item);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    items_[id] = item;
    g_variant_unref(properties);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
}

void MenuMirror::apply(GtkWidget* item, GVariant* properties) {
  if (GTK_IS_SEPARATOR_MENU_ITEM(item)) return;
  // Setting a check item to a new state emits "activate"; the flag makes onActivate ignore it.
  updating_ = true;
  if (const char* label = stringOf(properties, "label"))
    gtk_menu_item_set_label(GTK_MENU_ITEM(item), label);
  gtk_widget_set_sensitive(item, boolOf(properties, "enabled", true));
  // Only 1 sets the mark; any other state, or none, clears it.
  if (GTK_IS_CHECK_MENU_ITEM(item))
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                   intOf(properties, "toggle-state", 0) == 1);
  updating_ = false;
}

void MenuMirror::onPropertiesUpdated(GDBusConnection*, const char*, const char*, const char*,
                                     const char*, GVariant* parameters, gpointer self) {
  auto* mirror = static_cast<MenuMirror*>(self);
  GVariant* updated = g_variant_get_child_value(parameters, 0);
  const size_t n = g_variant_n_children(updated);
  for (size_t i = 0; i < n; ++i) {
    gint32 id = 0;
    GVariant* properties = nullptr;
    // "@a{sv}" hands over a new reference, released at the end of each round.
    g_variant_get_child(updated, i, "(i@a{sv})", &id, &properties);
    auto it = mirror->items_.find(id);
    // Ids without a widget here, such as the root's 0, are passed over.
    if (it != mirror->items_.end()) mirror->apply(it->second, properties);
    g_variant_unref(properties);
  }
  g_variant_unref(updated);
}

void MenuMirror::onActivate(GtkMenuItem* item, gpointer self) {
  auto* mirror = static_cast<MenuMirror*>(self);
  if (mirror->updating_) return;
  const gint32 id = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), "dbusmenu-id"));
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    // The mark shows what the tray says, not what the click made of it.
    mirror->updating_ = true;
    // GTK has flipped the mark before this handler runs, so flipping it again restores it: off, on
    // by the click, off here. This emits "activate" once more, which updating_ stops at the top.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item),
                                   !gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item)));
    mirror->updating_ = false;
  }
  g_dbus_connection_call(mirror->bus_, mirror->name_.c_str(), mirror->path_.c_str(), kMenuInterface,
                         "Event",
                         g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0),
                                       static_cast<guint32>(gtk_get_current_event_time())),
                         nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, onClickAnswered, mirror);
  // Counting after the call is enough, as its answer can't be delivered before control is back in
  // the main loop.
  ++mirror->pendingClicks_;
}

void MenuMirror::onClickAnswered(GObject* source, GAsyncResult* result, gpointer self) {
  auto* mirror = static_cast<MenuMirror*>(self);
  // An error counts as an answer too, so a failed click does not hold up clicksDone.
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply != nullptr) g_variant_unref(reply);
  if (--mirror->pendingClicks_ == 0 && mirror->hooks_.clicksDone) mirror->hooks_.clicksDone();
}

}  // namespace menupopup
