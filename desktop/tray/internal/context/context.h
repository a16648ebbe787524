// A cancellation context with an optional deadline, for work that another
// thread may need to stop.
//
//   context::Context ctx = context::Context::WithTimeout(std::chrono::seconds(10));
//   auto result = updater::Check(ctx, options);   // aborted at the deadline
//
// Cancel may be called from any thread; work bound to the context learns of
// it through Done, Err or an OnCancel callback.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "errors/error.h"

namespace context {

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // A context without a deadline that ends only when cancelled.
  Context();
  static Context WithTimeout(Clock::duration timeout);

  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;
  Context(Context&&) = default;

  void Cancel() const;
  bool Done() const { return Err().has_value(); }
  // "context canceled" or "context deadline exceeded" once done.
  errors::Status Err() const;
  std::optional<Clock::time_point> Deadline() const { return deadline_; }

  // Runs fn once when the context is cancelled (not at the deadline), from
  // the cancelling thread; at once when it is cancelled already. Returns a
  // handle for RemoveOnCancel. fn must not call RemoveOnCancel.
  int OnCancel(std::function<void()> fn) const;
  void RemoveOnCancel(int handle) const;

 private:
  struct State {
    std::mutex mu;
    bool cancelled = false;                          // guarded by mu
    int nextHandle = 0;                              // guarded by mu
    std::map<int, std::function<void()>> callbacks;  // guarded by mu
    // Held while callbacks run, so RemoveOnCancel returns only once a
    // callback that is running has finished.
    std::mutex running;
  };
  std::shared_ptr<State> state_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace context
