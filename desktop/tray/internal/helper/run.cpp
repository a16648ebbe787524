// The parent's side: start the child, feed it, read its bounded answer, and
// end it on a deadline or a cancel.
#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <utility>

#include "helper/helper.h"
#include "osutil/fd.h"
#include "osutil/spawn.h"

extern char** environ;

namespace helper {

namespace {

// Set by tests before any child starts; never destroyed.
struct Executable {
  std::mutex mu;
  std::string path = "/proc/self/exe";  // guarded by mu
};

Executable& executable() {
  static auto* e = new Executable;
  return *e;
}

std::string executablePath() {
  std::lock_guard lock(executable().mu);
  return executable().path;
}

using osutil::Fd;

struct Pipe {
  Fd read, write;
};

// A pipe whose end on our side does not block; the child's end blocks, as
// a program's standard streams do.
std::expected<Pipe, errors::Error> makePipe(bool ourEndReads) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0)
    return std::unexpected(errors::Error::System("pipe", "", errno));
  Pipe pipe{Fd(fds[0]), Fd(fds[1])};
  const int ours = ourEndReads ? fds[0] : fds[1];
  if (::fcntl(ours, F_SETFL, O_NONBLOCK) != 0)
    return std::unexpected(errors::Error::System("fcntl", "", errno));
  return pipe;
}

// A started child: killed and reaped when it goes out of scope unless it was
// reaped already, so no path leaves a zombie or a stray helper behind.
class Child {
 public:
  Child(pid_t pid, Fd pidfd) : pid_(pid), pidfd_(std::move(pidfd)) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);  // when its group could not be made
    reap();
  }
  int pidfd() const { return pidfd_.get(); }
  // Waits for the end of the child and gives its wait status. What the
  // child started is ended first, while its group id is surely still ours.
  int reap() {
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
  }

 private:
  pid_t pid_;
  Fd pidfd_;
  bool reaped_ = false;
};

std::expected<pid_t, errors::Error> spawn(const Job& job, int stdinFd, int stdoutFd) {
  const std::string path = executablePath();
  osutil::SpawnOptions options{.OwnProcessGroup = true};
  if (!job.Variables.empty()) options.Environment = KeptEnvironment(job.Variables);
  if (!job.Added.empty())
    options.Environment = osutil::WithEntries(
        options.Environment ? std::move(*options.Environment) : osutil::CurrentEnvironment(),
        job.Added);
  auto pid = osutil::Spawn(
      path, {"tavrin-tray", std::string(kSwitch), job.Job, std::to_string(::getpid())},
      {.In = stdinFd, .Out = stdoutFd}, options);
  if (!pid) return std::unexpected(errors::Error::System("start " + job.Name, path, pid.error()));
  return *pid;
}

int millisecondsLeft(const context::Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return -1;
  auto left =
      std::chrono::ceil<std::chrono::milliseconds>(*deadline - context::Context::Clock::now());
  return static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30));
}

errors::Error ended(const Job& job, int status) {
  if (WIFSIGNALED(status))
    return errors::Error(fmt::format("{} ended by signal {}", job.Name, WTERMSIG(status)));
  return errors::Error(fmt::format("{} exited with status {}", job.Name, WEXITSTATUS(status)));
}

}  // namespace

std::vector<std::string> KeptEnvironment(const std::vector<std::string>& names) {
  std::vector<std::string> kept;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry = *e;
    const std::string_view name = entry.substr(0, entry.find('='));
    for (const std::string& wanted : names) {
      const bool prefix = wanted.ends_with('*');
      const std::string_view want = std::string_view(wanted).substr(0, wanted.size() - prefix);
      if (prefix ? name.starts_with(want) : name == want) {
        kept.emplace_back(entry);
        break;
      }
    }
  }
  return kept;
}

void SetExecutable(std::string path) {
  std::lock_guard lock(executable().mu);
  executable().path = std::move(path);
}

std::expected<std::string, errors::Error> Run(const context::Context& ctx, const Job& job,
                                              std::string_view request) {
  if (auto err = ctx.Err()) return std::unexpected(*err);
  auto in = makePipe(/*ourEndReads=*/false);
  if (!in) return std::unexpected(in.error());
  auto out = makePipe(/*ourEndReads=*/true);
  if (!out) return std::unexpected(out.error());
  Fd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return std::unexpected(errors::Error::System("eventfd", "", errno));

  auto pid = spawn(job, in->read.get(), out->write.get());
  if (!pid) return std::unexpected(pid.error());
  Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
  Child child(*pid, std::move(pidfd));
  if (child.pidfd() < 0) return std::unexpected(errors::Error::System("pidfd_open", "", errno));
  in->read.reset();
  out->write.reset();

  // A cancel from another thread wakes the wait below at once.
  const int wakeFd = wake.get();
  const int cancelHandle = ctx.OnCancel([wakeFd] {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd, &one, sizeof one);
  });
  struct RemoveOnCancel {
    const context::Context& ctx;
    int handle;
    ~RemoveOnCancel() { ctx.RemoveOnCancel(handle); }
  } removeOnCancel{ctx, cancelHandle};

  std::string answer;
  size_t sent = 0;
  if (request.empty()) in->write.reset();
  for (;;) {
    pollfd fds[4] = {{child.pidfd(), POLLIN, 0},
                     {wakeFd, POLLIN, 0},
                     {out->read.get(), POLLIN, 0},
                     {in->write.get(), POLLOUT, 0}};
    const int n = ::poll(fds, 4, millisecondsLeft(ctx));
    if (n < 0 && errno != EINTR) return std::unexpected(errors::Error::System("poll", "", errno));
    if (auto err = ctx.Err()) return std::unexpected(*err);  // the child is killed on the way out

    if (fds[3].revents != 0) {
      const ssize_t w = ::write(in->write.get(), request.data() + sent, request.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      // A child that stops reading (it may have crashed) gets no more.
      if (sent == request.size() || (w < 0 && errno != EAGAIN && errno != EINTR)) in->write.reset();
    }
    const bool exited = fds[0].revents != 0;
    // Once the child has ended, what it wrote is all in the pipe.
    while (out->read.valid() && (fds[2].revents != 0 || exited)) {
      char buffer[16384];
      const ssize_t r = ::read(out->read.get(), buffer, sizeof buffer);
      if (r > 0) {
        if (answer.size() + static_cast<size_t>(r) > job.MaxAnswer)
          return std::unexpected(errors::Error(job.Name + " answer too large"));
        answer.append(buffer, static_cast<size_t>(r));
        if (!exited) break;
      } else if (r < 0 && errno == EINTR) {
        continue;
      } else if (r < 0 && errno == EAGAIN && !exited) {
        break;
      } else {
        out->read.reset();
      }
    }
    if (exited) break;
  }
  const int status = child.reap();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::unexpected(ended(job, status));
  return answer;
}

}  // namespace helper
