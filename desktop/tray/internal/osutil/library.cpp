/*
 * Opens a shared library by name and turns a failure into an error that carries the loader's own
 * text.
 */
#include "osutil/library.h"

#include <string>

namespace osutil {

std::expected<void*, errors::Error> LoadLibrary(const char* soname) {
  // RTLD_NOW makes an unresolved symbol fail here, not at some later call.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(errors::Error(std::string("load ") + soname + ": " +
                                         (reason ? reason : "unknown error")));
  }
  return library;
}

}  // namespace osutil
