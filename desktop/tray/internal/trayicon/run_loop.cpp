// runTray and the Tray it runs: the bus thread. It owns the sd-bus
// connection; every send happens here. Other threads hand it work through
// the kit's outbox and the wake-up eventfd.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>
#include <thread>

#include "logger/logger.h"
#include "threads/threads.h"
#include "busutil/callback_guard.h"
#include "trayicon/click_runner.h"
#include "trayicon/item_object.h"
#include "trayicon/kit.h"
#include "trayicon/menu_object.h"
#include "busutil/names.h"
#include "trayicon/termination_signals.h"
#include "trayicon/tray_loop.h"

namespace trayicon {

using namespace busutil;

namespace {

constexpr std::chrono::microseconds kQuitGrace{500'000};
// Registration with a watcher that came: at most one a second.
constexpr uint64_t kRegisterIntervalUsec = 1'000'000;
// Calls whose clicks still run; beyond this a call is refused.
constexpr size_t kMaxPendingCalls = 1024;
// Of an error text a peer sends, this much is logged.
constexpr size_t kMaxForeignText = 256;

constexpr const char* kRegisterFailed =
    "failed to register our icon with the notifier watcher (maybe no tray is running?)";

// The name of a process's program as the kernel keeps it; "" when gone.
std::string ProgramName(pid_t pid) {
  const Fd fd(::open(fmt::format("/proc/{}/comm", pid).c_str(), O_RDONLY | O_CLOEXEC));
  char comm[64];
  const ssize_t n = fd.valid() ? ::read(fd.get(), comm, sizeof comm) : -1;
  if (n <= 0) return "";
  return std::string(comm, static_cast<size_t>(n) - (comm[n - 1] == '\n' ? 1 : 0));
}

// The bus thread never waits on the log file: its lines are posted.
template <typename... Args>
void logFromLoop(fmt::format_string<Args...> format, Args&&... args) {
  logger::Post(fmt::format(format, std::forward<Args>(args)...));
}

void logError(std::string_view what, int r) {
  logFromLoop("{}{}: {}", names::kLogPrefix, what, std::strerror(-r));
}

void logTerminationSignal() {
  const int signal = TakeTerminationSignal();
  const char* name = sigabbrev_np(signal);
  logFromLoop("{}quit requested by SIG{}", names::kLogPrefix, name != nullptr ? name : "?");
}

// Runs the action of one clicked entry, on the calling task.
void runClick(int32_t id) {
  Kit& kit = Kit::Get();
  std::function<void()> action;
  bool found = false;
  {
    locking::Lock lock(menuMu);
    const Entry* e = id > 0 ? kit.FindLocked(static_cast<uint32_t>(id)) : nullptr;
    if (e != nullptr && e->item != nullptr) {
      found = true;
      // A disabled item does nothing.
      const ItemState& state = kit.StateOfLocked(*e->item);
      if (!state.disabled) action = state.action;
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

// The descriptor the loop watches for the program, set once before runTray.
struct LoopWatch {
  int fd = -1;
  std::function<void()> readable;
};

LoopWatch& loopWatch() {
  static auto* watch = new LoopWatch;
  return *watch;
}

// False, after one log line, when no thread can be made for it.
bool startReadyTask(std::function<void()> onReady) {
  try {
    std::thread([onReady = std::move(onReady)] {
      // Named, so that a debugger or a test can see whether it still runs.
      threads::Enter(kReadyThreadName);
      if (onReady) onReady();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    logFromLoop("{}failed to start the ready task: {}", names::kLogPrefix, e.what());
    return false;
  }
}

}  // namespace

Tray::~Tray() {
  // Nothing more is posted to a descriptor about to close; clicks still
  // running end unanswered with the connection.
  if (attached_) Kit::Get().DetachLoop();
  pending_.clear();
  if (bus_) sd_bus_detach_event(bus_.get());
  // A bus that never finished the greeting would hold the flush for good.
  if (bus_ && sd_bus_is_ready(bus_.get()) <= 0) sd_bus_close_unref(bus_.release());
}

std::optional<TrayEnd> Tray::Connect(const std::string& instanceName) {
  sd_bus* bus = nullptr;
  int r = sd_bus_open_user(&bus);
  if (r < 0) {
    logError("failed to connect to the session bus", r);
    return TrayEnd{TrayEnd::Reason::StartFailed, 0,
                   fmt::format("no session bus: {}", std::strerror(-r))};
  }
  bus_.reset(bus);
  instanceName_ = instanceName;
  if (instanceName.empty()) return std::nullopt;
  return takeInstanceName(instanceName);
}

// Before the loop runs, a call's answer is awaited here: a termination
// signal ends the wait at once, where sd-bus's own wait would hold the start
// until the call timed out.
int Tray::callBeforeLoop(sd_bus_message* call, MessagePtr& reply, sd_bus_error* error,
                         uint64_t timeoutUsec) {
  struct Answer {
    MessagePtr reply;
    bool done = false;
  } answer;
  auto onReply = [](sd_bus_message* m, void* userdata, sd_bus_error*) {
    auto* a = static_cast<Answer*>(userdata);
    a->reply.reset(sd_bus_message_ref(m));
    a->done = true;
    return 0;
  };
  sd_bus* bus = bus_.get();
  sd_bus_slot* raw = nullptr;
  int r = sd_bus_call_async(bus, &raw, call, onReply, &answer, timeoutUsec);
  if (r < 0) return r;
  SlotPtr slot(raw);
  const int signalFd = TerminationSignalFd();
  while (!answer.done) {
    if ((r = sd_bus_process(bus, nullptr)) < 0) return r;
    if (r > 0 || answer.done) continue;
    uint64_t until = UINT64_MAX;
    int timeoutMs = -1;
    if (sd_bus_get_timeout(bus, &until) >= 0 && until != UINT64_MAX) {
      struct timespec now {};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const uint64_t nowUsec = now.tv_sec * 1'000'000ULL + now.tv_nsec / 1000;
      timeoutMs = until > nowUsec ? static_cast<int>((until - nowUsec + 999) / 1000) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(bus), static_cast<short>(sd_bus_get_events(bus)), 0},
                     {signalFd, POLLIN, 0}};
    if (::poll(fds, signalFd >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR) return -errno;
    if (signalFd >= 0 && fds[1].revents != 0) return kTerminated;
  }
  if (sd_bus_message_is_method_error(answer.reply.get(), nullptr)) {
    sd_bus_error_copy(error, sd_bus_message_get_error(answer.reply.get()));
    return -sd_bus_error_get_errno(error);
  }
  reply = std::move(answer.reply);
  return 0;
}

std::optional<TrayEnd> Tray::quitBeforeLoop() {
  logTerminationSignal();
  return TrayEnd{TrayEnd::Reason::Quit};
}

bool Tray::Start() {
  sd_bus* bus = bus_.get();
  sd_bus_slot* slot = nullptr;
  int r = sd_bus_add_object(bus, &slot, names::kItemPath, GuardedObject<HandleItemCall>, this);
  if (r < 0) logError("failed to export the item object", r);
  itemSlot_.reset(slot);
  slot = nullptr;
  r = sd_bus_add_object(bus, &slot, names::kMenuPath, GuardedObject<HandleMenuCall>, this);
  if (r < 0) logError("failed to export the menu object", r);
  menuSlot_.reset(slot);

  requestName();

  sd_event* event = nullptr;
  if ((r = sd_event_new(&event)) < 0) {
    logError("failed to create the event loop", r);
    return false;
  }
  event_.reset(event);
  wakeFd_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wakeFd_.valid()) {
    logError("failed to create the wake-up descriptor", -errno);
    return false;
  }
  sd_event_source* source = nullptr;
  if ((r = sd_bus_attach_event(bus, event, SD_EVENT_PRIORITY_NORMAL)) < 0 ||
      (r = sd_event_add_io(event, &source, wakeFd_.get(), EPOLLIN, GuardedIo<onWake>, this)) < 0) {
    logError("failed to set up the event loop", r);
    return false;
  }
  wakeSource_.reset(source);
  if (loopWatch().fd >= 0) {
    source = nullptr;
    if ((r = sd_event_add_io(event, &source, loopWatch().fd, EPOLLIN, GuardedIo<onWatchedFd>,
                             this)) < 0)
      logError("failed to watch a descriptor", r);
    watchedSource_.reset(source);
  }
  if (const int signalFd = TerminationSignalFd(); signalFd >= 0) {
    source = nullptr;
    if ((r = sd_event_add_io(event, &source, signalFd, EPOLLIN, GuardedIo<onTerminationSignal>,
                             this)) < 0) {
      logError("failed to set up the event loop", r);
      return false;
    }
    signalSource_.reset(source);
  }

  slot = nullptr;
  sd_bus_match_signal(bus, &slot, "org.freedesktop.DBus.Local", nullptr,
                      "org.freedesktop.DBus.Local", "Disconnected", Guarded<onDisconnected>, this);
  disconnectSlot_.reset(slot);
  WatchNameOwner(bus, watcherSlot_, names::kWatcherName, Guarded<onWatcherOwnerChanged>, this);

  // The objects serve their properties from the kit's state; from here on
  // every change is announced as well.
  Kit::Get().AttachLoop(wakeFd_.get());
  attached_ = true;
  armWakeUp();  // one asked for before the loop ran
  Kit::Get().SettlePublication(true);

  if ((r = registerWithWatcher(false)) < 0) logError(kRegisterFailed, r);
  startNotices();
  startModeTracking();
  return true;
}

void Tray::Run() {
  maybeQuit();  // a quit that came before the loop
  sd_event_loop(event_.get());
}

int Tray::RunClicks(sd_bus_message* call, std::vector<int32_t> ids, ClickReply reply) {
  if (pending_.size() >= kMaxPendingCalls)
    return ReplyError(call, names::kErrorLimitsExceeded, "Too many clicks at once");
  // Actions that only give a signal never wait behind the others.
  std::vector<int32_t> signalIds, otherIds;
  {
    Kit& kit = Kit::Get();
    locking::Lock lock(menuMu);
    for (int32_t id : ids) {
      const Entry* e = id > 0 ? kit.FindLocked(static_cast<uint32_t>(id)) : nullptr;
      const bool signal = e != nullptr && e->item != nullptr &&
                          kit.StateOfLocked(*e->item).kind == ClickKind::SignalOnly;
      (signal ? signalIds : otherIds).push_back(id);
    }
  }
  const uint64_t token = nextCall_++;
  const int parts = (signalIds.empty() ? 0 : 1) + (otherIds.empty() ? 0 : 1);
  auto it = pending_.emplace(token, PendingCall{MessagePtr(sd_bus_message_ref(call)), reply, parts})
                .first;
  auto submit = [token](ClickRunner& lane, const std::vector<int32_t>& part) {
    return lane.Submit([token, part] {
      for (int32_t id : part) runClick(id);
      Kit& kit = Kit::Get();
      locking::Lock lock(menuMu);
      kit.PostLocked({Outgoing::Kind::CallDone, token});
    });
  };
  int submitted = 0;
  bool refused = false, ranHere = false;
  for (auto* part : {&signalIds, &otherIds}) {
    if (part->empty() || refused) continue;
    ClickRunner& lane = part == &signalIds ? ClickRunner::Signals() : ClickRunner::Blocking();
    if (submit(lane, *part)) {
      ++submitted;
    } else if (part == &signalIds) {
      // An action that only gives a signal (Quit) never needs a thread of
      // its own: with none to spare it runs here.
      for (int32_t id : *part) runClick(id);
      ranHere = true;
    } else {
      refused = true;
    }
  }
  if (!refused) {
    if (ranHere) finishCall(token);
    return 1;
  }
  // Refused: the caller learns it now; a part already running ends unanswered.
  it->second.parts = submitted;
  it->second.answered = true;
  if (submitted == 0) pending_.erase(it);
  const std::string key = fmt::format("{}refused a click", names::kLogPrefix);
  logger::PostLimited(key, key + ": too many at once");
  return ReplyError(call, names::kErrorLimitsExceeded, "Too many clicks at once");
}

void Tray::finishCall(uint64_t token) {
  auto it = pending_.find(token);
  if (it == pending_.end() || --it->second.parts > 0) return;
  sd_bus_message* call = it->second.call.get();
  // A caller that has gone away just doesn't get the answer.
  if (!it->second.answered) {
    if (it->second.reply == ClickReply::EmptyIdErrors)
      sd_bus_reply_method_return(call, "ai", 0);
    else
      sd_bus_reply_method_return(call, nullptr);
  }
  pending_.erase(it);
}

void WatchOnLoop(int fd, std::function<void()> readable) {
  loopWatch() = {fd, std::move(readable)};
}

int Tray::onWatchedFd(sd_event_source*, int, uint32_t, void*) {
  if (loopWatch().readable) loopWatch().readable();
  return 0;
}

int Tray::onTerminationSignal(sd_event_source*, int, uint32_t, void*) {
  logTerminationSignal();
  Kit::Get().RequestQuit();  // wakes the loop, which ends as for any quit
  return 0;
}

// The boot-time clock counts suspended time; a wake-up a day away may come
// a minute late, so the kernel can fold it into other wake-ups.
void Tray::armWakeUp() {
  constexpr uint64_t kAccuracyUsec = 60'000'000;
  std::chrono::milliseconds delay{0};
  wakeUp_.reset();
  {
    locking::Lock lock(menuMu);
    if (!Kit::Get().wakeUpAction) return;
    delay = Kit::Get().wakeUpDelay;
  }
  const auto usec = static_cast<uint64_t>(std::chrono::microseconds(delay).count());
  sd_event_source* timer = nullptr;
  if (int r = sd_event_add_time_relative(event_.get(), &timer, CLOCK_BOOTTIME, usec,
                                         std::min<uint64_t>(kAccuracyUsec, usec / 10 + 1),
                                         GuardedTimer<onWakeUpDue>, this);
      r < 0) {
    logError("failed to set a timer", r);
    return;
  }
  wakeUp_.reset(timer);
}

int Tray::onWakeUpDue(sd_event_source*, uint64_t, void* self) {
  static_cast<Tray*>(self)->wakeUp_.reset();
  std::function<void()> action;
  {
    locking::Lock lock(menuMu);
    action = std::move(Kit::Get().wakeUpAction);
    Kit::Get().wakeUpAction = nullptr;
  }
  if (action) action();
  return 0;
}

int Tray::onQuitGraceOver(sd_event_source*, uint64_t, void* self) {
  sd_event_exit(static_cast<Tray*>(self)->event_.get(), 0);
  return 0;
}

void Tray::maybeQuit() {
  // A quit ends the start-up too: the watcher's answer is not awaited.
  if (!Kit::Get().QuitRequested()) return;
  // Clicks still running (the Quit click itself among them) get their answer
  // if they finish within a moment; the exit never waits longer than that.
  if (pending_.empty()) {
    sd_event_exit(event_.get(), 0);
  } else if (!quitGrace_) {
    sd_event_source* timer = nullptr;
    if (sd_event_add_time_relative(event_.get(), &timer, CLOCK_MONOTONIC, kQuitGrace.count(), 0,
                                   GuardedTimer<onQuitGraceOver>, this) < 0) {
      sd_event_exit(event_.get(), 0);
      return;
    }
    quitGrace_.reset(timer);
  }
}

void Tray::send(const Outgoing& work) {
  int r = 0;
  switch (work.kind) {
    case Outgoing::Kind::MenuRevision:
      r = EmitMenuRevision(bus_.get(), static_cast<uint32_t>(work.value));
      break;
    case Outgoing::Kind::TitleChanged:
      r = EmitItemChange(bus_.get(), "Title", "NewTitle");
      break;
    case Outgoing::Kind::TooltipChanged:
      r = EmitItemChange(bus_.get(), "ToolTip", nullptr);
      break;
    case Outgoing::Kind::IconChanged:
      r = EmitItemChange(bus_.get(), "IconPixmap", "NewIcon");
      break;
    case Outgoing::Kind::CallDone:
      finishCall(work.value);
      break;
    case Outgoing::Kind::WakeUpChanged:
      armWakeUp();
      break;
    case Outgoing::Kind::NoticePosted: {
      std::deque<Notice> notices;
      {
        locking::Lock lock(menuMu);
        notices.swap(Kit::Get().notices);
      }
      for (Notice& notice : notices) notifier_->Show(std::move(notice), 0, nullptr);
      break;
    }
    case Outgoing::Kind::EnableExtension:
      hiddenNotice_->EnableShellExtension();
      break;
    case Outgoing::Kind::ItemChanged:
      break;  // gathered by onWake
  }
  if (r < 0) logError("failed to announce a change", r);
}

int Tray::onWake(sd_event_source*, int fd, uint32_t, void* self) {
  auto* tray = static_cast<Tray*>(self);
  uint64_t count = 0;
  [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
  // Property changes that follow each other go out as one announcement.
  std::vector<uint32_t> changed;
  auto announceChanged = [&] {
    if (changed.empty()) return;
    if (int r = EmitItemsChanged(tray->bus_.get(), changed); r < 0)
      logError("failed to announce a change", r);
    changed.clear();
  };
  for (const Outgoing& work : Kit::Get().TakeOutbox()) {
    if (work.kind == Outgoing::Kind::ItemChanged) {
      const auto id = static_cast<uint32_t>(work.value);
      if (std::find(changed.begin(), changed.end(), id) == changed.end()) changed.push_back(id);
      continue;
    }
    announceChanged();
    tray->send(work);
  }
  announceChanged();
  tray->maybeQuit();
  return 0;
}

// A line naming a peer by its bus name and, where the bus says which
// process it is, by that program's name: logged once the bus has answered.
void Tray::logWithProgram(std::string text, const char* busName) {
  // Limited by what it says, whichever peer it names: a peer that comes
  // back again and again says it ten times a minute at most.
  struct Pending {
    std::string key, text;
  };
  auto* pending = new Pending{fmt::format("{}{}", names::kLogPrefix, text), ""};
  pending->text = fmt::format("{} {}", pending->key, logger::Clip(busName, kMaxForeignText));
  auto onPid = [](sd_bus_message* reply, void* userdata, sd_bus_error*) {
    const auto* p = static_cast<const Pending*>(userdata);
    uint32_t pid = 0;
    std::string program;
    if (!sd_bus_message_is_method_error(reply, nullptr) &&
        sd_bus_message_read(reply, "u", &pid) >= 0 && pid > 0)
      program = ProgramName(static_cast<pid_t>(pid));
    logger::PostLimited(p->key,
                        program.empty() ? p->text : fmt::format("{} ({})", p->text, program));
    return 0;
  };
  sd_bus_slot* slot = nullptr;
  if (sd_bus_call_method_async(bus_.get(), &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                               "org.freedesktop.DBus", "GetConnectionUnixProcessID", onPid, pending,
                               "s", busName) < 0) {
    logger::PostLimited(pending->key, pending->text);
    delete pending;
    return;
  }
  GiveToSlot<Pending>(slot);
}

// What a watcher answers is a peer's text: limited, clipped and escaped.
int Tray::onRegistered(sd_bus_message* reply, void* self, sd_bus_error*) {
  if (!sd_bus_message_is_method_error(reply, nullptr)) {
    const char* watcher = sd_bus_message_get_sender(reply);
    static_cast<Tray*>(self)->logWithProgram("registered with the StatusNotifier watcher",
                                             watcher != nullptr ? watcher : "?");
    return 0;
  }
  const sd_bus_error* e = sd_bus_message_get_error(reply);
  const std::string key = fmt::format("{}{}", names::kLogPrefix, kRegisterFailed);
  const std::string text = e && e->message ? e->message : "unknown error";
  logger::PostLimited(key, fmt::format("{}: {}", key, logger::Clip(text, kMaxForeignText)));
  return 0;
}

int Tray::onRegisteredAgain(sd_bus_message* reply, void* self, sd_bus_error* error) {
  if (sd_bus_message_is_method_error(reply, nullptr)) return onRegistered(reply, self, error);
  const char* watcher = sd_bus_message_get_sender(reply);
  static_cast<Tray*>(self)->logWithProgram("registered our icon with a new notifier watcher",
                                           watcher != nullptr ? watcher : "?");
  return 0;
}

uint64_t Tray::nowUsec() {
  uint64_t now = 0;
  sd_event_now(event_.get(), CLOCK_MONOTONIC, &now);
  return now;
}

// Registers the item with whatever watcher owns the name now.
int Tray::registerWithWatcher(bool again) {
  lastRegistrationUsec_ = nowUsec();
  return sd_bus_call_method_async(bus_.get(), nullptr, names::kWatcherName, names::kWatcherPath,
                                  names::kWatcherInterface, names::kRegisterItem,
                                  again ? Guarded<onRegisteredAgain> : Guarded<onRegistered>, this,
                                  "s", names::kItemPath);
}

int Tray::onRegisterLater(sd_event_source*, uint64_t, void* self) {
  auto* tray = static_cast<Tray*>(self);
  tray->registerLater_.reset();
  if (int r = tray->registerWithWatcher(true); r < 0) logError(kRegisterFailed, r);
  return 0;
}

// A watcher that starts later, or starts again after a panel restart, begins
// with an empty list: register with it each time the name gets a new owner.
// At most once a second; the last owner in a burst is always served.
int Tray::onWatcherOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* tray = static_cast<Tray*>(self);
  const char* oldOwner = nullptr;
  const char* newOwner = nullptr;
  if (!ReadOwnerChange(m, &oldOwner, &newOwner)) return 0;
  tray->watcherChanged(newOwner);
  if (*newOwner == '\0') return 0;
  if (tray->registerLater_) return 0;  // a registration is due already
  const uint64_t due = tray->lastRegistrationUsec_ + kRegisterIntervalUsec;
  if (tray->nowUsec() >= due) return onRegisterLater(nullptr, 0, self);
  sd_event_source* timer = nullptr;
  if (int r = sd_event_add_time(tray->event_.get(), &timer, CLOCK_MONOTONIC, due, 0,
                                GuardedTimer<onRegisterLater>, self);
      r < 0) {
    logError(kRegisterFailed, r);
    return 0;
  }
  tray->registerLater_.reset(timer);
  return 0;
}

int Tray::onDisconnected(sd_bus_message*, void* self, sd_bus_error*) {
  logFromLoop("{}lost the connection to the session bus", names::kLogPrefix);
  sd_event_exit(static_cast<Tray*>(self)->event_.get(), 0);
  return 0;
}

void Tray::requestName() {
  // The reply is not awaited: a name someone else owns is no failure.
  const std::string name = fmt::format(names::kItemNameFormat, ::getpid());
  if (int r = sd_bus_call_method_async(bus_.get(), nullptr, "org.freedesktop.DBus",
                                       "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                       "RequestName", nullptr, nullptr, "su", name.c_str(),
                                       names::kNameFlagDoNotQueue);
      r < 0)
    logError("failed to request name", r);
}

// A call to the bus itself before the loop runs, with a name and maybe
// flags: its reply, or the error (after one log line saying what failed),
// or kTerminated.
int Tray::callBusBeforeLoop(const char* member, const char* what, MessagePtr& reply,
                            const std::string& name, std::optional<uint32_t> flags) {
  sd_bus_message* raw = nullptr;
  int r = sd_bus_message_new_method_call(bus_.get(), &raw, "org.freedesktop.DBus",
                                         "/org/freedesktop/DBus", "org.freedesktop.DBus", member);
  MessagePtr call(raw);
  if (r >= 0) r = sd_bus_message_append(raw, "s", name.c_str());
  if (r >= 0 && flags) r = sd_bus_message_append(raw, "u", *flags);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  if (r >= 0) r = callBeforeLoop(raw, reply, &error);
  if (r < 0 && r != kTerminated)
    logFromLoop("{}failed to {}: {}", names::kLogPrefix, what,
                logger::Clip(error.message ? error.message : std::strerror(-r), kMaxForeignText));
  sd_bus_error_free(&error);
  return r;
}

std::optional<TrayEnd> Tray::takeInstanceName(const std::string& name) {
  MessagePtr reply;
  int r = callBusBeforeLoop("RequestName", "request name", reply, name, names::kNameFlagDoNotQueue);
  if (r == kTerminated) return quitBeforeLoop();
  uint32_t result = 0;
  // Without the name the tray still runs: one copy shown beats none.
  if (r < 0 || sd_bus_message_read(reply.get(), "u", &result) < 0) return std::nullopt;
  if (result == names::kNameReplyPrimaryOwner || result == names::kNameReplyAlreadyOwner)
    return std::nullopt;
  TrayEnd end{TrayEnd::Reason::AlreadyRunning};
  r = callBusBeforeLoop("GetConnectionUnixProcessID", "ask who holds the name", reply, name,
                        std::nullopt);
  if (r == kTerminated) return quitBeforeLoop();
  uint32_t pid = 0;
  if (r >= 0 && sd_bus_message_read(reply.get(), "u", &pid) >= 0)
    end.otherPid = static_cast<int>(pid);
  askRunningCopy();
  return end;
}

TrayEnd runTray(std::function<void()> onReady, std::function<void()> onExit,
                const std::string& instanceName) {
  TrayEnd end;
  {
    Tray tray;
    if (auto early = tray.Connect(instanceName)) {
      end = *early;
    } else if (!startReadyTask(std::move(onReady)) || !tray.Start()) {
      end.reason = TrayEnd::Reason::StartFailed;
    } else {
      tray.Run();
    }
    Kit::Get().SettlePublication(false);  // when it never went on the bus
    // What the loop posted is written before the exit's own lines.
    logger::Drain();
    // Another copy runs: this one leaves without a trace of its own.
    if (end.reason == TrayEnd::Reason::AlreadyRunning) return end;
    if (onExit) onExit();
  }  // the connection closes here
  return end;
}

}  // namespace trayicon
