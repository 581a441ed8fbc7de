/*
 * Exercises PromptBuilder: filling placeholders with escaped braces, omitting the system message,
 * raising KeyError for an absent variable, and raising ValueError for malformed templates in
 * either slot.
 */
#include "zorv_inference/prompt_builder/prompt_builder.hpp"

#include <gtest/gtest.h>

namespace zorv_inference::prompt_builder {
namespace {

using lm_invoker::Message;
using zorv_host::Kwargs;
using zorv_host::List;

TEST(PromptBuilder, FillsPlaceholdersWithTextFormsAndKeepsEscapedBraces) {
  PromptBuilder builder("You rewrite {kind} queries.",
                        "Query: {query}\nTags: {tags}; n={n} {{literal}} {query}");
  // Keys follow first use across the system template and then the user template. The repeated
  // `query` appears once and `unused` not at all.
  EXPECT_EQ(builder.prompt_keys(), (std::vector<std::string>{"kind", "query", "tags", "n"}));
  const auto messages = builder.format(
      Kwargs{{"kind", "search"}, {"query", "it's"}, {"tags", List{"a", 2}}, {"n", 1.5}, {"unused", 0}});
  EXPECT_EQ(messages, (std::vector<Message>{{"system", "You rewrite search queries."},
                                            {"user", "Query: it's\nTags: ['a', 2]; n=1.5 {literal} it's"}}));
}

TEST(PromptBuilder, EmptySystemTemplateGivesOnlyTheUserMessage) {
  PromptBuilder builder("", "{query}");
  // An empty variable renders as empty text, and the user message is still produced.
  EXPECT_EQ(builder.format(Kwargs{{"query", ""}}), (std::vector<Message>{{"user", ""}}));
}

TEST(PromptBuilder, MissingVariableIsAKeyError) {
  PromptBuilder builder("", "{query} in {language}");
  try {
    builder.format(Kwargs{{"query", "q"}});
    FAIL() << "expected KeyError";
  } catch (const zorv_host::KeyError& e) {
    EXPECT_STREQ(e.what(), "Missing prompt variable 'language'");
  }
}

TEST(PromptBuilder, MalformedTemplatesAreRefused) {
  // Traced through `parse`, these are: no closer, a lone '}', an empty name, a '{' before the
  // closer, and a trailing lone '}'.
  for (const char* bad : {"a { b", "a } b", "{}", "{a{b}", "x}"}) {
    EXPECT_THROW(PromptBuilder("", bad), zorv_host::ValueError) << bad;
    EXPECT_THROW(PromptBuilder(bad, "ok"), zorv_host::ValueError) << bad;
  }
}

}  // namespace
}  // namespace zorv_inference::prompt_builder
