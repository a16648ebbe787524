// A loopback Sentry service for tests: records every envelope it receives.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "testing/http_server.h"

namespace testing_support {

struct CapturedEnvelope {
  std::string projectID;
  std::string auth;  // X-Sentry-Auth
  std::string contentType;
  std::string body;
};

class CaptureServer {
 public:
  CaptureServer();
  // A DSN that points here.
  std::string DSN(const std::string& key = "publickey", const std::string& project = "42") const;
  std::vector<CapturedEnvelope> Envelopes() const;
  // Waits until at least count envelopes came, at most the timeout.
  bool WaitForEnvelopes(size_t count,
                        std::chrono::milliseconds timeout = std::chrono::seconds(15)) const;

  std::atomic<int> delayMs{0};  // before answering
  std::atomic<int> status{200};

 private:
  mutable std::mutex mu_;
  std::vector<CapturedEnvelope> envelopes_;  // guarded by mu_
  // Declared last, so it stops (and its handlers end) before the fields
  // they write go.
  HttpServer server_;
};

}  // namespace testing_support
