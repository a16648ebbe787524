/*
 * Puts a GtkPlug into the screen's system tray and paints it with pixmaps read from a
 * StatusNotifierItem on the bus. The constructor watches the root window and the item's NewIcon
 * signal and asks for the first pixmaps; Dock then finds the manager, makes the plug if there is
 * none and sends the dock request. Replies arrive asynchronously in onIcon, which replaces
 * pixmaps_ and queues a redraw, and onDraw picks from whatever is there. Everything runs as
 * callbacks of the GTK main loop, so pixmaps_ and manager_ need no lock.
 */
#include "tray_icon.h"

#include <X11/Xatom.h>
#include <gdk/gdkx.h>
#include <gtk/gtkx.h>

#include <algorithm>
#include <cstdio>

namespace xembed {

namespace {

constexpr long kRequestDock = 0;
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// The smallest size at least as large as wanted, else the largest.
const Pixmap* nearestLarger(const std::vector<Pixmap>& sizes, int wanted) {
  // With sizes 16, 22, 32 and 48, wanted 24 gives 32 and wanted 64 gives 48. An empty list gives
  // null. The result points into the vector, so it is good only until the vector changes.
  const Pixmap* best = nullptr;
  for (const Pixmap& p : sizes) {
    const bool fits = p.width >= wanted;
    if (best == nullptr || (fits && (best->width < wanted || p.width < best->width)) ||
        (!fits && best->width < wanted && p.width > best->width))
      best = &p;
  }
  return best;
}

}  // namespace

// menu_ is given name_, as the parameter has been moved from by then; this relies on name_ being
// declared before menu_. The callbacks registered below keep a plain pointer to this object, so it
// must outlive the main loop that runs them.
TrayIcon::TrayIcon(GDBusConnection* bus, std::string name)
    : bus_(bus),
      name_(std::move(name)),
      menu_(bus, name_, "/StatusNotifierMenu"),
      display_(GDK_DISPLAY_XDISPLAY(gdk_display_get_default())) {
  const int screen = DefaultScreen(display_);
  char selection[64];
  // The selection is per screen: screen 0 gives _NET_SYSTEM_TRAY_S0.
  std::snprintf(selection, sizeof selection, "_NET_SYSTEM_TRAY_S%d", screen);
  selection_ = XInternAtom(display_, selection, False);
  opcode_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_OPCODE", False);
  managerAtom_ = XInternAtom(display_, "MANAGER", False);
  visualAtom_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_VISUAL", False);
  sizeAtom_ = XInternAtom(display_, "_NET_SYSTEM_TRAY_ICON_SIZE", False);
  // A new tray manager announces itself on the root window.
  GdkWindow* root = gdk_get_default_root_window();
  // The call replaces the event mask, so the bits already set are read and kept.
  gdk_window_set_events(
      root, static_cast<GdkEventMask>(gdk_window_get_events(root) | GDK_STRUCTURE_MASK));
  gdk_window_add_filter(root, onRootEvent, this);
  g_dbus_connection_signal_subscribe(bus_, name_.c_str(), kItemInterface, "NewIcon", kItemPath,
                                     nullptr, G_DBUS_SIGNAL_FLAGS_NONE, onIconChanged, this,
                                     nullptr);
  fetchIcon();
}

bool TrayIcon::Dock() {
  // The grab stops the owner from vanishing between the lookup and XSelectInput, which would then
  // fail on a dead window. The flush sends the release at once, as other clients are held up until
  // then.
  XGrabServer(display_);
  manager_ = XGetSelectionOwner(display_, selection_);
  if (manager_ != None) XSelectInput(display_, manager_, StructureNotifyMask);
  XUngrabServer(display_);
  XFlush(display_);
  if (manager_ == None) return false;
  if (plug_ == nullptr) createWindow(manager_);
  XClientMessageEvent message{};
  message.type = ClientMessage;
  message.window = manager_;
  message.message_type = opcode_;
  message.format = 32;
  message.data.l[0] = CurrentTime;
  message.data.l[1] = kRequestDock;
  // The plug's window id exists by now because createWindow realizes the widget. True from this
  // method means the request was sent; the icon appears later, on the plug's "embedded" signal.
  message.data.l[2] = static_cast<long>(gtk_plug_get_id(GTK_PLUG(plug_)));
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  XSendEvent(display_, manager_, False, NoEventMask, reinterpret_cast<XEvent*>(&message));
  // Errors of XSendEvent arrive asynchronously; the sync brings them in while the trap is still
  // set, for instance when the manager has just died.
  XSync(display_, False);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  std::fprintf(stderr, "docked with the tray manager 0x%lx\n", manager_);
  return true;
}

// The visual comes first: a 32-bit one when the tray offers it, so the icon
// is drawn over the tray with alpha; else the tray's background shows
// through a parent-relative background. The window is made once.
void TrayIcon::createWindow(Window manager) {
  // Id 0 makes a plug without a socket: the tray embeds it after the dock request.
  plug_ = gtk_plug_new(0);
  gtk_widget_set_app_paintable(plug_, TRUE);
  GdkScreen* screen = gdk_screen_get_default();
  GdkVisual* visual = nullptr;
  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  gdk_x11_display_error_trap_push(gdk_display_get_default());
  if (XGetWindowProperty(display_, manager, visualAtom_, 0, 1, False, XA_VISUALID, &type, &format,
                         &count, &after, &data) == Success &&
      type == XA_VISUALID && count == 1 && data != nullptr) {
    // Xlib hands out 32-bit properties as an array of unsigned long, 8 bytes each on 64-bit Linux,
    // so a uint32_t pointer would be the wrong type here.
    const VisualID id = *reinterpret_cast<unsigned long*>(data);
    visual = gdk_x11_screen_lookup_visual(screen, id);
  }
  if (data != nullptr) XFree(data);
  // Kept when the tray gives no icon size.
  int size = 22;
  // Reset so that the pointer freed above can't be freed a second time if the next call leaves it
  // untouched.
  data = nullptr;
  if (XGetWindowProperty(display_, manager, sizeAtom_, 0, 1, False, XA_CARDINAL, &type, &format,
                         &count, &after, &data) == Success &&
      type == XA_CARDINAL && count == 1 && data != nullptr)
    size = static_cast<int>(*reinterpret_cast<unsigned long*>(data));
  if (data != nullptr) XFree(data);
  gdk_x11_display_error_trap_pop_ignored(gdk_display_get_default());
  const bool alpha = visual != nullptr && gdk_visual_get_depth(visual) == 32;
  // Must come before the widget is realized: an X window's visual is fixed when it is created.
  if (alpha) gtk_widget_set_visual(plug_, visual);
  // The right size before docking: some trays keep the client's own width.
  size = std::clamp(size, 16, 128);
  // The clamp above turns an advertised 0 into 16 and 256 into 128.
  gtk_widget_set_size_request(plug_, size, size);
  gtk_window_set_default_size(GTK_WINDOW(plug_), size, size);
  gtk_widget_add_events(plug_, GDK_BUTTON_PRESS_MASK);
  g_signal_connect(plug_, "draw", G_CALLBACK(onDraw), this);
  g_signal_connect(plug_, "button-press-event", G_CALLBACK(onButton), this);
  gtk_widget_set_tooltip_text(plug_, "Tavrin");
  gtk_widget_realize(plug_);
  gdk_window_resize(gtk_widget_get_window(plug_), size, size);
  if (!alpha) {
    // A parent-relative background, which GDK's paint buffers can't show:
    // the icon is drawn straight onto the window after the X server has
    // cleared it to the tray's background. GDK has no newer way to either.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_pattern(gtk_widget_get_window(plug_), nullptr);
    gtk_widget_set_double_buffered(plug_, FALSE);
    G_GNUC_END_IGNORE_DEPRECATIONS
  }
  // Shown once the tray has taken it: a window mapped before it is docked
  // is a toplevel for a moment, which window managers and trays mishandle.
  g_signal_connect(
      plug_, "embedded",
      G_CALLBACK(+[](GtkPlug* plug, gpointer) { gtk_widget_show_all(GTK_WIDGET(plug)); }), nullptr);
}

gboolean TrayIcon::onDraw(GtkWidget* widget, cairo_t* cr, gpointer self) {
  auto* icon = static_cast<TrayIcon*>(self);
  const int width = gtk_widget_get_allocated_width(widget);
  const int height = gtk_widget_get_allocated_height(widget);
  if (gdk_visual_get_depth(gtk_widget_get_visual(widget)) == 32) {
    // SOURCE replaces the pixels with full transparency; painting zero alpha with OVER would
    // change nothing.
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgba(cr, 0, 0, 0, 0);
    cairo_paint(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  } else {
    GdkRectangle clip;
    // Only the part being redrawn is cleared. An empty clip is skipped, since XClearArea takes a
    // zero width or height as "to the window's edge". The final False asks for no Expose events,
    // which would cause another draw.
    if (gdk_cairo_get_clip_rectangle(cr, &clip)) {
      XClearArea(icon->display_, GDK_WINDOW_XID(gtk_widget_get_window(widget)), clip.x, clip.y,
                 static_cast<unsigned>(clip.width), static_cast<unsigned>(clip.height), False);
      XFlush(icon->display_);
    }
  }
  // Centred in a window that may not be square, scaled for HiDPI.
  const int side = std::min(width, height);
  const int scale = gtk_widget_get_scale_factor(widget);
  // A 22-pixel side at scale factor 2 looks for a 44-pixel pixmap, so the icon stays sharp.
  const Pixmap* p = nearestLarger(icon->pixmaps_, side * scale);
  // There is no pixmap until the first good reply; onIcon queues a draw when one comes.
  if (p == nullptr || side <= 0) return FALSE;
  // Straight ARGB in network order to cairo's premultiplied native ARGB32.
  cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, p->width, p->height);
  unsigned char* out = cairo_image_surface_get_data(surface);
  const int stride = cairo_image_surface_get_stride(surface);
  for (int y = 0; y < p->height; ++y) {
    auto* row = reinterpret_cast<uint32_t*>(out + y * stride);
    for (int x = 0; x < p->width; ++x) {
      const unsigned char* px = &p->argb[static_cast<size_t>((y * p->width + x) * 4)];
      const uint32_t a = px[0];
      // Cairo wants each colour already multiplied by alpha: alpha 128 and red 200 give 200 * 128
      // / 255 = 100. Shifting into a uint32_t gives the native byte order on any machine.
      row[x] = (a << 24) | ((px[1] * a / 255) << 16) | ((px[2] * a / 255) << 8) | (px[3] * a / 255);
    }
  }
  cairo_surface_mark_dirty(surface);
  cairo_save(cr);
  // In a window of 30 by 22 the side is 22 and the icon moves 4 to the right. A 32-pixel pixmap is
  // then scaled by 22 / 32.
  cairo_translate(cr, (width - side) / 2.0, (height - side) / 2.0);
  cairo_scale(cr, static_cast<double>(side) / p->width, static_cast<double>(side) / p->height);
  cairo_set_source_surface(cr, surface, 0, 0);
  cairo_pattern_set_filter(cairo_get_source(cr), CAIRO_FILTER_GOOD);
  cairo_paint(cr);
  cairo_restore(cr);
  cairo_surface_destroy(surface);
  return FALSE;
}

gboolean TrayIcon::onButton(GtkWidget*, GdkEventButton* event, gpointer self) {
  // A double click also sends GDK_2BUTTON_PRESS after its plain presses; the type check ignores
  // that extra event.
  if (event->type != GDK_BUTTON_PRESS || (event->button != 1 && event->button != 3)) return FALSE;
  static_cast<TrayIcon*>(self)->menu_.PopUp(reinterpret_cast<GdkEvent*>(event));
  return TRUE;
}

// A new manager (a restarted tray) takes the selection and says MANAGER;
// the old one going away leaves us waiting for it.
GdkFilterReturn TrayIcon::onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer self) {
  auto* icon = static_cast<TrayIcon*>(self);
  auto* event = static_cast<XEvent*>(xevent);
  // data.l[1] names the selection that was taken, so managers of other screens or other selections
  // are passed over.
  if (event->type == ClientMessage && event->xclient.message_type == icon->managerAtom_ &&
      static_cast<Atom>(event->xclient.data.l[1]) == icon->selection_) {
    icon->Dock();
  } else if (event->type == DestroyNotify && event->xdestroywindow.window == icon->manager_) {
    icon->manager_ = None;
    std::fprintf(stderr, "the tray manager went away: waiting for the next\n");
  }
  return GDK_FILTER_CONTINUE;
}

void TrayIcon::fetchIcon() {
  // Doesn't block: the answer, or an error after at most 5 seconds, goes to onIcon.
  g_dbus_connection_call(bus_, name_.c_str(), kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, "IconPixmap"), G_VARIANT_TYPE("(v)"),
                         G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, onIcon, this);
}

void TrayIcon::onIconChanged(GDBusConnection*, const char*, const char*, const char*, const char*,
                             GVariant*, gpointer self) {
  static_cast<TrayIcon*>(self)->fetchIcon();
}

void TrayIcon::onIcon(GObject* source, GAsyncResult* result, gpointer self) {
  auto* icon = static_cast<TrayIcon*>(self);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  // On an error the old pixmaps stay, so the icon keeps its last look.
  if (reply == nullptr) {
    g_error_free(error);
    return;
  }
  GVariant* boxed = g_variant_get_child_value(reply, 0);
  // Get answers with a tuple holding a variant, so the value is unwrapped twice.
  GVariant* sizes = g_variant_get_variant(boxed);
  icon->pixmaps_.clear();
  if (g_variant_is_of_type(sizes, G_VARIANT_TYPE("a(iiay)"))) {
    const size_t n = g_variant_n_children(sizes);
    for (size_t i = 0; i < n; ++i) {
      gint32 w = 0, h = 0;
      GVariant* bytes = nullptr;
      g_variant_get_child(sizes, i, "(ii@ay)", &w, &h, &bytes);
      gsize length = 0;
      const auto* data = static_cast<const unsigned char*>(
          g_variant_get_fixed_array(bytes, &length, sizeof(guchar)));
      // onDraw indexes the bytes by width and height alone, so the length must match exactly: 1936
      // bytes for 22 by 22. The limit of 1024 keeps its int arithmetic at 4 MiB or less. A bad
      // entry is dropped and the others are kept.
      if (w > 0 && h > 0 && w <= 1024 && h <= 1024 &&
          length == static_cast<gsize>(w) * static_cast<gsize>(h) * 4)
        icon->pixmaps_.push_back({w, h, std::vector<unsigned char>(data, data + length)});
      g_variant_unref(bytes);
    }
  }
  g_variant_unref(sizes);
  g_variant_unref(boxed);
  g_variant_unref(reply);
  // The first reply may come before any tray was found, when there is no window yet.
  if (icon->plug_ != nullptr) gtk_widget_queue_draw(icon->plug_);
}

}  // namespace xembed
