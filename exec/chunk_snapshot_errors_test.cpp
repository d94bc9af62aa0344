// A chunk of CALL { ... } IN TRANSACTIONS reads, at its own snapshot, the stored record of every
// element it changed that the script's earlier statements had changed too, so that the script's
// pending record takes the chunk's change of it. A record it cannot read there (a damaged one)
// fails the script at that chunk with the read's error: it is not taken for an absent record,
// which would give the script's pending record the chunk's whole record in place of its change.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"
#include "storage/keys.h"

namespace kelvarin::exec {
namespace {

using testing::DirectApplier;
using testing::U;
using testing::US;
using types::Value;

// Applies through the real applier; once the first batch is in, the record the test names is
// damaged in the store, as a failing disk would leave it, before the next chunk's snapshot.
class DamageAfterFirstCommit final : public testing::ForwardingApplier {
 public:
  DamageAfterFirstCommit(DirectApplier& inner, std::function<void()> damage)
      : ForwardingApplier(inner), damage_(std::move(damage)) {}

  graph::apply::ApplyResult apply(v1::EffectsBatch batch) override {
    auto r = inner_.apply(std::move(batch));
    if (r && !damaged_) {
      damaged_ = true;
      damage_();
    }
    return r;
  }

 private:
  std::function<void()> damage_;
  bool damaged_ = false;
};

class ChunkSnapshotErrors : public testing::WriteFixture {
 protected:
  ExecResult<WriteOutcome> run(std::string_view script, const types::ValueMap& params,
                               std::function<void()> damage) {
    auto st = cypher::parse_script(script);
    EXPECT_TRUE(st) << st.error().display();
    auto plans = cypher::lower(*st);
    EXPECT_TRUE(plans) << plans.error().display();
    DamageAfterFirstCommit applier(*applier_, std::move(damage));
    return execute_write(store(), kShard, *plans, params, "damaged-run", applier, nullptr);
  }
};

TEST_F(ChunkSnapshotErrors, AnUnreadableStoredRecordFailsTheChunk) {
  write_ok(
      "CREATE (a:Entity {uuid: $a, name: 'alice'})-[:R {uuid: $r, fact: 'ab'}]->"
      "(b:Entity {uuid: $b, name: 'bob'})",
      {{"a", Value(US(1))}, {"b", Value(US(2))}, {"r", Value(US(3))}});
  const types::ValueMap params = {{"a", Value(US(1))}, {"r", Value(US(3))}};
  struct Case {
    const char* what;
    const char* script;
    storage::Cf family;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"node",
       "MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1, 2] AS i CALL (i) { MATCH (a {uuid: $a}) SET "
       "a.k = i } IN TRANSACTIONS OF 1 ROWS",
       storage::Cf::g_node, storage::keys::node_key(kShard, U(1))},
      {"relationship",
       "MATCH ()-[r {uuid: $r}]->() SET r.x = 1; UNWIND [1, 2] AS i CALL (i) { MATCH ()-[r "
       "{uuid: $r}]->() SET r.k = i } IN TRANSACTIONS OF 1 ROWS",
       storage::Cf::g_edge, storage::keys::edge_key(kShard, U(3))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto txn = store().begin();
    auto kept = txn.get(store().cf(c.family), c.key);
    ASSERT_TRUE(kept);
    const std::string good(kept->data(), kept->size());
    applier_->clear_batches();

    auto r = run(c.script, params, [&] { put(c.family, c.key, std::string(12, '\xff')); });
    ASSERT_FALSE(r) << "a chunk over a record it could not read succeeded";
    EXPECT_EQ(r.error().kind(), ExecError::Kind::Graph) << r.error().display();
    // The first chunk committed; nothing was submitted after the chunk that failed to read.
    EXPECT_EQ(applier_->batches().size(), 1u);

    put(c.family, c.key, good);
  }
}

}  // namespace
}  // namespace kelvarin::exec
