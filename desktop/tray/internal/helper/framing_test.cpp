/*
 * Checks that framing survives a round trip and that malformed input is refused whole.
 */
#include <gtest/gtest.h>

#include "helper/helper.h"

namespace helper {
namespace {

TEST(Framing, RoundTripsAnyBytes) {
  // The explicit length keeps the bytes after the embedded NUL.
  const std::string binary("a\0b,c:d\n", 8);
  const std::string encoded = Encode({"", "hello", binary, std::string(70000, 'x')});
  EXPECT_TRUE(encoded.starts_with("0:,5:hello,8:"));
  auto fields = Decode(encoded);
  ASSERT_TRUE(fields.has_value());
  EXPECT_EQ(*fields, (std::vector<std::string>{"", "hello", binary, std::string(70000, 'x')}));
  EXPECT_EQ(Decode(""), std::vector<std::string>{});
}

TEST(Framing, RefusesAnythingButWholeNetstrings) {
  // The last length is 2^64 + 1; if it wrapped to 1, the field would look valid.
  for (const char* bad : {"5:hell,", "5:hello", "5:hello;", ":hello,", "x:a,", "-1:a,",
                          "99999999999:a,", "3:abc,garbage", "18446744073709551617:a,"}) {
    EXPECT_FALSE(Decode(bad).has_value()) << bad;
  }
}

}  // namespace
}  // namespace helper
