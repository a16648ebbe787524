// Which tray shows the icon: a StatusNotifier host while a watcher with a
// host is on the bus, else an XEmbed system tray through the helper, when
// one is set and there is an X display; and the menu the tray draws itself
// for hosts that ask it to. Runs on the bus thread.
#include <fmt/format.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include "logger/logger.h"
#include "busutil/callback_guard.h"
#include "trayicon/kit.h"
#include "busutil/names.h"
#include "trayicon/tray_loop.h"
#include "trayicon/xembed_side.h"

namespace trayicon {

using namespace busutil;

namespace {

// Set once before runTray.
struct XEmbedHelper {
  std::string path;
  std::chrono::milliseconds firstPause{1000};
};

// A watcher that has not said within this whether a host shows items is
// taken for none; a live one answers in milliseconds.
constexpr uint64_t kHostQuestionUsec = 5'000'000;

XEmbedHelper& xembedHelper() {
  static auto* helper = new XEmbedHelper;
  return *helper;
}

}  // namespace

void SetXEmbedHelper(std::string helper, std::chrono::milliseconds firstPause) {
  xembedHelper() = {std::move(helper), firstPause};
}

void Tray::startModeTracking() {
  if (xembedHelper().path.empty() && !notify::HiddenNotice::Configured()) return;
  // A host coming or going is said by the watcher; the watcher's sender is
  // checked against the one that owns the name.
  sd_bus_slot* slot = nullptr;
  sd_bus_match_signal(bus_.get(), &slot, nullptr, names::kWatcherPath, names::kWatcherInterface,
                      "StatusNotifierHostRegistered", Guarded<onHostSignal>, this);
  hostAddedSlot_.reset(slot);
  slot = nullptr;
  sd_bus_match_signal(bus_.get(), &slot, nullptr, names::kWatcherPath, names::kWatcherInterface,
                      "StatusNotifierHostUnregistered", Guarded<onHostSignal>, this);
  hostRemovedSlot_.reset(slot);
  sd_bus_call_method_async(bus_.get(), nullptr, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                           "org.freedesktop.DBus", "GetNameOwner", Guarded<onWatcherOwner>, this,
                           "s", names::kWatcherName);
}

int Tray::onWatcherOwner(sd_bus_message* reply, void* self, sd_bus_error*) {
  const char* owner = nullptr;
  if (sd_bus_message_is_method_error(reply, nullptr) || sd_bus_message_read(reply, "s", &owner) < 0)
    owner = "";
  static_cast<Tray*>(self)->watcherChanged(owner);
  return 0;
}

void Tray::watcherChanged(const char* owner) {
  if (xembedHelper().path.empty() && !notify::HiddenNotice::Configured()) return;
  watcherKnown_ = true;
  watcherOwner_ = owner;
  hostRegistered_.reset();
  hostQuestion_.reset();
  if (!watcherOwner_.empty()) askForHost();
  updateMode();
}

void Tray::askForHost() {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, watcherOwner_.c_str(), names::kWatcherPath,
                                     names::kPropertiesInterface, "Get") < 0)
    return;
  const MessagePtr call(raw);
  if (sd_bus_message_append(raw, "ss", names::kWatcherInterface,
                            "IsStatusNotifierHostRegistered") < 0)
    return;
  // A new question replaces one still waiting: only the latest owner's
  // answer counts.
  sd_bus_slot* slot = nullptr;
  sd_bus_call_async(bus_.get(), &slot, raw, Guarded<onHostProperty>, this, kHostQuestionUsec);
  hostQuestion_.reset(slot);
}

// A watcher that answers but can't say keeps today's way: the icon is
// registered. No answer at all (a stopped or wedged watcher: the call timed
// out, or the bus says it failed) is no host, until the watcher speaks again.
int Tray::onHostProperty(sd_bus_message* reply, void* self, sd_bus_error*) {
  auto* tray = static_cast<Tray*>(self);
  const char* sender = sd_bus_message_get_sender(reply);
  int registered = 1;
  if (!sd_bus_message_is_method_error(reply, nullptr)) {
    if (sd_bus_message_enter_container(reply, 'v', "b") >= 0)
      sd_bus_message_read(reply, "b", &registered);
  } else if (sender == nullptr || tray->watcherOwner_ != sender) {
    registered = 0;
    const std::string key =
        fmt::format("{}the StatusNotifier watcher did not answer", names::kLogPrefix);
    logger::PostLimited(key, key + ": taken for none");
  }
  tray->hostRegistered_ = registered != 0;
  tray->updateMode();
  return 0;
}

int Tray::onHostSignal(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<Tray*>(self);
  const char* sender = sd_bus_message_get_sender(m);
  if (sender == nullptr || tray->watcherOwner_ != sender) return 0;
  if (sd_bus_message_is_signal(m, names::kWatcherInterface, "StatusNotifierHostRegistered")) {
    tray->hostRegistered_ = true;
    tray->updateMode();
  } else {
    tray->askForHost();  // another host may remain
  }
  return 0;
}

bool Tray::CanShowXEmbed() const {
  const char* display = std::getenv("DISPLAY");
  return !xembedHelper().path.empty() && display != nullptr && *display != '\0';
}

void Tray::updateMode() {
  const XEmbedHelper& helper = xembedHelper();
  // A new watcher has not said yet whether a host shows items: the icon
  // stays where it is until it does.
  if (!watcherOwner_.empty() && !hostRegistered_) return;
  const char* display = std::getenv("DISPLAY");
  const bool statusNotifier = !watcherOwner_.empty() && *hostRegistered_;
  const bool xembed = !statusNotifier && CanShowXEmbed();
  if (xembed && !xembed_) {
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_.get(), &unique);
    xembed_ = std::make_unique<XEmbedSide>(
        event_.get(), helper.path, unique ? unique : "", helper.firstPause,
        [display] {
          // The X server ended (a logout): an X11 client ends with it.
          logger::Post(fmt::format("{}the X display {} is gone: quitting", names::kLogPrefix,
                                   logger::Clip(display)));
          Kit::Get().RequestQuit();
        },
        [this] { iconPlaceChanged(); });
  }
  if (xembed_) xembed_->Want(xembed);
  iconPlaceChanged();
}

}  // namespace trayicon

namespace trayicon {

bool Tray::CanShowMenu() const { return CanShowXEmbed(); }

void Tray::ShowMenuAt(int x, int y) {
  if (!popup_) {
    // The popup program lives beside the XEmbed side.
    const std::string& side = xembedHelper().path;
    const std::string program = side.substr(0, side.rfind('/') + 1) + "tavrin-tray-menu";
    const char* unique = nullptr;
    sd_bus_get_unique_name(bus_.get(), &unique);
    popup_ = std::make_unique<MenuPopup>(event_.get(), program, unique ? unique : "");
  }
  popup_->Toggle(x, y);
}

}  // namespace trayicon
