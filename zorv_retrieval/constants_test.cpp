/*
 * Checks the literal values of the shared keyword and metadata-key constants, that the default
 * parameter dictionary is empty, and the web-search value sets and default counts, partly at
 * compile time through the consteval StringChoice constructor and the constexpr admits.
 */
#include "zorv_retrieval/constants.hpp"

#include <gtest/gtest.h>

namespace zorv_retrieval {
namespace {

TEST(Constants, KeywordNamesMatchTheRetrievalParameters) {
  EXPECT_EQ(PARAM_QUERY, "query");
  EXPECT_EQ(PARAM_QUERY_FILTER, "query_filter");
  EXPECT_EQ(PARAM_TOP_K, "top_k");
  EXPECT_EQ(PARAM_THRESHOLD, "threshold");
  EXPECT_EQ(PARAM_FILTERS, "filters");
  EXPECT_EQ(PARAM_OPTIONS, "options");
  EXPECT_EQ(DUPES_METADATA, "dupes");
  EXPECT_EQ(MERGED_IDS_METADATA, "merged_ids");
  EXPECT_TRUE(DEFAULT_RETRIEVAL_PARAMS.empty());
}

TEST(Constants, WebSearchValueSetsAdmitExactlyTheListedStrings) {
  EXPECT_EQ(QestraResultType::values,
            (std::array<std::string_view, 4>{"description", "keypoints", "snippets", "summary"}));
  EXPECT_EQ(QestraSnippetStyle::values, (std::array<std::string_view, 2>{"paragraph", "sentence"}));
  static_assert(QestraResultType("snippets").value() == "snippets");
  static_assert(QestraSnippetStyle("sentence").value() == "sentence");
  // admits compares with std::find over string_views, so a string outside the set such as
  // "full_text" fails.
  static_assert(!QestraResultType::admits("full_text"));
  // Matching is exact and case-sensitive, so a capitalised "Paragraph" is outside the set.
  static_assert(!QestraSnippetStyle::admits("Paragraph"));
  // The default counts; the snippet and key-point counts are separate constants.
  EXPECT_EQ(QESTRA_DEFAULT_TOP_K, 5);
  EXPECT_EQ(QESTRA_DEFAULT_SNIPPET_COUNT, 3);
  EXPECT_EQ(QESTRA_DEFAULT_KEYPOINT_COUNT, 3);
  EXPECT_EQ(QESTRA_DEFAULT_MAP_SIZE, 20);
}

}  // namespace
}  // namespace zorv_retrieval
