// minisign's public keys and signature files, read from text: what the
// publisher's tool writes (Debian's minisign 0.11). Reading only: the
// cryptography is the verifier's (signature.h).
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

using KeyID = std::array<uint8_t, 8>;

struct MinisignKey {
  KeyID ID{};
  std::array<uint8_t, 32> PublicKey{};
};

struct MinisignSignature {
  bool Prehashed = true;  // "ED": over BLAKE2b-512 of the file; "Ed": over the file
  KeyID ID{};
  std::array<uint8_t, 64> Signature{};
  std::string TrustedComment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> GlobalSignature{};
};

// The largest signature file read.
inline constexpr size_t kMaxSignatureBytes = 4096;

// A public key: the base64 line of a .pub file. The error says what is wrong.
std::expected<MinisignKey, std::string> ParsePublicKey(std::string_view base64);

// A signature file: an untrusted comment line, the signature line, a
// trusted comment line and the global signature line, in that order; line
// ends may be CRLF, the last may be missing.
std::expected<MinisignSignature, std::string> ParseSignature(std::string_view text);

// The key id as minisign prints it: 16 upper-case hex digits of the bytes
// read as a little-endian number.
std::string KeyIDText(const KeyID& id);

// The signing time a trusted comment carries ("timestamp:N" as its first
// field, minisign's form); nullopt without one.
std::optional<int64_t> SignedTimestamp(std::string_view trustedComment);

}  // namespace updater
