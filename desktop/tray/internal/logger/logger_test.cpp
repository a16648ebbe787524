#include "logger/logger.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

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

TEST_F(LoggerFile, LineFeedOnlyWhenMissing) {
  Line("first");
  Line("second\n");
  Line("middle\nrest");
  std::regex want(
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} first\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} second\n"
      "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} middle\nrest\n");
  EXPECT_TRUE(std::regex_match(Contents(), want)) << Contents();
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
