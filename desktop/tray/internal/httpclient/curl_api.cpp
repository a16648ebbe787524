#include "httpclient/curl_api.h"

#include <dlfcn.h>

#include <mutex>
#include <string>

namespace httpclient {

namespace {

constexpr const char* kLibrary = "libcurl.so.4";

template <typename Fn>
bool resolve(void* library, const char* name, Fn& slot) {
  slot = reinterpret_cast<Fn>(::dlsym(library, name));
  return slot != nullptr;
}

std::expected<const CurlApi*, errors::Error> load() {
  // Never closed: the table is used until the process ends.
  void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* reason = ::dlerror();
    return std::unexpected(errors::Error(std::string("load ") + kLibrary + ": " +
                                         (reason ? reason : "unknown error")));
  }
  static CurlApi api;
  const bool ok = resolve(library, "curl_global_init", api.global_init) &&
                  resolve(library, "curl_easy_init", api.easy_init) &&
                  resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                  resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                  resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                  resolve(library, "curl_easy_strerror", api.easy_strerror) &&
                  resolve(library, "curl_multi_init", api.multi_init) &&
                  resolve(library, "curl_multi_cleanup", api.multi_cleanup) &&
                  resolve(library, "curl_multi_add_handle", api.multi_add_handle) &&
                  resolve(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
                  resolve(library, "curl_multi_perform", api.multi_perform) &&
                  resolve(library, "curl_multi_poll", api.multi_poll) &&
                  resolve(library, "curl_multi_wakeup", api.multi_wakeup) &&
                  resolve(library, "curl_multi_info_read", api.multi_info_read) &&
                  resolve(library, "curl_multi_strerror", api.multi_strerror) &&
                  resolve(library, "curl_slist_append", api.slist_append) &&
                  resolve(library, "curl_slist_free_all", api.slist_free_all) &&
                  resolve(library, "curl_url", api.url) &&
                  resolve(library, "curl_url_cleanup", api.url_cleanup) &&
                  resolve(library, "curl_url_set", api.url_set) &&
                  resolve(library, "curl_url_strerror", api.url_strerror);
  if (!ok)
    return std::unexpected(errors::Error(std::string(kLibrary) + " lacks a needed function"));
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected(errors::Error(std::string("initialise ") + kLibrary + " failed"));
  return &api;
}

}  // namespace

std::expected<const CurlApi*, errors::Error> Curl() {
  static std::once_flag once;
  static std::expected<const CurlApi*, errors::Error> loaded = std::unexpected(errors::Error(""));
  std::call_once(once, [] { loaded = load(); });
  return loaded;
}

}  // namespace httpclient
