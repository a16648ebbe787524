/*
 * Checks that DescribeException turns a nested std::exception into links, innermost first, and
 * turns other thrown values, or a null exception_ptr, into a message with no links.
 */
#include "observability/exception_chain.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace observability {
namespace {

// Taking the value by copy makes a string literal decay, so T is const char* in the text case and
// a pointer is thrown.
template <typename T>
std::exception_ptr thrown(T value) {
  try {
    throw value;
  } catch (...) {
    return std::current_exception();
  }
}

TEST(DescribeException, NestedChainInnermostFirst) {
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
  const ExceptionChain chain = DescribeException(crash);
  ASSERT_EQ(chain.Links.size(), 2u);
  EXPECT_EQ(chain.Links[0].Type, "std::invalid_argument");
  EXPECT_EQ(chain.Links[0].Value, "inner cause");
  // std::throw_with_nested throws an unspecified type derived from both std::runtime_error and
  // std::nested_exception, so the test looks for the name inside the type instead of comparing it
  // whole.
  EXPECT_NE(chain.Links[1].Type.find("std::runtime_error"), std::string::npos);
  EXPECT_EQ(chain.Links[1].Value, "outer failure");
  const auto values = chain.Values();
  ASSERT_EQ(values.size(), 2u);
  EXPECT_STREQ(values[0].Value, "inner cause");
}

TEST(DescribeException, TextsOtherValuesAndNoExceptionAreMessages) {
  struct {
    std::exception_ptr crash;
    const char* message;
  } cases[] = {
      {thrown("plain text"), "plain text"},
      {thrown(std::string("a string")), "a string"},
      {thrown(42), "crash with a value of type int"},
      {nullptr, "terminate called without an active exception"},
  };
  for (const auto& c : cases) {
    const ExceptionChain chain = DescribeException(c.crash);
    EXPECT_TRUE(chain.Links.empty());
    EXPECT_EQ(chain.Message, c.message);
  }
}

}  // namespace
}  // namespace observability
