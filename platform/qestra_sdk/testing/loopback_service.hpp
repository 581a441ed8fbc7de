#pragma once
// A stand-in for the web-search service on 127.0.0.1 (ephemeral port), run by test fixtures.
//
// It accepts one token, hands out one session token, checks the bearer header of every service
// call, records every request, and answers each service path with a reply recorded under
// testing/replies/. Any path (the token exchange included) can be scripted to answer with a given
// status, a body that is not JSON, a late reply, or an error body that echoes the Authorization
// header it received.

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zorv_host/http/testing/loopback_server.hpp"

namespace qestra_sdk::testing {

inline constexpr const char* kTestToken = "qt-7f3a9c-secret-token";
inline constexpr const char* kTestSessionToken = "qs-51be02-session-secret";

// Paths of the service calls.
inline constexpr const char* kAuthPath = "/v1/auth";
inline constexpr const char* kSearchPath = "/v1/web/search";
inline constexpr const char* kUrlsPath = "/v1/web/search/urls";
inline constexpr const char* kMapPath = "/v1/web/search/map";
inline constexpr const char* kPagePath = "/v1/web/page";
inline constexpr const char* kSnippetsPath = "/v1/web/page/snippets";
inline constexpr const char* kKeypointsPath = "/v1/web/page/keypoints";

struct RecordedRequest {
  std::string path;
  std::string authorization;
  nlohmann::ordered_json body;
};

// One scripted answer; used once per request while scripted (see `script`).
struct ScriptedReply {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};
  // The body becomes {"detail": "bad credentials: <Authorization header received>"}.
  bool echo_authorization = false;
};

class LoopbackService {
 public:
  LoopbackService();
  ~LoopbackService();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Answers `path` with the recorded reply `replies/<name>.json` from now on.
  void serve(const std::string& path, const std::string& name);
  // The next requests to `path` get these replies, one each, in order; then the normal answer again.
  void script(const std::string& path, std::vector<ScriptedReply> replies);

  // Token exchanges attempted so far, and every request received (token exchanges included).
  int auth_calls() const;
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(const std::string& path) const;

  // The text of replies/<name>.json.
  static std::string recorded(const std::string& name);

 private:
  void handle(const std::string& path, const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::map<std::string, std::string> served_;                  // path -> reply body
  std::map<std::string, std::deque<ScriptedReply>> scripted_;  // path -> pending scripted replies
  std::vector<RecordedRequest> requests_;
  int auth_calls_ = 0;
  zorv_host::http::testing::LoopbackServer server_;  // last: stopped first
};

}  // namespace qestra_sdk::testing
