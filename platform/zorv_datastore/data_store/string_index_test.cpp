#include "zorv_datastore/data_store/string_index.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <unordered_map>
#include <vector>

namespace zorv_datastore::data_store {
namespace {

// Keys stored by position, as the index's users keep them; `hash_of` lets a case force collisions.
template <class Hash>
void check_against_a_map(Hash hash_of, std::size_t reserve) {
  StringIndex index;
  index.reserve(reserve);
  std::vector<std::string> keys;
  auto key_of = [&keys](std::uint32_t position) -> std::string_view { return keys[position]; };
  std::unordered_map<std::string, std::uint32_t> expected;
  std::mt19937 rng(11);
  for (int step = 0; step < 5000; ++step) {
    const std::string key = "k" + std::to_string(rng() % 3000);
    auto [position, added] = index.insert(key, hash_of(key), static_cast<std::uint32_t>(keys.size()), key_of);
    auto [it, expected_added] = expected.try_emplace(key, static_cast<std::uint32_t>(keys.size()));
    ASSERT_EQ(added, expected_added) << key;
    ASSERT_EQ(position, it->second) << key;
    if (added) keys.push_back(key);
  }
  EXPECT_EQ(index.size(), expected.size());
  for (const auto& [key, position] : expected) {
    auto found = index.find(key, hash_of(key), key_of);
    ASSERT_TRUE(found.has_value()) << key;
    EXPECT_EQ(*found, position);
  }
  for (const std::string absent : {"", "k", "k3000", "x1"}) EXPECT_FALSE(index.find(absent, hash_of(absent), key_of));
}

TEST(StringIndexTest, AgreesWithAMapUnderAnyHash) {
  check_against_a_map([](std::string_view key) { return StringIndex::hash(key); }, 0);
  check_against_a_map([](std::string_view key) { return StringIndex::hash(key); }, 4000);
  // Equal tags for every key: found by comparing keys along one long probe run.
  check_against_a_map([](std::string_view) { return std::uint64_t{0xABCD} << 32; }, 0);
  // Few distinct tags, many keys each; neighbouring runs overlap.
  check_against_a_map([](std::string_view key) { return (StringIndex::hash(key) % 7) << 32; }, 0);
}

TEST(StringIndexTest, EmptyIndexFindsNothing) {
  const StringIndex index;
  EXPECT_EQ(index.size(), 0u);
  EXPECT_FALSE(index.find("a", StringIndex::hash("a"), [](std::uint32_t) { return std::string_view("a"); }));
}

}  // namespace
}  // namespace zorv_datastore::data_store
