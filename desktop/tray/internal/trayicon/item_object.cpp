// The StatusNotifierItem object at /StatusNotifierItem.
#include "trayicon/item_object.h"

#include <cstring>
#include <mutex>

#include "trayicon/activation_token.h"
#include "busutil/bus.h"
#include "trayicon/kit.h"
#include "busutil/names.h"
#include "trayicon/properties.h"
#include "trayicon/tray_loop.h"

namespace trayicon {

using namespace busutil;

namespace {

// Property values; each is called with the kit's menu lock held.
int appendText(sd_bus_message* m, const char* text) { return sd_bus_message_append(m, "s", text); }

// Builds one a(iiay) value: an array with a struct of width, height and bytes for each size. An
// empty vector still gives a valid, empty array, which is what the overlay and attention pixmaps
// answer with.
int appendPixmaps(sd_bus_message* m, const std::vector<Pixmap>& sizes) {
  int r = sd_bus_message_open_container(m, 'a', "(iiay)");
  if (r < 0) return r;
  for (const Pixmap& pixmap : sizes) {
    if ((r = sd_bus_message_open_container(m, 'r', "iiay")) < 0) return r;
    if ((r = sd_bus_message_append(m, "ii", pixmap.Width, pixmap.Height)) < 0) return r;
    // sd-bus copies the bytes into the message, so the vector has to stay unchanged only until
    // this call returns.
    if ((r = sd_bus_message_append_array(m, 'y', pixmap.Data.data(), pixmap.Data.size())) < 0)
      return r;
    if ((r = sd_bus_message_close_container(m)) < 0) return r;
  }
  return sd_bus_message_close_container(m);
}

// Writes the four fields without a struct around them; the ToolTip getter opens and closes that
// struct.
int appendTooltip(sd_bus_message* m) {
  // Icon name, icon pixmaps, title, description.
  menuMu.AssertHeld();
  Kit& kit = Kit::Get();
  // The 0 is the length of the pixmap array, so no pixmap arguments follow it. The kit's tooltip
  // text goes out as the title, and the description stays empty.
  return sd_bus_message_append(m, "sa(iiay)ss", "", 0, kit.tooltip.c_str(), "");
}

// Each getter has to append exactly one value of the signature in its row. The same table serves
// property calls and EmitItemChange.
constexpr PropertyDef kItemProperties[] = {
    // Hosts key per-item settings on it: the program's own name.
    {"Id", "s", [](sd_bus_message* m) { return appendText(m, "tavrin-tray"); }},
    {"Category", "s", [](sd_bus_message* m) { return appendText(m, "ApplicationStatus"); }},
    {"Status", "s", [](sd_bus_message* m) { return appendText(m, "Active"); }},
    {"Title", "s",
     [](sd_bus_message* m) {
       // The caller already holds the lock, so the getter asserts it and doesn't lock again. It
       // also keeps the c_str() pointer valid until sd-bus has copied the text.
       menuMu.AssertHeld();
       Kit& kit = Kit::Get();
       return appendText(m, kit.title.c_str());
     }},
    {"ToolTip", "(sa(iiay)ss)",
     [](sd_bus_message* m) {
       int r = sd_bus_message_open_container(m, 'r', "sa(iiay)ss");
       if (r < 0) return r;
       if ((r = appendTooltip(m)) < 0) return r;
       return sd_bus_message_close_container(m);
     }},
    {"IconName", "s", [](sd_bus_message* m) { return appendText(m, ""); }},
    {"IconThemePath", "s", [](sd_bus_message* m) { return appendText(m, ""); }},
    {"IconPixmap", "a(iiay)",
     [](sd_bus_message* m) {
       menuMu.AssertHeld();
       Kit& kit = Kit::Get();
       return appendPixmaps(m, kit.icon);
     }},
    // Promised by the introspection; the tray has no overlay, attention
    // state or window of its own.
    {"WindowId", "i", [](sd_bus_message* m) { return sd_bus_message_append(m, "i", 0); }},
    {"OverlayIconName", "s", [](sd_bus_message* m) { return appendText(m, ""); }},
    {"OverlayIconPixmap", "a(iiay)", [](sd_bus_message* m) { return appendPixmaps(m, {}); }},
    {"AttentionIconName", "s", [](sd_bus_message* m) { return appendText(m, ""); }},
    {"AttentionIconPixmap", "a(iiay)", [](sd_bus_message* m) { return appendPixmaps(m, {}); }},
    {"AttentionMovieName", "s", [](sd_bus_message* m) { return appendText(m, ""); }},
    {"ItemIsMenu", "b", [](sd_bus_message* m) { return sd_bus_message_append(m, "b", 1); }},
    {"Menu", "o",
     [](sd_bus_message* m) { return sd_bus_message_append(m, "o", names::kMenuPath); }},
};

constexpr PropertyTable kItemTable{names::kItemInterface, kItemProperties};

// D-Bus lets a method call leave out its interface, and such a call matches every interface asked
// about here. An Activate without one passes the introspection test, fails there on its member,
// and then reaches the item's own methods.
bool interfaceIs(sd_bus_message* m, const char* interface) {
  const char* actual = sd_bus_message_get_interface(m);
  return actual == nullptr || std::strcmp(actual, interface) == 0;
}

bool memberIs(sd_bus_message* m, const char* member) {
  return std::strcmp(sd_bus_message_get_member(m), member) == 0;
}

}  // namespace

int HandleItemCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
  // Zero tells sd-bus that the message was not handled here.
  if (sd_bus_message_get_member(call) == nullptr) return 0;
  if (IsPropertiesCall(call)) return HandlePropertiesCall(call, kItemTable);
  if (interfaceIs(call, names::kIntrospectableInterface) && memberIs(call, "Introspect"))
    return sd_bus_reply_method_return(call, "s", kItemIntrospection);
  if (interfaceIs(call, names::kItemInterface)) {
    auto* tray = static_cast<Tray*>(userdata);
    // Hosts that ignore ItemIsMenu call these on a click: the tray shows
    // its menu itself where it can (an X display).
    if ((memberIs(call, "Activate") || memberIs(call, "ContextMenu")) && tray->CanShowMenu()) {
      // Arguments are read only when the menu can be shown; otherwise both members end at the
      // unknown-method error below.
      int32_t x = 0, y = 0;
      if (sd_bus_message_read(call, "ii", &x, &y) < 0) return ReplyInvalidArgs(call);
      tray->ShowMenuAt(x, y);
      return sd_bus_reply_method_return(call, nullptr);
    }
    // Sent before a click, for the page the click opens.
    if (memberIs(call, "ProvideXdgActivationToken")) {
      // Points into the message's own memory, so it is valid no longer than the call is.
      const char* token = nullptr;
      if (sd_bus_message_read(call, "s", &token) < 0) return ReplyInvalidArgs(call);
      if (!OfferActivationToken(token))
        return ReplyError(call, names::kErrorInvalidArgs, "Invalid activation token");
      return sd_bus_reply_method_return(call, nullptr);
    }
    // No other click on the icon itself has an action.
    return ReplyError(call, names::kErrorUnknownMethod, "Unknown / invalid method");
  }
  return ReplyError(call, names::kErrorUnknownMethod, "Unknown method or interface");
}

int EmitItemChange(sd_bus* bus, const char* property, const char* signal) {
  // The property change goes out first; if that fails, its error is returned and the signal is not
  // sent.
  int r = EmitTableProperty(bus, names::kItemPath, kItemTable, property);
  if (r < 0 || signal == nullptr) return r;
  // The null signature means no arguments: the signal tells that something changed, not what the
  // new value is.
  return sd_bus_emit_signal(bus, names::kItemPath, names::kItemInterface, signal, nullptr);
}

}  // namespace trayicon
