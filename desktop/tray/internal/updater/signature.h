// Whether a release manifest is what the publisher signed: its minisign
// signature by one of the keys built in, and no older than the last one
// accepted (a replayed old manifest would announce an old release, or hide
// a newer one).
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include "errors/error.h"
#include "updater/minisign.h"

namespace updater {

// The keys a build trusts, from its setting: one or two base64 lines of
// minisign .pub files, separated by a comma. The error names what is wrong.
std::expected<std::vector<MinisignKey>, errors::Error> ParseTrustedKeys(std::string_view setting);

// Checks the manifest's bytes against the signature file's text. Gives the
// signed timestamp; else an error "manifest signature unreadable: ...",
// "... unknown key ID", "... does not verify" or "... older than the last
// accepted".
std::expected<int64_t, errors::Error> VerifyManifest(std::string_view manifest,
                                                     std::string_view signatureFile,
                                                     const std::vector<MinisignKey>& keys,
                                                     int64_t lastAccepted);

}  // namespace updater
