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
  for (const auto& e : std::filesystem::directory_iterator(dir, ec))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

// A report file as the crash path names them: the time first.
std::string report(const TempDir& tmp, int second, const std::string& body = "envelope") {
  const std::string path = tmp.Sub(std::to_string(1700000000 + second) + "-id.envelope");
  WriteFile(path, body + " " + std::to_string(second), 0600);
  return path;
}

// Records what it is handed and answers as told.
struct Service {
  std::mutex mu;
  std::vector<std::string> received;
  std::expected<long, errors::Error> answer = 200;
  PostEnvelope post() {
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
  ASSERT_TRUE(StorePending("the envelope", 12, "0123456789abcdef0123456789abcdef"));
  const auto files = names(dir);
  ASSERT_EQ(files.size(), 1u);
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
  } cases[] = {
      {200, true},  {202, true},
      {400, true},  {413, true},
      {429, false}, {500, false},
      {503, false}, {std::unexpected(errors::Error("connection refused")), false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    const std::string path = report(tmp, 1);
    Service service;
    service.answer = c.answer;
    const int sent = DeliverPending(tmp.Path(), service.post());
    EXPECT_EQ(service.received, std::vector<std::string>{"envelope 1"});
    EXPECT_EQ(testing_support::Exists(path), !c.removed)
        << (c.answer ? std::to_string(*c.answer) : c.answer.error().Message());
    EXPECT_EQ(sent, c.removed ? 1 : 0);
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
  EXPECT_EQ(down.received.size(), 1u);
  EXPECT_EQ(names(tmp.Path()).size(), 3u);
}

TEST(DeliverPending, LimitsDropTheOldestTheTooOldAndTheTooLarge) {
  TempDir tmp;
  for (int i = 1; i <= 12; ++i) report(tmp, i);
  const std::string large = report(tmp, 20, std::string(300 * 1024, 'x'));
  const std::string old = report(tmp, 21);
  const timeval eightDaysAgo[2] = {{::time(nullptr) - 8 * 86400, 0},
                                   {::time(nullptr) - 8 * 86400, 0}};
  ASSERT_EQ(::utimes(old.c_str(), eightDaysAgo), 0);
  // Not ours to touch: other names, and links.
  WriteFile(tmp.Sub("notes.txt"), "keep");
  ASSERT_EQ(::symlink(tmp.Sub("notes.txt").c_str(), tmp.Sub("1700000000-link.envelope").c_str()),
            0);
  Service service;
  EXPECT_EQ(DeliverPending(tmp.Path(), service.post()), 10);
  ASSERT_EQ(service.received.size(), 10u);
  EXPECT_EQ(service.received.front(), "envelope 3");
  EXPECT_EQ(service.received.back(), "envelope 12");
  EXPECT_EQ(names(tmp.Path()), (std::vector<std::string>{"1700000000-link.envelope", "notes.txt"}));
}

TEST(DeliverPending, AReportIsNeverSentTwice) {
  TempDir tmp;
  for (int i = 1; i <= 10; ++i) report(tmp, i);
  // One held by another sender is left to it.
  const int held = ::open(tmp.Sub("1700000005-id.envelope").c_str(), O_RDONLY);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  Service service;
  auto slowPost = [&service, post = service.post()](std::string_view envelope) {
    std::this_thread::sleep_for(5ms);
    return post(envelope);
  };
  std::thread other([&] { DeliverPending(tmp.Path(), slowPost); });
  DeliverPending(tmp.Path(), slowPost);
  other.join();
  const std::set<std::string> distinct(service.received.begin(), service.received.end());
  EXPECT_EQ(distinct.size(), service.received.size());
  EXPECT_EQ(service.received.size(), 9u);
  EXPECT_EQ(names(tmp.Path()), std::vector<std::string>{"1700000005-id.envelope"});
  ::close(held);
}

}  // namespace
}  // namespace observability
