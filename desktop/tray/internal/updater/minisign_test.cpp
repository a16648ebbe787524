// minisign's files as its tool writes them, and the verdict on a manifest:
// the fixtures were made with Debian's minisign 0.11 (public keys and
// signatures only; no secret key is kept).
#include <gtest/gtest.h>

#include <mutex>

#include "testing/http_server.h"
#include "updater/minisign.h"
#include "updater/signature.h"
#include "updater/updater.h"

namespace updater {
namespace {

// The public key whose ID the three fixtures below carry, so VerifyManifest picks it for them.
constexpr const char* kKey = "RWQ14kIWIul5pX/YUvxr+7MeBLmhwf25xgv6VBUcWgqCsgFTYxHYRJ8w";
// A well-formed key with another ID, which signed none of the fixtures. It serves as the second
// configured key and, alone, as a set that lacks the signer.
constexpr const char* kOtherKey = "RWTqGhCCnedehrpF1KCzp2klnD9pmY4TbpvdBhepccsl3A+whnnr5Dbd";
// The exact bytes that were signed, final line feed included: change one character and the
// fixtures stop verifying. Its 1.4.0 is also newer than the v1.3.8 that the fetch test passes as
// current.
constexpr const char* kBody = "{\"version\":\"1.4.0\"}\n";
// Must equal the timestamp written in the trusted comments of kHashed and kLegacy, since the tests
// compare it with what the parser and the verifier give back.
constexpr int64_t kSignedAt = 1797574224;
// minisign -S (prehashed), minisign -S -l (legacy), and a comment without a time.
const std::string kHashed =
    "untrusted comment: signature from minisign secret key\n"
    "RUQ14kIWIul5pd6QESZGBGMqJ4ZsbH6Bvs6281J+jjCX4qtHxNVSI6NktsedtjSQpzUfHVnGcfu3Y9DlEBRYNUsKhhe8W6"
    "3FkQ0=\n"
    "trusted comment: timestamp:1797574224\tfile:latest.json\thashed\n"
    "xjtr3trGBRjBFy6mU61MZ6aHqrLzYxFZpdmdFJnCrgWtf8avmmOcdR9KaSMe/zr5ojBYsWZ1xaabukRVgjYCDA==\n";
// Signed over the body itself and not its hash, so it takes the other branch in VerifyManifest.
// Key ID and time are those of kHashed.
const std::string kLegacy =
    "untrusted comment: signature from minisign secret key\n"
    "RWQ14kIWIul5pZ+G8hvy08NeJml3B7A44jVj7kNu/nnwmqL6MRuw8A7eYNrxAKAeKad55CJHnsPwsHvxAVh9rame+yI98i"
    "uRuAg=\n"
    "trusted comment: timestamp:1797574224\tfile:latest.json\n"
    "AbAn6PhzSc2R9Uilr/NcEKijmYO2Vw3qXBNkJs6Z+BLC4AREH/3xY3c92PVkKOMSzc3qoQiO4V/qSSffbmF4Cw==\n";
// The signature line is the one in kHashed; the trusted comment and the global signature over it
// differ. Both signature checks therefore pass, and the refusal comes from the absent timestamp.
const std::string kNoTime =
    "untrusted comment: signature from minisign secret key\n"
    "RUQ14kIWIul5pd6QESZGBGMqJ4ZsbH6Bvs6281J+jjCX4qtHxNVSI6NktsedtjSQpzUfHVnGcfu3Y9DlEBRYNUsKhhe8W6"
    "3FkQ0=\n"
    "trusted comment: no time here\n"
    "I5JAfqsopAkRq5CaPwh0obuvUnT+M9S0/5nUIBG+Xq064LUnYMk6Akki82apkGGbK1sQknFaytZ8A4Kq3jAAAw==\n";

// Changes the first occurrence in a copy, so the shared fixture stays as it is. The text looked
// for must be present: find would otherwise give npos and replace would throw std::out_of_range.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

TEST(Minisign, KeysAndTheirIdsAsMinisignPrintsThem) {
  auto key = ParsePublicKey(kKey);
  ASSERT_TRUE(key.has_value()) << key.error();
  EXPECT_EQ(KeyIDText(key->ID), "A579E9221642E235");
  EXPECT_EQ(KeyIDText(ParsePublicKey(kOtherKey)->ID), "865EE79D82101AEA");
  // Ways to spoil kKey: empty, cut off, one character short, a padding sign added, a different
  // prefix, and a character outside the base64 alphabet.
  for (const char* bad : {"", "RWQ14kIWIul5pX", "RWQ14kIWIul5pX/YUvxr+7MeBLmhwf25xgv6VBUcWgqCsgFTYxHYRJ8",
                          "RWQ14kIWIul5pX/YUvxr+7MeBLmhwf25xgv6VBUcWgqCsgFTYxHYRJ8w=",
                          "RUQ14kIWIul5pX/YUvxr+7MeBLmhwf25xgv6VBUcWgqCsgFTYxHYRJ8w",
                          "RWQ14kIWIul5pX/YUvxr+7MeBLmhwf25xgv6VBUcWgqCsgFTYxHYRJ8*"})
    EXPECT_FALSE(ParsePublicKey(bad).has_value()) << bad;
  // The blank after the comma is trimmed before the second key is parsed.
  auto two = ParseTrustedKeys(std::string(kKey) + ", " + kOtherKey);
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  EXPECT_EQ(two->size(), 2u);
  // Three copies of one valid key: entries are counted as written, without merging duplicates, so
  // the limit of two is exceeded.
  EXPECT_FALSE(ParseTrustedKeys(std::string(kKey) + "," + kKey + "," + kKey).has_value());
}

TEST(Minisign, SignatureFilesAreReadStrictly) {
  auto hashed = ParseSignature(kHashed);
  ASSERT_TRUE(hashed.has_value()) << hashed.error();
  EXPECT_TRUE(hashed->Prehashed);
  EXPECT_EQ(KeyIDText(hashed->ID), "A579E9221642E235");
  EXPECT_EQ(hashed->TrustedComment, "timestamp:1797574224\tfile:latest.json\thashed");
  EXPECT_EQ(SignedTimestamp(hashed->TrustedComment), kSignedAt);
  EXPECT_FALSE(ParseSignature(kLegacy)->Prehashed);
  // CRLF line ends and a missing last one are still minisign's file.
  std::string crlf;
  for (char c : kHashed) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(ParseSignature(crlf).has_value());
  EXPECT_TRUE(ParseSignature(kHashed.substr(0, kHashed.size() - 1)).has_value());

  // Offsets where the second and third lines begin. The swapped case is put together from them as
  // line one, line three, line two, line four.
  const size_t second = kHashed.find('\n') + 1, third = kHashed.find('\n', second) + 1;
  // For "three lines", the backward search starts at size() - 2 to step over the closing line
  // feed, and so finds the one that ends line three. For "oversize", 4096 line feeds are added to
  // a text that isn't empty, which takes the total past kMaxSignatureBytes.
  struct {
    const char* what;
    std::string text;
  } bad[] = {
      {"empty", ""},
      {"three lines", kHashed.substr(0, kHashed.rfind('\n', kHashed.size() - 2) + 1)},
      {"lines swapped",
       kHashed.substr(0, second) + kHashed.substr(third, kHashed.find('\n', third) + 1 - third) +
           kHashed.substr(second, third - second) +
           kHashed.substr(kHashed.find('\n', third) + 1)},
      {"no untrusted comment", replaced(kHashed, "untrusted comment:", "comment:")},
      {"an unknown algorithm", replaced(kHashed, "RUQ14", "RXQ14")},
      {"a signature too short", replaced(kHashed, "3FkQ0=\n", "3Fk\n")},
      {"a broken global line", replaced(kHashed, "CDA==", "C*A==")},
      {"more after it", kHashed + "extra\n"},
      {"oversize", kHashed + std::string(kMaxSignatureBytes, '\n')},
  };
  for (const auto& b : bad) EXPECT_FALSE(ParseSignature(b.text).has_value()) << b.what;
  // A number must follow, without a sign and with nothing after it in its field, and the timestamp
  // must be the first field: the last text has a well-formed one in second place.
  for (const char* comment : {"", "timestamp:", "timestamp:-5", "timestamp:12x", "file:x\ttimestamp:5"})
    EXPECT_FALSE(SignedTimestamp(comment).has_value()) << comment;
}

TEST(Minisign, AManifestVerifiesOnlyAsItWasSigned) {
  // The signing key stands second, so the key has to be found by its ID and not by its position.
  const auto keys = *ParseTrustedKeys(std::string(kOtherKey) + "," + kKey);
  const auto otherOnly = *ParseTrustedKeys(kOtherKey);
  // An error turns into -1, which can't equal kSignedAt, so one comparison covers both success and
  // value.
  EXPECT_EQ(VerifyManifest(kBody, kHashed, keys, 0).value_or(-1), kSignedAt);
  // A last accepted time equal to the signing time still passes, so the same manifest can be
  // accepted again; one second more is refused in the table below.
  EXPECT_EQ(VerifyManifest(kBody, kLegacy, keys, kSignedAt).value_or(-1), kSignedAt);
  // The cases stop at different steps of VerifyManifest. A changed body fails the first signature
  // check; a changed trusted comment or global signature leaves that check intact and fails the
  // second, with the same message.
  struct {
    const char* what;
    std::string body, signature;
    const std::vector<MinisignKey>* keys;
    int64_t lastAccepted;
    // The start of the message is enough, because the refusal of an older signature goes on to
    // give both times.
    std::string error;
  } refused[] = {
      {"the body changed", "{\"version\":\"99.0\"}\n", kHashed, &keys, 0,
       "manifest signature does not verify"},
      {"the trusted comment changed", kBody,
       replaced(kHashed, "timestamp:1797574224", "timestamp:1897574224"), &keys, 0,
       "manifest signature does not verify"},
      {"the global signature broken", kBody, replaced(kHashed, "xjtr3", "xjtr4"), &keys, 0,
       "manifest signature does not verify"},
      {"an unknown key", kBody, kHashed, &otherOnly, 0,
       "manifest signature unknown key A579E9221642E235"},
      {"no timestamp", kBody, kNoTime, &keys, 0,
       "manifest signature unreadable: no timestamp in its trusted comment"},
      {"older than the last accepted", kBody, kHashed, &keys, kSignedAt + 1,
       "manifest signature older than the last accepted"},
      {"empty", kBody, "", &keys, 0, "manifest signature unreadable: not four lines"},
  };
  for (const auto& r : refused) {
    auto verdict = VerifyManifest(r.body, r.signature, *r.keys, r.lastAccepted);
    ASSERT_FALSE(verdict.has_value()) << r.what;
    EXPECT_TRUE(verdict.error().Message().starts_with(r.error))
        << r.what << ": " << verdict.error().Message();
  }
}

TEST(Minisign, TheCheckFetchesTheSignatureBesideTheManifestOverHttps) {
  testing_support::TestCA ca;
  std::mutex mu;  // the server's thread reads what the test sets
  std::string signature = kHashed;
  int signatureStatus = 200;
  // Status and text change under one lock, so the handler can't answer with the new status and the
  // old text.
  auto serve = [&](int status, std::string text) {
    std::lock_guard lock(mu);
    signatureStatus = status;
    signature = std::move(text);
  };
  // Declared after the values its handlers capture by reference, and so destroyed before them.
  testing_support::HttpServer server(&ca);
  server.Routes().Get("/latest.json", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kBody, "application/json");
  });
  server.Routes().Get("/latest.json.minisig",
                      [&](const httplib::Request&, httplib::Response& res) {
                        std::lock_guard lock(mu);
                        res.status = signatureStatus;
                        res.set_content(signature, "text/plain");
                      });
  server.Start();
  const httpclient::Client client({.CAFile = ca.CAFile()});
  // Every call gets a fresh ten-second deadline. LastAccepted stays 0, so one acceptance has no
  // bearing on the next call.
  auto check = [&] {
    const auto ctx = context::Context::WithTimeout(std::chrono::seconds(10));
    return Check(ctx, {.ManifestURL = server.URL("/latest.json"),
                       .CurrentVersion = "v1.3.8",
                       .HTTPClient = &client,
                       .TrustedKeys = *ParseTrustedKeys(kKey)});
  };
  auto accepted = check();
  ASSERT_TRUE(accepted.has_value()) << accepted.error().Message();
  EXPECT_TRUE(accepted->Available);
  EXPECT_EQ(accepted->SignedAt, kSignedAt);
  // Missing is refused, not a fall-back to no signature; a large answer is
  // a bad signature, not read whole.
  serve(404, "");
  EXPECT_EQ(check().error().Message(), "manifest signature missing");
  // A valid file followed by 1 MiB of line feeds: the size limit refuses it before the valid
  // beginning is parsed.
  serve(200, kHashed + std::string(1 << 20, '\n'));
  EXPECT_EQ(check().error().Message(), "manifest signature unreadable: larger than 4096 bytes");
}

}  // namespace
}  // namespace updater
