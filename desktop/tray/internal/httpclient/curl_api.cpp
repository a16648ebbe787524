/*
 * Binds libcurl at run time into a table of function pointers. Curl hands load to
 * osutil::LoadOnce; load opens the library, resolves the functions, runs the global set-up and
 * only then returns the table, so a caller that receives it can create handles straight away. A
 * failure at any of these steps comes back as an error instead of a table.
 */
#include "httpclient/curl_api.h"

#include <string>

#include "osutil/library.h"

namespace httpclient {

namespace {

// The versioned name is the one runtime packages install; a plain libcurl.so usually comes with
// the development files.
constexpr const char* kLibrary = "libcurl.so.4";

std::expected<const CurlApi*, errors::Error> load() {
  auto loaded = osutil::LoadLibrary(kLibrary);
  if (!loaded) return std::unexpected(loaded.error());
  void* library = *loaded;
  // Static, so the returned pointer outlives this call.
  static CurlApi api;
  // The chain stops at the first function that cannot be resolved and leaves the later entries
  // unset, so the table must not be used unless ok is true.
  const bool ok = osutil::Resolve(library, "curl_global_init", api.global_init) &&
                  osutil::Resolve(library, "curl_easy_init", api.easy_init) &&
                  osutil::Resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                  osutil::Resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                  osutil::Resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                  osutil::Resolve(library, "curl_easy_strerror", api.easy_strerror) &&
                  osutil::Resolve(library, "curl_multi_init", api.multi_init) &&
                  osutil::Resolve(library, "curl_multi_cleanup", api.multi_cleanup) &&
                  osutil::Resolve(library, "curl_multi_add_handle", api.multi_add_handle) &&
                  osutil::Resolve(library, "curl_multi_remove_handle", api.multi_remove_handle) &&
                  osutil::Resolve(library, "curl_multi_perform", api.multi_perform) &&
                  osutil::Resolve(library, "curl_multi_poll", api.multi_poll) &&
                  osutil::Resolve(library, "curl_multi_wakeup", api.multi_wakeup) &&
                  osutil::Resolve(library, "curl_multi_info_read", api.multi_info_read) &&
                  osutil::Resolve(library, "curl_multi_strerror", api.multi_strerror) &&
                  osutil::Resolve(library, "curl_slist_append", api.slist_append) &&
                  osutil::Resolve(library, "curl_slist_free_all", api.slist_free_all) &&
                  osutil::Resolve(library, "curl_url", api.url) &&
                  osutil::Resolve(library, "curl_url_cleanup", api.url_cleanup) &&
                  osutil::Resolve(library, "curl_url_set", api.url_set) &&
                  osutil::Resolve(library, "curl_url_strerror", api.url_strerror);
  if (!ok)
    return std::unexpected(errors::Error(std::string(kLibrary) + " lacks a needed function"));
  // libcurl needs its global set-up done before handles are made.
  if (api.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
    return std::unexpected(errors::Error(std::string("initialise ") + kLibrary + " failed"));
  return &api;
}

}  // namespace

std::expected<const CurlApi*, errors::Error> Curl() { return osutil::LoadOnce(load); }

}  // namespace httpclient
