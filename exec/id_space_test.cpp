// The shard's space of custom label and relationship-type ids (6 to 65,535, one sequence for both
// namespaces) through a self-contained engine and its embedded raft group. A statement that needs
// an id past the space is refused before its batch takes a log entry; nothing of it is kept, so
// refusals use up no ids and the next new name gets the id it would have got without them. Once
// the space is full every new name is refused, while statements over the names the shard holds,
// and property keys (names in each record, no ids), keep working, after a restart too.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/pipeline_fixture.h"
#include "graph/apply/dedup.h"
#include "graph/schema.h"
#include "storage/store.h"

namespace kelvarin::exec {
namespace {

constexpr const char* kTooWide = "invalid effects batch: label/etype id exceeds u16";
// Every custom id the 16-bit keys can hold, both namespaces together.
constexpr int kCustomIds = 65'535 - 6 + 1;

std::string uuid_text(int n) { return fmt::format("00000000-0000-4000-8000-{:012x}", n); }

// `$rows`: n maps {u: a fresh uuid, l: the label prefix + k} for k from 1.
types::ValueMap labelled_rows(int n, const char* prefix, int first_uuid) {
  types::ValueList rows;
  for (int k = 1; k <= n; ++k) {
    types::ValueMap m;
    m["u"] = types::Value(uuid_text(first_uuid + k));
    m["l"] = types::Value(fmt::format("{}{}", prefix, k));
    rows.emplace_back(std::move(m));
  }
  types::ValueMap p;
  p["rows"] = types::Value(std::move(rows));
  return p;
}

// `$labels`: n names of the prefix, and `$u`, one fresh uuid.
types::ValueMap label_list(int n, const char* prefix, int uuid) {
  types::ValueList labels;
  for (int k = 1; k <= n; ++k) labels.emplace_back(fmt::format("{}{}", prefix, k));
  types::ValueMap p;
  p["labels"] = types::Value(std::move(labels));
  p["u"] = types::Value(uuid_text(uuid));
  return p;
}

constexpr const char* kNodePerLabel = "UNWIND $rows AS r CREATE (n {uuid: r.u}) SET n:$(r.l)";

class IdSpace : public testing::EngineDir, public ::testing::Test {
 protected:
  uint64_t applied() {
    auto index = graph::apply::read_applied_index(*engine_->store(), 0);
    EXPECT_TRUE(index) << index.error().display();
    return index.value_or(0);
  }

  graph::SchemaRegistry registry() {
    auto txn = engine_->store()->begin();
    auto r = graph::SchemaRegistry::load(txn, *engine_->store(), 0);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : graph::SchemaRegistry::seeded();
  }

  std::string count(const std::string& pattern) {
    auto r = engine_->execute(fmt::format("MATCH {} RETURN count(*) AS c", pattern), {});
    EXPECT_TRUE(r) << r.error().display();
    return r && r->rows.size() == 1 ? testing::texts(r->rows)[0] : "<error>";
  }

  // The statement is refused for the id space, and neither the log, the names nor the graph
  // changed.
  void expect_refused(const std::string& script, const types::ValueMap& params) {
    const uint64_t before = applied();
    const graph::SchemaRegistry names = registry();
    const std::string nodes = count("(n)");
    auto r = engine_->execute(script, params);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), kTooWide);
    EXPECT_EQ(applied(), before);
    EXPECT_EQ(registry().custom_labels(), names.custom_labels());
    EXPECT_EQ(registry().custom_etypes(), names.custom_etypes());
    EXPECT_EQ(count("(n)"), nodes);
  }

  void expect_written(const std::string& script, const types::ValueMap& params = {}) {
    const uint64_t before = applied();
    auto r = engine_->execute(script, params);
    ASSERT_TRUE(r) << script << ": " << r.error().display();
    EXPECT_GT(applied(), before) << script;
  }
};

TEST_F(IdSpace, NamesPastTheSpaceAreRefusedBeforeTheLogAndUseUpNoIds) {
  fresh();
  struct Flood {
    const char* name;
    std::string script;
    types::ValueMap params;
  };
  const std::vector<Flood> floods = {
      {"a node for each of 70,000 new labels", kNodePerLabel, labelled_rows(70'000, "L", 0)},
      {"one node with 70,000 new labels", "CREATE (n {uuid: $u}) SET n:$($labels)",
       label_list(70'000, "M", 900'000)},
      {"one new label past the space", kNodePerLabel, labelled_rows(kCustomIds + 1, "L", 0)},
  };
  for (const Flood& f : floods) {
    SCOPED_TRACE(f.name);
    expect_refused(f.script, f.params);
  }
  // Again: a refusal keeps nothing, so it uses up nothing.
  expect_refused(floods.front().script, floods.front().params);
  EXPECT_EQ(registry().next_custom_id(), 6u);

  // The whole space is there after the refusals: every id but the last as a label, the last as a
  // relationship type.
  expect_written(kNodePerLabel, labelled_rows(kCustomIds - 1, "L", 0));
  expect_written("CREATE (:L1 {uuid: $a})-[:LAST {uuid: $e}]->(:Entity {uuid: $b})",
                 {{"a", uuid_text(800'001)}, {"e", uuid_text(800'002)}, {"b", uuid_text(800'003)}});
  const graph::SchemaRegistry full = registry();
  EXPECT_EQ(full.label_id("L1"), 6u);
  EXPECT_EQ(full.label_id(fmt::format("L{}", kCustomIds - 1)), 65'534u);
  EXPECT_EQ(full.etype_id("LAST"), 65'535u);

  for (bool restarted : {false, true}) {
    SCOPED_TRACE(restarted ? "after a restart" : "before a restart");
    if (restarted) reopen();
    const int base = restarted ? 810'000 : 820'000;
    const types::ValueMap three = {
        {"a", uuid_text(base + 1)}, {"e", uuid_text(base + 2)}, {"b", uuid_text(base + 3)}};
    // A new name of either namespace, however it is written.
    expect_refused("CREATE (:Fresh {uuid: $a})", three);
    expect_refused(kNodePerLabel, labelled_rows(1, "Fresh", base));
    expect_refused("CREATE (:L1 {uuid: $a})-[:FRESH {uuid: $e}]->(:L2 {uuid: $b})", three);
    expect_refused("MERGE (n:Fresh {uuid: $a})", three);
    // The names the shard holds, the built-in ones, and property keys never seen before.
    types::ValueMap props;
    for (int k = 0; k < 1'000; ++k) props[fmt::format("key{}", k)] = types::Value(int64_t{k});
    expect_written("CREATE (:L7 {uuid: $a})-[:LAST {uuid: $e}]->(:Episodic {uuid: $b})", three);
    expect_written(kNodePerLabel, labelled_rows(1, "L", base + 10));
    expect_written("CREATE (n:L3 {uuid: $u}) SET n = $props, n.uuid = $u",
                   {{"u", uuid_text(base + 20)}, {"props", types::Value(props)}});
    const std::string written = restarted ? "2" : "1";
    EXPECT_EQ(count("(n:L7)-[:LAST]->(:Episodic)"), written);
    EXPECT_EQ(count("(n:L3) WHERE n.key999 = 999"), written);
    EXPECT_EQ(registry().next_custom_id(), 65'536u);
  }
}

// A chunked write commits chunk by chunk: the chunks whose names fit are kept, the chunk that
// needs an id past the space is refused before it is proposed, and the script fails with it.
TEST_F(IdSpace, AChunkedFloodKeepsTheChunksThatFit) {
  fresh();
  auto r = engine_->execute(
      "UNWIND $rows AS r CALL (r) { CREATE (n {uuid: r.u}) SET n:$(r.l) } IN TRANSACTIONS OF "
      "10000 ROWS",
      labelled_rows(70'000, "C", 0));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), kTooWide);
  EXPECT_EQ(count("(n)"), "60000");
  EXPECT_EQ(registry().label_id("C60000"), 60'005u);
  EXPECT_FALSE(registry().label_id("C60001"));
}

}  // namespace
}  // namespace kelvarin::exec
