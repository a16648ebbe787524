#include "tasks/tasks.h"

#include <system_error>
#include <thread>

#include "logger/logger.h"

namespace tasks {

bool Go(std::function<void()> fn) {
  try {
    std::thread(std::move(fn)).detach();
    return true;
  } catch (const std::system_error& e) {
    logger::Log("failed to start a background task: {}", e.what());
    return false;
  }
}

bool AfterFunc(std::chrono::milliseconds delay, std::function<void()> fn) {
  return Go([delay, fn = std::move(fn)] {
    std::this_thread::sleep_for(delay);
    fn();
  });
}

}  // namespace tasks
