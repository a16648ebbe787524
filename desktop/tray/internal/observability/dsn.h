// Sentry's endpoint form (DSN): scheme://publickey@host[:port][/prefix]/projectid.
#pragma once

#include <expected>
#include <string>

#include "errors/error.h"

namespace observability {

struct DSN {
  std::string Scheme;
  std::string PublicKey;
  std::string Host;
  int Port = 0;
  std::string PathPrefix;  // "" or "/..." without a trailing slash
  std::string ProjectID;

  // Where envelopes go: scheme://host:port/prefix/api/id/envelope/
  std::string EnvelopeURL() const;
};

// Parses a DSN. Errors name the fault, never the DSN or its key.
std::expected<DSN, errors::Error> ParseDSN(const std::string& text);

}  // namespace observability
