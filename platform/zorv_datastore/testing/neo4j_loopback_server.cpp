/*
 * Serves the transaction-commit endpoint of a graph database's HTTP API on a loopback test server,
 * answering from rules that tests add through answer and fail. Every request is recorded first.
 * Then either the handler set by misbehave answers it, or handle checks the credentials, the
 * database name and the body's shape before matching each statement against the rules in the order
 * they were added. One mutex guards the rules, the records and the handler, since requests arrive
 * on the server's threads while tests read and script.
 */
#include "zorv_datastore/testing/neo4j_loopback_server.hpp"

#include "zorv_host/redact.hpp"

namespace zorv_datastore::testing {

using Json = nlohmann::ordered_json;

namespace {

void reply(httplib::Response& response, int status, const Json& body) {
  response.status = status;
  response.set_content(body.dump(), "application/json");
}

Json error_reply(const std::string& code, const std::string& message) {
  return Json{{"results", Json::array()},
              {"errors", Json::array({Json{{"code", code}, {"message", message}}})}};
}

}  // namespace

Neo4jLoopbackServer::Neo4jLoopbackServer() {
  // The capture group is the database name that handle compares; the route is set before the
  // server starts.
  server_.server().Post(R"(/db/([^/]+)/tx/commit)",
                        [this](const httplib::Request& rq, httplib::Response& rs) { handle(rq, rs); });
  server_.start();
}

Neo4jLoopbackServer::~Neo4jLoopbackServer() = default;

std::string Neo4jLoopbackServer::base_url() const { return server_.url(); }

void Neo4jLoopbackServer::answer(std::string fragment, std::vector<std::string> columns, Json rows) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(fragment), std::move(columns), std::move(rows), false, {}, {}});
}

void Neo4jLoopbackServer::fail(std::string fragment, std::string code, std::string message) {
  std::lock_guard lock(mutex_);
  rules_.push_back(Rule{std::move(fragment), {}, Json::array(), true, std::move(code), std::move(message)});
}

void Neo4jLoopbackServer::misbehave(Handler handler) {
  std::lock_guard lock(mutex_);
  misbehaviour_ = std::move(handler);
}

std::string Neo4jLoopbackServer::error_body(const std::string& code, const std::string& message) {
  return error_reply(code, message).dump();
}

std::vector<Neo4jRequest> Neo4jLoopbackServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> Neo4jLoopbackServer::statements() const {
  std::lock_guard lock(mutex_);
  return statements_;
}

void Neo4jLoopbackServer::handle(const httplib::Request& request, httplib::Response& response) {
  Neo4jRequest seen{
      request.path, request.get_header_value("Authorization"), request.get_header_value("access-mode"), {}};
  // Parsed without exceptions: invalid JSON yields a discarded value, which is not an object and
  // so gets the 400 reply below.
  const Json body = Json::parse(request.body, nullptr, false);
  if (body.is_object() && body.contains("statements") && body["statements"].is_array()) {
    for (const auto& statement : body["statements"]) {
      seen.statements.push_back(
          {statement.value("statement", ""), statement.value("parameters", Json::object())});
    }
  }
  Handler misbehaviour;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    misbehaviour = misbehaviour_;
  }
  // Outside the lock: a late reply must not hold up the recording of other requests.
  if (misbehaviour) return misbehaviour(request, response);
  // Held to the end, so the Rule pointers taken from rules_ stay valid while the reply is built.
  std::lock_guard lock(mutex_);

  if (seen.authorization !=
      "Basic " + zorv_host::base64_encode(std::string(kNeo4jUser) + ":" + kNeo4jPassword)) {
    return reply(response, 401,
                 error_reply("Neo.ClientError.Security.Unauthorized",
                             "The client is unauthorized due to authentication failure."));
  }
  if (request.matches[1] != kNeo4jDatabase) {
    return reply(
        response, 404,
        error_reply("Neo.ClientError.Database.DatabaseNotFound",
                    "Database does not exist. Database name: '" + std::string(request.matches[1]) + "'."));
  }
  if (!body.is_object() || !body.contains("statements")) {
    return reply(response, 400,
                 error_reply("Neo.ClientError.Request.InvalidFormat", "Unable to deserialize request."));
  }
  Json results = Json::array();
  Json errors = Json::array();
  for (const auto& statement : seen.statements) {
    // Recorded before matching, so a failing statement appears in statements() but those after it
    // do not.
    statements_.push_back(statement.statement);
    const Rule* rule = nullptr;
    for (const auto& candidate : rules_) {
      // The first rule added whose fragment occurs anywhere in the statement wins; an empty
      // fragment matches every statement.
      if (statement.statement.find(candidate.fragment) != std::string::npos) {
        rule = &candidate;
        break;
      }
    }
    if (rule && rule->fails) {
      errors.push_back(Json{{"code", rule->code}, {"message", rule->message}});
      // The statements before this one keep their results; the rest get none.
      break;
    }
    Json data = Json::array();
    if (rule) {
      for (const auto& row : rule->rows) data.push_back(Json{{"row", row}, {"meta", Json::array()}});
    }
    results.push_back(
        Json{{"columns", rule ? Json(rule->columns) : Json::array()}, {"data", std::move(data)}});
  }
  reply(response, 200, Json{{"results", std::move(results)}, {"errors", std::move(errors)}});
}

}  // namespace zorv_datastore::testing
