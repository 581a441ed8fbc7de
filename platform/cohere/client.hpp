#pragma once
// The rerank client for models hosted on the cloud model service: `BedrockClientV2`.
//
// The client builds the rerank request and reads the reply; the signed request itself travels
// through a `BedrockTransport`, which the embedding application supplies (for example one that
// signs with the access key pair and posts to the region's endpoint). A client made while no
// transport is configured raises at its first call.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace cohere {

// One invocation of a hosted model.
struct InvokeModelRequest {
  std::string region;
  std::string model_id;
  std::string body;  // JSON text
};

// The access key pair a transport signs with. Never logged, never put into an error text.
struct AwsCredentials {
  std::string access_key;
  std::string secret_key;
};

// Carries one model invocation to the service and back. Blocking: the call returns when the reply
// has arrived. Failures are raised as the host's exception kinds.
class BedrockTransport {
 public:
  virtual ~BedrockTransport() = default;
  // The reply body (JSON text) of a successful invocation.
  virtual std::string invoke_model(const InvokeModelRequest& request, const AwsCredentials& credentials) = 0;
};

// The transport that clients made from now on use; null (the initial state) configures none.
void set_default_bedrock_transport(std::shared_ptr<BedrockTransport> transport);
std::shared_ptr<BedrockTransport> default_bedrock_transport();

// One document of a rerank reply: its position in the request (from 0) and its relevance.
struct RerankResult {
  std::int64_t index = 0;
  double relevance_score = 0.0;
};

struct V2RerankResponse {
  std::vector<RerankResult> results;  // best first, as the service orders them
};

class BedrockClientV2 {
 public:
  // Keeps the region, the key pair and the transport (by default the configured one).
  BedrockClientV2(std::string aws_region, std::string aws_access_key, std::string aws_secret_key,
                  std::shared_ptr<BedrockTransport> transport = default_bedrock_transport());

  // Ranks `documents` against `query` with the rerank model `model`. Raises RuntimeError "No
  // Bedrock endpoint is configured ..." without a transport, ValueError for a query or document
  // that is not valid UTF-8 ("Cannot serialise the request body: ...") and for a reply that is not a
  // rerank reply, and whatever the transport raises.
  V2RerankResponse rerank(std::string_view query, const std::vector<std::string>& documents,
                          std::string_view model) const;

  const std::string& aws_region() const noexcept { return region_; }

 private:
  std::string region_;
  AwsCredentials credentials_;
  std::shared_ptr<BedrockTransport> transport_;
};

}  // namespace cohere
