// The dbusmenu object at /StatusNotifierMenu.
#include "trayicon/menu_object.h"

#include <cstring>
#include <mutex>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "trayicon/kit.h"
#include "busutil/names.h"
#include "trayicon/properties.h"
#include "trayicon/tray_loop.h"

namespace trayicon {

using namespace busutil;

namespace {

// The names getProperty accepts for an item. appendEntryValue has a case for each and
// appendEntryProperties writes the same four, so a new property has to be added in all three
// places.
constexpr const char* kItemKeys[] = {"label", "enabled", "toggle-type", "toggle-state"};
constexpr const char* kSeparatorKeys[] = {"type"};

// The result views a static array, so it does not depend on the entry's lifetime.
std::span<const char* const> keysOf(const Entry& e) {
  if (e.item == nullptr) return kSeparatorKeys;
  return kItemKeys;
}

// The published properties of an item.
struct ItemProperties {
  // Points into the item's title, so it is valid only while menuMu is held.
  const char* label;
  int enabled;
  const char* toggleType;
  int toggleState;
};

ItemProperties propertiesOf(const ItemState& s) {
  // A plain item reports state 0 even after Check() was called on it: without checkable the toggle
  // type is empty and the checked flag is ignored.
  return {s.title.c_str(), !s.disabled, s.checkable ? "checkmark" : "",
          s.checkable && s.checked ? 1 : 0};
}

// Appends one entry property as a variant.
int appendEntryValue(sd_bus_message* m, const Entry& e, std::string_view key)
    TAVRIN_REQUIRES(menuMu) {
  // The key needs no test: getProperty has already matched it against keysOf, which allows only
  // "type" for a separator.
  if (e.item == nullptr) return sd_bus_message_append(m, "v", "s", "separator");
  const ItemProperties p = propertiesOf(Kit::Get().StateOfLocked(*e.item));
  if (key == "label") return sd_bus_message_append(m, "v", "s", p.label);
  if (key == "enabled") return sd_bus_message_append(m, "v", "b", p.enabled);
  if (key == "toggle-type") return sd_bus_message_append(m, "v", "s", p.toggleType);
  // What remains is "toggle-state", since getProperty lets no other key through.
  return sd_bus_message_append(m, "v", "i", p.toggleState);
}

// Appends the a{sv} of an entry; the root has no properties.
// One append call per entry: GetLayout is the call hosts make most.
int appendEntryProperties(sd_bus_message* m, const Entry* e) TAVRIN_REQUIRES(menuMu) {
  if (e == nullptr) return sd_bus_message_append(m, "a{sv}", 0);
  if (e->item == nullptr) return sd_bus_message_append(m, "a{sv}", 1, "type", "s", "separator");
  const ItemProperties p = propertiesOf(Kit::Get().StateOfLocked(*e->item));
  // The 4 has to equal the number of key, type and value triples that follow, because sd-bus walks
  // the variable arguments by that count.
  return sd_bus_message_append(m, "a{sv}", 4, "label", "s", p.label, "enabled", "b", p.enabled,
                               "toggle-type", "s", p.toggleType, "toggle-state", "i",
                               p.toggleState);
}

// Appends (ia{sv}av) for the entry (null: the root) with its children to the
// given depth; -1 means all levels.
int appendLayout(sd_bus_message* m, int32_t id, const Entry* e, int32_t depth)
    TAVRIN_REQUIRES(menuMu) {
  // The recursion goes one level deep at most: the root calls this for its entries, and they have
  // no children. The children array is still opened for them, as the signature demands it even
  // when empty.
  int r = sd_bus_message_open_container(m, 'r', "ia{sv}av");
  if (r < 0) return r;
  if ((r = sd_bus_message_append(m, "i", id)) < 0) return r;
  if ((r = appendEntryProperties(m, e)) < 0) return r;
  if ((r = sd_bus_message_open_container(m, 'a', "v")) < 0) return r;
  // Only the root has children: there are no submenus.
  if (e == nullptr && depth != 0) {
    for (const Entry& child : Kit::Get().entries) {
      // Each child is wrapped in a variant because a D-Bus signature cannot contain itself.
      if ((r = sd_bus_message_open_container(m, 'v', "(ia{sv}av)")) < 0) return r;
      // Depth 1 at the root gives its children depth 0, while -1 is passed on unchanged and not
      // counted down.
      const int32_t childDepth = depth < 0 ? -1 : depth - 1;
      if ((r = appendLayout(m, static_cast<int32_t>(child.id), &child, childDepth)) < 0) return r;
      if ((r = sd_bus_message_close_container(m)) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(m)) < 0) return r;
  return sd_bus_message_close_container(m);
}

using ReplyPtr = MessagePtr;

int newReply(sd_bus_message* call, ReplyPtr& reply) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_return(call, &raw);
  // Ownership passes to the smart pointer at once, so the early returns in the callers free the
  // message.
  reply.reset(raw);
  return r;
}

int getLayout(sd_bus_message* call, Tray&) {
  int32_t parent = 0;
  int32_t depth = 0;
  // The signature requires the list of property names, but the list is not read: entries go out
  // with all their properties.
  if (!sd_bus_message_has_signature(call, "iias") ||
      sd_bus_message_read(call, "ii", &parent, &depth) < 0)
    return ReplyInvalidArgs(call);
  // Every negative depth means all levels.
  if (depth < 0) depth = -1;
  ReplyPtr reply;
  int r = newReply(call, reply);
  if (r < 0) return r;
  {
    Kit& kit = Kit::Get();
    locking::Lock lock(menuMu);
    // A negative parent turns into a huge unsigned id, such as 4294967295 for -1, and FindLocked
    // rejects it as beyond the last entry.
    const Entry* e = parent == 0 ? nullptr : kit.FindLocked(static_cast<uint32_t>(parent));
    if (parent != 0 && e == nullptr) {
      // An unknown parent: revision 0 and an empty root.
      r = sd_bus_message_append(reply.get(), "u", 0u);
      // Depth 0 keeps the real entries out: a null entry with any other depth would list the whole
      // menu.
      if (r >= 0) r = appendLayout(reply.get(), 0, nullptr, 0);
    } else {
      // The revision is read under the same lock as the entries, so the number belongs to exactly
      // the structure that follows it.
      r = sd_bus_message_append(reply.get(), "u", kit.revision);
      if (r >= 0) r = appendLayout(reply.get(), parent, e, depth);
    }
  }
  if (r < 0) return r;
  // With a null bus, sd-bus uses the one the message was created for. Sending after the lock is
  // released keeps bus output from holding up threads that change the menu.
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

int readIds(sd_bus_message* call, std::span<const int32_t>& ids) {
  const void* data = nullptr;
  size_t size = 0;
  int r = sd_bus_message_read_array(call, 'i', &data, &size);
  if (r < 0) return r;
  // The span views the array inside the message without copying it, so it lives no longer than the
  // call. The size comes in bytes: 12 bytes are 3 ids.
  ids = {static_cast<const int32_t*>(data), size / sizeof(int32_t)};
  return 0;
}

int getGroupProperties(sd_bus_message* call, Tray&) {
  std::span<const int32_t> ids;
  if (!sd_bus_message_has_signature(call, "aias") || readIds(call, ids) < 0)
    return ReplyInvalidArgs(call);
  ReplyPtr reply;
  int r = newReply(call, reply);
  if (r < 0) return r;
  if ((r = sd_bus_message_open_container(reply.get(), 'a', "(ia{sv})")) < 0) return r;
  {
    Kit& kit = Kit::Get();
    locking::Lock lock(menuMu);
    // Each entry answers once, however often it is asked for: the reply is
    // never larger than the menu.
    std::vector<bool> answered(kit.entries.size() + 1, false);
    for (int32_t id : ids) {
      // The root answers with no properties; unknown ids are left out.
      const Entry* e = id == 0 ? nullptr : kit.FindLocked(static_cast<uint32_t>(id));
      if (id != 0 && e == nullptr) continue;
      // Here the id is 0 or the id of an entry, since negative and too large ones were skipped
      // above. A menu of three entries uses slots 0 to 3, which is why the vector has one more
      // slot than there are entries.
      if (answered[static_cast<size_t>(id)]) continue;
      answered[static_cast<size_t>(id)] = true;
      if ((r = sd_bus_message_open_container(reply.get(), 'r', "ia{sv}")) < 0) return r;
      if ((r = sd_bus_message_append(reply.get(), "i", id)) < 0) return r;
      if ((r = appendEntryProperties(reply.get(), e)) < 0) return r;
      if ((r = sd_bus_message_close_container(reply.get())) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(reply.get())) < 0) return r;
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

int getProperty(sd_bus_message* call, Tray&) {
  int32_t id = 0;
  const char* name = nullptr;
  if (!sd_bus_message_has_signature(call, "is") || sd_bus_message_read(call, "is", &id, &name) < 0)
    return ReplyInvalidArgs(call);
  ReplyPtr reply;
  int r = newReply(call, reply);
  if (r < 0) return r;
  bool known = false;
  {
    Kit& kit = Kit::Get();
    locking::Lock lock(menuMu);
    // The root has no properties, so id 0 ends in the same error as an unknown id.
    const Entry* e = id <= 0 ? nullptr : kit.FindLocked(static_cast<uint32_t>(id));
    if (e != nullptr)
      for (const char* key : keysOf(*e)) known = known || std::strcmp(key, name) == 0;
    // Filled under the lock because the label points into the item's state. A known key implies
    // that e is not null.
    if (known && (r = appendEntryValue(reply.get(), *e, name)) < 0) return r;
  }
  // Answers go out after the lock is released.
  if (!known) return ReplyError(call, names::kErrorInvalidArgs, "No such menu entry or property");
  return sd_bus_send(nullptr, reply.get(), nullptr);
}

// The ids clicked in one call, in order; repeated clicks on one entry within
// one call count once.
struct Clicks {
  // Keeps the order of first clicks, while the set only tells whether an id came before: 4, 2, 4
  // gives 4, 2.
  std::vector<int32_t> ids;
  std::unordered_set<int32_t> seen;
  void Add(int32_t id) {
    if (seen.insert(id).second) ids.push_back(id);
  }
};

// Reads one (isvu) event; keeps the id when it is a click.
int readEvent(sd_bus_message* call, bool inStruct, Clicks& clicks) {
  int32_t id = 0;
  const char* eventId = nullptr;
  uint32_t timestamp = 0;
  int r = 0;
  // At the end of the array entering gives 0, which is passed on to stop eventGroup's loop. A
  // single Event has its fields at the top level, so there is no struct to enter.
  if (inStruct && (r = sd_bus_message_enter_container(call, 'r', "isvu")) <= 0) return r;
  if ((r = sd_bus_message_read(call, "is", &id, &eventId)) < 0) return r;
  // The event's data is not used, but the message is read in sequence and the timestamp comes
  // after it.
  if ((r = sd_bus_message_skip(call, "v")) < 0) return r;
  if ((r = sd_bus_message_read(call, "u", &timestamp)) < 0) return r;
  if (inStruct && (r = sd_bus_message_exit_container(call)) < 0) return r;
  // Other events are read in full and dropped; they return 1 as well, so the loop goes on to the
  // next.
  if (std::strcmp(eventId, "clicked") == 0) clicks.Add(id);
  return 1;
}

int event(sd_bus_message* call, Tray& tray) {
  Clicks clicks;
  if (!sd_bus_message_has_signature(call, "isvu") || readEvent(call, false, clicks) < 0)
    return ReplyInvalidArgs(call);
  if (clicks.ids.empty()) return sd_bus_reply_method_return(call, nullptr);
  // The call is handed over along with the ids, and the last argument names the form of reply that
  // Event has.
  return tray.RunClicks(call, std::move(clicks.ids), ClickReply::Empty);
}

int eventGroup(sd_bus_message* call, Tray& tray) {
  Clicks clicks;
  if (!sd_bus_message_has_signature(call, "a(isvu)") ||
      sd_bus_message_enter_container(call, 'a', "(isvu)") < 0)
    return ReplyInvalidArgs(call);
  int r = 0;
  // The body is empty because readEvent collects into clicks. The clicks run only after the whole
  // array was read, so one malformed event means that none of them run.
  while ((r = readEvent(call, true, clicks)) > 0) {
  }
  if (r < 0) return ReplyInvalidArgs(call);
  // The 0 makes an empty array: no ids are reported as unknown.
  if (clicks.ids.empty()) return sd_bus_reply_method_return(call, "ai", 0);
  return tray.RunClicks(call, std::move(clicks.ids), ClickReply::EmptyIdErrors);
}

int aboutToShow(sd_bus_message* call, Tray&) {
  if (!sd_bus_message_has_signature(call, "i")) return ReplyInvalidArgs(call);
  // False means that the host needs no fresh layout before showing the menu; changes are announced
  // as they happen.
  return sd_bus_reply_method_return(call, "b", 0);
}

int aboutToShowGroup(sd_bus_message* call, Tray&) {
  if (!sd_bus_message_has_signature(call, "ai")) return ReplyInvalidArgs(call);
  // Two empty arrays: no entries that need an update, and no ids in error.
  return sd_bus_reply_method_return(call, "aiai", 0, 0);
}

constexpr PropertyDef kMenuProperties[] = {
    // The dbusmenu protocol this server speaks, as libdbusmenu's servers
    // say it; the layout's revision travels in LayoutUpdated and GetLayout.
    {"Version", "u", [](sd_bus_message* m) { return sd_bus_message_append(m, "u", 3u); }},
    {"TextDirection", "s", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "ltr"); }},
    {"Status", "s", [](sd_bus_message* m) { return sd_bus_message_append(m, "s", "normal"); }},
    {"IconThemePath", "as", [](sd_bus_message* m) { return sd_bus_message_append(m, "as", 0); }},
};

constexpr PropertyTable kMenuTable{names::kMenuInterface, kMenuProperties};

struct Method {
  const char* name;
  // Handlers that have no use for the Tray take it all the same, so that they fit this one type.
  int (*handle)(sd_bus_message*, Tray&);
};

constexpr Method kMethods[] = {
    {"GetLayout", getLayout},
    {"GetGroupProperties", getGroupProperties},
    {"GetProperty", getProperty},
    {"Event", event},
    {"EventGroup", eventGroup},
    {"AboutToShow", aboutToShow},
    {"AboutToShowGroup", aboutToShowGroup},
};

bool interfaceIs(sd_bus_message* m, const char* interface) {
  // The interface is optional in a D-Bus method call; without it, the member name alone decides.
  const char* actual = sd_bus_message_get_interface(m);
  return actual == nullptr || std::strcmp(actual, interface) == 0;
}

}  // namespace

int HandleMenuCall(sd_bus_message* call, void* userdata, sd_bus_error*) {
  const char* member = sd_bus_message_get_member(call);
  if (member == nullptr) return 0;
  if (IsPropertiesCall(call)) return HandlePropertiesCall(call, kMenuTable);
  if (interfaceIs(call, names::kIntrospectableInterface) && std::strcmp(member, "Introspect") == 0)
    return sd_bus_reply_method_return(call, "s", kMenuIntrospection);
  // A member that matches no method leaves the loop and gets the same error as a wrong interface.
  if (interfaceIs(call, names::kMenuInterface))
    for (const Method& method : kMethods)
      if (std::strcmp(member, method.name) == 0)
        return method.handle(call, *static_cast<Tray*>(userdata));
  return ReplyError(call, names::kErrorUnknownMethod, "Unknown method or interface");
}

int EmitMenuRevision(sd_bus* bus, uint32_t revision) {
  // The 0 names the parent whose layout changed: the root, and so the whole menu.
  return sd_bus_emit_signal(bus, names::kMenuPath, names::kMenuInterface, "LayoutUpdated", "ui",
                            revision, 0);
}

int EmitItemsChanged(sd_bus* bus, std::span<const uint32_t> ids) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_signal(bus, &raw, names::kMenuPath, names::kMenuInterface,
                                    "ItemsPropertiesUpdated");
  if (r < 0) return r;
  // Frees the message on every return below; raw stays usable as a plain alias.
  MessagePtr m(raw);
  if ((r = sd_bus_message_open_container(raw, 'a', "(ia{sv})")) < 0) return r;
  {
    // Values are read now, not when the change was posted, so the signal carries the state of this
    // moment.
    locking::Lock lock(menuMu);
    for (uint32_t id : ids) {
      const Entry* e = Kit::Get().FindLocked(id);
      if (e == nullptr) continue;
      if ((r = sd_bus_message_open_container(raw, 'r', "ia{sv}")) < 0) return r;
      if ((r = sd_bus_message_append(raw, "i", static_cast<int32_t>(id))) < 0) return r;
      if ((r = appendEntryProperties(raw, e)) < 0) return r;
      if ((r = sd_bus_message_close_container(raw)) < 0) return r;
    }
  }
  if ((r = sd_bus_message_close_container(raw)) < 0) return r;
  // The second array would list removed properties. It is empty because each entry goes out with
  // its full set.
  if ((r = sd_bus_message_append(raw, "a(ias)", 0)) < 0) return r;
  return sd_bus_send(bus, raw, nullptr);
}

}  // namespace trayicon
