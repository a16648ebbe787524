// A D-Bus client for tests: calls methods and records signals on a private
// bus. Used from one thread.
#pragma once

#include <gtest/gtest.h>
#include <systemd/sd-bus.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "testing/bus_value.h"

namespace testing_support {

struct Reply {
  bool ok = false;
  std::string errorName;
  std::string errorMessage;
  std::vector<BusValue> values;
};

struct Signal {
  std::string sender;
  std::string path;
  std::string interface;
  std::string member;
  std::vector<BusValue> values;
};

class BusClient {
 public:
  explicit BusClient(const std::string& address);
  ~BusClient();
  BusClient(const BusClient&) = delete;
  BusClient& operator=(const BusClient&) = delete;

  sd_bus* Bus() const { return bus_; }

  // Calls a method; the arguments follow sd_bus_message_append's rules.
  template <typename... Args>
  Reply Call(const std::string& dest, const char* path, const char* interface, const char* member,
             const char* signature = nullptr, Args... args) {
    sd_bus_message* m = NewCall(dest, path, interface, member);
    if (signature) sd_bus_message_append(m, signature, args...);
    return Send(m);
  }

  // A new method call to fill in by hand, then Send.
  sd_bus_message* NewCall(const std::string& dest, const char* path, const char* interface,
                          const char* member);
  // Sends the call, takes ownership of it, waits for the reply.
  Reply Send(sd_bus_message* call, std::chrono::milliseconds timeout = std::chrono::seconds(25));

  // Records every signal from now on.
  void RecordSignals();
  // Processes incoming messages for the given time; returns what was recorded so far.
  const std::vector<Signal>& Pump(std::chrono::milliseconds duration);
  // Pumps until pred holds over the recorded signals, or the timeout.
  bool PumpUntil(const std::function<bool(const std::vector<Signal>&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  void ClearSignals() { signals_.clear(); }

  // The current owner of a bus name, or "" when none.
  std::string NameOwner(const std::string& name);

 private:
  static int onSignal(sd_bus_message* m, void* userdata, sd_bus_error*);
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  std::vector<Signal> signals_;
};

// Many calls sent at once without waiting for answers, which are counted as
// they arrive on whichever client sent them.
class CallBurst {
 public:
  // Sends a call; the arguments follow sd_bus_message_append's rules.
  template <typename... Args>
  void Send(BusClient& client, const std::string& dest, const char* path, const char* interface,
            const char* member, const char* signature, Args... args) {
    if (std::find(clients_.begin(), clients_.end(), &client) == clients_.end())
      clients_.push_back(&client);
    if (sd_bus_call_method_async(client.Bus(), nullptr, dest.c_str(), path, interface, member,
                                 onReply, this, signature, args...) < 0)
      ADD_FAILURE() << "can't send " << member;
    else
      ++sent_;
  }
  // Pumps the clients until every call is answered; false on time-out.
  // whileWaiting runs between rounds.
  bool WaitAll(std::chrono::milliseconds timeout, const std::function<void()>& whileWaiting = {});
  int Answered() const { return answered_; }
  int Errors() const { return errors_; }
  // The errors other than the one named (such as a refusal the test allows).
  int ErrorsOtherThan(const std::string& name) const { return errors_ - named(name); }
  const std::string& FirstError() const { return firstError_; }

 private:
  static int onReply(sd_bus_message* m, void* userdata, sd_bus_error*);
  int named(const std::string& name) const {
    auto it = errorsByName_.find(name);
    return it == errorsByName_.end() ? 0 : it->second;
  }
  std::vector<BusClient*> clients_;
  std::map<std::string, int> errorsByName_;
  int sent_ = 0;
  int answered_ = 0;
  int errors_ = 0;
  std::string firstError_;
};

// The menu layout served by the process owning `dest`.
MenuNode GetLayout(BusClient& client, const std::string& dest, int32_t parent = 0,
                   int32_t depth = -1, uint32_t* revision = nullptr);

}  // namespace testing_support
