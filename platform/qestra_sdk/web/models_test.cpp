/*
 * Checks the request models' wire form and their refusals. One test compares each model's dumped
 * JSON text with an expected string, so key order and null spelling are fixed along with the
 * values; the other runs a table of constructions that must each throw zorv_host::ValidationError
 * with an exact message.
 */
#include "qestra_sdk/web/models.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace qestra_sdk::web {
namespace {

using zorv_host::List;
using zorv_host::Value;

// Covers the optionals both absent, as null, and present, and site both as none and as a list.
TEST(QestraModelsTest, ToJsonWritesEveryFieldInOrderWithNulls) {
  EXPECT_EQ(GetWebSearchResultsRequest("q", "snippets", 5, Value(), std::nullopt).to_json().dump(),
            R"({"query":"q","result_type":"snippets","size":5,"site":null,"engine":null})");
  EXPECT_EQ(
      GetWebSearchUrlsRequest("q", std::nullopt, Value(List{"a.org", "b.org"}), "fast").to_json().dump(),
      R"({"query":"q","size":null,"site":["a.org","b.org"],"engine":"fast"})");
  EXPECT_EQ(GetWebSearchMapRequest("https://a.org", 20, false, std::nullopt).to_json().dump(),
            R"({"base_url":"https://a.org","size":20,"include_subdomains":false,"query":null})");
  EXPECT_EQ(GetWebPageRequest("https://a.org", true, Json{{"type", "object"}}).to_json().dump(),
            R"({"source":"https://a.org","return_html":true,"json_schema":{"type":"object"}})");
  EXPECT_EQ(
      GetWebPageSnippetsRequest("q", "https://a.org", 3, "sentence", std::nullopt).to_json().dump(),
      R"({"query":"q","source":"https://a.org","size":3,"snippet_style":"sentence","json_schema":null})");
  EXPECT_EQ(GetWebPageKeypointsRequest("q", "https://a.org", 3, std::nullopt).to_json().dump(),
            R"({"query":"q","source":"https://a.org","size":3,"json_schema":null})");
}

TEST(QestraModelsTest, RefusesInvalidFields) {
  struct Case {
    std::function<void()> make;
    std::string message;
  };
  // Each case's lambda builds and drops a request, so only its constructor's checks run.
  const Case cases[] = {
      {[] { GetWebSearchResultsRequest("", "snippets", 5, Value(), std::nullopt); },
       "query: must not be empty"},
      {[] { GetWebSearchResultsRequest("q", "pictures", 5, Value(), std::nullopt); },
       "result_type: must be one of 'description', 'keypoints', 'snippets', 'summary', got 'pictures'"},
      {[] { GetWebSearchResultsRequest("q", "summary", 0, Value(), std::nullopt); },
       "size: must be at least 1, got 0"},
      {[] { GetWebSearchUrlsRequest("q", -2, Value(), std::nullopt); }, "size: must be at least 1, got -2"},
      {[] { GetWebSearchUrlsRequest("q", 1, Value(7), std::nullopt); },
       "site: must be a string, a list of strings or None, got int"},
      {[] {
         // One non-string item makes the whole list fail, and the message names the type of the
         // site value, not of the item.
         GetWebSearchUrlsRequest("q", 1, Value(List{"a", 1}), std::nullopt);
       },
       "site: must be a string, a list of strings or None, got list"},
      {[] { GetWebSearchMapRequest("", 20, false, std::nullopt); }, "base_url: must not be empty"},
      {[] { GetWebPageRequest("", false, std::nullopt); }, "source: must not be empty"},
      {[] { GetWebPageRequest("s", false, Json::array()); },
       "json_schema: must be a JSON object or None, got array"},
      {[] { GetWebPageSnippetsRequest("q", "s", 3, "word", std::nullopt); },
       "snippet_style: must be one of 'paragraph', 'sentence', got 'word'"},
      {[] { GetWebPageKeypointsRequest("q", "", 3, std::nullopt); }, "source: must not be empty"},
  };
  for (const auto& c : cases) {
    // Labels any failure inside the loop with its case's expected message.
    SCOPED_TRACE(c.message);
    try {
      c.make();
      // A construction that does not throw fails the case.
      ADD_FAILURE() << "accepted";
    } catch (const zorv_host::ValidationError& e) {
      // The text is compared exactly, so a change of wording in models.cpp has to be matched here.
      EXPECT_EQ(e.what(), c.message);
    }
  }
  // Null size and a string site are fine.
  EXPECT_NO_THROW(GetWebSearchUrlsRequest("q", std::nullopt, Value("a.org"), std::nullopt));
}

}  // namespace
}  // namespace qestra_sdk::web
