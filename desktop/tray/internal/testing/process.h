// A child process for tests: the built binary or a helper, with its own
// environment, its standard output and error captured to files.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ExitStatus {
  bool exited = false;  // ended by exit, not by a signal
  int code = 0;         // exit status, or the signal number
};

class Process {
 public:
  // Starts argv[0] (a path) with exactly the given environment. Output goes
  // to files under outputDir.
  Process(std::vector<std::string> argv, const std::map<std::string, std::string>& env,
          const std::string& outputDir);
  ~Process();  // kills the process if it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t Pid() const { return pid_; }
  std::string Stdout() const;
  std::string Stderr() const;

  // Waits for the end; nullopt when it still runs after the timeout.
  std::optional<ExitStatus> Wait(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  bool Running();
  void Signal(int sig);

 private:
  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  std::string stdoutPath_;
  std::string stderrPath_;
};

// Runs a command to its end and returns its exit status and standard output.
struct CommandResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
CommandResult RunCommand(std::vector<std::string> argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& outputDir,
                         std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Runs a script with Debian's python3 (the one with GLib's and Sentry's
// modules), given the arguments, in dir.
CommandResult RunPython(const std::string& script, const std::vector<std::string>& args,
                        const std::string& dir);

// The pieces of text that end with a NUL byte each.
std::vector<std::string> SplitNul(const std::string& text);

// The children of a process, zombies included, from /proc.
std::vector<pid_t> ChildrenOf(pid_t pid);

// Whether one of the process's threads carries the name ("tray-ready").
bool HasThreadNamed(pid_t pid, const std::string& name);

// The processes whose environment holds the entry ("HOME=/tmp/x"): what a
// test's programs started and left running, whoever their parent is now.
std::vector<pid_t> ProcessesWithEnv(const std::string& entry);

// Whether a process exists (a zombie counts).
bool ProcessExists(pid_t pid);

// The current process's environment as a map, for building a child's.
std::map<std::string, std::string> CurrentEnvironment();

}  // namespace testing_support
