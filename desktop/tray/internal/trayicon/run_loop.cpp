// runTray: the bus thread. It owns the sd-bus connection; every send happens
// here. Other threads hand it work through the kit's outbox and eventfd.
#include <fmt/format.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <semaphore>
#include <thread>
#include <unordered_map>

#include "logger/logger.h"
#include "trayicon/bus.h"
#include "trayicon/click_runner.h"
#include "trayicon/kit.h"
#include "trayicon/names.h"

namespace trayicon {

namespace {

// State of the bus thread; touched by that thread only.
struct Loop {
  sd_bus* bus = nullptr;
  sd_event* event = nullptr;
  uint64_t nextCall = 1;
  struct PendingCall {
    MessagePtr call;
    ClickReply reply;
    int parts;             // click tasks still running for the call
    bool answered = false;  // with an error, before its parts ended
  };
  std::unordered_map<uint64_t, PendingCall> pending;
  EventSourcePtr quitGrace;  // set once a quit waits for running clicks
  // Registration with a watcher that came: at most one a second.
  uint64_t lastRegistrationUsec = 0;
  EventSourcePtr registerLater;
};

constexpr std::chrono::microseconds kQuitGrace{500'000};
constexpr uint64_t kRegisterIntervalUsec = 1'000'000;
// Calls whose clicks still run; beyond this a call is refused.
constexpr size_t kMaxPendingCalls = 1024;
// Of an error text a peer sends, this much is logged.
constexpr size_t kMaxForeignText = 256;

Loop* loop = nullptr;

// The bus thread never waits on the log file: its lines are posted.
template <typename... Args>
void logFromLoop(fmt::format_string<Args...> format, Args&&... args) {
  logger::Post(fmt::format(format, std::forward<Args>(args)...));
}

void logError(std::string_view what, int r) {
  logFromLoop("{}{}: {}", names::kLogPrefix, what, std::strerror(-r));
}

// Runs the action of one clicked entry, on the calling task.
void runClick(int32_t id) {
  Kit& kit = Kit::Get();
  std::function<void()> action;
  bool found = false;
  {
    std::lock_guard lock(kit.mu);
    const Entry* e = id > 0 ? kit.FindLocked(static_cast<uint32_t>(id)) : nullptr;
    if (e != nullptr && e->item != nullptr) {
      found = true;
      // A disabled item does nothing.
      if (!Kit::StateOf(*e->item).disabled) action = Kit::StateOf(*e->item).action;
    }
  }
  if (!found) {
    // A peer can send any number of these: a few are logged.
    const std::string key = fmt::format("{}no menu item with id", names::kLogPrefix);
    logger::Limited(key, fmt::format("{} {}", key, id));
    return;
  }
  if (action) action();
}

void finishCall(uint64_t token) {
  auto it = loop->pending.find(token);
  if (it == loop->pending.end() || --it->second.parts > 0) return;
  sd_bus_message* call = it->second.call.get();
  // A caller that has gone away just doesn't get the answer.
  if (it->second.answered)
    ;
  else if (it->second.reply == ClickReply::EmptyIdErrors)
    sd_bus_reply_method_return(call, "ai", 0);
  else
    sd_bus_reply_method_return(call, nullptr);
  loop->pending.erase(it);
}

int onQuitGraceOver(sd_event_source*, uint64_t, void*) {
  sd_event_exit(loop->event, 0);
  return 0;
}

void maybeQuit() {
  // A quit ends the start-up too: the watcher's answer is not awaited.
  if (!Kit::Get().quitRequested.load()) return;
  // Clicks still running (the Quit click itself among them) get their answer
  // if they finish within a moment; the exit never waits longer than that.
  if (loop->pending.empty()) {
    sd_event_exit(loop->event, 0);
  } else if (!loop->quitGrace) {
    sd_event_source* timer = nullptr;
    if (sd_event_add_time_relative(loop->event, &timer, CLOCK_MONOTONIC, kQuitGrace.count(), 0,
                                   onQuitGraceOver, nullptr) < 0) {
      sd_event_exit(loop->event, 0);
      return;
    }
    loop->quitGrace.reset(timer);
  }
}

void send(const Outgoing& work) {
  int r = 0;
  switch (work.kind) {
    case Outgoing::Kind::MenuRevision:
      r = EmitMenuRevision(loop->bus, static_cast<uint32_t>(work.value));
      break;
    case Outgoing::Kind::TitleChanged:
      r = EmitItemChange(loop->bus, "Title", "NewTitle");
      break;
    case Outgoing::Kind::TooltipChanged:
      r = EmitItemChange(loop->bus, "ToolTip", nullptr);
      break;
    case Outgoing::Kind::IconChanged:
      r = EmitItemChange(loop->bus, "IconPixmap", "NewIcon");
      break;
    case Outgoing::Kind::CallDone:
      finishCall(work.value);
      break;
  }
  if (r < 0) logError("failed to announce a change", r);
}

int onWake(sd_event_source*, int fd, uint32_t, void*) {
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
  std::deque<Outgoing> batch;
  {
    Kit& kit = Kit::Get();
    std::lock_guard lock(kit.mu);
    batch.swap(kit.outbox);
  }
  for (const Outgoing& work : batch) send(work);
  maybeQuit();
  return 0;
}

constexpr const char* kRegisterFailed =
    "failed to register our icon with the notifier watcher (maybe no tray is running?)";

// userdata is non-null for a registration with a watcher that came later.
// What a watcher answers is a peer's text: limited, clipped and escaped.
int onRegistered(sd_bus_message* reply, void* again, sd_bus_error*) {
  if (sd_bus_message_is_method_error(reply, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(reply);
    const std::string key = fmt::format("{}{}", names::kLogPrefix, kRegisterFailed);
    const std::string text = e && e->message ? e->message : "unknown error";
    logger::PostLimited(key, fmt::format("{}: {}", key, logger::Clip(text, kMaxForeignText)));
  } else if (again != nullptr) {
    const std::string line =
        fmt::format("{}registered our icon with a new notifier watcher", names::kLogPrefix);
    logger::PostLimited(line, line);
  }
  return 0;
}

uint64_t nowUsec() {
  uint64_t now = 0;
  sd_event_now(loop->event, CLOCK_MONOTONIC, &now);
  return now;
}

// Registers the item with whatever watcher owns the name now.
int registerWithWatcher(bool again) {
  static int againTag = 0;
  loop->lastRegistrationUsec = nowUsec();
  return sd_bus_call_method_async(loop->bus, nullptr, names::kWatcherName, names::kWatcherPath,
                                  names::kWatcherInterface, names::kRegisterItem, onRegistered,
                                  again ? &againTag : nullptr, "s", names::kItemPath);
}

int onRegisterLater(sd_event_source*, uint64_t, void*) {
  loop->registerLater.reset();
  if (int r = registerWithWatcher(true); r < 0) logError(kRegisterFailed, r);
  return 0;
}

// A watcher that starts later, or starts again after a panel restart, begins
// with an empty list: register with it each time the name gets a new owner.
// At most once a second; the last owner in a burst is always served.
int onWatcherOwnerChanged(sd_bus_message* m, void*, sd_bus_error*) {
  const char* name = nullptr;
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || *newOwner == '\0') return 0;
  if (loop->registerLater) return 0;  // a registration is due already
  const uint64_t due = loop->lastRegistrationUsec + kRegisterIntervalUsec;
  if (nowUsec() >= due) return onRegisterLater(nullptr, 0, nullptr);
  sd_event_source* timer = nullptr;
  if (int r = sd_event_add_time(loop->event, &timer, CLOCK_MONOTONIC, due, 0, onRegisterLater,
                                nullptr);
      r < 0) {
    logError(kRegisterFailed, r);
    return 0;
  }
  loop->registerLater.reset(timer);
  return 0;
}

int onDisconnected(sd_bus_message*, void*, sd_bus_error*) {
  logFromLoop("{}lost the connection to the session bus", names::kLogPrefix);
  sd_event_exit(loop->event, 0);
  return 0;
}

void requestName(sd_bus* bus) {
  const std::string name = fmt::format(names::kItemNameFormat, ::getpid());
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // The reply code is not examined: a name someone else owns is no failure.
  int r = sd_bus_call_method(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                             "org.freedesktop.DBus", "RequestName", &error, &reply, "su",
                             name.c_str(), names::kNameFlagDoNotQueue);
  if (r < 0) {
    logFromLoop("{}failed to request name: {}", names::kLogPrefix,
                logger::Clip(error.message ? error.message : std::strerror(-r), kMaxForeignText));
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

void startReadyTask(std::function<void()> onReady) {
  auto readySignal = std::make_shared<std::binary_semaphore>(0);
  std::thread([readySignal, onReady = std::move(onReady)] {
    // Named, so that a debugger or a test can see whether it still runs.
    pthread_setname_np(pthread_self(), kReadyThreadName);
    readySignal->acquire();
    if (onReady) onReady();
  }).detach();
  // Ready at once, before the bus is even opened.
  readySignal->release();
}

}  // namespace

int RunClicksOnTask(sd_bus_message* call, std::vector<int32_t> ids, ClickReply reply) {
  if (loop->pending.size() >= kMaxPendingCalls)
    return ReplyError(call, names::kErrorLimitsExceeded, "Too many clicks at once");
  // Actions that only give a signal never wait behind the others.
  std::vector<int32_t> signalIds, otherIds;
  {
    Kit& kit = Kit::Get();
    std::lock_guard lock(kit.mu);
    for (int32_t id : ids) {
      const Entry* e = id > 0 ? kit.FindLocked(static_cast<uint32_t>(id)) : nullptr;
      const bool signal = e != nullptr && e->item != nullptr &&
                          Kit::StateOf(*e->item).kind == ClickKind::SignalOnly;
      (signal ? signalIds : otherIds).push_back(id);
    }
  }
  const uint64_t token = loop->nextCall++;
  const int parts = (signalIds.empty() ? 0 : 1) + (otherIds.empty() ? 0 : 1);
  auto [it, inserted] = loop->pending.emplace(
      token, Loop::PendingCall{MessagePtr(sd_bus_message_ref(call)), reply, parts});
  auto submit = [token](ClickRunner& lane, std::vector<int32_t> part) {
    return lane.Submit([token, part = std::move(part)] {
      for (int32_t id : part) runClick(id);
      Kit& kit = Kit::Get();
      std::lock_guard lock(kit.mu);
      kit.PostLocked({Outgoing::Kind::CallDone, token});
    });
  };
  int submitted = 0;
  bool refused = false;
  for (auto* part : {&signalIds, &otherIds}) {
    if (part->empty() || refused) continue;
    ClickRunner& lane = part == &signalIds ? ClickRunner::Signals() : ClickRunner::Blocking();
    if (submit(lane, std::move(*part)))
      ++submitted;
    else
      refused = true;
  }
  if (!refused) return 1;
  // Refused: the caller learns it now; a part already running ends unanswered.
  it->second.parts = submitted;
  it->second.answered = true;
  if (submitted == 0) loop->pending.erase(it);
  logger::PostLimited(fmt::format("{}refused a click", names::kLogPrefix),
                  fmt::format("{}refused a click: too many at once", names::kLogPrefix));
  return ReplyError(call, names::kErrorLimitsExceeded, "Too many clicks at once");
}

void runTray(std::function<void()> onReady, std::function<void()> onExit) {
  Kit& kit = Kit::Get();
  // Lines the loop posted are written before the exit's own.
  const std::function<void()> exitCallback = [onExit = std::move(onExit)] {
    logger::Drain();
    if (onExit) onExit();
  };
  startReadyTask(std::move(onReady));

  sd_bus* rawBus = nullptr;
  int r = sd_bus_open_user(&rawBus);
  if (r < 0) {
    logError("failed to connect to the session bus", r);
    exitCallback();
    return;
  }
  BusPtr bus(rawBus);

  sd_bus_slot* rawSlot = nullptr;
  if ((r = sd_bus_add_object(rawBus, &rawSlot, names::kItemPath, HandleItemCall, nullptr)) < 0)
    logError("failed to export the item object", r);
  SlotPtr itemSlot(rawSlot);
  rawSlot = nullptr;
  if ((r = sd_bus_add_object(rawBus, &rawSlot, names::kMenuPath, HandleMenuCall, nullptr)) < 0)
    logError("failed to export the menu object", r);
  SlotPtr menuSlot(rawSlot);

  requestName(rawBus);

  // The objects serve their properties and introspection data from the kit's
  // state; from here on every change is announced as well.
  {
    std::lock_guard lock(kit.mu);
    kit.published = true;
  }

  sd_event* rawEvent = nullptr;
  if ((r = sd_event_new(&rawEvent)) < 0) {
    logError("failed to create the event loop", r);
    exitCallback();
    return;
  }
  EventPtr event(rawEvent);
  Loop state;
  state.bus = rawBus;
  state.event = rawEvent;
  loop = &state;

  sd_event_source* rawSource = nullptr;
  if ((r = sd_bus_attach_event(rawBus, rawEvent, SD_EVENT_PRIORITY_NORMAL)) < 0 ||
      (r = sd_event_add_io(rawEvent, &rawSource, kit.wakeFd, EPOLLIN, onWake, nullptr)) < 0) {
    logError("failed to set up the event loop", r);
    exitCallback();
    return;
  }
  EventSourcePtr wakeSource(rawSource);

  rawSlot = nullptr;
  sd_bus_match_signal(rawBus, &rawSlot, "org.freedesktop.DBus.Local", nullptr,
                      "org.freedesktop.DBus.Local", "Disconnected", onDisconnected, nullptr);
  SlotPtr disconnectSlot(rawSlot);

  rawSlot = nullptr;
  sd_bus_add_match(rawBus, &rawSlot,
                   "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
                   "interface='org.freedesktop.DBus',member='NameOwnerChanged',"
                   "arg0='org.kde.StatusNotifierWatcher'",
                   onWatcherOwnerChanged, nullptr);
  SlotPtr watcherSlot(rawSlot);

  if ((r = registerWithWatcher(false)) < 0) logError(kRegisterFailed, r);

  sd_event_loop(rawEvent);

  exitCallback();
  {
    std::lock_guard lock(kit.mu);
    kit.published = false;  // nothing more is announced
  }
  state.pending.clear();
  state.quitGrace.reset();
  state.registerLater.reset();
  watcherSlot.reset();
  disconnectSlot.reset();
  wakeSource.reset();
  itemSlot.reset();
  menuSlot.reset();
  sd_bus_detach_event(rawBus);
  bus.reset();
  loop = nullptr;
}

}  // namespace trayicon
