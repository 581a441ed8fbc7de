#pragma once
// The data-store interface: a store registers capabilities, and each retrieval capability answers
// `retrieve` with chunks, best first.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "zorv_core/schema/chunk.hpp"
#include "zorv_host/event_loop.hpp"
#include "zorv_host/value.hpp"

namespace zorv_datastore::data_store {

using zorv_core::schema::ChunkPtr;

enum class CapabilityType { VECTOR, FULLTEXT, HYBRID };
// "vector", "fulltext", "hybrid".
std::string_view to_string(CapabilityType type) noexcept;

// The capabilities a store has registered, in registration order.
class CapabilitySet {
 public:
  CapabilitySet() = default;
  CapabilitySet(std::initializer_list<CapabilityType> types);
  bool contains(CapabilityType type) const noexcept;
  void add(CapabilityType type);
  bool empty() const noexcept { return types_.empty(); }
  const std::vector<CapabilityType>& types() const noexcept { return types_; }
  // A readable listing: "[vector, fulltext]"; "[]" when empty.
  std::string to_string() const;

 private:
  std::vector<CapabilityType> types_;
};

// A retrieval capability. `kwargs` holds "query" (a string or None; the full-text capability
// also takes calls without it), "filters" (a FilterClause, a QueryFilter or None), "options"
// (QueryOptions or None) and whatever else the store understands; an unknown keyword is a
// TypeError. Returns chunks best first.
class RetrievalCapability {
 public:
  virtual ~RetrievalCapability() = default;
  virtual zorv_host::Task<std::vector<ChunkPtr>> retrieve(zorv_host::Kwargs kwargs) = 0;
  // One `retrieve` per query, each with "query" set to that query and the other keywords shared;
  // results in query order. TypeError when `kwargs` holds "query". By default the queries run one
  // after another; a store may answer them together.
  virtual zorv_host::Task<std::vector<std::vector<ChunkPtr>>> retrieve_batch(std::vector<std::string> queries,
                                                                            zorv_host::Kwargs kwargs);
  // Whether `retrieve_batch` answers the queries together, each result and each failure being
  // what one `retrieve` per query, run concurrently, would give. False for the default form.
  virtual bool answers_batches_together() const noexcept { return false; }
};

class BaseDataStore : public zorv_host::Object {
 public:
  const CapabilitySet& registered_capabilities() const noexcept { return capabilities_; }

  // The registered capability; RuntimeError naming the store, the capability and the registered
  // ones when it was not registered.
  RetrievalCapability& vector() const { return capability(CapabilityType::VECTOR); }
  RetrievalCapability& fulltext() const { return capability(CapabilityType::FULLTEXT); }
  RetrievalCapability& hybrid() const { return capability(CapabilityType::HYBRID); }
  RetrievalCapability& capability(CapabilityType type) const;

 protected:
  // Registers the handler of `type`, replacing an earlier one (the set keeps its first position).
  // ValueError for a null handler.
  void register_capability(CapabilityType type, std::shared_ptr<RetrievalCapability> capability);

 private:
  CapabilitySet capabilities_;
  std::map<CapabilityType, std::shared_ptr<RetrievalCapability>> handlers_;
};

using BaseDataStorePtr = std::shared_ptr<BaseDataStore>;

}  // namespace zorv_datastore::data_store
