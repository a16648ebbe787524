// The tray's notices: where the icon shows, said to the notice given where
// it shows nowhere; the notifier's hooks into the kit (its icon, its click
// lanes, the activation token); and a second start's request to the
// running copy. Runs on the bus thread.
#include <chrono>

#include "trayicon/activation_token.h"
#include "trayicon/click_runner.h"
#include "trayicon/kit.h"
#include "trayicon/tray_loop.h"

namespace trayicon {

namespace {

// The icon size servers draw: the nearest size at least this large is sent.
constexpr int32_t kNoticeIconSize = 48;
// Another start waits this long at most for the running copy.
constexpr uint64_t kAskRunningCopyUsec = 2'000'000;

// The tray's icon as a notice carries it: rows of red, green, blue and
// alpha bytes.
void noticeImage(int& width, int& height, std::vector<uint8_t>& rgba) {
  Pixmap chosen;
  {
    locking::Lock lock(menuMu);
    for (const Pixmap& p : Kit::Get().icon) {
      const bool better =
          chosen.Width == 0 ||
          (chosen.Width < kNoticeIconSize ? p.Width > chosen.Width
                                          : p.Width >= kNoticeIconSize && p.Width < chosen.Width);
      if (better) chosen = p;
    }
  }
  const size_t bytes = static_cast<size_t>(chosen.Width) * static_cast<size_t>(chosen.Height) * 4;
  if (chosen.Width <= 0 || chosen.Height <= 0 || chosen.Data.size() < bytes) return;
  rgba.resize(bytes);
  for (size_t i = 0; i < bytes; i += 4) {
    rgba[i] = chosen.Data[i + 1];
    rgba[i + 1] = chosen.Data[i + 2];
    rgba[i + 2] = chosen.Data[i + 3];
    rgba[i + 3] = chosen.Data[i];
  }
  width = chosen.Width;
  height = chosen.Height;
}

bool runNoticeAction(const notify::NoticeAction& action) {
  ClickRunner& lane =
      action.kind == ClickKind::SignalOnly ? ClickRunner::Signals() : ClickRunner::Blocking();
  return lane.Submit(action.run);
}

}  // namespace

void SetHiddenNotice(std::function<Notice(ShellExtension)> compose,
                     std::chrono::milliseconds grace) {
  notify::HiddenNotice::Configure(std::move(compose), grace);
}

std::optional<bool> Tray::iconShown() const {
  if (!watcherKnown_) return std::nullopt;
  if (!watcherOwner_.empty()) {
    if (!hostRegistered_) return std::nullopt;
    if (*hostRegistered_) return true;
  }
  if (!CanShowXEmbed()) return false;
  return xembed_ ? xembed_->Docked() : std::nullopt;
}

void Tray::startNotices() {
  notifier_ = std::make_unique<notify::Notifier>(
      bus_.get(), notify::NotifierHooks{.image = noticeImage,
                                        .run = runNoticeAction,
                                        .offerToken = [](const char* token) {
                                          OfferActivationToken(token);
                                        }});
  hiddenNotice_ = std::make_unique<notify::HiddenNotice>(bus_.get(), event_.get(), *notifier_,
                                                         [this] { return iconShown(); });
  hiddenNotice_->Start(instanceName_);
}

void Tray::iconPlaceChanged() {
  if (hiddenNotice_) hiddenNotice_->IconPlaceChanged();
}

// A second start: the running copy shows the notice where nothing shows
// its icon. What it answers changes nothing here.
void Tray::askRunningCopy() {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, instanceName_.c_str(),
                                     notify::InstancePath(instanceName_).c_str(),
                                     instanceName_.c_str(), notify::kShowNoticeMethod) < 0)
    return;
  const MessagePtr call(raw);
  MessagePtr reply;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  callBeforeLoop(raw, reply, &error, kAskRunningCopyUsec);
  sd_bus_error_free(&error);
}

}  // namespace trayicon
