/*
 * Decides whether a manifest's bytes were signed by a configured key. ParseTrustedKeys turns the
 * setting into keys; VerifyManifest parses the signature file, picks the key by ID, gets
 * libsodium's functions and makes two signature checks before it reads the signing time. That
 * order matters, because the time stands in the trusted comment, which the second check covers and
 * the first doesn't. No signing time is kept between calls, so the caller has to supply the last
 * accepted one.
 */
#include "updater/signature.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "updater/sodium_api.h"

namespace updater {

namespace {

errors::Error refused(std::string_view why) {
  return errors::Error(fmt::format("manifest signature {}", why));
}

}  // namespace

// An empty setting gives an empty list and no error, and Check takes an empty list to mean that no
// signature is wanted.
std::expected<std::vector<MinisignKey>, errors::Error> ParseTrustedKeys(std::string_view setting) {
  std::vector<MinisignKey> keys;
  while (!setting.empty()) {
    const size_t comma = setting.find(',');
    std::string_view line = setting.substr(0, comma);
    // Without a comma the rest is used up and the loop ends. "A, B" gives "A" and then " B", whose
    // blank is trimmed below.
    setting.remove_prefix(comma == std::string_view::npos ? setting.size() : comma + 1);
    while (!line.empty() && line.front() == ' ') line.remove_prefix(1);
    while (!line.empty() && line.back() == ' ') line.remove_suffix(1);
    auto key = ParsePublicKey(line);
    // Keys are numbered from 1: with one key already parsed, a bad one is reported as key 2.
    if (!key) return std::unexpected(errors::Error(fmt::format("manifest key {}: {}", keys.size() + 1, key.error())));
    keys.push_back(*key);
  }
  if (keys.size() > 2) return std::unexpected(errors::Error("more than two manifest keys"));
  return keys;
}

std::expected<int64_t, errors::Error> VerifyManifest(std::string_view manifest,
                                                     std::string_view signatureFile,
                                                     const std::vector<MinisignKey>& keys,
                                                     int64_t lastAccepted) {
  auto signature = ParseSignature(signatureFile);
  if (!signature) return std::unexpected(refused("unreadable: " + signature.error()));
  // The ID in the file merely selects a key. It proves nothing until the signature verifies with
  // that key.
  const auto key = std::find_if(keys.begin(), keys.end(),
                                [&](const MinisignKey& k) { return k.ID == signature->ID; });
  if (key == keys.end())
    return std::unexpected(refused("unknown key " + KeyIDText(signature->ID)));
  auto sodium = Sodium();
  // Without the library the manifest is refused, not let through unchecked.
  if (!sodium) return std::unexpected(refused("not checked: " + sodium.error().Message()));
  const SodiumApi& api = **sodium;
  // What the key signed: the file, or in minisign's default form its hash.
  uint8_t hash[64];
  const auto* signedBytes = reinterpret_cast<const unsigned char*>(manifest.data());
  unsigned long long signedSize = manifest.size();
  if (signature->Prehashed) {
    // The null key of length 0 asks for the plain, unkeyed hash; the 64-byte output is
    // BLAKE2b-512.
    if (api.generichash(hash, sizeof hash, signedBytes, signedSize, nullptr, 0) != 0)
      return std::unexpected(refused("does not verify"));
    signedBytes = hash;
    signedSize = sizeof hash;
  }
  if (api.sign_verify_detached(signature->Signature.data(), signedBytes, signedSize,
                               key->PublicKey.data()) != 0)
    return std::unexpected(refused("does not verify"));
  // The global signature covers the signature and the trusted comment.
  std::string global(reinterpret_cast<const char*>(signature->Signature.data()),
                     signature->Signature.size());
  // The text follows the 64 signature bytes with no separator, and must match what was signed byte
  // for byte.
  global += signature->TrustedComment;
  if (api.sign_verify_detached(signature->GlobalSignature.data(),
                               reinterpret_cast<const unsigned char*>(global.data()), global.size(),
                               key->PublicKey.data()) != 0)
    return std::unexpected(refused("does not verify"));
  // Read after the global check, since until then the comment could have been altered to carry a
  // later time.
  const std::optional<int64_t> signedAt = SignedTimestamp(signature->TrustedComment);
  if (!signedAt) return std::unexpected(refused("unreadable: no timestamp in its trusted comment"));
  if (*signedAt < lastAccepted)
    return std::unexpected(refused(fmt::format("older than the last accepted ({} < {})", *signedAt,
                                               lastAccepted)));
  return *signedAt;
}

}  // namespace updater
