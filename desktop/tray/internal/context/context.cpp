/*
 * Shares cancellation between threads with two locks: mu guards the data, running is held while
 * callbacks run. Cancel takes running first and releases mu before the callbacks, so these may
 * call Err or OnCancel, but not Cancel, which would wait for itself.
 */
#include "context/context.h"

namespace context {

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::WithTimeout(Clock::duration timeout) {
  Context ctx;
  ctx.deadline_ = Clock::now() + timeout;
  return ctx;
}

void Context::Cancel() const {
  std::lock_guard running(state_->running);
  std::map<int, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return;
    state_->cancelled = true;
    callbacks.swap(state_->callbacks);
  }
  for (auto& [handle, fn] : callbacks) fn();
}

errors::Status Context::Err() const {
  {
    std::lock_guard lock(state_->mu);
    if (state_->cancelled) return errors::Error("context canceled");
  }
  // Cancellation is checked first, so it wins when the deadline has passed too.
  if (deadline_ && Clock::now() >= *deadline_) return errors::Error("context deadline exceeded");
  return std::nullopt;
}

int Context::OnCancel(std::function<void()> fn) const {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled) {
      int handle = state_->nextHandle++;
      state_->callbacks.emplace(handle, std::move(fn));
      return handle;
    }
  }
  // Runs outside mu, on the registering thread. Handles start at 0, so removing -1 erases nothing.
  fn();
  return -1;
}

void Context::RemoveOnCancel(int handle) const {
  {
    std::lock_guard lock(state_->mu);
    state_->callbacks.erase(handle);
  }
  std::lock_guard wait(state_->running);
}

}  // namespace context
