/*
 * Tests CohereBedrockReranker against a scripted Bedrock transport, set as the cohere client's
 * default before each test and cleared after it. The fixture also clears both AWS key variables,
 * so keys come only from arguments or from a test's own ScopedEnv. The tests cover key resolution,
 * refusal of blank keys, ordering by reply, short and out-of-range replies, skipping the call for
 * fewer than two chunks, raised versus fallback errors, unserialisable content and cancellation.
 * They also check the log lines and that neither key ever appears in a log.
 */
#include "zorv_retrieval/reranker/cohere_bedrock_reranker.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "cohere/client.hpp"
#include "cohere/testing/scripted_bedrock_transport.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/testing/environment.hpp"

namespace zorv_retrieval::reranker {
namespace {

using ::testing::ElementsAre;
using ::testing::StrEq;
using ::testing::ThrowsMessage;
using zorv_core::schema::make_chunk;
using zorv_core::utils::LogCapture;
using zorv_core::utils::LogLevel;

// Must match the constructor's message character for character, since the tests compare with
// StrEq.
constexpr const char* kCredentialsMessage =
    "AWS credentials are required and cannot be empty.Please provide valid access_key_id and "
    "secret_access_key.parameters or set valid AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment "
    "variables.";

// Sets or clears an environment variable for the fixture's lifetime.
using zorv_host::testing::ScopedEnv;

class CohereBedrockRerankerTest : public ::testing::Test {
 protected:
  // Every test's service calls go to this transport; TearDown removes it so one test's script
  // cannot reach the next.
  void SetUp() override { cohere::set_default_bedrock_transport(transport); }
  void TearDown() override { cohere::set_default_bedrock_transport(nullptr); }

  // The key arguments are non-blank, so these rerankers never read the environment.
  std::shared_ptr<CohereBedrockReranker> make(bool fallback = true) {
    return std::make_shared<CohereBedrockReranker>("cohere.rerank-v3-5:0", "AKID", "SECRET-KEY", "us-east-1",
                                                   fallback);
  }

  // Fixture members are built before each test body, so both variables are unset unless the test
  // sets them again.
  ScopedEnv no_key_id{"AWS_ACCESS_KEY_ID", nullptr};
  ScopedEnv no_secret{"AWS_SECRET_ACCESS_KEY", nullptr};
  std::shared_ptr<cohere::testing::ScriptedBedrockTransport> transport =
      std::make_shared<cohere::testing::ScriptedBedrockTransport>();
  std::vector<ChunkPtr> chunks = {make_chunk("a", "alpha"), make_chunk("b", "beta"),
                                  make_chunk("c", "gamma")};
};

TEST_F(CohereBedrockRerankerTest, CredentialsComeFromTheArgumentsElseTheEnvironment) {
  ScopedEnv key_id("AWS_ACCESS_KEY_ID", "ENV-ID");
  ScopedEnv secret("AWS_SECRET_ACCESS_KEY", "ENV-SECRET");
  struct Case {
    std::optional<std::string> id, secret;
    std::string expected_id, expected_secret;
  };
  // An empty argument and an absent one both fall back to the environment; blank but non-empty
  // values are stored untouched.
  const Case cases[] = {
      {"ARG-ID", "ARG-SECRET", "ARG-ID", "ARG-SECRET"},
      {"", "", "ENV-ID", "ENV-SECRET"},
      {std::nullopt, "ARG-SECRET", "ENV-ID", "ARG-SECRET"},
      {" ID ", "\tSECRET", " ID ", "\tSECRET"},  // kept as given, blanks included
  };
  for (const auto& c : cases) {
    CohereBedrockReranker reranker("m", c.id, c.secret, "eu-west-1");
    EXPECT_EQ(reranker.access_key_id, c.expected_id);
    EXPECT_EQ(reranker.secret_access_key, c.expected_secret);
    EXPECT_EQ(reranker.region_name, "eu-west-1");
    EXPECT_TRUE(reranker.fallback_to_original);
  }

  // The key pair reaches the service as stored.
  CohereBedrockReranker reranker("m", " ID ", std::nullopt);
  // An empty results list lets the call succeed, so the test can inspect what was sent.
  transport->reply(R"({"results":[]})");
  zorv_host::run(reranker.rerank(chunks, "q"));
  ASSERT_EQ(transport->calls().size(), 1u);
  EXPECT_EQ(transport->calls()[0].credentials.access_key, " ID ");
  EXPECT_EQ(transport->calls()[0].credentials.secret_key, "ENV-SECRET");
  EXPECT_EQ(transport->calls()[0].request.region, "us-east-1");
}

TEST_F(CohereBedrockRerankerTest, MissingOrBlankCredentialsAreRefusedWithAnErrorLog) {
  // Only the key id is in the environment, so the first case has no secret from any source.
  ScopedEnv key_id("AWS_ACCESS_KEY_ID", "ENV-ID");
  struct Case {
    std::optional<std::string> id, secret;
  };
  const Case cases[] = {
      {"ID", std::nullopt},  // no secret anywhere
      {"ID", ""},
      {" ", "SECRET"},  // blank arguments are not replaced by the environment
      {"ID", "\n\t"},
  };
  for (const auto& c : cases) {
    LogCapture capture;
    EXPECT_THAT([&] { CohereBedrockReranker("m", c.id, c.secret); },
                ThrowsMessage<zorv_host::ValueError>(StrEq(kCredentialsMessage)));
    EXPECT_THAT(capture.messages(LogLevel::kError), ElementsAre(kCredentialsMessage));
    // No info line appears, which shows the refusal comes before the success log.
    EXPECT_TRUE(capture.messages(LogLevel::kInfo).empty());
  }
}

TEST_F(CohereBedrockRerankerTest, ReordersByTheReplyAndReturnsTheCallersChunks) {
  LogCapture capture;
  auto reranker = make();
  transport->reply(R"({"results":[{"index":2,"relevance_score":0.9},{"index":0,"relevance_score":0.5},)"
                   R"({"index":1,"relevance_score":0.1}]})");
  // The reply ranks index 2, then 0, then 1, so the result is gamma, alpha, beta.
  auto result = zorv_host::run(reranker->rerank(chunks, "which letter?"));

  EXPECT_EQ(result, (std::vector<ChunkPtr>{chunks[2], chunks[0], chunks[1]}));
  ASSERT_EQ(transport->calls().size(), 1u);
  EXPECT_EQ(transport->calls()[0].request.model_id, "cohere.rerank-v3-5:0");
  // The documents go in input order, as the chunk contents, alongside the query and api_version 2.
  EXPECT_EQ(transport->calls()[0].request.body,
            R"({"query":"which letter?","documents":["alpha","beta","gamma"],"api_version":2})");
  EXPECT_THAT(capture.messages(LogLevel::kInfo),
              ElementsAre("Successfully initialized CohereBedrockReranker with model cohere.rerank-v3-5:0 in "
                          "region us-east-1",
                          "Reranking 3 chunks using query: 'which letter?' with model cohere.rerank-v3-5:0",
                          "Successfully reranked 3 chunks, returning 3 results"));
  // Neither key may appear in any captured log line.
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.message.find("SECRET-KEY"), std::string::npos);
    EXPECT_EQ(record.message.find("AKID"), std::string::npos);
  }
}

TEST_F(CohereBedrockRerankerTest, AShortReplyKeepsOnlyTheNamedChunks) {
  auto reranker = make();
  // The reply names only index 1, so only that chunk comes back.
  transport->reply(R"({"results":[{"index":1}]})");
  EXPECT_EQ(zorv_host::run(reranker->rerank(chunks, "q")), (std::vector<ChunkPtr>{chunks[1]}));
}

TEST_F(CohereBedrockRerankerTest, FewerThanTwoChunksMakeNoCall) {
  auto reranker = make();
  LogCapture capture;
  // An empty input gives an empty result.
  EXPECT_TRUE(zorv_host::run(reranker->rerank({}, "q")).empty());
  std::vector<ChunkPtr> one = {chunks[0]};
  // Kept so the test can confirm that a single chunk comes back in the same buffer.
  const ChunkPtr* buffer = one.data();
  auto result = zorv_host::run(reranker->rerank(std::move(one), "q"));
  EXPECT_EQ(result.data(), buffer);  // the caller's list itself
  EXPECT_TRUE(transport->calls().empty());
  EXPECT_THAT(capture.messages(LogLevel::kInfo),
              ElementsAre("No chunks provided for reranking, returning empty list",
                          "Only 1 chunk provided, skipping reranking"));
}

TEST_F(CohereBedrockRerankerTest, IndexesOutsideTheListFallBackOrRaise) {
  // Index 3 is past the three chunks, and -1 is before them; both fail the same way.
  for (const char* reply : {R"({"results":[{"index":0},{"index":3}]})", R"({"results":[{"index":-1}]})"}) {
    {
      auto reranker = make(/*fallback=*/true);
      transport->reply(reply);
      LogCapture capture;
      EXPECT_EQ(zorv_host::run(reranker->rerank(chunks, "q")), chunks);
      // With fallback, a warning is logged and the chunks come back in input order.
      EXPECT_THAT(capture.messages(LogLevel::kWarning),
                  ElementsAre("Failed to rerank chunks with Cohere Bedrock: list index out of range, falling "
                              "back to original chunks"));
    }
    {
      auto reranker = make(/*fallback=*/false);
      transport->reply(reply);
      LogCapture capture;
      // Without fallback, the IndexError reaches the caller after an error log.
      EXPECT_THAT([&] { zorv_host::run(reranker->rerank(chunks, "q")); },
                  ThrowsMessage<zorv_host::IndexError>(StrEq("list index out of range")));
      EXPECT_THAT(capture.messages(LogLevel::kError),
                  ElementsAre("Failed to rerank chunks with Cohere Bedrock: list index out of range"));
    }
  }
}

// A service failure of a kind of its own, to tell it apart from anything the reranker raises.
class ThrottlingError : public zorv_host::RuntimeError {
 public:
  using zorv_host::RuntimeError::RuntimeError;
};

TEST_F(CohereBedrockRerankerTest, WithoutFallbackTheServiceErrorIsRaisedUnchanged) {
  auto reranker = make(/*fallback=*/false);
  // The transport raises the subclass, so the test can check the raised error is the same type and
  // not re-wrapped.
  transport->fail(ThrottlingError("Rate exceeded"));
  EXPECT_THAT([&] { zorv_host::run(reranker->rerank(chunks, "q")); },
              ThrowsMessage<ThrottlingError>(StrEq("Rate exceeded")));

  // With fallback (the default) the same failure gives the input order.
  auto lenient = make();
  transport->fail(ThrottlingError("Rate exceeded"));
  EXPECT_EQ(zorv_host::run(lenient->rerank(chunks, "q")), chunks);
}

TEST_F(CohereBedrockRerankerTest, NoEndpointConfiguredFallsBack) {
  // With no transport the client fails inside the call, and the fallback handles it like any
  // service error.
  cohere::set_default_bedrock_transport(nullptr);
  auto reranker = make();
  LogCapture capture;
  EXPECT_EQ(zorv_host::run(reranker->rerank(chunks, "q")), chunks);
  ASSERT_EQ(capture.messages(LogLevel::kWarning).size(), 1u);
  EXPECT_THAT(capture.messages(LogLevel::kWarning)[0],
              ::testing::StartsWith(
                  "Failed to rerank chunks with Cohere Bedrock: No Bedrock endpoint is configured"));
}

// Text that cannot be written as JSON is an ordinary failure of the call: the fallback (or the error
// log) sees it, and nothing is sent.
TEST_F(CohereBedrockRerankerTest, ContentThatIsNotUtf8FallsBackOrRaisesAValueError) {
  // These bytes are not valid UTF-8, so building the request body fails before anything is sent.
  chunks[1]->content = "be\xfft\xc3";
  const std::string failure =
      "Failed to rerank chunks with Cohere Bedrock: Cannot serialise the request body: ";
  {
    auto reranker = make();
    LogCapture capture;
    EXPECT_EQ(zorv_host::run(reranker->rerank(chunks, "q")), chunks);
    const auto warnings = capture.messages(LogLevel::kWarning);
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], ::testing::StartsWith(failure));
    EXPECT_THAT(warnings[0], ::testing::EndsWith(", falling back to original chunks"));
  }
  {
    auto reranker = make(/*fallback=*/false);
    LogCapture capture;
    EXPECT_THAT(
        [&] { zorv_host::run(reranker->rerank(chunks, "q")); },
        ThrowsMessage<zorv_host::ValueError>(::testing::StartsWith("Cannot serialise the request body: ")));
    const auto errors = capture.messages(LogLevel::kError);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_THAT(errors[0], ::testing::StartsWith(failure));
  }
  // Serialisation failed in both blocks, so no request reached the transport.
  EXPECT_TRUE(transport->calls().empty());
}

TEST_F(CohereBedrockRerankerTest, CancellationPassesThroughTheFallback) {
  auto reranker = make(/*fallback=*/true);
  // Cancellation passes through even with fallback on, and logs no warning.
  transport->fail(zorv_host::CancelledError());
  LogCapture capture;
  EXPECT_THROW(zorv_host::run(reranker->rerank(chunks, "q")), zorv_host::CancelledError);
  EXPECT_TRUE(capture.messages(LogLevel::kWarning).empty());
}

}  // namespace
}  // namespace zorv_retrieval::reranker
