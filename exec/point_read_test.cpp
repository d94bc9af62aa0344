// Point reads of read statements (the range-index seek and the created_at top k) take their
// records from the answers kept for the statement's snapshot. Every commit between two
// statements must show in the second, scopes must apply to shared records as to read ones, and
// a write script must keep reading through its own staged writes.
#include <gtest/gtest.h>

#include <functional>

#include "exec/ops.h"
#include "exec/testutil/pipeline_fixture.h"
#include "graph/expand_cache.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Rows = std::vector<std::string>;

class PointReadTest : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    for (uint8_t i = 1; i <= 4; ++i) add_node(at(i, "s" + std::to_string(i)));
  }
  // Node i, named "n<i>", created at i ms.
  v1::NodeRecord at(uint8_t i, std::string summary) {
    auto r = node(i, "n" + std::to_string(i), 1, int64_t{i} * 1000);
    r.set_summary(std::move(summary));
    return r;
  }
  Rows rows_as(std::string_view q, AclScope scope) {
    auto r = read(q, {}, {}, {}, std::move(scope));
    EXPECT_TRUE(r) << q << ": " << r.error().display();
    return r ? texts(r->rows) : Rows{"error"};
  }
};

constexpr const char* kSeek = "MATCH (n:Entity {name: 'n3'}) RETURN n.name, n.summary";
constexpr const char* kTopK =
    "MATCH (n:Entity) RETURN n.name, n.summary ORDER BY n.created_at DESC LIMIT 2";

TEST_F(PointReadTest, CommitsBetweenStatementsShow) {
  struct Step {
    const char* what;
    std::function<void()> change;
    Rows seek;
    Rows top_k;
  };
  const auto pack = [](v1::NodeRecord r) {
    auto tag = types::AclTag::pack(7).to_bytes();
    r.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
    return r;
  };
  const std::vector<Step> steps = {
      {"as stored", [] {}, {"'n3' 's3'"}, {"'n4' 's4'", "'n3' 's3'"}},
      {"read again", [] {}, {"'n3' 's3'"}, {"'n4' 's4'", "'n3' 's3'"}},
      {"summaries rewritten",
       [this] {
         add_node(at(3, "new3"));
         add_node(at(4, "new4"));
       },
       {"'n3' 'new3'"},
       {"'n4' 'new4'", "'n3' 'new3'"}},
      // Out of the default scope: the seek finds nothing, the top k moves one down.
      {"n3 in a pack", [&] { add_node(pack(at(3, "new3"))); }, {}, {"'n4' 'new4'", "'n2' 's2'"}},
      // The record gone while its index entries stay: read as absent.
      {"n4's record deleted",
       [this] { del(storage::Cf::g_node, storage::keys::node_key(kShard, U(4))); },
       {},
       {"'n2' 's2'", "'n1' 's1'"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    EXPECT_EQ(rows(kSeek), s.seek);
    EXPECT_EQ(rows(kTopK), s.top_k);
  }
  // The pack member is shared under a scope that admits it, and not under one that does not.
  EXPECT_EQ(rows_as(kSeek, AclScope::all()), Rows{"'n3' 'new3'"});
  EXPECT_EQ(rows_as(kTopK, AclScope::all()), (Rows{"'n3' 'new3'", "'n2' 's2'"}));
  EXPECT_EQ(rows(kSeek), Rows{});
}

// The registry of a statement's snapshot is kept per thread, so a statement at the same snapshot
// reads no schema row: every commit that changes the names must show in the next statement, and
// a statement at the same snapshot must give what the first gave. A node carries an id no name
// stands for until a schema change names it, renames it, or points the name elsewhere.
TEST_F(PointReadTest, SchemaChangesShowInTheNextStatement) {
  add_node(node(9, "custom", 6));
  const auto name_ids = [this](graph::NameIds labels) {
    return [this, labels] {
      v1::SchemaMap m;
      for (const auto& [name, id] : labels) (*m.mutable_labels())[name] = id;
      put_message(storage::Cf::s_meta, storage::keys::meta_key(kShard, 4), m);
    };
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    Rows person, place, labels;
  };
  const std::vector<Step> steps = {
      {"no name for the id", [] {}, {}, {}, {"[]"}},
      {"named Person", name_ids({{"Person", 6}}), {"'custom'"}, {}, {"['Person']"}},
      {"unchanged snapshot", [] {}, {"'custom'"}, {}, {"['Person']"}},
      {"renamed Place", name_ids({{"Place", 6}}), {}, {"'custom'"}, {"['Place']"}},
      {"Place on another id",
       name_ids({{"Place", 8}, {"Person", 6}}),
       {"'custom'"},
       {},
       {"['Person']"}},
      {"row deleted",
       [this] { del(storage::Cf::s_meta, storage::keys::meta_key(kShard, 4)); },
       {},
       {},
       {"[]"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    for (int twice = 0; twice < 2; ++twice) {
      EXPECT_EQ(rows("MATCH (n:Person) RETURN n.name"), s.person);
      EXPECT_EQ(rows("MATCH (n:Place) RETURN n.name"), s.place);
      EXPECT_EQ(rows("MATCH (n {name: 'custom'}) RETURN labels(n)"), s.labels);
    }
  }
}

// Once a statement finds the records of the newest items kept, its thread hands them out again
// from its own pins. Every commit must still show in the next statement, a scope must apply to
// pinned records as to kept ones, and rows handed out before the pins moved on to a newer
// snapshot must keep their records.
TEST_F(PointReadTest, PinnedRecordsFollowCommitsAndScopes) {
  const auto pack = [](v1::NodeRecord r) {
    auto tag = types::AclTag::pack(7).to_bytes();
    r.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
    return r;
  };
  struct Step {
    const char* what;
    std::function<void()> change;
    Rows non_pack, all;
  };
  const std::vector<Step> steps = {
      {"as stored", [] {}, {"'n4' 's4'", "'n3' 's3'"}, {"'n4' 's4'", "'n3' 's3'"}},
      {"n4 rewritten",
       [this] { add_node(at(4, "new4")); },
       {"'n4' 'new4'", "'n3' 's3'"},
       {"'n4' 'new4'", "'n3' 's3'"}},
      {"n4 in a pack",
       [&] { add_node(pack(at(4, "p4"))); },
       {"'n3' 's3'", "'n2' 's2'"},
       {"'n4' 'p4'", "'n3' 's3'"}},
      {"n3's record deleted",
       [this] { del(storage::Cf::g_node, storage::keys::node_key(kShard, U(3))); },
       {"'n2' 's2'", "'n1' 's1'"},
       {"'n4' 'p4'", "'n2' 's2'"}},
      {"a newer node",
       [this] { add_node(at(5, "s5")); },
       {"'n5' 's5'", "'n2' 's2'"},
       {"'n5' 's5'", "'n4' 'p4'"}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    s.change();
    // The first statement reads and keeps, the second finds the records kept, the rest find
    // them pinned; the scopes alternate over the same pins.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(rows_as(kTopK, AclScope::non_pack()), s.non_pack);
      EXPECT_EQ(rows_as(kTopK, AclScope::all()), s.all);
    }
  }

  constexpr const char* kNodes = "MATCH (n:Entity) RETURN n ORDER BY n.created_at DESC LIMIT 2";
  std::optional<ReadResult> held;
  for (int i = 0; i < 3; ++i) {
    auto r = read(kNodes);
    ASSERT_TRUE(r) << r.error().display();
    held = std::move(*r);
  }
  const Rows before = texts(held->rows);
  add_node(at(5, "changed"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(rows("MATCH (n:Entity) RETURN n.summary ORDER BY n.created_at DESC LIMIT 1"),
              Rows{"'changed'"});
  }
  EXPECT_EQ(texts(held->rows), before);
}

// Pins belong to one snapshot: a statement at an older snapshot held open meanwhile must read
// that snapshot's records, and must not disturb what the newer statements are handed.
TEST_F(PointReadTest, PinsNeverServeAnotherSnapshot) {
  auto older = store().begin();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows(kTopK), (Rows{"'n4' 's4'", "'n3' 's3'"}));
  add_node(at(4, "new4"));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rows(kTopK), (Rows{"'n4' 'new4'", "'n3' 's3'"}));
  auto summary_at = [this](tulmdb::Txn& txn) {
    auto registry = graph::SchemaRegistry::load(txn, store(), kShard);
    EXPECT_TRUE(registry);
    ExecContext ctx(store(), txn, kShard, *registry, {}, AclScope::all());
    const types::Uuid16 four = U(4);
    std::string held = "none";
    if (auto h = ctx.held_nodes_shared(std::span(&four, 1)); h[0]) {
      held = *h[0] ? (*h[0])->summary() : "absent";
    }
    auto loaded = ctx.load_node_shared(four);
    EXPECT_TRUE(loaded && *loaded);
    return held + " " + (loaded && *loaded ? (*loaded)->summary() : "?");
  };
  EXPECT_EQ(summary_at(older), "none s4");
  auto newer = store().begin();
  EXPECT_EQ(summary_at(newer), "new4 new4");
  EXPECT_EQ(summary_at(older), "none s4");
  EXPECT_EQ(rows(kTopK), (Rows{"'n4' 'new4'", "'n3' 's3'"}));
}

// A seek to one indexed value reads its entries 256 at a time and ends on an empty read, as a
// scan does, whatever the number of entries; a storage failure is the query's error.
TEST_F(PointReadTest, IndexSeeksReadTheirEntriesInChunks) {
  constexpr const char* kSame = "MATCH (n:Entity {name: 'same'}) RETURN n.uuid";
  const std::vector<std::pair<int, uint64_t>> cases = {{0, 1},   {1, 2},   {255, 2},
                                                       {256, 2}, {257, 3}, {512, 3}};
  int have = 0;
  for (const auto& [n, reads] : cases) {
    for (; have < n; ++have) {
      add_node(node_record(
          U(static_cast<uint8_t>(have % 256), static_cast<uint8_t>(0x40 + have / 256)), "same"));
    }
    for (AclScope scope : {AclScope::non_pack(), AclScope::all()}) {
      auto r = read(kSame, {}, {}, {}, scope);
      ASSERT_TRUE(r) << r.error().display();
      EXPECT_EQ(r->rows.size(), static_cast<size_t>(n));
      EXPECT_EQ(r->stats.chunk_reads, reads) << n << " entries";
      EXPECT_EQ(r->stats.rows_scanned, static_cast<uint64_t>(n));
      EXPECT_EQ(r->stats.records_loaded, static_cast<uint64_t>(n));
    }
  }
  EXPECT_EQ(rows("MATCH (n:Entity {name: 'n2'}) RETURN n.summary"), Rows{"'s2'"});
  damage_family(storage::Cf::x_range);
  auto r = read(kSame);
  ASSERT_FALSE(r) << r->rows.size() << " rows";
  EXPECT_EQ(r.error().kind(), ExecError::Kind::Graph) << r.error().display();
}

// A second statement at an unchanged snapshot is served from the kept answers.
TEST_F(PointReadTest, RepeatedStatementsAreServedFromKeptAnswers) {
  for (const char* q : {kSeek, kTopK}) {
    SCOPED_TRACE(q);
    const Rows first = rows(q);
    const uint64_t hits = graph::ExpandCache::shared().hits();
    EXPECT_EQ(rows(q), first);
    EXPECT_GT(graph::ExpandCache::shared().hits(), hits);
  }
}

// Statements at one snapshot take the index's head an earlier one read and go on into the index
// where they need more: longer and shorter k, a group of equal values across the kept end, a k
// past the index's end, a scope that hides some of the kept head, and a commit in between.
TEST_F(PointReadTest, LaterStatementsGoOnFromTheKeptHeadOfTheIndex) {
  add_node(node(5, "n5", 1, 4000));  // created when n4 was: one group, n4 first
  add_node(node(6, "n6", 1, 0));     // no index entry: the walk ends and the plain plan answers
  const auto top = [](int k) {
    return "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT " + std::to_string(k);
  };
  struct Step {
    int k;
    AclScope scope;
    Rows want;
  };
  const auto pack = AclScope::of_tags({types::AclTag::pack(7)});
  const std::vector<Step> steps = {
      {1, AclScope::non_pack(), {"'n4'"}},
      {3, AclScope::non_pack(), {"'n4'", "'n5'", "'n3'"}},
      {2, AclScope::non_pack(), {"'n4'", "'n5'"}},
      {5, AclScope::non_pack(), {"'n4'", "'n5'", "'n3'", "'n2'", "'n1'"}},
      {9, AclScope::non_pack(), {"'n4'", "'n5'", "'n3'", "'n2'", "'n1'", "'n6'"}},
      {9, AclScope::non_pack(), {"'n4'", "'n5'", "'n3'", "'n2'", "'n1'", "'n6'"}},
      {4, AclScope::non_pack(), {"'n4'", "'n5'", "'n3'", "'n2'"}},
      // Only pack members: none here, so the walk reads the whole index and the plain plan
      // answers with nothing.
      {2, pack, {}},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(::testing::Message() << "k " << s.k);
    EXPECT_EQ(rows_as(top(s.k), s.scope), s.want);
  }
  // A commit: the kept head belongs to the older snapshot, and n3 now sorts first.
  auto moved = at(3, "s3");
  moved.set_created_at_us(9000);
  add_node(moved);
  EXPECT_EQ(rows_as(top(2), AclScope::non_pack()), (Rows{"'n3'", "'n4'"}));
  EXPECT_EQ(rows_as(top(1), AclScope::non_pack()), (Rows{"'n3'"}));
}

// A stored record that does not decode is the statement's error on both paths, every time it
// is read: errors are never kept.
TEST_F(PointReadTest, UndecodableRecordsFailEveryRead) {
  put(storage::Cf::g_node, storage::keys::node_key(kShard, U(3)), std::string("\xff\xff", 2));
  put(storage::Cf::g_node, storage::keys::node_key(kShard, U(4)), std::string("\xff\xff", 2));
  for (const char* q : {kSeek, kTopK}) {
    for (int i = 0; i < 2; ++i) {
      auto r = read(q);
      EXPECT_FALSE(r) << q << " read " << i;
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
