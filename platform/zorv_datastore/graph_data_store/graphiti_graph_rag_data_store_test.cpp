/*
 * Runs the store against a Graphiti client filled with twelve facts. It checks the result count,
 * ranking, group filtering and error propagation, that a pending query outlives its store and
 * client, and that a null client is refused.
 */
#include "zorv_datastore/graph_data_store/graphiti_graph_rag_data_store.hpp"

#include <gtest/gtest.h>

#include "graphiti/graphiti.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_datastore::graph_data_store {
namespace {

using graphiti::EntityEdge;
using zorv_host::run;

std::vector<std::string> uuids(const std::vector<EntityEdge>& edges) {
  std::vector<std::string> out;
  for (const auto& e : edges) out.push_back(e.uuid);
  return out;
}

TEST(GraphitiGraphRAGDataStoreTest, QueriesFactsThroughItsClient) {
  auto client = std::make_shared<graphiti::Graphiti>();
  std::vector<EntityEdge> facts;
  // Facts alternate between groups "even" and "odd". Fact 7 repeats "number", so it ranks first by
  // BM25.
  for (int i = 0; i < 12; ++i) {
    facts.push_back(EntityEdge{.uuid = "f" + std::to_string(i),
                               .group_id = i % 2 ? "odd" : "even",
                               .name = "COUNTS",
                               .fact = "number " + std::to_string(i) + (i == 7 ? " number number" : "")});
  }
  run(client->add_entity_edges(facts));

  auto store = std::make_shared<GraphitiGraphRAGDataStore>(client, "odd");
  EXPECT_EQ(store->index_name(), "odd");
  EXPECT_EQ(store->_graphiti(), client);
  EXPECT_EQ(run(store->query("number")).size(), 10u);  // the library's default count
  EXPECT_EQ(uuids(run(store->query("number", 3, std::vector<std::string>{"odd"}))),
            (std::vector<std::string>{"f7", "f1", "f3"}));
  EXPECT_EQ(uuids(run(store->query("4", 5))), std::vector<std::string>{"f4"});  // every group without group ids
  EXPECT_THROW(run(store->query("number", -1)), zorv_host::ValueError);

  // A query in flight holds the client, not the store.
  auto pending = store->query("number", 1);
  store.reset();
  client.reset();
  EXPECT_EQ(uuids(run(std::move(pending))), std::vector<std::string>{"f7"});
}

TEST(GraphitiGraphRAGDataStoreTest, RefusesANullClient) {
  try {
    GraphitiGraphRAGDataStore store(nullptr, "g");
    ADD_FAILURE();
  } catch (const zorv_host::TypeError& e) {
    EXPECT_STREQ(e.what(), "`graphiti` must be a Graphiti client, got NoneType");
  }
  // A store built without an index name gets the default empty name.
  EXPECT_EQ(GraphitiGraphRAGDataStore(std::make_shared<graphiti::Graphiti>()).index_name(), "");
}

}  // namespace
}  // namespace zorv_datastore::graph_data_store
