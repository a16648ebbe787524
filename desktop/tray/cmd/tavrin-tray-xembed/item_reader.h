// The tray's item, read over the session bus as a StatusNotifier host reads
// it: its icon's sizes, again after each NewIcon, and the tray's own end.
#pragma once

#include <systemd/sd-bus.h>

#include <functional>
#include <string>
#include <vector>

#include "pixmap.h"

namespace xembed {

class ItemReader {
 public:
  // trayName is the tray's unique bus name.
  ItemReader(std::string trayName, std::function<void(std::vector<Pixmap>)> onIcon,
             std::function<void()> onTrayGone);
  ~ItemReader();
  ItemReader(const ItemReader&) = delete;
  ItemReader& operator=(const ItemReader&) = delete;

  // Connects and asks for the icon; false without a session bus.
  bool Connect();

  // For the caller's poll: the descriptor, what to wait for, how long (-1:
  // no limit), and the work once it is ready or the time has come.
  int Fd() const;
  short Events() const;
  int TimeoutMs() const;
  void Process();

 private:
  static int onNewIcon(sd_bus_message*, void* self, sd_bus_error*);
  static int onIconReply(sd_bus_message* reply, void* self, sd_bus_error*);
  static int onOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  void fetchIcon();

  const std::string trayName_;
  std::function<void(std::vector<Pixmap>)> onIcon_;
  std::function<void()> onTrayGone_;
  sd_bus* bus_ = nullptr;
};

}  // namespace xembed
