// The user's and the administrator's settings of the tray: automatic update
// checks and crash reports. A key the administrator's policy sets wins over
// the user's file; a key neither sets keeps its default, today's behaviour.
//
//   [Updates]
//   Automatic=true|false     the start-up and daily checks
//   [CrashReports]
//   Send=true|false          crash reports, now and pending
#pragma once

#include <string>
#include <vector>

namespace settings {

// The administrator's policy, read by every user's tray.
inline constexpr const char* kPolicyFile = "/etc/tavrin/policy.conf";
// The settings files are refused beyond this size.
inline constexpr size_t kMaxFileBytes = 64 * 1024;

// The user's file: XDG_CONFIG_HOME/tavrin/tray.conf, else
// HOME/.config/tavrin/tray.conf; "" without either.
std::string UserFile();

struct Setting {
  bool Value = true;
  std::string From = "default";  // the path of the file that set it, or "default"
};

struct Settings {
  Setting AutomaticUpdates;
  Setting SendCrashReports;
};

// What one reading found wrong in one file, for one log line each.
struct Fault {
  std::string Path;
  std::string What;
};

// Reads both files, never blocking on one: a missing file sets nothing; a
// file that is no key file, or a value other than true or false (in any
// case), is a fault, and what could be read applies.
Settings Load(const std::string& userFile, const std::string& policyFile,
              std::vector<Fault>& faults);

}  // namespace settings
