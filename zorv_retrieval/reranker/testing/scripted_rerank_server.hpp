#pragma once
// A rerank endpoint on 127.0.0.1 for the HTTP rerankers' tests: it records every request and
// answers with scripted replies, in order; once the script runs out, the last reply repeats. A
// reply body may echo the request: each "{authorization}" in it becomes the Authorization header
// received, as a server or proxy that repeats its request in an error would.

#include <chrono>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_host/http/testing/loopback_server.hpp"
#include "zorv_host/value.hpp"

namespace zorv_retrieval::reranker::testing {

class ScriptedRerankServer {
 public:
  struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::chrono::milliseconds delay{0};  // before answering
  };
  struct Request {
    std::string path;
    std::string authorization;
    std::string content_type;
    zorv_host::Json body;
  };

  // Serves POST `path`; `server` may be a TLS one.
  explicit ScriptedRerankServer(std::string path,
                                std::unique_ptr<zorv_host::http::testing::LoopbackServer> server =
                                    std::make_unique<zorv_host::http::testing::LoopbackServer>())
      : server_(std::move(server)) {
    server_->server().Post(path, [this](const httplib::Request& request, httplib::Response& response) {
      Reply reply;
      {
        std::lock_guard lock(mutex_);
        requests_.push_back({request.path, request.get_header_value("Authorization"),
                             request.get_header_value("Content-Type"),
                             zorv_host::Json::parse(request.body, nullptr, false)});
        if (!script_.empty()) {
          last_ = std::move(script_.front());
          script_.pop_front();
        }
        reply = last_;
      }
      if (reply.delay.count() > 0) server_->sleep_unless_stopped(reply.delay);
      static constexpr std::string_view kEcho = "{authorization}";
      for (auto at = reply.body.find(kEcho); at != std::string::npos; at = reply.body.find(kEcho, at)) {
        const std::string authorization = request.get_header_value("Authorization");
        reply.body.replace(at, kEcho.size(), authorization);
        at += authorization.size();
      }
      response.status = reply.status;
      response.set_content(reply.body, reply.content_type);
    });
    server_->start();
  }

  void reply(Reply reply) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(reply));
  }
  void reply(int status, std::string body) { reply(Reply{status, std::move(body)}); }

  std::vector<Request> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::string url(std::string_view path = "") const { return server_->url(path); }

 private:
  mutable std::mutex mutex_;
  std::deque<Reply> script_;
  Reply last_;
  std::vector<Request> requests_;
  // Declared last so that it stops, joining the handler threads, before the state above goes.
  std::unique_ptr<zorv_host::http::testing::LoopbackServer> server_;
};

}  // namespace zorv_retrieval::reranker::testing
