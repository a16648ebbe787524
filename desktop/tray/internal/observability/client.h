// The reporting client: delivers reports of caught errors on one background
// worker with a bounded queue, each through a helper process. Delivery
// errors, answers outside 2xx and rate limits are not logged, and nothing is
// retried.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include "observability/dsn.h"

namespace observability {

struct EventContext {
  std::string Release;
  std::string Environment;
};

struct ClientOptions {
  DSN Endpoint;
  EventContext Context;
  size_t QueueSize = 30;
  std::chrono::milliseconds SendTimeout{30000};
};

class ReportClient {
 public:
  explicit ReportClient(ClientOptions options);
  // Stops the worker; what it has not sent yet is dropped.
  ~ReportClient();
  ReportClient(const ReportClient&) = delete;
  ReportClient& operator=(const ReportClient&) = delete;

  // Queues an envelope; a full queue drops it.
  void Capture(std::string envelope);

  // What every report of this client carries.
  const EventContext& Context() const { return state_->options.Context; }

  // Waits until everything queued so far is delivered, at most the timeout.
  // True when it all went out in time.
  bool Flush(std::chrono::milliseconds timeout);

 private:
  // Shared with the worker, which may still be sending when the client goes.
  struct State {
    explicit State(ClientOptions o) : options(std::move(o)) {}
    const ClientOptions options;
    std::mutex mu;
    std::condition_variable changed;
    std::deque<std::string> queue;  // guarded by mu
    size_t sending = 0;             // guarded by mu
    bool workerStarted = false;     // guarded by mu; started with the first report
    bool stopped = false;           // guarded by mu
  };
  static void work(const std::shared_ptr<State>& state);
  static void send(const State& state, const std::string& envelope);

  std::shared_ptr<State> state_;
};

}  // namespace observability
