/*
 * Drives an sd-bus connection from the test's own thread, with no event loop behind it. Calls
 * block for their reply, while signals and the answers to a burst are handled only when Pump
 * processes the connection. Recorded signals pile up in one vector that PumpUntil tests again
 * after each short pump. Connection and sending errors are reported as test failures and the code
 * carries on, so a test sees them without exceptions.
 */
#include "testing/bus_client.h"

#include <gtest/gtest.h>

namespace testing_support {

// Each step runs only if the one before succeeded, so r holds the first error. Marking the
// connection as a bus client makes sd-bus send the Hello that gets it a unique name.
BusClient::BusClient(const std::string& address) {
  int r = sd_bus_new(&bus_);
  if (r >= 0) r = sd_bus_set_address(bus_, address.c_str());
  if (r >= 0) r = sd_bus_set_bus_client(bus_, 1);
  if (r >= 0) r = sd_bus_start(bus_);
  if (r < 0) ADD_FAILURE() << "can't connect to " << address << ": " << strerror(-r);
}

BusClient::~BusClient() {
  // The slot goes first because it holds a reference to the bus, which would otherwise outlive the
  // unref below.
  sd_bus_slot_unref(match_);
  sd_bus_flush_close_unref(bus_);
}

sd_bus_message* BusClient::NewCall(const std::string& dest, const char* path, const char* interface,
                                   const char* member) {
  sd_bus_message* m = nullptr;
  int r = sd_bus_message_new_method_call(bus_, &m, dest.c_str(), path, interface, member);
  if (r < 0) ADD_FAILURE() << "can't build call " << member << ": " << strerror(-r);
  return m;
}

Reply BusClient::Send(sd_bus_message* call, std::chrono::milliseconds timeout) {
  Reply out;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  // sd-bus counts in microseconds, so the default 25 s becomes 25,000,000. Signals that arrive
  // during the wait are queued and reach onSignal at the next Pump.
  int r = sd_bus_call(bus_, call, static_cast<uint64_t>(timeout.count()) * 1000, &error, &reply);
  sd_bus_message_unref(call);
  if (r < 0) {
    out.errorName = error.name ? error.name : "";
    // strerror serves only when the error carries no text of its own.
    out.errorMessage = error.message ? error.message : strerror(-r);
  } else {
    out.ok = true;
    out.values = ReadAll(reply);
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  return out;
}

int BusClient::onSignal(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<BusClient*>(userdata);
  // The getters return null for a header field that is absent, and a std::string can't be built
  // from null.
  auto str = [](const char* s) { return std::string(s ? s : ""); };
  Signal s{str(sd_bus_message_get_sender(m)),
           str(sd_bus_message_get_path(m)),
           str(sd_bus_message_get_interface(m)),
           str(sd_bus_message_get_member(m)),
           {}};
  s.values = ReadAll(m);
  self->signals_.push_back(std::move(s));
  // Zero lets other handlers see the message too.
  return 0;
}

void BusClient::RecordSignals() {
  // A second match would record each signal twice.
  if (match_) return;
  int r = sd_bus_add_match(bus_, &match_, "type='signal'", onSignal, this);
  if (r < 0) ADD_FAILURE() << "can't add match: " << strerror(-r);
}

const std::vector<Signal>& BusClient::Pump(std::chrono::milliseconds duration) {
  auto deadline = std::chrono::steady_clock::now() + duration;
  for (;;) {
    int r;
    // Everything queued is handled before the clock is looked at, so even a zero duration drains
    // what has already arrived. An error ends the pump early.
    while ((r = sd_bus_process(bus_, nullptr)) > 0) {
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline || r < 0) break;
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - now);
    sd_bus_wait(bus_, static_cast<uint64_t>(left.count()));
  }
  return signals_;
}

bool BusClient::PumpUntil(const std::function<bool(const std::vector<Signal>&)>& pred,
                          std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  // The predicate is tried before any pumping, so signals recorded earlier can satisfy it, and
  // once more after the last round. The 20 ms rounds bound how late a match or the time-out is
  // noticed.
  while (!pred(signals_)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    Pump(std::chrono::milliseconds(20));
  }
  return true;
}

std::string BusClient::NameOwner(const std::string& name) {
  Reply r = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetNameOwner", "s", name.c_str());
  return r.ok && !r.values.empty() ? r.values[0].s : "";
}

// userdata is the burst itself, so it must stay alive and in place until its replies are in. An
// error counts as an answer too; otherwise WaitAll would run to its time-out after one refusal.
int CallBurst::onReply(sd_bus_message* m, void* userdata, sd_bus_error*) {
  auto* self = static_cast<CallBurst*>(userdata);
  ++self->answered_;
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const sd_bus_error* e = sd_bus_message_get_error(m);
    ++self->errorsByName_[e->name];
    if (self->errors_++ == 0) self->firstError_ = std::string(e->name) + ": " + e->message;
  }
  return 0;
}

bool CallBurst::WaitAll(std::chrono::milliseconds timeout,
                        const std::function<void()>& whileWaiting) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (answered_ < sent_) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    // Replies come back on the connection that sent the call, so each client needs its turn. A
    // pump lasts its full time: with three clients a round takes about 6 ms.
    for (BusClient* c : clients_) c->Pump(std::chrono::milliseconds(2));
    if (whileWaiting) whileWaiting();
  }
  return true;
}

MenuNode GetLayout(BusClient& client, const std::string& dest, int32_t parent, int32_t depth,
                   uint32_t* revision) {
  // The trailing 0 is the element count of the "as" argument: an empty list of property names.
  Reply r = client.Call(dest, "/StatusNotifierMenu", "com.canonical.dbusmenu", "GetLayout", "iias",
                        parent, depth, 0);
  // The reply must hold the revision and the layout. On failure the caller gets an empty node and
  // its revision is left untouched.
  if (!r.ok || r.values.size() != 2) {
    ADD_FAILURE() << "GetLayout failed: " << r.errorName << " " << r.errorMessage;
    return {};
  }
  if (revision) *revision = static_cast<uint32_t>(r.values[0].i);
  return ToMenuNode(r.values[1]);
}

}  // namespace testing_support
