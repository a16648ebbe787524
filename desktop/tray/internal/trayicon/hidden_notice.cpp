// The notice given where nothing can show the icon: after a grace for
// panels that start late, once a run, again when another start of the
// program asks for it, and withdrawn when a tray shows the icon after all.
// On GNOME Shell it says what the shell's tray extension lacks. Runs on the
// bus thread.
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "logger/logger.h"
#include "trayicon/callback_guard.h"
#include "trayicon/names.h"
#include "trayicon/notifier.h"
#include "trayicon/tray_loop.h"

namespace trayicon {

namespace {

struct HiddenNotice {
  std::function<Notice(ShellExtension)> compose;
  std::chrono::milliseconds grace{5000};
};

HiddenNotice& hiddenNotice() {
  static auto* notice = new HiddenNotice;
  return *notice;
}

constexpr const char* kShellName = "org.gnome.Shell";
constexpr const char* kShellPath = "/org/gnome/Shell";
constexpr const char* kShellExtensions = "org.gnome.Shell.Extensions";
// The shell's extensions that show StatusNotifier items.
constexpr const char* kTrayExtensions[] = {"appindicatorsupport@rgcjonas.gmail.com",
                                           "ubuntu-appindicators@ubuntu.com"};
// The shell's extension states (ExtensionUtils.ExtensionState).
constexpr double kStateDisabled = 2, kStateInitialized = 6, kStateUninstalled = 99;
// A shell that does not answer this soon is taken for none.
constexpr uint64_t kShellAnswerUsec = 2'000'000;
// Another start waits this long at most for the running copy.
constexpr uint64_t kAskRunningCopyUsec = 2'000'000;
// The method another start calls on the running copy's instance name.
constexpr const char* kShowNotice = "ShowHiddenNotice";

// What one answer of the shell says of one extension.
ShellExtension extensionState(sd_bus_message* reply) {
  if (sd_bus_message_is_method_error(reply, nullptr)) return ShellExtension::NotThisShell;
  if (sd_bus_message_enter_container(reply, 'a', "{sv}") < 0) return ShellExtension::NotThisShell;
  std::optional<double> state;
  while (sd_bus_message_enter_container(reply, 'e', "sv") > 0) {
    const char* key = nullptr;
    if (sd_bus_message_read(reply, "s", &key) < 0) break;
    double value = 0;
    if (std::strcmp(key, "state") == 0 && sd_bus_message_enter_container(reply, 'v', "d") >= 0 &&
        sd_bus_message_read(reply, "d", &value) >= 0) {
      state = value;
      sd_bus_message_exit_container(reply);
    } else {
      sd_bus_message_skip(reply, "v");
    }
    sd_bus_message_exit_container(reply);
  }
  // An unknown id gives an empty answer.
  if (!state || *state == kStateUninstalled) return ShellExtension::Missing;
  if (*state == kStateDisabled || *state == kStateInitialized) return ShellExtension::Disabled;
  // Enabled while no watcher serves, or in an error state: it does not run.
  return ShellExtension::Failed;
}

// Of two extensions, the one the notice speaks of: one the user can switch
// on first, then one that failed, then a missing one.
int rank(ShellExtension e) {
  switch (e) {
    case ShellExtension::NotThisShell:
      return 0;
    case ShellExtension::Missing:
      return 1;
    case ShellExtension::Failed:
      return 2;
    case ShellExtension::Disabled:
      return 3;
  }
  return 0;
}

std::string instancePath(const std::string& instanceName) {
  std::string path = "/" + instanceName;
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

}  // namespace

void SetHiddenNotice(std::function<Notice(ShellExtension)> compose,
                     std::chrono::milliseconds grace) {
  hiddenNotice() = {std::move(compose), grace};
}

bool Tray::HiddenNoticeSet() { return static_cast<bool>(hiddenNotice().compose); }

std::optional<bool> Tray::iconShown() const {
  if (!watcherKnown_) return std::nullopt;
  if (!watcherOwner_.empty()) {
    if (!hostRegistered_) return std::nullopt;
    if (*hostRegistered_) return true;
  }
  if (!CanShowXEmbed()) return false;
  return xembed_ ? xembed_->Docked() : std::nullopt;
}

void Tray::startHiddenNotice() {
  notifier_ = std::make_unique<Notifier>(bus_.get());
  if (!instanceName_.empty()) {
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object(bus_.get(), &slot, instancePath(instanceName_).c_str(),
                      Guarded<onInstanceCall>, this);
    instanceSlot_.reset(slot);
  }
  if (!HiddenNoticeSet()) return;
  const auto grace = std::chrono::microseconds(hiddenNotice().grace).count();
  sd_event_source* timer = nullptr;
  if (sd_event_add_time_relative(event_.get(), &timer, CLOCK_MONOTONIC, grace, 0,
                                 GuardedTimer<onNoticeGraceOver>, this) >= 0)
    noticeTimer_.reset(timer);
}

// The grace is over: the notice is given as soon as it is known whether a
// tray shows the icon, and at the latest after twice the grace again.
int Tray::onNoticeGraceOver(sd_event_source*, uint64_t, void* self) {
  auto* tray = static_cast<Tray*>(self);
  tray->noticeTimer_.reset();
  if (tray->noticeStage_ != NoticeStage::Grace) return 0;
  tray->noticeStage_ = NoticeStage::Due;
  const auto last = std::chrono::microseconds(hiddenNotice().grace).count() * 2;
  sd_event_source* timer = nullptr;
  if (sd_event_add_time_relative(tray->event_.get(), &timer, CLOCK_MONOTONIC, last, 0,
                                 GuardedTimer<onNoticeLastChance>, self) >= 0)
    tray->noticeTimer_.reset(timer);
  tray->iconPlaceChanged();
  return 0;
}

int Tray::onNoticeLastChance(sd_event_source*, uint64_t, void* self) {
  auto* tray = static_cast<Tray*>(self);
  tray->noticeTimer_.reset();
  if (tray->noticeStage_ != NoticeStage::Due) return 0;
  tray->noticeStage_ = NoticeStage::Given;
  tray->giveHiddenNotice();
  return 0;
}

void Tray::iconPlaceChanged() {
  if (!HiddenNoticeSet()) return;
  const std::optional<bool> shown = iconShown();
  if (!shown) return;
  if (*shown) {
    // A tray shows the icon after all: no notice, or the one given goes.
    noticeStage_ = NoticeStage::Given;
    noticeTimer_.reset();
    withdrawHiddenNotice();
    return;
  }
  if (noticeStage_ != NoticeStage::Due) return;
  noticeStage_ = NoticeStage::Given;
  noticeTimer_.reset();
  giveHiddenNotice();
}

// What the shell said so far, asked one extension after the other.
struct Tray::ShellProbe {
  Tray* tray;
  size_t next = 0;
  ShellExtension found = ShellExtension::NotThisShell;
  std::string extension;  // the one found
};

// Asks the shell about its tray extensions, then shows the notice. One is
// on its way at a time: what is asked for meanwhile follows it, in its place.
void Tray::giveHiddenNotice() {
  if (noticeInFlight_) {
    noticeAgain_ = true;
    return;
  }
  noticeInFlight_ = true;
  askShell(new ShellProbe{this});
}

// Every notice the server showed for this goes.
void Tray::withdrawHiddenNotice() {
  for (const uint32_t id : noticeIds_) notifier_->Close(id);
  noticeIds_.clear();
  noticeId_ = 0;
}

void Tray::askShell(ShellProbe* probe) {
  while (probe->next < std::size(kTrayExtensions)) {
    const char* extension = kTrayExtensions[probe->next++];
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_.get(), &raw, kShellName, kShellPath, kShellExtensions,
                                       "GetExtensionInfo") < 0)
      continue;
    const MessagePtr call(raw);
    // A shell that is not running is not started for the question.
    sd_bus_message_set_auto_start(raw, 0);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_message_append(raw, "s", extension) < 0 ||
        sd_bus_call_async(bus_.get(), &slot, raw, Guarded<onShellAnswer>, probe, kShellAnswerUsec) <
            0)
      continue;
    GiveToSlot<ShellProbe>(slot);
    return;
  }
  probe->tray->showHiddenNotice(probe->found, probe->extension);
  delete probe;
}

int Tray::onShellAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* probe = static_cast<ShellProbe*>(userdata);
  const ShellExtension state = extensionState(reply);
  if (rank(state) > rank(probe->found)) {
    probe->found = state;
    probe->extension = kTrayExtensions[probe->next - 1];
  }
  // This call's slot frees what it was given: the next question gets its own.
  probe->tray->askShell(new ShellProbe(*probe));
  return 0;
}

void Tray::showHiddenNotice(ShellExtension found, const std::string& extension) {
  if (iconShown() == true) {  // a tray came while the shell was asked
    noticeInFlight_ = noticeAgain_ = false;
    return;
  }
  offExtension_ = found == ShellExtension::Disabled ? extension : "";
  logger::Post(fmt::format("{}nothing shows the icon: telling the user", names::kLogPrefix));
  notifier_->Show(hiddenNotice().compose(found), noticeId_, [this](uint32_t id) {
    noticeInFlight_ = false;
    if (id != 0) {
      noticeId_ = id;
      if (std::find(noticeIds_.begin(), noticeIds_.end(), id) == noticeIds_.end())
        noticeIds_.push_back(id);
    }
    // A tray came while the notice was on its way.
    if (iconShown() == true) {
      noticeAgain_ = false;
      withdrawHiddenNotice();
      return;
    }
    if (std::exchange(noticeAgain_, false)) giveHiddenNotice();
  });
}

void Tray::enableShellExtension() {
  if (offExtension_.empty()) return;
  auto onEnabled = [](sd_bus_message* reply, void*, sd_bus_error*) {
    if (sd_bus_message_is_method_error(reply, nullptr)) {
      const sd_bus_error* e = sd_bus_message_get_error(reply);
      logger::Post(fmt::format("{}could not switch on the shell extension: {}", names::kLogPrefix,
                               logger::Clip(e && e->message ? e->message : "no answer", 256)));
    }
    return 0;
  };
  logger::Post(
      fmt::format("{}switching on the shell extension {}", names::kLogPrefix, offExtension_));
  sd_bus_call_method_async(bus_.get(), nullptr, kShellName, kShellPath, kShellExtensions,
                           "EnableExtension", onEnabled, nullptr, "s", offExtension_.c_str());
}

// Another start of the program asks for the notice: only a process of this
// user, as the bus says, may.
int Tray::onInstanceCall(sd_bus_message* call, void* self, sd_bus_error*) {
  auto* tray = static_cast<Tray*>(self);
  if (!sd_bus_message_is_method_call(call, tray->instanceName_.c_str(), kShowNotice)) return 0;
  const char* sender = sd_bus_message_get_sender(call);
  if (sender == nullptr) return ReplyError(call, names::kErrorAccessDenied, "Unknown sender");
  auto onUser = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
    auto* asked = static_cast<InstanceCall*>(userdata);
    uint32_t uid = 0;
    if (sd_bus_message_is_method_error(reply, nullptr) ||
        sd_bus_message_read(reply, "u", &uid) < 0 || uid != ::getuid()) {
      ReplyError(asked->call.get(), names::kErrorAccessDenied, "Not this user's");
      return 0;
    }
    Tray* t = asked->tray;
    if (HiddenNoticeSet() && t->iconShown() != true) {
      t->noticeStage_ = NoticeStage::Given;
      t->noticeTimer_.reset();
      t->giveHiddenNotice();
    }
    sd_bus_reply_method_return(asked->call.get(), nullptr);
    return 0;
  };
  auto* asked = new InstanceCall{tray, MessagePtr(sd_bus_message_ref(call))};
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(tray->bus_.get(), &slot, "org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixUser", onUser, asked, "s", sender) < 0) {
    delete asked;
    return ReplyError(call, names::kErrorFailed, "Cannot ask the bus");
  }
  GiveToSlot<InstanceCall>(slot);
  return 1;
}

// A second start: the running copy shows the notice where nothing shows
// its icon. What it answers changes nothing here.
void Tray::askRunningCopy() {
  sd_bus_message* raw = nullptr;
  if (sd_bus_message_new_method_call(bus_.get(), &raw, instanceName_.c_str(),
                                     instancePath(instanceName_).c_str(), instanceName_.c_str(),
                                     kShowNotice) < 0)
    return;
  const MessagePtr call(raw);
  MessagePtr reply;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  callBeforeLoop(raw, reply, &error, kAskRunningCopyUsec);
  sd_bus_error_free(&error);
}

}  // namespace trayicon
