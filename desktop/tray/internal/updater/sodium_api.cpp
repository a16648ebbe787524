/*
 * Loads libsodium at run time and hands out one static table of its functions, filled by load
 * through LoadOnce.
 */
#include "updater/sodium_api.h"

#include <string>

#include "osutil/library.h"

namespace updater {

namespace {

constexpr const char* kLibrary = "libsodium.so.23";

std::expected<const SodiumApi*, errors::Error> load() {
  auto loaded = osutil::LoadLibrary(kLibrary);
  if (!loaded) return std::unexpected(loaded.error());
  void* library = *loaded;
  // Static, so the pointer returned stays valid after load ends.
  static SodiumApi api;
  const bool ok = osutil::Resolve(library, "sodium_init", api.init) &&
                  osutil::Resolve(library, "crypto_generichash", api.generichash) &&
                  osutil::Resolve(library, "crypto_sign_verify_detached", api.sign_verify_detached);
  if (!ok)
    return std::unexpected(errors::Error(std::string(kLibrary) + " lacks a needed function"));
  // sodium_init gives 1 when the library is already initialised, so only a negative result is a
  // failure.
  if (api.init() < 0)
    return std::unexpected(errors::Error(std::string("initialise ") + kLibrary + " failed"));
  return &api;
}

}  // namespace

std::expected<const SodiumApi*, errors::Error> Sodium() { return osutil::LoadOnce(load); }

}  // namespace updater
