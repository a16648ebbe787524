/*
 * Parses minisign public keys and signature files into their parts, and reads the key ID and
 * timestamp out of them. ParsePublicKey and ParseSignature both use decodeBase64 to fill a buffer
 * of fixed size and then cut it at fixed offsets; ParseSignature first splits its text with
 * fourLines. A successful parse says only that the format holds, as no signature is checked here.
 */
#include "updater/minisign.h"

#include <fmt/format.h>

#include <charconv>
#include <cstring>
#include <vector>

namespace updater {

namespace {

constexpr std::string_view kUntrusted = "untrusted comment: ";
constexpr std::string_view kTrusted = "trusted comment: ";

int base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard base64 with its padding, nothing else: exactly `size` bytes.
bool decodeBase64(std::string_view text, uint8_t* out, size_t size) {
  // Only the one group count that fits size passes: 74 bytes need 25 groups (100 characters, one
  // '='), 64 bytes need 22 (88 characters, two). This also keeps the subtraction below from
  // wrapping.
  if (text.size() % 4 != 0 || text.size() / 4 * 3 < size || text.size() / 4 * 3 >= size + 3)
    return false;
  const size_t padding = text.size() / 4 * 3 - size;
  for (size_t i = 0; i < padding; ++i)
    if (text[text.size() - 1 - i] != '=') return false;
  size_t put = 0;
  uint32_t bits = 0;
  int count = 0;
  for (size_t i = 0; i < text.size() - padding; ++i) {
    const int v = base64Value(text[i]);
    // An '=' before the expected padding has no value and is refused here. On failure, out may
    // already be partly written.
    if (v < 0) return false;
    bits = (bits << 6) | static_cast<uint32_t>(v);
    if (++count == 4) {
      out[put++] = static_cast<uint8_t>(bits >> 16);
      out[put++] = static_cast<uint8_t>(bits >> 8);
      out[put++] = static_cast<uint8_t>(bits);
      bits = 0;
      count = 0;
    }
  }
  // The last group: 2 or 3 characters give 1 or 2 bytes, the rest zero bits.
  if (count == 2) {
    // Two characters carry 12 bits for one byte, three carry 18 for two bytes. Refusing nonzero
    // leftover bits gives each byte sequence a single accepted spelling.
    if ((bits & 0xF) != 0) return false;
    out[put++] = static_cast<uint8_t>(bits >> 4);
  } else if (count == 3) {
    if ((bits & 0x3) != 0) return false;
    out[put++] = static_cast<uint8_t>(bits >> 10);
    out[put++] = static_cast<uint8_t>(bits >> 2);
  }
  return put == size;
}

// The text's lines, without their ends; nullopt when there are not four.
std::optional<std::array<std::string_view, 4>> fourLines(std::string_view text) {
  std::array<std::string_view, 4> lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (text.empty()) return std::nullopt;
    const size_t end = text.find('\n');
    // Without a newline, end is npos and substr takes the rest, so the fourth line needs no line
    // end.
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines[i] = line;
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  // Nothing but blank lines may follow.
  for (char c : text)
    if (c != '\n' && c != '\r') return std::nullopt;
  return lines;
}

}  // namespace

// Takes the bare base64 text; a comment line or a trailing newline makes it fail.
std::expected<MinisignKey, std::string> ParsePublicKey(std::string_view base64) {
  // Two algorithm bytes, eight of key ID, then the key, hence the offsets 2 and 10 below.
  uint8_t raw[2 + 8 + 32];
  if (!decodeBase64(base64, raw, sizeof raw)) return std::unexpected("not a minisign public key");
  if (raw[0] != 'E' || raw[1] != 'd') return std::unexpected("not an Ed25519 key");
  MinisignKey key;
  std::memcpy(key.ID.data(), raw + 2, key.ID.size());
  std::memcpy(key.PublicKey.data(), raw + 10, key.PublicKey.size());
  return key;
}

std::expected<MinisignSignature, std::string> ParseSignature(std::string_view text) {
  if (text.size() > kMaxSignatureBytes)
    return std::unexpected(fmt::format("larger than {} bytes", kMaxSignatureBytes));
  const auto lines = fourLines(text);
  if (!lines) return std::unexpected("not four lines");
  const auto& [untrusted, signature, trusted, global] = *lines;
  if (!untrusted.starts_with(kUntrusted)) return std::unexpected("no untrusted comment first");
  uint8_t raw[2 + 8 + 64];
  if (!decodeBase64(signature, raw, sizeof raw)) return std::unexpected("no signature line");
  MinisignSignature parsed;
  // Only the case of the second letter differs: "ED" marks a signature over the file's BLAKE2b
  // hash, "Ed" one over the file itself.
  if (raw[0] == 'E' && raw[1] == 'D')
    parsed.Prehashed = true;
  else if (raw[0] == 'E' && raw[1] == 'd')
    parsed.Prehashed = false;
  else
    return std::unexpected("an unknown algorithm");
  std::memcpy(parsed.ID.data(), raw + 2, parsed.ID.size());
  std::memcpy(parsed.Signature.data(), raw + 10, parsed.Signature.size());
  if (!trusted.starts_with(kTrusted)) return std::unexpected("no trusted comment");
  parsed.TrustedComment = trusted.substr(kTrusted.size());
  // This line is a bare 64-byte signature, with no algorithm or key ID in front.
  if (!decodeBase64(global, parsed.GlobalSignature.data(), parsed.GlobalSignature.size()))
    return std::unexpected("no global signature line");
  return parsed;
}

std::string KeyIDText(const KeyID& id) {
  std::string text;
  // Prints the last byte first, as a little-endian number: bytes 01 02 03 04 05 06 07 08 give
  // "0807060504030201".
  for (size_t i = id.size(); i-- > 0;) text += fmt::format("{:02X}", id[i]);
  return text;
}

std::optional<int64_t> SignedTimestamp(std::string_view trustedComment) {
  constexpr std::string_view kField = "timestamp:";
  if (!trustedComment.starts_with(kField)) return std::nullopt;
  std::string_view value = trustedComment.substr(kField.size());
  // Only the first tab-separated field is read: "timestamp:1700000000\tfile:x" gives 1700000000.
  // Without a tab the whole rest is the value.
  value = value.substr(0, value.find('\t'));
  int64_t seconds = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
  // from_chars stops at the first character it can't use, so "12x" is caught by the end test and a
  // number too large for int64_t by ec. It accepts a minus sign, hence the check for negatives.
  if (ec != std::errc() || end != value.data() + value.size() || value.empty() || seconds < 0)
    return std::nullopt;
  return seconds;
}

}  // namespace updater
