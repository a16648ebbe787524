#include "observability/dsn.h"

#include <gtest/gtest.h>

namespace observability {
namespace {

TEST(ParseDSN, ValidForms) {
  struct {
    const char* dsn;
    const char* envelope;
    const char* key;
  } cases[] = {
      {"https://abc@o1.ingest.example/42", "https://o1.ingest.example:443/api/42/envelope/", "abc"},
      {"http://abc@127.0.0.1:9000/7", "http://127.0.0.1:9000/api/7/envelope/", "abc"},
      {"https://abc:oldsecret@host.example/prefix/deeper/99/",
       "https://host.example:443/prefix/deeper/api/99/envelope/", "abc"},
      {"http://key@host.example/5", "http://host.example:80/api/5/envelope/", "key"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDSN(c.dsn);
    ASSERT_TRUE(dsn.has_value()) << c.dsn << ": " << dsn.error().Message();
    EXPECT_EQ(dsn->EnvelopeURL(), c.envelope);
    EXPECT_EQ(dsn->PublicKey, c.key);
  }
}

TEST(ParseDSN, FaultsAreNamedWithoutTheDSN) {
  struct {
    const char* dsn;
    const char* error;
  } cases[] = {
      {"ftp://SECRETKEY@host.example/1", "dsn: invalid scheme"},
      {"SECRETKEY@host.example/1", "dsn: invalid scheme"},
      {"https://host.example/1", "dsn: empty username"},
      {"https://SECRETKEY@/1", "dsn: empty host"},
      {"https://SECRETKEY@host.example:99999/1", "dsn: invalid port"},
      {"https://SECRETKEY@host.example:port/1", "dsn: invalid port"},
      {"https://SECRETKEY@host.example/", "dsn: empty project id"},
      {"https://SECRETKEY@host.example", "dsn: empty project id"},
      {"https://SECRET\r\nKEY@host.example/1", "dsn: control character or blank in the DSN"},
      {"https://SECRETKEY:sec ret@host.example/1", "dsn: control character or blank in the DSN"},
      {"https://SECRETKEY@host.example/1\t", "dsn: control character or blank in the DSN"},
      {"https://SECRETKEY@host.example/pre\x7f/1", "dsn: control character or blank in the DSN"},
  };
  for (const auto& c : cases) {
    auto dsn = ParseDSN(c.dsn);
    ASSERT_FALSE(dsn.has_value()) << c.dsn;
    EXPECT_EQ(dsn.error().Message(), c.error) << c.dsn;
  }
  auto bad = ParseDSN("https://SECRETKEY@ho st/1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().Message().starts_with("dsn: ")) << bad.error().Message();
  EXPECT_EQ(bad.error().Message().find("SECRETKEY"), std::string::npos);
}

}  // namespace
}  // namespace observability
