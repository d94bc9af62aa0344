// Value <-> PValue conversion: the golden encodings through the conversion, the depth bound and
// the missing-kind failures, and round trips.
#include "proto/value_convert.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <random>

#include "common/testutil/hex.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"

namespace kelvarin::proto {
namespace {

namespace v1 = kelvarin::v1;
using types::Value;
using types::ValueList;
using types::ValueMap;

using common::testutil::spaced_hex;
using common::testutil::unhex;

// Runs the conversion and the canonical encoder together, so a mismatch in either shows up as a
// readable byte difference.
std::string hex_of_value(Value v) {
  return spaced_hex(encode_canonical(pvalue_from(std::move(v))));
}

TEST(ValueConvert, GoldenEncodingsOfConvertedValues) {
  ValueMap two;
  // "b" goes in before "a", yet the expected bytes below carry 61 before 62: the encoding follows
  // key order, not insertion order.
  two.emplace("b", Value(2));
  two.emplace("a", Value(true));
  struct Case {
    const char* name;
    Value value;
    const char* hex;
  };
  // The bytes nest by length. In "List [Int 1]", 3A 04 opens a list of four bytes, 0A 02 an item
  // of two, and 18 01 is the Int. Int -1 takes ten varint bytes because the 64-bit two's
  // complement form is sent in groups of seven bits: nine groups of FF and a final 01.
  const Case cases[] = {
      {"Null", Value(), "08 01"},
      {"Bool true", Value(true), "10 01"},
      {"Bool false", Value(false), "10 00"},
      {"Int 0", Value(0), "18 00"},
      {"Int -1", Value(-1), "18 FF FF FF FF FF FF FF FF FF 01"},
      {"Float 1.5", Value(1.5), "21 00 00 00 00 00 00 F8 3F"},
      {"String ab", Value("ab"), "2A 02 61 62"},
      {"Timestamp 0", Value::timestamp(0), "30 00"},
      {"List [Int 1]", Value(ValueList{Value(1)}), "3A 04 0A 02 18 01"},
      {"empty List", Value(ValueList{}), "3A 00"},
      {"Map a: Null", Value(ValueMap{{"a", Value()}}), "42 09 0A 07 0A 01 61 12 02 08 01"},
      {"Map b, a", Value(two), "42 12 0A 07 0A 01 61 12 02 10 01 0A 07 0A 01 62 12 02 18 02"},
      {"Map empty key", Value(ValueMap{{"", Value(1)}}), "42 06 0A 04 12 02 18 01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_of_value(c.value), spaced_hex(unhex(c.hex)));
    // And back: decode the bytes and convert.
    v1::PValue p;
    // Decodes the expected bytes rather than the encoder's output, so the way back is checked
    // independently of the way out.
    ASSERT_TRUE(decode_canonical(unhex(c.hex), &p).has_value());
    auto v = value_try_from(p);
    ASSERT_TRUE(v.has_value()) << v.error().display();
    EXPECT_TRUE(v->eq(c.value)) << v->display();
  }
}

TEST(ValueConvert, NullFalseConvertsToNull) {
  v1::PValue p;
  // The explicit length is needed because the second byte is zero; building the string from the
  // literal alone would stop before it.
  ASSERT_TRUE(decode_canonical(std::string("\x08\x00", 2), &p).has_value());
  auto v = value_try_from(p);
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE(v->is_null());
}

TEST(ValueConvert, FloatBitsKept) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  for (double f : {nan, -0.0, std::numeric_limits<double>::infinity(),
                   std::numeric_limits<double>::denorm_min()}) {
    v1::PValue p = pvalue_from(Value(f));
    double got = p.float_value();
    // Compares bytes because `==` would reject NaN against itself and could not tell -0.0 from
    // 0.0.
    EXPECT_EQ(std::memcmp(&got, &f, sizeof f), 0);
    auto back = value_try_from(p);
    ASSERT_TRUE(back.has_value());
    double again = back->as_float();
    EXPECT_EQ(std::memcmp(&again, &f, sizeof f), 0);
  }
}

// Adds `depth` list levels around `innermost`. When `innermost` is itself a container the total is
// one higher: 128 around an empty list makes 129 levels.
Value nested_lists(int depth, Value innermost) {
  Value v = std::move(innermost);
  for (int i = 0; i < depth; ++i) v = Value(ValueList{std::move(v)});
  return v;
}

// The core is a scalar, so the number of map levels is exactly `depth`.
Value nested_maps(int depth) {
  Value v(1);
  for (int i = 0; i < depth; ++i) v = Value(ValueMap{{"k", std::move(v)}});
  return v;
}

TEST(ValueConvert, DepthBound) {
  const std::string depth_text = "PValue nesting exceeds the maximum decode depth of 128";
  struct Case {
    const char* name;
    Value value;
    bool ok;
  };
  // The cases sit on both sides of the limit of 128. An empty container counts as a level like a
  // filled one, and the mixed case, one map plus 128 lists, shows that both kinds draw on the same
  // budget.
  const Case cases[] = {
      {"128 lists around an Int", nested_lists(128, Value(1)), true},
      {"129 lists around an Int", nested_lists(129, Value(1)), false},
      {"129 lists, innermost empty", nested_lists(128, Value(ValueList{})), false},
      {"128 lists, innermost empty", nested_lists(127, Value(ValueList{})), true},
      {"level-128 list of scalars", nested_lists(127, Value(ValueList{Value(1), Value("x")})),
       true},
      {"128 maps", nested_maps(128), true},
      {"129 maps", nested_maps(129), false},
      {"129 levels mixing maps and lists", Value(ValueMap{{"m", nested_lists(128, Value())}}),
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = value_try_from(pvalue_from(c.value));
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_EQ(r.error().kind(), PValueConversionError::Kind::DepthExceeded);
      EXPECT_EQ(r.error().display(), depth_text);
      EXPECT_EQ(fmt::format("{}", r.error()), depth_text);
    } else {
      EXPECT_TRUE(r->eq(c.value));
    }
  }

  // The bounded step itself: scalars convert with no budget, containers do not.
  EXPECT_TRUE(try_from_bounded(pvalue_from(Value(1)), 0).has_value());
  // Even an empty list needs a level, since the budget is checked before the items are looked at.
  EXPECT_FALSE(try_from_bounded(pvalue_from(Value(ValueList{})), 0).has_value());
  EXPECT_TRUE(try_from_bounded(pvalue_from(Value(ValueList{})), 1).has_value());
}

TEST(ValueConvert, MissingKind) {
  const std::string text = "PValue has no `kind` set";
  v1::PValue bare;
  v1::PValue second_kindless;
  *second_kindless.mutable_list_value()->add_items() = pvalue_from(Value(1));
  // `add_items` alone appends an item with no kind set, after a first item that converts.
  second_kindless.mutable_list_value()->add_items();
  // A map entry decoded without its value field.
  v1::PValue entry_without_value;
  // 42 05 opens the map, 0A 03 its only entry, and 0A 01 6B is the key "k". The entry ends there
  // with no value field; decoding accepts this, and the conversion is what reports the missing
  // kind.
  ASSERT_TRUE(
      decode_canonical(std::string("\x42\x05\x0A\x03\x0A\x01\x6B", 7), &entry_without_value));
  // The first failure decides: a kindless item before a too-deep one reports the missing kind.
  v1::PValue kindless_first;
  // The order of the two items matters: the list is walked from the front, so the kindless item is
  // met before the one nested 130 levels deep.
  kindless_first.mutable_list_value()->add_items();
  *kindless_first.mutable_list_value()->add_items() = pvalue_from(nested_lists(130, Value()));
  for (const v1::PValue* p : {&bare, &second_kindless, &entry_without_value, &kindless_first}) {
    auto r = value_try_from(*p);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), PValueConversionError::Kind::MissingKind);
    EXPECT_EQ(r.error().display(), text);
  }

  // In a map, the first failing entry in key order decides.
  v1::PValue map;
  auto& entries = *map.mutable_map_value()->mutable_entries();
  // Indexing alone inserts an entry without a kind. Although "b" is inserted first, "a" sorts
  // before it, so its depth error must win; a walk starting at "b" would report MissingKind.
  entries["b"];  // kindless
  entries["a"] = pvalue_from(nested_lists(130, Value()));
  auto r = value_try_from(map);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), PValueConversionError::Kind::DepthExceeded);
}

// Random values without NaN survive Value -> PValue -> bytes -> PValue -> Value.
Value random_value(std::mt19937_64& rng, int depth) {
  // Beyond depth 3 only the six scalar cases can be drawn, which ends the recursion. Containers
  // therefore nest at most four levels, from depth 0 to 3, far below the conversion limit.
  switch (rng() % (depth > 3 ? 6 : 8)) {
    case 0:
      return Value();
    case 1:
      return Value(rng() % 2 == 0);
    case 2:
      return Value(static_cast<int64_t>(rng()));
    case 3:
      // Gives multiples of 0.125 from -125 to 125, which a double holds exactly. NaN cannot occur,
      // so the equality checks on the round trip are meaningful.
      return Value(static_cast<double>(static_cast<int64_t>(rng() % 2001) - 1000) / 8.0);
    case 4: {
      std::string s;
      for (uint64_t n = rng() % 5; n > 0; --n) s.push_back(static_cast<char>('a' + rng() % 26));
      return Value(s);
    }
    case 5:
      return Value::timestamp(static_cast<int64_t>(rng()));
    case 6: {
      ValueList l;
      for (uint64_t n = rng() % 4; n > 0; --n) l.push_back(random_value(rng, depth + 1));
      return Value(std::move(l));
    }
    default: {
      ValueMap m;
      for (uint64_t n = rng() % 4; n > 0; --n) {
        // Up to three draws from five letters can repeat a key; the later value then replaces the
        // earlier one and the map ends up smaller than the draw count.
        m.insert_or_assign(std::string(1, static_cast<char>('a' + rng() % 5)),
                           random_value(rng, depth + 1));
      }
      if (rng() % 4 == 0) m.insert_or_assign("", Value());
      return Value(std::move(m));
    }
  }
}

TEST(ValueConvert, RoundTripThroughBytes) {
  // The fixed seed repeats the same sequence from run to run, so a failing value can be
  // reproduced.
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 500; ++i) {
    Value v = random_value(rng, 0);
    std::string bytes = encode_canonical(pvalue_from(v));
    v1::PValue p;
    ASSERT_TRUE(decode_canonical(bytes, &p).has_value());
    // Checks the wire step on its own before the conversion back, and must come before `p` is
    // moved from below.
    EXPECT_TRUE(pvalue_eq(p, pvalue_from(v)));
    auto back = value_try_from(std::move(p));
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(back->eq(v)) << v.display() << " vs " << back->display();
  }
}

TEST(ValueConvert, PValueEquality) {
  v1::PValue nan = pvalue_from(Value(std::numeric_limits<double>::quiet_NaN()));
  v1::PValue null_false;
  // Setting false still selects the null case, so this differs from a PValue without a kind.
  null_false.set_null_value(false);
  struct Case {
    const char* name;
    v1::PValue a, b;
    bool equal;
  };
  // The int, float and timestamp pairs hold the same number, so only the differing case can make
  // them unequal. The "map keys" pair has equal sizes and values, which leaves the key lookup to
  // decide. The NaN row compares copies of one message, showing that equality is not reflexive.
  const Case cases[] = {
      {"kindless", v1::PValue(), v1::PValue(), true},
      {"kindless vs null", v1::PValue(), pvalue_from(Value()), false},
      {"null true vs false", pvalue_from(Value()), null_false, true},
      {"int vs float", pvalue_from(Value(1)), pvalue_from(Value(1.0)), false},
      {"int vs timestamp", pvalue_from(Value(5)), pvalue_from(Value::timestamp(5)), false},
      {"zero signs", pvalue_from(Value(0.0)), pvalue_from(Value(-0.0)), true},
      {"NaN", nan, nan, false},
      {"lists", pvalue_from(Value(ValueList{Value(1)})), pvalue_from(Value(ValueList{Value(1)})),
       true},
      {"list lengths", pvalue_from(Value(ValueList{Value(1)})), pvalue_from(Value(ValueList{})),
       false},
      {"maps", pvalue_from(Value(ValueMap{{"a", Value(1)}})),
       pvalue_from(Value(ValueMap{{"a", Value(1)}})), true},
      {"map keys", pvalue_from(Value(ValueMap{{"a", Value(1)}})),
       pvalue_from(Value(ValueMap{{"b", Value(1)}})), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(pvalue_eq(c.a, c.b), c.equal);
  }
}

}  // namespace
}  // namespace kelvarin::proto
