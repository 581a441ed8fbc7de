#pragma once

#include <string>

#include "zorv_host/errors.hpp"

namespace zorv_datastore::data_store {

// An operation that a store does not support; the message names the feature and the store.
class NotSupportedException : public zorv_host::Exception {
 public:
  NotSupportedException(const std::string& feature, const std::string& store_class)
      : zorv_host::Exception(feature + " is not supported by " + store_class) {}
  const char* kind() const noexcept override { return "NotSupportedException"; }
};

}  // namespace zorv_datastore::data_store
