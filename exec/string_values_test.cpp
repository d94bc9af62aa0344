// Texts with unusual bytes through the engine over a real store: zero bytes, prefixes of one
// another and non-ASCII characters, in places where values are told apart by their bytes.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "exec/row.h"
#include "exec/testutil/engine_write_fixture.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using namespace std::string_literals;
using testing::texts;
using types::Value;
using types::ValueMap;
using Strings = std::vector<std::string>;

Value map_of(std::vector<std::pair<std::string, Value>> entries) {
  ValueMap m;
  for (auto& [k, v] : entries) m.insert_or_assign(std::move(k), std::move(v));
  return Value(std::move(m));
}

// Pairs of unequal maps whose keys or values hold zero bytes: a key's bytes must not run into
// the value after it.
std::vector<std::pair<Value, Value>> unequal_maps() {
  return {
      {map_of({{"k\0\x04v"s, Value()}}), map_of({{"k", Value("v\0\0"s)}})},
      {map_of({{"a\0\x04"
                "b"s,
                Value(true)}}),
       map_of({{"a", Value("b\0\x01\x01"s)}})},
      {map_of({{"\0\x04"s, Value()}}), map_of({{"", Value("\0\0"s)}})},
      {map_of({{"k\0\x04v"s, Value()}, {"z", Value(1)}}),
       map_of({{"k", Value("v\0\0"s)}, {"z", Value(1)}})},
      {map_of({{"m", map_of({{"k\0\x04v"s, Value()}})}}),
       map_of({{"m", map_of({{"k", Value("v\0\0"s)}})}})},
  };
}

TEST(StringGroupingKeys, MapsWithZeroBytesInKeysKeepDistinctKeys) {
  for (const auto& [a, b] : unequal_maps()) {
    std::string ka;
    std::string kb;
    encode_key(RuntimeValue::scalar(a), ka);
    encode_key(RuntimeValue::scalar(b), kb);
    EXPECT_NE(ka, kb) << a << " vs " << b;
  }
  // A key without zero bytes keeps its plain form: the key bytes, 0x00, the value's key, 0xFE.
  std::string plain;
  encode_key(RuntimeValue::scalar(map_of({{"ab", Value()}})), plain);
  EXPECT_EQ(plain,
            "\x05\x07"
            "ab\0\0\xFE"s);
}

class StringValues : public testing::EngineWriteFixture {};

TEST_F(StringValues, DistinctAndGroupingTellMapsWithZeroBytesApart) {
  const auto pairs = unequal_maps();
  params_ = {{"a", pairs[0].first}, {"b", pairs[0].second}};
  const std::vector<std::pair<const char*, Strings>> cases = {
      {"UNWIND [$a, $b] AS m RETURN count(DISTINCT m) AS c", {"2"}},
      {"UNWIND [$a, $b] AS m WITH DISTINCT m RETURN count(*) AS c", {"2"}},
      {"UNWIND [$a, $b, $b] AS m WITH m, count(*) AS n RETURN n ORDER BY n", {"1", "2"}},
      {"UNWIND [$a, $b, $a] AS m WITH collect(DISTINCT m) AS l RETURN size(l) AS c", {"2"}},
  };
  for (const auto& [q, want] : cases) EXPECT_EQ(texts(ok(q).rows), want) << q;
}

// CONTAINS and split find a needle by its bytes, non-overlapping from the left; the needles of
// more than 256 bytes take another search than the short ones.
TEST_F(StringValues, ContainsAndSplitFindNeedlesByTheirBytes) {
  const std::string run(300, 'a');
  params_ = {{"run", Value(run)},
             {"long_miss", Value(std::string(257, 'a') + "b")},
             {"long_hit", Value(run + "b" + run)},
             {"long_needle", Value(std::string(280, 'a') + "b" + std::string(20, 'a'))},
             {"nul", Value("a\0b\0"s)}};
  const std::vector<std::pair<const char*, Strings>> cases = {
      {"RETURN 'aXa' CONTAINS 'Xa' AS a, 'ab' CONTAINS 'abc' AS b, '' CONTAINS '' AS c, "
       "'a' CONTAINS '' AS d, '\\u{e9}' CONTAINS '\\u{e9}' AS e",
       {"true false true true true"}},
      {"RETURN $run CONTAINS $long_miss AS a, $long_hit CONTAINS $long_needle AS b, "
       "$long_hit CONTAINS $long_miss AS c, $nul CONTAINS '\\u{0}b' AS d",
       {"false true true true"}},
      {"RETURN split('aaa', 'aa') AS a, split('abcabc', 'abc') AS b, split($nul, '\\u{0}') AS c, "
       "split('a\\u{e9}b\\u{e9}c', '\\u{e9}') AS d",
       {"['','a'] ['','',''] ['a','b',''] ['a','b','c']"}},
      {"RETURN size(split($long_hit, $long_needle)) AS a, size(split($long_hit, 'b')) AS b, "
       "size(split($run, $long_miss)) AS c",
       {"2 2 1"}},
  };
  for (const auto& [q, want] : cases) {
    EXPECT_EQ(texts(ok(std::string("UNWIND [1] AS i ") + q).rows), want) << q;
  }
}

}  // namespace
}  // namespace kelvarin::exec
