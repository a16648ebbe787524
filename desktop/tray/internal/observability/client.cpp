/*
 * Sends envelopes from a queue on one background worker. Capture queues and starts the worker on
 * first use, work takes envelopes out one by one, and Flush waits on the same condition variable
 * until nothing is queued or in flight. The destructor doesn't join: the worker holds its own
 * reference to State, which therefore outlives the client.
 */
#include "observability/client.h"

#include <utility>

#include "observability/report_job.h"
#include "tasks/tasks.h"

namespace observability {

ReportClient::ReportClient(ClientOptions options)
    : state_(std::make_shared<State>(std::move(options))) {}

ReportClient::~ReportClient() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
  }
  state_->changed.notify_all();
}

void ReportClient::Capture(std::string envelope) {
  if (envelope.empty()) return;
  bool startWorker = false;
  {
    std::lock_guard lock(state_->mu);
    if (state_->queue.size() >= state_->options.QueueSize) return;
    state_->queue.push_back(std::move(envelope));
    // The exchange returns the old flag, so only the call that finds it false starts a worker.
    startWorker = !std::exchange(state_->workerStarted, true);
  }
  state_->changed.notify_all();
  if (startWorker && !tasks::Go("tray-report", [state = state_] { work(state); })) {
    std::lock_guard lock(state_->mu);
    // The envelope stays queued, and the next Capture that finds room tries to start a worker
    // again.
    state_->workerStarted = false;
  }
}

bool ReportClient::Flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, timeout,
                                  [this] { return state_->queue.empty() && state_->sending == 0; });
}

void ReportClient::work(const std::shared_ptr<State>& state) {
  std::unique_lock lock(state->mu);
  for (;;) {
    state->changed.wait(lock, [&] { return !state->queue.empty() || state->stopped; });
    if (state->stopped) return;
    std::string envelope = std::move(state->queue.front());
    state->queue.pop_front();
    // Counted before the lock is released; otherwise Flush could see an empty queue and return
    // true during the send.
    ++state->sending;
    lock.unlock();
    send(*state, envelope);
    lock.lock();
    --state->sending;
    state->changed.notify_all();
  }
}

void ReportClient::send(const State& state, const std::string& envelope) {
  const DSN& dsn = state.options.Endpoint;
  const auto ctx = context::Context::WithTimeout(state.options.SendTimeout);
  // The outcome is not reported anywhere: a lost report is lost.
  (void)PostInHelper(ctx, dsn.EnvelopeURL(), EnvelopeHeaders(dsn), envelope,
                     state.options.SendTimeout);
}

}  // namespace observability
