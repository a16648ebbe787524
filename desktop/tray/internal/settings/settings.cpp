#include "settings/settings.h"

#include <fmt/format.h>
#include <strings.h>

#include <cerrno>

#include "osutil/osutil.h"
#include "osutil/small_file.h"
#include "settings/key_file.h"

namespace settings {

namespace {

struct Key {
  const char* section;
  const char* key;
  Setting Settings::*field;
};
constexpr Key kKeys[] = {{"Updates", "Automatic", &Settings::AutomaticUpdates},
                         {"CrashReports", "Send", &Settings::SendCrashReports}};

// The file's text; nullopt when there is none to read, after a fault for
// any reason but its absence.
std::optional<std::string> readOrFault(const std::string& path, std::vector<Fault>& faults) {
  auto text = osutil::ReadSmallFile(path, kMaxFileBytes, osutil::Links::Follow);
  if (text) return *text;
  // No file is no setting, not a fault.
  if (text.error().Is(std::errc::no_such_file_or_directory) ||
      text.error().Is(std::errc::not_a_directory))
    return std::nullopt;
  // The path is said once, in front: "open: Permission denied".
  std::string what = text.error().Message();
  if (const size_t at = what.find(path + ": "); at != std::string::npos)
    what.erase(at, path.size() + 2);
  else if (const size_t in = what.find(" " + path + ":"); in != std::string::npos)
    what.erase(in, path.size() + 1);
  faults.push_back({path, "refused: " + what});
  return std::nullopt;
}

// Applies what one file sets over what `into` has.
void apply(const std::string& path, Settings& into, std::vector<Fault>& faults) {
  if (path.empty()) return;
  auto text = readOrFault(path, faults);
  if (!text) return;
  const KeyFile file = ParseKeyFile(*text);
  std::optional<std::string> fault = file.Fault;
  for (const Key& k : kKeys) {
    const std::string* value = file.Find(k.section, k.key);
    if (value == nullptr) continue;
    if (::strcasecmp(value->c_str(), "true") == 0 || ::strcasecmp(value->c_str(), "false") == 0) {
      into.*k.field = {::strcasecmp(value->c_str(), "true") == 0, path};
    } else if (!fault) {
      fault = fmt::format("[{}] {}: \"{}\" is neither true nor false", k.section, k.key,
                          value->substr(0, 64));
    }
  }
  if (fault) faults.push_back({path, *fault});
}

}  // namespace

std::string UserFile() {
  std::string base = osutil::XDGDir("XDG_CONFIG_HOME");
  if (base.empty()) {
    const std::string home = osutil::HomeDir();
    if (home.empty()) return "";
    base = osutil::Join({home, ".config"});
  }
  return osutil::Join({base, "tavrin", "tray.conf"});
}

Settings Load(const std::string& userFile, const std::string& policyFile,
              std::vector<Fault>& faults) {
  Settings settings;
  apply(userFile, settings, faults);
  apply(policyFile, settings, faults);
  return settings;
}

}  // namespace settings
