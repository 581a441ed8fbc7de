/*
 * Test double data store that registers one retrieval capability per given type. It answers each
 * retrieve with the chunks, error or handler last set for that type, and records every call.
 * Capabilities forward to the store through a raw pointer, so the store must outlive them.
 */
#include "zorv_datastore/testing/recording_data_store.hpp"

#include <utility>

#include "zorv_host/errors.hpp"

namespace zorv_datastore::testing {

class RecordingDataStore::Capability : public data_store::RetrievalCapability {
 public:
  Capability(RecordingDataStore* store, CapabilityType type) : store_(store), type_(type) {}
  zorv_host::Task<std::vector<ChunkPtr>> retrieve(zorv_host::Kwargs kwargs) override {
    return store_->retrieve(type_, std::move(kwargs));
  }

 private:
  RecordingDataStore* store_;
  CapabilityType type_;
};

RecordingDataStore::RecordingDataStore(const std::vector<CapabilityType>& capabilities) {
  for (auto type : capabilities) register_capability(type, std::make_shared<Capability>(this, type));
}

void RecordingDataStore::set_result(CapabilityType type, std::vector<ChunkPtr> chunks) {
  replies_.insert_or_assign(type, Reply(std::move(chunks)));
}

void RecordingDataStore::set_error(CapabilityType type, std::exception_ptr error) {
  // A null exception pointer cannot be rethrown, so it is refused here, when set, rather than when
  // a call reaches it.
  if (!error) throw zorv_host::ValueError("set_error() needs an error");
  replies_.insert_or_assign(type, Reply(std::move(error)));
}

void RecordingDataStore::set_handler(CapabilityType type, Handler handler) {
  replies_.insert_or_assign(type, Reply(std::move(handler)));
}

zorv_host::Task<std::vector<ChunkPtr>> RecordingDataStore::retrieve(CapabilityType type,
                                                                    zorv_host::Kwargs kwargs) {
  // Recorded before the lookup, so calls to types with no reply set also appear; those return no
  // chunks.
  calls_.push_back(Call{type, kwargs});
  auto it = replies_.find(type);
  if (it == replies_.end()) co_return std::vector<ChunkPtr>{};
  // A copy: the handler may be replaced while this call is suspended in it.
  Reply reply = it->second;
  if (auto* chunks = std::get_if<std::vector<ChunkPtr>>(&reply)) co_return *chunks;
  if (auto* error = std::get_if<std::exception_ptr>(&reply)) std::rethrow_exception(*error);
  co_return co_await std::get<Handler>(reply)(kwargs);
}

}  // namespace zorv_datastore::testing
