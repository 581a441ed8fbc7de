#pragma once
// A real HTTP or HTTPS server on 127.0.0.1 at an ephemeral port, for tests of code that talks HTTP.
// Register handlers on `server()` before `start()`; handlers run on the server's own threads.
//
// REQUIRES: the LoopbackServer outlives every handler call: the destructor stops the server and
// joins its threads, and a handler that waits through `sleep_unless_stopped` wakes up at once.

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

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

// A plain-HTTP server on 127.0.0.1 that answers with raw bytes, for replies no well-behaved server
// sends: trickling, endless framing, interim replies. Each connection reads the request (its
// header and a Content-Length body) and then runs the script, on a thread of its own.
//
// REQUIRES: the script returns once `send` or `pause` reports false; the destructor stops the
// server, wakes every pause and waits for the scripts to end.
class RawServer {
 public:
  class Connection {
   public:
    // The request as received: header and body.
    const std::string& request() const noexcept { return request_; }
    // Sends all of `bytes`; false once the client has gone or the server is stopping.
    bool send(std::string_view bytes);
    // Waits `delay`; false when the server is stopping.
    bool pause(std::chrono::milliseconds delay);

   private:
    friend class RawServer;
    Connection(RawServer& server, int fd) : server_(server), fd_(fd) {}
    RawServer& server_;
    int fd_;
    std::string request_;
  };
  using Script = std::function<void(Connection&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const noexcept { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string url(std::string_view path = "/") const;

 private:
  void accept_loop();
  void serve(int fd);
  bool stopping();

  Script script_;
  int listener_ = -1;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<int> open_fds_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace zorv_host::http::testing
