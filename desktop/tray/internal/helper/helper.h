// Network work in a short-lived child process, so the resident tray never
// loads libcurl or a TLS library, and a crash or a hostile server in that
// work never takes the icon down.
//
//   auto answer = helper::Run(ctx, {.Job = "check-update", .Name = "checker",
//                                   .MaxAnswer = 4096}, helper::Encode({url}));
//
// The child is this same executable, started as "tavrin-tray --internal-helper
// JOB PARENT-PID". It reads its request on standard input, writes one answer
// on standard output and exits; it ends with its parent. Requests and answers
// are lists of byte strings framed as netstrings ("5:hello,").
#pragma once

#include <cstddef>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "errors/error.h"

namespace helper {

// The first argument that starts the helper mode; -h does not list it.
inline constexpr std::string_view kSwitch = "--internal-helper";

struct Job {
  std::string Job;   // the job the child runs
  std::string Name;  // what errors call the child ("checker")
  size_t MaxAnswer = 0;
  // The variables of our environment the child gets, by name ("LC_*" keeps
  // every name that begins "LC_"); empty means all of them.
  std::vector<std::string> Variables;
  // Entries ("NAME=value") the child gets beyond those.
  std::vector<std::string> Added;
};

// Starts the child, hands it the request and waits for it to exit. Gives the
// answer when the child exited with status 0 and wrote at most MaxAnswer
// bytes. A child that is killed by a signal, exits otherwise or writes too
// much gives an error ("checker ended by signal 11"); when ctx is cancelled
// or passes its deadline the child is killed and reaped at once, and the
// error is the context's. The child leads a process group of its own, which
// is ended whole when the child ends or is killed: nothing it started
// outlives it.
std::expected<std::string, errors::Error> Run(const context::Context& ctx, const Job& job,
                                              std::string_view request);

// The executable Run starts: "/proc/self/exe" unless set (tests set the
// built program).
void SetExecutable(std::string path);

// Frames fields as netstrings, and reads them back; nullopt when data is not
// a whole list of netstrings.
std::string Encode(std::initializer_list<std::string_view> fields);
std::optional<std::vector<std::string>> Decode(std::string_view data);

// The environment's entries whose names the list keeps (see Job::Variables).
std::vector<std::string> KeptEnvironment(const std::vector<std::string>& names);

// The child's side: the job named on the command line, when the process was
// started as a helper. Parent 0 is a helper that outlives its parent: the
// sender a crashing process starts.
struct Invocation {
  std::string Job;
  pid_t Parent = 0;
};
std::optional<Invocation> Requested(int argc, char** argv);

// Prepares the child: it and its process group die with its parent (and
// leave at once when the parent is gone already) unless it has none, it runs
// at a low priority so it never slows the tray's start, and ignores SIGPIPE.
// False when the parent is gone.
bool EnterChild(const Invocation& invocation);

// Reads standard input to its end, at most maxBytes; nullopt beyond that or
// on a read error.
std::optional<std::string> ReadRequest(size_t maxBytes);
// Writes the whole answer to standard output.
bool WriteAnswer(std::string_view answer);

}  // namespace helper
