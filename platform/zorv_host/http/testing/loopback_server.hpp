#pragma once
// A real HTTP or HTTPS server on 127.0.0.1 at an ephemeral port, for tests of code that talks HTTP.
// Register handlers on `server()` before `start()`; handlers run on the server's own threads.
//
// REQUIRES: the LoopbackServer outlives every handler call: the destructor stops the server and
// joins its threads, and a handler that waits through `sleep_unless_stopped` wakes up at once.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace zorv_host::http::testing {

class LoopbackServer {
 public:
  // Plain HTTP.
  LoopbackServer();
  // HTTPS with a PEM certificate (chain) and its private key.
  LoopbackServer(const std::string& cert_file, const std::string& key_file);
  ~LoopbackServer();
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  httplib::Server& server() noexcept { return *server_; }
  // Binds 127.0.0.1 on a free port and serves until destruction.
  void start();
  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" (https for a TLS server) followed by `path`.
  std::string url(std::string_view path = "") const;

  // For handlers that reply late: waits `delay`, or less when the server is being stopped.
  void sleep_unless_stopped(std::chrono::milliseconds delay);

 private:
  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
};

}  // namespace zorv_host::http::testing
