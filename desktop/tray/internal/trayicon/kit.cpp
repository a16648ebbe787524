#include "trayicon/kit.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "logger/logger.h"
#include "trayicon/names.h"

namespace trayicon {

Kit::Kit() : wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Kit& Kit::Get() {
  static Kit* kit = new Kit;
  return *kit;
}

const Entry* Kit::FindLocked(uint32_t id) const {
  // Ids are handed out 1, 2, 3, ... in creation order and entries are never
  // removed, so an id is its own index plus one.
  if (id == 0 || id > entries.size()) return nullptr;
  return &entries[id - 1];
}

TrayMenuItem* Kit::AddItemLocked(ItemState state) {
  const uint32_t id = nextId++;
  items.push_back(std::unique_ptr<TrayMenuItem>(new TrayMenuItem(id, std::move(state))));
  entries.push_back(Entry{id, items.back().get()});
  MenuChangedLocked();
  return items.back().get();
}

void Kit::MenuChangedLocked() {
  if (!published) return;
  ++revision;
  PostLocked({Outgoing::Kind::MenuRevision, revision});
}

void Kit::PostLocked(Outgoing work) {
  outbox.push_back(work);
  Wake();
}

void Kit::Wake() {
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
}

template <typename Change>
void TrayMenuItem::change(Change&& apply) {
  Kit& kit = Kit::Get();
  std::lock_guard lock(kit.mu);
  apply(state_);
  kit.MenuChangedLocked();
}

void TrayMenuItem::SetTitle(std::string title) {
  change([&](ItemState& s) { s.title = std::move(title); });
}
void TrayMenuItem::SetTooltip(std::string tooltip) {
  change([&](ItemState& s) { s.tooltip = std::move(tooltip); });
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
  std::lock_guard lock(Kit::Get().mu);
  return state_.checked;
}

void TrayMenuItem::OnClick(std::function<void()> action, ClickKind kind) {
  // Attaching an action changes nothing the host sees.
  std::lock_guard lock(Kit::Get().mu);
  state_.action = std::move(action);
  state_.kind = kind;
}

void SetIcon(std::span<const uint8_t> png) {
  auto pixmap = PixmapFromPNG(png);
  if (!pixmap) {
    logger::Log("{}Failed to read icon format {}", names::kLogPrefix, pixmap.error().Message());
    pixmap = Pixmap{};
  }
  Kit& kit = Kit::Get();
  std::lock_guard lock(kit.mu);
  kit.icon = std::move(*pixmap);
  if (kit.published) kit.PostLocked({Outgoing::Kind::IconChanged});
}

void SetTitle(std::string title) {
  Kit& kit = Kit::Get();
  std::lock_guard lock(kit.mu);
  kit.title = std::move(title);
  if (kit.published) kit.PostLocked({Outgoing::Kind::TitleChanged});
}

void SetTooltip(std::string tooltip) {
  Kit& kit = Kit::Get();
  std::lock_guard lock(kit.mu);
  kit.tooltip = std::move(tooltip);
  if (kit.published) kit.PostLocked({Outgoing::Kind::TooltipChanged});
}

TrayMenuItem* AddMenuItem(std::string title, std::string tooltip) {
  Kit& kit = Kit::Get();
  std::lock_guard lock(kit.mu);
  ItemState state;
  state.title = std::move(title);
  state.tooltip = std::move(tooltip);
  return kit.AddItemLocked(std::move(state));
}

TrayMenuItem* AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked) {
  Kit& kit = Kit::Get();
  std::lock_guard lock(kit.mu);
  ItemState state;
  state.title = std::move(title);
  state.tooltip = std::move(tooltip);
  state.checkable = true;
  state.checked = checked;
  return kit.AddItemLocked(std::move(state));
}

void AddSeparator() {
  Kit& kit = Kit::Get();
  std::lock_guard lock(kit.mu);
  kit.entries.push_back(Entry{kit.nextId++, nullptr});
  kit.MenuChangedLocked();
}

void quitTray() {
  Kit& kit = Kit::Get();
  if (!kit.quitRequested.exchange(true)) kit.Wake();
}

}  // namespace trayicon
