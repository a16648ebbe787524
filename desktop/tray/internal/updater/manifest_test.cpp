/*
 * Runs the manifest decoder, the streaming reader, the download choice and the URL rule on literal
 * inputs, without network or files. The reader tests go through readInPieces, which cuts a body
 * into chunks of a chosen size, so the same text can be split at different points.
 */
#include "updater/manifest.h"

#include <gtest/gtest.h>

namespace updater {
namespace {

// The "version" inside "other" is a number, yet it neither fails nor replaces "v1.4.0", because
// only keys of the root object select a field. The null entry shows up as an empty string rather
// than being dropped.
TEST(DecodeManifest, FieldsAndKeyMatching) {
  auto m = DecodeManifest(R"({"Version":"v1.4.0","DOWNLOAD_URL":"u0","release_notes_url":"rn",
                              "downloads":{"linux-amd64":"u1","linux":null},"other":[1,{"version":2}]})");
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Version, "v1.4.0");
  EXPECT_EQ(m->DownloadURL, "u0");
  EXPECT_EQ(m->ReleaseNotesURL, "rn");
  EXPECT_EQ(m->Downloads,
            (std::map<std::string, std::string>{{"linux-amd64", "u1"}, {"linux", ""}}));
}

// "VERSION" matches only in the pass that ignores case, but reaches the same field as "version"
// and so overwrites it.
TEST(DecodeManifest, LaterKeysWinAndNullLeavesAFieldAsItIs) {
  auto m =
      DecodeManifest(R"({"version":"1","VERSION":"2","download_url":"a","download_url":null})");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Version, "2");
  EXPECT_EQ(m->DownloadURL, "a");
  auto empty = DecodeManifest("null");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->Version, "");
}

// The list mixes well-formed JSON of the wrong shape with text that ends early or does not parse;
// both kinds must carry the same prefix.
TEST(DecodeManifest, WrongTypesAndBadJsonAreErrors) {
  for (const char* json :
       {R"({"version":1.4})", R"({"version":true})", R"({"version":{}})", R"({"downloads":"x"})",
        R"({"downloads":[]})", R"({"downloads":{"linux":5}})", R"({"downloads":{"linux":{}}})",
        "[]", "\"v1\"", "42", "", "{", R"({"version":"1.0")", "nul", "]"}) {
    auto m = DecodeManifest(json);
    ASSERT_FALSE(m.has_value()) << json;
    EXPECT_TRUE(m.error().Message().starts_with("decode update manifest: ")) << m.error().Message();
    // A message has to stay on one line, parser errors included.
    EXPECT_EQ(m.error().Message().find('\n'), std::string::npos);
  }
  EXPECT_EQ(DecodeManifest(R"({"version":1})").error().Message(),
            "decode update manifest: \"version\" is a number, not a string");
}

// Mimics a caller of the reader: feed until Stop or an error, then Finish. piece must be above
// zero or the loop never advances, and stopped is only ever set to true, so the caller starts it
// at false.
std::expected<Manifest, errors::Error> readInPieces(const std::string& body, size_t piece,
                                                    bool* stopped = nullptr) {
  ManifestReader reader;
  for (size_t i = 0; i < body.size(); i += piece) {
    auto flow = reader.Feed(std::string_view(body).substr(i, piece));
    if (!flow) return std::unexpected(flow.error());
    if (*flow == httpclient::Flow::Stop) {
      if (stopped) *stopped = true;
      break;
    }
  }
  return reader.Finish();
}

TEST(ManifestReader, StopsAtTheEndOfTheFirstValue) {
  // The string holds escaped quotes around a brace, so a reader that lost track of strings or
  // escapes would end the value too soon.
  const std::string manifest = R"(  {"version":"1.4.0","x":"a \"}\" b","y":[{}]})";
  // Size 1 splits every escape pair across two calls, while 1000 puts the value and its tail in
  // one chunk.
  for (size_t piece : {1u, 3u, 1000u}) {
    for (const std::string& tail :
         {std::string(""), std::string("garbage {"), std::string(" {} []")}) {
      bool stopped = false;
      auto m = readInPieces(manifest + tail, piece, &stopped);
      ASSERT_TRUE(m.has_value()) << m.error().Message();
      EXPECT_EQ(m->Version, "1.4.0");
      EXPECT_TRUE(stopped);
    }
  }
  // The first piece is exactly "null", which is not yet known to be complete; the space that opens
  // the second piece ends it.
  auto null = readInPieces("null trailing", 4);
  ASSERT_TRUE(null.has_value());
}

TEST(ManifestReader, RefusesOversizedAndDeeplyNestedInput) {
  // The string is never closed and its 12 leading characters push the body past the limit, so the
  // size check must fire before any decoding.
  auto big = readInPieces("{\"version\":\"" + std::string(ManifestReader::kMaxBytes, '1'), 16384);
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().Message(), "update manifest too large");
  // One space over the limit: the last byte alone causes the refusal.
  auto spaces = readInPieces(std::string(ManifestReader::kMaxBytes + 1, ' '), 16384);
  ASSERT_FALSE(spaces.has_value());
  EXPECT_EQ(spaces.error().Message(), "update manifest too large");
  // The 257th bracket already exceeds kMaxDepth, so the error comes within the first piece.
  auto deep = readInPieces(std::string(100000, '['), 16384);
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().Message(), "decode update manifest: nested too deeply");
}

// The empty "linux-amd64" entry must fall through to "linux", and an unknown architecture to the
// entry for its system. An empty manifest gives an empty string, not an error.
TEST(ChooseDownload, PlatformThenOSThenDefault) {
  Manifest m;
  m.DownloadURL = "u0";
  m.Downloads = {{"linux-amd64", ""}, {"linux", "u1"}, {"freebsd", "f1"}, {"freebsd-arm64", "f2"}};
  EXPECT_EQ(ChooseDownload(m, "linux", "amd64"), "u1");
  EXPECT_EQ(ChooseDownload(m, "freebsd", "arm64"), "f2");
  EXPECT_EQ(ChooseDownload(m, "freebsd", "riscv"), "f1");
  EXPECT_EQ(ChooseDownload(m, "darwin", "arm64"), "u0");
  EXPECT_EQ(ChooseDownload(Manifest{}, "linux", "amd64"), "");
}

// An empty refusal means the URL is accepted. The cases cover upper-case schemes, non-ASCII bytes,
// option-like text with a leading dash, and "https:" without slashes or without a host.
TEST(RefuseDownload, OnlyAbsoluteWebURLsWithAHostAndNoBlanks) {
  struct {
    std::string url;
    bool allowHttp;
    std::optional<std::string> refusal;
  } cases[] = {
      {"https://dl.example/t-1.4.0.tar.gz", false, std::nullopt},
      {"HTTPS://dl.example/x", false, std::nullopt},
      {"https://dl.example:8443/ünï?a=1#b", false, std::nullopt},
      {"http://dl.example/x", true, std::nullopt},
      {"http://dl.example/x", false, "scheme \"http\""},
      {"file:///etc/passwd", true, "scheme \"file\""},
      {"smb://host/share/run.desktop", false, "scheme \"smb\""},
      {"javascript:alert(1)", false, "scheme \"javascript\""},
      {"--manual", false, "no scheme"},
      {"-https://x", false, "no scheme"},
      {"/usr/bin/x", false, "no scheme"},
      {"dl.example/x", false, "no scheme"},
      {"", false, "no scheme"},
      {"https:dl.example/x", false, "malformed \"https\" URL"},
      {"https:///etc/passwd", false, "malformed \"https\" URL"},
      {"https://", false, "malformed \"https\" URL"},
      {"https://dl.example/a b", false, "malformed \"https\" URL"},
      {"https://dl.example/a\tb", false, "malformed \"https\" URL"},
      {"https://dl.example/\n--x", false, "malformed \"https\" URL"},
      {"https://dl.example/\x7f", false, "malformed \"https\" URL"},
  };
  for (const auto& c : cases) EXPECT_EQ(RefuseDownload(c.url, c.allowHttp), c.refusal) << c.url;
}

}  // namespace
}  // namespace updater
