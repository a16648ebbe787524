// Shared libraries loaded at run time rather than linked: what a program
// needs only now and then (TLS, cryptography) costs nothing until then.
#pragma once

#include <dlfcn.h>

#include <expected>
#include <mutex>

#include "errors/error.h"

namespace osutil {

// Loads the library (never closed: its functions are used until the end).
std::expected<void*, errors::Error> LoadLibrary(const char* soname);

// Finds one function of it; false when it lacks the function.
template <typename Fn>
bool Resolve(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  return slot != nullptr;
}

// The table load() fills, loaded at the first call and given to every
// later one; each Api has its own.
template <typename Api>
std::expected<const Api*, errors::Error> LoadOnce(std::expected<const Api*, errors::Error> (*load)()) {
  static std::once_flag once;
  static std::expected<const Api*, errors::Error> loaded = std::unexpected(errors::Error(""));
  std::call_once(once, [load] { loaded = load(); });
  return loaded;
}

}  // namespace osutil
