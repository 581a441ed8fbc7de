/*
 * Tests that CapabilitySet keeps order and drops repeats, and the error a store raises for a
 * capability it did not register, using RecordingDataStore built from a list of capability types.
 */
#include "zorv_datastore/data_store/base.hpp"

#include <gtest/gtest.h>

#include "zorv_datastore/testing/recording_data_store.hpp"
#include "zorv_host/errors.hpp"

namespace zorv_datastore::data_store {
namespace {

// The repeated FULLTEXT stays at its first position, and a later add appends.
TEST(CapabilitySetTest, KeepsRegistrationOrderOnceEach) {
  CapabilitySet set{CapabilityType::FULLTEXT, CapabilityType::VECTOR, CapabilityType::FULLTEXT};
  EXPECT_EQ(set.to_string(), "[fulltext, vector]");
  EXPECT_TRUE(set.contains(CapabilityType::VECTOR));
  EXPECT_FALSE(set.contains(CapabilityType::HYBRID));
  set.add(CapabilityType::HYBRID);
  EXPECT_EQ(set.to_string(), "[fulltext, vector, hybrid]");
  EXPECT_EQ(CapabilitySet().to_string(), "[]");
  EXPECT_TRUE(CapabilitySet().empty());
}

// The message starts with the store's type name and ends with its capabilities in construction
// order.
TEST(BaseDataStoreTest, MissingCapabilityIsARuntimeErrorNamingIt) {
  testing::RecordingDataStore store({CapabilityType::FULLTEXT, CapabilityType::HYBRID});
  EXPECT_EQ(store.registered_capabilities().to_string(), "[fulltext, hybrid]");
  EXPECT_NO_THROW(store.fulltext());
  EXPECT_NO_THROW(store.hybrid());
  try {
    store.vector();
    FAIL() << "an unregistered capability was returned";
  } catch (const zorv_host::RuntimeError& e) {
    EXPECT_STREQ(
        e.what(),
        "RecordingDataStore has no vector capability registered. Registered capabilities: [fulltext, "
        "hybrid]");
  }
  // A store built with no capabilities throws for every lookup, including a direct capability()
  // call.
  testing::RecordingDataStore empty({});
  EXPECT_THROW(empty.capability(CapabilityType::HYBRID), zorv_host::RuntimeError);
}

}  // namespace
}  // namespace zorv_datastore::data_store
