#include "openurl/reaper.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "threads/threads.h"

namespace openurl {

namespace {

struct Child {
  pid_t pid;
  int pidfd;  // readable once the child has ended
  EndHandler onEnd;
};

// Lives for the whole process: its thread may outlast any caller.
class Reaper {
 public:
  static Reaper& Get() {
    static Reaper* reaper = new Reaper;
    return *reaper;
  }

  void Add(pid_t pid, EndHandler onEnd) {
    // Without a wake-up descriptor the serving thread could not learn of
    // new children: each waits on a thread of its own then.
    const int pidfd = wakeFd_ < 0 ? -1 : static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
      waitAlone(pid, std::move(onEnd));
      return;
    }
    std::lock_guard lock(mu_);
    children_.push_back({pid, pidfd, std::move(onEnd)});
    if (running_) {
      const uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
      return;
    }
    try {
      std::thread([this] { serve(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      onEnd = std::move(children_.back().onEnd);
      children_.pop_back();
      ::close(pidfd);
      waitAlone(pid, std::move(onEnd));
    }
  }

 private:
  Reaper() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

  // Without a pidfd (an old kernel) or a thread to spare: a blocking wait
  // on a thread of the child's own, or nothing when even that fails.
  static void waitAlone(pid_t pid, EndHandler onEnd) {
    try {
      std::thread([pid, onEnd = std::move(onEnd)] {
        threads::Enter("tray-reaper");
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (onEnd) onEnd(status);
      }).detach();
    } catch (const std::system_error&) {
    }
  }

  void serve() {
    threads::Enter("tray-reaper");
    std::vector<pollfd> fds;
    for (;;) {
      std::vector<std::pair<EndHandler, int>> ended;
      bool done = false;
      {
        std::lock_guard lock(mu_);
        // Collect whatever has ended; stop when no child is left.
        for (size_t i = 0; i < children_.size();) {
          int status = 0;
          if (::waitpid(children_[i].pid, &status, WNOHANG) != 0) {
            ::close(children_[i].pidfd);
            if (children_[i].onEnd) ended.emplace_back(std::move(children_[i].onEnd), status);
            if (i + 1 != children_.size()) children_[i] = std::move(children_.back());
            children_.pop_back();
          } else {
            ++i;
          }
        }
        done = children_.empty();
        if (done) running_ = false;
        fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
        for (const Child& c : children_) fds.push_back(pollfd{c.pidfd, POLLIN, 0});
      }
      // Told outside the lock: a handler may start another child.
      for (auto& [onEnd, status] : ended) onEnd(status);
      if (done) return;
      ::poll(fds.data(), fds.size(), -1);
      uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wakeFd_, &count, sizeof count);
    }
  }

  const int wakeFd_;
  std::mutex mu_;
  std::vector<Child> children_;  // guarded by mu_
  bool running_ = false;         // guarded by mu_
};

}  // namespace

void CollectWhenDone(pid_t pid, EndHandler onEnd) { Reaper::Get().Add(pid, std::move(onEnd)); }

}  // namespace openurl
