// Loopback HTTP and HTTPS servers for tests, on a free port of 127.0.0.1,
// and a throwaway certificate authority for the HTTPS one.
#pragma once

#include <httplib.h>

#include <memory>
#include <string>
#include <thread>

#include "testing/temp_dir.h"

namespace testing_support {

// A CA and a server certificate for 127.0.0.1, made with the openssl tool.
class TestCA {
 public:
  TestCA();
  std::string CAFile() const { return dir_.Sub("ca.crt"); }
  std::string CertFile() const { return dir_.Sub("server.crt"); }
  std::string KeyFile() const { return dir_.Sub("server.key"); }

 private:
  TempDir dir_;
};

class HttpServer {
 public:
  // Plain HTTP, or HTTPS with the CA's server certificate.
  explicit HttpServer(const TestCA* ca = nullptr);
  ~HttpServer();

  // Add routes before Start.
  httplib::Server& Routes() { return *server_; }
  void Start();
  int Port() const { return port_; }
  std::string URL(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_;
  int port_ = 0;
  std::thread thread_;
};

// A TCP port on 127.0.0.1 that accepts connections and never answers.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testing_support
