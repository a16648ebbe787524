/*
 * Records each envelope posted to it, then answers with the delay and status the test has set.
 * Handlers run on the server's threads while the test reads, so both sides take the mutex.
 */
#include "testing/capture_server.h"

#include <thread>

#include "testing/temp_dir.h"

namespace testing_support {

CaptureServer::CaptureServer() {
  server_.Routes().Post(
      R"(/api/(\d+)/envelope/)", [this](const httplib::Request& req, httplib::Response& res) {
        {
          // The lock is released before the delay, so a slow answer doesn't hold up readers, and
          // an envelope can be seen before its sender gets the reply.
          std::lock_guard lock(mu_);
          envelopes_.push_back({req.matches[1], req.get_header_value("X-Sentry-Auth"),
                                req.get_header_value("Content-Type"), req.body});
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(delayMs.load()));
        res.status = status.load();
        res.set_content("{}", "application/json");
      });
  server_.Start();
}

std::string CaptureServer::DSN(const std::string& key, const std::string& project) const {
  return "http://" + key + "@127.0.0.1:" + std::to_string(server_.Port()) + "/" + project;
}

std::vector<CapturedEnvelope> CaptureServer::Envelopes() const {
  std::lock_guard lock(mu_);
  return envelopes_;
}

bool CaptureServer::WaitForEnvelopes(size_t count, std::chrono::milliseconds timeout) const {
  return WaitUntil([&] { return Envelopes().size() >= count; }, timeout);
}

}  // namespace testing_support
