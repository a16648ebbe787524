#include "notify/hidden_notice.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "busutil/callback_guard.h"
#include "busutil/names.h"
#include "logger/logger.h"

namespace notify {

using namespace busutil;

namespace {

struct Composer {
  std::function<Notice(ShellExtension)> compose;
  std::chrono::milliseconds grace{5000};
};

Composer& composer() {
  static auto* notice = new Composer;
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

}  // namespace

std::string InstancePath(const std::string& instanceName) {
  std::string path = "/" + instanceName;
  std::replace(path.begin(), path.end(), '.', '/');
  return path;
}

void HiddenNotice::Configure(std::function<Notice(ShellExtension)> compose,
                             std::chrono::milliseconds grace) {
  composer() = {std::move(compose), grace};
}

bool HiddenNotice::Configured() { return static_cast<bool>(composer().compose); }

HiddenNotice::HiddenNotice(sd_bus* bus, sd_event* event, Notifier& notifier,
                           std::function<std::optional<bool>()> iconShown)
    : bus_(bus), event_(event), notifier_(notifier), iconShown_(std::move(iconShown)) {}

void HiddenNotice::Start(const std::string& instanceName) {
  instanceName_ = instanceName;
  if (!instanceName_.empty()) {
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object(bus_, &slot, InstancePath(instanceName_).c_str(), Guarded<onInstanceCall>,
                      this);
    instanceSlot_.reset(slot);
  }
  if (!Configured()) return;
  const auto grace = std::chrono::microseconds(composer().grace).count();
  sd_event_source* timer = nullptr;
  if (sd_event_add_time_relative(event_, &timer, CLOCK_MONOTONIC, grace, 0,
                                 GuardedTimer<onGraceOver>, this) >= 0)
    timer_.reset(timer);
}

// The grace is over: the notice is given as soon as it is known whether a
// tray shows the icon, and at the latest after twice the grace again.
int HiddenNotice::onGraceOver(sd_event_source*, uint64_t, void* self) {
  auto* notice = static_cast<HiddenNotice*>(self);
  notice->timer_.reset();
  if (notice->stage_ != Stage::Grace) return 0;
  notice->stage_ = Stage::Due;
  const auto last = std::chrono::microseconds(composer().grace).count() * 2;
  sd_event_source* timer = nullptr;
  if (sd_event_add_time_relative(notice->event_, &timer, CLOCK_MONOTONIC, last, 0,
                                 GuardedTimer<onLastChance>, self) >= 0)
    notice->timer_.reset(timer);
  notice->IconPlaceChanged();
  return 0;
}

int HiddenNotice::onLastChance(sd_event_source*, uint64_t, void* self) {
  auto* notice = static_cast<HiddenNotice*>(self);
  notice->timer_.reset();
  if (notice->stage_ != Stage::Due) return 0;
  notice->stage_ = Stage::Given;
  notice->give();
  return 0;
}

void HiddenNotice::IconPlaceChanged() {
  if (!Configured()) return;
  const std::optional<bool> shown = iconShown_();
  if (!shown) return;
  if (*shown) {
    // A tray shows the icon after all: no notice, or the one given goes.
    stage_ = Stage::Given;
    timer_.reset();
    withdraw();
    return;
  }
  if (stage_ != Stage::Due) return;
  stage_ = Stage::Given;
  timer_.reset();
  give();
}

// What the shell said so far, asked one extension after the other.
struct HiddenNotice::ShellProbe {
  HiddenNotice* notice;
  size_t next = 0;
  ShellExtension found = ShellExtension::NotThisShell;
  std::string extension;  // the one found
};

// Asks the shell about its tray extensions, then shows the notice. One is
// on its way at a time: what is asked for meanwhile follows it, in its place.
void HiddenNotice::give() {
  if (inFlight_) {
    again_ = true;
    return;
  }
  inFlight_ = true;
  askShell(new ShellProbe{this});
}

// Every notice the server showed for this goes.
void HiddenNotice::withdraw() {
  for (const uint32_t id : ids_) notifier_.Close(id);
  ids_.clear();
  id_ = 0;
}

void HiddenNotice::askShell(ShellProbe* probe) {
  while (probe->next < std::size(kTrayExtensions)) {
    const char* extension = kTrayExtensions[probe->next++];
    sd_bus_message* raw = nullptr;
    if (sd_bus_message_new_method_call(bus_, &raw, kShellName, kShellPath, kShellExtensions,
                                       "GetExtensionInfo") < 0)
      continue;
    const MessagePtr call(raw);
    // A shell that is not running is not started for the question.
    sd_bus_message_set_auto_start(raw, 0);
    sd_bus_slot* slot = nullptr;
    if (sd_bus_message_append(raw, "s", extension) < 0 ||
        sd_bus_call_async(bus_, &slot, raw, Guarded<onShellAnswer>, probe, kShellAnswerUsec) <
            0)
      continue;
    GiveToSlot<ShellProbe>(slot);
    return;
  }
  probe->notice->show(probe->found, probe->extension);
  delete probe;
}

int HiddenNotice::onShellAnswer(sd_bus_message* reply, void* userdata, sd_bus_error*) {
  auto* probe = static_cast<ShellProbe*>(userdata);
  const ShellExtension state = extensionState(reply);
  if (rank(state) > rank(probe->found)) {
    probe->found = state;
    probe->extension = kTrayExtensions[probe->next - 1];
  }
  // This call's slot frees what it was given: the next question gets its own.
  probe->notice->askShell(new ShellProbe(*probe));
  return 0;
}

void HiddenNotice::show(ShellExtension found, const std::string& extension) {
  if (iconShown_() == true) {  // a tray came while the shell was asked
    inFlight_ = again_ = false;
    return;
  }
  offExtension_ = found == ShellExtension::Disabled ? extension : "";
  logger::Post(fmt::format("{}nothing shows the icon: telling the user", names::kLogPrefix));
  notifier_.Show(composer().compose(found), id_, [this](uint32_t id) {
    inFlight_ = false;
    if (id != 0) {
      id_ = id;
      if (std::find(ids_.begin(), ids_.end(), id) == ids_.end())
        ids_.push_back(id);
    }
    // A tray came while the notice was on its way.
    if (iconShown_() == true) {
      again_ = false;
      withdraw();
      return;
    }
    if (std::exchange(again_, false)) give();
  });
}

void HiddenNotice::EnableShellExtension() {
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
  sd_bus_call_method_async(bus_, nullptr, kShellName, kShellPath, kShellExtensions,
                           "EnableExtension", onEnabled, nullptr, "s", offExtension_.c_str());
}

// Another start of the program asks for the notice: only a process of this
// user, as the bus says, may.
// What a caller asked, while the bus is asked who the caller is.
struct HiddenNotice::InstanceCall {
  HiddenNotice* notice;
  busutil::MessagePtr call;
};

int HiddenNotice::onInstanceCall(sd_bus_message* call, void* self, sd_bus_error*) {
  auto* notice = static_cast<HiddenNotice*>(self);
  if (!sd_bus_message_is_method_call(call, notice->instanceName_.c_str(), kShowNoticeMethod))
    return 0;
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
    HiddenNotice* t = asked->notice;
    if (Configured() && t->iconShown_() != true) {
      t->stage_ = Stage::Given;
      t->timer_.reset();
      t->give();
    }
    sd_bus_reply_method_return(asked->call.get(), nullptr);
    return 0;
  };
  auto* asked = new InstanceCall{notice, MessagePtr(sd_bus_message_ref(call))};
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(notice->bus_, &slot, "org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus",
                               "GetConnectionUnixUser", onUser, asked, "s", sender) < 0) {
    delete asked;
    return ReplyError(call, names::kErrorFailed, "Cannot ask the bus");
  }
  GiveToSlot<InstanceCall>(slot);
  return 1;
}

}  // namespace notify
