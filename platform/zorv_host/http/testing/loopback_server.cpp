/*
 * Implements two loopback test servers. LoopbackServer wraps an httplib server, plain or TLS,
 * binds it to an ephemeral port and runs it on one background thread. RawServer owns its own
 * listening socket and an acceptor thread that starts one thread per connection; each such thread
 * reads the header and any Content-Length body, then runs the script. In both classes, mutex_
 * guards stopping_, which the destructor sets before waking waiters and joining threads. In
 * RawServer it also guards open_fds_, so the destructor can shut down every socket a script is
 * blocked on.
 */
#include "zorv_host/http/testing/loopback_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <stdexcept>

namespace zorv_host::http::testing {

LoopbackServer::LoopbackServer() : server_(std::make_unique<httplib::Server>()) {}

LoopbackServer::LoopbackServer(const std::string& cert_file, const std::string& key_file)
    : server_(std::make_unique<httplib::SSLServer>(cert_file.c_str(), key_file.c_str())), tls_(true) {
  // A certificate or key httplib cannot load leaves the server invalid, so construction fails here
  // rather than in start().
  if (!server_->is_valid()) throw std::runtime_error("cannot load the test server's certificate");
}

LoopbackServer::~LoopbackServer() {
  {
    std::lock_guard lock(mutex_);
    // Setting the flag under the mutex means a handler between its predicate check and its wait
    // cannot miss the notify.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  // thread_ exists only if start() was called.
  if (thread_.joinable()) thread_.join();
}

void LoopbackServer::start() {
  // Returns the port the kernel picked, or a non-positive value when binding fails.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("cannot bind the test server to 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that is already accepting.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string LoopbackServer::url(std::string_view path) const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void LoopbackServer::sleep_unless_stopped(std::chrono::milliseconds delay) {
  std::unique_lock lock(mutex_);
  stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

// ---- RawServer ----

RawServer::RawServer(Script script) : script_(std::move(script)) {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("cannot open the raw test server's socket");
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // sin_port stays zero so the kernel chooses a free port, which getsockname then reads back.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(listener_);
    throw std::runtime_error("cannot bind the raw test server to 127.0.0.1");
  }
  port_ = ntohs(address.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

RawServer::~RawServer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    // Wakes the acceptor and every connection blocked in a send or receive.
    for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
  }
  stopping_cv_.notify_all();
  ::shutdown(listener_, SHUT_RDWR);
  // The acceptor is joined before the connection threads, so connections_ no longer grows while it
  // is iterated.
  acceptor_.join();
  ::close(listener_);
  for (auto& thread : connections_) thread.join();
}

std::string RawServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

bool RawServer::stopping() {
  std::lock_guard lock(mutex_);
  return stopping_;
}

void RawServer::accept_loop() {
  for (;;) {
    // The lock is taken only after accept returns, so the destructor is never held up by a blocked
    // accept; shutting down the listener makes accept fail.
    int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    std::lock_guard lock(mutex_);
    if (stopping_) {
      if (fd >= 0) ::close(fd);
      return;
    }
    if (fd < 0) {
      // Transient errors are retried; any other error ends accepting.
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) continue;
      return;
    }
    open_fds_.push_back(fd);
    // The fd is recorded under the same lock as the stopping_ check, so the destructor's shutdown
    // loop covers every accepted connection.
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void RawServer::serve(int fd) {
  Connection connection(*this, fd);
  std::string& request = connection.request_;
  char chunk[4096];
  std::size_t header_end = std::string::npos;
  std::size_t wanted = 0;
  for (;;) {
    if (header_end == std::string::npos && (header_end = request.find("\r\n\r\n")) != std::string::npos) {
      header_end += 4;
      std::string lower = request.substr(0, header_end);
      std::transform(lower.begin(), lower.end(), lower.begin(),
                     [](unsigned char c) { return std::tolower(c); });
      // 15 is the length of "content-length:". For example, a header ending at index 100 gives
      // header_end 104, and "Content-Length: 10" then gives wanted 114.
      auto at = lower.find("content-length:");
      wanted =
          header_end + (at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 15, nullptr, 10));
    }
    if (header_end != std::string::npos && request.size() >= wanted) break;
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    // On EOF or error the loop stops, and the script runs only if a full header arrived.
    if (n <= 0) break;
    request.append(chunk, static_cast<std::size_t>(n));
  }
  if (header_end != std::string::npos) script_(connection);
  std::lock_guard lock(mutex_);
  // The fd is removed under the lock before close, so the destructor never shuts down a reused
  // descriptor number.
  std::erase(open_fds_, fd);
  ::close(fd);
}

bool RawServer::Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (server_.stopping()) return false;
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // MSG_NOSIGNAL turns a closed peer into an error return instead of SIGPIPE.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool RawServer::Connection::pause(std::chrono::milliseconds delay) {
  std::unique_lock lock(server_.mutex_);
  // wait_for returns the predicate's value, so true means the whole delay passed without a stop.
  return !server_.stopping_cv_.wait_for(lock, delay, [this] { return server_.stopping_; });
}

}  // namespace zorv_host::http::testing
