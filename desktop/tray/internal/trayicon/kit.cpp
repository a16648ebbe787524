/*
 * Keeps the tray's menu, texts, icon and notices in one process-wide object and turns changes to
 * them into work for the bus thread. A typical setter takes menuMu, changes the state and posts a
 * record, which joins the outbox and wakes the loop through its descriptor. While no loop is
 * attached, posts are dropped but the stored state still changes, so it is up to date when a loop
 * attaches. Whether publication succeeded is tracked under a separate mutex, so waiting for it
 * does not block the menu.
 */
#include "trayicon/kit.h"

#include <unistd.h>

#include <utility>

namespace trayicon {

Kit& Kit::Get() {
  static Kit* kit = new Kit;
  return *kit;
}

void Kit::AttachLoop(int wakeFd) {
  locking::Lock lock(menuMu);
  wakeFd_ = wakeFd;
  // A quit asked for earlier had no descriptor to wake, so the wake is made up for here.
  if (quitRequested_) wakeLocked();
}

void Kit::DetachLoop() {
  locking::Lock lock(menuMu);
  wakeFd_ = -1;  // nothing more is announced
  // The queued records and the notices they refer to go together; entries, texts and icon stay.
  outbox_.clear();
  notices.clear();
}

void Kit::SettlePublication(bool published) {
  {
    std::lock_guard lock(publicationMu_);
    // The first result stands: once true is settled, a later false changes nothing.
    if (published_) return;
    published_ = published;
  }
  publicationSettled_.notify_all();
}

bool Kit::WaitForPublication(std::chrono::milliseconds limit) {
  std::unique_lock lock(publicationMu_);
  // Waits for a result, not for success, so a settled false ends the wait early. After a timeout
  // the value is still empty and the method returns false as well.
  publicationSettled_.wait_for(lock, limit, [&] { return published_.has_value(); });
  return published_.value_or(false);
}

std::deque<Outgoing> Kit::TakeOutbox() {
  locking::Lock lock(menuMu);
  // Leaves an empty queue behind, so the taker can work through the old one without the lock while
  // new posts collect.
  return std::exchange(outbox_, {});
}

void Kit::RequestQuit() {
  locking::Lock lock(menuMu);
  if (quitRequested_) return;
  quitRequested_ = true;
  if (wakeFd_ >= 0) wakeLocked();
}

bool Kit::QuitRequested() {
  locking::Lock lock(menuMu);
  return quitRequested_;
}

const Entry* Kit::FindLocked(uint32_t id) const {
  // Ids are handed out 1, 2, 3, ... in creation order and entries are never
  // removed, so an id is its own index plus one.
  if (id == 0 || id > entries.size()) return nullptr;
  // With three entries, id 3 is entries[2] and id 4 gives null. The next append may move the
  // vector's elements, so the pointer holds only while menuMu stays locked.
  return &entries[id - 1];
}

TrayMenuItem* Kit::AddItemLocked(ItemState state) {
  const uint32_t id = nextId++;
  // The item lives on the heap, so the pointers in entries and with the caller survive growth of
  // the deque.
  items.push_back(std::unique_ptr<TrayMenuItem>(new TrayMenuItem(id, std::move(state))));
  entries.push_back(Entry{id, items.back().get()});
  MenuChangedLocked();
  return items.back().get();
}

void Kit::MenuChangedLocked() {
  if (!PublishedLocked()) return;
  // Entries added before publication leave the revision at 1; the first one added afterwards is
  // announced as 2.
  ++revision;
  PostLocked({Outgoing::Kind::MenuRevision, revision});
}

void Kit::ItemChangedLocked(uint32_t id) { PostLocked({Outgoing::Kind::ItemChanged, id}); }

void Kit::PostLocked(Outgoing work) {
  if (!PublishedLocked()) return;
  outbox_.push_back(work);
  wakeLocked();
}

void Kit::wakeLocked() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
}

// The record carries only the id. The values are read when the announcement is built, so quick
// successive changes may all go out with the latest state.
template <typename Change>
void TrayMenuItem::change(Change&& apply) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  apply(state_);
  kit.ItemChangedLocked(id_);
}

void TrayMenuItem::SetTitle(std::string title) {
  change([&](ItemState& s) { s.title = std::move(title); });
}
void TrayMenuItem::SetTooltip(std::string tooltip) {
  // The menu publishes no tooltips: nothing to announce.
  locking::Lock lock(menuMu);
  state_.tooltip = std::move(tooltip);
}
void TrayMenuItem::Enable() {
  change([](ItemState& s) { s.disabled = false; });
}
void TrayMenuItem::Disable() {
  change([](ItemState& s) { s.disabled = true; });
}
void TrayMenuItem::Check() {
  change([](ItemState& s) { s.checked = true; });
}
void TrayMenuItem::Uncheck() {
  change([](ItemState& s) { s.checked = false; });
}

bool TrayMenuItem::Checked() const {
  locking::Lock lock(menuMu);
  return state_.checked;
}

void TrayMenuItem::OnClick(std::function<void()> action, ClickKind kind) {
  // Attaching an action changes nothing the host sees.
  locking::Lock lock(menuMu);
  state_.action = std::move(action);
  state_.kind = kind;
}

void SetIcon(std::vector<Pixmap> sizes) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  kit.icon = std::move(sizes);
  kit.PostLocked({Outgoing::Kind::IconChanged});
}

void SetTitle(std::string title) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  kit.title = std::move(title);
  kit.PostLocked({Outgoing::Kind::TitleChanged});
}

void SetTooltip(std::string tooltip) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  kit.tooltip = std::move(tooltip);
  kit.PostLocked({Outgoing::Kind::TooltipChanged});
}

TrayMenuItem* AddMenuItem(std::string title, std::string tooltip) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  ItemState state;
  state.title = std::move(title);
  state.tooltip = std::move(tooltip);
  return kit.AddItemLocked(std::move(state));
}

TrayMenuItem* AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  ItemState state;
  state.title = std::move(title);
  state.tooltip = std::move(tooltip);
  state.checkable = true;
  state.checked = checked;
  return kit.AddItemLocked(std::move(state));
}

void AddSeparator() {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  // A separator uses up an id too; otherwise later ids would no longer match the positions
  // FindLocked relies on.
  kit.entries.push_back(Entry{kit.nextId++, nullptr});
  kit.MenuChangedLocked();
}

void SetWakeUp(std::chrono::milliseconds delay, std::function<void()> action) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  // There is room for one wake-up, so a new request replaces the earlier one.
  kit.wakeUpDelay = delay;
  kit.wakeUpAction = std::move(action);
  kit.PostLocked({Outgoing::Kind::WakeUpChanged});
}

bool Notify(Notice notice) {
  Kit& kit = Kit::Get();
  locking::Lock lock(menuMu);
  // Nothing is kept for later here, unlike in the setters. True means that the notice was queued,
  // not that it was shown.
  if (!kit.PublishedLocked()) return false;
  kit.notices.push_back(std::move(notice));
  kit.PostLocked({Outgoing::Kind::NoticePosted});
  return true;
}

void EnableShellExtension() {
  locking::Lock lock(menuMu);
  // No state stands behind this request, so before publication it is simply lost.
  Kit::Get().PostLocked({Outgoing::Kind::EnableExtension});
}

void quitTray() { Kit::Get().RequestQuit(); }

bool WaitUntilPublished(std::chrono::milliseconds limit) {
  return Kit::Get().WaitForPublication(limit);
}

}  // namespace trayicon
