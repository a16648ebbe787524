/*
 * Fills one static record early, so that later readers find plain memory and need no file or
 * system call. PrepareSystemContext takes the kernel's data from uname, picks the distribution's
 * out of os-release with OsReleaseValue and stamps the time; System returns a reference to that
 * same record. No lock guards it, so the preparing call must be over before another thread reads.
 */
#include "observability/system_context.h"

#include <fcntl.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <cstring>

#include "logger/breadcrumbs.h"
#include "osutil/small_file.h"

namespace observability {

namespace {

SystemContext context;

// strncpy leaves a text that fills the room unterminated, hence the explicit last byte. Longer
// text is cut to size - 1 characters; size must be at least 1.
void copy(const char* text, char* out, size_t size) {
  std::strncpy(out, text, size - 1);
  out[size - 1] = '\0';
}

// Now as RFC 3339 in UTC, to the second.
void now(char* out, size_t size) {
  const time_t t = ::time(nullptr);
  struct tm utc {};
  ::gmtime_r(&t, &utc);
  // When the text doesn't fit, strftime returns 0 and leaves the buffer's contents unspecified.
  if (::strftime(out, size, "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) out[0] = '\0';
}

}  // namespace

void OsReleaseValue(const char* text, const char* key, char* out, unsigned long size) {
  out[0] = '\0';
  const size_t keyLength = std::strlen(key);
  for (const char* line = text; line != nullptr && *line != '\0';) {
    const char* end = std::strchr(line, '\n');
    const size_t length = end != nullptr ? static_cast<size_t>(end - line) : std::strlen(line);
    // The '=' must follow the key at once, so "ID" doesn't match "ID_LIKE=debian". For
    // VERSION_ID="12" the value then starts at the quote, which is skipped, and copying stops at
    // the closing one: 12.
    if (length > keyLength && std::strncmp(line, key, keyLength) == 0 && line[keyLength] == '=') {
      const char* value = line + keyLength + 1;
      const char* stop = line + length;
      const char quote = value < stop && (*value == '"' || *value == '\'') ? *value : '\0';
      if (quote != '\0') ++value;
      size_t put = 0;
      // put + 1 < size keeps a byte for the terminator; a longer value is cut.
      for (const char* p = value; p < stop && put + 1 < size; ++p) {
        if (quote != '\0' && *p == quote) break;
        // Only double quotes make a backslash an escape; elsewhere it is copied as it stands.
        if (*p == '\\' && quote == '"' && p + 1 < stop) ++p;  // \" \\ \$ \`
        out[put++] = *p;
      }
      out[put] = '\0';
      return;
    }
    line = end != nullptr ? end + 1 : nullptr;
  }
}

void PrepareSystemContext(const char* process) {
  // Only the pointer is kept, so the text must live as long as the record, as a string literal
  // does.
  context.Process = process;
  logger::Home();  // read now: the crash path may not
  struct utsname names {};
  if (::uname(&names) == 0) {
    copy(names.release, context.KernelRelease, sizeof context.KernelRelease);
    copy(names.machine, context.Machine, sizeof context.Machine);
  }
  auto text = osutil::ReadSmallFile("/etc/os-release", 64 * 1024, osutil::Links::Follow);
  if (!text) text = osutil::ReadSmallFile("/usr/lib/os-release", 64 * 1024, osutil::Links::Follow);
  if (text) {
    OsReleaseValue(text->c_str(), "ID", context.DistributionName,
                   sizeof context.DistributionName);
    OsReleaseValue(text->c_str(), "VERSION_ID", context.DistributionVersion,
                   sizeof context.DistributionVersion);
    OsReleaseValue(text->c_str(), "PRETTY_NAME", context.DistributionPretty,
                   sizeof context.DistributionPretty);
  }
  now(context.StartTime, sizeof context.StartTime);
}

const SystemContext& System() { return context; }

}  // namespace observability
