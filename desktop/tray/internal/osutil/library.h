// Shared libraries loaded at run time rather than linked: what a program
// needs only now and then (TLS, cryptography) costs nothing until then.
#pragma once

#include <dlfcn.h>

#include <expected>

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

}  // namespace osutil
