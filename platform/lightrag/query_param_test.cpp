/*
 * Checks `QueryParam`'s defaults, its keyword parsing and its JSON form. One test pins the
 * defaults and their exact serialised text, one sets every field by keyword and compares with a
 * struct built by designated initializers, and one runs a table of bad keyword sets through
 * `from_kwargs`, matching each `TypeError` message word for word.
 */
#include "lightrag/query_param.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace lightrag {
namespace {

using zorv_host::Dict;
using zorv_host::Kwargs;
using zorv_host::List;
using zorv_host::Value;

// An empty keyword set must equal the defaults.
TEST(QueryParamTest, DefaultsAndWireFormInFieldOrder) {
  EXPECT_EQ(QueryParam::from_kwargs({}), QueryParam{});
  // The exact text pins both key order and every default, so reordering fields or changing a
  // default fails here.
  EXPECT_EQ(QueryParam{}.to_json().dump(),
            R"({"mode":"mix","only_need_context":false,"only_need_prompt":false,)"
            R"("response_type":"Multiple Paragraphs","stream":false,"top_k":40,"chunk_top_k":20,)"
            R"("max_entity_tokens":6000,"max_relation_tokens":8000,"max_total_tokens":30000,)"
            R"("hl_keywords":[],"ll_keywords":[],"conversation_history":[],"user_prompt":null,)"
            R"("enable_rerank":true,"include_references":false})");
}

TEST(QueryParamTest, EveryFieldFromItsKeyword) {
  QueryParam param = QueryParam::from_kwargs(Kwargs{
      {"mode", "local"},
      {"only_need_context", true},
      {"only_need_prompt", true},
      {"response_type", "Bullet Points"},
      {"stream", true},
      {"top_k", 5},
      {"chunk_top_k", 3},
      {"max_entity_tokens", 100},
      {"max_relation_tokens", 200},
      {"max_total_tokens", 300},
      {"hl_keywords", List{Value("history")}},
      {"ll_keywords", List{Value("Ada"), Value("engine")}},
      {"conversation_history", Value(List{Value(Dict{{"role", "user"}, {"content", "hi"}})})},
      {"user_prompt", "Be brief."},
      {"enable_rerank", false},
      {"include_references", true},
  });
  QueryParam expected{.mode = "local",
                      .only_need_context = true,
                      .only_need_prompt = true,
                      .response_type = "Bullet Points",
                      .stream = true,
                      .top_k = 5,
                      .chunk_top_k = 3,
                      .max_entity_tokens = 100,
                      .max_relation_tokens = 200,
                      .max_total_tokens = 300,
                      .hl_keywords = {"history"},
                      .ll_keywords = {"Ada", "engine"},
                      .conversation_history = {{{"role", "user"}, {"content", "hi"}}},
                      .user_prompt = "Be brief.",
                      .enable_rerank = false,
                      .include_references = true};
  EXPECT_EQ(param, expected);
  // The turn keeps "role" before "content", as given.
  EXPECT_EQ(param.to_json()["conversation_history"].dump(), R"([{"role":"user","content":"hi"}])");
  // None for `user_prompt` gives no prompt rather than an error.
  EXPECT_EQ(QueryParam::from_kwargs({{"user_prompt", Value()}}).user_prompt, std::nullopt);
}

TEST(QueryParamTest, RefusesUnknownKeywordsAndWrongTypes) {
  // The cases cover an unknown key beside a valid one, a bool given for an int, an int and None
  // given for a bool, and list errors that report the outer type "list".
  const std::pair<Kwargs, std::string> cases[] = {
      {Kwargs{{"mode", "mix"}, {"x", 1}}, "QueryParam.__init__() got an unexpected keyword argument 'x'"},
      {Kwargs{{"filters", Dict{}}}, "QueryParam.__init__() got an unexpected keyword argument 'filters'"},
      {Kwargs{{"top_k", "5"}}, "QueryParam.top_k expects int, got str"},
      {Kwargs{{"top_k", true}}, "QueryParam.top_k expects int, got bool"},
      {Kwargs{{"only_need_context", 1}}, "QueryParam.only_need_context expects bool, got int"},
      {Kwargs{{"only_need_context", Value()}}, "QueryParam.only_need_context expects bool, got NoneType"},
      {Kwargs{{"mode", 3}}, "QueryParam.mode expects str, got int"},
      {Kwargs{{"ll_keywords", List{Value(1)}}}, "QueryParam.ll_keywords expects list[str], got list"},
      {Kwargs{{"conversation_history", List{Value("hi")}}},
       "QueryParam.conversation_history expects list[dict[str, str]], got list"},
      {Kwargs{{"user_prompt", 1.5}}, "QueryParam.user_prompt expects str, got float"},
  };
  // `ADD_FAILURE` runs only if nothing was thrown and names the expected message; any other
  // exception type escapes and fails the test.
  for (const auto& [kwargs, message] : cases) {
    try {
      QueryParam::from_kwargs(kwargs);
      ADD_FAILURE() << message;
    } catch (const zorv_host::TypeError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

}  // namespace
}  // namespace lightrag
