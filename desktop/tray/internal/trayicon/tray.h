// The tray-icon kit: a StatusNotifierItem with a dbusmenu menu on the D-Bus
// session bus.
//
//   trayicon::runTray(onReady, onExit, "org.example.App");   // until quit
//
// onReady runs once on a task of its own and builds the icon and menu with
// the functions below; every value it sets is published whether it is set
// before or after the objects appear on the bus. All functions here and all
// TrayMenuItem operations are safe from any thread; a change is announced to
// the host at once. Items live for the whole process.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "busutil/callback_guard.h"
#include "notify/notice.h"

namespace trayicon {

// How a click's action runs: actions that may block (files, processes) run
// on a bounded pool of click threads; an action that only gives a signal
// (Quit) runs on a lane of its own and never waits behind them. A notice's
// actions run the same way.
using ClickKind = notify::ActionKind;

// What the kit keeps of an item; guarded by the kit's menu lock.
struct ItemState {
  std::string title;
  std::string tooltip;
  bool checkable = false;
  bool checked = false;
  bool disabled = false;
  std::function<void()> action;
  ClickKind kind = ClickKind::MayBlock;
};

class TrayMenuItem {
 public:
  uint32_t Id() const { return id_; }

  void SetTitle(std::string title);
  void SetTooltip(std::string tooltip);
  void Enable();
  void Disable();
  void Check();
  void Uncheck();

  // The last value set at creation, by Check or by Uncheck; a click never
  // changes it.
  bool Checked() const;

  // The action runs once for each click (repeated clicks in one call count
  // once, a click on a disabled item does nothing), on the task that carries
  // the host's call; the host is answered when it returns. A later call
  // replaces it.
  void OnClick(std::function<void()> action, ClickKind kind = ClickKind::MayBlock);

 private:
  friend class Kit;
  TrayMenuItem(uint32_t id, ItemState state) : id_(id), state_(std::move(state)) {}
  // Stores a change under the menu lock and announces it.
  template <typename Change>
  void change(Change&& apply);

  const uint32_t id_;
  ItemState state_;
};

// One size of the icon as hosts read it: width x height pixels, rows from
// the top, each pixel the bytes alpha, red, green, blue (ARGB32 in network
// byte order), with straight (not premultiplied) colour. The bytes are the
// caller's and must outlive the tray (a program's icon is compiled in): the
// kit keeps no copy, so an icon costs no memory until a host reads it.
struct Pixmap {
  int32_t Width = 0;
  int32_t Height = 0;
  std::span<const uint8_t> Data;
};

// Sets the icon: several sizes, so a host draws the nearest one instead of
// scaling a large one down.
void SetIcon(std::vector<Pixmap> sizes);
void SetTitle(std::string title);
void SetTooltip(std::string tooltip);

// Appends an entry at the end of the menu and returns its handle at once.
TrayMenuItem* AddMenuItem(std::string title, std::string tooltip);
TrayMenuItem* AddMenuItemCheckbox(std::string title, std::string tooltip, bool checked);
void AddSeparator();

// How runTray ended.
struct TrayEnd {
  enum class Reason {
    Quit,            // quitTray, a termination signal, or the bus went away
    StartFailed,     // no session bus, no event loop or no ready task
    AlreadyRunning,  // another process holds the instance name
  };
  Reason reason = Reason::Quit;
  // For AlreadyRunning: the process that holds the name, 0 when unknown.
  int otherPid = 0;
  // For StartFailed: what the user is told, such as "no session bus: ...";
  // empty when the log alone says it.
  std::string error;
};

// Runs the tray on the calling thread until quitTray: connects, takes the
// instance name (when not empty) so that one copy runs per session, starts
// onReady on a task of its own, publishes both objects, takes the item's bus
// name and registers with the watcher. After the quit it runs onExit on this
// thread, closes the connection and returns. Also returns (after onExit)
// when the start fails or the connection is lost. When another process
// holds the instance name it returns at once: neither callback runs and
// nothing is published.
TrayEnd runTray(std::function<void()> onReady, std::function<void()> onExit,
                const std::string& instanceName = {});

// Shows the icon in an XEmbed system tray where no StatusNotifier host
// shows it: the helper program (started as "helper BUS-NAME" on an X
// display) reads the item and the menu over the bus as a host does. It runs
// while no watcher with a host is on the bus and DISPLAY is set, and starts
// again after firstPause, doubling to a minute, when it fails. Set before
// runTray; without it the tray waits for a StatusNotifier host.
void SetXEmbedHelper(std::string helper, std::chrono::milliseconds firstPause);

// For the programs the kit starts (the XEmbed side, the menu popup):
// environment gives the entries ("NAME=value") they get beyond the tray's
// own, asked at each start; crashed runs on the bus thread when one of them
// (or the popup the XEmbed side started) ended by a signal. Set before
// runTray.
void SetChildPrograms(std::function<std::vector<std::string>()> environment,
                      std::function<void()> crashed);

// SIGTERM, SIGINT and SIGHUP end runTray as quitTray does, with one log
// line naming the signal; a second one during the exit ends the process at
// once. Call on the initial thread before runTray.
void QuitOnTerminationSignals();

// Runs action once on the bus thread after the delay, counted on a clock
// that goes on while the machine sleeps, so a laptop that wakes after two
// days runs it soon. One wake-up at a time: a later call replaces it. The
// action must return quickly (start a task for longer work). A null action
// cancels the one due.
void SetWakeUp(std::chrono::milliseconds delay, std::function<void()> action);

// Runs readable on the bus thread each time fd has something to read, from
// the start of runTray to its end; it must return quickly (read fd, start a
// task). Set before runTray; fd stays the caller's.
void WatchOnLoop(int fd, std::function<void()> readable);

// The activation token a host gave with the click that asks for a page,
// at most 10 s ago, for the opener's environment; each token is given once.
std::optional<std::string> TakeActivationToken();

// A desktop notification, its actions, and what GNOME Shell says of its tray
// extension (notify/notice.h).
using notify::Notice;
using notify::NoticeAction;
using notify::ShellExtension;

// Who the notifications come from: the application's name and its desktop
// entry's name (without ".desktop"); the icon is the tray's own. Set before
// runTray.
using notify::SetNotificationSource;

// Shows the notice through the desktop's notification server; never waits
// for it. A server that is missing or refuses it costs one log line. Only
// while the tray is on the bus: false, and nothing happens, otherwise.
bool Notify(Notice notice);

// The notice given when nothing can show the icon (no StatusNotifier host,
// and no XEmbed tray on the display or no display): composed when due, on
// the bus thread, so it must return quickly. Given once a run, when a tray
// has not shown the icon by the end of the grace (checked until three times
// the grace), and again each time another start asks the running copy
// (runTray with the same instance name); withdrawn when a tray shows the
// icon. Set before runTray; without it no notice is given.
void SetHiddenNotice(std::function<Notice(ShellExtension)> compose,
                     std::chrono::milliseconds grace);

// Switches on the shell extension the hidden notice found switched off; the
// icon then shows through the StatusNotifier watcher it starts.
void EnableShellExtension();

// The first call ends runTray; later calls do nothing. Returns at once.
void quitTray();

// Waits until the objects are on the bus, or runTray gave up or ended, at
// most the limit; true when they are on the bus. For work that should not
// compete with the start, such as the first update check.
bool WaitUntilPublished(std::chrono::milliseconds limit);

// What a bus callback's exception is handed to, and the test seam before
// each call to the kit's objects (busutil/callback_guard.h).
using busutil::FailureReporter;
using busutil::SetFailureReporter;
using busutil::CallProbe;
using busutil::SetCallProbeForTest;

// The name of the thread that runs the ready callback while it runs.
inline constexpr const char* kReadyThreadName = "tray-ready";

}  // namespace trayicon
