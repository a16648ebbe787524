#include "observability/dsn.h"

#include <fmt/format.h>

#include <algorithm>

namespace observability {

namespace {

errors::Error dsnError(std::string_view what) {
  return errors::Error(fmt::format("dsn: {}", what));
}

bool isHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_' || c == '~' || c == '%';
}

// The port after the host, "" for none; 0 when it is not a valid port.
int parsePort(std::string_view port, int defaultPort) {
  if (port.empty()) return defaultPort;
  if (port.size() > 5 ||
      !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return 0;
  const int value = std::stoi(std::string(port));
  return value >= 1 && value <= 65535 ? value : 0;
}

}  // namespace

std::string DSN::EnvelopeURL() const {
  return fmt::format("{}://{}:{}{}/api/{}/envelope/", Scheme, Host, Port, PathPrefix, ProjectID);
}

std::expected<DSN, errors::Error> ParseDSN(const std::string& text) {
  // scheme://publickey[:secret]@host[:port][/prefix]/projectid
  // Every part goes into a request line or a header: a blank or a control
  // character in any of them could split the request.
  if (std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u <= 0x20 || u == 0x7f;
      }))
    return std::unexpected(dsnError("control character or blank in the DSN"));
  const auto schemeEnd = text.find("://");
  if (schemeEnd == std::string::npos) return std::unexpected(dsnError("invalid scheme"));
  DSN dsn;
  dsn.Scheme = text.substr(0, schemeEnd);
  if (dsn.Scheme != "http" && dsn.Scheme != "https")
    return std::unexpected(dsnError("invalid scheme"));

  std::string_view rest = std::string_view(text).substr(schemeEnd + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const auto pathStart = rest.find('/');
  std::string_view authority = rest.substr(0, pathStart);
  std::string path(pathStart == std::string_view::npos ? "" : rest.substr(pathStart));

  const auto at = authority.rfind('@');
  const std::string_view userinfo = at == std::string_view::npos ? "" : authority.substr(0, at);
  const std::string_view hostport =
      at == std::string_view::npos ? authority : authority.substr(at + 1);
  dsn.PublicKey = std::string(userinfo.substr(0, userinfo.find(':')));
  if (dsn.PublicKey.empty()) return std::unexpected(dsnError("empty username"));

  std::string_view host = hostport;
  std::string_view port;
  if (hostport.starts_with('[')) {  // an IPv6 address
    const auto close = hostport.find(']');
    if (close == std::string_view::npos)
      return std::unexpected(dsnError("invalid url: unclosed IPv6 address"));
    host = hostport.substr(0, close + 1);
    const std::string_view after = hostport.substr(close + 1);
    if (!after.empty() && !after.starts_with(':')) return std::unexpected(dsnError("invalid port"));
    if (!after.empty()) port = after.substr(1);
  } else if (const auto colon = hostport.find(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    port = hostport.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(dsnError("empty host"));
  if (!host.starts_with('[') && !std::all_of(host.begin(), host.end(), isHostChar))
    return std::unexpected(dsnError("invalid url: bad character in host"));
  dsn.Host = std::string(host);
  dsn.Port = parsePort(port, dsn.Scheme == "https" ? 443 : 80);
  if (dsn.Port == 0) return std::unexpected(dsnError("invalid port"));

  while (path.ends_with('/')) path.pop_back();
  const auto slash = path.find_last_of('/');
  dsn.ProjectID = slash == std::string::npos ? path : path.substr(slash + 1);
  if (dsn.ProjectID.empty()) return std::unexpected(dsnError("empty project id"));
  dsn.PathPrefix = slash == std::string::npos ? "" : path.substr(0, slash);
  return dsn;
}

}  // namespace observability
