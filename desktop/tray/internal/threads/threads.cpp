/*
 * Names threads and gives them a guarded alternate signal stack. EnableSignalStacks sets a
 * process-wide flag and equips its own caller; Enter reads that flag, so a thread that entered
 * before it was set has no stack until it enters again. A thread_local object owns each stack and
 * releases it when its thread ends.
 */
#include "threads/threads.h"

#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>

namespace threads {

namespace {

std::atomic<bool> signalStacks{false};

// The thread's alternate stack, with a guard page below it; given back when
// the thread ends. Mapped, not touched: it costs no memory until a signal.
class SignalStack {
 public:
  ~SignalStack() {
    if (base_ == nullptr) return;
    stack_t off{};
    // The stack is switched off before it is unmapped, or a later signal on this thread would run
    // on memory that is gone.
    off.ss_flags = SS_DISABLE;
    ::sigaltstack(&off, nullptr);
    ::munmap(base_, size_);
  }
  bool Install() {
    if (base_ != nullptr) return true;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    const size_t usable = std::max<size_t>(64 * 1024, static_cast<size_t>(::sysconf(_SC_SIGSTKSZ)));
    // Rounds up to whole pages and adds the guard: with 4096-byte pages and 65536 usable bytes,
    // 69632.
    const size_t size = page + (usable + page - 1) / page * page;
    void* base = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED) return false;
    ::mprotect(base, page, PROT_NONE);
    stack_t stack{};
    stack.ss_sp = static_cast<char*>(base) + page;
    stack.ss_size = size - page;
    if (::sigaltstack(&stack, nullptr) != 0) {
      ::munmap(base, size);
      return false;
    }
    // Kept only on success, so a failed call can be tried again.
    base_ = base;
    size_ = size;
    return true;
  }

 private:
  void* base_ = nullptr;
  size_t size_ = 0;
};

bool installSignalStack() {
  thread_local SignalStack stack;
  return stack.Install();
}

}  // namespace

void Enter(const char* name) {
  pthread_setname_np(pthread_self(), name);
  if (signalStacks.load(std::memory_order_acquire)) installSignalStack();
}

bool EnableSignalStacks() {
  signalStacks.store(true, std::memory_order_release);
  return installSignalStack();
}

}  // namespace threads
