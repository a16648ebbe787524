/*
 * Runs StorePending and DeliverPending against real files in a temporary directory, with Service
 * in place of the network. report() writes files under names that DeliverPending accepts, and
 * Service records each envelope it is handed and returns a preset answer. The tests then compare
 * what was received, what is left on disk and what the outcome callback was told. The number at
 * the end of each body ties a received envelope to its file, which is how the order is checked.
 */
#include "observability/pending_reports.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "testing/temp_dir.h"

namespace observability {
namespace {

using namespace std::chrono_literals;
using testing_support::ReadFile;
using testing_support::TempDir;
using testing_support::WriteFile;

std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a missing directory gives an empty list instead of an exception.
  // The sort below is needed because directory order is unspecified.
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

constexpr const char* kEventID = "0123456789abcdef0123456789abcdef";

// A report's file name as the crash path gives it: the time first.
std::string reportName(int second) {
  // A second of 1 gives "1700000001-" and the id. The tests keep second small, so the digit count
  // stays the same and sorting by name sorts by time.
  return std::to_string(1700000000 + second) + "-" + kEventID + ".envelope";
}

std::string report(const TempDir& tmp, int second, const std::string& body = "envelope") {
  const std::string path = tmp.Sub(reportName(second));
  WriteFile(path, body + " " + std::to_string(second), 0600);
  return path;
}

// Records what it is handed and answers as told.
struct Service {
  // Two threads call the posted function in AReportIsNeverSentTwice, so received needs the lock.
  std::mutex mu;
  std::vector<std::string> received;
  std::expected<long, errors::Error> answer = 200;
  PostEnvelope post() {
    // The function holds a pointer to this Service, which must outlive it.
    return [this](std::string_view envelope) {
      std::lock_guard lock(mu);
      received.emplace_back(envelope);
      return answer;
    };
  }
};

TEST(StorePending, WritesOneCompletePrivateFileInANewDirectory) {
  TempDir tmp;
  const std::string dir = tmp.Sub("state/tavrin/pending-reports");
  SetPendingDir(dir);
  // 12 is the length of "the envelope"; StorePending writes by size and does not look for a NUL in
  // the data.
  ASSERT_TRUE(StorePending("the envelope", 12, "0123456789abcdef0123456789abcdef"));
  const auto files = names(dir);
  ASSERT_EQ(files.size(), 1u);
  // The time part depends on the clock, so only the end of the name is fixed.
  EXPECT_TRUE(files[0].ends_with("-0123456789abcdef0123456789abcdef.envelope")) << files[0];
  EXPECT_EQ(ReadFile(dir + "/" + files[0]), "the envelope");
  struct stat file {
  }, directory{};
  ASSERT_EQ(::stat((dir + "/" + files[0]).c_str(), &file), 0);
  ASSERT_EQ(::stat(dir.c_str(), &directory), 0);
  EXPECT_EQ(file.st_mode & 0777, 0600u);
  EXPECT_EQ(directory.st_mode & 0777, 0700u);
  EXPECT_TRUE(AnyPending(dir));
  EXPECT_FALSE(AnyPending(tmp.Sub("missing")));
}

TEST(DeliverPending, WhatEachAnswerDoesToTheReport) {
  struct {
    std::expected<long, errors::Error> answer;
    bool removed;
    std::string outcome;
  } cases[] = {
      {200, true, "sent"},
      {202, true, "sent"},
      {400, true, "dropped: refused with HTTP 400"},
      {413, true, "dropped: refused with HTTP 413"},
      {429, false, "kept for later: HTTP 429"},
      {500, false, "kept for later: HTTP 500"},
      {503, false, "kept for later: HTTP 503"},
      {std::unexpected(errors::Error("connection refused")), false,
       "kept for later: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.outcome);
    // Each case gets its own directory, since a kept report would otherwise be posted again in the
    // next one.
    TempDir tmp;
    const std::string path = report(tmp, 1);
    Service service;
    service.answer = c.answer;
    std::vector<ReportOutcome> told;
    const int sent = DeliverPending(tmp.Path(), service.post(), {},
                                    [&](const ReportOutcome& o) { told.push_back(o); });
    EXPECT_EQ(service.received, std::vector<std::string>{"envelope 1"});
    EXPECT_EQ(testing_support::Exists(path), !c.removed);
    EXPECT_EQ(sent, c.outcome == "sent" ? 1 : 0);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].EventID, kEventID);
    EXPECT_EQ(told[0].CrashTime, 1700000001);
    EXPECT_EQ(told[0].Outcome, c.outcome);
  }
}

TEST(DeliverPending, OldestFirstAndAFailureLeavesTheRestWaiting) {
  TempDir tmp;
  for (int i : {3, 1, 2}) report(tmp, i);
  Service service;
  EXPECT_EQ(DeliverPending(tmp.Path(), service.post()), 3);
  EXPECT_EQ(service.received, (std::vector<std::string>{"envelope 1", "envelope 2", "envelope 3"}));
  EXPECT_TRUE(names(tmp.Path()).empty());

  for (int i : {1, 2, 3}) report(tmp, i);
  Service down;
  down.answer = std::unexpected(errors::Error("network is unreachable"));
  EXPECT_EQ(DeliverPending(tmp.Path(), down.post()), 0);
  // The first failed post ends the run, so the other two reports are not tried.
  EXPECT_EQ(down.received.size(), 1u);
  EXPECT_EQ(names(tmp.Path()).size(), 3u);
}

TEST(DeliverPending, LimitsDropTheOldestTheTooOldAndTheTooLarge) {
  TempDir tmp;
  for (int i = 1; i <= 12; ++i) report(tmp, i);
  // 300 KiB is over the default limit of 256 KiB.
  const std::string large = report(tmp, 20, std::string(300 * 1024, 'x'));
  const std::string old = report(tmp, 21);
  // Age is judged by modification time, so the report with the newest name is still dropped: 8
  // days is past the default 7.
  const timeval eightDaysAgo[2] = {{::time(nullptr) - 8 * 86400, 0},
                                   {::time(nullptr) - 8 * 86400, 0}};
  ASSERT_EQ(::utimes(old.c_str(), eightDaysAgo), 0);
  // Not ours to touch: other names, parts not named as ours, and links.
  WriteFile(tmp.Sub("notes.txt"), "keep");
  WriteFile(tmp.Sub("old.part"), "keep");
  const std::string link = reportName(0);
  ASSERT_EQ(::symlink(tmp.Sub("notes.txt").c_str(), tmp.Sub(link).c_str()), 0);
  Service service;
  std::vector<std::string> dropped;
  EXPECT_EQ(DeliverPending(tmp.Path(), service.post(), {},
                           [&](const ReportOutcome& o) {
                             if (o.Outcome.starts_with("dropped")) dropped.push_back(o.Outcome);
                           }),
            10);
  ASSERT_EQ(service.received.size(), 10u);
  // Of the 12 small reports, numbers 1 and 2 go because the default count limit is 10.
  EXPECT_EQ(service.received.front(), "envelope 3");
  EXPECT_EQ(service.received.back(), "envelope 12");
  EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{link, "notes.txt", "old.part"}));
  // Size and age are checked first, in name order, which gives numbers 20 and 21; the count limit
  // is applied after that.
  EXPECT_EQ(dropped,
            (std::vector<std::string>{"dropped: too large", "dropped: too old",
                                      "dropped: too many waiting", "dropped: too many waiting"}));
}

TEST(DeliverPending, NeverThroughALinkedFolderNorAnotherUsersFile) {
  // Root could read and delete the other user's file, so it is the owner check that must leave it
  // in place.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir tmp;
  const std::string mine = report(tmp, 1);
  const std::string theirs = report(tmp, 2);
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  Service service;
  // The folder itself planted as a link: nothing is read or removed.
  TempDir elsewhere;
  ASSERT_EQ(::symlink(tmp.Path().c_str(), elsewhere.Sub("pending").c_str()), 0);
  EXPECT_EQ(DeliverPending(elsewhere.Sub("pending"), service.post()), 0);
  EXPECT_TRUE(service.received.empty());
  // Another user's file in the folder stays as it is.
  EXPECT_EQ(DeliverPending(tmp.Path(), service.post()), 1);
  EXPECT_EQ(service.received, std::vector<std::string>{"envelope 1"});
  EXPECT_FALSE(testing_support::Exists(mine));
  EXPECT_TRUE(testing_support::Exists(theirs));
}

TEST(DeliverPending, AReportIsNeverSentTwice) {
  TempDir tmp;
  for (int i = 1; i <= 10; ++i) report(tmp, i);
  // One held by another sender is left to it.
  const int held = ::open(tmp.Sub(reportName(5)).c_str(), O_RDONLY);
  // flock locks belong to the open file description, so this one conflicts with the descriptor
  // DeliverPending opens, although both are in the same process.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Service service;
  auto slowPost = [&service, post = service.post()](std::string_view envelope) {
    // The wait keeps each report locked for longer, so that the two deliveries overlap.
    std::this_thread::sleep_for(5ms);
    return post(envelope);
  };
  std::thread other([&] { DeliverPending(tmp.Path(), slowPost); });
  DeliverPending(tmp.Path(), slowPost);
  other.join();
  const std::set<std::string> distinct(service.received.begin(), service.received.end());
  EXPECT_EQ(distinct.size(), service.received.size());
  // Ten reports less the held one: a thread that meets a report locked by the other skips it, and
  // the holder sends it.
  EXPECT_EQ(service.received.size(), 9u);
  EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{reportName(5)});
  ::close(held);
}

}  // namespace
}  // namespace observability
