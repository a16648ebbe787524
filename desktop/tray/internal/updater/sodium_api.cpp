#include "updater/sodium_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace updater {

namespace {

constexpr const char* kLibrary = "libsodium.so.23";

template <typename Fn>
bool resolve(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  return slot != nullptr;
}

std::expected<const SodiumApi*, errors::Error> load() {
  // Never closed: the table is used until the process ends.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(errors::Error(std::string("load ") + kLibrary + ": " +
                                         (reason ? reason : "unknown error")));
  }
  static SodiumApi api;
  const bool ok = resolve(library, "sodium_init", api.init) &&
                  resolve(library, "crypto_generichash", api.generichash) &&
                  resolve(library, "crypto_sign_verify_detached", api.sign_verify_detached);
  if (!ok)
    return std::unexpected(errors::Error(std::string(kLibrary) + " lacks a needed function"));
  if (api.init() < 0)
    return std::unexpected(errors::Error(std::string("initialise ") + kLibrary + " failed"));
  return &api;
}

}  // namespace

std::expected<const SodiumApi*, errors::Error> Sodium() {
  static std::once_flag once;
  static std::expected<const SodiumApi*, errors::Error> loaded = std::unexpected(errors::Error(""));
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace updater
