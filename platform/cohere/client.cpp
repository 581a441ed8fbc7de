#include "cohere/client.hpp"

#include <mutex>
#include <nlohmann/json.hpp>
#include <utility>

#include "zorv_core/utils/imports.hpp"
#include "zorv_host/errors.hpp"
#include "zorv_host/value.hpp"

namespace cohere {
namespace {

// The rerank API version the request body names.
constexpr int kRerankApiVersion = 2;

// Linking this client into a program makes the optional package available to its components.
[[maybe_unused]] const bool kRegistered = (zorv_core::utils::register_optional_package("cohere"), true);

struct DefaultTransport {
  std::mutex mutex;
  std::shared_ptr<BedrockTransport> transport;
};

DefaultTransport& default_transport_slot() {
  static DefaultTransport* slot = new DefaultTransport();  // never destroyed: usable during exit
  return *slot;
}

[[noreturn]] void malformed(std::string_view what) {
  throw zorv_host::ValueError("Malformed rerank reply from Bedrock: " + std::string(what));
}

V2RerankResponse parse_reply(const std::string& body) {
  // The host's reader bounds the nesting, so a hostile reply cannot exhaust the stack.
  zorv_host::Json reply;
  const std::size_t max_memory = zorv_host::json_memory_for(body.size());
  try {
    reply = zorv_host::parse_json(body, max_memory);
  } catch (const zorv_host::ValueError& error) {
    // Past the memory budget, the reader's text says so and quotes nothing of the body.
    malformed(error.message() == zorv_host::json_memory_error(max_memory) ? error.message() : "not JSON");
  }
  if (!reply.is_object() || !reply.contains("results") || !reply["results"].is_array()) {
    malformed("no \"results\" list");
  }
  V2RerankResponse response;
  response.results.reserve(reply["results"].size());
  for (const auto& entry : reply["results"]) {
    if (!entry.is_object() || !entry.contains("index") || !entry["index"].is_number_integer()) {
      malformed("a result without an integer \"index\"");
    }
    RerankResult result;
    result.index = entry["index"].get<std::int64_t>();
    if (auto score = entry.find("relevance_score"); score != entry.end() && score->is_number()) {
      result.relevance_score = score->get<double>();
    }
    response.results.push_back(result);
  }
  return response;
}

}  // namespace

void set_default_bedrock_transport(std::shared_ptr<BedrockTransport> transport) {
  auto& slot = default_transport_slot();
  std::lock_guard lock(slot.mutex);
  slot.transport = std::move(transport);
}

std::shared_ptr<BedrockTransport> default_bedrock_transport() {
  auto& slot = default_transport_slot();
  std::lock_guard lock(slot.mutex);
  return slot.transport;
}

BedrockClientV2::BedrockClientV2(std::string aws_region, std::string aws_access_key,
                                 std::string aws_secret_key, std::shared_ptr<BedrockTransport> transport)
    : region_(std::move(aws_region)),
      credentials_{std::move(aws_access_key), std::move(aws_secret_key)},
      transport_(std::move(transport)) {}

V2RerankResponse BedrockClientV2::rerank(std::string_view query, const std::vector<std::string>& documents,
                                         std::string_view model) const {
  if (!transport_) {
    throw zorv_host::RuntimeError(
        "No Bedrock endpoint is configured: install a transport with cohere::set_default_bedrock_transport "
        "before making the client");
  }
  nlohmann::ordered_json body = {
      {"query", query}, {"documents", documents}, {"api_version", kRerankApiVersion}};
  // A query or document that is not valid UTF-8 cannot be written as JSON: the host's ValueError,
  // as the HTTP client raises for the same body.
  std::string text;
  try {
    text = body.dump();
  } catch (const nlohmann::ordered_json::exception& error) {
    throw zorv_host::ValueError(std::string("Cannot serialise the request body: ") + error.what());
  }
  InvokeModelRequest request{region_, std::string(model), std::move(text)};
  return parse_reply(transport_->invoke_model(request, credentials_));
}

}  // namespace cohere
