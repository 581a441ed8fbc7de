#pragma once
// A stand-in for a Neo4j server's HTTP API on 127.0.0.1 (ephemeral port), run by test fixtures.
//
// It serves POST /db/<database>/tx/commit: it checks the Basic credentials (a 401 reply in
// Neo4j's shape otherwise) and the database name (a "DatabaseNotFound" error otherwise), records
// every request with its statements, and answers each statement with the rows scripted for the
// first rule whose fragment the statement contains (no rows without one). A rule may instead fail:
// the transaction then stops at that statement with one entry in "errors", as Neo4j replies.

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "zorv_host/http/testing/loopback_server.hpp"

namespace zorv_datastore::testing {

inline constexpr const char* kNeo4jUser = "neo4j";
inline constexpr const char* kNeo4jPassword = "n4j-5e0c2a-graph-secret";
inline constexpr const char* kNeo4jDatabase = "neo4j";

struct Neo4jStatement {
  std::string statement;
  nlohmann::ordered_json parameters;
};

struct Neo4jRequest {
  std::string path;
  std::string authorization;
  std::string access_mode;
  std::vector<Neo4jStatement> statements;
};

class Neo4jLoopbackServer {
 public:
  Neo4jLoopbackServer();
  ~Neo4jLoopbackServer();

  // "http://127.0.0.1:<port>".
  std::string base_url() const;

  // Statements containing `fragment` answer these rows (each a list of values, one per column).
  void answer(std::string fragment, std::vector<std::string> columns, nlohmann::ordered_json rows);
  // Statements containing `fragment` fail with this code and message.
  void fail(std::string fragment, std::string code, std::string message);
  // From now on every request, once recorded, is answered by `handler` instead: for replies no Neo4j
  // server sends (echoes of the request, oversized or malformed bodies, late replies).
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  void misbehave(Handler handler);
  // For a misbehaving handler that answers late: returns early when the server stops.
  void sleep_unless_stopped(std::chrono::milliseconds delay) { server_.sleep_unless_stopped(delay); }
  // The Neo4j error reply {"results": [], "errors": [{"code", "message"}]} as JSON text.
  static std::string error_body(const std::string& code, const std::string& message);

  // Every request received, in order, refused ones included.
  std::vector<Neo4jRequest> requests() const;
  // The statements of the accepted requests, in order.
  std::vector<std::string> statements() const;

 private:
  struct Rule {
    std::string fragment;
    std::vector<std::string> columns;
    nlohmann::ordered_json rows;
    bool fails = false;
    std::string code;
    std::string message;
  };
  void handle(const httplib::Request& request, httplib::Response& response);

  mutable std::mutex mutex_;
  std::vector<Rule> rules_;
  std::vector<Neo4jRequest> requests_;
  std::vector<std::string> statements_;
  Handler misbehaviour_;
  zorv_host::http::testing::LoopbackServer server_;  // last: stopped first
};

}  // namespace zorv_datastore::testing
