#pragma once
// Searches small child chunks by vector similarity in one store and answers with the larger parent
// chunks they name, fetched by id from a second store in one call. Parents come once each, at the
// position of their first child; a child without a usable parent id, or whose parent the parent
// store did not return, stands for itself.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zorv_retrieval/retriever/vector_retriever_v2.hpp"

namespace zorv_retrieval::retriever {

// The child metadata entry that holds the parent id.
inline constexpr std::string_view DEFAULT_PARENT_METADATA_FIELD = "parent_chunk";
// Placeholder values that are not parent ids.
inline const std::set<std::string> DEFAULT_BLANK_ID_STR_SET{"", " ", "-"};
// The parent-store field matched against the parent ids.
inline constexpr std::string_view DEFAULT_FILTER_KEY_ID = "_id";

// A child names its parent in `metadata[parent_metadata_field]`; that value must equal the parent's
// `id`, and the parent store must filter its `filter_key_id` field by it. Of a child only
// `metadata`, `id` and `score` are read, of a parent only `id`; the stores' chunks are returned as
// they are. Errors are not caught; a null child or parent from a store is the host's AttributeError
// ("'NoneType' object has no attribute 'metadata'", or 'id').
//
// REQUIRES: both stores stay alive while a call runs (the call holds them through shared pointers).
class ParentDocumentRetriever : public VectorRetriever {
 public:
  // Checks, in this order: the child store is not null (TypeError), has the vector capability
  // (ValueError); the parent store is not null (TypeError "`parent_data_store` must be an instance
  // of BaseDataStore, got NoneType"), has the full-text capability (ValueError "`parent_data_store`
  // must have fulltext capability registered. Registered capabilities: [...]").
  // `blank_id_str_set` none selects DEFAULT_BLANK_ID_STR_SET. `parent_top_k` caps each query's
  // result as a prefix: none keeps all, a negative value drops that many from the end.
  ParentDocumentRetriever(std::shared_ptr<zorv_datastore::data_store::BaseDataStore> child_data_store,
                          std::shared_ptr<zorv_datastore::data_store::BaseDataStore> parent_data_store,
                          std::string parent_metadata_field = std::string(DEFAULT_PARENT_METADATA_FIELD),
                          std::optional<std::set<std::string>> blank_id_str_set = std::nullopt,
                          std::string filter_key_id = std::string(DEFAULT_FILTER_KEY_ID),
                          std::optional<std::int64_t> parent_top_k = std::nullopt);

  std::string type_name() const override { return "ParentDocumentRetriever"; }

  std::shared_ptr<zorv_datastore::data_store::BaseDataStore> parent_data_store;
  std::string parent_metadata_field;
  std::set<std::string> blank_id_str_set;
  std::string filter_key_id;
  std::optional<std::int64_t> parent_top_k;

 protected:
  // Each child's valid parent id (none where it has none), one entry per child, and the distinct
  // valid ids in first-seen order.
  using ParentIds = std::pair<std::vector<std::optional<std::string>>, std::vector<std::string>>;
  using ParentChunkMap = std::unordered_map<std::string, ChunkPtr>;

  // The children above the threshold, then their parents in place of them. No parent fetch when no
  // child is left or none names a valid parent; then the children come back as they are.
  zorv_host::Task<std::vector<ChunkPtr>> _retrieve_single(std::optional<std::string> query,
                                                          zorv_host::Kwargs kwargs) override;

  virtual ParentIds _extract_parent_ids(const std::vector<ChunkPtr>& child_chunks) const;
  // A JSON string outside `blank_id_str_set`, compared exactly.
  virtual bool _is_valid_parent_id(const zorv_host::Json& parent_id) const;
  // One full-text call with only "filters" = in_(filter_key_id, parent_ids); the returned chunks by
  // id, a later duplicate winning.
  virtual zorv_host::Task<ParentChunkMap> _retrieve_parent_chunks_map(std::vector<std::string> parent_ids);
  // Each parent once, at its first child; the other children once per id. ValueError when the two
  // lists differ in length.
  virtual std::vector<ChunkPtr> _build_result_chunks(
      const std::vector<ChunkPtr>& child_chunks,
      const std::vector<std::optional<std::string>>& parent_ids_in_order,
      const ParentChunkMap& parent_chunk_map) const;
};

}  // namespace zorv_retrieval::retriever
