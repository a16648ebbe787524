/*
 * Plays the watcher on ServedPeer's thread: onRegister handles both property reads and
 * registrations, and the test reads what was recorded through Registrations. The two threads share
 * only registrations_, under mu_; the answer, refusal and host state are fixed at construction and
 * need no lock.
 */
#include "testing/test_watcher.h"

#include <gtest/gtest.h>

namespace testing_support {

TestWatcher::TestWatcher(const std::string& address, Answer answer, std::string refusal,
                         std::optional<bool> hostRegistered)
    : answer_(answer),
      hostRegistered_(hostRegistered),
      refusal_(std::move(refusal)),
      peer_(address, "/StatusNotifierWatcher", onRegister, this, "org.kde.StatusNotifierWatcher") {}

std::vector<Registration> TestWatcher::Registrations() const {
  std::lock_guard lock(mu_);
  return registrations_;
}

int TestWatcher::onRegister(sd_bus_message* m, void* userdata, sd_bus_error* error) {
  auto* self = static_cast<TestWatcher*>(userdata);
  // Without a host state, property reads fall through to the return 0 below, and sd-bus answers
  // them with an error.
  if (self->hostRegistered_ &&
      sd_bus_message_is_method_call(m, "org.freedesktop.DBus.Properties", "Get")) {
    const char* interface = nullptr;
    const char* property = nullptr;
    if (sd_bus_message_read(m, "ss", &interface, &property) < 0) return 0;
    if (std::string(property) == "IsStatusNotifierHostRegistered")
      return sd_bus_reply_method_return(m, "v", "b", *self->hostRegistered_ ? 1 : 0);
    if (std::string(property) != "RegisteredStatusNotifierItems") return 0;
    // As watchers list them: the caller's name, then the path it passed.
    sd_bus_message* reply = nullptr;
    if (sd_bus_message_new_method_return(m, &reply) < 0) return 0;
    sd_bus_message_open_container(reply, 'v', "as");
    sd_bus_message_open_container(reply, 'a', "s");
    // Registrations returns a copy, so mu_ isn't held while the reply is built. A sender ":1.5"
    // with argument "/Item" is listed as ":1.5/Item".
    for (const Registration& r : self->Registrations())
      sd_bus_message_append(reply, "s", (r.sender + r.argument).c_str());
    sd_bus_message_close_container(reply);
    sd_bus_message_close_container(reply);
    const int sent = sd_bus_send(nullptr, reply, nullptr);
    sd_bus_message_unref(reply);
    return sent;
  }
  if (!sd_bus_message_is_method_call(m, "org.kde.StatusNotifierWatcher",
                                     "RegisterStatusNotifierItem"))
    return 0;
  const char* argument = nullptr;
  if (sd_bus_message_read(m, "s", &argument) < 0) return -EINVAL;
  const char* sender = sd_bus_message_get_sender(m);
  {
    std::lock_guard lock(self->mu_);
    // Recorded before the answer is chosen, so refused and unanswered calls count too, and a
    // caller that has its reply is already in the list.
    self->registrations_.push_back({sender ? sender : "", argument});
  }
  switch (self->answer_) {
    case Answer::Accept:
      return sd_bus_reply_method_return(m, nullptr);
    case Answer::Refuse:
      // Returns a negative errno, on which sd-bus sends the filled error as the reply.
      return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied",
                              self->refusal_.c_str());
    case Answer::Never:
      return 1;  // handled: no answer goes out
  }
  return 1;
}

}  // namespace testing_support
