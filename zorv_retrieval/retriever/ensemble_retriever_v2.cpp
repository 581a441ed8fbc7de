/*
 * Holds the out-of-line helpers of the ensemble retriever: weight checking and normalisation,
 * short type names for the mixed-type warning, the count asked of each sub-retriever, the `top_k`
 * argument check, and the messages that are logged or raised. The header's template calls these at
 * construction and on each fusion. The chunk instantiation is compiled here once.
 */
#include "zorv_retrieval/retriever/ensemble_retriever_v2.hpp"

#include <cxxabi.h>
#include <fmt/format.h>

#include <cstdlib>

namespace zorv_retrieval::retriever {

namespace ensemble_detail {

std::vector<double> validate_and_normalize_weights(const std::optional<std::vector<double>>& weights,
                                                   std::size_t num_retrievers,
                                                   const zorv_core::utils::Logger& logger) {
  // Equal shares: with three retrievers each gets 1/3. The constructor guarantees at least two
  // retrievers, so this never divides by zero.
  if (!weights) return std::vector<double>(num_retrievers, 1.0 / static_cast<double>(num_retrievers));
  if (weights->size() != num_retrievers) {
    throw zorv_host::ValueError("Length of weights must match the number of retrievers.");
  }
  for (double w : *weights) {
    // A NaN or infinite weight would poison every fused score.
    if (!(w > 0) || !std::isfinite(w)) throw zorv_host::ValueError("All weights must be positive numbers.");
  }
  double sum = 0.0;
  for (double w : *weights) sum += w;
  // The tolerance scales with the sum and is never below 1e-9, so a sum of 1.0000000005 is
  // accepted unchanged.
  const double tolerance = std::max(1e-09 * std::max(std::abs(sum), 1.0), 1e-09);
  if (std::abs(sum - 1.0) <= tolerance) return *weights;

  logger.warning(fmt::format("Weights sum to {:.6f} (not 1.0); normalizing to sum to 1.0.", sum));
  std::vector<double> normalized;
  normalized.reserve(weights->size());
  // Weights 1 and 3 sum to 4 and become 0.25 and 0.75, after the warning above.
  for (double w : *weights) normalized.push_back(w / sum);
  return normalized;
}

std::string type_display_name(const std::type_info& type) {
  int status = 0;
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  // If demangling fails, the raw name is used instead. Freeing a null pointer does nothing.
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  // The name is cut at the last "::" before any '<', so colons inside template arguments are kept:
  // "a::b::Chunk<x::y>" gives "Chunk<x::y>".
  auto template_start = name.find('<');
  auto colon = name.rfind("::", template_start);
  return colon == std::string::npos ? name : name.substr(colon + 2);
}

std::int64_t per_retriever_count(std::int64_t top_k, std::size_t num_retrievers, std::int64_t min_candidate) {
  // With top_k 10 and three retrievers the share is ceil(3.33) = 4. A `min_candidate` of 5 raises
  // it to 5.
  const auto share =
      static_cast<std::int64_t>(std::ceil(static_cast<double>(top_k) / static_cast<double>(num_retrievers)));
  return std::max(min_candidate, share);
}

std::int64_t top_k_argument(const zorv_host::Value& top_k) {
  if (!top_k.is_int()) throw zorv_host::TypeError("`top_k` must be an integer, got " + top_k.type_name());
  return top_k.as_int();
}

void log_retrieval_error(const zorv_core::utils::Logger& logger, const std::exception& error) {
  logger.error(std::string("Error when performing ensemble retrieval: ") + error.what());
}

void log_mixed_types(const zorv_core::utils::Logger& logger, const std::set<std::string>& type_names) {
  std::string listing;
  for (const auto& name : type_names) {
    if (!listing.empty()) listing += ", ";
    listing += "'" + name + "'";
  }
  logger.warning("Retrievers returned different types: [" + listing +
                 "]. Fusion will proceed but may produce unexpected results.");
}

void raise_not_fuseable(std::size_t index) {
  throw zorv_host::TypeError(
      "Retriever " + std::to_string(index) +
      " returned items that don't implement Fuseable protocol. Items must have 'id' (str) "
      "and 'score' (float | None) attributes.");
}

}  // namespace ensemble_detail

// Matches the extern declaration in the header.
template class EnsembleRetriever<zorv_core::schema::ChunkPtr>;

}  // namespace zorv_retrieval::retriever
