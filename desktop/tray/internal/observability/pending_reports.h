// Crash reports that wait on disk for delivery, one envelope per file in the
// pending-reports directory: written by a crashing process, sent by a
// helper process it starts at once or by the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <ctime>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "errors/error.h"

namespace observability {

// Sets where reports wait; called once before any crash handler can run.
void SetPendingDir(const std::string& dir);

// Writes one envelope as a new file of the directory (made when missing),
// complete or not at all. Async-signal-safe.
bool StorePending(const char* data, size_t size, const char* eventID);

struct PendingLimits {
  size_t MaxCount = 10;
  size_t MaxBytes = 256 * 1024;
  std::chrono::seconds MaxAge = std::chrono::hours(24 * 7);
};

// Posts one envelope; gives the answer's HTTP status.
using PostEnvelope = std::function<std::expected<long, errors::Error>(std::string_view envelope)>;

// What became of one report: its event id, the time of its crash, and
// "sent", "kept for later: REASON", "dropped: REASON" or "skipped: REASON".
struct ReportOutcome {
  std::string EventID;
  time_t CrashTime = 0;
  std::string Outcome;
};
using TellOutcome = std::function<void(const ReportOutcome&)>;

// Sends the waiting reports, oldest first, and gives how many went out.
// Reports past the age or size limit, and the oldest beyond the count
// limit, are dropped unsent. A report is removed once answered with 2xx or
// with a 4xx other than 429; on any other outcome it stays, and the rest
// wait for the next try. A report another process is sending is skipped, so
// none is sent twice. Only this user's regular files named as the crash
// path names them are read or removed, never through a link; tell hears
// what became of each report.
int DeliverPending(const std::string& dir, const PostEnvelope& post,
                   const PendingLimits& limits = {}, const TellOutcome& tell = {});

// Deletes every report (and part of one) that waits in dir, unsent, with
// the same care as DeliverPending; gives how many reports went.
int DropPending(const std::string& dir);

// True when at least one report waits in dir.
bool AnyPending(const std::string& dir);

}  // namespace observability
