#include "observability/dsn.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <memory>

namespace observability {

namespace {

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct CurlFree {
  void operator()(char* p) const { curl_free(p); }
};

errors::Error dsnError(std::string_view what) { return errors::Error(fmt::format("dsn: {}", what)); }

// One part of the parsed URL, or "" when it has none.
std::string part(CURLU* url, CURLUPart which) {
  char* raw = nullptr;
  if (curl_url_get(url, which, &raw, CURLU_URLDECODE) != CURLUE_OK) return "";
  std::unique_ptr<char, CurlFree> owned(raw);
  return raw ? std::string(raw) : "";
}

}  // namespace

std::string DSN::EnvelopeURL() const {
  return fmt::format("{}://{}:{}{}/api/{}/envelope/", Scheme, Host, Port, PathPrefix, ProjectID);
}

std::expected<DSN, errors::Error> ParseDSN(const std::string& text) {
  if (text.find("://") == std::string::npos) return std::unexpected(dsnError("invalid scheme"));
  std::unique_ptr<CURLU, UrlCleanup> url(curl_url());
  if (!url) return std::unexpected(dsnError("out of memory"));
  CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  switch (rc) {
    case CURLUE_OK:
      break;
    case CURLUE_BAD_SCHEME:
      return std::unexpected(dsnError("invalid scheme"));
    case CURLUE_NO_HOST:
      return std::unexpected(dsnError("empty host"));
    case CURLUE_BAD_PORT_NUMBER:
      return std::unexpected(dsnError("invalid port"));
    default:
      return std::unexpected(dsnError(fmt::format("invalid url: {}", curl_url_strerror(rc))));
  }

  DSN dsn;
  dsn.Scheme = part(url.get(), CURLUPART_SCHEME);
  if (dsn.Scheme != "http" && dsn.Scheme != "https") return std::unexpected(dsnError("invalid scheme"));
  dsn.PublicKey = part(url.get(), CURLUPART_USER);
  if (dsn.PublicKey.empty()) return std::unexpected(dsnError("empty username"));
  dsn.Host = part(url.get(), CURLUPART_HOST);
  if (dsn.Host.empty()) return std::unexpected(dsnError("empty host"));
  const std::string port = part(url.get(), CURLUPART_PORT);
  if (port.empty()) {
    dsn.Port = dsn.Scheme == "https" ? 443 : 80;
  } else {
    try {
      dsn.Port = std::stoi(port);
    } catch (const std::exception&) {
      return std::unexpected(dsnError("invalid port"));
    }
    if (dsn.Port <= 0 || dsn.Port > 65535) return std::unexpected(dsnError("invalid port"));
  }
  std::string path = part(url.get(), CURLUPART_PATH);
  while (path.ends_with('/')) path.pop_back();
  const auto slash = path.find_last_of('/');
  dsn.ProjectID = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dsn.ProjectID.empty()) return std::unexpected(dsnError("empty project id"));
  dsn.PathPrefix = slash == std::string::npos ? "" : path.substr(0, slash);
  return dsn;
}

}  // namespace observability
