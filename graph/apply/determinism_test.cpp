// The same sequence of batches, valid and invalid, applied to two stores must leave every column
// family byte-identical, and a refused batch must leave nothing behind but the applied marker.
// The sequence includes wipes, entity merges, Pack arms and privileged Pack batches (installs,
// artifact chunks, cleanups and their replays).
//
// The batches come from a seeded generator over a small pool of identifiers, so that puts,
// re-puts, moves, deletes, detaches, vectors, mirrors, compare-and-sets and duplicates collide
// often. KELVARIN_APPLY_HARNESS_BATCHES raises the number of batches for longer runs and
// KELVARIN_APPLY_HARNESS_SEED picks another sequence.
#include <gtest/gtest.h>

#include <cstdlib>

#include "graph/apply/testutil/apply_fixture.h"
#include "graph/apply/testutil/batch_generator.h"
#include "graph/snapshot.h"
#include "index/bm25/fields.h"
#include "index/bm25/tokenizer.h"
#include "proto/value_convert.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;

int harness_batches() {
  if (const char* v = std::getenv("KELVARIN_APPLY_HARNESS_BATCHES")) return std::atoi(v);
  return 150;
}

uint64_t harness_seed() {
  if (const char* v = std::getenv("KELVARIN_APPLY_HARNESS_SEED"))
    return std::strtoull(v, nullptr, 10);
  return 20261217;
}

class DeterminismTest : public ApplyFixture {};

TEST_F(DeterminismTest, TwoStoresEndByteIdenticalAndRefusalsLeaveOnlyTheMarker) {
  auto twin = open_another("twin");
  ASSERT_TRUE(twin);
  BatchGenerator gen(harness_seed());
  int applied = 0, refused = 0;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < harness_batches(); ++i) {
    SCOPED_TRACE(i);
    const v1::EffectsBatch b = gen.next(kShard);
    const StoreDump before = dump();
    auto first = apply_on(store(), b);
    auto second = apply_on(*twin, b);
    ASSERT_EQ(first.has_value(), second.has_value());
    if (first) {
      ASSERT_EQ(*first, *second);
      ++applied;
    } else {
      ASSERT_EQ(first.error().display(), second.error().display());
      ASSERT_EQ(without_marker(dump(), kShard), without_marker(before, kShard))
          << first.error().display();
      ++refused;
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump(*twin), dump());
  EXPECT_EQ(*read_applied_index(store(), kShard), static_cast<uint64_t>(harness_batches()));
  // The sequence exercised both roads.
  EXPECT_GT(applied, 0);
  EXPECT_GT(refused, 0);
}

// A batch holds the statistics rows its records keep changing and writes them once at its end;
// the upkeep that reads and writes them at every change is the reference. Long batches of the
// generator's mix (re-puts, deletes, wipes and merges between puts) must leave both stores
// byte-identical after every batch, and refuse the same batches with the same error.
TEST_F(DeterminismTest, HeldStatisticsRowsEndAsRowByRowWrites) {
  auto plain_store = open_another("plain");
  ASSERT_TRUE(plain_store);
  index::ApplyIndexes plain;
  plain.with_held_rows(false);
  // First batches that change the held rows on both sides of effects that reach them another
  // way (a wipe of the postings, of a group, of the whole shard, a merge); then the generator's.
  auto wipe = [](v1::WipeCategory category, std::string group) {
    v1::Effect e;
    e.mutable_wipe_data()->set_category(category);
    e.mutable_wipe_data()->set_group_id(std::move(group));
    return e;
  };
  auto wipe_group = [](std::string group) {
    v1::Effect e;
    e.mutable_wipe_group()->set_group_id(std::move(group));
    return e;
  };
  auto merge = [](const types::Uuid16& winner, const types::Uuid16& loser) {
    v1::Effect e;
    e.mutable_merge_entities()->set_group_id("g");
    e.mutable_merge_entities()->set_winner_uuid(B(winner));
    e.mutable_merge_entities()->add_loser_uuids(B(loser));
    return e;
  };
  const std::vector<std::vector<v1::Effect>> scripted = {
      {put_node_effect(node(U(1), "alice bob")), put_node_effect(node(U(2), "alice")),
       wipe(v1::WIPE_CATEGORY_POSTINGS, ""), put_node_effect(node(U(3), "alice paris")),
       delete_node_effect(U(1), true), put_node_effect(node(U(4), "bob"))},
      {put_node_effect(node(U(5), "alice", "h")), wipe_group("h"),
       put_node_effect(node(U(6), "alice", "h")), put_node_effect(node(U(7), "alice notes"))},
      {put_node_effect(node(U(8), "quickly")), merge(U(8), U(7)),
       put_node_effect(node(U(9), "quickly alice"))},
      {put_node_effect(node(U(10), "runs")), wipe(v1::WIPE_CATEGORY_GRAPH, ""),
       put_node_effect(node(U(11), "runs alice"))},
      // Every record takes a doc id and changes its field's totals, between which the batch
      // starts holding one more term's frequency (each term is in two neighbouring records).
      [] {
        std::vector<v1::Effect> chain;
        for (int i = 0; i < 48; ++i) {
          chain.push_back(put_node_effect(
              node(U(static_cast<uint8_t>(20 + i)), fmt::format("w{} w{} common", i, i + 1))));
        }
        return chain;
      }(),
  };
  BatchGenerator gen(harness_seed() + 1, 40);
  int applied = 0, refused = 0;
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < harness_batches(); ++i) {
    SCOPED_TRACE(i);
    v1::EffectsBatch b;
    if (static_cast<size_t>(i) < scripted.size()) {
      b.set_shard_id(kShard);
      for (const v1::Effect& e : scripted[i]) *b.add_effects() = e;
    } else {
      b = gen.next(kShard);
    }
    auto held = apply_on(store(), b);
    auto reference = apply_on(*plain_store, b, plain);
    ASSERT_EQ(held.has_value(), reference.has_value());
    if (held) {
      ASSERT_EQ(*held, *reference);
      ++applied;
    } else {
      ASSERT_EQ(held.error().display(), reference.error().display());
      ++refused;
    }
    ASSERT_EQ(dump(*plain_store), dump());
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_GT(applied, 0);
  EXPECT_GT(refused, 0);
}

// Damaged statistics rows and a failing effect after many puts: the held and the plain upkeep
// report the same error, and the refused batch leaves nothing but the marker.
TEST_F(DeterminismTest, HeldStatisticsRowsRefuseDamageAndFailuresAlike) {
  const std::string alice = index::bm25::Tokenizer().term_freqs("alice").begin()->first;
  const uint8_t field = index::bm25::kNodeNameAndSummary;
  struct Case {
    const char* name;
    storage::Cf cf;
    std::string key;
    std::string value;
    bool empty_effect_last;
  };
  const std::vector<Case> cases = {
      {"corpus row cut short", Cf::t_stat, storage::keys::stat_corpus_key(kShard, field), "\x01",
       false},
      {"frequency row not a varint", Cf::t_stat, storage::keys::stat_df_key(kShard, field, alice),
       "\xff", false},
      {"doc id counter of a wrong width", Cf::s_meta, storage::keys::meta_key(kShard, 0x08),
       "\x01\x02", false},
      {"coherence counters not a message", Cf::coherence,
       storage::keys::coherence_key(kShard, group_hash16("g")), "\xff", false},
      {"sound rows, an empty effect last", Cf::t_stat, "", "", true},
  };
  index::ApplyIndexes plain;
  plain.with_held_rows(false);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto held_store = open_another(fmt::format("held{}", n));
    auto plain_store = open_another(fmt::format("plain{}", n));
    ++n;
    ASSERT_TRUE(held_store && plain_store);
    // Rows the batch's records share: an earlier batch puts some, the damage goes in afterwards.
    v1::EffectsBatch first;
    first.set_shard_id(kShard);
    *first.add_effects() = put_node_effect(node(U(200), "alice bob"));
    ASSERT_TRUE(apply_on(*held_store, first));
    ASSERT_TRUE(apply_on(*plain_store, first, plain));
    for (const auto& s : {held_store, plain_store}) {
      if (c.key.empty()) continue;
      auto txn = s->begin();
      ASSERT_TRUE(txn.put(s->cf(c.cf), c.key, c.value));
      ASSERT_TRUE(txn.commit());
    }
    v1::EffectsBatch b;
    b.set_shard_id(kShard);
    for (uint8_t i = 1; i <= 30; ++i) {
      *b.add_effects() = put_node_effect(node(U(i), i % 3 ? "alice runs" : "paris notes"));
      if (i % 7 == 0) *b.add_effects() = delete_node_effect(U(i - 1), true);
    }
    if (c.empty_effect_last) b.add_effects();
    const StoreDump before = dump(*held_store);
    ::testing::internal::CaptureStderr();
    auto held = apply_committed(*held_store, kShard, marker(2), b, indexes_);
    auto reference = apply_committed(*plain_store, kShard, marker(2), b, plain);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(held);
    ASSERT_FALSE(reference);
    EXPECT_EQ(held.error().display(), reference.error().display());
    EXPECT_EQ(dump(*held_store), before);
    EXPECT_EQ(dump(*held_store), dump(*plain_store));
  }
}

// Only the families an image carries.
StoreDump carried(StoreDump d) {
  for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
    if (!storage::kDataFamilies[i].in_snapshot) d[i].clear();
  }
  return d;
}

// A store that installs another's image halfway through the sequence (over a history of its own)
// holds what its source holds, and from then on applies the same batches to the same rows and
// the same outcomes.
TEST_F(DeterminismTest, AStoreInstalledFromAnImageGoesOnAsItsSource) {
  auto twin = open_another("twin");
  ASSERT_TRUE(twin);
  BatchGenerator gen(harness_seed() + 2);
  ::testing::internal::CaptureStderr();
  // The twin holds a history of its own, which the install replaces.
  BatchGenerator other(harness_seed() + 3);
  for (int i = 0; i < harness_batches() / 2; ++i) (void)apply_on(*twin, other.next(kShard));
  const int total = harness_batches();
  for (int i = 0; i < total; ++i) {
    SCOPED_TRACE(i);
    const v1::EffectsBatch b = gen.next(kShard);
    if (i == total / 2) {
      auto image = snapshot::export_shard(store(), kShard);
      ASSERT_TRUE(image) << image.error().display();
      auto in = snapshot::import_shard(*twin, kShard, *image);
      ASSERT_TRUE(in) << in.error().display();
      const StoreDump installed = dump(*twin);
      ASSERT_EQ(carried(installed), carried(dump()));
      for (size_t f = 0; f < storage::kDataFamilyCount; ++f) {
        if (!storage::kDataFamilies[f].in_snapshot) {
          EXPECT_TRUE(installed[f].empty()) << f;
        }
      }
      next_index_[twin.get()] = next_index_[&store()];
    }
    auto first = apply_on(store(), b);
    if (i >= total / 2) {
      auto second = apply_on(*twin, b);
      ASSERT_EQ(first.has_value(), second.has_value());
      if (!first) {
        ASSERT_EQ(first.error().display(), second.error().display());
      }
      ASSERT_EQ(carried(dump(*twin)), carried(dump()));
    }
  }
  (void)::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace kelvarin::graph::apply
