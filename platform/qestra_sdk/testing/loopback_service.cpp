/*
 * Runs a local HTTP service for tests that answers the token exchange and six service paths with
 * scripted or recorded replies, recording every request. The constructor loads each path's
 * recorded body, registers a POST handler per path, then starts the server, so all handlers exist
 * before any request arrives. Every handler goes through handle. It records the request and picks
 * the reply under one mutex, then sleeps and writes the response outside it. Scripted replies come
 * before both the token check and the session check.
 */
#include "qestra_sdk/testing/loopback_service.hpp"

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace qestra_sdk::testing {

using Json = nlohmann::ordered_json;

namespace {

// The token exchange is not in this list because it has no recorded reply and is registered on its
// own.
const char* const kServicePaths[] = {kSearchPath, kUrlsPath,     kMapPath,
                                     kPagePath,   kSnippetsPath, kKeypointsPath};

void reply_json(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

}  // namespace

LoopbackService::LoopbackService() {
  serve(kSearchPath, "search_web");
  serve(kUrlsPath, "search_web_urls");
  serve(kMapPath, "search_web_map");
  serve(kPagePath, "fetch_web_page");
  serve(kSnippetsPath, "get_web_page_snippets");
  serve(kKeypointsPath, "get_web_page_keypoints");
  server_.server().Post(
      kAuthPath, [this](const httplib::Request& rq, httplib::Response& rs) { handle(kAuthPath, rq, rs); });
  for (const char* path : kServicePaths) {
    // Each path is copied into a string captured by value, so each lambda owns its key for handle.
    std::string p = path;
    server_.server().Post(
        path, [this, p](const httplib::Request& rq, httplib::Response& rs) { handle(p, rq, rs); });
  }
  server_.start();
}

LoopbackService::~LoopbackService() = default;

std::string LoopbackService::base_url() const { return server_.url(); }

std::string LoopbackService::recorded(const std::string& name) {
  // A missing file throws, which from the constructor aborts construction.
  std::ifstream file(std::string(QESTRA_TESTING_REPLIES_DIR) + "/" + name + ".json");
  if (!file) throw std::runtime_error("no recorded reply " + name);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

void LoopbackService::serve(const std::string& path, const std::string& name) {
  // The file is read before the lock is taken, so disk access never holds the mutex.
  std::string body = recorded(name);
  std::lock_guard lock(mutex_);
  served_[path] = std::move(body);
}

void LoopbackService::script(const std::string& path, std::vector<ScriptedReply> replies) {
  std::lock_guard lock(mutex_);
  auto& queue = scripted_[path];
  // New replies queue after any that are still pending for the path.
  for (auto& reply : replies) queue.push_back(std::move(reply));
}

int LoopbackService::auth_calls() const {
  std::lock_guard lock(mutex_);
  return auth_calls_;
}

std::vector<RecordedRequest> LoopbackService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> LoopbackService::requests(const std::string& path) const {
  std::vector<RecordedRequest> out;
  // requests() copies under the lock, so the filtering here runs without it.
  for (auto& request : requests()) {
    if (request.path == path) out.push_back(request);
  }
  return out;
}

void LoopbackService::handle(const std::string& path, const httplib::Request& request,
                             httplib::Response& response) {
  std::optional<ScriptedReply> scripted;
  std::string served;
  std::string authorization = request.get_header_value("Authorization");
  {
    std::lock_guard lock(mutex_);
    // Parsing with exceptions disabled means a body that is not JSON is recorded as a discarded
    // value instead of throwing.
    requests_.push_back({path, authorization, Json::parse(request.body, nullptr, false)});
    if (path == kAuthPath) ++auth_calls_;
    // An exhausted queue falls through to the normal answer.
    if (auto it = scripted_.find(path); it != scripted_.end() && !it->second.empty()) {
      scripted = std::move(it->second.front());
      it->second.pop_front();
    }
    // A path without a recorded reply leaves `served` empty.
    if (auto it = served_.find(path); it != served_.end()) served = it->second;
  }

  if (scripted) {
    // The wait happens outside the lock, so other requests are still recorded and answered
    // meanwhile.
    if (scripted->delay.count() > 0) server_.sleep_unless_stopped(scripted->delay);
    response.status = scripted->status;
    if (scripted->echo_authorization) {
      reply_json(response, scripted->status, Json{{"detail", "bad credentials: " + authorization}});
    } else {
      response.set_content(scripted->body, scripted->content_type.c_str());
    }
    return;
  }

  if (path == kAuthPath) {
    Json body = Json::parse(request.body, nullptr, false);
    if (body.is_object() && body.value("token", "") == kTestToken) {
      reply_json(response, 200, Json{{"session_token", kTestSessionToken}, {"expires_in", 3600}});
    } else {
      reply_json(response, 401, Json{{"detail", "Invalid token"}});
    }
    return;
  }
  // Every service path needs exactly this bearer header; any other value, or none, gets 401.
  if (authorization != std::string("Bearer ") + kTestSessionToken) {
    reply_json(response, 401, Json{{"detail", "Invalid or missing session token"}});
    return;
  }
  response.status = 200;
  response.set_content(served, "application/json");
}

}  // namespace qestra_sdk::testing
