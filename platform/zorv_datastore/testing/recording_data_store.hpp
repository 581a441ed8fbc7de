#pragma once
// A data store for tests: it records every capability call and answers with scripted replies.

#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "zorv_datastore/data_store/base.hpp"

namespace zorv_datastore::testing {

using data_store::CapabilityType;
using data_store::ChunkPtr;

// Registers the capabilities it is given. Each `retrieve` call is recorded, with its keywords as
// given and in call order, before its reply runs. The reply of a capability is the last one set
// for it: a fixed list (the same chunk pointers every time), an error, or a handler called with the
// keywords (for replies per query, delays that force an order of completion, or errors). Without
// one the reply is an empty list.
class RecordingDataStore : public data_store::BaseDataStore {
 public:
  struct Call {
    CapabilityType capability;
    zorv_host::Kwargs kwargs;
  };
  using Handler = std::function<zorv_host::Task<std::vector<ChunkPtr>>(const zorv_host::Kwargs&)>;

  explicit RecordingDataStore(const std::vector<CapabilityType>& capabilities);
  RecordingDataStore(const RecordingDataStore&) = delete;
  RecordingDataStore& operator=(const RecordingDataStore&) = delete;

  std::string type_name() const override { return "RecordingDataStore"; }

  const std::vector<Call>& calls() const noexcept { return calls_; }
  void clear_calls() noexcept { calls_.clear(); }

  void set_result(CapabilityType type, std::vector<ChunkPtr> chunks);
  void set_error(CapabilityType type, std::exception_ptr error);
  void set_handler(CapabilityType type, Handler handler);

 private:
  class Capability;
  using Reply = std::variant<std::vector<ChunkPtr>, std::exception_ptr, Handler>;

  zorv_host::Task<std::vector<ChunkPtr>> retrieve(CapabilityType type, zorv_host::Kwargs kwargs);

  std::vector<Call> calls_;
  std::map<CapabilityType, Reply> replies_;
};

}  // namespace zorv_datastore::testing
