// Property values nested as deep as a committed batch can carry, through the engine over a real
// store: every write clause stores one at the limit and reads it back, and refuses one a level
// deeper while the script stages, before any batch is submitted. The limit is the one the decoder
// of committed batches enforces: the batch at the limit decodes, the same batch a level deeper
// does not.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/engine_write_fixture.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"

namespace kelvarin::exec {
namespace {

using testing::texts;
using testing::U;
using testing::US;
using types::Value;
using Strings = std::vector<std::string>;

// [[...[1]...]] with `depth` lists, or [[...[]...]] without the innermost item.
Value nested_lists(int depth, bool innermost_item = true) {
  Value v(int64_t{1});
  if (!innermost_item) v = Value(types::ValueList{}), --depth;
  for (int i = 0; i < depth; ++i) v = Value(types::ValueList{std::move(v)});
  return v;
}

// {k: {k: ... {k: 1}}} with `depth` maps.
Value nested_maps(int depth) {
  Value v(int64_t{1});
  for (int i = 0; i < depth; ++i) v = Value(types::ValueMap{{"k", std::move(v)}});
  return v;
}

// One more list level around a stored value.
v1::PValue wrapped(const v1::PValue& inner) {
  v1::PValue out;
  *out.mutable_list_value()->add_items() = inner;
  return out;
}

class WriteValueNesting : public testing::EngineWriteFixture {
 protected:
  void SetUp() override {
    EngineWriteFixture::SetUp();
    add_node(node(1, "a"));
    add_node(node(2, "b"));
    add_edge(edge(9, 1, 2, "ab"));
  }
};

TEST_F(WriteValueNesting, DeepestStorableValueIsWrittenAndDeeperIsRefusedWhileStaging) {
  struct Shape {
    const char* name;
    Value at_limit;
    Value too_deep;
  };
  // An attribute's PValue tree may enter 97 sub-messages: a list level costs two, a map level
  // three, and the innermost scalar one more.
  const std::vector<Shape> shapes = {
      {"lists", nested_lists(48), nested_lists(49)},
      {"maps", nested_maps(32), nested_maps(33)},
      {"empty innermost list", nested_lists(48, false), nested_lists(49, false)},
  };
  struct Case {
    const char* script;
    // The element the script writes ($n, $r: created; $a, $e: stored) and whether it is an edge.
    const char* written;
    bool edge;
  };
  const std::vector<Case> cases = {
      {"CREATE (n {uuid: $n, deep: $v})", "n", false},
      {"MERGE (n {uuid: $n, deep: $v})", "n", false},
      {"MATCH (a {uuid: $a}) SET a.deep = $v", "a", false},
      {"MATCH (a {uuid: $a}) SET a = {uuid: $a, deep: $v}", "a", false},
      {"MERGE (n {uuid: $n}) SET n.deep = $v", "n", false},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:R {uuid: $r, deep: $v}]->(b)", "r", true},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) MERGE (a)-[:R {uuid: $r, deep: $v}]->(b)", "r", true},
      {"MATCH ()-[e {uuid: $e}]->() SET e.deep = $v", "e", true},
      {"MATCH ()-[e {uuid: $e}]->() SET e = {uuid: $e, deep: $v}", "e", true},
  };
  int fresh = 20;
  for (const auto& shape : shapes) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(shape.name) + ": " + c.script);
      params_ = {{"a", Value(US(1))},
                 {"b", Value(US(2))},
                 {"e", Value(US(9, 0xEE))},
                 {"n", Value(US(fresh))},
                 {"r", Value(US(fresh + 1))}};
      fresh += 2;
      const std::string read_back =
          fmt::format("MATCH {} WHERE x.uuid = ${} RETURN x.deep = $v AS same",
                      c.edge ? "()-[x]->()" : "(x)", c.written);

      applier_->clear_batches();
      params_["v"] = shape.too_deep;
      auto refused = run(c.script);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().display(),
                "type error: property deep nests lists and maps too deeply to be stored");
      EXPECT_TRUE(batches().empty());

      params_["v"] = shape.at_limit;
      ok(c.script);
      EXPECT_EQ(texts(ok(read_back).rows), (Strings{"true"}));
      const auto written = batches();
      ASSERT_EQ(written.size(), 1u);
      // What raft carries: the committed batch decodes, and one level more would not.
      const std::string bytes = proto::encode_canonical(written[0]);
      v1::EffectsBatch decoded;
      EXPECT_TRUE(proto::decode_canonical(bytes, &decoded));
      v1::EffectsBatch deeper = written[0];
      ASSERT_EQ(deeper.effects_size(), 1);
      auto* effect = deeper.mutable_effects(0);
      auto& attrs = c.edge ? *effect->mutable_put_edge()->mutable_attributes()
                           : *effect->mutable_put_node()->mutable_attributes();
      attrs["deep"] = wrapped(attrs["deep"]);
      EXPECT_FALSE(proto::decode_canonical(proto::encode_canonical(deeper), &decoded));
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
