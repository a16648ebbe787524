/*
 * Runs loopback servers on ports the kernel picks, so tests in parallel don't collide. HttpServer
 * serves from a thread of its own between Start and its destructor, and with a TestCA it speaks
 * TLS using the certificate made there. SilentServer has no thread: it only listens.
 */
#include "testing/http_server.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "testing/process.h"

namespace testing_support {

TestCA::TestCA() {
  const std::string d = dir_.Path();
  // Clients connect by address, so the certificate must list the IP as a subject alternative name.
  WriteFile(dir_.Sub("ext"), "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n");
  // The order matters: the CA's key and certificate, then the server's key and request, then the
  // signing, which needs both.
  const std::vector<std::vector<std::string>> steps = {
      {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
       "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.crt",
       "-days", "2", "-subj", "/CN=Tavrin Test CA"},
      {"/usr/bin/openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=127.0.0.1"},
      {"/usr/bin/openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.crt", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-out", d + "/server.crt", "-days", "2", "-extfile",
       d + "/ext"},
  };
  for (const auto& step : steps) {
    CommandResult r = RunCommand(step, CurrentEnvironment(), d);
    if (r.status.code != 0) ADD_FAILURE() << "openssl failed: " << r.err;
  }
}

HttpServer::HttpServer(const TestCA* ca) : tls_(ca != nullptr) {
  if (ca)
    server_ = std::make_unique<httplib::SSLServer>(ca->CertFile().c_str(), ca->KeyFile().c_str());
  else
    server_ = std::make_unique<httplib::Server>();
}

void HttpServer::Start() {
  // Binding happens before the thread starts, so Port and URL are valid once Start returns.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) ADD_FAILURE() << "can't bind a loopback port";
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // Connections queue in the listen backlog until the thread serves them.
  WaitUntil([this] { return server_->is_running(); });
}

HttpServer::~HttpServer() {
  // listen_after_bind returns only after stop, so the join must follow it. Destroying a thread
  // still joinable would end the process; without Start there is none to join.
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string HttpServer::URL(const std::string& path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

SilentServer::SilentServer() {
  // Nothing calls accept: the kernel completes connections into the backlog, and clients then wait
  // for an answer.
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 was asked for, so getsockname is needed to learn the one given.
  socklen_t len = sizeof addr;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0 ||
      ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    ADD_FAILURE() << "can't listen on loopback";
  port_ = ntohs(addr.sin_port);
}

SilentServer::~SilentServer() { ::close(fd_); }

}  // namespace testing_support
