// The bus thread's object: it owns the sd-bus connection, the event loop,
// the exported objects, the wake-up descriptor and the calls waiting for
// their clicks, and tears all of it down in its destructor on every path.
// Everything here runs on the bus thread: sd-bus is not thread-safe.
#pragma once

#include <cerrno>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "busutil/bus.h"
#include "trayicon/menu_popup.h"
#include "notify/hidden_notice.h"
#include "notify/notifier.h"
#include "trayicon/tray.h"
#include "trayicon/xembed_side.h"

namespace trayicon {

using namespace busutil;

// How the reply to a finished click call looks.
enum class ClickReply { Empty, EmptyIdErrors };

class Tray {
 public:
  Tray() = default;
  ~Tray();
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Connects and takes the instance name; an end when the tray can't or
  // mustn't go on (after one log line).
  std::optional<TrayEnd> Connect(const std::string& instanceName);
  // Exports the objects, takes the item's bus name and registers with the
  // watcher; false (after one log line) when the tray can't run.
  bool Start();
  // Serves until a quit or the loss of the bus.
  void Run();

  // Whether the tray can draw its menu itself (an X display and the popup
  // program), and that menu at (x, y), or closed when it is open
  // (tray_mode.cpp).
  bool CanShowMenu() const;
  void ShowMenuAt(int x, int y);

  // Runs the clicks for the given ids on click threads; the call is answered
  // here when they are done, or at once with an error when refused.
  int RunClicks(sd_bus_message* call, std::vector<int32_t> ids, ClickReply reply);

 private:
  struct PendingCall {
    MessagePtr call;
    ClickReply reply;
    int parts;              // click tasks still running for the call
    bool answered = false;  // with an error, before its parts ended
  };

  static int onWake(sd_event_source*, int fd, uint32_t, void* self);
  static int onTerminationSignal(sd_event_source*, int fd, uint32_t, void* self);
  static int onWatchedFd(sd_event_source*, int fd, uint32_t, void* self);
  static int onWakeUpDue(sd_event_source*, uint64_t, void* self);
  static int onQuitGraceOver(sd_event_source*, uint64_t, void* self);
  static int onRegistered(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onRegisteredAgain(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onRegisterLater(sd_event_source*, uint64_t, void* self);
  static int onWatcherOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  static int onDisconnected(sd_bus_message*, void* self, sd_bus_error*);
  // Which tray shows the icon (tray_mode.cpp).
  static int onWatcherOwner(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onHostProperty(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onHostSignal(sd_bus_message* m, void* self, sd_bus_error*);
  void startModeTracking();
  void watcherChanged(const char* owner);
  void askForHost();
  void updateMode();

  // Where the icon shows, and the notices (notices.cpp).
  bool CanShowXEmbed() const;
  // Whether a tray shows the icon; unknown while a tray has not said yet.
  std::optional<bool> iconShown() const;
  void startNotices();
  void iconPlaceChanged();
  void askRunningCopy();

  void logWithProgram(std::string text, const char* busName);
  void send(const struct Outgoing& work);
  void finishCall(uint64_t token);
  void maybeQuit();
  void armWakeUp();
  int registerWithWatcher(bool again);
  void requestName();
  std::optional<TrayEnd> takeInstanceName(const std::string& name);
  // What a call before the loop gives when a termination signal came first.
  static constexpr int kTerminated = -EINTR;
  // A timeout of 0 is sd-bus's default.
  int callBeforeLoop(sd_bus_message* call, MessagePtr& reply, sd_bus_error* error,
                     uint64_t timeoutUsec = 0);
  int callBusBeforeLoop(const char* member, const char* what, MessagePtr& reply,
                        const std::string& name, std::optional<uint32_t> flags);
  // The start ends on a termination signal as a quit does.
  std::optional<TrayEnd> quitBeforeLoop();
  uint64_t nowUsec();

  // Declared first, destroyed last: everything below refers to them.
  EventPtr event_;
  BusPtr bus_;
  Fd wakeFd_;
  SlotPtr itemSlot_, menuSlot_, disconnectSlot_, watcherSlot_;
  EventSourcePtr wakeSource_, signalSource_, watchedSource_, quitGrace_, registerLater_, wakeUp_;
  bool attached_ = false;  // the kit posts to wakeFd_
  uint64_t nextCall_ = 1;
  std::unordered_map<uint64_t, PendingCall> pending_;
  uint64_t lastRegistrationUsec_ = 0;
  SlotPtr hostAddedSlot_, hostRemovedSlot_, hostQuestion_;
  std::string instanceName_;
  bool watcherKnown_ = false;           // the bus said who owns the watcher's name
  std::string watcherOwner_;            // unique name, "" when none
  std::optional<bool> hostRegistered_;  // as the watcher says; unknown keeps the mode
  std::unique_ptr<notify::Notifier> notifier_;
  std::unique_ptr<notify::HiddenNotice> hiddenNotice_;
  // Last: they end their programs while the loop still exists.
  std::unique_ptr<XEmbedSide> xembed_;
  std::unique_ptr<MenuPopup> popup_;
};

}  // namespace trayicon
