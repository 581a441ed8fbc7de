/*
 * Builds a reranker backed by the cohere Bedrock client and runs its rerank call. The constructor
 * resolves each key from its argument or the environment, refuses missing or blank keys, checks
 * that the cohere package is available, and only then creates the client. _rerank skips the
 * service for fewer than two chunks. Otherwise it sends the chunk contents with the query and maps
 * the reply's result indexes back onto the caller's chunks. On a zorv_host::Exception it either
 * returns the input order or rethrows, as fallback_to_original says.
 */
#include "zorv_retrieval/reranker/cohere_bedrock_reranker.hpp"

#include <cstdlib>
#include <utility>

#include "cohere/client.hpp"
#include "zorv_core/utils/imports.hpp"
#include "zorv_core/utils/logger_manager.hpp"
#include "zorv_host/text.hpp"

namespace zorv_retrieval::reranker {
namespace {

using zorv_core::utils::LoggerManager;

// The argument when it is a non-empty string, else the environment variable (none when unset).
std::optional<std::string> argument_or_environment(std::optional<std::string> argument,
                                                   const char* variable) {
  // Only an empty string counts as absent here; a blank one such as " " is kept and later refused
  // by missing_or_blank, never replaced from the environment.
  if (argument && !argument->empty()) return argument;
  if (const char* value = std::getenv(variable)) return std::string(value);
  return std::nullopt;
}

bool missing_or_blank(const std::optional<std::string>& value) {
  // Catches keys that are whitespace only, such as "\n\t", as well as keys that are missing.
  return !value || zorv_host::is_blank(*value);
}

}  // namespace

CohereBedrockReranker::CohereBedrockReranker(std::string model_name_,
                                             std::optional<std::string> access_key_id_,
                                             std::optional<std::string> secret_access_key_,
                                             std::string region_name_, bool fallback_to_original_)
    : model_name(std::move(model_name_)),
      fallback_to_original(fallback_to_original_),
      access_key_id(argument_or_environment(std::move(access_key_id_), "AWS_ACCESS_KEY_ID")),
      secret_access_key(argument_or_environment(std::move(secret_access_key_), "AWS_SECRET_ACCESS_KEY")),
      region_name(std::move(region_name_)) {
  const auto logger = LoggerManager().get_logger(type_name());
  // This check runs before the package check, so a missing key raises ValueError even when the
  // cohere package is not available.
  if (missing_or_blank(access_key_id) || missing_or_blank(secret_access_key)) {
    const std::string message =
        "AWS credentials are required and cannot be empty.Please provide valid access_key_id and "
        "secret_access_key.parameters or set valid AWS_ACCESS_KEY_ID and AWS_SECRET_ACCESS_KEY environment "
        "variables.";
    logger->error(message);
    throw zorv_host::ValueError(message);
  }
  zorv_core::utils::check_optional_packages("cohere", "cohere");
  // Runs only after both checks pass, so dereferencing the two optionals is sound here.
  client = std::make_shared<cohere::BedrockClientV2>(region_name, *access_key_id, *secret_access_key);
  logger->info("Successfully initialized CohereBedrockReranker with model " + model_name + " in region " +
               region_name);
}

CohereBedrockReranker::~CohereBedrockReranker() = default;

zorv_host::Task<std::vector<ChunkPtr>> CohereBedrockReranker::_rerank(std::vector<ChunkPtr> chunks,
                                                                      std::optional<std::string> query) {
  const auto logger = LoggerManager().get_logger(type_name());
  if (chunks.empty()) {
    logger->info("No chunks provided for reranking, returning empty list");
    co_return std::vector<ChunkPtr>{};
  }
  if (chunks.size() == 1) {
    logger->info("Only 1 chunk provided, skipping reranking");
    // Returns the caller's vector as passed in, so the result shares its buffer.
    co_return chunks;
  }
  std::vector<std::string> documents;
  documents.reserve(chunks.size());
  for (const auto& chunk : chunks) documents.push_back(chunk->content);
  // A missing query is sent as an empty string.
  const std::string query_text = query.value_or(std::string());
  logger->info("Reranking " + std::to_string(chunks.size()) + " chunks using query: '" + query_text +
               "' with model " + model_name);

  try {
    const cohere::V2RerankResponse response = client->rerank(query_text, documents, model_name);
    std::vector<std::int64_t> indexes;
    indexes.reserve(response.results.size());
    for (const auto& result : response.results) indexes.push_back(result.index);
    // Chunks come back in reply order; a reply naming fewer indexes returns fewer chunks. Per the
    // tests, an index outside the list, including -1, raises IndexError, which then reaches the
    // handler below.
    std::vector<ChunkPtr> reranked = detail::pick_by_index(chunks, indexes);
    logger->info("Successfully reranked " + std::to_string(chunks.size()) + " chunks, returning " +
                 std::to_string(reranked.size()) + " results");
    co_return reranked;
  } catch (const zorv_host::Exception& error) {
    if (!fallback_to_original) {
      logger->error("Failed to rerank chunks with Cohere Bedrock: " + std::string(error.what()));
      // A bare rethrow keeps the original type, so a caller can still catch, for example, a
      // service-specific subclass.
      throw;
    }
    logger->warning("Failed to rerank chunks with Cohere Bedrock: " + std::string(error.what()) +
                    ", falling back to original chunks");
  }
  // Reached only after the fallback warning.
  co_return chunks;
}

}  // namespace zorv_retrieval::reranker
