#include "observability/sentry.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "build_config.h"
#include "logger/logger.h"
#include "osutil/osutil.h"

namespace observability {

namespace {

constexpr std::chrono::seconds kFlushTimeout{2};

// Bound once by InitSentry and never freed: the process ends after the
// final flush, and the worker may still be sending then.
std::atomic<ReportClient*> bound{nullptr};

}  // namespace

std::expected<std::optional<ClientOptions>, errors::Error> optionsFromEnvironment(
    const std::string& release, const std::string& defaultDSN) {
  const char* disable = std::getenv("TAVRIN_DISABLE_SENTRY");
  if (disable != nullptr && std::strcmp(disable, "1") == 0) return std::nullopt;
  std::string dsn = osutil::Getenv("SENTRY_DSN");
  if (dsn.empty()) dsn = defaultDSN;
  if (dsn.empty()) return std::nullopt;
  std::string environment = osutil::Getenv("ENVIRONMENT");
  if (environment.empty()) environment = "release";
  auto endpoint = ParseDSN(dsn);
  if (!endpoint) return std::unexpected(endpoint.error());
  return ClientOptions{.Endpoint = *endpoint,
                       .Context = {.Release = release, .Environment = environment}};
}

bool InitSentry(const std::string& release) {
  auto options = optionsFromEnvironment(release, buildconfig::kDefaultDSN);
  if (!options) {
    logger::Log("sentry init failed: {}", options.error().Message());
    return false;
  }
  if (!*options) return false;
  bound.store(new ReportClient(std::move(**options)));
  return true;
}

void Recover(const std::exception_ptr& crash) {
  ReportClient* client = bound.load();
  if (client == nullptr || !crash) return;
  client->CaptureCrash(crash);
  client->Flush(kFlushTimeout);
}

bool Flush() {
  ReportClient* client = bound.load();
  return client != nullptr && client->Flush(kFlushTimeout);
}

}  // namespace observability
