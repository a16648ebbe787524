// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications): shown, closed, and their actions run
// when the server that showed them says one was chosen. Every call is
// asynchronous. Runs on the bus thread. Internal to the kit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "trayicon/bus.h"
#include "trayicon/tray.h"

namespace trayicon {

class Notifier {
 public:
  explicit Notifier(sd_bus* bus) : bus_(bus) {}
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  // Shows the notice in place of the one with id `replaces` (0: none; an id
  // the server now serving did not give counts as none); `shown` gets the
  // server's id for it, or 0 when it failed, after one log line.
  void Show(Notice notice, uint32_t replaces, std::function<void(uint32_t id)> shown);
  // Withdraws a notice this process showed.
  void Close(uint32_t id);

 private:
  struct Request;
  static int onCapabilities(sd_bus_message* reply, void* request, sd_bus_error*);
  static int onNotified(sd_bus_message* reply, void* request, sd_bus_error*);
  static int onActionInvoked(sd_bus_message* m, void* self, sd_bus_error*);
  static int onActivationToken(sd_bus_message* m, void* self, sd_bus_error*);
  static int onClosed(sd_bus_message* m, void* self, sd_bus_error*);
  static int onServerOwnerChanged(sd_bus_message* m, void* self, sd_bus_error*);
  void watch();
  int sendWith(sd_bus_message* call, sd_bus_message_handler_t onReply, Request* request);
  int sendNotify(Request* request, bool actions, bool markup);
  bool fromServer(sd_bus_message* m) const;
  void failed(Request* request, std::string_view why);

  sd_bus* bus_;
  SlotPtr actionSlot_, tokenSlot_, closedSlot_, ownerSlot_;
  // The server's unique name that gave the ids below; a new owner of the
  // server's name has none of them.
  std::string server_;
  std::unordered_map<uint32_t, std::vector<NoticeAction>> shown_;
};

}  // namespace trayicon
