#include "observability/throw_site.h"

#include <cstring>
#include <typeinfo>

namespace observability {

namespace {

constexpr size_t kMaxThrowFrames = 64;
// The frames of the capture itself and of the wrapper: not the thrower's.
constexpr size_t kOwnFrames = 2;

// One record a thread, of a fixed size: nothing grows with the throws.
struct ThrowSite {
  const void* object = nullptr;
  native::Frame frames[kMaxThrowFrames];
  size_t count = 0;
};
thread_local ThrowSite lastThrow;

// The thrown object an exception_ptr refers to: both C++ runtimes keep
// exactly that pointer in it.
const void* objectOf(const std::exception_ptr& error) {
  static_assert(sizeof(std::exception_ptr) == sizeof(void*));
  const void* object = nullptr;
  std::memcpy(&object, &error, sizeof object);
  return object;
}

}  // namespace

size_t ThrownAt(const std::exception_ptr& error, native::Frame* out, size_t max) {
  if (!error || lastThrow.object != objectOf(error) || lastThrow.count == 0) return 0;
  const size_t count = lastThrow.count < max ? lastThrow.count : max;
  std::memcpy(out, lastThrow.frames, count * sizeof(native::Frame));
  return count;
}

}  // namespace observability

extern "C" {

[[noreturn]] void __real___cxa_throw(void* object, std::type_info* type, void (*destroy)(void*));

// Every throw passes here: its stack is kept, then it goes on as thrown.
[[noreturn]] __attribute__((noinline)) void __wrap___cxa_throw(void* object, std::type_info* type,
                                                             void (*destroy)(void*)) {
  using namespace observability;
  native::Frame frames[kMaxThrowFrames + kOwnFrames];
  const size_t count = native::CaptureStack(nullptr, frames, kMaxThrowFrames + kOwnFrames);
  ThrowSite& site = lastThrow;
  site.object = object;
  site.count = count > kOwnFrames ? count - kOwnFrames : 0;
  std::memcpy(site.frames, frames + (count > kOwnFrames ? kOwnFrames : count),
              site.count * sizeof(native::Frame));
  __real___cxa_throw(object, type, destroy);
}

}  // extern "C"
