// A mutex that clang's thread-safety analysis understands: fields say which
// lock guards them, functions say which lock they need, and a build with
// -Wthread-safety checks every access (scripts/check-thread-safety).
//
//   locking::Mutex mu;
//   int count TAVRIN_GUARDED_BY(mu) = 0;
//   void bump() { locking::Lock lock(mu); ++count; }
#pragma once

#include <mutex>

#if defined(__clang__)
#define TAVRIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TAVRIN_THREAD_ANNOTATION(x)
#endif

#define TAVRIN_CAPABILITY(name) TAVRIN_THREAD_ANNOTATION(capability(name))
#define TAVRIN_SCOPED_CAPABILITY TAVRIN_THREAD_ANNOTATION(scoped_lockable)
#define TAVRIN_GUARDED_BY(mu) TAVRIN_THREAD_ANNOTATION(guarded_by(mu))
#define TAVRIN_PT_GUARDED_BY(mu) TAVRIN_THREAD_ANNOTATION(pt_guarded_by(mu))
#define TAVRIN_REQUIRES(...) TAVRIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define TAVRIN_EXCLUDES(...) TAVRIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define TAVRIN_ACQUIRE(...) TAVRIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define TAVRIN_RELEASE(...) TAVRIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define TAVRIN_ASSERT_CAPABILITY(mu) TAVRIN_THREAD_ANNOTATION(assert_capability(mu))
#define TAVRIN_RETURN_CAPABILITY(mu) TAVRIN_THREAD_ANNOTATION(lock_returned(mu))

namespace locking {

class TAVRIN_CAPABILITY("mutex") Mutex {
 public:
  void lock() TAVRIN_ACQUIRE() { mu_.lock(); }
  void unlock() TAVRIN_RELEASE() { mu_.unlock(); }
  // Tells the analysis the caller holds the lock, where it can't see it (a
  // callback that a locked caller runs).
  void AssertHeld() const TAVRIN_ASSERT_CAPABILITY(this) {}
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// Holds the mutex for its scope.
class TAVRIN_SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(Mutex& mu) TAVRIN_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~Lock() TAVRIN_RELEASE() { mu_.unlock(); }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace locking
