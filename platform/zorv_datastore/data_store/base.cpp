/*
 * Keeps track of a data store's capabilities and supplies the default batch retrieval.
 * CapabilitySet holds each type once in insertion order, and BaseDataStore pairs it with a map
 * from type to handler. capability() looks a handler up and lists the registered set in its error.
 * retrieve_batch awaits one retrieve per query before starting the next.
 */
#include "zorv_datastore/data_store/base.hpp"

#include <algorithm>
#include <utility>

#include "zorv_host/errors.hpp"

namespace zorv_datastore::data_store {

std::string_view to_string(CapabilityType type) noexcept {
  switch (type) {
    case CapabilityType::VECTOR:
      return "vector";
    case CapabilityType::FULLTEXT:
      return "fulltext";
    case CapabilityType::HYBRID:
      return "hybrid";
  }
  return "?";
}

// Going through add drops repeats, so {FULLTEXT, VECTOR, FULLTEXT} keeps two entries.
CapabilitySet::CapabilitySet(std::initializer_list<CapabilityType> types) {
  for (auto type : types) add(type);
}

bool CapabilitySet::contains(CapabilityType type) const noexcept {
  return std::find(types_.begin(), types_.end(), type) != types_.end();
}

void CapabilitySet::add(CapabilityType type) {
  if (!contains(type)) types_.push_back(type);
}

std::string CapabilitySet::to_string() const {
  std::string out = "[";
  for (std::size_t i = 0; i < types_.size(); ++i) {
    if (i) out += ", ";
    out += data_store::to_string(types_[i]);
  }
  out += "]";
  return out;
}

// Presence is decided by the map; the message lists capabilities_ in registration order.
RetrievalCapability& BaseDataStore::capability(CapabilityType type) const {
  auto it = handlers_.find(type);
  if (it == handlers_.end()) {
    throw zorv_host::RuntimeError(
        type_name() + " has no " + std::string(to_string(type)) +
        " capability registered. Registered capabilities: " + capabilities_.to_string());
  }
  return *it->second;
}

// The set is updated before the handler is replaced, so a re-registered type keeps its first
// position.
void BaseDataStore::register_capability(CapabilityType type, std::shared_ptr<RetrievalCapability> handler) {
  if (!handler)
    throw zorv_host::ValueError("cannot register a null " + std::string(to_string(type)) + " capability");
  capabilities_.add(type);
  handlers_[type] = std::move(handler);
}

zorv_host::Task<std::vector<std::vector<ChunkPtr>>> RetrievalCapability::retrieve_batch(
    std::vector<std::string> queries, zorv_host::Kwargs kwargs) {
  if (kwargs.contains("query")) {
    throw zorv_host::TypeError("retrieve_batch() got multiple values for keyword argument 'query'");
  }
  std::vector<std::vector<ChunkPtr>> results;
  results.reserve(queries.size());
  for (auto& query : queries) {
    // Each call gets its own copy of the shared keywords, so one retrieve cannot change another's.
    zorv_host::Kwargs one = kwargs;
    one.insert_new("query", std::move(query));
    // Awaiting inside the loop runs the queries in sequence; an exception leaves the coroutine and
    // drops the results gathered so far.
    results.push_back(co_await retrieve(std::move(one)));
  }
  co_return results;
}

}  // namespace zorv_datastore::data_store
