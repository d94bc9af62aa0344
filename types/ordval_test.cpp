/*
 * Checks that encoded values sort bytewise as the values themselves do, and that no encoding is a
 * proper prefix of another. Most tests pass values through enc and judge the results with
 * compare_bytes, whose exact results -1, 0 and 1 are compared with an expected sign. Fixed hex
 * strings pin the layout, a hand-ordered list covers the edges of each scalar kind, and exhaustive
 * short texts and seeded random numbers cover the rest.
 */
#include "types/ordval.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "common/testutil/hex.h"

namespace kelvarin::types {
namespace {

using namespace std::string_literals;
using common::testutil::spaced_hex;
using common::testutil::unhex;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kMinI = std::numeric_limits<int64_t>::min();
constexpr int64_t kMaxI = std::numeric_limits<int64_t>::max();

// Going through the bit pattern gives exact control over NaN signs and payloads, which ordinary
// literals cannot express.
double from_bits(uint64_t b) { return std::bit_cast<double>(b); }

// For encodable values only. A refusal is recorded as a non-fatal failure and the caller still
// receives a string, so the test runs on; tests that expect a refusal call ordval::encode
// directly.
std::string enc(const Value& v) {
  auto r = ordval::encode(v);
  if (!r) ADD_FAILURE() << "encode failed for " << v << ": " << r.error();
  return r.value_or("");
}

// Unsigned lexicographic comparison, a shorter string before its extensions. std::string's own
// comparison already treats bytes as unsigned; spelling it out keeps the test independent of that.
int compare_bytes(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Plain char may be signed, and 0xff would then read as -1 and sort before 0x00.
    auto x = static_cast<unsigned char>(a[i]);
    auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  // The shared length is equal at this point, so only the lengths can still decide.
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Equal strings do not count, which lets the pairwise tests below compare an encoding with itself.
bool is_proper_prefix(const std::string& p, const std::string& s) {
  return p.size() < s.size() && s.compare(0, p.size(), p) == 0;
}

TEST(OrdvalTest, GoldenEncodings) {
  struct Case {
    Value v;
    const char* hex;
  };
  // Two rows worked through: Int -1 is all ones, and flipping the top bit gives 7f ff and so on,
  // just below the 80 00 of Int 0. Float -1.5 has the bits bf f8 00 and so on; its sign is set, so
  // all bits are inverted to 40 07 ff. Texts with embedded zeros carry the s suffix, since a plain
  // literal would be cut at the first zero.
  const Case cases[] = {
      {Value(), "00"},
      {Value(false), "01 00"},
      {Value(true), "01 01"},
      {Value(0), "02 80 00 00 00 00 00 00 00"},
      {Value(1), "02 80 00 00 00 00 00 00 01"},
      {Value(-1), "02 7f ff ff ff ff ff ff ff"},
      {Value(kMinI), "02 00 00 00 00 00 00 00 00"},
      {Value(kMaxI), "02 ff ff ff ff ff ff ff ff"},
      {Value::timestamp(0), "04 80 00 00 00 00 00 00 00"},
      {Value(0.0), "03 80 00 00 00 00 00 00 00"},
      {Value(-0.0), "03 7f ff ff ff ff ff ff ff"},
      {Value(1.5), "03 bf f8 00 00 00 00 00 00"},
      {Value(-1.5), "03 40 07 ff ff ff ff ff ff"},
      {Value(kInf), "03 ff f0 00 00 00 00 00 00"},
      {Value(-kInf), "03 00 0f ff ff ff ff ff ff"},
      {Value(""), "05 00 01"},
      {Value("a"), "05 61 00 01"},
      {Value("ab"), "05 61 62 00 01"},
      {Value("a\0b"s), "05 61 00 ff 62 00 01"},
      {Value("\0"s), "05 00 ff 00 01"},
      {Value("\0\0a\0"s), "05 00 ff 00 ff 61 00 ff 00 01"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(spaced_hex(enc(c.v)), c.hex) << c.v;
  }
}

TEST(OrdvalTest, ListsAndMapsAreRefused) {
  struct Case {
    Value v;
    std::string_view what;
  };
  // The kind alone decides, so empty containers are refused just like filled ones, even when their
  // elements could be encoded.
  const Case cases[] = {
      {Value(ValueList{}), "List"},
      {Value(ValueList{Value(1), Value("x")}), "List"},
      {Value(ValueMap{}), "Map"},
      {Value(ValueMap{{"k", Value(1)}}), "Map"},
  };
  for (const auto& c : cases) {
    auto r = ordval::encode(c.v);
    ASSERT_FALSE(r.has_value()) << c.v;
    EXPECT_EQ(r.error().kind, OrdvalError::Kind::Unsupported);
    EXPECT_EQ(r.error().what, c.what);

    // Appending to a key under construction leaves it untouched.
    std::string key = "prefix";
    auto s = ordval::encode_to(c.v, key);
    ASSERT_FALSE(s.has_value());
    EXPECT_EQ(s.error().what, c.what);
    EXPECT_EQ(key, "prefix");
  }
  EXPECT_EQ(fmt::format("{}", OrdvalError{OrdvalError::Kind::Unsupported, "Map"}),
            "no order-preserving encoding for Map");
}

TEST(OrdvalTest, EncodeToAppends) {
  // The leading aa stands for key bytes already present and has to survive each append.
  std::string key = unhex("aa");
  ASSERT_TRUE(ordval::encode_to(Value("a"), key).has_value());
  ASSERT_TRUE(ordval::encode_to(Value(true), key).has_value());
  EXPECT_EQ(spaced_hex(key), "aa 05 61 00 01 01 01");
  // A text given as itself, not as a value.
  ordval::encode_string_to("x\0\0y"s, key);
  EXPECT_EQ(spaced_hex(key), "aa 05 61 00 01 01 01 05 78 00 ff 00 ff 79 00 01");
}

TEST(OrdvalTest, WorkedOrderings) {
  // Texts in the order their encodings sort.
  const std::vector<std::string> texts = {"", "a", "a\0"s, "a\0b"s, "ab", "b"};
  // Neighbouring texts are enough here, as the order is transitive. For "a" and "a\0" the
  // encodings are 05 61 00 01 and 05 61 00 ff 00 01, so the terminator's 01 against the escape's
  // ff puts the shorter text first.
  for (size_t i = 0; i + 1 < texts.size(); ++i) {
    EXPECT_LT(compare_bytes(enc(Value(texts[i])), enc(Value(texts[i + 1]))), 0)
        << spaced_hex(texts[i]) << " vs " << spaced_hex(texts[i + 1]);
  }
  EXPECT_LT(compare_bytes(enc(Value(-1)), enc(Value(0))), 0);
  // Kind before value: every Int before every Float.
  EXPECT_LT(compare_bytes(enc(Value(9)), enc(Value(-1000.0))), 0);
}

TEST(OrdvalTest, PrefixScanMatchesExactlyOneText) {
  // Index keys are value bytes followed by more components (one byte, then an id).
  const std::string probe = enc(Value("a"));
  // The probe is 05 61 00 01 with its terminator included. "ab" departs from it at the third byte,
  // 62 against 00, and "a\0" at the fourth, ff against 01. The \x07 is a literal of its own
  // because a hex escape would swallow the digits that follow it.
  auto key_for = [](const std::string& text) {
    return enc(Value(text)) + "\x07" + "0123456789abcdef";
  };
  EXPECT_TRUE(key_for("a").starts_with(probe));
  EXPECT_FALSE(key_for("ab").starts_with(probe));
  EXPECT_FALSE(key_for("a\0"s).starts_with(probe));
  EXPECT_FALSE(key_for("").starts_with(probe));
}

// Values in ascending value order, spanning every scalar kind and its edges.
std::vector<Value> ascending_values() {
  // The position in this list is the expected rank, so a new value must go in its exact place and
  // must not encode like another entry.
  std::vector<Value> v;
  v.emplace_back();
  v.emplace_back(false);
  v.emplace_back(true);
  // The values around 255, 256 and 2^32 carry into a higher byte, where a wrong byte order would
  // show, and the extremes test the sign flip at both ends.
  for (int64_t i : {kMinI, kMinI + 1, int64_t{-4294967296}, int64_t{-256}, int64_t{-255},
                    int64_t{-2}, int64_t{-1}, int64_t{0}, int64_t{1}, int64_t{2}, int64_t{255},
                    int64_t{256}, int64_t{4294967296}, kMaxI - 1, kMaxI}) {
    v.emplace_back(i);
  }
  // Here -0.0 and 0.0 are separate entries in this order, although they compare equal as doubles,
  // because their encodings differ: 7f ff and so on against 80 00 and so on.
  const double floats[] = {
      from_bits(0xFFFFFFFFFFFFFFFF),  // negative-sign NaNs, largest payload first
      from_bits(0xFFF8000000000000),
      from_bits(0xFFF0000000000001),
      -kInf,
      -std::numeric_limits<double>::max(),
      -1e300,
      -1000.0,
      -1.5,
      -1.0,
      -std::numeric_limits<double>::min(),
      -std::numeric_limits<double>::denorm_min(),
      -0.0,
      0.0,
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::min(),
      1.0,
      1.5,
      1000.0,
      1e300,
      std::numeric_limits<double>::max(),
      kInf,
      from_bits(0x7FF0000000000001),  // positive-sign NaNs, smallest payload first
      from_bits(0x7FF8000000000000),
      from_bits(0x7FFFFFFFFFFFFFFF),
  };
  for (double d : floats) v.emplace_back(d);
  // The same integers as timestamps belong after every float, because the type byte 04 is compared
  // before the payload.
  for (int64_t t : {kMinI, int64_t{-1}, int64_t{0}, int64_t{1}, kMaxI}) {
    v.push_back(Value::timestamp(t));
  }
  // Raw byte order is what counts, so "a\0\xff" comes before "a\x01": the zero decides, and its
  // escape 00 ff still sorts below 01.
  for (const std::string& s :
       {""s, "\0"s, "\0\0"s, "\0\x01"s, "\x01"s, "a"s, "a\0"s, "a\0\0"s, "a\0b"s, "a\0\xff"s,
        "a\x01"s, "ab"s, "b"s, "\x7f"s, "\x80"s, "\xc3\xa9"s, "\xff"s, "\xff\0"s, "\xff\xff"s}) {
    v.emplace_back(s);
  }
  return v;
}

TEST(OrdvalTest, ByteOrderFollowsValueOrderAcrossKinds) {
  const auto values = ascending_values();
  std::vector<std::string> encoded;
  for (const auto& v : values) encoded.push_back(enc(v));
  for (size_t i = 0; i < values.size(); ++i) {
    for (size_t j = 0; j < values.size(); ++j) {
      int c = compare_bytes(encoded[i], encoded[j]);
      // Derived from the positions alone, never from comparing the values, so NaNs and the two
      // zeros need no special case. On the diagonal an encoding has to equal itself.
      int want = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(c, want) << values[i] << " vs " << values[j];
      // Self-delimiting: no encoding extends another.
      EXPECT_FALSE(is_proper_prefix(encoded[i], encoded[j])) << values[i] << " vs " << values[j];
    }
  }
}

TEST(OrdvalTest, StringsOrderAsRawBytesExhaustively) {
  // Every text of up to four bytes over an alphabet holding the escape-relevant bytes.
  const char alphabet[] = {'\x00', '\x01', 'a', '\xff'};
  std::vector<std::string> texts = {""};
  // Each round extends the texts of the previous length, held in [begin, end), by each of the four
  // letters, giving 1 + 4 + 16 + 64 + 256 = 341 texts. The end is fixed before the inner loop
  // because that loop appends to the same vector.
  for (size_t begin = 0, len = 0; len < 4; ++len) {
    size_t end = texts.size();
    for (size_t i = begin; i < end; ++i) {
      for (char c : alphabet) texts.push_back(texts[i] + c);
    }
    begin = end;
  }
  std::vector<std::string> encoded;
  for (const auto& t : texts) {
    encoded.push_back(enc(Value(t)));
    // The size is one type byte, two terminator bytes, the text, and one extra ff per zero byte.
    // For "a\0" that is 3 + 2 + 1 = 6, matching 05 61 00 ff 00 01.
    size_t zeros = std::count(t.begin(), t.end(), '\0');
    EXPECT_EQ(encoded.back().size(), 3 + t.size() + zeros);
  }
  for (size_t i = 0; i < texts.size(); ++i) {
    for (size_t j = 0; j < texts.size(); ++j) {
      const int raw = compare_bytes(texts[i], texts[j]);
      const int coded = compare_bytes(encoded[i], encoded[j]);
      if (raw != coded || is_proper_prefix(encoded[i], encoded[j])) {
        // FAIL leaves the test at the first bad pair, where carrying on could report over a
        // hundred thousand.
        FAIL() << spaced_hex(texts[i]) << " vs " << spaced_hex(texts[j]);
      }
    }
  }
}

// Pairs drawn at random; KELVARIN_ORDVAL_ROUNDS raises the count for a longer run.
size_t random_rounds() {
  if (const char* env = std::getenv("KELVARIN_ORDVAL_ROUNDS"))
    return std::strtoull(env, nullptr, 10);
  return 20000;
}

TEST(OrdvalTest, RandomNumbersOrderNumerically) {
  // A fixed seed repeats the same number sequence on each run, so a failing pair can be
  // reproduced, and a higher round count continues that sequence.
  std::mt19937_64 rng(0x5eed);
  const size_t rounds = random_rounds();
  for (size_t n = 0; n < rounds; ++n) {
    const auto a = static_cast<int64_t>(rng());
    // The random shift of 0 to 63 bits spreads b over all magnitudes; unshifted draws would almost
    // never be small. Any shift above 0 also makes b non-negative.
    const auto b = static_cast<int64_t>(rng() >> (rng() % 64));
    ASSERT_EQ(compare_bytes(enc(Value(a)), enc(Value(b))), (a > b) - (a < b)) << a << " " << b;
    ASSERT_EQ(compare_bytes(enc(Value::timestamp(a)), enc(Value::timestamp(b))), (a > b) - (a < b));

    // Any non-NaN bit patterns: numeric order, and the two zeros apart with -0.0 first.
    double x = from_bits(rng());
    double y = from_bits(rng());
    // A NaN is neither below nor above anything, so the expectation would come out as 0 while the
    // bytes differ. The hand-ordered list covers NaNs instead.
    if (std::isnan(x) || std::isnan(y)) continue;
    int want = x < y ? -1 : (x > y ? 1 : 0);
    // Two non-NaN doubles that compare equal but differ in sign can only be the two zeros, and the
    // negative one is expected first.
    if (want == 0 && std::signbit(x) != std::signbit(y)) want = std::signbit(x) ? -1 : 1;
    ASSERT_EQ(compare_bytes(enc(Value(x)), enc(Value(y))), want) << x << " " << y;
  }
}

}  // namespace
}  // namespace kelvarin::types
