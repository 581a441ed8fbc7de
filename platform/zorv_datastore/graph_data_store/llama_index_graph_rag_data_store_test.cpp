#include "zorv_datastore/graph_data_store/llama_index_graph_rag_data_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "zorv_core/testing/secret_search.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_datastore/testing/neo4j_loopback_server.hpp"
#include "zorv_host/http/client.hpp"
#include "zorv_host/redact.hpp"
#include "zorv_host/testing/errors.hpp"
#include "zorv_host/testing/json_texts.hpp"
#include "zorv_host/testing/timing.hpp"
#include "zorv_inference/em_invoker/hashing_em_invoker.hpp"
#include "zorv_inference/testing/scripted_lm_invoker.hpp"

namespace zorv_datastore::graph_data_store {
namespace {

using llama_index::EntityNode;
using testing::kNeo4jPassword;
using testing::kNeo4jUser;
using testing::Neo4jLoopbackServer;
using zorv_host::Json;
using zorv_host::testing::message_of;

class LlamaIndexGraphStoreTest : public ::testing::Test {
 protected:
  // Its time-out is one no request meets, replies at the size limit included, however busy the
  // machine.
  std::shared_ptr<LlamaIndexGraphRAGDataStore> store(std::string password = kNeo4jPassword,
                                                     std::string database = "neo4j") {
    return std::make_shared<LlamaIndexGraphRAGDataStore>(server.base_url() + "/", kNeo4jUser,
                                                         std::move(password), std::move(database), nullptr,
                                                         nullptr, zorv_host::testing::kOutOfReach);
  }
  Neo4jLoopbackServer server;
};

TEST_F(LlamaIndexGraphStoreTest, ReadsNodesThroughAReadTransactionWithValuesAsParameters) {
  server.answer(
      "MATCH (e) WHERE e.id IN $ids", {"id", "labels", "properties"},
      Json::parse(R"([["Alice", ["Person", "__Entity__"], {"id": "Alice", "age": 31, "embedding": null}],
                                [null, ["Person"], {}],
                                ["Acme", [], {}]])"));
  const std::string hostile = "x' OR 1=1 // \"}) DETACH DELETE n";
  auto nodes = zorv_host::run(store()->get({"Alice", hostile}));
  EXPECT_EQ(nodes, (std::vector<EntityNode>{{"Alice", "Person", Json{{"age", 31}}},
                                            {"Acme", "entity", Json::object()}}));

  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, "/db/neo4j/tx/commit");
  EXPECT_EQ(requests[0].authorization, "Basic bmVvNGo6bjRqLTVlMGMyYS1ncmFwaC1zZWNyZXQ=");  // neo4j:<password>
  EXPECT_EQ(requests[0].access_mode, "READ");
  ASSERT_EQ(requests[0].statements.size(), 1u);
  EXPECT_EQ(requests[0].statements[0].statement.find(hostile), std::string::npos);
  EXPECT_EQ(requests[0].statements[0].parameters, (Json{{"ids", {"Alice", hostile}}}));

  EXPECT_TRUE(zorv_host::run(store()->get({})).empty());
  EXPECT_EQ(server.requests().size(), 1u);  // nothing to ask
}

TEST_F(LlamaIndexGraphStoreTest, FollowsRelationsHopByHopWithinTheLimit) {
  server.answer("MATCH (s)-[r]->(t) WHERE",
                {"source", "source_labels", "relation", "relation_properties", "target", "target_labels"},
                Json::parse(R"([["Alice", ["Person"], "KNOWS", {"since": 2020}, "Bob", ["Person"]],
                                ["Bob", ["Person"], "WORKS_AT", {}, "Acme", ["Company"]]])"));
  auto triplets = zorv_host::run(store()->get_rel_map({EntityNode{"Alice"}}, 3, 30));
  ASSERT_EQ(triplets.size(), 2u);
  EXPECT_EQ(llama_index::to_string(triplets[0]), "Alice -> KNOWS -> Bob");
  EXPECT_EQ(triplets[0].relation.properties, (Json{{"since", 2020}}));
  EXPECT_EQ(triplets[1].target, (EntityNode{"Acme", "Company"}));

  // Hop one from Alice; hop two from the new ends, Alice expanded; nothing new after that.
  auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].statements[0].parameters,
            (Json{{"ids", {"Alice"}}, {"expanded", Json::array()}, {"limit", 30}}));
  EXPECT_EQ(requests[1].statements[0].parameters,
            (Json{{"ids", {"Acme", "Bob"}}, {"expanded", {"Alice"}}, {"limit", 28}}));

  EXPECT_EQ(zorv_host::run(store()->get_rel_map({EntityNode{"Alice"}}, 3, 1)).size(), 1u);
  EXPECT_EQ(server.requests().size(), 3u);  // the limit was reached in the first hop
}

TEST_F(LlamaIndexGraphStoreTest, VectorQueryStructuredQueryAndSchema) {
  server.answer("vector.similarity.cosine", {"id", "labels", "properties", "score"},
                Json::parse(R"([["Bob", ["Person"], {"id": "Bob"}, 0.9], ["Acme", ["Company"], {}, 0.4]])"));
  server.answer("UNWIND keys(n)", {"label", "properties"},
                Json::parse(R"([["Company", ["name", "id"]], ["Person", ["name", "age", "id"]]])"));
  server.answer("RETURN DISTINCT source", {"source", "relation", "target"},
                Json::parse(R"([["Person", "KNOWS", "Person"], ["Person", "WORKS_AT", "Company"]])"));
  server.answer("RETURN p.name", {"p.name"}, Json::parse(R"([["Alice"], ["Bob"]])"));
  auto graph = store();

  auto [nodes, scores] = zorv_host::run(graph->vector_query({{0.5f, 0.25f}, 2}));
  EXPECT_EQ(nodes, (std::vector<EntityNode>{{"Bob", "Person"}, {"Acme", "Company"}}));
  EXPECT_EQ(scores, (std::vector<double>{0.9, 0.4}));
  EXPECT_EQ(server.requests()[0].statements[0].parameters, (Json{{"embedding", {0.5, 0.25}}, {"limit", 2}}));

  EXPECT_EQ(zorv_host::run(graph->structured_query("MATCH (p:Person) RETURN p.name", Json{{"n", 1}})),
            Json::parse(R"([{"p.name": "Alice"}, {"p.name": "Bob"}])"));
  EXPECT_EQ(server.requests()[1].statements[0].statement, "MATCH (p:Person) RETURN p.name");
  EXPECT_EQ(server.requests()[1].statements[0].parameters, (Json{{"n", 1}}));

  EXPECT_EQ(zorv_host::run(graph->get_schema_str()),
            "Node properties:\n- Company: id, name\n- Person: age, id, name\n"
            "Relationships:\n(:Person)-[:KNOWS]->(:Person)\n(:Person)-[:WORKS_AT]->(:Company)");
  EXPECT_EQ(server.requests()[2].statements.size(), 2u);  // one transaction
}

TEST_F(LlamaIndexGraphStoreTest, ServerErrorsAreRaisedWithCodeAndMessageAndNoPassword) {
  server.fail("RETURN x", "Neo.ClientError.Statement.SyntaxError", "Variable `x` not defined");
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(store()->structured_query("RETURN x")),
            "Neo.ClientError.Statement.SyntaxError: Variable `x` not defined");

  const std::string wrong = "wrong-password-7731";
  const std::string refused = message_of<zorv_host::RuntimeError>(store(wrong)->get_schema_str());
  EXPECT_EQ(
      refused,
      "Neo.ClientError.Security.Unauthorized: The client is unauthorized due to authentication failure.");
  EXPECT_EQ(message_of<zorv_host::RuntimeError>(store(kNeo4jPassword, "other")->get_schema_str()),
            "Neo.ClientError.Database.DatabaseNotFound: Database does not exist. Database name: 'other'.");
  // Unreachable server: the client's error names host and port only.
  auto closed =
      std::make_shared<LlamaIndexGraphRAGDataStore>("http://127.0.0.1:1", kNeo4jUser, kNeo4jPassword);
  const std::string unreachable = message_of<zorv_host::http::ClientError>(closed->get_schema_str());
  EXPECT_NE(unreachable, "<no error>");
  EXPECT_EQ(unreachable.find(kNeo4jPassword), std::string::npos);
}

// Servers that repeat the credentials in their error messages (the password raw, the Authorization
// header, the pair in base64) or write long ones: the error keeps Neo4j's code and wording, without
// the credentials, cut to length.
TEST_F(LlamaIndexGraphStoreTest, ErrorMessagesEchoingCredentialsLeaveNoTraceOfThem) {
  const std::string password = kNeo4jPassword;
  const std::string pair = std::string(kNeo4jUser) + ":" + password;
  struct Case {
    int status;
    std::string message;   // the server's, "{authorization}" standing for the header received
    std::string expected;  // the store's error text
  };
  const std::string code = "Neo.ClientError.Security.Unauthorized";
  const Case cases[] = {
      {401, "Invalid password '" + password + "' for user neo4j",
       code + ": Invalid password '***' for user neo4j"},
      {200, "header was {authorization}", code + ": header was Basic ***"},
      {200, "pair " + zorv_host::base64_encode(pair) + ", password " + zorv_host::base64_encode(password),
       code + ": pair ***, password ***"},
      {401, std::string(290, 'm') + password + std::string(100, 'n'),
       code + ": " + std::string(290, 'm') + "***" + std::string(7, 'n') + "..."},
  };
  for (const auto& cs : cases) {
    server.misbehave([&](const httplib::Request& request, httplib::Response& response) {
      std::string message = cs.message;
      if (auto at = message.find("{authorization}"); at != std::string::npos)
        message.replace(at, 15, request.get_header_value("Authorization"));
      response.status = cs.status;
      response.set_content(Neo4jLoopbackServer::error_body(code, message), "application/json");
    });
    zorv_core::utils::LogCapture capture;
    std::exception_ptr failure;
    try {
      zorv_host::run(store()->get_schema_str());
      ADD_FAILURE() << "expected a failure for " << cs.message;
    } catch (const zorv_host::RuntimeError& error) {
      EXPECT_EQ(error.message(), cs.expected);
      failure = std::current_exception();
    }
    EXPECT_THAT(zorv_core::testing::leaks(zorv_core::testing::texts_left(failure, capture), {password, pair}),
                ::testing::IsEmpty());
  }
}

// The password echoed the way servers of other ecosystems write it (JSON escapes, HTML references,
// percent-encoding, upper case, a piece, base64 at another alignment) in Neo4j's error message,
// and the Authorization header echoed whole, for a login with a password and for a key sent as the
// login with no password: the error keeps Neo4j's code and wording and holds no trace of what was
// sent.
TEST_F(LlamaIndexGraphStoreTest, EchoesOfTheCredentialsInAnySpellingLeaveNoTrace) {
  const std::string key = "sk-9f/Qx+Lm2Pz/Kw8+Rt5Uv/Yb3Nc=";
  const std::string code = "Neo.ClientError.Security.Unauthorized";
  struct Scheme {
    std::string username, password;
    std::vector<std::string> secrets;
  };
  const std::string umlaut = "Kennwort-f\xc3\xbcr-Zugang-7";
  const Scheme schemes[] = {{kNeo4jUser, key, {key, std::string(kNeo4jUser) + ":" + key}},
                            {key, "", {key, key + ":"}},
                            {kNeo4jUser, umlaut, {umlaut, std::string(kNeo4jUser) + ":" + umlaut}}};
  for (const auto& scheme : schemes) {
    namespace search = zorv_core::testing::secret_search_detail;
    const std::string& sent = scheme.secrets.front();
    auto spellings = zorv_core::testing::spellings_of(sent);
    spellings.emplace_back("the header", "{authorization}");
    spellings.emplace_back("escaped twice", search::escaped_twice(sent));
    spellings.emplace_back("bytes", search::json_string_content(search::bytes_repr(sent)));
    for (const auto& spelling : spellings) {
      const std::string& name = spelling.first;
      const std::string& spelled = spelling.second;  // a plain name: lambdas capture no bindings here
      server.misbehave([&](const httplib::Request& request, httplib::Response& response) {
        std::string message = "Invalid credentials " + spelled;
        if (auto at = message.find("{authorization}"); at != std::string::npos)
          message.replace(at, 15, request.get_header_value("Authorization"));
        // Written by hand: the spelling's escapes are the server's own.
        response.status = 401;
        response.set_content(
            R"({"results":[],"errors":[{"code":")" + code + R"(","message":")" + message + R"("}]})",
            "application/json");
      });
      zorv_core::utils::LogCapture capture;
      std::exception_ptr failure;
      try {
        zorv_host::run(
            std::make_shared<LlamaIndexGraphRAGDataStore>(server.base_url(), scheme.username, scheme.password)
                ->get_schema_str());
        ADD_FAILURE() << name;
      } catch (const zorv_host::RuntimeError& error) {
        EXPECT_THAT(error.message(), ::testing::StartsWith(code + ": Invalid credentials ")) << name;
        failure = std::current_exception();
      }
      EXPECT_THAT(zorv_core::testing::leaks(zorv_core::testing::texts_left(failure, capture), scheme.secrets),
                  ::testing::IsEmpty())
          << scheme.username << ", " << name;
    }
  }
}

// Replies past the body limit or holding what the JSON library cannot are the client's
// ClientPayloadError; a server slower than the store's time-out is its ServerTimeoutError.
TEST_F(LlamaIndexGraphStoreTest, OversizedHostileAndLateRepliesAreTheClientsErrors) {
  struct Case {
    const char* name;
    std::string body;
  };
  const Case cases[] = {
      {"huge", R"({"results":[],"errors":[],"pad":")" + std::string(kNeo4jMaxReplyBytes, 'x') + R"("})"},
      {"1e999", R"({"results":[{"columns":["n"],"data":[{"row":[1e999]}]}],"errors":[]})"},
  };
  for (const auto& cs : cases) {
    server.misbehave([&](const httplib::Request&, httplib::Response& response) {
      response.set_content(cs.body, "application/json");
    });
    EXPECT_NE(message_of<zorv_host::http::ClientPayloadError>(store()->structured_query("RETURN 1")),
              "<no error>")
        << cs.name;
  }

  server.misbehave([this](const httplib::Request&, httplib::Response& response) {
    server.sleep_unless_stopped(zorv_host::testing::kOutOfReach);
    response.set_content(R"({"results":[],"errors":[]})", "application/json");
  });
  auto impatient =
      std::make_shared<LlamaIndexGraphRAGDataStore>(server.base_url(), kNeo4jUser, kNeo4jPassword, "neo4j",
                                                    nullptr, nullptr, std::chrono::milliseconds(200));
  EXPECT_EQ(message_of<zorv_host::http::ServerTimeoutError>(impatient->get_schema_str()),
            "Timed out after 0.2 s waiting for " + server.base_url().substr(7));
}

// A reply at the body limit is read within eight times that in memory: rows of text fit, and the
// reply of a query returning a tiny value per row ("UNWIND range(1, 10000000) AS x RETURN []") is
// the client's ClientPayloadError before the memory is spent.
TEST_F(LlamaIndexGraphStoreTest, RepliesAtTheSizeLimitAreReadWithinAMemoryBudget) {
  const std::string head = R"({"results":[{"columns":["text","label"],"data":[)";
  const std::string tail = R"(]}],"errors":[]})";
  const std::string text_row = R"({"row":[")" + std::string(200, 't') + R"(","Person"],"meta":[null,null]})";
  const std::string rows = zorv_host::json_texts::filled(head, text_row, tail, kNeo4jMaxReplyBytes);
  const std::string tiny =
      zorv_host::json_texts::filled(R"({"results":[{"columns":["[]"],"data":[)",
                                    R"({"row":[[]],"meta":[null]})", tail, kNeo4jMaxReplyBytes);
  const std::string* body = &rows;
  server.misbehave([&body](const httplib::Request&, httplib::Response& response) {
    response.set_content(*body, "application/json");
  });
  Json read = zorv_host::run(store()->structured_query("MATCH (n) RETURN n.text AS text, 'Person' AS label"));
  ASSERT_EQ(read.size(), zorv_host::json_texts::copies_filled(head, text_row, tail, kNeo4jMaxReplyBytes));
  EXPECT_EQ(read.back(), (Json{{"text", std::string(200, 't')}, {"label", "Person"}}));

  body = &tiny;
  EXPECT_EQ(message_of<zorv_host::http::ClientPayloadError>(
                store()->structured_query("UNWIND range(1, 10000000) AS x RETURN []")),
            "Reply body holds more JSON values than fit in 256 MiB of memory");
}

TEST(LlamaIndexGraphRAGDataStoreTest, ModelsSettingsAndRefusedArguments) {
  auto plain = LlamaIndexGraphRAGDataStore("http://localhost:7474", "neo4j", "pw");
  EXPECT_EQ(plain.llm(), nullptr);
  EXPECT_EQ(plain.embed_model(), nullptr);
  EXPECT_FALSE(plain.supports_vector_queries());
  EXPECT_EQ(plain.repr().find("pw"), std::string::npos);

  auto lm = std::make_shared<zorv_inference::testing::ScriptedLMInvoker>();
  auto em = std::make_shared<zorv_inference::em_invoker::HashingEMInvoker>(8);
  LlamaIndexGraphRAGDataStore with_models("https://graph.example:7473", "neo4j", "pw", "people.v2", lm, em);
  ASSERT_NE(with_models.llm(), nullptr);
  EXPECT_EQ(with_models.llm()->invoker(), lm);
  EXPECT_EQ(with_models.embed_model()->invoker(), em);
  EXPECT_TRUE(with_models.supports_vector_queries());

  const std::pair<std::string, std::string> refused[] = {
      {"localhost:7474", "neo4j"}, {"bolt://localhost:7687", "neo4j"},
      {"http://h", "../admin"},    {"http://h", ""},
      {"http://h", "a/b"},
  };
  for (const auto& [url, database] : refused) {
    EXPECT_THROW(LlamaIndexGraphRAGDataStore(url, "neo4j", "pw", database), zorv_host::ValueError)
        << url << database;
  }
}

}  // namespace
}  // namespace zorv_datastore::graph_data_store
