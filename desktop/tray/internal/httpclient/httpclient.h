// A small HTTP client on libcurl: GET and POST requests bound to a cancellation
// context, an overall timeout per client, at most 10 redirects, http and
// https only (redirects included), TLS verified against the system's CAs,
// proxies from the usual environment variables, gzip negotiated and undone.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context/context.h"
#include "errors/error.h"

namespace httpclient {

struct Options {
  // Covers connecting, redirects, waiting for the answer and reading the body.
  std::chrono::milliseconds Timeout{8000};
  // Extra certificate authorities to trust instead of the system's (tests).
  std::string CAFile;
  long MaxRedirects = 10;
};

enum class Flow { Continue, Stop };

// Receives the body in pieces, decompressed. Stop ends the exchange early
// without reading the rest; an error ends it and is returned by Get as is.
using BodySink = std::function<std::expected<Flow, errors::Error>(std::string_view chunk)>;

struct Response {
  long Status = 0;
};

// Safe to use from several threads at once: each request has its own handle.
class Client {
 public:
  explicit Client(Options options = {});

  // Sends a GET with the given extra header lines ("Name: value"). The sink
  // sees the body of a 2xx answer only; for any other status Get returns at
  // once with the body unread.
  std::expected<Response, errors::Error> Get(const context::Context& ctx, const std::string& url,
                                             const std::vector<std::string>& headers,
                                             const BodySink& sink) const;

  // Sends a POST with the body; the answer's body is not read.
  std::expected<Response, errors::Error> Post(const context::Context& ctx, const std::string& url,
                                              const std::vector<std::string>& headers,
                                              std::string_view body) const;

 private:
  std::expected<Response, errors::Error> send(const context::Context& ctx, const char* method,
                                              const std::string& url,
                                              const std::vector<std::string>& headers,
                                              const std::string_view* body,
                                              const BodySink& sink) const;

  Options options_;
};

}  // namespace httpclient
