#pragma once
// For tests of the filter compatibility layer: make a package or store class look absent.

#include <initializer_list>
#include <memory>
#include <string_view>

namespace zorv_retrieval::retriever::vector_retriever::testing {

// While alive, the compatibility layer sees the named packages and store classes as absent:
// "redisvl", "zorv_datastore.data_store" (all three store classes), "ElasticsearchDataStore",
// "ChromaDataStore", "RedisDataStore"; ValueError for another name. Overrides nest, the innermost
// winning, and must end in reverse order. Not for use while other threads use the layer.
class ScopedAbsentNames {
 public:
  explicit ScopedAbsentNames(std::initializer_list<std::string_view> names);
  ~ScopedAbsentNames();
  ScopedAbsentNames(const ScopedAbsentNames&) = delete;
  ScopedAbsentNames& operator=(const ScopedAbsentNames&) = delete;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

}  // namespace zorv_retrieval::retriever::vector_retriever::testing
