/*
 * Answers the notification interface on ServedPeer's thread while the test looks on from its own.
 * Calls arrive in onCall, which records notices and withdrawals under mu_; the test reads copies
 * of them. Nothing is sent from the test's thread: InvokeAction and Release only leave work behind
 * the mutex, and eachTurn picks it up and sends it on the serving thread.
 */
#include "testing/test_notification_server.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>

namespace testing_support {

namespace {
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
}  // namespace

TestNotificationServer::TestNotificationServer(const std::string& address,
                                               std::vector<std::string> capabilities)
    : capabilities_(std::move(capabilities)),
      peer_(address, kPath, onCall, this, "org.freedesktop.Notifications",
            [this](sd_bus* bus) { eachTurn(bus); }) {}

void TestNotificationServer::Hold() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

void TestNotificationServer::Release() {
  std::lock_guard lock(mu_);
  hold_ = false;
  // Only a flag: the bus belongs to the serving thread, which sends the answers at its next turn.
  release_ = true;
}

std::vector<ShownNotice> TestNotificationServer::Shown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

std::vector<uint32_t> TestNotificationServer::Closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

void TestNotificationServer::InvokeAction(uint32_t id, const std::string& key,
                                          const std::string& token) {
  std::lock_guard lock(mu_);
  invoked_.push_back({id, key, token});
}

int TestNotificationServer::notify(sd_bus_message* m) {
  ShownNotice n;
  const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  // Reads app name, replaced id, icon, summary and body; actions and hints follow as containers,
  // and what comes after them is left unread.
  if (sd_bus_message_read(m, "susss", &app, &n.replaces, &icon, &summary, &body) < 0)
    return -EINVAL;
  n.appName = app;
  n.summary = summary;
  n.body = body;
  if (sd_bus_message_enter_container(m, 'a', "s") < 0) return -EINVAL;
  const char* text = nullptr;
  while (sd_bus_message_read(m, "s", &text) > 0) n.actions.push_back(text);
  sd_bus_message_exit_container(m);
  if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return -EINVAL;
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    const char* contents = nullptr;
    sd_bus_message_read(m, "s", &key);
    // Gives the signature inside the variant, which decides how the hint is read: a string is kept
    // as its value, anything else as this signature.
    sd_bus_message_peek_type(m, nullptr, &contents);
    if (std::strcmp(contents, "s") == 0) {
      sd_bus_message_read(m, "v", "s", &text);
      n.hints[key] = text;
    } else if (std::strcmp(contents, "(iiibiiay)") == 0) {
      n.hints[key] = contents;
      sd_bus_message_enter_container(m, 'v', contents);
      sd_bus_message_enter_container(m, 'r', "iiibiiay");
      sd_bus_message_read(m, "i", &n.imageWidth);
      // The rest of the struct must be consumed: sd-bus refuses to exit a container that isn't
      // read to its end.
      sd_bus_message_skip(m, "iibiiay");
      sd_bus_message_exit_container(m);
      sd_bus_message_exit_container(m);
    } else {
      n.hints[key] = contents;
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  {
    std::lock_guard lock(mu_);
    // A replacing notice keeps the old id and uses up no new one: with nextId_ at 3, replaces 2
    // gives 2, and the next new notice gets 3. Both are added to shown_ as entries of their own.
    n.id = n.replaces != 0 ? n.replaces : nextId_++;
    shown_.push_back(n);
    if (hold_) {
      // The extra reference keeps the call alive after the handler returns, so eachTurn can still
      // reply to it.
      held_.push_back({std::unique_ptr<sd_bus_message, Unref>(sd_bus_message_ref(m)), n.id});
      // 1 tells sd-bus the call is handled; with 0 it would go on looking and answer with an error
      // itself.
      return 1;
    }
  }
  return sd_bus_reply_method_return(m, "u", n.id);
}

int TestNotificationServer::onCall(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<TestNotificationServer*>(userdata);
  if (sd_bus_message_is_method_call(m, kInterface, "Notify")) return self->notify(m);
  if (sd_bus_message_is_method_call(m, kInterface, "GetCapabilities")) {
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return 0;
    sd_bus_message_open_container(reply, 'a', "s");
    for (const std::string& c : self->capabilities_) sd_bus_message_append(reply, "s", c.c_str());
    sd_bus_message_close_container(reply);
    // With a null bus, sd-bus sends on the one the message belongs to.
    const int sent = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return sent;
  }
  if (sd_bus_message_is_method_call(m, kInterface, "CloseNotification")) {
    uint32_t id = 0;
    if (sd_bus_message_read(m, "u", &id) < 0) return -EINVAL;
    {
      std::lock_guard lock(self->mu_);
      self->closed_.push_back(id);
    }
    // The signal goes out before the reply, and for whatever id was passed, shown or not.
    sd_bus_emit_signal(sd_bus_message_get_bus(m), kPath, kInterface, "NotificationClosed", "uu", id,
                       3u);
    return sd_bus_reply_method_return(m, nullptr);
  }
  if (sd_bus_message_is_method_call(m, kInterface, "GetServerInformation"))
    return sd_bus_reply_method_return(m, "ssss", "test-server", "tests", "1", "1.2");
  return 0;
}

// What the test queued, on the serving thread: the answers held back, the
// actions invoked.
void TestNotificationServer::eachTurn(sd_bus* bus) {
  std::vector<Invoked> invoked;
  std::vector<Held> answers;
  {
    std::lock_guard lock(mu_);
    // Both queues are swapped out under the lock and sent after it, so the test's thread never
    // waits on the bus.
    invoked.swap(invoked_);
    // Clears the flag as it reads it, so calls held later wait for a Release of their own.
    if (std::exchange(release_, false)) answers.swap(held_);
  }
  // Answers go before actions, so within one turn a client learns a notice's id before hearing of
  // a choice on it.
  for (const Held& h : answers) sd_bus_reply_method_return(h.call.get(), "u", h.id);
  for (const Invoked& i : invoked) {
    int r = 0;
    if (!i.token.empty())
      r = sd_bus_emit_signal(bus, kPath, kInterface, "ActivationToken", "us", i.id,
                             i.token.c_str());
    // Skipped when the token couldn't be sent, so an action never goes out without the token meant
    // for it.
    if (r >= 0)
      r = sd_bus_emit_signal(bus, kPath, kInterface, "ActionInvoked", "us", i.id, i.key.c_str());
    if (r < 0) ADD_FAILURE() << "ActionInvoked not sent: " << strerror(-r);
  }
}

}  // namespace testing_support
