// A notification server for tests: owns org.freedesktop.Notifications on a
// private bus, records every notice and every withdrawal, and says an action
// was chosen when the test asks, which no real server can be driven to do.
// Serves on a thread of its own.
#pragma once

#include <systemd/sd-bus.h>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "testing/served_peer.h"

namespace testing_support {

struct ShownNotice {
  uint32_t id = 0;
  uint32_t replaces = 0;
  std::string appName, summary, body;
  std::vector<std::string> actions;          // key, label, key, label, ...
  std::map<std::string, std::string> hints;  // strings as they are; others by their signature
  int32_t imageWidth = 0;                    // of the image-data hint
};

class TestNotificationServer {
 public:
  // capabilities as GetCapabilities lists them.
  explicit TestNotificationServer(const std::string& address,
                                  std::vector<std::string> capabilities = {"actions",
                                                                           "body-markup"});
  // Destroyed, it releases the name and stops serving.
  TestNotificationServer(const TestNotificationServer&) = delete;
  TestNotificationServer& operator=(const TestNotificationServer&) = delete;

  std::vector<ShownNotice> Shown() const;
  std::vector<uint32_t> Closed() const;  // by CloseNotification
  // Emits ActionInvoked(id, key) soon, as the server does on a choice;
  // with a token, ActivationToken(id, token) just before it.
  void InvokeAction(uint32_t id, const std::string& key, const std::string& token = "");
  // While held, a Notify is recorded and given its id but not answered, as
  // a busy server does; Release sends the answers held back.
  void Hold();
  void Release();

 private:
  static int onCall(sd_bus_message* m, void* userdata, sd_bus_error* error);
  int notify(sd_bus_message* m);
  void eachTurn(sd_bus* bus);

  const std::vector<std::string> capabilities_;
  mutable std::mutex mu_;  // guards the fields below
  uint32_t nextId_ = 1;
  struct Invoked {
    uint32_t id;
    std::string key, token;
  };
  std::vector<Invoked> invoked_;  // to be said
  bool hold_ = false;
  bool release_ = false;
  struct Unref {
    void operator()(sd_bus_message* m) const { sd_bus_message_unref(m); }
  };
  struct Held {
    std::unique_ptr<sd_bus_message, Unref> call;
    uint32_t id;
  };
  std::vector<Held> held_;  // Notify calls not answered yet
  std::vector<ShownNotice> shown_;
  std::vector<uint32_t> closed_;
  ServedPeer peer_;  // last: it serves the fields above
};

}  // namespace testing_support
