/*
 * Checks the conversions and the text rendering of values on hand-built protobuf messages and
 * engine cells. Small builders make the parameter values, uuid_of and uuid_bytes make predictable
 * uuids, and table tests run many inputs through one function with the case name or number in the
 * failure trace. The node and edge records are filled with more fields than the output should
 * have, so the map sizes show what is left out. No state is shared between tests.
 */
#include "server/value_render.h"

#include <google/protobuf/struct.pb.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "exec/engine.h"
#include "exec/row.h"
#include "exec/write.h"
#include "kelvarin/v1/query.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/testutil/pvalue.h"

namespace kelvarin::server {
namespace {

using types::Value;
using types::ValueList;
using types::ValueMap;
namespace pb = google::protobuf;

pb::Value num(double x) {
  pb::Value v;
  v.set_number_value(x);
  return v;
}
pb::Value str(std::string s) {
  pb::Value v;
  v.set_string_value(std::move(s));
  return v;
}
pb::Value boolean(bool b) {
  pb::Value v;
  v.set_bool_value(b);
  return v;
}
// Sets the null kind explicitly; a plain pb::Value() has no kind at all, and the tests cover both.
pb::Value null_value() {
  pb::Value v;
  v.set_null_value(pb::NULL_VALUE);
  return v;
}
pb::Value list(std::initializer_list<pb::Value> items) {
  pb::Value v;
  // Selects the list kind even when items is empty; without it list({}) would have no kind and be
  // rendered as null.
  v.mutable_list_value();
  for (const auto& i : items) *v.mutable_list_value()->add_values() = i;
  return v;
}
// The fields land in a protobuf map, so the order in which a test writes them is not kept, and a
// repeated key keeps its last value.
pb::Struct strukt(std::initializer_list<std::pair<std::string, pb::Value>> fields) {
  pb::Struct s;
  for (const auto& [k, v] : fields) (*s.mutable_fields())[k] = v;
  return s;
}
pb::Value nested(pb::Struct s) {
  pb::Value v;
  *v.mutable_struct_value() = std::move(s);
  return v;
}

// Consecutive bytes from first, wrapping past 255, so uuid_of(0) is 00 01 … 0f and any swapped
// byte shows in the text.
types::Uuid16 uuid_of(uint8_t first) {
  types::Uuid16::Bytes b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return types::Uuid16(b);
}
std::string uuid_bytes(uint8_t first, size_t n = 16) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(first + i));
  return s;
}

TEST(ParamConversion, Numbers) {
  const double two63 = 9223372036854775808.0;
  struct Case {
    double in;
    Value want;
  };
  // The edges of the Int range: 2^63 saturates and -2^63 is exact, while 1e19 lies beyond about
  // 9.22e18 and stays a Float.
  const Case cases[] = {
      {3.0, Value(int64_t{3})},
      {-0.0, Value(int64_t{0})},
      {3.5, Value(3.5)},
      {1e19, Value(1e19)},
      {two63, Value(std::numeric_limits<int64_t>::max())},
      {-two63, Value(std::numeric_limits<int64_t>::min())},
      {-1e19, Value(-1e19)},
      {std::numeric_limits<double>::infinity(), Value(std::numeric_limits<double>::infinity())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Value got = pb_value_to_value(num(c.in));
    // The kind is compared on its own, so that Int 3 and Float 3.0 cannot pass for each other
    // whatever == makes of them.
    EXPECT_EQ(got.kind(), c.want.kind());
    EXPECT_TRUE(got == c.want) << got.display();
  }
  Value nan = pb_value_to_value(num(std::nan("")));
  ASSERT_TRUE(nan.is_float());
  EXPECT_TRUE(std::isnan(nan.as_float()));
}

TEST(ParamConversion, KindsAndOrder) {
  EXPECT_TRUE(pb_value_to_value(pb::Value()).is_null());
  EXPECT_TRUE(pb_value_to_value(null_value()).is_null());
  EXPECT_TRUE(pb_value_to_value(str("x")) == Value("x"));
  EXPECT_TRUE(pb_value_to_value(boolean(true)) == Value(true));
  EXPECT_TRUE(pb_value_to_value(list({num(1), str("a"), pb::Value()})) ==
              Value(ValueList{Value(int64_t{1}), Value("a"), Value()}));
  EXPECT_TRUE(pb_value_to_value(nested(strukt({{"k", num(2.5)}}))) ==
              Value(ValueMap{{"k", Value(2.5)}}));

  ValueMap params = struct_to_params(strukt({{"b", num(1)}, {"a", num(2)}}));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params.begin()->first, "a");
  EXPECT_TRUE(struct_to_params(pb::Struct()).empty());
}

TEST(ResultConversion, NodeMap) {
  v1::NodeRecord r;
  r.set_name("Ada");
  r.set_group_id("g1");
  r.set_summary("s");
  r.set_created_at_us(42);
  // Set only to show that the label and the tag do not reach the map: five fixed keys and age make
  // the six entries counted below.
  r.add_labels(3);
  r.set_acl_tag("tag");
  (*r.mutable_attributes())["age"] = proto::testutil::num(36);
  Value v = node_to_value(uuid_of(0), r);
  ASSERT_TRUE(v.is_map());
  const ValueMap& m = v.as_map();
  EXPECT_TRUE(m.at("uuid") == Value("00010203-0405-0607-0809-0a0b0c0d0e0f"));
  EXPECT_TRUE(m.at("name") == Value("Ada"));
  EXPECT_TRUE(m.at("group_id") == Value("g1"));
  EXPECT_TRUE(m.at("summary") == Value("s"));
  EXPECT_TRUE(m.at("created_at_us") == Value::timestamp(42));
  EXPECT_TRUE(m.at("age") == Value(int64_t{36}));
  EXPECT_EQ(m.size(), 6u);  // no labels, no ACL tag

  // An attribute named like a fixed entry replaces it; one that does not convert is null.
  (*r.mutable_attributes())["name"] = proto::testutil::str("Lovelace");
  (*r.mutable_attributes())["broken"] = v1::PValue();
  Value v2 = node_to_value(uuid_of(0), r);
  EXPECT_TRUE(v2.as_map().at("name") == Value("Lovelace"));
  EXPECT_TRUE(v2.as_map().at("broken").is_null());
}

TEST(ResultConversion, EdgeMap) {
  v1::EdgeRecord r;
  r.set_name("KNOWS");
  r.set_fact("they met");
  r.set_group_id("g");
  r.set_src(uuid_bytes(0x10));
  // One byte short, so dst must come out as the invalid marker while src converts.
  r.set_dst(uuid_bytes(0x20, 15));
  r.set_t_created_us(7);
  r.set_t_valid_us(8);
  // The type, the episode and the shard must stay out: seven fixed keys, t_valid_us and w make the
  // nine entries counted at the end.
  r.set_etype(5);
  r.add_episodes("e");
  r.set_dst_shard(2);
  (*r.mutable_attributes())["w"] = proto::testutil::flag(true);
  const ValueMap m = edge_to_value(uuid_of(1), r).as_map();
  EXPECT_TRUE(m.at("src") == Value("10111213-1415-1617-1819-1a1b1c1d1e1f"));
  EXPECT_TRUE(m.at("dst") == Value("<invalid-uuid>"));
  EXPECT_TRUE(m.at("fact") == Value("they met"));
  EXPECT_TRUE(m.at("t_created_us") == Value::timestamp(7));
  EXPECT_TRUE(m.at("t_valid_us") == Value::timestamp(8));
  EXPECT_FALSE(m.contains("t_invalid_us"));
  EXPECT_FALSE(m.contains("t_expired_us"));
  EXPECT_TRUE(m.at("w") == Value(true));
  EXPECT_EQ(m.size(), 9u);
}

TEST(ResultConversion, PathsListsAndScalars) {
  // Nodes are named a, b, c and edges A, B, so the joined names spell the order of the path.
  auto node = [](uint8_t i) {
    v1::NodeRecord r;
    r.set_name(std::string(1, static_cast<char>('a' + i)));
    return std::pair{uuid_of(i), r};
  };
  auto edge = [](uint8_t i) {
    v1::EdgeRecord r;
    r.set_name(std::string(1, static_cast<char>('A' + i)));
    return std::pair{uuid_of(100 + i), r};
  };
  exec::PathValue p;
  p.nodes = {node(0), node(1), node(2)};
  p.edges = {edge(0), edge(1)};
  Value v = runtime_value_to_value(exec::RuntimeValue::path(p));
  ASSERT_TRUE(v.is_list());
  std::string names;
  for (const auto& e : v.as_list()) names += e.as_map().at("name").as_string();
  EXPECT_EQ(names, "aAbBc");

  // A path with no edges between its nodes gives the nodes alone and must not read past the empty
  // edge list.
  exec::PathValue two;
  two.nodes = {node(0), node(1)};
  EXPECT_EQ(runtime_value_to_value(exec::RuntimeValue::path(two)).as_list().size(), 2u);

  Value l = runtime_value_to_value(exec::RuntimeValue::list(
      {exec::RuntimeValue::scalar(Value(int64_t{1})), exec::RuntimeValue::null(),
       exec::RuntimeValue::node(node(3).first, node(3).second)}));
  ASSERT_EQ(l.as_list().size(), 3u);
  EXPECT_TRUE(l.as_list()[0] == Value(int64_t{1}));
  EXPECT_TRUE(l.as_list()[1].is_null());
  EXPECT_TRUE(l.as_list()[2].as_map().at("name") == Value("d"));
  EXPECT_TRUE(runtime_value_to_value(exec::RuntimeValue::scalar(Value::timestamp(5))) ==
              Value::timestamp(5));
}

// The row counts 2, 1 and 4 add up to 7, the uuids join across the middle statement that created
// none, and that statement alone raises the flag. Two batches for three statements show that the
// batch count is copied, not derived.
TEST(WriteSummary, SumsOverStatements) {
  exec::WriteSummaryInfo info;
  info.statements.resize(3);
  info.statements[0].rows_affected = 2;
  info.statements[0].created_uuids = {"u1", "u2"};
  info.statements[1].rows_affected = 1;
  info.statements[1].matched_not_created = true;
  info.statements[2].rows_affected = 4;
  info.statements[2].created_uuids = {"u3"};
  info.batches_applied = 2;
  v1::QuerySummary s = summary_to_proto(info);
  EXPECT_EQ(s.rows_affected(), 7u);
  EXPECT_EQ(std::vector<std::string>(s.created_uuids().begin(), s.created_uuids().end()),
            (std::vector<std::string>{"u1", "u2", "u3"}));
  EXPECT_TRUE(s.matched_not_created());
  EXPECT_EQ(s.batches_applied(), 2u);

  v1::QuerySummary none = summary_to_proto(exec::WriteSummaryInfo());
  EXPECT_EQ(none.rows_affected(), 0u);
  EXPECT_FALSE(none.matched_not_created());
}

TEST(UuidText, Lengths) {
  // Bytes from 0xf0 up have the top bit set, so a sign extended from char would show in the
  // digits.
  EXPECT_EQ(bytes_to_uuid_string(uuid_bytes(0xf0)), "f0f1f2f3-f4f5-f6f7-f8f9-fafbfcfdfeff");
  EXPECT_EQ(bytes_to_uuid_string(uuid_bytes(0, 15)), "<invalid-uuid>");
  EXPECT_EQ(bytes_to_uuid_string(uuid_bytes(0, 17)), "<invalid-uuid>");
  EXPECT_EQ(bytes_to_uuid_string(""), "<invalid-uuid>");
}

TEST(RenderParams, Values) {
  const RenderLimits limits{48, 6, 400};
  struct Case {
    const char* name;
    pb::Value in;
    std::string want;
  };
  pb::Value ten;
  for (int i = 1; i <= 10; ++i) *ten.mutable_list_value()->add_values() = num(i);
  // 1e21 is too large for an Int and prints without an exponent; 2^63 saturates and so prints
  // ending in 807. A string of exactly 48 is left whole, since only a longer one is cut.
  const Case cases[] = {
      {"whole float", num(2.0), "2"},
      {"fraction", num(0.1), "0.1"},
      {"half", num(2.5), "2.5"},
      {"negative", num(-7), "-7"},
      {"huge", num(1e21), "1000000000000000000000"},
      {"two63", num(9223372036854775808.0), "9223372036854775807"},
      {"nan", num(std::nan("")), "NaN"},
      {"inf", num(std::numeric_limits<double>::infinity()), "inf"},
      {"-inf", num(-std::numeric_limits<double>::infinity()), "-inf"},
      {"null", null_value(), "null"},
      {"no kind", pb::Value(), "null"},
      {"bool", boolean(false), "false"},
      {"string unescaped", str("a\"b"), "\"a\"b\""},
      {"string of 60", str(std::string(60, 'x')), "\"" + std::string(48, 'x') + "…(+12)\""},
      {"string of 48", str(std::string(48, 'x')), "\"" + std::string(48, 'x') + "\""},
      // Characters, not bytes: 50 two-byte characters keep 48 of them.
      {"multibyte", str([] {
         std::string s;
         // Each é is two bytes, 100 in all; a limit applied to bytes would keep only 24 of them.
         for (int i = 0; i < 50; ++i) s += "é";
         return s;
       }()),
       [] {
         std::string s = "\"";
         for (int i = 0; i < 48; ++i) s += "é";
         return s + "…(+2)\"";
       }()},
      {"list of 10", ten, "[1, 2, 3, 4, 5, 6, …(+4 more)]"},
      {"short list", list({num(1), str("a")}), "[1, \"a\"]"},
      {"empty list", list({}), "[]"},
      {"nested", nested(strukt({{"outer", nested(strukt({{"b", boolean(true)}, {"a", num(1)}}))}})),
       "{outer={a=1, b=true}}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    render_pb_value(c.in, limits, out);
    EXPECT_EQ(out, c.want);
  }
}

TEST(RenderParams, StructOrderAndTotalLimit) {
  EXPECT_EQ(render_params(pb::Struct(), kShortRenderLimits), "{}");
  EXPECT_EQ(render_params(strukt({{"b", num(1)}, {"a", str("x")}}), kShortRenderLimits),
            "{a=\"x\", b=1}");

  // {k="…"}: 6 characters around the string.
  auto of_length = [](size_t total) { return strukt({{"k", str(std::string(total - 6, 'y'))}}); };
  // The string limit is far above the 394 and 444 characters used here, so only the total limit of
  // 400 can cut.
  const RenderLimits wide{10000, 6, 400};
  std::string exact = render_params(of_length(400), wide);
  // Exactly at the limit nothing is cut; the text is ASCII, so bytes and characters agree.
  EXPECT_EQ(exact.size(), 400u);
  EXPECT_EQ(exact.find("…"), std::string::npos);

  std::string cut = render_params(of_length(450), wide);
  std::string full;
  render_pb_struct(of_length(450), wide, full);
  // The 50 characters dropped include the closing quote and brace; the marker follows the cut
  // directly.
  EXPECT_EQ(cut, full.substr(0, 400) + "…[truncated]");
}

TEST(RenderParams, LimitsApplyAtEveryDepth) {
  // Each inner list loses 6 of its string's 10 letters and 2 of its 4 items, and the outer list 1
  // of 3 items; the total limit of 1000 stays out of reach.
  pb::Value inner = list({str(std::string(10, 'a')), num(1), num(2), num(3)});
  pb::Struct s = strukt({{"x", list({inner, inner, inner})}});
  const RenderLimits small{4, 2, 1000};
  EXPECT_EQ(render_params(s, small),
            "{x=[[\"aaaa…(+6)\", 1, …(+2 more)], [\"aaaa…(+6)\", 1, …(+2 more)], …(+1 more)]}");
}

}  // namespace
}  // namespace kelvarin::server
