/*
 * Retrieves parent documents in four steps. A thresholded vector search runs over the child store,
 * then each child's parent id is extracted. The distinct valid ids are fetched from the parent
 * store in one full-text call, and the result is assembled with each parent in place of its
 * children, optionally cut to a prefix. _extract_parent_ids yields two lists: one entry per child
 * for _build_result_chunks, and deduplicated ids for the fetch. The parent store is checked after
 * the base class has checked the child store.
 */
#include "zorv_retrieval/retriever/parent_document_retriever.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "zorv_datastore/core/filters.hpp"

namespace zorv_retrieval::retriever {

namespace {

namespace ds = zorv_datastore::data_store;
using zorv_host::Kwargs;
using zorv_host::Task;

// Returns the same pointer it checked, so the check can run inside the member initializer list.
const std::shared_ptr<ds::BaseDataStore>& checked_parent_store(
    const std::shared_ptr<ds::BaseDataStore>& store) {
  if (!store)
    throw zorv_host::TypeError("`parent_data_store` must be an instance of BaseDataStore, got NoneType");
  const auto& capabilities = store->registered_capabilities();
  if (!capabilities.contains(ds::CapabilityType::FULLTEXT)) {
    throw zorv_host::ValueError(
        "`parent_data_store` must have fulltext capability registered. Registered capabilities: " +
        capabilities.to_string());
  }
  return store;
}

using zorv_host::prefix_length;

}  // namespace

ParentDocumentRetriever::ParentDocumentRetriever(std::shared_ptr<ds::BaseDataStore> child_data_store,
                                                 std::shared_ptr<ds::BaseDataStore> parent_data_store_,
                                                 std::string parent_metadata_field_,
                                                 std::optional<std::set<std::string>> blank_id_str_set_,
                                                 std::string filter_key_id_,
                                                 std::optional<std::int64_t> parent_top_k_)
    : VectorRetriever(std::move(child_data_store)),
      parent_data_store(checked_parent_store(parent_data_store_)),
      parent_metadata_field(std::move(parent_metadata_field_)),
      blank_id_str_set(blank_id_str_set_ ? std::move(*blank_id_str_set_) : DEFAULT_BLANK_ID_STR_SET),
      filter_key_id(std::move(filter_key_id_)),
      parent_top_k(parent_top_k_) {}

Task<std::vector<ChunkPtr>> ParentDocumentRetriever::_retrieve_single(std::optional<std::string> query,
                                                                      Kwargs kwargs) {
  auto child_chunks =
      co_await _search_with_threshold(ds::CapabilityType::VECTOR, std::move(query), std::move(kwargs));
  // With no child above the threshold there is nothing to look up, and the parent store is never
  // called.
  if (child_chunks.empty()) co_return std::vector<ChunkPtr>{};

  auto [parent_ids_in_order, valid_parent_ids] = _extract_parent_ids(child_chunks);
  // No child had a usable parent id: the children return unchanged, duplicates included, and
  // parent_top_k is not applied.
  if (valid_parent_ids.empty()) co_return child_chunks;

  auto parent_chunk_map = co_await _retrieve_parent_chunks_map(std::move(valid_parent_ids));
  auto result = _build_result_chunks(child_chunks, parent_ids_in_order, parent_chunk_map);
  // With results P1, P2, c4, c5, a cap of 2 keeps two, -1 keeps three and -9 keeps none.
  if (parent_top_k) result.resize(prefix_length(result.size(), *parent_top_k));
  co_return result;
}

ParentDocumentRetriever::ParentIds ParentDocumentRetriever::_extract_parent_ids(
    const std::vector<ChunkPtr>& child_chunks) const {
  // Stands in for a missing entry or non-object metadata, so both reach the invalid-id path.
  static const zorv_host::Json kNone;
  ParentIds ids;
  auto& [in_order, valid] = ids;
  in_order.reserve(child_chunks.size());
  // Views point into the children's metadata, which child_chunks keeps alive through the loop.
  std::unordered_set<std::string_view> seen;
  for (const auto& child : child_chunks) {
    const auto& metadata = checked_chunk(child, "metadata").metadata;
    auto entry = metadata.is_object() ? metadata.find(parent_metadata_field) : metadata.end();
    const zorv_host::Json& parent_id = entry != metadata.end() ? *entry : kNone;
    if (!_is_valid_parent_id(parent_id)) {
      in_order.emplace_back(std::nullopt);
      continue;
    }
    const auto& id = parent_id.get_ref<const std::string&>();
    in_order.emplace_back(id);
    // Children naming P1, P2, P1 give in_order [P1, P2, P1] and valid [P1, P2].
    if (seen.insert(id).second) valid.push_back(id);
  }
  return ids;
}

bool ParentDocumentRetriever::_is_valid_parent_id(const zorv_host::Json& parent_id) const {
  // Only exact matches are rejected, so "  " or " P1 " stay valid under the defaults.
  return parent_id.is_string() && !blank_id_str_set.contains(parent_id.get_ref<const std::string&>());
}

Task<ParentDocumentRetriever::ParentChunkMap> ParentDocumentRetriever::_retrieve_parent_chunks_map(
    std::vector<std::string> parent_ids) {
  // Held for the call: the member may be replaced while the store answers.
  const std::shared_ptr<ds::BaseDataStore> store = parent_data_store;
  // Only "filters" is sent, so the query, options and caller keywords never reach the parent
  // store.
  auto id_filter = zorv_datastore::core::filters::in_(filter_key_id,
                                                      zorv_host::List(parent_ids.begin(), parent_ids.end()));
  Kwargs call;
  call.set("filters", zorv_host::Value(std::move(id_filter)));
  auto parent_chunks = co_await store->fulltext().retrieve(std::move(call));

  ParentChunkMap parents;
  parents.reserve(parent_chunks.size());
  // Parents the filter did not ask for are stored but never looked up.
  for (const auto& parent : parent_chunks) parents.insert_or_assign(checked_chunk(parent, "id").id, parent);
  co_return parents;
}

std::vector<ChunkPtr> ParentDocumentRetriever::_build_result_chunks(
    const std::vector<ChunkPtr>& child_chunks,
    const std::vector<std::optional<std::string>>& parent_ids_in_order,
    const ParentChunkMap& parent_chunk_map) const {
  // The per-child id list must align one to one with the children.
  if (parent_ids_in_order.size() != child_chunks.size()) {
    throw zorv_host::ValueError(parent_ids_in_order.size() < child_chunks.size()
                                    ? "zip() argument 2 is shorter than argument 1"
                                    : "zip() argument 2 is longer than argument 1");
  }
  std::vector<ChunkPtr> result_chunks;
  std::unordered_set<std::string_view> added_parent_ids;
  std::unordered_set<std::string_view> added_child_ids;
  for (std::size_t i = 0; i < child_chunks.size(); ++i) {
    const ChunkPtr& child = child_chunks[i];
    const std::optional<std::string>& parent_id = parent_ids_in_order[i];
    // A child whose parent is already placed is dropped, neither replaced again nor kept itself.
    const bool parent_added = parent_id && added_parent_ids.contains(*parent_id);
    // An empty id never selects a parent, even when the blank set allows it. A parent absent from
    // the map falls through, so the child stands for itself.
    if (parent_id && !parent_id->empty() && !parent_added) {
      if (auto parent = parent_chunk_map.find(*parent_id); parent != parent_chunk_map.end()) {
        result_chunks.push_back(parent->second);
        added_parent_ids.insert(*parent_id);
        continue;
      }
    }
    // Children standing for themselves are deduplicated by their own id, apart from parent ids, so
    // a child may share an id with a placed parent.
    if (!parent_added && added_child_ids.insert(checked_chunk(child, "id").id).second)
      result_chunks.push_back(child);
  }
  return result_chunks;
}

}  // namespace zorv_retrieval::retriever
