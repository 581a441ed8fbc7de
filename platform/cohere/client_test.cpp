/*
 * Tests BedrockClientV2 against ScriptedBedrockTransport, which records each invocation with its
 * credentials and answers with queued reply bodies in order. The tests check the request the
 * client builds, how it reads well-formed and malformed replies, and the memory bound on reading a
 * reply. They also check that text which is not valid UTF-8 is refused before anything is sent,
 * and that a client keeps the default transport that was set when it was made. Each test makes its
 * own transport, except the two that change the process-wide default, and those leave it null
 * afterwards.
 */
#include "cohere/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cohere/testing/scripted_bedrock_transport.hpp"
#include "zorv_core/utils/imports.hpp"
#include "zorv_host/testing/json_texts.hpp"

namespace cohere {
namespace {

using ::testing::HasSubstr;
using ::testing::ThrowsMessage;

TEST(BedrockClientV2, SendsTheRerankRequestAndReadsTheOrderedResults) {
  auto transport = std::make_shared<testing::ScriptedBedrockTransport>();
  transport->reply(
      R"({"id":"r1","results":[{"index":2,"relevance_score":0.9},{"index":0,"relevance_score":0.1}]})");
  // The access key keeps its surrounding spaces so the test can show the client passes credentials
  // through untouched.
  BedrockClientV2 client("eu-west-1", " AKID ", "secret", transport);

  // The reply lists index 2 before index 0, and the results must keep that order rather than being
  // sorted by index.
  V2RerankResponse response = client.rerank("what is it?", {"a", "b", "c"}, "cohere.rerank-v3-5:0");

  ASSERT_EQ(response.results.size(), 2u);
  EXPECT_EQ(response.results[0].index, 2);
  EXPECT_DOUBLE_EQ(response.results[0].relevance_score, 0.9);
  EXPECT_EQ(response.results[1].index, 0);
  ASSERT_EQ(transport->calls().size(), 1u);
  const auto& call = transport->calls()[0];
  EXPECT_EQ(call.request.region, "eu-west-1");
  EXPECT_EQ(call.request.model_id, "cohere.rerank-v3-5:0");
  // The body is parsed and compared as JSON, so key order and spacing in the sent text do not
  // matter; api_version 2 comes from kRerankApiVersion in the client.
  EXPECT_EQ(nlohmann::json::parse(call.request.body),
            (nlohmann::json{{"query", "what is it?"}, {"documents", {"a", "b", "c"}}, {"api_version", 2}}));
  EXPECT_EQ(call.credentials.access_key, " AKID ");  // passed as given
  EXPECT_EQ(call.credentials.secret_key, "secret");
}

TEST(BedrockClientV2, RefusesRepliesThatAreNotRerankReplies) {
  // Each body fails a different check in parse_reply: not JSON, a top-level array, "results" as an
  // object, an entry without "index", and an "index" given as a string.
  const char* bodies[] = {"not json", "[]", R"({"results":{}})", R"({"results":[{"relevance_score":1.0}]})",
                          R"({"results":[{"index":"1"}]})"};
  for (const char* body : bodies) {
    auto transport = std::make_shared<testing::ScriptedBedrockTransport>();
    transport->reply(body);
    BedrockClientV2 client("us-east-1", "a", "b", transport);
    EXPECT_THAT([&] { client.rerank("q", {"x"}, "m"); },
                ThrowsMessage<zorv_host::ValueError>(HasSubstr("Malformed rerank reply from Bedrock: ")))
        << body;
  }
}

TEST(BedrockClientV2, RefusesDeeplyNestedReplies) {
  auto transport = std::make_shared<testing::ScriptedBedrockTransport>();
  // Nesting 100000 levels deep runs into the host reader's nesting bound, which surfaces as "not
  // JSON" rather than as a stack overflow.
  transport->reply(std::string(100000, '[') + std::string(100000, ']'));
  BedrockClientV2 client("us-east-1", "a", "b", transport);
  EXPECT_THAT([&] { client.rerank("q", {"x"}, "m"); },
              ThrowsMessage<zorv_host::ValueError>("Malformed rerank reply from Bedrock: not JSON"));
}

// The transport bounds the body; the reply read from it may take at most eight times its size in
// memory: ranked results fit, empty lists by the million are refused before the memory is spent.
TEST(BedrockClientV2, RepliesAreReadWithinEightTimesTheirSizeInMemory) {
  // A 4 MiB body times eight gives the 32 MiB named in the expected error. Both replies are built
  // to this size, but the one with empty lists holds far more values, so only it exceeds the
  // budget.
  const std::size_t size = std::size_t{4} << 20;
  const std::string head = R"({"id":"r1","results":[)";
  const std::string entry = R"({"index":0,"relevance_score":0.98765432})";
  auto transport = std::make_shared<testing::ScriptedBedrockTransport>();
  transport->reply(zorv_host::json_texts::filled(head, entry, "]}", size));
  transport->reply(zorv_host::json_texts::filled(head, "[]", "]}", size));
  BedrockClientV2 client("us-east-1", "a", "b", transport);
  EXPECT_EQ(client.rerank("q", {"x"}, "m").results.size(),
            zorv_host::json_texts::copies_filled(head, entry, "]}", size));
  EXPECT_THAT(
      [&] { client.rerank("q", {"x"}, "m"); },
      ThrowsMessage<zorv_host::ValueError>(
          "Malformed rerank reply from Bedrock: JSON text holds more values than fit in 32 MiB of memory"));
}

TEST(BedrockClientV2, TextThatIsNotUtf8IsAValueErrorAndNothingIsSent) {
  // A lone 0xff byte is never valid UTF-8, and 0xc3 at the end of the query starts a two-byte
  // sequence that has no continuation byte.
  const std::pair<std::string, std::vector<std::string>> cases[] = {
      {"q", {"fine", "bad \xff byte"}},
      {"bad \xc3", {"fine"}},
  };
  for (const auto& c : cases) {
    const std::string& query = c.first;
    const std::vector<std::string>& documents = c.second;
    auto transport = std::make_shared<testing::ScriptedBedrockTransport>();
    BedrockClientV2 client("us-east-1", "a", "b", transport);
    EXPECT_THAT([&] { client.rerank(query, documents, "m"); },
                ThrowsMessage<zorv_host::ValueError>(HasSubstr("Cannot serialise the request body: ")))
        << query;
    // Serialisation fails before invoke_model is reached, so the transport records no call.
    EXPECT_TRUE(transport->calls().empty());
  }
}

TEST(BedrockClientV2, WithoutATransportSaysNoEndpointIsConfigured) {
  // Clearing the default makes sure no transport left by another test is picked up; the secret key
  // must not leak into the error text.
  set_default_bedrock_transport(nullptr);
  BedrockClientV2 client("us-east-1", "AKID", "top-secret");
  EXPECT_THAT([&] { client.rerank("q", {"x"}, "m"); },
              ThrowsMessage<zorv_host::RuntimeError>(::testing::AllOf(
                  HasSubstr("No Bedrock endpoint is configured"), ::testing::Not(HasSubstr("top-secret")))));
}

TEST(BedrockClientV2, UsesTheDefaultTransportConfiguredBeforeItWasMade) {
  auto transport = std::make_shared<testing::ScriptedBedrockTransport>();
  transport->reply(R"({"results":[]})");
  set_default_bedrock_transport(transport);
  // The default argument is evaluated at construction, so the client keeps this transport even
  // after the default is cleared on the next line.
  BedrockClientV2 client("us-east-1", "a", "b");
  set_default_bedrock_transport(nullptr);
  EXPECT_TRUE(client.rerank("q", {"x"}, "m").results.empty());
  EXPECT_EQ(transport->calls().size(), 1u);
}

TEST(BedrockClientV2, LinkingTheClientMakesThePackageAvailable) {
  // This passes because client.cpp registers "cohere" in a static initialiser when it is linked.
  EXPECT_NO_THROW(zorv_core::utils::check_optional_packages("cohere", "cohere"));
}

}  // namespace
}  // namespace cohere
