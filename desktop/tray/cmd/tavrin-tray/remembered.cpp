// What the tray remembers of the releases across runs, in the state
// directory: the newest release announced, so that a restart does not
// announce it again, and the signing time of the newest manifest accepted,
// so that an older one is refused. Each is one short line, written beside
// the file and renamed over it; what does not read as such counts as
// nothing remembered.
#include <string>

#include "logger/logger.h"
#include "osutil/osutil.h"
#include "osutil/small_file.h"
#include "paths/paths.h"
#include "program.h"
#include "updater/updater.h"

namespace program {

namespace {

// Kept as the version's numeric parts ("1.4.0"), which is all a comparison
// reads: whatever was saved compares.
constexpr const char* kAnnouncedFile = "announced-release";
constexpr const char* kSignedAtFile = "manifest-signed-at";
constexpr size_t kLongestLine = 4096;

// The file's first line; "" when there is none to read.
std::string readLine(const char* name) {
  auto text = osutil::ReadSmallFile(osutil::Join({paths::LogDir(), name}), kLongestLine);
  if (!text) return "";
  return text->substr(0, text->find('\n'));
}

void writeLine(const char* name, const std::string& line, const char* what) {
  const std::string dir = paths::LogDir();
  if (auto err = paths::PrepareStateDir("state directory", dir)) {
    logger::Log("could not remember {}: {}", what, err->Message());
    return;
  }
  if (auto err = osutil::WriteFileAtomically(osutil::Join({dir, name}), line + "\n"))
    logger::Log("could not remember {}: {}", what, err->Message());
}

}  // namespace

std::string announcedRelease() {
  const std::string version = readLine(kAnnouncedFile);
  return updater::ComparableVersion(version) == version ? version : "";
}

void rememberAnnounced(const std::string& release) {
  writeLine(kAnnouncedFile, updater::ComparableVersion(release), "the announced release");
}

int64_t lastSignedAt() { return parseSeconds(readLine(kSignedAtFile)).value_or(0); }

void rememberSignedAt(int64_t seconds) {
  if (seconds <= lastSignedAt()) return;
  writeLine(kSignedAtFile, std::to_string(seconds), "the manifest's signing time");
}

}  // namespace program
