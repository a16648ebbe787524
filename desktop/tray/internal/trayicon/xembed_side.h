// The icon's side for XEmbed system trays: a helper program the bus thread
// starts while no StatusNotifier host shows the icon, ends when one does,
// and starts again with a growing pause (1 s doubling to 60 s) when it
// fails to start or crashes. What it tells on its standard output (docked,
// waiting for a tray, a popup's failure) goes to the log. Runs on the bus
// thread. Internal to the kit.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "busutil/bus.h"
#include "busutil/child_process.h"

namespace trayicon {

using namespace busutil;

class XEmbedSide {
 public:
  // helper is started as "helper BUS-NAME", with the tray's environment;
  // firstPause is the pause after its first failure; displayGone runs when
  // the helper finds the X display gone, dockedChanged when Docked changes.
  XEmbedSide(sd_event* event, std::string helper, std::string busName,
             std::chrono::milliseconds firstPause, std::function<void()> displayGone,
             std::function<void()> dockedChanged);
  ~XEmbedSide();  // ends the helper
  XEmbedSide(const XEmbedSide&) = delete;
  XEmbedSide& operator=(const XEmbedSide&) = delete;

  // Starts the helper (now, or when its pause is over) or ends it.
  void Want(bool shown);

  // Whether a tray shows the icon: unknown until the helper has said.
  std::optional<bool> Docked() const { return docked_; }

 private:
  static int onHelperSaid(sd_event_source*, int fd, uint32_t, void* self);
  static int onPauseOver(sd_event_source*, uint64_t, void* self);
  void start();
  void end();
  void helperEnded(int status);
  void startAgainLater(const std::string& what);
  void heard(std::string_view line);
  void setDocked(std::optional<bool> docked);
  uint64_t nowUsec() const;

  sd_event* event_;
  const std::string program_, busName_;
  std::function<void()> displayGone_, dockedChanged_;
  std::optional<bool> docked_;
  bool wanted_ = false;
  ChildProcess helper_;
  Fd said_;
  EventSourcePtr saying_, pause_;
  std::string partial_;         // the start of a line still being said
  bool waitingLogged_ = false;  // "waiting for a tray" said since the last dock
  const std::chrono::milliseconds firstPause_;
  std::chrono::milliseconds nextPause_;
  uint64_t startedUsec_ = 0;
};

}  // namespace trayicon
