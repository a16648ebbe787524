// The kit's shared state: menu entries, published properties and the queue
// of work for the bus thread. Internal to the tray-icon kit.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "trayicon/pixmap.h"
#include "trayicon/tray.h"

namespace trayicon {

// One entry of the menu: an item (plain or checkbox) or a separator.
struct Entry {
  uint32_t id;
  TrayMenuItem* item;  // null for a separator
};

// Work for the bus thread, in the order it was posted.
struct Outgoing {
  enum class Kind {
    MenuRevision,    // announce revision `value`
    TitleChanged,    // announce the item's Title
    TooltipChanged,  // announce the item's ToolTip
    IconChanged,     // announce the item's IconPixmap
    CallDone,        // reply to the pending call `value`
  };
  Kind kind;
  uint64_t value = 0;
};

// Lives for the whole process and is never destroyed: detached tasks may use
// it while the process ends.
class Kit {
 public:
  static Kit& Get();

  // Guards every field below and every TrayMenuItem field.
  std::mutex mu;
  std::vector<Entry> entries;  // in creation order
  std::deque<std::unique_ptr<TrayMenuItem>> items;
  uint32_t nextId = 1;
  uint32_t revision = 1;
  bool published = false;  // objects are on the bus; changes are announced
  std::string title;
  std::string tooltip;
  Pixmap icon;
  std::deque<Outgoing> outbox;

  // Wakes the bus thread: written by any thread, read by the bus thread.
  const int wakeFd;
  std::atomic<bool> quitRequested{false};

  // The entry with this id, or null. Requires mu.
  const Entry* FindLocked(uint32_t id) const;
  // Raises and announces the revision once published. Requires mu.
  void MenuChangedLocked();
  // Queues work for the bus thread and wakes it. Requires mu.
  void PostLocked(Outgoing work);
  // Wakes the bus thread without work, for a quit.
  void Wake();

  // Creates an item and appends it to the menu. Requires mu.
  TrayMenuItem* AddItemLocked(ItemState state);
  // An item's fields, for the bus objects. Requires mu.
  static const ItemState& StateOf(const TrayMenuItem& item) { return item.state_; }

 private:
  Kit();
};

}  // namespace trayicon
