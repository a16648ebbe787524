/*
 * Starts a detached thread that enters under its name and then runs the function. The name is
 * captured as a pointer, so its text must outlive the call.
 */
#include "tasks/tasks.h"

#include <system_error>
#include <thread>

#include "logger/logger.h"
#include "threads/threads.h"

namespace tasks {

bool Go(const char* name, std::function<void()> fn) {
  try {
    std::thread([name, fn = std::move(fn)] {
      threads::Enter(name);
      fn();
    }).detach();
    return true;
  } catch (const std::system_error& e) {
    logger::Log("failed to start a background task: {}", e.what());
    return false;
  }
}

}  // namespace tasks
