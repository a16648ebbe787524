// libsodium, loaded the first time a signature is checked: only the helper
// process that does the network work ever maps it, never the resident tray.
#pragma once

#include <sodium.h>

#include <expected>

#include "errors/error.h"

namespace updater {

// The libsodium functions the verifier uses.
struct SodiumApi {
  decltype(&sodium_init) init;
  decltype(&crypto_generichash) generichash;
  decltype(&crypto_sign_verify_detached) sign_verify_detached;
};

// Loads and initialises libsodium once; later calls return the same table.
std::expected<const SodiumApi*, errors::Error> Sodium();

}  // namespace updater
