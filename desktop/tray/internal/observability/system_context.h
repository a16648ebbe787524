// What every crash report says of the system and the process: the
// operating system and distribution, the machine, when the process started
// and which of the program's processes it is. Read once at start; the
// crash path only reads the copies.
#pragma once

namespace observability {

struct SystemContext {
  char KernelRelease[65] = "";
  char Machine[65] = "";
  char DistributionName[64] = "";     // os-release's ID ("debian")
  char DistributionVersion[64] = "";  // VERSION_ID ("12")
  char DistributionPretty[128] = "";  // PRETTY_NAME
  char StartTime[40] = "";            // RFC 3339, UTC
  const char* Process = "tray";       // "tray", "helper", "xembed" or "popup"
};

// Reads uname and os-release (/etc/os-release, else /usr/lib/os-release);
// the start time is now. Not async-signal-safe: call once, early.
void PrepareSystemContext(const char* process);

const SystemContext& System();

// One os-release value from the file's text: the unquoted, unescaped value
// of KEY=..., or "" (exposed for tests).
void OsReleaseValue(const char* text, const char* key, char* out, unsigned long size);

}  // namespace observability
