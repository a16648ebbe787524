// The kit's shared state: menu entries, published properties and the queue
// of work for the bus thread. Any thread reads and changes it under its
// lock; the bus thread's own objects live in Tray (tray_loop.h).
// Internal to the tray-icon kit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "locking/mutex.h"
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
    MenuRevision,     // announce revision `value`: the structure changed
    ItemChanged,      // announce the properties of the entry with id `value`
    TitleChanged,     // announce the item's Title
    TooltipChanged,   // announce the item's ToolTip
    IconChanged,      // announce the item's IconPixmap
    CallDone,         // a part of the pending call `value` is done
    WakeUpChanged,    // arm the wake-up again
    NoticePosted,     // a notice waits in `notices`
    EnableExtension,  // switch on the shell extension the hidden notice found off
  };
  Kind kind;
  uint64_t value = 0;
};

// The kit's menu lock: guards every field of the Kit and every item's state.
// Trivially destroyed, so threads still running at exit may use it.
inline locking::Mutex menuMu;

// Lives for the whole process and is never destroyed: detached tasks may use
// it while the process ends.
class Kit {
 public:
  static Kit& Get();

  std::vector<Entry> entries TAVRIN_GUARDED_BY(menuMu);  // in creation order
  std::deque<std::unique_ptr<TrayMenuItem>> items TAVRIN_GUARDED_BY(menuMu);
  uint32_t nextId TAVRIN_GUARDED_BY(menuMu) = 1;
  uint32_t revision TAVRIN_GUARDED_BY(menuMu) = 1;
  std::string title TAVRIN_GUARDED_BY(menuMu);
  std::string tooltip TAVRIN_GUARDED_BY(menuMu);
  std::vector<Pixmap> icon TAVRIN_GUARDED_BY(menuMu);  // its sizes
  // The one wake-up SetWakeUp asked for; no action when none is due.
  std::chrono::milliseconds wakeUpDelay TAVRIN_GUARDED_BY(menuMu){0};
  std::function<void()> wakeUpAction TAVRIN_GUARDED_BY(menuMu);
  // Notices to show, oldest first; taken by the bus thread.
  std::deque<Notice> notices TAVRIN_GUARDED_BY(menuMu);

  // Publication: from AttachLoop to DetachLoop the objects are on the bus,
  // and every change is posted to the bus thread and wakes it.
  void AttachLoop(int wakeFd) TAVRIN_EXCLUDES(menuMu);
  void DetachLoop() TAVRIN_EXCLUDES(menuMu);
  bool PublishedLocked() const TAVRIN_REQUIRES(menuMu) { return wakeFd_ >= 0; }
  // Takes the posted work, oldest first.
  std::deque<Outgoing> TakeOutbox() TAVRIN_EXCLUDES(menuMu);

  // Whether the objects went on the bus, for WaitUntilPublished: settled
  // once, when they go on the bus or when runTray gives up or ends.
  void SettlePublication(bool published);
  bool WaitForPublication(std::chrono::milliseconds limit);

  // A quit asked for; the bus thread is woken if it runs.
  void RequestQuit() TAVRIN_EXCLUDES(menuMu);
  bool QuitRequested() TAVRIN_EXCLUDES(menuMu);

  // The entry with this id, or null.
  const Entry* FindLocked(uint32_t id) const TAVRIN_REQUIRES(menuMu);
  // The structure changed (an entry was added): raises and announces the
  // revision once published.
  void MenuChangedLocked() TAVRIN_REQUIRES(menuMu);
  // An entry's published properties changed: announced as such; the
  // revision stays.
  void ItemChangedLocked(uint32_t id) TAVRIN_REQUIRES(menuMu);
  // Queues work for the bus thread and wakes it; nothing once unpublished.
  void PostLocked(Outgoing work) TAVRIN_REQUIRES(menuMu);

  // Creates an item and appends it to the menu.
  TrayMenuItem* AddItemLocked(ItemState state) TAVRIN_REQUIRES(menuMu);
  // An item's fields, for the bus objects.
  const ItemState& StateOfLocked(const TrayMenuItem& item) const TAVRIN_REQUIRES(menuMu) {
    return item.state_;
  }

 private:
  Kit() = default;
  void wakeLocked() TAVRIN_REQUIRES(menuMu);

  int wakeFd_ TAVRIN_GUARDED_BY(menuMu) = -1;
  std::mutex publicationMu_;
  std::condition_variable publicationSettled_;
  std::optional<bool> published_;  // guarded by publicationMu_
  std::deque<Outgoing> outbox_ TAVRIN_GUARDED_BY(menuMu);
  bool quitRequested_ TAVRIN_GUARDED_BY(menuMu) = false;
};

}  // namespace trayicon
