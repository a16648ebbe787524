/*
 * Puts an icon window into an XEmbed system tray and keeps it there as trays come and go. Start
 * looks for the tray that owns the selection or reports waiting; dockWith makes a fresh window and
 * asks the tray to take it. The caller must then feed X events to Handle, which learns from them
 * that the icon is docked, resized, clicked or dropped. Painting is held back until the window is
 * docked, and docked and waiting are reported when the state changes, not on each event.
 */
#include "docked_icon.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace xembed {

namespace {

constexpr uint32_t kRequestDock = 0;
constexpr uint32_t kEmbeddedNotify = 0;
constexpr uint32_t kXEmbedMapped = 1;
constexpr int kDefaultSide = 22;

const xcb_screen_t* screenOf(xcb_connection_t* c, int number) {
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // Stops at the last screen, so a number past the end gives that one and not an invalid pointer.
  for (int i = 0; i < number && it.rem > 1; ++i) xcb_screen_next(&it);
  return it.data;
}

// A 32-bit CARDINAL or VISUALID property's first value, or 0.
uint32_t firstValue(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property,
                    xcb_atom_t type) {
  xcb_get_property_reply_t* reply =
      xcb_get_property_reply(c, xcb_get_property(c, 0, window, property, type, 0, 1), nullptr);
  uint32_t value = 0;
  // A property of another type comes back with no value bytes, so the length test turns that into
  // 0 as well.
  if (reply != nullptr && reply->format == 32 && xcb_get_property_value_length(reply) >= 4)
    value = *static_cast<const uint32_t*>(xcb_get_property_value(reply));
  std::free(reply);
  return value;
}

uint8_t depthOf(const xcb_screen_t* screen, xcb_visualid_t visual) {
  for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem > 0; xcb_depth_next(&d))
    for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v))
      if (v.data->visual_id == visual) return d.data->depth;
  // No depth is 0, so an unknown visual fails createWindow's test for 32.
  return 0;
}

}  // namespace

// atom() uses c_, and the painter and tooltip take screen_, so these two must be initialised
// before the others. Screen 0 gives the selection _NET_SYSTEM_TRAY_S0.
DockedIcon::DockedIcon(xcb_connection_t* c, int screenNumber, Hooks hooks)
    : c_(c),
      screen_(screenOf(c, screenNumber)),
      hooks_(std::move(hooks)),
      painter_(c, screen_),
      tooltip_(c, screen_),
      selection_(atom("_NET_SYSTEM_TRAY_S" + std::to_string(screenNumber))),
      managerAtom_(atom("MANAGER")),
      opcode_(atom("_NET_SYSTEM_TRAY_OPCODE")),
      visualAtom_(atom("_NET_SYSTEM_TRAY_VISUAL")),
      sizeAtom_(atom("_NET_SYSTEM_TRAY_ICON_SIZE")),
      xembed_(atom("_XEMBED")),
      xembedInfo_(atom("_XEMBED_INFO")) {}

DockedIcon::~DockedIcon() { dropWindow(); }

xcb_atom_t DockedIcon::atom(const std::string& name) const {
  // The 0 creates the atom if it does not exist yet, so the names are usable before a tray has
  // started.
  xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
      c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(name.size()), name.c_str()), nullptr);
  const xcb_atom_t a = reply != nullptr ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
  std::free(reply);
  return a;
}

void DockedIcon::Start() {
  // A manager that comes later says MANAGER on the root window.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  // Selected before the owner is asked for: a tray that starts in between is then seen by its
  // message.
  xcb_change_window_attributes(c_, screen_->root, XCB_CW_EVENT_MASK, &mask);
  xcb_get_selection_owner_reply_t* owner =
      xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, selection_), nullptr);
  const xcb_window_t manager = owner != nullptr ? owner->owner : xcb_window_t{XCB_NONE};
  std::free(owner);
  if (manager != XCB_NONE)
    dockWith(manager);
  else
    waiting();
}

void DockedIcon::SetIcon(std::vector<Pixmap> sizes) {
  // Kept even while there is nothing to paint on; the Expose after docking draws it.
  sizes_ = std::move(sizes);
  paint();
}

void DockedIcon::dockWith(xcb_window_t manager) {
  // A new tray may announce itself while the window made for the last one still exists.
  dropWindow();
  manager_ = manager;
  // Its end is seen: a DestroyNotify once it goes.
  const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
  xcb_change_window_attributes(c_, manager, XCB_CW_EVENT_MASK, &mask);
  createWindow(manager);
  xcb_client_message_event_t request{};
  request.response_type = XCB_CLIENT_MESSAGE;
  request.format = 32;
  request.window = manager;
  request.type = opcode_;
  // The tray protocol's order: time, opcode, then the window to dock.
  request.data.data32[0] = XCB_CURRENT_TIME;
  request.data.data32[1] = kRequestDock;
  request.data.data32[2] = window_;
  // With an empty event mask the message goes to the client that created the manager window.
  xcb_send_event(c_, 0, manager, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&request));
  xcb_flush(c_);
}

// The visual comes first: a 32-bit one when the tray offers it, so the icon
// is drawn over the tray with alpha; else the tray's background shows
// through a parent-relative background.
void DockedIcon::createWindow(xcb_window_t manager) {
  const xcb_visualid_t offered = firstValue(c_, manager, visualAtom_, XCB_ATOM_VISUALID);
  alpha_ = offered != 0 && depthOf(screen_, offered) == 32;
  visual_ = alpha_ ? offered : screen_->root_visual;
  // Some trays keep the size the icon starts with.
  const uint32_t asked = firstValue(c_, manager, sizeAtom_, XCB_ATOM_CARDINAL);
  // No size or 0 gives 22, 8 gives 16, and 200 gives 128.
  const int side = std::clamp(asked != 0 ? static_cast<int>(asked) : kDefaultSide, 16, 128);
  width_ = height_ = side;
  const uint32_t events = XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_STRUCTURE_NOTIFY |
                          XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_ENTER_WINDOW |
                          XCB_EVENT_MASK_LEAVE_WINDOW;
  window_ = xcb_generate_id(c_);
  const auto s = static_cast<uint16_t>(side);
  if (alpha_) {
    colormap_ = xcb_generate_id(c_);
    xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap_, screen_->root, visual_);
    // X reads the values in the order of the mask's bits, not as the flags are written. Border
    // pixel and colormap have to be given: where the depth or visual differs from the root's,
    // inheriting them fails with BadMatch.
    const uint32_t values[] = {0, 0, events, colormap_};
    xcb_create_window(
        c_, 32, window_, screen_->root, 0, 0, s, s, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_EVENT_MASK | XCB_CW_COLORMAP, values);
  } else {
    const uint32_t values[] = {XCB_BACK_PIXMAP_PARENT_RELATIVE, events};
    // A parent-relative background needs the parent's depth, so the depth is copied from the root.
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen_->root, 0, 0, s, s, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, visual_,
                      XCB_CW_BACK_PIXMAP | XCB_CW_EVENT_MASK, values);
  }
  // Mapped by the tray once it has taken it: a window mapped before it is
  // docked is a toplevel for a moment.
  const uint32_t info[] = {0, kXEmbedMapped};
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, xembedInfo_, xembedInfo_, 32, 2, info);
  // The size it asks for: trays built on toolkit sockets take it from here.
  constexpr uint32_t kMinSize = 1 << 4, kBaseSize = 1 << 8;
  uint32_t hints[18] = {kMinSize | kBaseSize};
  // Indexes 5 and 6 are the minimum width and height, 15 and 16 the base ones; the two flags say
  // these are set.
  hints[5] = hints[6] = hints[15] = hints[16] = static_cast<uint32_t>(side);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  static const char kClass[] = "tavrin-tray\0Tavrin";
  // WM_CLASS is two strings, each ended by a zero byte; sizeof counts the last one too.
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      sizeof kClass, kClass);
  xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 6,
                      "Tavrin");
}

// Can be called with no window; clearing the ids keeps them from being freed twice. It reports
// nothing, which is left to the callers.
void DockedIcon::dropWindow() {
  tooltip_.Hide();
  if (window_ != XCB_NONE) xcb_destroy_window(c_, window_);
  if (colormap_ != XCB_NONE) xcb_free_colormap(c_, colormap_);
  window_ = XCB_NONE;
  colormap_ = XCB_NONE;
  isDocked_ = false;
}

void DockedIcon::docked() {
  // The XEmbed notice and the reparenting can both tell of one docking; the first counts.
  if (isDocked_) return;
  isDocked_ = true;
  isWaiting_ = false;
  hooks_.report("docked");
}

void DockedIcon::waiting() {
  isDocked_ = false;
  if (isWaiting_) return;
  isWaiting_ = true;
  hooks_.report("waiting");
}

void DockedIcon::paint() {
  if (window_ != XCB_NONE && isDocked_)
    painter_.Paint(window_, visual_, alpha_, width_, height_, sizes_);
}

ScreenRect DockedIcon::onScreen() const {
  ScreenRect rect{0, 0, width_, height_};
  // The window sits inside the tray's, so its own origin is translated to root coordinates. If
  // that fails the position stays 0,0.
  xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
      c_, xcb_translate_coordinates(c_, window_, screen_->root, 0, 0), nullptr);
  if (at != nullptr) {
    rect.x = at->dst_x;
    rect.y = at->dst_y;
  }
  std::free(at);
  return rect;
}

void DockedIcon::Handle(const xcb_generic_event_t* event) {
  if (tooltip_.Handle(event)) return;
  // The top bit marks events sent by a client, as MANAGER and _XEMBED messages are: 161 becomes
  // 33, a client message.
  switch (event->response_type & 0x7f) {
    case XCB_CLIENT_MESSAGE: {
      const auto* m = reinterpret_cast<const xcb_client_message_event_t*>(event);
      // Other kinds of managers announce themselves the same way, so the selection is compared;
      // the next field is the new owner's window.
      if (m->window == screen_->root && m->type == managerAtom_ && m->data.data32[1] == selection_)
        dockWith(m->data.data32[2]);
      else if (window_ != XCB_NONE && m->window == window_ && m->type == xembed_ &&
               m->data.data32[1] == kEmbeddedNotify)
        docked();
      break;
    }
    case XCB_DESTROY_NOTIFY: {
      const auto* d = reinterpret_cast<const xcb_destroy_notify_event_t*>(event);
      // A window dropWindow destroyed no longer matches here, as its id has been cleared or
      // replaced. colormap_ is kept, for the next dropWindow to free.
      if (d->window == window_) {
        // Gone with the tray that held it.
        window_ = XCB_NONE;
        isDocked_ = false;
      }
      if (d->window == manager_) {
        manager_ = XCB_NONE;
        waiting();
      }
      break;
    }
    case XCB_REPARENT_NOTIFY: {
      const auto* r = reinterpret_cast<const xcb_reparent_notify_event_t*>(event);
      if (window_ == XCB_NONE || r->window != window_) break;
      // Any parent but the root counts as a tray, which covers one that sends no embedded notice.
      if (r->parent != screen_->root) {
        docked();
      } else {
        // A tray that went away hands it back to the root: never shown there.
        xcb_unmap_window(c_, window_);
        xcb_flush(c_);
        isDocked_ = false;
      }
      break;
    }
    case XCB_CONFIGURE_NOTIFY: {
      const auto* e = reinterpret_cast<const xcb_configure_notify_event_t*>(event);
      if (e->window == window_) {
        width_ = e->width;
        height_ = e->height;
      }
      break;
    }
    case XCB_EXPOSE: {
      const auto* e = reinterpret_cast<const xcb_expose_event_t*>(event);
      // count is how many Expose events still follow, so a run of 2, 1, 0 paints once.
      if (e->window == window_ && e->count == 0) paint();
      break;
    }
    case XCB_BUTTON_PRESS: {
      const auto* b = reinterpret_cast<const xcb_button_press_event_t*>(event);
      // Left and right button only; wheel steps arrive as further button numbers and are ignored.
      if (b->event != window_ || (b->detail != 1 && b->detail != 3)) break;
      // The menu takes the pointer: the press's own grab must not hold it.
      xcb_ungrab_pointer(c_, b->time);
      // Sent at once, so the pointer is free before the hook has a menu opened by another program.
      xcb_flush(c_);
      tooltip_.Hide();
      hooks_.clicked(onScreen());
      break;
    }
    case XCB_ENTER_NOTIFY:
      if (reinterpret_cast<const xcb_enter_notify_event_t*>(event)->event == window_)
        tooltip_.Arm(onScreen());
      break;
    case XCB_LEAVE_NOTIFY:
      if (reinterpret_cast<const xcb_leave_notify_event_t*>(event)->event == window_)
        tooltip_.Hide();
      break;
    default:
      break;
  }
}

}  // namespace xembed
