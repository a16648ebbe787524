#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace logger {
namespace {

using testing_support::ReadFile;
using testing_support::ScopedEnv;
using testing_support::TempDir;
using testing_support::WriteFile;

TEST(Header, LocalTimeWithAndWithoutMicroseconds) {
  ScopedEnv tz("TZ", "UTC");
  tzset();
  // 2025-03-07 14:05:09.123456 UTC
  EXPECT_EQ(Header(1741356309, 123456, true), "2025/03/07 14:05:09.123456 ");
  EXPECT_EQ(Header(1741356309, 123456, false), "2025/03/07 14:05:09 ");
  ScopedEnv berlin("TZ", "Europe/Berlin");
  tzset();
  EXPECT_EQ(Header(1741356309, 7, true), "2025/03/07 15:05:09.000007 ");
}

class LoggerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(dir_.Sub("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(fd_, 0);
    SetOutput(fd_, true);
  }
  void TearDown() override { SetOutput(STDERR_FILENO, false); }
  std::string Contents() { return ReadFile(dir_.Sub("log")); }

  TempDir dir_;
  int fd_ = -1;
};

TEST_F(LoggerFile, LineFeedOnlyWhenMissingAndNoLineCanBeForged) {
  Line("first");
  Line("second\n");
  Line("middle\n2026/01/01 00:00:00.000000 forged");
  std::regex want(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} first\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} second\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} middle\\\\n2026/01/01 "
      "00:00:00.000000 forged\n");
  EXPECT_TRUE(std::regex_match(Contents(), want)) << Contents();
}

TEST(Escape, ControlCharactersBecomeVisible) {
  struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"plain text, ünïcödé", "plain text, ünïcödé"},
      {"a\nb\rc\td", "a\\nb\\rc\\td"},
      {"one trailing feed\n", "one trailing feed"},
      {"two\n\n", "two\\n"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {"next\xc2\x85line", "next\\u0085line"},  // U+0085, a line break to some viewers
      {"\xc2\xa0kept", "\xc2\xa0kept"},         // U+00A0 is no control
  };
  for (const auto& c : cases) EXPECT_EQ(Escape(c.in), c.want) << c.in;
}

TEST(Clip, CutsLongTextOnACharacterBoundary) {
  EXPECT_EQ(Clip("short", 256), "short");
  EXPECT_EQ(Clip(std::string(300, 'x'), 256), std::string(256, 'x') + "...");
  // "é" is two bytes; a cut after 3 bytes would split the second one.
  EXPECT_EQ(Clip("ééé", 3), "é...");
}

TEST(Limiter, TenLikeLinesAMinuteThenOneSummary) {
  Limiter limiter;
  std::vector<std::string> written;
  auto admit = [&](std::string_view key, std::string_view message, long long ms) {
    for (auto& line : limiter.Admit(key, message, ms)) written.push_back(line);
  };
  for (int i = 0; i < 1000; ++i) admit("no item", fmt::format("no item {}", i), i);
  admit("other", "other 1", 1000);  // another key has its own count
  EXPECT_EQ(written.size(), 11u);
  EXPECT_EQ(written[9], "no item 9");
  EXPECT_EQ(written[10], "other 1");
  // The next minute begins with the count of what was left out.
  admit("no item", "no item again", 60'000);
  ASSERT_EQ(written.size(), 13u);
  EXPECT_EQ(written[11], "no item ... (990 more)");
  EXPECT_EQ(written[12], "no item again");
  admit("no item", "quiet minute", 200'000);
  EXPECT_EQ(written.back(), "quiet minute");  // nothing was left out
  EXPECT_EQ(written.size(), 14u);
}

TEST(Post, LinesFromAThreadThatMustNotWaitArriveInOrder) {
  TempDir dir;
  int fd = ::open(dir.Sub("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  SetOutput(fd, false);
  for (int i = 0; i < 50; ++i) Post(fmt::format("posted {}", i));
  EXPECT_TRUE(testing_support::WaitUntil(
      [&] { return ReadFile(dir.Sub("log")).find("posted 49\n") != std::string::npos; }));
  SetOutput(STDERR_FILENO, false);
  std::istringstream in(ReadFile(dir.Sub("log")));
  int expected = 0;
  for (std::string line; std::getline(in, line); ++expected)
    EXPECT_TRUE(line.ends_with(fmt::format(" posted {}", expected))) << line;
  EXPECT_EQ(expected, 50);
}

TEST(Rotation, TheFullLogMovesAsideAndANewOneStarts) {
  TempDir dir;
  const std::string path = dir.Sub("tray.log");
  WriteFile(path, std::string(90, 'o') + "\n", 0640);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SetOutput(fd, false, {.Path = path, .MaxBytes = 100});
  Line("crosses the limit");  // 91 + 38 bytes: past 100, so the file moves aside
  Line("in the new file");
  for (int i = 0; i < 10; ++i) Log("filler {}", i);
  SetOutput(STDERR_FILENO, false);

  // Lines are 29 to 38 bytes: the files turn over after "crosses the limit",
  // "filler 2" and "filler 6", and each holds at most the limit plus a line.
  const std::string current = ReadFile(path), previous = ReadFile(path + ".1");
  EXPECT_EQ(previous.find("filler 3"), 20u) << previous;
  EXPECT_TRUE(previous.ends_with(" filler 6\n")) << previous;
  EXPECT_EQ(current.find("filler 7"), 20u) << current;
  EXPECT_TRUE(current.ends_with(" filler 9\n")) << current;
  EXPECT_LE(previous.size(), 100u + 29u);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);  // the new file keeps the mode
}

TEST(Rotation, WhatOtherProcessesWriteCountsAndTheirRotationIsFollowed) {
  TempDir dir;
  const std::string path = dir.Sub("tray.log");
  WriteFile(path, "the story so far\n", 0600);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SetOutput(fd, false, {.Path = path, .MaxBytes = 100});
  // Another copy's lines take the file near the limit; ours goes past it.
  WriteFile(path, "the story so far\n" + std::string(70, 'o') + "\n");
  Line("past the limit");
  EXPECT_TRUE(ReadFile(path + ".1").starts_with("the story so far\n"));
  EXPECT_TRUE(ReadFile(path + ".1").ends_with(" past the limit\n"));

  // Another copy moves the log aside itself and starts a fresh one: our
  // lines follow the name, and the previous log stays where it went.
  Line(std::string(70, 'p'));
  ASSERT_EQ(::rename(path.c_str(), (path + ".1").c_str()), 0);
  WriteFile(path, "another copy's fresh log\n");
  Line("in the fresh log");
  SetOutput(STDERR_FILENO, false);
  EXPECT_TRUE(ReadFile(path + ".1").ends_with(std::string(70, 'p') + "\n"));
  EXPECT_TRUE(ReadFile(path).starts_with("another copy's fresh log\n"));
  EXPECT_TRUE(ReadFile(path).ends_with(" in the fresh log\n")) << ReadFile(path);
}

TEST(Rotation, AFailedRotationKeepsTheLogAndTriesAgain) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small file system";
  TempDir dir;
  // Three inodes: the root, the log and a filler; nothing new can be made.
  if (::mount("tmpfs", dir.Path().c_str(), "tmpfs", 0, "size=1m,nr_inodes=3") != 0)
    GTEST_SKIP() << "can't mount tmpfs here: " << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir.Path()};
  const std::string path = dir.Sub("tray.log");
  WriteFile(dir.Sub("filler"), "x");
  WriteFile(path, std::string(90, 'o') + "\n", 0600);
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  SetOutput(fd, false, {.Path = path, .MaxBytes = 100});
  Line("past the limit, no inode");
  Line("still in the same file");
  // Nothing moved: the log keeps its name and every line.
  EXPECT_FALSE(testing_support::Exists(path + ".1"));
  EXPECT_NE(ReadFile(path).find(" still in the same file\n"), std::string::npos);

  // Once an inode is free again, the next line past the size rotates.
  ASSERT_EQ(::unlink(dir.Sub("filler").c_str()), 0);
  Line("rotates now");
  Line("in the new file");
  SetOutput(STDERR_FILENO, false);
  const std::string previous = ReadFile(path + ".1"), current = ReadFile(path);
  EXPECT_NE(previous.find(" still in the same file\n"), std::string::npos) << previous;
  EXPECT_TRUE(previous.ends_with(" rotates now\n")) << previous;
  EXPECT_TRUE(current.ends_with(" in the new file\n")) << current;
  EXPECT_EQ(current.find("rotates"), std::string::npos) << current;
}

TEST_F(LoggerFile, FormatsArguments) {
  Log("open {} failed: {}", "https://x/?a=1", "boom");
  EXPECT_NE(Contents().find(" open https://x/?a=1 failed: boom\n"), std::string::npos);
}

TEST_F(LoggerFile, LinesFromManyThreadsNeverInterleave) {
  constexpr int kThreads = 8;
  constexpr int kLines = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long lines make a torn write likely if writes were not whole.
      std::string payload(300, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; ++i) Log("t{} {} {}", t, i, payload);
    });
  }
  for (auto& th : threads) th.join();
  std::istringstream in(Contents());
  std::string line;
  int count = 0;
  std::regex shape(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} t(\\d) \\d+ ([a-h])\\2{299}");
  while (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, shape)) << line.substr(0, 80);
    EXPECT_EQ(m[2].str()[0], 'a' + std::stoi(m[1].str()));
    ++count;
  }
  EXPECT_EQ(count, kThreads * kLines);
}

TEST(LoggerFailure, AFailedWriteLosesOnlyThatLine) {
  TempDir dir;
  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  SetOutput(full, true);
  Line("lost");  // ENOSPC: dropped, nothing else happens
  int fd = ::open(dir.Sub("log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  SetOutput(fd, false);
  Line("kept");
  SetOutput(STDERR_FILENO, false);
  std::string contents = ReadFile(dir.Sub("log"));
  EXPECT_TRUE(
      std::regex_match(contents, std::regex("\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d kept\n")))
      << contents;
}

}  // namespace
}  // namespace logger
