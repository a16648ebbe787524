#include "observability/crash_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "observability/crash_report.h"
#include "observability/exception_chain.h"
#include "observability/native_stack.h"
#include "observability/pending_reports.h"
#include "observability/throw_site.h"
#include "threads/threads.h"

extern char** environ;

namespace observability {

namespace {

constexpr int kSignals[] = {SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV};
constexpr size_t kMaxFrames = 128;

struct sigaction previous[NSIG];
std::terminate_handler previousTerminate = nullptr;

// The thread that reports the crash; the first one wins, and a second
// signal on that thread (a fault while reporting, or the abort that ends a
// terminate) only ends the process.
std::atomic<pid_t> reportingThread{0};
static_assert(std::atomic<pid_t>::is_always_lock_free);

// Reserved before any crash: untouched, it costs no memory.
alignas(64) char reportBuffer[kMaxReportSize];
native::Frame frames[kMaxFrames];

std::atomic<bool> reportsWanted{true};
bool sendAtOnce = true;  // set once, before the handlers
static_assert(std::atomic<bool>::is_always_lock_free);

pid_t threadID() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// How long a report may take: the stack walk and the list of loaded objects
// take the loader's lock, and a crash inside the loader must not leave a
// hung process behind. SIGALRM's default action ends it.
constexpr unsigned kReportSeconds = 10;

// A claim on reporting: true when this thread reports; false on the thread
// that reports already. Any other thread waits for the end of the process.
bool claim() {
  const pid_t self = threadID();
  pid_t expected = 0;
  if (reportingThread.compare_exchange_strong(expected, self)) {
    ::alarm(kReportSeconds);
    return true;
  }
  if (expected == self) return false;
  for (;;) ::pause();
}

void restoreDispositions() {
  for (int sig : kSignals) ::sigaction(sig, &previous[sig], nullptr);
}

// The same executable as a detached helper that sends the pending reports:
// fork and execve only, as a signal handler may.
void startSender() {
  static char job0[] = "tavrin-tray", job1[] = "--internal-helper", job2[] = "send-pending",
              job3[] = "0";
  static char* const argv[] = {job0, job1, job2, job3, nullptr};
  const long pid = ::syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
  if (pid != 0) return;  // this process, or no child
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
  ::syscall(SYS_close_range, 3u, ~0u, 0u);
  ::execve("/proc/self/exe", argv, environ);
  ::_exit(127);
}

void threadName(char* out) {
  // The kernel's copy of the name: 16 bytes with the NUL.
  if (::prctl(PR_GET_NAME, out) != 0) out[0] = '\0';
  out[15] = '\0';
}

void storeAndSend(const CrashReport& report) {
  char eventID[33];
  const size_t size = WriteEnvelope(report, reportBuffer, sizeof reportBuffer, eventID);
  if (size > 0 && StorePending(reportBuffer, size, eventID) && sendAtOnce) startSender();
}

void onSignal(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  if (claim() && reportsWanted.load()) {
    char value[96];
    DescribeSignal(*info, value, sizeof value);
    const ExceptionValue exception{SignalName(sig), value};
    char name[16];
    threadName(name);
    const CrashReport report{.Level = "fatal",
                             .Mechanism = "signalhandler",
                             .Handled = false,
                             .Exceptions = &exception,
                             .ExceptionCount = 1,
                             .Signal = sig,
                             .SignalCode = info->si_code,
                             .Frames = frames,
                             .FrameCount = native::CaptureStack(context, frames, kMaxFrames),
                             .ThreadID = threadID(),
                             .ThreadName = name};
    storeAndSend(report);
  }
  // Die by the same signal: with the old disposition back, the signal sent
  // again is delivered when the handler returns, and a faulting instruction
  // faults again.
  restoreDispositions();
  ::syscall(SYS_tgkill, ::getpid(), threadID(), sig);
  errno = savedErrno;
}

// Writes the report of an exception at this point of this thread.
size_t exceptionEnvelope(const std::exception_ptr& error, const char* level, const char* mechanism,
                         bool handled, char* out, size_t capacity, char* eventID) {
  const ExceptionChain chain = DescribeException(error);
  const std::vector<ExceptionValue> values = chain.Values();
  // Where it was thrown, when known; else here, where it ended.
  native::Frame stack[kMaxFrames];
  size_t frameCount = ThrownAt(error, stack, kMaxFrames);
  if (frameCount == 0) frameCount = native::CaptureStack(nullptr, stack, kMaxFrames);
  char name[16];
  threadName(name);
  const CrashReport report{.Level = level,
                           .Mechanism = mechanism,
                           .Handled = handled,
                           .Exceptions = values.data(),
                           .ExceptionCount = values.size(),
                           .Message = chain.Message.c_str(),
                           .Frames = stack,
                           .FrameCount = frameCount,
                           .ThreadID = threadID(),
                           .ThreadName = name};
  return WriteEnvelope(report, out, capacity, eventID);
}

[[noreturn]] void onTerminate() {
  if (claim() && reportsWanted.load()) {
    char eventID[33];
    const size_t size = exceptionEnvelope(std::current_exception(), "fatal", "terminate", false,
                                          reportBuffer, sizeof reportBuffer, eventID);
    if (size > 0 && StorePending(reportBuffer, size, eventID) && sendAtOnce) startSender();
  }
  // The usual ending: the message on standard error, then the abort, which
  // is not reported again.
  if (previousTerminate != nullptr) previousTerminate();
  std::abort();
}

}  // namespace

void SetCrashReportsWanted(bool wanted) { reportsWanted.store(wanted); }

bool CrashReportsWanted() { return reportsWanted.load(); }

bool InstallCrashHandlers(bool startSender) {
  sendAtOnce = startSender;
  native::Prepare();
  bool ok = threads::EnableSignalStacks();
  for (int sig : kSignals) {
    struct sigaction action {};
    action.sa_sigaction = onSignal;
    action.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    ok = ::sigaction(sig, &action, &previous[sig]) == 0 && ok;
  }
  previousTerminate = std::set_terminate(onTerminate);
  return ok;
}

std::string CaughtExceptionEnvelope(const std::exception_ptr& error) {
  std::string envelope(kMaxReportSize + 256, '\0');
  char eventID[33];
  envelope.resize(exceptionEnvelope(error, "error", "generic", true, envelope.data(),
                                    envelope.size(), eventID));
  return envelope;
}

}  // namespace observability
