#include "zorv_host/value.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "zorv_host/errors.hpp"
#include "zorv_host/lenient_json.hpp"
#include "zorv_host/testing/json_texts.hpp"

namespace zorv_host {
namespace {

class Widget : public Object {
 public:
  std::string type_name() const override { return "Widget"; }
};

class Gadget : public Object {
 public:
  std::string type_name() const override { return "Gadget"; }
  std::string repr() const override { return "Gadget(id=7)"; }
};

std::vector<std::string> keys(const Dict& d) {
  std::vector<std::string> out;
  for (const auto& [k, v] : d) out.push_back(k);
  return out;
}

TEST(ValueTest, TypeNames) {
  EXPECT_EQ(Value().type_name(), "NoneType");
  EXPECT_EQ(Value(nullptr).type_name(), "NoneType");
  EXPECT_EQ(Value(std::optional<int>()).type_name(), "NoneType");
  EXPECT_EQ(Value(true).type_name(), "bool");
  EXPECT_EQ(Value(3).type_name(), "int");
  EXPECT_EQ(Value(std::size_t{3}).type_name(), "int");
  EXPECT_EQ(Value(2.5).type_name(), "float");
  EXPECT_EQ(Value("text").type_name(), "str");
  EXPECT_EQ(Value(std::vector<std::string>{"a"}).type_name(), "list");
  EXPECT_EQ(Value(Dict{{"a", 1}}).type_name(), "dict");
  EXPECT_EQ(Value(std::make_shared<Widget>()).type_name(), "Widget");
  EXPECT_EQ(Value(std::shared_ptr<Widget>()).type_name(), "NoneType");
  // Plain data names the type it would have as a value, without being converted.
  for (const char* text : {"null", "true", "-3", "3", "18446744073709551615", "2.5", "\"s\"", "[1]", "{}"}) {
    const Json json = Json::parse(text);
    EXPECT_EQ(json_value_type_name(json), Value::from_json(json).type_name()) << text;
  }
}

TEST(ValueTest, TypedAccessRaisesTypeErrorForOtherTypes) {
  EXPECT_EQ(Value(3).as_float(), 3.0);  // an int reads as a float
  EXPECT_EQ(Value("x").as_str(), "x");

  struct Case {
    std::function<void()> call;
    const char* message;
  };
  const std::vector<Case> cases = {
      {[] { (void)Value("3").as_int(); }, "expected int, got str"},
      {[] { (void)Value(true).as_int(); }, "expected int, got bool"},
      {[] { (void)Value(1).as_bool(); }, "expected bool, got int"},
      {[] { (void)Value().as_str(); }, "expected str, got NoneType"},
      {[] { (void)Value("x").as_float(); }, "expected float, got str"},
      {[] { (void)Value(Dict{}).as_list(); }, "expected list, got dict"},
      {[] { (void)Value(List{}).as_dict(); }, "expected dict, got list"},
      {[] { (void)Value(2).as<Widget>(); }, "expected Widget, got int"},
      {[] { (void)Value(std::make_shared<Gadget>()).as<Widget>(); }, "expected Widget, got Gadget"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    try {
      c.call();
      ADD_FAILURE() << "no error";
    } catch (const TypeError& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
}

TEST(ValueTest, ObjectsKeepTheirIdentity) {
  auto widget = std::make_shared<Widget>();
  const Value v(widget);
  EXPECT_TRUE(v.is<Widget>());
  EXPECT_TRUE(v.is<Object>());
  EXPECT_FALSE(v.is<Gadget>());
  EXPECT_EQ(v.as<Widget>(), widget);
  EXPECT_EQ(v.as_object(), widget);
}

TEST(ValueTest, JsonRoundTripKeepsOrderAndKinds) {
  const Json json = Json::parse(
      R"({"zeta": 1, "alpha": [true, null, 2.5, "s"], "mid": {"b": -3, "a": {}}, "big": 18446744073709551615})");
  const Value v = Value::from_json(json);
  EXPECT_THAT(keys(v.as_dict()), testing::ElementsAre("zeta", "alpha", "mid", "big"));
  EXPECT_TRUE(v.as_dict().at("zeta").is_int());
  EXPECT_TRUE(v.as_dict().at("alpha").as_list()[2].is_float());
  EXPECT_TRUE(v.as_dict().at("big").is_float());  // beyond int64: kept as a float, not wrapped
  EXPECT_THAT(keys(v.as_dict().at("mid").as_dict()), testing::ElementsAre("b", "a"));
  const Json back = v.to_json();
  EXPECT_EQ(back.dump(),
            R"({"zeta":1,"alpha":[true,null,2.5,"s"],"mid":{"b":-3,"a":{}},"big":1.8446744073709552e+19})");
  EXPECT_EQ(Value::from_json(back), v);

  try {
    (void)Value(List{1, std::make_shared<Widget>()}).to_json();
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "Object of type Widget is not JSON serializable");
  }
}

TEST(ValueTest, Equality) {
  EXPECT_EQ(Value(1), Value(1.0));
  EXPECT_NE(Value(1), Value("1"));
  EXPECT_NE(Value(true), Value(1));
  EXPECT_EQ(Value(Dict{{"a", 1}, {"b", 2}}), Value(Dict{{"b", 2}, {"a", 1}}));
  EXPECT_NE(Value(List{1, 2}), Value(List{2, 1}));
}

TEST(DictTest, InsertNewRefusesADuplicateKeyword) {
  Kwargs kwargs{{"query", "q"}};
  kwargs.insert_new("filters", 1);
  try {
    kwargs.insert_new("filters", 2);
    ADD_FAILURE() << "no error";
  } catch (const TypeError& e) {
    EXPECT_STREQ(e.what(), "got multiple values for keyword argument 'filters'");
  }
  EXPECT_EQ(kwargs.at("filters"), Value(1));

  // A refused merge adds nothing, not even the keys before the clash.
  Kwargs more{{"top_k", 3}, {"query", "other"}};
  EXPECT_THROW(kwargs.merge_new(more), TypeError);
  EXPECT_THAT(keys(kwargs), testing::ElementsAre("query", "filters"));
  kwargs.merge_new(Kwargs{{"top_k", 3}});
  EXPECT_THAT(keys(kwargs), testing::ElementsAre("query", "filters", "top_k"));
}

TEST(ValueTest, IntegersAndFloatsCompareExactly) {
  constexpr std::int64_t kBig = 9007199254740993;  // 2^53 + 1, no double holds it
  EXPECT_NE(Value(kBig), Value(9007199254740992.0));
  EXPECT_EQ(Value(kBig - 1), Value(9007199254740992.0));
  EXPECT_NE(Value(INT64_MAX), Value(9223372036854775808.0));
  EXPECT_NE(Value(3), Value(3.5));
  EXPECT_NE(Value(0), Value(std::nan("")));
  struct Case {
    std::int64_t a;
    double b;
    int order;
  };
  for (const auto& c : {Case{kBig, 9007199254740992.0, 1}, Case{-kBig, -9007199254740992.0, -1},
                        Case{3, 3.5, -1}, Case{-3, -3.5, 1}, Case{INT64_MAX, 9223372036854775808.0, -1},
                        Case{INT64_MIN, -9223372036854775808.0, 0}, Case{0, -0.0, 0},
                        Case{5, std::numeric_limits<double>::infinity(), -1}}) {
    EXPECT_EQ(compare_numbers(c.a, c.b), c.order) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(compare_numbers(std::uint64_t{18446744073709551615U}, 18446744073709551616.0), -1);
  EXPECT_EQ(compare_numbers(std::uint64_t{1}, -0.5), 1);
  EXPECT_EQ(compare_numbers(std::int64_t{1}, std::nan("")), std::nullopt);
}

TEST(JsonTest, DeepNestingIsRefusedNotACrash) {
  // Far deeper than the stack could take one frame per level.
  const std::size_t depth = 200000;
  const std::string deep = std::string(depth, '[') + std::string(depth, ']');
  try {
    (void)parse_json(deep);
    ADD_FAILURE() << "no error";
  } catch (const ValueError& e) {
    EXPECT_STREQ(e.what(), "JSON value nested deeper than 1000 levels");
  }
  EXPECT_NO_THROW(parse_json(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));

  // A deep value built by other means is refused by the conversion.
  Json nested = Json::array();
  for (std::size_t i = 0; i < kMaxJsonDepth; ++i) nested = Json::array({std::move(nested)});
  EXPECT_THROW(Value::from_json(nested), ValueError);
  EXPECT_NO_THROW(Value::from_json(nested[0]));
}

// A refusal names where reading stopped and why, never the text there: a token may be the whole
// body, and may hold a secret.
TEST(JsonTest, ARefusalNamesItsPositionAndNeverTheText) {
  struct Case {
    std::string text;
    JsonFault::Kind kind;
    std::size_t offset;
    std::size_t max_memory = std::size_t{1} << 20;
  };
  const Case cases[] = {
      {R"({"secret": tru})", JsonFault::Kind::kMalformed, 15},
      {"[1e999]", JsonFault::Kind::kMalformed, 6},
      {"[" + std::string(5000, '7') + "]", JsonFault::Kind::kMalformed, 5001},
      {std::string(1001, '[') + std::string(1001, ']'), JsonFault::Kind::kTooDeep, 0},
      {"[\"" + std::string(4096, 's') + "\"]", JsonFault::Kind::kTooLarge, 0, 1024},
  };
  for (const auto& cs : cases) {
    JsonFault fault;
    EXPECT_FALSE(try_parse_json(cs.text, cs.max_memory, fault).has_value()) << cs.text.substr(0, 20);
    EXPECT_EQ(fault.kind, cs.kind) << cs.text.substr(0, 20);
    if (cs.kind != JsonFault::Kind::kMalformed) continue;
    EXPECT_EQ(fault.offset, cs.offset) << cs.text.substr(0, 20);
    try {
      parse_json(cs.text, cs.max_memory);
      ADD_FAILURE() << cs.text.substr(0, 20);
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), "Invalid JSON at byte " + std::to_string(cs.offset));
    }
  }
  JsonFault fault;
  EXPECT_EQ(try_parse_json(R"({"a": [1]})", 1 << 20, fault), Json::parse(R"({"a": [1]})"));
}

TEST(JsonTest, ParsesWithHostSemanticsAndLargeObjectsInLinearTime) {
  const Json json = parse_json(R"({"b": 1, "a": [true, null, 2.5, "s"], "b": {"x": -3}})");
  EXPECT_EQ(json.dump(), R"({"b":{"x":-3},"a":[true,null,2.5,"s"]})");  // first position, last value
  EXPECT_THROW(parse_json("{\"a\": }"), ValueError);
  EXPECT_THROW(parse_json("[1] 2"), ValueError);

  // Objects that grow while they hold nested values keep every value and its place.
  std::string nested;
  for (int i = 0; i < 50; ++i) nested += "{\"a\":";
  nested += "[\"deep\"]";
  for (int i = 0; i < 50; ++i)
    nested += ",\"b\":" + std::to_string(i) + ",\"c\":{\"d\":[1]},\"e\":2,\"f\":3,\"g\":[]}";
  EXPECT_EQ(parse_json(nested), Json::parse(nested));

  // 200,000 keys, with a duplicate at the end: a quadratic parse or conversion would take minutes.
  std::string text = "{";
  for (int i = 0; i < 200000; ++i) text += "\"k" + std::to_string(i) + "\": " + std::to_string(i) + ", ";
  text += "\"k7\": \"last\"}";
  const Json big = parse_json(text);
  ASSERT_EQ(big.size(), 200000u);
  EXPECT_EQ(big.begin()->dump(), "0");
  EXPECT_EQ(big["k7"], "last");
  const Value converted = Value::from_json(big);
  ASSERT_EQ(converted.as_dict().size(), 200000u);
  EXPECT_EQ(converted.as_dict().at("k199999"), Value(199999));
}

// Both readers count what a value takes as they build it. Tiny values cost tens of bytes of memory
// per byte of text and are refused once past the budget (by default eight bytes per byte of text,
// at least 1 MiB: 2 MiB here); values of ordinary shapes at the same size fit.
TEST(JsonTest, BothReadersHoldAValueWithinItsMemoryBudget) {
  using json_texts::filled;
  const std::size_t size = std::size_t{256} << 10;
  struct Reader {
    const char* name;
    std::function<Json(std::string_view)> read;
    std::function<Json(std::string_view, std::size_t)> read_within;
  };
  const Reader readers[] = {
      {"strict", [](std::string_view t) { return parse_json(t); },
       [](std::string_view t, std::size_t m) { return parse_json(t, m); }},
      {"lenient", [](std::string_view t) { return read_lenient_json(t); },
       [](std::string_view t, std::size_t m) { return read_lenient_json(t, m); }},
  };
  const std::string tiny[] = {
      filled("[", "[]", "]", size),
      filled("[", "{}", "]", size),
      filled("[", "\"\"", "]", size),
      filled("[", "0", "]", size),
      filled("{\"rows\":[", "[[],{},\"\",[[]]]", "]}", size),
  };
  const std::string ordinary[] = {
      filled("[", "\"" + std::string(100, 'x') + "\"", "]", size),
      filled("[", R"({"index":12345,"relevance_score":0.987654321})", "]", size),
      filled("[", "0.12345678901234", "]", size),
      filled(R"({"results":[{"columns":["text","labels"],"data":[)",
             R"({"row":["Alice met Bob at the Acme offices in 2020",["Person"]],"meta":[null,null]})",
             "]}],\"errors\":[]}", size),
      filled("[", "[]", "]", size / 8),  // dense, but small: the 1 MiB floor holds it
  };
  for (const auto& reader : readers) {
    SCOPED_TRACE(reader.name);
    for (const auto& text : tiny) {
      SCOPED_TRACE(text.substr(0, 40));
      try {
        (void)reader.read(text);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_STREQ(e.what(), "JSON text holds more values than fit in 2 MiB of memory");
      }
    }
    for (const auto& text : ordinary) {
      SCOPED_TRACE(text.substr(0, 40));
      EXPECT_EQ(reader.read(text), Json::parse(text));
    }
    // A budget the caller names, shown as a reader takes it in.
    const std::pair<std::size_t, const char*> budgets[] = {
        {64, "64 bytes"}, {12 << 10, "12 KiB"}, {3 << 19, "1.5 MiB"}, {size * 8 + 1, "2.0 MiB"}};
    for (const auto& [budget, amount] : budgets) {
      try {
        (void)reader.read_within(tiny[0], budget);
        ADD_FAILURE() << "no error";
      } catch (const ValueError& e) {
        EXPECT_EQ(std::string(e.what()),
                  std::string("JSON text holds more values than fit in ") + amount + " of memory");
      }
    }
    EXPECT_EQ(reader.read_within(tiny[0], size * 40).size(), json_texts::copies_filled("[", "[]", "]", size));
    EXPECT_EQ(reader.read_within("[[]]", 1024), Json::parse("[[]]"));
  }
}

// What nlohmann's own reader makes of a text, bounded in depth as parse_json is: the reference the
// strict reader is held to. nlohmann names the end of a token it read whole before seeing it could
// not stand there, and counts the text's end as a byte read.
struct ReferenceOutcome {
  std::optional<Json> value;
  JsonFault::Kind kind = JsonFault::Kind::kMalformed;
  std::size_t offset = 0;
};

class ReferenceReader : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;
  explicit ReferenceReader(Json& result) : Base(result, false) {}
  bool start_object(std::size_t size) { return enter() && Base::start_object(size); }
  bool start_array(std::size_t size) { return enter() && Base::start_array(size); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception&) {
    offset = position;
    return false;
  }

  bool too_deep = false;
  std::size_t offset = 0;

 private:
  bool enter() {
    too_deep = ++depth_ > kMaxJsonDepth;
    return !too_deep;
  }
  std::size_t depth_ = 0;
};

ReferenceOutcome read_by_reference(std::string_view text) {
  Json result;
  ReferenceReader reader(result);
  if (Json::sax_parse(text.begin(), text.end(), &reader)) return {std::move(result)};
  return {std::nullopt, reader.too_deep ? JsonFault::Kind::kTooDeep : JsonFault::Kind::kMalformed,
          reader.offset};
}

// A value's text with the kind of every number in it, so that 1 read as unsigned and 1 read as
// signed, or 0.0 and -0.0, differ.
std::string typed(const Json& json) {
  switch (json.type()) {
    case Json::value_t::number_unsigned:
      return "u" + json.dump();
    case Json::value_t::number_integer:
      return "i" + json.dump();
    case Json::value_t::number_float:
      return "f" + json.dump();
    case Json::value_t::array: {
      std::string out = "[";
      for (const auto& item : json) out += typed(item) + ",";
      return out + "]";
    }
    case Json::value_t::object: {
      std::string out = "{";
      for (const auto& [key, item] : json.items()) out += Json(key).dump() + ":" + typed(item) + ",";
      return out + "}";
    }
    default:
      return json.dump();
  }
}

// The strict reader takes what the reference takes, with the same value, and refuses the rest for
// the same reason; it names the first byte that cannot stand where it is, never later than the
// reference does. Returns the reader's fault.
JsonFault expect_as_reference(const std::string& text) {
  SCOPED_TRACE(testing::PrintToString(text.substr(0, 80)));
  const ReferenceOutcome expected = read_by_reference(text);
  JsonFault fault;
  const std::optional<Json> value = try_parse_json(text, json_memory_for(text.size()), fault);
  EXPECT_EQ(value.has_value(), expected.value.has_value());
  if (value && expected.value) {
    EXPECT_EQ(typed(*value), typed(*expected.value));
  }
  if (!value && !expected.value) {
    EXPECT_EQ(fault.kind, expected.kind);
    if (fault.kind == JsonFault::Kind::kMalformed) {
      EXPECT_GE(fault.offset, 1u);
      EXPECT_LE(fault.offset, expected.offset);
    }
  }
  return fault;
}

TEST(JsonTest, StrictReaderAgreesWithNlohmannsReader) {
  // Taken, with the value and number kinds the reference gives.
  const std::string taken[] = {
      R"({"b": 1, "a": [true, null, 2.5, "s"], "b": {"x": -3}, "c": {}, "d": []})",
      "[0, -0, -0.0, 0.0, 1E2, 1e+2, 1e-2, 123.456e-7, -12]",
      "[18446744073709551615, 18446744073709551616, 9223372036854775807, 9223372036854775808]",
      "[-9223372036854775808, -9223372036854775809, 1e308, 1.7976931348623157e308]",
      "[1e-400, -1e-400, 4.9e-324, 2.4e-324, 2.5e-324, 2.2250738585072011e-308, 1e-310, 0e999]",
      std::string(300, '9'),
      "0." + std::string(400, '0') + "1",
      R"(["\"\\\/\b\f\n\r\t", "\u0000\u001f\u00e9\u4e2d\ud83d\ude00", "é中😀)"
      "\x7f"
      R"("])",
      "\xEF\xBB\xBF {\"k\": 1}",
      " \t\r\n[ [ ] , { } , \"\" ] \r\n\t ",
      std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']'),
  };
  for (const auto& text : taken) {
    expect_as_reference(text);
    EXPECT_NO_THROW(parse_json(text));
  }

  // Refused, each naming the first byte that cannot stand where it is.
  const std::pair<std::string, std::size_t> refused[] = {
      {"", 1},
      {"   ", 4},
      {"[1,]", 4},
      {R"({"a":1,})", 8},
      {"```json\n[1]", 1},
      {"[1] 2", 5},
      {"01", 2},
      {"-", 2},
      {"1.", 3},
      {"1e+", 4},
      {"tru", 4},
      {R"({"a" tru})", 6},  // the reference reads the bad token through and names its end (9)
      {"[1e999]", 6},       // a number out of range: its last byte
      {"[\"a\x01\"]", 4},
      {R"(["\q"])", 4},
      {R"(["\u12G4"])", 7},
      {R"(["\udc00"])", 8},
      {R"(["\ud83d x"])", 9},
      {R"(["\ud83d\x"])", 10},
      {R"(["\ud83d\u0041"])", 14},
      {"[\"\xC3\x28\"]", 4},
      {"[\"\xED\xA0\x80\"]", 4},  // a surrogate written as UTF-8
      {"[\"\xF4\x90\x80\x80\"]", 4},
      {"[\"\xE0\x80\x80\"]", 4},  // overlong
      {"[\"\xFF\"]", 3},
      {"[\"\xF0\x9F\x98", 6},
      {"\xEF\xBB[1]", 1},
      {"[1]\xEF\xBB\xBF", 4},
  };
  for (const auto& [text, offset] : refused) {
    const JsonFault fault = expect_as_reference(text);
    EXPECT_EQ(fault.kind, JsonFault::Kind::kMalformed) << text;
    EXPECT_EQ(fault.offset, offset) << text;
    try {
      parse_json(text);
      ADD_FAILURE() << text;
    } catch (const ValueError& error) {
      EXPECT_EQ(error.message(), "Invalid JSON at byte " + std::to_string(offset));
    }
  }
  EXPECT_EQ(
      expect_as_reference(std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']')).kind,
      JsonFault::Kind::kTooDeep);

  // Random numbers: the kinds and the nearest double the reference gives, overflow refused.
  std::mt19937 random(41);
  auto digits = [&random](int count, bool lead) {
    std::string out;
    for (int i = 0; i < count; ++i)
      out += static_cast<char>('0' + random() % (i == 0 && lead ? 9 : 10) + (i == 0 && lead));
    return out;
  };
  for (int i = 0; i < 3000; ++i) {
    std::string number = random() % 2 ? "-" : "";
    number += random() % 8 == 0 ? "0" : digits(1 + static_cast<int>(random() % 24), true);
    if (random() % 2) number += "." + digits(1 + static_cast<int>(random() % 24), false);
    if (random() % 2) {
      number += "eE"[random() % 2];
      number += std::string(1, "+-"[random() % 2]).substr(0, random() % 2);
      number += std::to_string(random() % 340);
    }
    expect_as_reference("[" + number + "]");
  }

  // Random edits of valid documents: bytes put in, taken out or changed, the text cut or a piece of it
  // repeated.
  const std::string alphabet =
      std::string(" \t\n,:[]{}\"\\/0123456789-+.eEtrufalsnux") + "\x01\x7f\x80\xbf\xc3\xed\xf0\xf4\xef\xbb";
  for (int i = 0; i < 6000; ++i) {
    std::string text = taken[random() % 10];
    const int edits = 1 + static_cast<int>(random() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 5) {
        case 0:
          text.insert(at, 1, alphabet[random() % alphabet.size()]);
          break;
        case 1:
          text.erase(at, 1);
          break;
        case 2:
          text[at] = alphabet[random() % alphabet.size()];
          break;
        case 3:
          text.resize(at);
          break;
        default:
          text.insert(at, text.substr(random() % text.size(), random() % 12));
      }
    }
    expect_as_reference(text);
  }
}

TEST(DictTest, SetUpdatePopTakeGet) {
  Dict d{{"a", 1}, {"b", 2}};
  d.set("a", 10);  // replaced in place
  d.set("c", 3);   // appended
  EXPECT_THAT(keys(d), testing::ElementsAre("a", "b", "c"));
  EXPECT_EQ(d.at("a"), Value(10));

  d.update(Dict{{"b", 20}, {"d", 4}});
  EXPECT_THAT(keys(d), testing::ElementsAre("a", "b", "c", "d"));
  EXPECT_EQ(d.at("b"), Value(20));

  EXPECT_EQ(d.get("missing"), Value());
  EXPECT_EQ(d.get("missing", "fallback"), Value("fallback"));
  EXPECT_EQ(d.get("a", "fallback"), Value(10));
  EXPECT_EQ(d.pop("c"), Value(3));
  EXPECT_EQ(d.pop("c"), Value());
  EXPECT_EQ(d.pop("c", 99), Value(99));
  EXPECT_EQ(d.take("d"), std::optional<Value>(Value(4)));
  EXPECT_EQ(d.take("d"), std::nullopt);
  EXPECT_FALSE(d.erase("d"));
  EXPECT_TRUE(d.erase("a"));
  EXPECT_THAT(keys(d), testing::ElementsAre("b"));

  try {
    (void)d.at("it's");
    ADD_FAILURE() << "no error";
  } catch (const KeyError& e) {
    EXPECT_STREQ(e.what(), "\"it's\"");
  }
}

TEST(ReprTest, Strings) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"abc", "'abc'"},
      {"", "''"},
      {"it's", R"("it's")"},                      // a single quote alone: double quotes
      {R"(say "hi")", R"('say "hi"')"},           // a double quote alone: single quotes
      {R"(both ' and ")", R"('both \' and "')"},  // both: single quotes, the single escaped
      {R"(back\slash)", R"('back\\slash')"},
      {"tab\there\nnl\rcr", R"('tab\there\nnl\rcr')"},
      {std::string("\0\x1f\x7f", 3), R"('\x00\x1f\x7f')"},
      {"\u0080\u009f\u00a0\u00ad", R"('\x80\x9f\xa0\xad')"},
      {"é日本😀", "'é日本😀'"},  // printable text beyond ASCII stays as it is
      {"\u2028\u2029\u200b\ufeff\u3000\u1680\u180e", R"('\u2028\u2029\u200b\ufeff\u3000\u1680\u180e')"},
      {"\ue000\U000F0000", R"('\ue000\U000f0000')"},  // private use
      {"\U0001D173\U000E0001", R"('\U0001d173\U000e0001')"},
      {"a b", "'a b'"},
      {"a\xFF"
       "b\xE2\x80",
       R"('a\xffb\xe2\x80')"},  // malformed bytes stand as their values
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(repr_string(c.text), c.expected);
    EXPECT_EQ(repr(Value(c.text)), c.expected);
    EXPECT_EQ(str(Value(c.text)), c.text);
  }
}

TEST(ReprTest, Floats) {
  struct Case {
    double value;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {0.5, "0.5"},
      {1.0, "1.0"},
      {100.0, "100.0"},
      {1e-05, "1e-05"},
      {0.0001, "0.0001"},
      {2.5e-7, "2.5e-07"},
      {1e16, "1e+16"},
      {1e22, "1e+22"},
      {1.5e300, "1.5e+300"},
      {0.1, "0.1"},
      {0.30000000000000004, "0.30000000000000004"},
      {-0.0, "-0.0"},
      {-1.25, "-1.25"},
      {12345.678, "12345.678"},
      {123456789.0, "123456789.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {9999999999999998.0, "9999999999999998.0"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::nan(""), "nan"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(repr_float(c.value), c.expected);
    EXPECT_EQ(repr(Value(c.value)), c.expected);
    EXPECT_EQ(str(Value(c.value)), c.expected);
  }
}

TEST(ReprTest, ValuesAndContainers) {
  EXPECT_EQ(repr(Value()), "None");
  EXPECT_EQ(repr(Value(true)), "True");
  EXPECT_EQ(repr(Value(false)), "False");
  EXPECT_EQ(repr(Value(-42)), "-42");
  EXPECT_EQ(repr(Value(std::numeric_limits<std::int64_t>::min())), "-9223372036854775808");
  EXPECT_EQ(repr(Value(std::make_shared<Widget>())), "<Widget object>");
  EXPECT_EQ(repr(Value(std::make_shared<Gadget>())), "Gadget(id=7)");
  EXPECT_EQ(repr(Value(List{})), "[]");
  EXPECT_EQ(repr(Value(Dict{})), "{}");

  const Value nested(List{Value(), true, false, 1, -2, 0.5, "a", List{"it's"},
                          Dict{{"k", Dict{{"x", List{}}}}, {"q'", Dict{}}}});
  const char* expected = R"([None, True, False, 1, -2, 0.5, 'a', ["it's"], {'k': {'x': []}, "q'": {}}])";
  EXPECT_EQ(repr(nested), expected);
  // str() differs from repr() only for a string at the top level.
  EXPECT_EQ(str(nested), expected);
  EXPECT_EQ(str(Value(List{1, "a"})), "[1, 'a']");
  EXPECT_EQ(str(Value()), "None");
  EXPECT_EQ(str(Value(7)), "7");
}

}  // namespace
}  // namespace zorv_host
