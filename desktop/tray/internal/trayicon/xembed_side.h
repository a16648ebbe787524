// The icon's side for XEmbed system trays: a helper program the bus thread
// starts while no StatusNotifier host shows the icon, ends when one does,
// and starts again with a growing pause (1 s doubling to 60 s) when it
// crashes or loses its display. Runs on the bus thread. Internal to the kit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>

#include "trayicon/bus.h"

namespace trayicon {

class XEmbedSide {
 public:
  // helper is started as "helper BUS-NAME", with the tray's environment;
  // firstPause is the pause after its first failure.
  XEmbedSide(sd_event* event, std::string helper, std::string busName,
             std::chrono::milliseconds firstPause);
  ~XEmbedSide();  // ends the helper
  XEmbedSide(const XEmbedSide&) = delete;
  XEmbedSide& operator=(const XEmbedSide&) = delete;

  // Starts the helper (now, or when its pause is over) or ends it.
  void Want(bool shown);

 private:
  static int onHelperEnded(sd_event_source*, int fd, uint32_t, void* self);
  static int onPauseOver(sd_event_source*, uint64_t, void* self);
  void start();
  void end();
  void startAgainLater(const std::string& what);
  uint64_t nowUsec() const;

  sd_event* event_;
  const std::string helper_, busName_;
  bool wanted_ = false;
  pid_t pid_ = -1;
  Fd pidfd_;
  EventSourcePtr ended_, pause_;
  const std::chrono::milliseconds firstPause_;
  std::chrono::milliseconds nextPause_;
  uint64_t startedUsec_ = 0;
};

}  // namespace trayicon
