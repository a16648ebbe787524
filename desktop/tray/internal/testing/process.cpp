/*
 * Starts child processes with posix_spawn, their output going to files, and looks up processes
 * through /proc. A child's end is learned in Wait alone, which polls waitpid and keeps the decoded
 * status; Running, Signal and the destructor rely on that status to tell a reaped pid from one
 * still held. RunCommand takes one Process from start to end, and RunPython builds on it. The
 * /proc helpers take bare pids or an environment entry, so they also find processes not started
 * here.
 */
#include "testing/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

extern char** environ;

namespace testing_support {

namespace {
// Numbers the output files, so processes sharing an outputDir keep apart: proc0.out, then
// proc1.out.
std::atomic<int> counter{0};

// Without WUNTRACED, waitpid reports only ends, so what isn't an exit is a signal: exit 3 gives
// {true, 3}, SIGKILL gives {false, 9}.
ExitStatus decode(int status) {
  if (WIFEXITED(status)) return {true, WEXITSTATUS(status)};
  return {false, WTERMSIG(status)};
}
}  // namespace

Process::Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
                 const std::string& outputDir) {
  const int n = counter++;
  stdoutPath_ = outputDir + "/proc" + std::to_string(n) + ".out";
  stderrPath_ = outputDir + "/proc" + std::to_string(n) + ".err";

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, stdoutPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  posix_spawn_file_actions_addopen(&actions, 2, stderrPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0644);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Taken only once envStrings is complete: growing it could move the strings these pointers lead
  // into.
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(e.data());
  envp.push_back(nullptr);

  // Each child leads a process group of its own, so a kill reaches its helpers.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // 0 makes the child's own pid the group's id, so the destructor can reach the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = ::posix_spawn(&pid_, argv[0].c_str(), &actions, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number itself. pid_ goes back to -1, which Wait, Signal and the
  // destructor take as no child.
  if (rc != 0) {
    ADD_FAILURE() << "can't start " << argv[0] << ": " << strerror(rc);
    pid_ = -1;
  }
}

Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    // Reaps the killed child, so no zombie stays behind; the limit keeps a test from hanging here.
    Wait(std::chrono::seconds(5));
  }
}

std::string Process::Stdout() const { return ReadFile(stdoutPath_); }
std::string Process::Stderr() const { return ReadFile(stderrPath_); }

std::optional<ExitStatus> Process::Wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls get the kept status.
  if (status_ || pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      status_ = decode(status);
      return status_;
    }
    // Checked after waitpid, so a timeout of 0, as Running passes, still asks once.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool Process::Running() { return !Wait(std::chrono::milliseconds(0)).has_value(); }

void Process::Signal(int sig) {
  // Reaches the child alone, not its group. An ended child not yet reaped still holds its pid, so
  // the signal can't hit a stranger.
  if (pid_ > 0 && !status_) ::kill(pid_, sig);
}

CommandResult RunCommand(std::vector<std::string> argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& outputDir, std::chrono::milliseconds timeout) {
  Process p(std::move(argv), env, outputDir);
  auto status = p.Wait(timeout);
  if (!status) ADD_FAILURE() << "command did not finish in time";
  // After a timeout the status reads as killed by SIGKILL; p's destructor does the killing, after
  // the output so far is read.
  return {status.value_or(ExitStatus{false, SIGKILL}), p.Stdout(), p.Stderr()};
}

CommandResult RunPython(const std::string& script, const std::vector<std::string>& args,
                        const std::string& dir) {
  std::vector<std::string> argv = {"/usr/bin/python3", "-c", script};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunCommand(argv, CurrentEnvironment(), dir);
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    // The kernel lists children under the thread that started them, so every task is read.
    std::ifstream in(task.path() / "children");
    for (pid_t child; in >> child;) children.push_back(child);
  }
  return children;
}

bool HasThreadNamed(pid_t pid, const std::string& name) {
  std::error_code ec;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // comm ends with a newline, and the kernel cuts thread names to 15 characters, so a longer name
  // never matches.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec))
    if (ReadFile(task.path().string() + "/comm") == name + "\n") return true;
  return false;
}

std::vector<pid_t> ProcessesWithEnv(const std::string& entry) {
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename();
    if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ");
    const std::string variables((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
    for (const std::string& piece : SplitNul(variables)) {
      if (piece != entry) continue;
      found.push_back(std::stoi(pid));
      break;
    }
  }
  return found;
}

// Signal 0 only checks. EPERM means the process exists but belongs to someone else; only ESRCH
// means there is none.
bool ProcessExists(pid_t pid) { return ::kill(pid, 0) == 0 || errno != ESRCH; }

std::vector<std::string> SplitNul(const std::string& text) {
  std::vector<std::string> pieces;
  size_t start = 0;
  // A tail without its NUL is dropped: "A=1\0B" gives just "A=1".
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1)
    pieces.push_back(text.substr(start, end - start));
  return pieces;
}

std::map<std::string, std::string> CurrentEnvironment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string s = *e;
    // Splits at the first '=', so "A=b=c" maps A to "b=c".
    auto eq = s.find('=');
    if (eq != std::string::npos) env[s.substr(0, eq)] = s.substr(eq + 1);
  }
  return env;
}

}  // namespace testing_support
