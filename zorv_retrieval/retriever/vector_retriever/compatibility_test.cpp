/*
 * Tests the dialect names, merge_filters, the store mappings and get_filter_dialect. Besides exact
 * expected values, it checks merges by meaning. Small evaluators interpret Chroma where clauses,
 * Elasticsearch bool, term, terms and range queries, and RediSearch query text. They run each
 * filter over six fixed documents, and expect_conjunctions demands that a merged filter selects
 * exactly the documents both inputs select. The evaluators throw std::invalid_argument on a filter
 * they refuse, which turns into a test failure rather than an accidental match. ScopedAbsentNames
 * stands in for missing store classes or a missing redisvl.
 */
#include "zorv_retrieval/retriever/vector_retriever/compatibility.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string_view>

#include "redisvl/query/filter.hpp"
#include "zorv_datastore/testing/recording_vector_data_store.hpp"
#include "zorv_retrieval/retriever/vector_retriever/compatibility_testing.hpp"

namespace zorv_retrieval::retriever::vector_retriever {
namespace {

using redisvl::query::filter::FilterExpression;
using redisvl::query::filter::Num;
using redisvl::query::filter::Tag;
using testing::ScopedAbsentNames;
using zorv_datastore::testing::RecordingVectorDataStore;
using zorv_host::Dict;
using zorv_host::List;
using zorv_host::Value;

// Wraps a copy of the expression in a Value, the form merge_filters expects.
Value expression(const FilterExpression& e) { return Value(std::make_shared<FilterExpression>(e)); }

// Returns "<kind>: <message>" for a zorv_host exception, or "no error" when the call returns. Any
// other exception propagates to the test.
std::string error_of(const std::function<void()>& call) {
  try {
    call();
  } catch (const zorv_host::Exception& e) {
    return std::string(e.kind()) + ": " + e.what();
  }
  return "no error";
}

// ---- Small evaluators of each store's documented filter semantics, over flat metadata ----
// Each throws std::invalid_argument for a filter the store would refuse, so that a malformed merge
// fails the test instead of matching by accident.

using Doc = Dict;

[[noreturn]] void malformed(const Value& filter) {
  throw std::invalid_argument("malformed filter: " + zorv_host::repr(filter));
}

// An absent field reads as a shared None value. It therefore equals nothing but None and fails
// every numeric comparison.
const Value& field_of(const Doc& doc, std::string_view field) {
  static const Value none;
  const Value* value = doc.find(field);
  return value ? *value : none;
}

// Accepts both the Chroma spellings ("$gte") and the Elasticsearch range spellings ("gte") of the
// numeric operators, so one helper serves both evaluators.
bool compare(const Value& have, std::string_view op, const Value& want) {
  if (op == "$eq") return have == want;
  if (op == "$ne") return have != want;
  if (op == "$in" || op == "$nin") {
    // $in and $nin test whether have appears in the want list.
    const bool found = std::find(want.as_list().begin(), want.as_list().end(), have) != want.as_list().end();
    return op == "$in" ? found : !found;
  }
  // A non-numeric value simply fails a numeric comparison. For example, owner "alice" with $gte
  // 2021 gives false, not an error.
  if (!have.is_number()) return false;
  const double a = have.as_float(), b = want.as_float();
  if (op == "$gt" || op == "gt") return a > b;
  if (op == "$gte" || op == "gte") return a >= b;
  if (op == "$lt" || op == "lt") return a < b;
  if (op == "$lte" || op == "lte") return a <= b;
  throw std::invalid_argument("unknown operator " + std::string(op));
}

// Chroma "where": one key per dictionary, "$and"/"$or" over lists, or a field with a value or one
// operator.
bool chroma_matches(const Value& where, const Doc& doc) {
  // Each where dictionary must hold exactly one key.
  if (!where.is_dict() || where.as_dict().size() != 1) malformed(where);
  const auto& [key, operand] = *where.as_dict().begin();
  if (key == "$and" || key == "$or") {
    // This evaluator requires "$and" and "$or" to carry at least two clauses.
    if (!operand.is_list() || operand.as_list().size() < 2) malformed(where);
    for (const Value& clause : operand.as_list()) {
      // Stops at the first deciding clause. Under "$or" a true clause returns true; under "$and" a
      // false clause makes the comparison false == false, which returns false.
      if (chroma_matches(clause, doc) == (key == "$or")) return key == "$or";
    }
    return key == "$and";
  }
  // Any other "$" key at this level is refused.
  if (key.starts_with("$")) malformed(where);
  // A bare value means equality, so {"kind": "memo"} matches kind == "memo".
  if (!operand.is_dict()) return field_of(doc, key) == operand;
  if (operand.as_dict().size() != 1) malformed(where);
  const auto& [op, want] = *operand.as_dict().begin();
  return compare(field_of(doc, key), op, want);
}

// The clauses of one occurrence of a bool query: a list, or a single clause.
List clauses_of(const Dict& bool_query, std::string_view occurrence) {
  const Value* clauses = bool_query.find(occurrence);
  if (!clauses) return {};
  if (clauses->is_list()) return clauses->as_list();
  return List{*clauses};
}

// Elasticsearch query DSL: bool (must, filter, should, must_not, minimum_should_match, whose
// default is 1 when there are should clauses and no must or filter clause, else 0), term, terms,
// range.
bool es_matches(const Value& query, const Doc& doc) {
  // Every query is a one-key dictionary whose body is a dictionary.
  if (!query.is_dict() || query.as_dict().size() != 1) malformed(query);
  const auto& [kind, body] = *query.as_dict().begin();
  if (!body.is_dict()) malformed(query);
  const Dict& b = body.as_dict();
  if (kind == "bool") {
    // Keys outside the five supported ones make the query malformed, so a merge cannot slip in an
    // unsupported key.
    for (const auto& [key, value] : b) {
      if (key != "must" && key != "filter" && key != "should" && key != "must_not" &&
          key != "minimum_should_match") {
        malformed(query);
      }
    }
    const List must = clauses_of(b, "must"), filter = clauses_of(b, "filter");
    const List should = clauses_of(b, "should"), must_not = clauses_of(b, "must_not");
    // The default minimum: {"should": [memo, report]} alone requires 1 match, while adding "must"
    // or "filter" lowers it to 0, so the should clauses only score.
    std::int64_t minimum = !should.empty() && must.empty() && filter.empty() ? 1 : 0;
    if (const Value* given = b.find("minimum_should_match")) {
      // A string minimum is parsed as an integer.
      minimum = given->is_str() ? std::stoll(given->as_str()) : given->as_int();
    }
    // Must and filter clauses are treated the same way, since only matching is modelled here, not
    // scoring.
    for (const List* required : {&must, &filter}) {
      for (const Value& clause : *required) {
        if (!es_matches(clause, doc)) return false;
      }
    }
    for (const Value& clause : must_not) {
      if (es_matches(clause, doc)) return false;
    }
    std::int64_t matched = 0;
    for (const Value& clause : should) matched += es_matches(clause, doc) ? 1 : 0;
    // With a minimum of 0, this always passes.
    return matched >= minimum;
  }
  if (b.size() != 1) malformed(query);
  const auto& [field, condition] = *b.begin();
  if (kind == "term") {
    // Accepts both the short form {"kind": "memo"} and the long form {"kind": {"value":
    // "report"}}.
    return field_of(doc, field) == (condition.is_dict() ? condition.as_dict().at("value") : condition);
  }
  if (kind == "terms") {
    if (!condition.is_list()) malformed(query);
    return compare(field_of(doc, field), "$in", condition);
  }
  if (kind == "range") {
    if (!condition.is_dict()) malformed(query);
    // Every bound must hold; for example {"gte": 2021} keeps the years 2021 to 2024.
    for (const auto& [op, bound] : condition.as_dict()) {
      if (!compare(field_of(doc, field), op, bound)) return false;
    }
    return true;
  }
  malformed(query);
}

// The RediSearch query text of a filter expression: "(a b)" both, "(a | b)" either, "(-a)" not,
// "@f:{x|y}" a tag among values, "@f:[lo hi]" a number in range ("(" before a bound excludes it).
class RedisQuery {
 public:
  // A recursive-descent reader over text, keeping the current position. Both the text and the
  // document are referenced, so they must outlive the object.
  RedisQuery(std::string_view text, const Doc& doc) : text_(text), doc_(doc) {}
  bool evaluate() {
    const bool result = expression();
    // The whole text must be consumed, so trailing junk fails.
    if (pos_ != text_.size()) fail();
    return result;
  }

 private:
  [[noreturn]] void fail() const {
    throw std::invalid_argument("malformed query text at " + std::to_string(pos_) + ": " +
                                std::string(text_));
  }
  bool take(std::string_view token) {
    // Consumes the token only when it appears at the current position.
    if (text_.substr(pos_).starts_with(token)) {
      pos_ += token.size();
      return true;
    }
    return false;
  }
  // Characters up to one of `stops`, backslash escapes undone.
  std::string word(std::string_view stops) {
    std::string out;
    while (pos_ < text_.size() && stops.find(text_[pos_]) == std::string_view::npos) {
      if (text_[pos_] == '\\') ++pos_;
      if (pos_ < text_.size()) out += text_[pos_++];
    }
    return out;
  }
  double bound(bool& exclusive, std::string_view stops) {
    // A leading "(" marks the bound exclusive. "+inf" and "-inf" give infinities, and anything
    // else goes through std::stod.
    exclusive = take("(");
    const std::string number = word(stops);
    if (number == "+inf") return std::numeric_limits<double>::infinity();
    if (number == "-inf") return -std::numeric_limits<double>::infinity();
    return std::stod(number);
  }
  bool expression() {
    if (take("(")) {
      // "(-" starts a negation of exactly one inner expression.
      if (take("-")) {
        const bool inner = expression();
        if (!take(")")) fail();
        return !inner;
      }
      bool result = expression();
      // The separator after the first operand fixes the group's operator: " | " makes it a
      // disjunction, a plain space a conjunction. Mixing the two in one group fails.
      const bool either = text_.substr(pos_).starts_with(" | ");
      while (!take(")")) {
        if (!take(either ? " | " : " ")) fail();
        const bool next = expression();
        result = either ? (result || next) : (result && next);
      }
      return result;
    }
    // A leaf is "@field:" followed by a tag set or a numeric range.
    if (!take("@")) fail();
    const Value& have = field_of(doc_, word(":"));
    if (!take(":")) fail();
    if (take("{")) {
      bool found = false;
      do {
        // Every listed value is read, even after a match, so the position ends past the set. For
        // example, "@kind:{memo|report}" matches both kinds.
        found = have.is_str() && have.as_str() == word("|}") ? true : found;
      } while (take("|"));
      if (!take("}")) fail();
      return found;
    }
    if (!take("[")) fail();
    bool low_open = false, high_open = false;
    // The declarators run in order: low is read up to the space, take consumes that space, then
    // high is read up to "]". For example, "[(2020 +inf]" gives an exclusive low of 2020 and an
    // infinite high.
    const double low = bound(low_open, " "), high = (take(" "), bound(high_open, "]"));
    if (!take("]")) fail();
    // A missing or non-numeric field never lies in a range.
    if (!have.is_number()) return false;
    const double v = have.as_float();
    return (low_open ? v > low : v >= low) && (high_open ? v < high : v <= high);
  }

  std::string_view text_;
  const Doc& doc_;
  std::size_t pos_ = 0;
};

// Evaluates the query text that the expression itself renders.
bool redis_matches(const Value& filter, const Doc& doc) {
  return RedisQuery(filter.as<FilterExpression>()->str(), doc).evaluate();
}

const std::vector<Doc>& documents() {
  // Indices 0 to 5 cover three kinds, three owners and years 2019 to 2024, so each test filter
  // selects a distinct subset.
  static const std::vector<Doc> docs{
      Dict{{"kind", "memo"}, {"owner", "alice"}, {"year", 2020}},
      Dict{{"kind", "memo"}, {"owner", "bob"}, {"year", 2023}},
      Dict{{"kind", "report"}, {"owner", "alice"}, {"year", 2021}},
      Dict{{"kind", "report"}, {"owner", "bob"}, {"year", 2024}},
      Dict{{"kind", "note"}, {"owner", "alice"}, {"year", 2019}},
      Dict{{"kind", "note"}, {"owner", "carol"}, {"year", 2022}},
  };
  return docs;
}

// Every merge of a first filter with a second one must select exactly the documents both select.
void expect_conjunctions(FilterDialect dialect, const std::vector<Value>& firsts,
                         const std::vector<Value>& seconds, bool (*matches)(const Value&, const Doc&)) {
  // For each pair, the matching indices are joined into strings, for example "13" for documents 1
  // and 3. The merged result must equal the result of applying both filters together.
  for (const Value& first : firsts) {
    for (const Value& second : seconds) {
      const Value merged = merge_filters(first, second, dialect);
      std::string selected, expected;
      for (std::size_t i = 0; i < documents().size(); ++i) {
        const Doc& doc = documents()[i];
        // A refusal by the evaluator is reported for that document, and the loop continues with
        // the next one.
        try {
          // If the merged filter throws, the expected side is skipped for that document, which
          // also makes the strings differ.
          if (matches(merged, doc)) selected += std::to_string(i);
          if (matches(first, doc) && matches(second, doc)) expected += std::to_string(i);
        } catch (const std::invalid_argument& e) {
          ADD_FAILURE() << e.what();
        }
      }
      EXPECT_EQ(selected, expected) << zorv_host::repr(first) << " and " << zorv_host::repr(second)
                                    << " merged into " << zorv_host::repr(merged);
    }
  }
}

TEST(FilterDialect, ValuesAndParsing) {
  EXPECT_EQ(fmt::format("{}", FilterDialect::ELASTICSEARCH), "elasticsearch");
  EXPECT_EQ(parse_filter_dialect("redis"), FilterDialect::REDIS);
  // Parsing is case-sensitive.
  EXPECT_EQ(error_of([] { parse_filter_dialect("Chroma"); }),
            "ValueError: Unsupported filter dialect: Chroma");
}

TEST(MergeFilters, AnAbsentFilterLeavesTheOtherAndTheDialectUnread) {
  const Value f{Dict{{"a", 1}}};
  const Value empty{Dict{}};
  // "no such" would fail to parse, which shows that the dialect is never read when a filter is
  // falsy.
  for (const FilterDialectName& dialect :
       {FilterDialectName(FilterDialect::CHROMA), FilterDialectName(FilterDialect::REDIS),
        FilterDialectName("no such")}) {
    // Two Nones yield a new empty dictionary, not None.
    EXPECT_EQ(merge_filters(Value(), Value(), dialect), empty);
    EXPECT_EQ(merge_filters(empty, Value(), dialect), empty);
    EXPECT_EQ(merge_filters(Value(), empty, dialect), empty);
    EXPECT_EQ(merge_filters(Value(), f, dialect), f);
    EXPECT_EQ(merge_filters(f, Value(), dialect), f);
    EXPECT_EQ(merge_filters(f, empty, dialect), f);
    EXPECT_EQ(merge_filters(List{}, f, dialect), f);  // falsy, not only None
  }
  // Redis does not check filters it does not merge.
  EXPECT_EQ(merge_filters(f, Value(), FilterDialect::REDIS), f);
}

TEST(MergeFilters, Chroma) {
  const Value a{Dict{{"x", 1}}}, b{Dict{{"y", 2}}}, c{Dict{{"z", 3}}};
  // Two plain clauses become a new "$and" list.
  EXPECT_EQ(merge_filters(a, b, FilterDialect::CHROMA), Value(Dict{{"$and", List{a, b}}}));
  EXPECT_EQ(merge_filters(a, b, "chroma"), merge_filters(a, b, FilterDialect::CHROMA));
  const Value conjunction{Dict{{"$and", List{a, b}}, {"other", 1}}};
  // filter1's "$and" is extended in place in the result, and its "other" key is dropped.
  EXPECT_EQ(merge_filters(conjunction, c, FilterDialect::CHROMA), Value(Dict{{"$and", List{a, b, c}}}));
  EXPECT_EQ(conjunction.as_dict().at("$and"), Value(List{a, b}));  // unchanged
  const Value second{Dict{{"$and", List{b, c}}}};
  // filter2's own "$and" is not flattened; it becomes a single item.
  EXPECT_EQ(merge_filters(a, second, FilterDialect::CHROMA), Value(Dict{{"$and", List{a, second}}}));
  // An unparsable dialect is reported once both filters are present.
  EXPECT_EQ(error_of([&] { merge_filters(a, b, "Chroma"); }),
            "ValueError: Unsupported filter dialect: Chroma");
}

TEST(MergeFilters, Elasticsearch) {
  const Value a{Dict{{"term", Dict{{"x", 1}}}}}, b{Dict{{"term", Dict{{"y", 2}}}}};
  const Value must{List{Dict{{"match", Dict{{"t", "q"}}}}}};
  EXPECT_EQ(merge_filters(a, b, FilterDialect::ELASTICSEARCH),
            Value(Dict{{"bool", Dict{{"filter", List{a, b}}}}}));

  // "size" is not carried over, since only the bool query survives.
  const Value query{Dict{{"bool", Dict{{"must", must}, {"filter", List{a}}}}, {"size", 3}}};
  EXPECT_EQ(merge_filters(query, b, "elasticsearch"),
            Value(Dict{{"bool", Dict{{"must", must}, {"filter", List{a, b}}}}}));
  EXPECT_EQ(query.as_dict().at("bool").as_dict().at("filter"), Value(List{a}));  // unchanged

  // A bool query without a filter entry gains a list holding just b.
  const Value no_filter{Dict{{"bool", Dict{{"must", must}}}}};
  EXPECT_EQ(merge_filters(no_filter, b, FilterDialect::ELASTICSEARCH),
            Value(Dict{{"bool", Dict{{"must", must}, {"filter", List{b}}}}}));

  // One clause under "filter", a dictionary or a query string, is kept whole.
  for (const Value& single : {a, Value("status:active")}) {
    const Value one{Dict{{"bool", Dict{{"filter", single}}}}};
    EXPECT_EQ(merge_filters(one, b, FilterDialect::ELASTICSEARCH),
              Value(Dict{{"bool", Dict{{"filter", List{single, b}}}}}));
  }
}

TEST(MergeFilters, ChromaMergesAreConjunctions) {
  const Value memo{Dict{{"kind", "memo"}}};
  const Value recent{Dict{{"year", Dict{{"$gte", 2021}}}}};
  const Value either{Dict{{"$or", List{memo, Dict{{"owner", Dict{{"$eq", "carol"}}}}}}}};
  const Value both{Dict{{"$and", List{recent, Dict{{"owner", Dict{{"$ne", "bob"}}}}}}}};
  const Value alice{Dict{{"owner", "alice"}}};
  const Value not_notes{Dict{{"kind", Dict{{"$nin", List{"note"}}}}}};
  // Four first filters against three second ones give twelve merges, including "$or" and nested
  // "$and" on either side.
  expect_conjunctions(FilterDialect::CHROMA, {memo, recent, either, both}, {alice, not_notes, both},
                      chroma_matches);
}

TEST(MergeFilters, ElasticsearchMergesAreConjunctions) {
  const Value memo{Dict{{"term", Dict{{"kind", "memo"}}}}};
  const Value report{Dict{{"term", Dict{{"kind", Dict{{"value", "report"}}}}}}};
  const Value recent{Dict{{"range", Dict{{"year", Dict{{"gte", 2021}}}}}}};
  const Value bob{Dict{{"term", Dict{{"owner", "bob"}}}}};
  // These cover should clauses as a list and as a single clause, beside must_not, beside an empty
  // filter list, with an explicit minimum of 2, beside must (scoring only), an empty should list,
  // and a single or listed filter clause.
  const std::vector<Value> firsts{
      memo,
      Dict{{"bool", Dict{{"should", List{memo, report}}}}},  // at least one should clause must match
      Dict{{"bool", Dict{{"should", memo}}}},                // a single clause
      Dict{{"bool", Dict{{"should", List{memo, report}}, {"must_not", List{bob}}}}},
      Dict{{"bool", Dict{{"should", List{memo, report}}, {"filter", List{}}}}},
      Dict{{"bool", Dict{{"should", List{memo, recent}}, {"minimum_should_match", 2}}}},
      Dict{{"bool", Dict{{"should", List{memo, report}}, {"must", List{recent}}}}},  // should only scores
      Dict{{"bool", Dict{{"should", List{}}, {"must_not", bob}}}},
      Dict{{"bool", Dict{{"filter", recent}}}},
      Dict{{"bool", Dict{{"filter", List{recent}}, {"should", List{memo}}}}},
  };
  const std::vector<Value> seconds{
      Dict{{"terms", Dict{{"owner", List{"alice", "carol"}}}}},
      Dict{{"bool", Dict{{"should", List{bob, recent}}}}},
  };
  // Twenty merges, each checked against the evaluator's default minimum_should_match rules.
  expect_conjunctions(FilterDialect::ELASTICSEARCH, firsts, seconds, es_matches);

  // The should clauses of a first filter with neither must nor filter stay required; the filter's
  // own entries are kept, and the first filter is unchanged.
  const Value should_only{Dict{{"bool", Dict{{"should", List{memo, report}}}}}};
  // The merge adds minimum_should_match 1 so that memo or report stays required once bob is a
  // filter clause.
  EXPECT_EQ(merge_filters(should_only, bob, FilterDialect::ELASTICSEARCH),
            Value(Dict{
                {"bool",
                 Dict{{"should", List{memo, report}}, {"minimum_should_match", 1}, {"filter", List{bob}}}}}));
  EXPECT_EQ(should_only, Value(Dict{{"bool", Dict{{"should", List{memo, report}}}}}));
}

TEST(MergeFilters, RedisMergesAreConjunctions) {
  // These cover a tag equality, a tag set or-ed with a numeric bound, and a tag negation, so the
  // merged text nests groups of both kinds.
  const std::vector<Value> firsts{
      expression(Tag("kind") == "memo"),
      expression((Tag("kind") == std::vector<std::string>{"memo", "report"}) | (Num("year") < 2020)),
      expression(Tag("owner") != "bob"),
  };
  const std::vector<Value> seconds{
      expression(Num("year") >= 2021),
      expression((Tag("owner") == "alice") & (Num("year") <= 2022)),
  };
  // Both the inputs and the merged filter are judged through their rendered query text.
  expect_conjunctions(FilterDialect::REDIS, firsts, seconds, redis_matches);
}

TEST(MergeFilters, FiltersThatAreNoDictionariesAreTypeErrors) {
  const Value clause{Dict{{"kind", "memo"}}};
  const Value redis = expression(Tag("kind") == "memo");
  struct Case {
    Value filter1;
    Value filter2;
    FilterDialect dialect;
    const char* message;
  };
  // Booleans, floats, strings, lists and expressions are all refused, with the type name in the
  // message.
  const Case cases[] = {
      {5, clause, FilterDialect::CHROMA,
       "TypeError: filter1 must be a dictionary in the chroma filter dialect, got int"},
      {true, clause, FilterDialect::ELASTICSEARCH,
       "TypeError: filter1 must be a dictionary in the elasticsearch filter dialect, got bool"},
      {2.5, clause, FilterDialect::ELASTICSEARCH,
       "TypeError: filter1 must be a dictionary in the elasticsearch filter dialect, got float"},
      {"kind:memo", clause, FilterDialect::ELASTICSEARCH,
       "TypeError: filter1 must be a dictionary in the elasticsearch filter dialect, got str"},
      {List{clause}, clause, FilterDialect::CHROMA,
       "TypeError: filter1 must be a dictionary in the chroma filter dialect, got list"},
      {redis, clause, FilterDialect::CHROMA,
       "TypeError: filter1 must be a dictionary in the chroma filter dialect, got FilterExpression"},
      {clause, 7, FilterDialect::ELASTICSEARCH,
       "TypeError: filter2 must be a dictionary in the elasticsearch filter dialect, got int"},
      {clause, redis, FilterDialect::CHROMA,
       "TypeError: filter2 must be a dictionary in the chroma filter dialect, got FilterExpression"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of([&] { merge_filters(c.filter1, c.filter2, c.dialect); }), c.message);
  }
  // Nothing to merge, nothing to refuse: a lone filter comes back as it is.
  EXPECT_EQ(merge_filters(5, Value(), FilterDialect::CHROMA), Value(5));
}

TEST(MergeFilters, Redis) {
  const Value a = expression(Tag("kind") == "memo"), b = expression(Tag("entities") == "Alice");
  const Value merged = merge_filters(a, b, FilterDialect::REDIS);
  // The conjunction renders as a parenthesized, space-separated group.
  EXPECT_EQ(merged.as<FilterExpression>()->str(), "(@kind:{memo} @entities:{Alice})");
  const Value d{Dict{{"x", 1}}};
  EXPECT_EQ(error_of([&] { merge_filters(d, d, "redis"); }),
            "ValueError: Redis dialect only supports FilterExpression objects, got dict for filter1");
  EXPECT_EQ(error_of([&] { merge_filters(a, d, "redis"); }),
            "ValueError: Redis dialect only supports FilterExpression objects, got dict for filter2");

  // Stays active until the end of the test, making redisvl absent for the calls below.
  ScopedAbsentNames absent({"redisvl"});
  const std::string missing =
      "ImportError: RedisVL is not installed. Please install it to use Redis filter merging.";
  EXPECT_EQ(error_of([&] { merge_filters(d, d, FilterDialect::REDIS); }), missing);
  // Even two valid expressions fail, since the redisvl check comes first.
  EXPECT_EQ(error_of([&] { merge_filters(a, b, FilterDialect::REDIS); }), missing);
  // A lone filter is still returned, because the falsy check runs before any dialect code.
  EXPECT_EQ(merge_filters(d, Value(), FilterDialect::REDIS), d);
}

TEST(DatastoreMappings, FollowTheStoreClassesFound) {
  const auto mapping = build_datastore_info_mapping();
  // All three store classes are present here, so all three rows appear in table order.
  ASSERT_EQ(mapping.size(), 3u);
  EXPECT_EQ(mapping[0].first, "ElasticsearchVectorDataStore");
  EXPECT_EQ(mapping[0].second,
            (DatastoreInfo{zorv_datastore::data_store::find_store_class("ElasticsearchDataStore"),
                           FilterDialect::ELASTICSEARCH}));
  EXPECT_EQ(mapping[1].first, "ChromaVectorDataStore");
  EXPECT_EQ(mapping[2].first, "RedisVectorDataStore");
  EXPECT_EQ(build_datastore_class_mapping()[1].second->name(), "ChromaDataStore");
  EXPECT_EQ(build_datastore_dialect_mapping()[2].second, FilterDialect::REDIS);

  auto first = build_datastore_dialect_mapping();
  first.clear();
  // Clearing an earlier result does not affect the next call.
  EXPECT_EQ(build_datastore_dialect_mapping().size(), 3u);  // a new mapping each time

  {
    // The inner scope nests inside this one. Both end with the block in reverse order, which
    // restores all three rows.
    ScopedAbsentNames absent({"ChromaDataStore"});
    const auto narrowed = build_datastore_class_mapping();
    ASSERT_EQ(narrowed.size(), 2u);
    EXPECT_EQ(narrowed[0].first, "ElasticsearchVectorDataStore");
    EXPECT_EQ(narrowed[1].first, "RedisVectorDataStore");
    ScopedAbsentNames everything({"zorv_datastore.data_store"});
    // Naming the module clears every class, so no row is left.
    EXPECT_TRUE(build_datastore_info_mapping().empty());
  }
  EXPECT_EQ(build_datastore_class_mapping().size(), 3u);
  // An unknown name is refused and installs nothing.
  EXPECT_THROW(ScopedAbsentNames({"numpy"}), zorv_host::ValueError);
}

TEST(GetFilterDialect, GoesByTheExactClassName) {
  // The recording store reports whatever name it is given, so one object can pose as each store
  // type.
  RecordingVectorDataStore store("ChromaVectorDataStore");
  EXPECT_EQ(get_filter_dialect(store), FilterDialect::CHROMA);
  store.set_type_name("ElasticsearchVectorDataStore");
  EXPECT_EQ(get_filter_dialect(store), FilterDialect::ELASTICSEARCH);
  // Names are matched exactly: an unrelated store, a longer name that merely contains the known
  // one, and a lowercase spelling are all rejected.
  for (const char* name : {"InMemoryVectorDataStore", "MyChromaVectorDataStore", "chromavectordatastore"}) {
    store.set_type_name(name);
    EXPECT_EQ(error_of([&] { get_filter_dialect(store); }),
              std::string("ValueError: Unsupported datastore type: ") + name);
  }
  store.set_type_name("ChromaVectorDataStore");
  // With the class absent, the store's own dialect can no longer be found.
  ScopedAbsentNames absent({"ChromaDataStore"});
  EXPECT_EQ(error_of([&] { get_filter_dialect(store); }),
            "ValueError: Unsupported datastore type: ChromaVectorDataStore");
  // Merging with an explicit dialect still works.
  EXPECT_EQ(merge_filters(Dict{{"a", 1}}, Dict{{"b", 2}}, FilterDialect::CHROMA),
            Value(Dict{{"$and", List{Dict{{"a", 1}}, Dict{{"b", 2}}}}}));
}

}  // namespace
}  // namespace zorv_retrieval::retriever::vector_retriever
