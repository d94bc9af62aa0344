/*
 * Pins down how the dynamic value is constructed, accessed, compared, copied and printed.
 * Compile-time assertions cover the conversions that must be refused, and tables of cases cover
 * the kinds, the equality rules and the printed forms. Strings with embedded zero bytes are
 * written with the s suffix, because a plain literal would go through const char* and stop at the
 * first zero. Map values are mostly built through map_of, and the tests share nothing that
 * changes.
 */
#include "types/value.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace kelvarin::types {
namespace {

using namespace std::string_literals;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Entries go in one at a time in the order given, and a repeated key keeps its last value. The
// vector is taken by value so that keys and values can be moved out of it.
ValueMap map_of(std::vector<std::pair<std::string, Value>> entries) {
  ValueMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(std::move(k), std::move(v));
  return m;
}

// Conversions that would pick a surprising kind do not compile.
static_assert(!std::is_constructible_v<Value, char>);
// SignedInteger turns unsigned types away, and the remaining conversions to bool and to double
// rank equally, so the call is ambiguous and does not compile.
static_assert(!std::is_constructible_v<Value, unsigned>);
static_assert(!std::is_constructible_v<Value, uint64_t>);
static_assert(!std::is_constructible_v<Value, const int*>);
// The deleted pointer template matches this type equally well, but overload resolution prefers a
// non-template constructor on a tie, so text literals still work.
static_assert(std::is_constructible_v<Value, const char*>);

TEST(ValueTest, ConstructorsGiveTheExpectedKinds) {
  struct Case {
    Value v;
    Value::Kind kind;
  };
  // Covers each constructor that takes a payload. The float 1.5f becomes a Float because promotion
  // to double ranks above conversion to bool, and int8_t goes through the signed integer template
  // to Int.
  const Case cases[] = {
      {Value(), Value::Kind::Null},
      {Value(nullptr), Value::Kind::Null},
      {Value(false), Value::Kind::Bool},
      {Value(1), Value::Kind::Int},
      {Value(int64_t{-7}), Value::Kind::Int},
      {Value(int8_t{3}), Value::Kind::Int},
      {Value(1.0), Value::Kind::Float},
      {Value(1.5f), Value::Kind::Float},
      {Value("x"), Value::Kind::String},
      {Value("x"s), Value::Kind::String},
      {Value(std::string_view("x")), Value::Kind::String},
      {Value::timestamp(5), Value::Kind::Timestamp},
      {Value(ValueList{}), Value::Kind::List},
      {Value(ValueMap{}), Value::Kind::Map},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.kind(), c.kind) << c.v;
  }
}

TEST(ValueTest, AccessorsReturnPayloadsAndRefuseOtherKinds) {
  Value i(42);
  EXPECT_EQ(i.as_int(), 42);
  ASSERT_NE(i.if_int(), nullptr);
  EXPECT_EQ(i.if_float(), nullptr);
  EXPECT_EQ(i.if_timestamp(), nullptr);
  EXPECT_EQ(Value::timestamp(-9).as_timestamp(), -9);
  // A Timestamp wraps its own struct around the int64_t, so it is not readable as an Int.
  EXPECT_EQ(Value::timestamp(-9).if_int(), nullptr);
  // All three bytes must survive, the zero in the middle included.
  EXPECT_EQ(Value("a\0b"s).as_string(), "a\0b"s);

  Value l(ValueList{Value(1)});
  // The non-const accessor returns a reference into the value, so the push changes `l` itself.
  l.as_list().push_back(Value(2));
  EXPECT_EQ(l.as_list().size(), 2u);

  // The wrong accessor ends the process, so the call runs in a child process and its error output
  // is matched against this text.
  EXPECT_DEATH((void)Value(1.0).as_int(), "Value accessed as Int but holds Float");
}

TEST(ValueTest, EqualityRules) {
  struct Case {
    const char* name;
    Value a;
    Value b;
    bool equal;
  };
  // Built once and compared with its own clone below: a single NaN element makes the whole list
  // unequal even to an exact copy.
  const Value nan_list(ValueList{Value(1), Value(kNaN)});
  const Case cases[] = {
      {"int vs float", Value(1), Value(1.0), false},
      {"int vs timestamp", Value(5), Value::timestamp(5), false},
      {"float vs timestamp", Value(1.0), Value::timestamp(1), false},
      {"null vs null", Value(), Value(), true},
      {"null vs false", Value(), Value(false), false},
      {"bool", Value(true), Value(true), true},
      {"bool differs", Value(true), Value(false), false},
      {"int", Value(-3), Value(-3), true},
      {"timestamp differs", Value::timestamp(1), Value::timestamp(2), false},
      {"nan vs nan", Value(kNaN), Value(kNaN), false},
      {"nan vs inf", Value(kNaN), Value(kInf), false},
      {"-0 vs +0", Value(-0.0), Value(0.0), true},
      {"inf vs inf", Value(kInf), Value(kInf), true},
      {"inf vs -inf", Value(kInf), Value(-kInf), false},
      {"string with zero", Value("a\0b"s), Value("a\0b"s), true},
      {"string differs after zero", Value("a\0b"s), Value("a\0c"s), false},
      {"string prefix", Value("a"), Value("a\0"s), false},
      {"string vs int", Value("1"), Value(1), false},
      {"empty lists", Value(ValueList{}), Value(ValueList{}), true},
      {"empty list vs empty map", Value(ValueList{}), Value(ValueMap{}), false},
      {"list order matters", Value(ValueList{Value(1), Value(2)}),
       Value(ValueList{Value(2), Value(1)}), false},
      {"list length", Value(ValueList{Value(1)}), Value(ValueList{Value(1), Value()}), false},
      {"list of zeros", Value(ValueList{Value(-0.0)}), Value(ValueList{Value(0.0)}), true},
      {"list holding nan vs its clone", nan_list, nan_list.clone(), false},
      {"list element kinds", Value(ValueList{Value(1)}), Value(ValueList{Value(1.0)}), false},
      {"maps in different insertion order",
       Value(map_of({{"b", Value(2)}, {"a", Value(true)}, {"", Value()}})),
       Value(map_of({{"", Value()}, {"a", Value(true)}, {"b", Value(2)}})), true},
      {"map values differ", Value(map_of({{"a", Value(1)}})), Value(map_of({{"a", Value(2)}})),
       false},
      {"map keys differ", Value(map_of({{"a", Value(1)}})), Value(map_of({{"b", Value(1)}})),
       false},
      {"map sizes differ", Value(map_of({{"a", Value(1)}})),
       Value(map_of({{"a", Value(1)}, {"b", Value(1)}})), false},
      {"map holding nan", Value(map_of({{"x", Value(kNaN)}})), Value(map_of({{"x", Value(kNaN)}})),
       false},
      {"nested", Value(map_of({{"k", Value(ValueList{Value(map_of({{"z", Value("q")}}))})}})),
       Value(map_of({{"k", Value(ValueList{Value(map_of({{"z", Value("q")}}))})}})), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.a.eq(c.b), c.equal) << c.name;
    // Running each case in both directions catches a comparison that looks at one side only, for
    // example a list that is a prefix of the other.
    EXPECT_EQ(c.b.eq(c.a), c.equal) << c.name << " (reversed)";
    EXPECT_EQ(c.a == c.b, c.equal) << c.name;
  }
}

TEST(ValueTest, NanIsUnequalToItsOwnCopy) {
  Value nan(kNaN);
  Value copy = nan;
  EXPECT_FALSE(nan.eq(copy));
  // Comparing an object with itself must still give false, so eq cannot take a shortcut when both
  // addresses are the same.
  EXPECT_FALSE(nan.eq(nan));
}

TEST(ValueTest, CloneIsDeepAndIndependent) {
  // Nests a map inside a list inside a map, so that the edits below reach containers at three
  // levels.
  Value src(map_of({{"list", Value(ValueList{Value("text"), Value(map_of({{"n", Value(1)}}))})},
                    {"s", Value("abc")}}));
  Value copy = src.clone();
  ASSERT_TRUE(copy.eq(src));

  copy.as_map()["s"] = Value("changed");
  // Each accessor and index step yields a reference, so this writes to the innermost map of the
  // copy. A shared list or map would let the 2 show up in `src`.
  copy.as_map()["list"].as_list()[1].as_map()["n"] = Value(2);
  copy.as_map()["list"].as_list().push_back(Value());
  // The copy now has three keys, while the source must still report two.
  copy.as_map()["new"] = Value();

  EXPECT_EQ(src.as_map().size(), 2u);
  EXPECT_EQ(src.as_map().at("s").as_string(), "abc");
  EXPECT_EQ(src.as_map().at("list").as_list().size(), 2u);
  EXPECT_EQ(src.as_map().at("list").as_list()[1].as_map().at("n").as_int(), 1);
  EXPECT_FALSE(copy.eq(src));
}

TEST(ValueTest, MapIteratesInUnsignedKeyByteOrder) {
  // Inserted out of order; bytes >= 0x80 must sort after ASCII, and the empty key first.
  const std::vector<std::string> inserted = {"\xff", "b", "a\0"s, "\x80", "a", "B", "", "\x7f"};
  // "a" comes before "a\0" because a string that is a prefix of another sorts first. With signed
  // bytes, "\x80" and "\xff" would land ahead of "B".
  const std::vector<std::string> expected = {"", "B", "a", "a\0"s, "b", "\x7f", "\x80", "\xff"};
  ValueMap m;
  for (const auto& k : inserted) m.emplace(k, Value(static_cast<int64_t>(k.size())));
  std::vector<std::string> walked;
  for (const auto& [k, v] : m) walked.push_back(k);
  EXPECT_EQ(walked, expected);

  // Filling the map in the opposite order must give the same walk, so the result depends on the
  // keys alone.
  ValueMap reversed;
  for (auto it = inserted.rbegin(); it != inserted.rend(); ++it) reversed.emplace(*it, Value());
  std::vector<std::string> walked2;
  for (const auto& [k, v] : reversed) walked2.push_back(k);
  EXPECT_EQ(walked2, expected);

  // Transparent lookup by string_view.
  EXPECT_NE(m.find(std::string_view("a")), m.end());
}

TEST(ValueTest, DisplayForm) {
  struct Case {
    Value v;
    std::string text;
  };
  // The raw string literals hold backslashes as they appear in the output: a newline in the value
  // prints as a backslash and an n, and a zero byte as \x00. UTF-8 bytes stay as they are. In the
  // last case the empty key prints before "b" although it was inserted after it.
  const Case cases[] = {
      {Value(), "Null"},
      {Value(true), "Bool(true)"},
      {Value(-12), "Int(-12)"},
      {Value(1.5), "Float(1.5)"},
      {Value(-0.0), "Float(-0)"},
      {Value(kInf), "Float(inf)"},
      {Value("say \"hi\"\n\\"), R"(String("say \"hi\"\n\\"))"},
      {Value("a\0\x01"s), R"(String("a\x00\x01"))"},
      {Value("caf\xc3\xa9"), "String(\"caf\xc3\xa9\")"},
      {Value::timestamp(1700000000000000), "Timestamp(1700000000000000)"},
      {Value(ValueList{}), "List([])"},
      {Value(ValueMap{}), "Map({})"},
      {Value(map_of({{"b", Value(ValueList{Value(1), Value()})}, {"", Value("x")}})),
       R"(Map({"": String("x"), "b": List([Int(1), Null])}))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.v.display(), c.text);
    // Formatting through fmt must give the same text as display().
    EXPECT_EQ(fmt::format("{}", c.v), c.text);
  }
}

}  // namespace
}  // namespace kelvarin::types
