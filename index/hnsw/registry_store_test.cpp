#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "index/hnsw/registry.h"
#include "index/hnsw/testutil/vector_store.h"

namespace kelvarin::index::hnsw {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using types::AclTag;

uint32_t number(const Uuid16& u) {
  const auto& b = u.bytes();
  return uint32_t{b[14]} << 8 | b[15];
}

class Registry : public VectorStore {
 protected:
  // What the shard's kind 0 answers each query with (the numbers of the uuids found, or the error),
  // one line per query, for comparing one registry with another.
  static std::string answers_of(HnswRegistry& reg,
                                const std::vector<std::vector<float>>& queries) {
    std::string out;
    for (const auto& q : queries) {
      auto r = reg.search_filtered(kShard, 0, q, 50, 50, reg.allowed_all(kShard, 0));
      out += fmt::format("query of {}:", q.size());
      if (!r) {
        out += " " + r.error().display();
      } else {
        for (const ScoredUuid& hit : *r) out += fmt::format(" {}", number(hit.uuid));
      }
      out += "\n";
    }
    return out;
  }
  void SetUp() override {
    VectorStore::SetUp();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override { (void)::testing::internal::GetCapturedStderr(); }
  // Standard error written since the last call.
  std::string stderr_text() {
    std::string s = ::testing::internal::GetCapturedStderr();
    ::testing::internal::CaptureStderr();
    return s;
  }

  // A new empty store in place of the fixture's.
  void open_fresh() {
    store_.reset();
    auto s = storage::Store::open(dir_.sub(fmt::format("fresh{}", ++fresh_)),
                                  storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    ASSERT_TRUE(s) << s.error().display();
    store_ = *s;
  }
  int fresh_ = 0;

  void maintain(HnswRegistry& reg, uint64_t applied) {
    auto r = reg.maintain_after_commit(store(), kShard, applied);
    ASSERT_TRUE(r.has_value()) << r.error().display();
  }
  std::optional<uint32_t> current(HnswRegistry& reg, const Uuid16& u, uint8_t kind = 0) {
    IndexHandle h = reg.index(kShard, kind);
    std::shared_lock lock(h->mu);
    auto it = h->value.ids.by_uuid.find(u);
    if (it == h->value.ids.by_uuid.end() || h->value.ids.entries[it->second].tombstoned) {
      return std::nullopt;
    }
    return it->second;
  }
  Roaring tagged(HnswRegistry& reg, const AclTag& tag) {
    BitmapsHandle h = reg.bitmaps(kShard, 0);
    std::shared_lock lock(h->mu);
    const Roaring* b = h->value.bitmap(tag);
    return b ? *b : Roaring();
  }
};

TEST_F(Registry, FoldsTheLogIntoIndexAndBitmaps) {
  HnswRegistry reg;
  const AclTag g1 = AclTag::group(1), g2 = AclTag::group(2), pack = AclTag::pack(9);
  put_node(uid(1), g1);
  put_node(uid(2), pack);
  apply_insert(1, 0, 0, uid(1), vec_of(1, kDim));
  apply_insert(1, 1, 0, uid(2), vec_of(2, kDim));
  apply_insert(1, 2, 0, uid(3), vec_of(3, kDim));  // no record: in no bitmap
  // More live ids without records, so that two tombstones stay below the rebuild ratio.
  for (uint16_t n = 10; n < 20; ++n) apply_insert(1, n, 0, uid(n), vec_of(n, kDim));
  maintain(reg, 1);
  EXPECT_EQ(reg.watermark(kShard), 1u);
  EXPECT_EQ(reg.allowed_all(kShard, 0), Roaring::bitmapOf(2, 0, 1));
  EXPECT_EQ(reg.allowed_non_pack(kShard, 0), Roaring::bitmapOf(1, 0));

  // A re-inserted uuid moves from its old id to the new one, under the record's current tag.
  put_node(uid(1), g2);
  apply_insert(2, 0, 0, uid(1), vec_of(11, kDim));
  // An insertion whose vector was deleted later is skipped; the deletion finds nothing.
  apply_insert(3, 0, 0, uid(4), vec_of(4, kDim));
  apply_delete(3, 1, 0, uid(4));
  apply_delete(3, 2, 0, uid(2));
  maintain(reg, 3);
  EXPECT_EQ(current(reg, uid(1)), 13u);
  EXPECT_TRUE(tagged(reg, g1).isEmpty());
  EXPECT_EQ(tagged(reg, g2), Roaring::bitmapOf(1, 13));
  EXPECT_EQ(current(reg, uid(4)), std::nullopt);
  EXPECT_EQ(current(reg, uid(2)), std::nullopt);
  EXPECT_TRUE(tagged(reg, pack).isEmpty());
  EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{kShard, 0, 14, 12}}));

  // At or below the watermark nothing is read: an unreadable entry there goes unnoticed.
  put(Cf::v_log, keys::vlog_key(kShard, 3, 9), "\xff");
  maintain(reg, 3);
  maintain(reg, 2);
  EXPECT_EQ(reg.skipped_ops(), 0u);
  // A commit without vector operations only raises the watermark.
  maintain(reg, 10);
  EXPECT_EQ(reg.watermark(kShard), 10u);
}

// An operation that can never apply is skipped with a counted diagnostic; the operations after it
// are applied and the watermark moves on, so the shard's index is not frozen.
TEST_F(Registry, AnOperationThatAlwaysFailsIsSkipped) {
  HnswRegistry reg;
  // The uuid given a vector of another dimension sorts after the others: the first stored vector
  // in key order sets the kind's dimension, and it stays the one of the index.
  put_node(uid(150), AclTag::group(1));
  apply_insert(1, 0, 0, uid(150), vec_of(1, kDim));
  // Enough live ids that the tombstones below trigger no rebuild.
  for (uint16_t n = 100; n < 110; ++n) apply_insert(1, n, 0, uid(n), vec_of(n, kDim));
  maintain(reg, 1);
  ASSERT_EQ(current(reg, uid(150)), 0u);

  put(Cf::v_log, keys::vlog_key(kShard, 2, 0), "\xff");     // does not decode
  apply_insert(2, 1, 0, uid(150), vec_of(5, kDim + 3));     // another dimension
  apply_insert(2, 2, 0, uid(6), {});                        // empty vector
  put(Cf::v_vec, keys::vec_key(kShard, 0, uid(7)), "abc");  // not whole floats
  put_op(2, 3, 0, uid(7), false);
  apply_insert(2, 4, 0, uid(8), vec_of(8, kDim));  // fine
  stderr_text();
  maintain(reg, 2);
  const std::string err = stderr_text();
  EXPECT_EQ(reg.skipped_ops(), 4u);
  EXPECT_NE(err.find("hnsw maintain: shard 7 skipped v_log operation at applied_index 2 (hnsw: "
                     "vector dimensionality 11 != index 8); 2 skipped so far"),
            std::string::npos)
      << err;
  EXPECT_EQ(reg.watermark(kShard), 2u);
  EXPECT_NE(current(reg, uid(8)), std::nullopt);
  // The uuid whose stored vector is unusable has no live vector and is in no bitmap.
  EXPECT_EQ(current(reg, uid(150)), std::nullopt);
  EXPECT_TRUE(reg.allowed_all(kShard, 0).isEmpty());

  // The next commit goes on from there instead of failing on the same entries.
  apply_insert(3, 0, 0, uid(9), vec_of(9, kDim));
  maintain(reg, 3);
  EXPECT_EQ(reg.skipped_ops(), 4u);
  EXPECT_NE(current(reg, uid(9)), std::nullopt);
}

// Vectors of several dimensions in one kind: an index kept up from the log, one persisted after
// every batch and hydrated by a restart, and a cold build of the same stored vectors must answer
// every query alike, whichever vector the log met first. The kind's dimension is that of its
// first stored vector in key order.
TEST_F(Registry, EveryRouteGivesAKindTheDimensionOfItsStoredVectors) {
  struct Op {
    uint64_t applied;
    uint32_t n;
    uint32_t dim;  // 0: the vector is deleted
  };
  struct Case {
    const char* name;
    std::vector<Op> ops;
  };
  const std::vector<Case> cases = {
      {"a uuid that sorts later comes first in the log",
       {{1, 9, 3}, {2, 1, 4}, {3, 5, 4}, {3, 12, 3}}},
      {"the vector that came first is deleted", {{1, 1, 3}, {2, 1, 0}, {2, 6, 4}, {3, 7, 4}}},
      {"the first in key order changes its dimension", {{1, 2, 3}, {1, 8, 3}, {2, 2, 5}}},
      {"every vector has one dimension", {{1, 3, 4}, {2, 4, 4}, {2, 3, 0}, {3, 11, 4}}},
      {"the first in key order is deleted, the next has another dimension",
       {{1, 2, 3}, {1, 5, 4}, {1, 8, 3}, {2, 2, 0}, {3, 9, 3}}},
      {"a uuid before the first comes, then goes",
       {{1, 5, 3}, {1, 8, 3}, {2, 2, 4}, {3, 9, 3}, {4, 2, 0}}},
      {"the first in key order changes its dimension and back",
       {{1, 2, 3}, {1, 8, 3}, {2, 2, 5}, {3, 2, 3}, {4, 1, 5}, {5, 1, 0}}},
  };
  const std::vector<std::vector<float>> queries = {
      {1, 0.5f, -1}, {1, 0.5f, -1, 2}, {0.5f, 1, 1, -1, 2}};
  auto answers = [&](HnswRegistry& reg) { return answers_of(reg, queries); };
  const PersistPolicy every_batch{0, 0, std::chrono::seconds(3600)};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    HnswRegistry kept, persisted;
    persisted.enable_persistence(every_batch);
    uint16_t seq = 0;
    for (size_t i = 0; i < c.ops.size(); ++i) {
      const Op& op = c.ops[i];
      put_node(uid(op.n), AclTag::group(1));
      if (op.dim == 0) {
        apply_delete(op.applied, seq++, 0, uid(op.n));
      } else {
        apply_insert(op.applied, seq++, 0, uid(op.n), vec_of(op.n, op.dim));
      }
      if (i + 1 == c.ops.size() || c.ops[i + 1].applied != op.applied) {
        maintain(kept, op.applied);
        maintain(persisted, op.applied);
        seq = 0;
      }
    }
    HnswRegistry cold, restarted;
    restarted.enable_persistence(every_batch);
    ASSERT_TRUE(cold.hydrate_shard(store(), kShard));
    ASSERT_TRUE(restarted.hydrate_shard(store(), kShard));
    const std::string want = answers(cold);
    EXPECT_EQ(answers(kept), want) << "kept up from the log";
    EXPECT_EQ(answers(persisted), want) << "kept up and persisted";
    EXPECT_EQ(answers(restarted), want) << "hydrated from the persisted graph";
  }
}

// The first vector in key order going from one dimension to another and back: each change
// gives the kind the index of the other dimension, which a fold keeps up meanwhile, rather than
// a cold build of every stored vector at every change. The answers stay those of a cold build.
TEST_F(Registry, ADimensionGoingBackAndForthReusesTheIndexOfEach) {
  constexpr uint32_t kOther = kDim + 3;
  const std::vector<std::vector<float>> queries = {vec_of(7001, kDim), vec_of(7002, kOther)};
  auto answers = [&](HnswRegistry& reg) { return answers_of(reg, queries); };
  HnswRegistry reg;
  // Enough vectors that the tombstones of the changes below trigger no rebuild.
  for (uint32_t n = 1; n < 120; ++n) {
    put_node(uid(n), AclTag::group(1));
    apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), vec_of(n, kDim));
  }
  maintain(reg, 1);
  std::string cold_builds;
  for (uint32_t change = 0; change < 8; ++change) {
    SCOPED_TRACE(change);
    const uint64_t a = 2 + change;
    // uuid 1 sorts first: its dimension is the kind's. Each commit also brings a vector of each
    // dimension, and deletes one, which the index put aside must take in or drop.
    put_node(uid(100 + change), AclTag::group(1));
    put_node(uid(200 + change), AclTag::group(2));
    apply_insert(a, 0, 0, uid(1), vec_of(50 + change, change % 2 == 0 ? kOther : kDim));
    apply_insert(a, 1, 0, uid(100 + change), vec_of(100 + change, kDim));
    apply_insert(a, 2, 0, uid(200 + change), vec_of(200 + change, kOther));
    apply_delete(a, 3, 0, uid(10 + change));
    stderr_text();
    maintain(reg, a);
    // The first change cold-builds the other dimension, leaving out the vectors of the first.
    if (change > 0) cold_builds += stderr_text();
    HnswRegistry cold;
    ASSERT_TRUE(cold.hydrate_shard(store(), kShard));
    EXPECT_EQ(answers(reg), answers(cold));
  }
  EXPECT_EQ(cold_builds.find("hnsw cold build"), std::string::npos) << cold_builds;
}

TEST_F(Registry, RebuildsWhenTombstonesExceedAFifthOfTheLiveIds) {
  HnswRegistry reg;
  for (uint32_t n = 0; n < 120; ++n)
    apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), vec_of(n, kDim));
  maintain(reg, 1);
  for (uint32_t n = 0; n < 20; ++n) apply_delete(2, static_cast<uint16_t>(n), 0, uid(n));
  maintain(reg, 2);
  EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{kShard, 0, 120, 100}}));
  apply_delete(3, 0, 0, uid(20));
  maintain(reg, 3);
  EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{kShard, 0, 99, 99}}));
  IndexHandle h = reg.index(kShard, 0);
  std::shared_lock lock(h->mu);
  EXPECT_TRUE(h->value.full_persist_pending);
}

// The uuids of the k stored vectors under `prefix` (one shard and kind) nearest to the query, by
// an exact scan.
std::vector<Uuid16> exact_nearest(const storage::Store& store, const std::string& prefix,
                                  const std::vector<float>& q, size_t k) {
  std::vector<std::pair<double, Uuid16>> all;
  auto txn = store.begin();
  auto it = txn.new_iterator(store.cf(Cf::v_vec));
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    auto v = decode_f32s(it.value(), "v_vec f32 blob");
    if (!v || v->size() != q.size()) continue;
    double ab = 0, a2 = 0, b2 = 0;
    for (size_t i = 0; i < q.size(); ++i) {
      ab += double{q[i]} * (*v)[i];
      a2 += double{q[i]} * q[i];
      b2 += double{(*v)[i]} * (*v)[i];
    }
    Uuid16::Bytes b;
    std::memcpy(b.data(), it.key().data() + prefix.size(), b.size());
    all.emplace_back(-ab / std::sqrt(a2 * b2), Uuid16(b));
  }
  std::sort(all.begin(), all.end());
  std::vector<Uuid16> out;
  for (size_t i = 0; i < std::min(k, all.size()); ++i) out.push_back(all[i].second);
  return out;
}

// Re-setting vectors in one batch: an insertion reads the row as it stands after the batch, so
// every re-set of a uuid but its last one would add a dead node to the graph, at the full cost of
// an insertion. The index ends with one node per live vector plus the superseded ids of the uuids
// that had one before, and searches through the graph find the exact nearest stored vectors.
TEST_F(Registry, ReSetsInOneBatchAddOneNodePerUuid) {
  // Fewer re-sets than a fifth of the live ids: no tombstone rebuild hides the dead nodes.
  constexpr uint32_t kLive = 300, kReSets = 50;
  struct Case {
    const char* name;
    std::vector<uint32_t> reset;  // uuids re-set in turn, kReSets times in all
    bool delete_last = false;     // the batch ends by deleting the first of them
    uint64_t nodes, live;
  };
  const std::vector<Case> cases = {
      {"one uuid", {7}, false, kLive + 1, kLive},
      {"two uuids in turn, one new", {7, 5000}, false, kLive + 2, kLive + 1},
      {"re-set, then deleted", {7}, true, kLive, kLive - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    HnswRegistry reg;
    for (uint32_t n = 0; n < kLive; ++n) {
      apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), vec_of(n, kDim));
    }
    maintain(reg, 1);
    uint16_t seq = 0;
    for (uint32_t i = 0; i < kReSets; ++i) {
      const uint32_t n = c.reset[i % c.reset.size()];
      apply_insert(2, seq++, 0, uid(n), vec_of(100000 + i, kDim));
    }
    if (c.delete_last) apply_delete(2, seq++, 0, uid(c.reset[0]));
    maintain(reg, 2);
    EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{kShard, 0, c.nodes, c.live}}));

    Roaring all;
    {
      IndexHandle h = reg.index(kShard, 0);
      std::shared_lock lock(h->mu);
      for (uint32_t id = 0; id < h->value.ids.node_count(); ++id) all.add(id);
    }
    for (uint32_t q = 0; q < 20; ++q) {
      const std::vector<float> query = vec_of(900000 + q, kDim);
      auto r = reg.search_filtered(kShard, 0, query, 10, 100, all);
      ASSERT_TRUE(r);
      std::vector<Uuid16> got;
      for (const ScoredUuid& hit : *r) got.push_back(hit.uuid);
      EXPECT_EQ(got, exact_nearest(store(), keys::vec_prefix(kShard, 0), query, 10))
          << "query " << q;
    }
  }
}

// A vector set again to the value it has changes nothing the index holds: no new id, no
// tombstone. The id is still filed under the tag the record carries then.
TEST_F(Registry, ReSettingAVectorToItsValueAddsNoNode) {
  HnswRegistry reg;
  for (uint32_t n = 0; n < 300; ++n) {
    put_node(uid(n), AclTag::group(1));
    apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), vec_of(n, kDim));
  }
  maintain(reg, 1);
  const std::optional<uint32_t> id = current(reg, uid(7));
  ASSERT_TRUE(id);
  // Fewer than a fifth of the live ids: without the check no tombstone rebuild hides the nodes.
  for (uint64_t a = 2; a < 50; ++a) {
    apply_insert(a, 0, 0, uid(7), vec_of(7, kDim));
    maintain(reg, a);
  }
  EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{kShard, 0, 300, 300}}));
  EXPECT_EQ(current(reg, uid(7)), id);

  put_node(uid(7), AclTag::group(2));
  apply_insert(50, 0, 0, uid(7), vec_of(7, kDim));
  maintain(reg, 50);
  EXPECT_EQ(tagged(reg, AclTag::group(2)), Roaring::bitmapOf(1, *id));
  EXPECT_FALSE(tagged(reg, AclTag::group(1)).contains(*id));
}

// The cosine does not depend on a vector's length: stored vectors and queries scaled by powers of
// two, up to ones whose squares overflow single precision, are found in the order, and with the
// scores, of the same vectors unscaled.
TEST_F(Registry, HugeVectorsRankByTheirDirections) {
  const float big = std::ldexp(1.0f, 100), bigger = std::ldexp(1.0f, 126);
  struct Case {
    const char* name;
    std::vector<float> scales;  // vector n is scaled by scales[n % size]
    float query_scale;
  };
  const Case cases[] = {
      {"all huge", {big}, 1},
      {"huge query", {1}, std::ldexp(1.0f, 110)},
      {"mixed", {1, big, bigger, std::ldexp(1.0f, 64)}, 1},
      {"mixed, huge query", {1, big, bigger}, bigger},
  };
  std::vector<std::vector<float>> queries;
  for (uint32_t q = 0; q < 20; ++q) queries.push_back(vec_of(10'000 + q, kDim));
  auto answers = [&](const std::vector<float>& scales, float query_scale) {
    open_fresh();
    HnswRegistry reg;
    for (uint32_t n = 0; n < 400; ++n) {
      std::vector<float> v = vec_of(n, kDim);
      for (float& x : v) x *= scales[n % scales.size()];
      put_node(uid(n), AclTag::group(1));
      apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), v);
    }
    maintain(reg, 1);
    std::string out;
    for (std::vector<float> q : queries) {
      for (float& x : q) x *= query_scale;
      auto r = reg.search_filtered(kShard, 0, q, 10, 50, reg.allowed_all(kShard, 0));
      if (!r) return r.error().display();
      for (const ScoredUuid& hit : *r) out += fmt::format(" {}:{}", number(hit.uuid), hit.score);
      out += "\n";
    }
    return out;
  };
  const std::string want = answers({1}, 1);
  ASSERT_EQ(want.find("nan"), std::string::npos);
  for (const Case& c : cases) EXPECT_EQ(answers(c.scales, c.query_scale), want) << c.name;
}

// The tombstone rebuild builds from the live vectors in memory: it must give the index, and the
// bitmaps, that a cold build of the stored vectors gives.
TEST_F(Registry, ATombstoneRebuildIsTheColdBuildOfTheStoredVectors) {
  struct Case {
    const char* name;
    uint32_t dim;  // of the 30 vectors given to uuids 20..49 at the second commit
    bool deleted;  // the 30 vectors are deleted instead
  };
  const std::vector<Case> cases = {
      {"deletions", 0, true},
      {"re-sets", kDim, false},
      {"re-sets to another dimension, stored after the first", kDim + 2, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    HnswRegistry reg;
    for (uint32_t n = 0; n < 120; ++n) {
      put_node(uid(n), AclTag::group(n % 3));
      apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), vec_of(n, kDim));
    }
    maintain(reg, 1);
    for (uint32_t n = 20; n < 50; ++n) {
      if (c.deleted) {
        apply_delete(2, static_cast<uint16_t>(n), 0, uid(n));
      } else {
        apply_insert(2, static_cast<uint16_t>(n), 0, uid(n), vec_of(1000 + n, c.dim));
      }
    }
    maintain(reg, 2);
    auto cold = bulk_build_from_vvec(store(), kShard, 0);
    ASSERT_TRUE(cold);
    auto cold_bits = registry::rebuild_bitmaps(store(), kShard, 0, cold->ids.entries);
    ASSERT_TRUE(cold_bits);
    IndexHandle h = reg.index(kShard, 0);
    BitmapsHandle b = reg.bitmaps(kShard, 0);
    std::shared_lock lock(h->mu);
    std::shared_lock bits(b->mu);
    EXPECT_EQ(h->value.ids.node_count(), h->value.ids.live_count()) << "no rebuild";
    EXPECT_TRUE(same_index(h->value, *cold));
    EXPECT_EQ(h->value.level_state, cold->level_state);
    EXPECT_EQ(h->value.dirty, cold->dirty);
    EXPECT_TRUE(h->value.full_persist_pending);
    EXPECT_EQ(b->value.by_tag, cold_bits->by_tag);
    EXPECT_EQ(b->value.tag_of, cold_bits->tag_of);
  }
}

// A sweep holds the shard's persists back until a hydration that starts after it. When its
// commit fails, or the rebuild after it fails, no such hydration comes by itself: the next
// maintenance hydrates, so that persists go on and the index loses what the sweep removed. A
// hydration that fails there again is retried after a while, the fold going on meanwhile.
TEST_F(Registry, PersistsGoOnAfterASweepWithoutItsRebuild) {
  struct Case {
    const char* name;
    bool rows_swept;     // the sweep commits: uuid 3's vector goes without a log entry
    bool rebuild_fails;  // the rebuild after the sweep runs over a record that does not decode
    bool fails_again;    // the record is written anew only after the next maintenance
  };
  const std::vector<Case> cases = {
      {"the sweeping commit failed", false, false, false},
      {"the rebuild after the sweep failed", true, true, false},
      {"the rebuild fails again at the next maintenance", true, true, true},
  };
  auto header_watermark = [&]() -> uint64_t {
    auto txn = store().begin();
    auto raw = txn.get(store().cf(Cf::v_hnsw), keys::vhnsw_key(kShard, 0, kHeaderRow, {}));
    if (!raw) return 0;
    auto h = decode_header(*raw);
    return h ? h->watermark : 0;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    open_fresh();
    HnswRegistry::Clock::time_point clock = HnswRegistry::Clock::now();
    HnswRegistry reg;
    reg.with_clock([&] { return clock; });
    reg.enable_persistence(PersistPolicy{0, 0, std::chrono::seconds(0)});
    for (uint32_t n = 0; n < 10; ++n) {
      put_node(uid(n), AclTag::group(1));
      apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), vec_of(n, kDim));
    }
    maintain(reg, 1);  // hydrates: the store's applied index is reached already
    apply_insert(2, 0, 0, uid(10), vec_of(10, kDim));
    maintain(reg, 2);
    ASSERT_EQ(header_watermark(), 2u);

    reg.sweep_begins(kShard);
    if (c.rows_swept) del_vec(0, uid(3));
    reg.sweep_ends(kShard);
    if (c.rebuild_fails) {
      put(Cf::g_node, keys::node_key(kShard, uid(5)), "\xff");
      EXPECT_FALSE(reg.hydrate_shard(store(), kShard));
    }
    uint64_t a = 3;
    if (c.fails_again) {
      apply_insert(a, 0, 0, uid(100 + static_cast<uint32_t>(a)), vec_of(100 + a, kDim));
      maintain(reg, a);
      EXPECT_LT(header_watermark(), a) << "persisted from an index that may hold swept vectors";
      EXPECT_NE(current(reg, uid(100 + static_cast<uint32_t>(a))), std::nullopt);
      ++a;
      clock += std::chrono::seconds(2);
    }
    if (c.rebuild_fails) put_node(uid(5), AclTag::group(1));  // a later batch writes it anew
    for (int i = 0; i < 2; ++i, ++a) {
      apply_insert(a, 0, 0, uid(100 + static_cast<uint32_t>(a)), vec_of(100 + a, kDim));
      maintain(reg, a);
    }
    EXPECT_EQ(header_watermark(), a - 1);
    EXPECT_EQ(current(reg, uid(3)).has_value(), !c.rows_swept);
    EXPECT_NE(current(reg, uid(100 + static_cast<uint32_t>(a - 1))), std::nullopt);
  }
}

// A snapshot install replaces the stored rows without logging an operation for them, and the
// index is hydrated from what is stored then. What the folds after it learn of the kind's first
// stored vector must be learnt from those rows too, not from the rows before the install: here the
// install takes away the first vector, and a later vector of another dimension comes first.
TEST_F(Registry, FoldsAfterAHydrationJudgeTheDimensionByTheRowsStoredThen) {
  HnswRegistry reg;
  put_node(uid(1), AclTag::group(1));
  apply_insert(1, 0, 0, uid(1), vec_of(1, 3));
  maintain(reg, 1);
  // The install: other rows, a later applied index, then the hydration.
  del_vec(0, uid(1));
  put_node(uid(5), AclTag::group(1));
  put_vec(0, uid(5), vec_of(5, 3));
  set_applied(10);
  ASSERT_TRUE(reg.hydrate_shard(store(), kShard));
  put_node(uid(2), AclTag::group(1));
  apply_insert(11, 0, 0, uid(2), vec_of(2, 4));
  maintain(reg, 11);

  HnswRegistry cold;
  ASSERT_TRUE(cold.hydrate_shard(store(), kShard));
  EXPECT_EQ(reg.index_sizes(), cold.index_sizes());
  const std::vector<float> q = vec_of(9, 4);
  auto want = cold.search_filtered(kShard, 0, q, 5, 50, cold.allowed_all(kShard, 0));
  ASSERT_TRUE(want) << want.error().display();
  auto got = reg.search_filtered(kShard, 0, q, 5, 50, reg.allowed_all(kShard, 0));
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->size(), want->size());
  for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ((*got)[i].uuid, (*want)[i].uuid);
}

TEST_F(Registry, PersistedIndexHydratesIntoANewRegistry) {
  PersistPolicy policy;
  policy.dirty_fraction = 0;
  policy.min_dirty_rows = 1;  // every commit with a dirty row persists
  HnswRegistry reg;
  reg.enable_persistence(policy);
  ASSERT_TRUE(reg.hydrate_shard(store(), kShard).has_value());  // an empty shard
  for (uint32_t n = 0; n < 50; ++n) {
    put_node(uid(n), AclTag::group(n % 3));
    apply_insert(1, static_cast<uint16_t>(n), 0, uid(n), vec_of(n, kDim));
  }
  maintain(reg, 1);
  EXPECT_NE(stderr_text().find("hnsw persist: shard 7 vkind 0 — "), std::string::npos);
  // A deletion persisted too: the next hydration must still use the persisted graph.
  apply_delete(2, 0, 0, uid(4));
  maintain(reg, 2);
  EXPECT_NE(stderr_text().find("hnsw persist: shard 7 vkind 0 — "), std::string::npos);
  // A deletion and a re-insertion the rows do not hold yet: the persisted rows describe the ids
  // as live and current, while v_vec no longer has (or has another) vector for them.
  policy.min_dirty_rows = 1000;
  reg.enable_persistence(policy);
  apply_delete(3, 0, 0, uid(5));
  apply_insert(3, 1, 0, uid(6), vec_of(600, kDim));
  maintain(reg, 3);
  EXPECT_EQ(stderr_text().find("hnsw persist"), std::string::npos);
  // A tail the rows do not hold yet: folded by replay at hydration.
  apply_insert(4, 0, 0, uid(60), vec_of(60, kDim));

  HnswRegistry fresh;
  fresh.enable_persistence(policy);
  stderr_text();
  ASSERT_TRUE(fresh.hydrate_shard(store(), kShard).has_value());
  const std::string err = stderr_text();
  EXPECT_EQ(err.find("unusable"), std::string::npos) << err;
  EXPECT_NE(err.find("hnsw hydrate: shard 7 vkind 0 — 52 node(s) ready"), std::string::npos) << err;
  EXPECT_EQ(fresh.watermark(kShard), 4u);
  maintain(reg, 4);
  {
    IndexHandle a = reg.index(kShard, 0), b = fresh.index(kShard, 0);
    std::shared_lock la(a->mu), lb(b->mu);
    // The loaded index draws levels from the generator's first state again, so only the graph's
    // links may differ from the index that never restarted.
    EXPECT_EQ(a->value.ids.entries, b->value.ids.entries);
    EXPECT_EQ(a->value.ids.by_uuid, b->value.ids.by_uuid);
    ASSERT_TRUE(a->value.graph && b->value.graph);
    for (uint32_t id = 0; id < a->value.ids.node_count(); ++id) {
      const auto va = a->value.graph->vector(id), vb = b->value.graph->vector(id);
      EXPECT_TRUE(std::equal(va.begin(), va.end(), vb.begin(), vb.end())) << id;
    }
  }
  EXPECT_EQ(reg.allowed_all(kShard, 0), fresh.allowed_all(kShard, 0));
}

// Rows are written when enough are dirty, or when operations waited out the longest interval;
// a commit without operations after a persist writes nothing however long it waited.
TEST_F(Registry, PersistsOnDirtyRowsOrAfterTheLongestWait) {
  auto t = HnswRegistry::Clock::time_point{} + std::chrono::hours(1);
  HnswRegistry reg;
  reg.with_clock([&] { return t; });
  PersistPolicy policy;
  policy.min_dirty_rows = 1000;
  reg.enable_persistence(policy);
  ASSERT_TRUE(reg.hydrate_shard(store(), kShard).has_value());
  for (uint16_t n = 0; n < 10; ++n) apply_insert(1, n, 0, uid(n), vec_of(n, kDim));
  stderr_text();
  maintain(reg, 1);  // 10 dirty rows, below 1000, and no wait yet
  EXPECT_EQ(stderr_text().find("hnsw persist"), std::string::npos);
  t += std::chrono::seconds(119);
  maintain(reg, 2);  // no operations; the ten of the last commit still wait
  EXPECT_EQ(stderr_text().find("hnsw persist"), std::string::npos);
  t += std::chrono::seconds(1);
  maintain(reg, 3);
  const std::string err = stderr_text();
  EXPECT_NE(err.find("hnsw persist: shard 7 vkind 0 — "), std::string::npos) << err;
  EXPECT_NE(err.find("at applied_index 3 (10 node(s) live)"), std::string::npos) << err;
  t += std::chrono::seconds(500);
  maintain(reg, 4);
  EXPECT_EQ(stderr_text().find("hnsw persist"), std::string::npos);
  auto loaded = load(store(), kShard, 0);
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(loaded->second, 3u);
}

TEST_F(Registry, UnusablePersistedGraphIsColdBuilt) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"watermark ahead", [&] { set_applied(1); }, "v_hnsw watermark ahead of applied index"},
      {"dimension changed",
       [&] {
         for (uint32_t n = 0; n < 10; ++n) put_vec(0, uid(n), vec_of(n, kDim + 1));
       },
       "v_hnsw vec dim"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hnsw index;
    for (uint32_t n = 0; n < 10; ++n) {
      put_vec(0, uid(n), vec_of(n, kDim));
      ASSERT_TRUE(index.insert(uid(n), vec_of(n, kDim)).has_value());
    }
    ASSERT_TRUE(persist_full(store(), kShard, 0, index, 5).has_value());
    set_applied(5);
    c.damage();
    HnswRegistry reg;
    stderr_text();
    ASSERT_TRUE(reg.hydrate_shard(store(), kShard).has_value());
    const std::string err = stderr_text();
    EXPECT_NE(err.find("hnsw hydrate: shard 7 vkind 0 persisted graph unusable"), std::string::npos)
        << err;
    EXPECT_NE(err.find(c.reason), std::string::npos) << err;
    EXPECT_EQ(reg.index_sizes()[0].node_count, 10u);
  }
}

// A stored vector no index can hold (empty, or not whole floats) is left out of every index, so
// it says nothing against a persisted graph either, even as the kind's first row in key order.
TEST_F(Registry, APersistedGraphLoadsPastUnusableStoredVectors) {
  for (const char* unusable : {"", "abc"}) {
    SCOPED_TRACE(unusable);
    open_fresh();
    Hnsw index;
    for (uint32_t n = 1; n <= 10; ++n) {
      put_vec(0, uid(n), vec_of(n, kDim));
      ASSERT_TRUE(index.insert(uid(n), vec_of(n, kDim)).has_value());
    }
    ASSERT_TRUE(persist_full(store(), kShard, 0, index, 5).has_value());
    set_applied(5);
    put(Cf::v_vec, keys::vec_key(kShard, 0, uid(0)), unusable);
    HnswRegistry reg;
    stderr_text();
    ASSERT_TRUE(reg.hydrate_shard(store(), kShard).has_value());
    const std::string err = stderr_text();
    EXPECT_EQ(err.find("unusable"), std::string::npos) << err;
    EXPECT_NE(err.find("hnsw hydrate: shard 7 vkind 0 — 10 node(s) ready"), std::string::npos)
        << err;
  }
}

// Rows refused at one hydration stay refused: once the shard's applied index passes their
// watermark they would otherwise load as if current, without the operations logged in between,
// and a fold must not write vectors of the cold-built numbering among them.
TEST_F(Registry, RefusedPersistedGraphIsNotLoadedLater) {
  PersistPolicy rarely;
  rarely.min_dirty_rows = 1000;
  rarely.max_interval = std::chrono::hours(24);
  Hnsw index;
  // Inserted in the reverse of key order, so a cold build numbers the ids differently.
  for (uint32_t n = 10; n-- > 0;) {
    put_node(uid(n), AclTag::group(1));
    put_vec(0, uid(n), vec_of(n, kDim));
    ASSERT_TRUE(index.insert(uid(n), vec_of(n, kDim)).has_value());
  }
  ASSERT_TRUE(persist_full(store(), kShard, 0, index, 5).has_value());
  set_applied(1);  // the rows are of a history ahead of what the store holds

  auto reg = std::make_unique<HnswRegistry>();
  reg->enable_persistence(rarely);
  ASSERT_TRUE(reg->hydrate_shard(store(), kShard).has_value());
  EXPECT_NE(stderr_text().find("persisted graph unusable"), std::string::npos);
  put_node(uid(20), AclTag::group(1));
  apply_insert(2, 0, 0, uid(20), vec_of(20, kDim));
  apply_insert(2, 1, 0, uid(0), vec_of(100, kDim));  // supersedes an id of the cold build
  for (uint64_t a = 2; a <= 6; ++a) {
    set_applied(a);
    maintain(*reg, a);
  }

  std::map<Uuid16, std::vector<float>> want;
  for (uint32_t n = 1; n < 10; ++n) want[uid(n)] = vec_of(n, kDim);
  want[uid(0)] = vec_of(100, kDim);
  want[uid(20)] = vec_of(20, kDim);
  for (int restart = 0; restart < 2; ++restart) {
    SCOPED_TRACE(restart);
    reg = std::make_unique<HnswRegistry>();
    reg->enable_persistence(rarely);
    ASSERT_TRUE(reg->hydrate_shard(store(), kShard).has_value());
    IndexHandle h = reg->index(kShard, 0);
    std::shared_lock lock(h->mu);
    const Hnsw& idx = h->value;
    EXPECT_EQ(idx.ids.live_count(), want.size());
    for (const auto& [u, v] : want) {
      auto it = idx.ids.by_uuid.find(u);
      ASSERT_NE(it, idx.ids.by_uuid.end()) << number(u);
      EXPECT_FALSE(idx.ids.entries[it->second].tombstoned) << number(u);
      const auto got = idx.graph->vector(it->second);
      EXPECT_TRUE(std::equal(got.begin(), got.end(), v.begin(), v.end())) << number(u);
    }
  }
}

TEST_F(Registry, ForceRebuildRecordsTheDimension) {
  HnswRegistry reg;
  EXPECT_EQ(*registry::read_vmeta_dim(store(), kShard, 1), std::nullopt);
  for (uint32_t n = 0; n < 5; ++n) put_vec(1, uid(n), vec_of(n, 6));
  ASSERT_TRUE(reg.force_rebuild(store(), kShard, 1).has_value());
  EXPECT_EQ(*registry::read_vmeta_dim(store(), kShard, 1), 6u);
  EXPECT_EQ(reg.index_sizes(), (std::vector<IndexSize>{{kShard, 1, 5, 5}}));
  ASSERT_TRUE(reg.force_rebuild(store(), kShard, 0).has_value());
  EXPECT_EQ(*registry::read_vmeta_dim(store(), kShard, 0), 0u);
  put(Cf::s_meta, keys::vmeta_key(kShard, 0), "abc");
  EXPECT_EQ(registry::read_vmeta_dim(store(), kShard, 0).error().display(),
            "malformed v_meta dim is not 4 bytes");
}

TEST_F(Registry, RecordAclTag) {
  put_node(uid(1), AclTag::content(5));
  v1::EdgeRecord e;
  const auto b = AclTag::group(3).to_bytes();
  e.set_acl_tag(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
  put_message(Cf::g_edge, keys::edge_key(kShard, uid(2)), e);
  v1::NodeRecord bad;
  bad.set_acl_tag("short");
  put_message(Cf::g_node, keys::node_key(kShard, uid(3)), bad);
  put(Cf::g_node, keys::node_key(kShard, uid(4)), "\xff");
  EXPECT_EQ(*registry::record_acl_tag(store(), kShard, 0, uid(1)), AclTag::content(5));
  EXPECT_EQ(*registry::record_acl_tag(store(), kShard, 1, uid(2)), AclTag::group(3));
  EXPECT_EQ(*registry::record_acl_tag(store(), kShard, 0, uid(2)), std::nullopt);  // missing
  EXPECT_EQ(*registry::record_acl_tag(store(), kShard, 2, uid(1)), std::nullopt);  // other kind
  EXPECT_EQ(*registry::record_acl_tag(store(), kShard, 0, uid(3)), std::nullopt);  // bad tag
  EXPECT_EQ(registry::record_acl_tag(store(), kShard, 0, uid(4)).error().kind(),
            PersistError::Kind::Decode);
}

// A rebuild that read the stored vectors before a commit and installed its index after that
// commit's fold would drop the fold's insertions. Rebuilds hold the maintenance lock, so every
// committed vector ends up live.
TEST_F(Registry, RebuildsDoNotLoseConcurrentFolds) {
  HnswRegistry reg;
  std::atomic<bool> done{false};
  std::thread rebuilder([&] {
    while (!done.load()) {
      if (!reg.force_rebuild(store(), kShard, 0) || !reg.hydrate_shard(store(), kShard)) {
        ADD_FAILURE() << "rebuild failed";
        return;
      }
      // The maintenance lock is not fair: leave the folding thread room to take it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  // Once folded, a vector stays live: every later rebuild read the stored vectors after it.
  constexpr uint32_t kBatches = 100;
  uint32_t lost = 0;
  for (uint32_t n = 1; n <= kBatches && lost == 0; ++n) {
    apply_insert(n, 0, 0, uid(n), vec_of(n, kDim));
    maintain(reg, n);
    for (uint32_t m = 1; m <= n && lost == 0; ++m) {
      if (!current(reg, uid(m))) lost = m;
    }
  }
  done = true;
  rebuilder.join();
  EXPECT_EQ(lost, 0u);
}

}  // namespace
}  // namespace kelvarin::index::hnsw
