// Desktop notifications through the session's notification server
// (org.freedesktop.Notifications): shown, closed, and their actions run
// when the server that showed them says one was chosen. Every call is
// asynchronous. Runs on the bus thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "busutil/bus.h"
#include "notify/notice.h"

namespace notify {

// What the notices need of the tray that owns them.
struct NotifierHooks {
  // The icon as the image-data hint carries it: width, height and rows of
  // red, green, blue and alpha bytes; empty for none.
  std::function<void(int& width, int& height, std::vector<uint8_t>& rgba)> image;
  // Runs a chosen action on a thread of its kind; false when refused.
  std::function<bool(const NoticeAction& action)> run;
  // The activation token the server gave for the window an action opens.
  std::function<void(const char* token)> offerToken;
};

class Notifier {
 public:
  Notifier(sd_bus* bus, NotifierHooks hooks) : bus_(bus), hooks_(std::move(hooks)) {}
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
  const NotifierHooks hooks_;
  busutil::SlotPtr actionSlot_, tokenSlot_, closedSlot_, ownerSlot_;
  // The server's unique name that gave the ids below; a new owner of the
  // server's name has none of them.
  std::string server_;
  std::unordered_map<uint32_t, std::vector<NoticeAction>> shown_;
};

}  // namespace notify
