#include "observability/event.h"

#include <gtest/gtest.h>

#include <regex>
#include <stdexcept>

namespace observability {
namespace {

template <typename T>
std::exception_ptr thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

const EventContext kContext{.Release = "v1.3.8", .Environment = "staging"};

TEST(CrashEvent, CommonFields) {
  auto event = CrashEvent(thrown(std::runtime_error("boom")), kContext);
  EXPECT_TRUE(std::regex_match(event["event_id"].get<std::string>(), std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(event["level"], "fatal");
  EXPECT_EQ(event["platform"], "native");
  EXPECT_EQ(event["release"], "v1.3.8");
  EXPECT_EQ(event["environment"], "staging");
  EXPECT_TRUE(std::regex_match(event["timestamp"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
  EXPECT_NE(CrashEvent(thrown(1), kContext)["event_id"], event["event_id"]);
}

TEST(CrashEvent, ExceptionsWithTheirNestedChainInnermostFirst) {
  std::exception_ptr crash;
  try {
    try {
      throw std::invalid_argument("inner cause");
    } catch (...) {
      std::throw_with_nested(std::runtime_error("outer failure"));
    }
  } catch (...) {
    crash = std::current_exception();
  }
  auto values = CrashEvent(crash, kContext)["exception"]["values"];
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(values[0]["type"], "std::invalid_argument");
  EXPECT_EQ(values[0]["value"], "inner cause");
  EXPECT_EQ(values[1]["value"], "outer failure");
  EXPECT_NE(values[1]["type"].get<std::string>().find("std::runtime_error"), std::string::npos);
  EXPECT_EQ(values[1]["mechanism"]["handled"], false);
}

TEST(CrashEvent, TextsAndOtherValuesAreMessages) {
  EXPECT_EQ(CrashEvent(thrown("plain text"), kContext)["message"]["formatted"], "plain text");
  EXPECT_EQ(CrashEvent(thrown(std::string("a string")), kContext)["message"]["formatted"],
            "a string");
  EXPECT_EQ(CrashEvent(thrown(42), kContext)["message"]["formatted"],
            "crash with a value of type int");
  EXPECT_FALSE(CrashEvent(thrown(42), kContext).contains("exception"));
}

TEST(Envelope, HeaderItemHeaderAndPayload) {
  auto event = CrashEvent(thrown(std::string("bad \xff utf8")), kContext);
  std::string envelope = Envelope(event);
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t nl; (nl = envelope.find('\n', start)) != std::string::npos; start = nl + 1)
    lines.push_back(envelope.substr(start, nl - start));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(start, envelope.size());
  auto header = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(header["event_id"], event["event_id"]);
  auto item = nlohmann::json::parse(lines[1]);
  EXPECT_EQ(item["type"], "event");
  EXPECT_EQ(item["length"], lines[2].size());
  EXPECT_EQ(nlohmann::json::parse(lines[2])["level"], "fatal");
}

}  // namespace
}  // namespace observability
