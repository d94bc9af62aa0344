// The data-shard state machine over a real store: the exact reply bytes, the rejections that
// advance the marker alone, the failures that stop the apply thread, and shard images.
#include "raft/data_applier.h"

#include <fmt/core.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <condition_variable>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "common/coding.h"
#include "graph/apply/privileged.h"
#include "graph/apply/protection.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/snapshot.h"
#include "index/apply_indexes.h"
#include "index/hnsw/registry.h"
#include "kelvarin/v1/raft.pb.h"
#include "proto/canonical.h"
#include "proto/value_convert.h"
#include "raft/predecoded.h"
#include "raft/testutil/interval_store.h"
#include "storage/column_families.h"
#include "storage/store.h"
#include "storage/store_seq.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/storage.h"

namespace kelvarin::raft {
namespace {

using namespace graph::apply::testing;
using graph::GraphError;
using storage::Cf;
namespace keys = storage::keys;

// The vectors of kind 0 an approximate search of the shard finds near one query.
std::set<types::Uuid16> vectors_found(index::hnsw::HnswRegistry& registry, uint32_t shard) {
  const std::vector<float> q = {1.0f, 1.0f, 0.5f};
  auto r = registry.search_filtered(shard, 0, q, 10, 64, registry.allowed_all(shard, 0));
  EXPECT_TRUE(r);
  std::set<types::Uuid16> out;
  for (const auto& s : r.value_or(std::vector<index::hnsw::ScoredUuid>{})) out.insert(s.uuid);
  return out;
}

core::Entry entry(uint64_t index, std::string data, uint64_t term = 1) {
  core::Entry e;
  e.index = index;
  e.term = term;
  e.data = std::move(data);
  return e;
}

class DataApplierTest : public ApplyFixture {
 protected:
  std::unique_ptr<DataApplier> open_applier() {
    auto a = DataApplier::open(store_, kShard);
    EXPECT_TRUE(a) << a.error().display();
    return a ? std::move(*a) : nullptr;
  }

  // A state machine over a store of its own that decodes every entry, and one over this store
  // that takes what its proposers decoded through the table.
  struct DecodingPair {
    std::shared_ptr<storage::Store> other;
    std::unique_ptr<DataApplier> plain;
    std::unique_ptr<DataApplier> handed;
    std::shared_ptr<PredecodedBatches> table;
  };
  DecodingPair decoding_pair() {
    DecodingPair p{open_another("decoding"), nullptr, open_applier(),
                   std::make_shared<PredecodedBatches>()};
    auto plain = DataApplier::open(p.other, kShard);
    EXPECT_TRUE(plain) << plain.error().display();
    if (plain) p.plain = std::move(*plain);
    if (p.handed) p.handed->with_predecoded(p.table);
    return p;
  }

  core::Entry batch_entry(uint64_t index, const v1::EffectsBatch& b, uint64_t term = 1) {
    return entry(index, proto::encode_canonical(b), term);
  }

  uint64_t applied_index() { return *graph::apply::read_applied_index(store(), kShard); }
  std::string applied_log_id() {
    return get(Cf::s_meta, keys::meta_key(kShard, graph::apply::kAppliedLogIdTag)).value_or("");
  }
};

TEST_F(DataApplierTest, BatchesItsProposersDecodedApplyAsIfDecodedHere) {
  // One state machine takes what its proposers decoded, one beside it decodes every entry.
  auto [other, plain, handed, table] = decoding_pair();
  ASSERT_TRUE(plain && handed);
  // A batch whose decoded records outgrow the first blocks a decode takes: nodes with long names,
  // attributes and vectors.
  auto many_records = [&] {
    std::vector<v1::Effect> effects;
    for (uint8_t i = 0; i < 200; ++i) {
      v1::NodeRecord n = node(U(i, 0x30), std::string(100 + i, static_cast<char>('a' + i % 26)));
      (*n.mutable_attributes())["note"] = proto::pvalue_from(types::Value(std::string(i, 'x')));
      effects.push_back(put_node_effect(std::move(n)));
      if (i % 10 == 0) effects.push_back(set_vector_effect(U(i, 0x30), 0, {1.0f, -2.5f, 3.0f}));
    }
    return proto::encode_canonical(batch(std::move(effects), "req-many"));
  };

  struct Case {
    const char* what;
    std::string bytes;
    bool offered;
  };
  const std::vector<Case> cases = {
      {"offered",
       proto::encode_canonical(batch(
           {put_node_effect(node(U(1))), set_vector_effect(U(1), 0, {-0.0f, 2.0f})}, "req-1")),
       true},
      {"not offered", proto::encode_canonical(batch({put_node_effect(node(U(2)))}, "req-2")),
       false},
      {"offered again", proto::encode_canonical(batch({put_node_effect(node(U(1)))}, "req-1")),
       true},
      {"edge", proto::encode_canonical(batch({put_edge_effect(edge(U(10), U(1), U(2)))})), true},
      {"many records, decoded over several blocks", many_records(), true},
      {"undecodable", std::string("\xff", 1), true},
  };
  uint64_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++index;
    std::shared_ptr<PredecodedBatches::Slot> slot;
    if (c.offered) slot = table->offer(c.bytes);
    EXPECT_EQ(slot != nullptr, c.offered && c.what != std::string("undecodable"));
    auto want = plain->apply(entry(index, c.bytes));
    auto got = handed->apply(entry(index, c.bytes));
    ASSERT_TRUE(want) << want.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *want);
    // Taken by the state machine; withdrawing afterwards finds nothing left.
    EXPECT_EQ(table->offered(), 0u);
    table->withdraw(slot);
    EXPECT_EQ(dump(), dump(*other));
  }

  // A slot nobody took goes when its proposer withdraws it.
  auto slot = table->offer(proto::encode_canonical(batch({put_node_effect(node(U(3)))})));
  ASSERT_TRUE(slot);
  EXPECT_EQ(table->offered(), 1u);
  table->withdraw(slot);
  EXPECT_EQ(table->offered(), 0u);
}

// Proposers decode ahead only while the state machine applies entries without a preparation:
// a prepared entry was decoded while its append synced, so a second decode would only cost the
// proposer. 64 prepared entries in a row turn the offers off; one unprepared entry turns them
// on again. Either way the rows are those of a state machine beside it that decodes everything.
TEST_F(DataApplierTest, ProposersDecodeAheadOnlyWhileEntriesGoUnprepared) {
  auto [other, plain, handed, table] = decoding_pair();
  ASSERT_TRUE(plain && handed);
  EXPECT_TRUE(table->wanted()) << "before anything is applied";

  uint64_t index = 0;
  auto step = [&](bool prepared) {
    ++index;
    const auto e = batch_entry(index, batch({put_node_effect(node(U(100 + index)))}));
    std::shared_ptr<PredecodedBatches::Slot> slot;
    if (table->wanted()) slot = table->offer(e.data);
    if (prepared) {
      handed->prepare(e);
      ASSERT_EQ(handed->prepared_index(), index);
    }
    auto want = plain->apply(e);
    auto got = handed->apply(e);
    ASSERT_TRUE(want) << want.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *want);
    table->withdraw(slot);
    EXPECT_EQ(table->offered(), 0u);
  };
  struct Case {
    const char* what;
    bool prepared;
    int times;
    bool wanted_after;
  };
  const std::vector<Case> cases = {
      // what, prepared or not, how many in a row, whether proposers offer afterwards
      {"unprepared", false, 3, true},           {"63 prepared", true, 63, true},
      {"the 64th prepared", true, 1, false},    {"prepared, offers stay off", true, 4, false},
      {"one unprepared", false, 1, true},       {"63 prepared after it", true, 63, true},
      {"64 prepared after it", true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < c.times; ++i) step(c.prepared);
    EXPECT_EQ(table->wanted(), c.wanted_after);
  }
  EXPECT_EQ(dump(), dump(*other));
}

// An entry prepared while its append is made durable is applied exactly as one that was not:
// the same reply bytes and the same rows, on a store beside it that only applies. A preparation
// is never visible before its entry is applied, stands only for the very entry it was made for,
// and is thrown away when anything has committed to the store since it read it.
TEST_F(DataApplierTest, APreparedEntryAppliesExactlyAsAnUnpreparedOne) {
  struct Step {
    enum Kind { Prepare, Apply, Outside } kind;
    core::Entry entry;
    // Outside: a commit of somebody else's, made alike on both stores.
    std::function<void(storage::Store&)> write;
    // Prepare: whether a preparation stands afterwards.
    bool stands = false;
  };
  const auto prepare = [](core::Entry e, bool stands) {
    return Step{Step::Prepare, std::move(e), {}, stands};
  };
  const auto apply_step = [](core::Entry e) { return Step{Step::Apply, std::move(e), {}, false}; };
  const auto outside = [](std::function<void(storage::Store&)> w) {
    return Step{Step::Outside, {}, std::move(w), false};
  };
  const auto drop_node = [](const types::Uuid16& id) {
    return [id](storage::Store& s) {
      auto txn = s.begin();
      ASSERT_TRUE(txn.del(s.cf(Cf::g_node), keys::node_key(kShard, id)));
      ASSERT_TRUE(txn.commit());
    };
  };
  const auto put_nodes = batch_entry(2, batch({put_node_effect(node(U(3), "three"))}, "req-3"));
  const auto link = batch_entry(2, batch({put_edge_effect(edge(U(10), U(1), U(2)))}));
  const auto link_missing = batch_entry(2, batch({put_edge_effect(edge(U(11), U(1), U(9)))}));
  auto other_shard_batch = batch({put_node_effect(node(U(4)))});
  other_shard_batch.set_shard_id(kShard + 1);

  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"prepared, then committed", {prepare(put_nodes, true), apply_step(put_nodes)}},
      {"an edge prepared, then committed", {prepare(link, true), apply_step(link)}},
      {"replaced by a new leader's entry at the same index",
       {prepare(put_nodes, true),
        apply_step(batch_entry(2, batch({put_node_effect(node(U(5), "five"))}), 2))}},
      {"other bytes under the same index and term",
       {prepare(put_nodes, true),
        apply_step(batch_entry(2, batch({put_node_effect(node(U(6), "six"))})))}},
      {"an endpoint removed by a commit since the preparation",
       {prepare(link, true), outside(drop_node(U(2))), apply_step(link)}},
      {"an unrelated commit since the preparation",
       {prepare(put_nodes, true), outside(drop_node(U(1))), apply_step(put_nodes)}},
      {"a missing endpoint fails the preparation",
       {prepare(link_missing, false), apply_step(link_missing)}},
      {"undecodable bytes", {prepare(entry(2, "\xff"), false), apply_step(entry(2, "\xff"))}},
      {"another shard's batch",
       {prepare(batch_entry(2, other_shard_batch), false),
        apply_step(batch_entry(2, other_shard_batch))}},
      {"an entry without data", {prepare(entry(2, ""), false)}},
      {"prepared twice, the second stands",
       {prepare(link, true), prepare(put_nodes, true), apply_step(put_nodes)}},
      {"an earlier entry applied first",
       {prepare(batch_entry(3, batch({put_node_effect(node(U(7)))})), true), apply_step(put_nodes),
        apply_step(batch_entry(3, batch({put_node_effect(node(U(7)))})))}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ++n;
    auto prepared_store = open_another(fmt::format("prepared-{}", n));
    auto plain_store = open_another(fmt::format("plain-{}", n));
    auto prepared = DataApplier::open(prepared_store, kShard);
    auto plain = DataApplier::open(plain_store, kShard);
    ASSERT_TRUE(prepared && plain);
    // Index 1 holds two nodes on both.
    const auto first =
        batch_entry(1, batch({put_node_effect(node(U(1), "one")), put_node_effect(node(U(2)))}));
    ASSERT_TRUE((*prepared)->apply(first));
    ASSERT_TRUE((*plain)->apply(first));
    for (const Step& st : c.steps) {
      switch (st.kind) {
        case Step::Prepare: {
          const StoreDump before = dump(*prepared_store);
          (*prepared)->prepare(st.entry);
          EXPECT_EQ((*prepared)->prepared_index(), st.stands ? st.entry.index : 0);
          EXPECT_EQ(dump(*prepared_store), before) << "a preparation became visible";
          break;
        }
        case Step::Apply: {
          auto want = (*plain)->apply(st.entry);
          auto got = (*prepared)->apply(st.entry);
          ASSERT_TRUE(want) << want.error();
          ASSERT_TRUE(got) << got.error();
          EXPECT_EQ(*got, *want);
          EXPECT_EQ((*prepared)->prepared_index(), 0u);
          break;
        }
        case Step::Outside:
          st.write(*prepared_store);
          st.write(*plain_store);
          break;
      }
      EXPECT_EQ(dump(*prepared_store), dump(*plain_store));
    }
  }
}

// Large entries decode into a block the applying thread keeps from one to the next, grown to the
// largest of them: entries one after another, larger and smaller, prepared or not, write what a
// state machine beside it writes when each entry is decoded on a thread of its own.
TEST_F(DataApplierTest, LargeEntriesOneAfterAnotherApplyAsIfEachDecodedAfresh) {
  auto kept = open_applier();
  auto fresh_store = open_another("fresh");
  auto fresh = DataApplier::open(fresh_store, kShard);
  ASSERT_TRUE(kept && fresh);
  // `nodes` nodes with names long enough that every entry is tens of kilobytes.
  auto large = [&](uint64_t index, int nodes, uint8_t tag) {
    std::vector<v1::Effect> effects;
    for (int i = 0; i < nodes; ++i) {
      const auto id = U(static_cast<uint8_t>(i), tag);
      v1::NodeRecord n = node(id, std::string(400 + i, static_cast<char>('a' + (i + tag) % 26)));
      (*n.mutable_attributes())["note"] = proto::pvalue_from(types::Value(std::string(i, 'x')));
      effects.push_back(put_node_effect(std::move(n)));
    }
    return batch_entry(index, batch(std::move(effects), fmt::format("req-{}", index)));
  };
  struct Case {
    int nodes;
    bool prepared;
  };
  const std::vector<Case> cases = {{60, false}, {200, true}, {40, true},  {250, false},
                                   {250, true}, {45, false}, {220, true}, {80, true}};
  uint64_t index = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} nodes, {}", c.nodes, c.prepared ? "prepared" : "unprepared"));
    ++index;
    const core::Entry e = large(index, c.nodes, static_cast<uint8_t>(0x40 + index));
    ASSERT_GT(e.data.size(), 16u * 1024);
    std::expected<std::string, std::string> want = std::unexpected("not applied");
    std::thread([&] { want = (*fresh)->apply(e); }).join();
    if (c.prepared) {
      kept->prepare(e);
      EXPECT_EQ(kept->prepared_index(), index);
    }
    auto got = kept->apply(e);
    ASSERT_TRUE(want) << want.error();
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(dump(), dump(*fresh_store));
  }
}

// A process that stops between preparing an entry and applying it leaves the store as it was: the
// shard reopens at its old marker without a row of the entry, and the entry, handed over again
// after the restart, applies as usual.
TEST_F(DataApplierTest, AStopBetweenPreparingAndApplyingLeavesNothingOfTheEntry) {
  auto a = open_applier();
  ASSERT_TRUE(a->apply(batch_entry(1, batch({put_node_effect(node(U(1)))}))));
  const StoreDump before = dump();
  const auto second = batch_entry(
      2, batch({put_node_effect(node(U(2))), set_vector_effect(U(2), 0, {1.0f, 2.0f})}));
  a->prepare(second);
  ASSERT_EQ(a->prepared_index(), 2u);
  a.reset();
  open();
  EXPECT_EQ(dump(), before);
  a = open_applier();
  EXPECT_EQ(a->durable_applied_index(), 1u);
  auto r = a->apply(second);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string("\x08\x02\x10\x02", 4));
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(2))));
}

// The in-memory vector index hears of a batch's logged vectors just before that batch commits,
// never for a preparation that is thrown away; a restore drops what was prepared.
TEST_F(DataApplierTest, APreparedBatchAnnouncesItsVectorsOnlyWhenItCommits) {
  struct Recording final : graph::apply::IndexMaintenance {
    index::ApplyIndexes inner;
    mutable std::vector<uint64_t> logged;
    std::unique_ptr<graph::apply::BatchIndexes> begin_batch() const override {
      return inner.begin_batch();
    }
    void vectors_logged(uint32_t, uint64_t applied_index) const override {
      logged.push_back(applied_index);
    }
  };
  auto indexes = std::make_shared<Recording>();
  auto opened = DataApplier::open(store_, kShard, indexes);
  ASSERT_TRUE(opened);
  DataApplier& a = **opened;
  const auto vector_at = [&](uint64_t index, uint64_t term) {
    return batch_entry(
        index,
        batch({put_node_effect(node(U(index))), set_vector_effect(U(index), 0, {1.0f, 0.5f})}),
        term);
  };
  a.prepare(vector_at(1, 1));
  ASSERT_EQ(a.prepared_index(), 1u);
  EXPECT_TRUE(indexes->logged.empty());
  ASSERT_TRUE(a.apply(vector_at(1, 1)));
  EXPECT_EQ(indexes->logged, std::vector<uint64_t>{1});

  // Replaced by another term's entry: only the applied one is announced.
  a.prepare(vector_at(2, 1));
  ASSERT_TRUE(a.apply(batch_entry(2, batch({put_node_effect(node(U(20)))}), 2)));
  EXPECT_EQ(indexes->logged, std::vector<uint64_t>{1});

  // A restore in between: the preparation is gone with the state it was made over.
  a.prepare(vector_at(3, 2));
  ASSERT_EQ(a.prepared_index(), 3u);
  const std::string image = dir_.sub("image");
  ASSERT_TRUE(a.snapshot_to_file(image));
  ASSERT_TRUE(a.restore_from_file(image));
  EXPECT_EQ(a.prepared_index(), 0u);
  EXPECT_EQ(indexes->logged, std::vector<uint64_t>{1});
}

// A preparation reads through an open transaction, which keeps every version it may see from
// being removed; each way it ends gives that up, and an entry whose preparation was dropped still
// applies in full.
TEST_F(DataApplierTest, APreparationHoldsBackOldVersionsOnlyUntilItEnds) {
  const auto second = [&](uint64_t term) {
    return batch_entry(2, batch({put_node_effect(node(U(2)))}), term);
  };
  struct Case {
    const char* what;
    std::function<void(DataApplier&)> end;
    // The entry applied afterwards (none when the case applied it already).
    bool apply_after = false;
  };
  const Case cases[] = {
      {"dropped, never committed", [](DataApplier& a) { a.drop_prepared(); }, true},
      {"replaced by another term's entry", [&](DataApplier& a) { ASSERT_TRUE(a.apply(second(2))); },
       false},
      {"its own entry applied after an outside commit",
       [&](DataApplier& a) { ASSERT_TRUE(a.apply(second(1))); }, false},
      {"prepared again",
       [&](DataApplier& a) {
         a.prepare(second(3));
         a.drop_prepared();
       },
       true},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store_ = open_another("case-" + std::to_string(++n));
    ASSERT_TRUE(store_);
    auto a = open_applier();
    ASSERT_TRUE(a->apply(batch_entry(1, batch({put_node_effect(node(U(1)))}))));
    ASSERT_EQ(storage::oldest_read_seq(*store_), storage::visible_seq(*store_));
    a->prepare(second(1));
    ASSERT_EQ(a->prepared_index(), 2u);
    // Somebody else's commit moves the store on; the preparation still reads where it began.
    put(Cf::s_meta, "outside-key", "v");
    EXPECT_LT(storage::oldest_read_seq(*store_), storage::visible_seq(*store_));
    c.end(*a);
    EXPECT_EQ(a->prepared_index(), 0u);
    EXPECT_EQ(storage::oldest_read_seq(*store_), storage::visible_seq(*store_));
    if (c.apply_after) {
      auto r = a->apply(second(1));
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(applied_index(), 2u);
      EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(2))));
    }
  }
}

TEST_F(DataApplierTest, RepliesAreExactBytes) {
  // Index 5 under a durable index of 7: answered without touching the store.
  ASSERT_TRUE(graph::apply::advance_applied_marker(store(), kShard, marker(7)));
  auto a = open_applier();
  EXPECT_EQ(a->durable_applied_index(), 7u);
  const StoreDump before = dump();
  auto r = a->apply(batch_entry(5, batch({put_node_effect(node(U(1)))})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string("\x08\x05", 2));
  EXPECT_EQ(dump(), before);
}

TEST_F(DataApplierTest, AnUndecodableEntryIsRejectedAndAdvancesTheMarker) {
  auto a = open_applier();
  const StoreDump before = dump();
  auto r = a->apply(entry(7, "\xff", 2));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string("\x08\x07\x1a\x15", 4) + "invalid effects batch");
  EXPECT_EQ(applied_index(), 7u);
  EXPECT_EQ(applied_log_id(), std::string("\x08\x02\x18\x07", 4));
  EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
}

TEST_F(DataApplierTest, AnAppliedBatchAnswersItsIndexAndEffectCount) {
  auto a = open_applier();
  auto r = a->apply(batch_entry(9, batch({put_node_effect(node(U(1))), put_node_effect(node(U(2))),
                                          put_node_effect(node(U(3)))})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string("\x08\x09\x10\x03", 4));
  EXPECT_EQ(applied_index(), 9u);
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(3))));
}

TEST_F(DataApplierTest, DeterministicRejectionsAdvanceTheMarkerAlone) {
  // A Pack node that ordinary batches may not touch, and one plain node as an edge's endpoint.
  apply_ok(privileged_batch(kShard, graph::apply::kOriginPackInstall,
                            {put_node_effect(pack_node(U(50), 5, pack_group("pack a")))}));
  apply_ok(batch({put_node_effect(node(U(2)))}));

  auto with = [](v1::EffectsBatch b, auto edit) {
    edit(b);
    return b;
  };
  struct Case {
    const char* name;
    v1::EffectsBatch batch;
    GraphError::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"another shard's batch",
       with(batch({put_node_effect(node(U(1)))}, "req-1"), [](auto& b) { b.set_shard_id(2); }),
       GraphError::Kind::ShardMismatch, "batch routed to wrong shard"},
      {"an edge whose source is missing",
       batch({put_edge_effect(edge(U(10), U(1), U(2)))}, "req-2"),
       GraphError::Kind::MissingEndpoint, "edge endpoint missing"},
      {"an effect without an operation", batch({v1::Effect{}}, "req-3"),
       GraphError::Kind::EmptyEffect, "effect has no operation"},
      {"write origin 7",
       with(batch({put_node_effect(node(U(1)))}, "req-4"),
            [](auto& b) { b.set_write_origin(static_cast<v1::WriteOrigin>(7)); }),
       GraphError::Kind::UnknownWriteOrigin, "unknown write origin"},
      {"an ordinary write over a Pack node", batch({put_node_effect(node(U(50)))}, "req-5"),
       GraphError::Kind::ImmutablePackRecord, "immutable Pack record"},
      {"a Pack install with a short request id",
       privileged_batch(kShard, graph::apply::kOriginPackInstall,
                        {put_node_effect(pack_node(U(51), 5, pack_group("pack a")))}, "short"),
       GraphError::Kind::InvalidBatch, "invalid effects batch"},
  };
  auto a = open_applier();
  uint64_t index = last_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The failure is the one the row stands for (the apply body's own error is not shown).
    {
      auto direct = store_->begin();
      auto probe =
          graph::apply::apply_batch_in_txn(direct, store(), kShard, c.batch, index + 1, indexes_);
      ASSERT_FALSE(probe);
      EXPECT_EQ(probe.error().kind(), c.kind) << probe.error().display();
    }
    const StoreDump before = dump();
    ++index;
    auto r = a->apply(batch_entry(index, c.batch, 3));
    ASSERT_TRUE(r) << r.error();
    v1::ApplyReplyMsg reply;
    ASSERT_TRUE(proto::decode_canonical(*r, &reply));
    EXPECT_EQ(reply.applied_index(), index);
    EXPECT_EQ(reply.effects_applied(), 0u);
    EXPECT_EQ(reply.rejection(), c.text);
    EXPECT_EQ(applied_index(), index);
    // Nothing but the marker moved: no effect, no deduplication row, no interned name.
    EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
  }
}

// What a proposer can get into the log that the apply body then refuses, row by row: what the
// ordinary (or Pack) pre-flight says before proposing, and what every replica answers for the
// committed entry. None of them stops the group: each is applied or rejected with its fixed text,
// the marker passes it on both replicas with the same reply bytes, and after a restart the entry
// lies below the durable marker and is not applied again.
TEST_F(DataApplierTest, CommittedBatchesTheApplyRefusesAreAnsweredAlikeAndNeverStopTheGroup) {
  using K = GraphError::Kind;
  auto with = [](v1::EffectsBatch b, auto edit) {
    edit(b);
    return b;
  };
  auto effect = [](auto edit) {
    v1::Effect e;
    edit(e);
    return e;
  };
  v1::Effect nine_mirrors = put_node_effect(node(U(9)));
  for (int i = 0; i < 9; ++i) nine_mirrors = mirror_effect(kShard, std::move(nine_mirrors));
  v1::EdgeRecord to_other_shard = edge(U(13), U(70), U(1));
  to_other_shard.set_dst_shard(kShard + 1);
  v1::NodeRecord long_tag = node(U(8));
  long_tag.set_acl_tag(long_tag.acl_tag() + "x");

  struct Case {
    const char* name;
    v1::EffectsBatch batch;
    std::optional<K> preflight;  // none: the pre-flight lets it be proposed
    std::string rejection;       // empty: applied
    // Proposed by the Pack installer, whose pre-flight is the Pack one.
    bool by_installer = false;
  };
  const int32_t install = graph::apply::kOriginPackInstall;
  // One vector operation more than a batch's log sequence can number: the pre-flight does not
  // count them (a delete's removals depend on the rows it finds), the apply refuses the batch.
  std::vector<v1::Effect> too_many_vectors;
  for (uint32_t i = 0; i <= 65'535; ++i) {
    too_many_vectors.push_back(set_vector_effect(U(1), 0, {1.0f}));
  }
  const std::vector<Case> cases = {
      {"more vector operations than the log sequence numbers", batch(too_many_vectors),
       std::nullopt, "invalid effects batch"},
      // Refused before proposal, and alike when such an entry is committed all the same.
      {"another shard's batch",
       with(batch({put_node_effect(node(U(3)))}), [](auto& b) { b.set_shard_id(kShard + 1); }),
       K::ShardMismatch, "batch routed to wrong shard"},
      {"write origin 7",
       with(batch({put_node_effect(node(U(3)))}),
            [](auto& b) { b.set_write_origin(static_cast<v1::WriteOrigin>(7)); }),
       K::UnknownWriteOrigin, "unknown write origin"},
      {"an effect without an operation", batch({v1::Effect{}}), K::EmptyEffect,
       "effect has no operation"},
      {"an envelope without an effect",
       batch({effect([](v1::Effect& e) { e.mutable_mirror()->set_target_shard(kShard); })}),
       K::EmptyEffect, "effect has no operation"},
      {"an ordinary write over a Pack node", batch({put_node_effect(node(U(50)))}),
       K::ImmutablePackRecord, "immutable Pack record"},
      {"a uuid of 15 bytes", batch({effect([](v1::Effect& e) {
         e.mutable_delete_node()->set_uuid(std::string(15, 'u'));
       })}),
       K::InvalidBatch, "invalid effects batch"},
      {"an ACL tag of 10 bytes", batch({put_node_effect(long_tag)}), K::InvalidBatch,
       "invalid effects batch"},
      {"nine nested envelopes", batch({nine_mirrors}), K::InvalidBatch, "invalid effects batch"},
      {"a Pack install with a short request id",
       privileged_batch(kShard, install, {put_node_effect(pack_node(U(51), 5, pack_group("a")))},
                        "short"),
       K::InvalidBatch, "invalid effects batch", true},
      {"an edge whose source node is missing", batch({put_edge_effect(edge(U(10), U(60), U(1)))}),
       K::MissingEndpoint, "edge endpoint missing"},
      {"an edge whose destination node is missing",
       batch({put_edge_effect(edge(U(11), U(1), U(60)))}), K::MissingEndpoint,
       "edge endpoint missing"},
      {"a landed edge whose destination node is missing",
       batch({mirror_effect(kShard, put_edge_effect(edge(U(12), U(70), U(60))), "LANDED")}),
       K::MissingEndpoint, "edge endpoint missing"},
      {"an interned label id among the built-in ones",
       with(batch({put_node_effect(node(U(4)))}),
            [](auto& b) { (*b.mutable_interned())["Person"] = 3; }),
       K::InvalidBatch, "invalid effects batch"},
      {"two interned names for one id",
       with(batch({put_node_effect(node(U(4)))}),
            [](auto& b) {
              (*b.mutable_interned())["Person"] = 40;
              (*b.mutable_interned())["Place"] = 40;
            }),
       K::InvalidBatch, "invalid effects batch"},
      // Ids past the 16 bits that index keys hold: a record that carries one, and an id
      // assigned without a record that uses it.
      {"a label id past 16 bits",
       with(batch({put_node_effect(node(U(4), "n", "g", {65'536}))}),
            [](auto& b) { (*b.mutable_interned())["Over"] = 65'536; }),
       K::InvalidBatch, "invalid effects batch"},
      {"an edge type id past 16 bits",
       with(batch({put_edge_effect(edge(U(14), U(1), U(2), 65'536))}),
            [](auto& b) { (*b.mutable_interned_etypes())["OVER"] = 65'536; }),
       K::InvalidBatch, "invalid effects batch"},
      {"an interned id past 16 bits that no record uses",
       with(batch({put_node_effect(node(U(4)))}),
            [](auto& b) { (*b.mutable_interned())["Over"] = 65'536; }),
       K::InvalidBatch, "invalid effects batch"},
      // Let through by the pre-flight: the apply body alone decides.
      {"a landed edge naming another destination shard",
       batch({mirror_effect(kShard, put_edge_effect(to_other_shard), "LANDED")}), std::nullopt,
       "invalid effects batch"},
      {"a degradation of a node that is not there", batch({effect([](v1::Effect& e) {
         e.mutable_degrade_element()->set_element_uuid(B(U(60)));
         e.mutable_degrade_element()->set_tier(2);
       })}),
       std::nullopt, "invalid effects batch"},
      {"an enrichment write without its checkpoint", batch({effect([](v1::Effect& e) {
         e.mutable_put_enrichment()->set_episode_uuid(B(U(1, 0xC0)));
       })}),
       std::nullopt, "invalid effects batch"},
      {"a challenge purge with a nonce of 31 bytes", batch({effect([](v1::Effect& e) {
         e.mutable_purge_challenges()->add_nonces(std::string(32, 'n'));
         e.mutable_purge_challenges()->add_nonces(std::string(31, 'n'));
       })}),
       std::nullopt, "invalid effects batch"},
      {"a merge into a winner that is not there", batch({effect([](v1::Effect& e) {
         e.mutable_merge_entities()->set_group_id("g");
         e.mutable_merge_entities()->set_winner_uuid(B(U(60)));
         e.mutable_merge_entities()->add_loser_uuids(B(U(1)));
       })}),
       std::nullopt, "invalid effects batch"},
      // The last id of the 16 bits, which fills the space; applied.
      {"the last label id of 16 bits",
       with(batch({put_node_effect(node(U(15), "n", "g", {65'535}))}),
            [](auto& b) { (*b.mutable_interned())["Last"] = 65'535; }),
       std::nullopt, ""},
      // Refused before proposal, applied when committed all the same.
      {"an embedding of nothing", batch({set_vector_effect(U(60), 0, {1.0f})}), K::InvalidBatch,
       ""},
      {"a Pack install offered to the ordinary proposer",
       privileged_batch(kShard, install, {put_node_effect(pack_node(U(52), 5, pack_group("a")))},
                        request_id16(2)),
       K::PrivilegedWriteOrigin, ""},
  };

  auto twin = open_another("twin");
  ASSERT_TRUE(twin);
  auto a = open_applier();
  auto b = DataApplier::open(twin, kShard);
  ASSERT_TRUE(b) << b.error().display();
  // A Pack node that ordinary batches may not touch, and two plain nodes.
  std::vector<core::Entry> entries = {
      batch_entry(1, privileged_batch(kShard, install,
                                      {put_node_effect(pack_node(U(50), 5, pack_group("a")))})),
      batch_entry(2, batch({put_node_effect(node(U(1))), put_node_effect(node(U(2)))}))};
  for (const core::Entry& e : entries) {
    auto here = a->apply(e);
    auto there = (*b)->apply(e);
    ASSERT_TRUE(here && there);
    ASSERT_EQ(*here, *there);
  }
  ::testing::internal::CaptureStderr();
  uint64_t index = entries.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto pre = c.by_installer
                   ? graph::apply::preflight_pack_batch(store(), kShard, c.batch, install)
                   : graph::apply::preflight_normal_batch(store(), kShard, c.batch);
    if (c.preflight) {
      ASSERT_FALSE(pre);
      EXPECT_EQ(pre.error().kind(), *c.preflight) << pre.error().display();
    } else {
      EXPECT_TRUE(pre) << pre.error().display();
    }

    const StoreDump before = dump();
    entries.push_back(batch_entry(++index, c.batch, 2));
    auto here = a->apply(entries.back());
    auto there = (*b)->apply(entries.back());
    ASSERT_TRUE(here) << here.error();
    ASSERT_TRUE(there) << there.error();
    EXPECT_EQ(*here, *there);
    v1::ApplyReplyMsg reply;
    ASSERT_TRUE(proto::decode_canonical(*here, &reply));
    EXPECT_EQ(reply.applied_index(), index);
    EXPECT_EQ(reply.rejection(), c.rejection);
    EXPECT_EQ(applied_index(), index);
    if (!c.rejection.empty()) {
      EXPECT_EQ(reply.effects_applied(), 0u);
      EXPECT_EQ(without_marker(dump(), kShard), without_marker(before, kShard));
    }
  }
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(dump(*twin), dump());

  // A restart: every entry lies at or below the durable marker and is answered without a write.
  auto again = open_applier();
  EXPECT_EQ(again->durable_applied_index(), index);
  const StoreDump settled = dump();
  for (const core::Entry& e : entries) {
    auto r = again->apply(e);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, encode_apply_reply(e.index, 0, {}));
  }
  EXPECT_EQ(dump(), settled);
}

// A prepared wipe whose commit meets a write of a node-local row it deletes (here the access
// statistics of a node it removes) is applied again from the start instead of stopping the
// group: the entry is the same on every replica, the other writer is this node's own.
TEST_F(DataApplierTest, APreparedEntryMetByANodeLocalWriteIsAppliedAgain) {
  auto plain = open_applier();
  ASSERT_TRUE(plain->apply(batch_entry(1, batch({put_node_effect(node(U(1)))}))));
  const std::string stats = keys::stats_key(kShard, U(1));
  put(Cf::stats, stats, "written by this node");
  plain.reset();

  const index::ApplyIndexes inner;
  auto writer = std::make_shared<NodeLocalWriteBeforeCommit>(inner, store(), Cf::stats, stats, 1);
  auto a = DataApplier::open(store_, kShard, writer);
  ASSERT_TRUE(a) << a.error().display();
  v1::Effect wipe;
  wipe.mutable_wipe_group()->set_group_id("g");
  const core::Entry e = batch_entry(2, batch({wipe}));
  (*a)->prepare(e);
  ASSERT_EQ((*a)->prepared_index(), 2u);
  auto r = (*a)->apply(e);
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, encode_apply_reply(2, 1, {}));
  EXPECT_EQ(writer->commits_, 2);
  EXPECT_EQ(applied_index(), 2u);
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
  EXPECT_FALSE(get(Cf::stats, stats));
}

TEST_F(DataApplierTest, EveryFailureKindIsEitherAFixedRejectionOrAStop) {
  const std::vector<std::pair<GraphError, std::string_view>> table = {
      {GraphError::shard_mismatch(1, 2), "batch routed to wrong shard"},
      {GraphError::missing_endpoint("src"), "edge endpoint missing"},
      {GraphError::empty_effect(), "effect has no operation"},
      {GraphError::unknown_write_origin(9), "unknown write origin"},
      {GraphError::privileged_write_origin(1), "privileged write origin rejected"},
      {GraphError::immutable_pack_record(), "immutable Pack record"},
      {GraphError::invalid_batch("why"), "invalid effects batch"},
      {GraphError::resource_limit("row-count"), "graph authorization resource limit"},
      {GraphError::upgrade_required("x"), ""},
      {GraphError::malformed("x"), ""},
  };
  for (const auto& [error, text] : table) {
    SCOPED_TRACE(error.display());
    EXPECT_EQ(rejection_text(error), text);
    EXPECT_EQ(!text.empty(), error.is_deterministic_rejection());
  }
}

TEST_F(DataApplierTest, AStorageFailureStopsTheApplyThreadBelowTheEntry) {
  apply_ok(batch({put_node_effect(node(U(1)))}));
  damage_family(Cf::g_node);
  auto a = open_applier();
  const uint64_t before = applied_index();
  auto r = a->apply(batch_entry(before + 1, batch({put_node_effect(node(U(1), "renamed"))})));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("committed effects batch storage apply failed: ")) << r.error();
  EXPECT_GT(r.error().size(),
            std::string_view("committed effects batch storage apply failed: ").size());
  EXPECT_EQ(applied_index(), before);
}

// A thread of its own that runs what it is handed, one call at a time: the shard store's log
// writes each thread's commits to that thread's stripe file.
class Worker {
 public:
  Worker() : thread_([this] { loop(); }) {}
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  void run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    job_ = std::move(fn);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }

 private:
  void loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || job_; });
      if (!job_) return;
      job_();
      job_ = nullptr;
      cv_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::function<void()> job_;
  bool stop_ = false;
  std::thread thread_;
};

// A log interval that leaves every sync to the test.
const tulmdb::Duration kNoBackgroundSync = tulmdb::Duration::from_secs(3600);

// The sizes of the store's log files (each stripe its own file), by name.
std::map<std::string, uint64_t> log_file_sizes(const std::string& dir) {
  std::map<std::string, uint64_t> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("unified-wal-")) out[name] = e.file_size();
  }
  return out;
}

// Entries are applied on the apply thread, on the driver or on a proposer, and the store's log
// writes each thread's commits to a stripe file of its own, syncing the stripes one after
// another. Two entries are applied on two threads whose own commits go to different stripes, the
// later entry on the thread of the stripe synced first, and the power goes before the other
// stripe is synced: whatever survives, the marker kept must never cover a row that is lost.
TEST_F(DataApplierTest, APowerLossNeverKeepsAMarkerAheadOfRowsAppliedOnAnotherThread) {
  const std::string dir = dir_.sub("striped");
  auto faults = std::make_shared<tulmdb::FaultFileOps>();
  auto store = testutil::open_interval_store(dir, faults, kNoBackgroundSync);
  ASSERT_TRUE(store);
  auto opened = DataApplier::open(store, kShard);
  ASSERT_TRUE(opened) << opened.error().display();
  auto applier = std::move(*opened);

  // Runs `fn` on `w`; the name of the one log file that grew meanwhile.
  auto grown_by = [&](Worker& w, const std::function<void()>& fn) {
    const auto before = log_file_sizes(dir);
    w.run(fn);
    for (const auto& [name, size] : log_file_sizes(dir)) {
      if (!before.contains(name) || size > before.at(name)) return name;
    }
    ADD_FAILURE() << "no log file grew";
    return std::string();
  };
  // A plain commit of the store on `w`: the stripe of `w`'s own commits.
  uint64_t probes = 0;
  auto own_stripe = [&](Worker& w) {
    return grown_by(w, [&] {
      auto txn = store->begin();
      ASSERT_TRUE(txn.put(store->cf(Cf::s_meta), fmt::format("probe-{}", ++probes), "x"));
      ASSERT_TRUE(txn.commit());
    });
  };
  uint64_t index = 0;
  auto apply_on = [&](Worker& w) {
    ++index;
    w.run([&] {
      auto r = applier->apply(
          batch_entry(index, batch({put_node_effect(node(U(static_cast<uint8_t>(index))))})));
      EXPECT_TRUE(r) << r.error();
    });
  };

  // Two threads whose own commits go to different stripes.
  std::vector<std::unique_ptr<Worker>> workers;
  std::vector<std::string> stripes;
  while (stripes.size() < 2 || stripes.front() == stripes.back()) {
    ASSERT_LT(workers.size(), 8u);
    if (stripes.size() == 2) {
      workers.pop_back();
      stripes.pop_back();
    }
    workers.push_back(std::make_unique<Worker>());
    stripes.push_back(own_stripe(*workers.back()));
    ASSERT_FALSE(stripes.back().empty());
  }
  // The thread of the stripe synced later applies the earlier entry.
  const size_t late = stripes[0] > stripes[1] ? 0 : 1;
  apply_on(*workers[late]);
  apply_on(*workers[1 - late]);

  // The power goes while the log is synced, before the later stripe.
  faults->crash_at_sync(stripes[late].substr(stripes[late].find(".log")));
  ::testing::internal::CaptureStderr();
  (void)store->database().sync_wal();
  faults->fail_writes("", -1);
  faults->fail_syncs("", -1);
  workers.clear();
  applier.reset();
  store.reset();
  (void)::testing::internal::GetCapturedStderr();

  store = testutil::open_interval_store(dir, tulmdb::posix_file_ops(), kNoBackgroundSync);
  ASSERT_TRUE(store);
  const uint64_t marker = graph::apply::read_applied_index(*store, kShard).value_or(0);
  ASSERT_LE(marker, index);
  for (uint64_t i = 1; i <= index; ++i) {
    auto txn = store->begin();
    EXPECT_EQ(txn.get(store->cf(Cf::g_node), keys::node_key(kShard, U(static_cast<uint8_t>(i))))
                  .has_value(),
              i <= marker)
        << "node " << i << ", marker " << marker;
  }
}

TEST_F(DataApplierTest, ImagesRoundTripThroughFilesAndResetTheGuard) {
  auto a = open_applier();
  ASSERT_TRUE(a->apply(batch_entry(
      3, batch({put_node_effect(node(U(1))), put_edge_effect(edge(U(9), U(1), U(1)))}))));
  const std::string path = dir_.sub("images") + "/img";
  std::filesystem::create_directories(dir_.sub("images"));
  auto size = a->snapshot_to_file(path);
  ASSERT_TRUE(size) << size.error();
  EXPECT_EQ(*size, std::filesystem::file_size(path));

  // Another store whose marker lies ahead of the image: installing the image replaces its rows
  // and marker, and afterwards nothing is skipped any more.
  auto other = open_another("other");
  ASSERT_TRUE(graph::apply::advance_applied_marker(*other, kShard, marker(40)));
  auto b = DataApplier::open(other, kShard);
  ASSERT_TRUE(b);
  EXPECT_EQ((*b)->durable_applied_index(), 40u);
  auto restored = (*b)->restore_from_file(path);
  ASSERT_TRUE(restored) << restored.error();
  EXPECT_EQ((*b)->durable_applied_index(), 0u);
  EXPECT_EQ(without_marker(dump(*other), kShard), without_marker(dump(), kShard));
  EXPECT_EQ(*graph::apply::read_applied_index(*other, kShard), 3u);
  auto r = (*b)->apply(batch_entry(4, batch({put_node_effect(node(U(2)))})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, std::string("\x08\x04\x10\x01", 4));
}

// The shard's index upkeep, counting the times it is told the stored vectors were replaced, and
// noting what it is told around the replacement, in order.
class SweepCounter final : public graph::apply::IndexMaintenance {
 public:
  std::unique_ptr<graph::apply::BatchIndexes> begin_batch() const override {
    return inner_.begin_batch();
  }
  void vectors_sweep_begins(uint32_t) const override { told.push_back("begins"); }
  void vectors_sweep_ends(uint32_t) const override { told.push_back("ends"); }
  void vectors_swept(const storage::Store& store, uint32_t shard) const override {
    ++swept;
    told.push_back("swept");
    inner_.vectors_swept(store, shard);
  }
  mutable int swept = 0;
  mutable std::vector<std::string> told;

 private:
  index::ApplyIndexes inner_;
};

TEST_F(DataApplierTest, AnInstalledImageTellsTheIndexUpkeepTheVectorsWereReplaced) {
  auto a = open_applier();
  ASSERT_TRUE(a->apply(batch_entry(3, batch({put_node_effect(node(U(1)))}))));
  const std::string path = dir_.sub("images") + "/img";
  std::filesystem::create_directories(dir_.sub("images"));
  ASSERT_TRUE(a->snapshot_to_file(path));
  auto image = std::make_shared<std::string>();
  {
    std::ifstream in(path, std::ios::binary);
    image->assign(std::istreambuf_iterator<char>(in), {});
  }
  auto counter = std::make_shared<SweepCounter>();
  auto b = DataApplier::open(open_another("other"), kShard, counter);
  ASSERT_TRUE(b);
  EXPECT_EQ(counter->swept, 0);
  ASSERT_TRUE((*b)->restore_from_file(path));
  EXPECT_EQ(counter->swept, 1);
  ASSERT_TRUE((*b)->restore(*image));
  EXPECT_EQ(counter->swept, 2);
  // A failed install replaced nothing and says nothing.
  EXPECT_FALSE((*b)->restore_from_file(dir_.sub("no-such-image")));
  EXPECT_EQ(counter->swept, 2);
  // Each install is announced before its first commit and ended before the rebuild; an install
  // whose image cannot be read ends as well.
  counter->told.clear();
  EXPECT_FALSE((*b)->restore("not an image"));
  EXPECT_EQ(counter->told, (std::vector<std::string>{"begins", "ends"}));
  counter->told.clear();
  ASSERT_TRUE((*b)->restore(*image));
  EXPECT_EQ(counter->told, (std::vector<std::string>{"begins", "ends", "swept"}));
}

// A shard's vector index after an image is installed holds the image's vectors only, none of
// what the installing store held before, and the entries after the image are folded on top.
TEST_F(DataApplierTest, TheVectorIndexAfterAnInstallHoldsTheImagesVectors) {
  const auto vector_batch = [&](uint8_t id, float x) {
    return batch({put_node_effect(node(U(id))), set_vector_effect(U(id), 0, {x, 1.0f, 0.5f})});
  };
  auto a = open_applier();
  ASSERT_TRUE(a->apply(batch_entry(3, vector_batch(1, 1.0f))));
  ASSERT_TRUE(a->apply(batch_entry(4, vector_batch(2, 2.0f))));
  const std::string path = dir_.sub("images") + "/img";
  std::filesystem::create_directories(dir_.sub("images"));
  ASSERT_TRUE(a->snapshot_to_file(path));

  // The installing store holds vectors of its own, folded into its index, at a later index.
  auto other = open_another("other");
  auto registry = std::make_shared<index::hnsw::HnswRegistry>();
  auto indexes = std::make_shared<index::ApplyIndexes>();
  indexes->with_vector_registry(registry);
  auto b = DataApplier::open(other, kShard, indexes);
  ASSERT_TRUE(b);
  ASSERT_TRUE((*b)->apply(batch_entry(8, vector_batch(3, 3.0f))));
  ASSERT_TRUE((*b)->apply(batch_entry(9, vector_batch(4, 4.0f))));
  ASSERT_TRUE(registry->maintain_after_commit(*other, kShard, 9));
  const auto found = [&] { return vectors_found(*registry, kShard); };
  ASSERT_EQ(found(), (std::set<types::Uuid16>{U(3), U(4)}));

  ASSERT_TRUE((*b)->restore_from_file(path));
  EXPECT_EQ(found(), (std::set<types::Uuid16>{U(1), U(2)}));
  EXPECT_EQ(registry->watermark(kShard), 4u);
  EXPECT_EQ(without_marker(dump(*other), kShard)[storage::cf_index(Cf::v_vec)],
            without_marker(dump(), kShard)[storage::cf_index(Cf::v_vec)]);

  ASSERT_TRUE((*b)->apply(batch_entry(5, vector_batch(5, 5.0f))));
  ASSERT_TRUE(registry->maintain_after_commit(*other, kShard, 5));
  EXPECT_EQ(found(), (std::set<types::Uuid16>{U(1), U(2), U(5)}));
}

// An install killed at any moment leaves either a shard that says its import did not finish, or
// one that holds exactly the old rows or exactly the image's; a restart that installs the image
// again always ends with exactly the image's rows.
TEST_F(DataApplierTest, AnInstallKilledAtAnyMomentIsRedoneToExactlyTheImage) {
  using Rows = std::map<std::pair<size_t, std::string>, std::string>;
  const auto carried_rows = [](const storage::Store& st) {
    Rows out;
    const std::string prefix = keys::shard_prefix(kShard);
    auto txn = st.begin();
    for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
      if (!storage::kDataFamilies[i].in_snapshot) continue;
      auto it = txn.new_iterator(st.column_families()[i]);
      for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
        out[{i, std::string(it.key())}] = std::string(it.value());
      }
      EXPECT_TRUE(it.status());
    }
    return out;
  };
  // The image: enough rows for several of the import's commits.
  {
    auto txn = store_->begin();
    for (uint32_t i = 0; i < 35'000; ++i) {
      types::Uuid16::Bytes b{};
      common::store_be32(b.data(), i);
      ASSERT_TRUE(
          txn.put(store_->cf(Cf::g_edge), keys::edge_key(kShard, types::Uuid16(b)), "image"));
    }
    ASSERT_TRUE(txn.commit());
  }
  ASSERT_TRUE(graph::apply::advance_applied_marker(store(), kShard, marker(90)));
  const std::string image = dir_.sub("image.zst");
  ASSERT_TRUE(graph::snapshot::spool_shard_to_file(store(), kShard, image));
  const Rows want = carried_rows(store());
  store_.reset();

  auto target = open_another("target");
  ASSERT_TRUE(graph::apply::advance_applied_marker(*target, kShard, marker(30)));
  {
    auto txn = target->begin();
    ASSERT_TRUE(txn.put(target->cf(Cf::g_node), keys::node_key(kShard, U(7)), "old"));
    ASSERT_TRUE(txn.commit());
  }
  const Rows old = carried_rows(*target);
  target.reset();

  const auto open_target = [&] {
    auto t =
        storage::Store::open(dir_.sub("target"), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    EXPECT_TRUE(t) << t.error().display();
    return t ? *t : nullptr;
  };
  const int rounds = tulmdb::testutil::rounds_from_env("KELVARIN_IMAGE_KILL_ROUNDS", 4);
  for (int round = 0; round < rounds; ++round) {
    SCOPED_TRACE(round);
    const auto acked = tulmdb::testutil::run_writer_until_killed(
        [&](int ack_fd) {
          // The child is killed, so a capture begun here would never be ended and would leave
          // its file behind; the child's reports are not read, so they go nowhere.
          const int null_fd = ::open("/dev/null", O_WRONLY);
          if (null_fd < 0 || ::dup2(null_fd, STDERR_FILENO) < 0) _exit(2);
          auto t = open_target();
          if (!t) _exit(3);
          auto a = DataApplier::open(t, kShard);
          if (!a) _exit(4);
          for (uint64_t n = 1;; ++n) {
            if (!(*a)->restore_from_file(image)) _exit(5);
            tulmdb::testutil::ack_step(ack_fd, n);
          }
        },
        std::chrono::milliseconds(40 + 120 * round));
    ASSERT_TRUE(acked);
    auto t = open_target();
    ASSERT_TRUE(t);
    const Rows now = carried_rows(*t);
    auto a = DataApplier::open(t, kShard);
    ASSERT_TRUE(a);
    if (*graph::snapshot::is_installing(*t, kShard)) {
      // Nothing of what it holds is trusted: no entry is skipped by its marker.
      EXPECT_EQ((*a)->durable_applied_index(), 0u);
    } else {
      EXPECT_TRUE(now == want || (*acked == 0 && now == old))
          << "a shard that is neither the old one nor the image, after " << *acked << " installs";
    }
    auto r = (*a)->restore_from_file(image);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(carried_rows(*t), want);
    EXPECT_FALSE(*graph::snapshot::is_installing(*t, kShard));
  }
}

TEST_F(DataApplierTest, ImageFailuresAreTexts) {
  auto a = open_applier();
  const std::string nowhere = dir_.sub("absent") + "/no/such/dir/img";
  auto s = a->snapshot_to_file(nowhere);
  ASSERT_FALSE(s);
  EXPECT_TRUE(
      s.error().starts_with(fmt::format("spool the shard's applied state to {}: ", nowhere)))
      << s.error();
  auto r = a->restore_from_file(nowhere);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("open staged shard image {}: No such file or directory", nowhere));
}

TEST_F(DataApplierTest, AnUnfinishedImageInstallIsNotTrusted) {
  // An import that stopped part way: the image's marker is there, most of its rows are not.
  apply_ok(batch({put_node_effect(node(U(1)))}));
  ASSERT_TRUE(graph::apply::advance_applied_marker(store(), kShard, marker(60)));
  put(Cf::s_meta, keys::meta_key(kShard, graph::snapshot::kInstallFlagTag), "");

  {
    auto a = open_applier();
    EXPECT_EQ(a->durable_applied_index(), 0u);
    // A log that resumes after its start cannot rebuild the shard: the group stops.
    auto r = a->apply(batch_entry(3, batch({put_node_effect(node(U(2)))})));
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().find("unfinished image install") != std::string::npos) << r.error();
  }
  // A log from index 1 rebuilds it from nothing.
  auto a = open_applier();
  auto r = a->apply(batch_entry(1, batch({put_node_effect(node(U(2)))})));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
  EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(2))));
  EXPECT_FALSE(*graph::snapshot::is_installing(store(), kShard));
  EXPECT_EQ(applied_index(), 1u);
}

// Discarding an unfinished install replaces the shard's vectors (with none) as an install does:
// the vector index the node built from the partly installed rows forgets them, and holds what
// the log rebuilds from its start.
TEST_F(DataApplierTest, DiscardingAnUnfinishedInstallEmptiesTheVectorIndex) {
  const auto vector_batch = [&](uint8_t id, float x) {
    return batch({put_node_effect(node(U(id))), set_vector_effect(U(id), 0, {x, 1.0f, 0.5f})});
  };
  auto registry = std::make_shared<index::hnsw::HnswRegistry>();
  auto indexes = std::make_shared<index::ApplyIndexes>();
  indexes->with_vector_registry(registry);
  const auto found = [&] { return vectors_found(*registry, kShard); };
  {
    auto a = DataApplier::open(store_, kShard, indexes);
    ASSERT_TRUE(a);
    ASSERT_TRUE((*a)->apply(batch_entry(8, vector_batch(3, 3.0f))));
    ASSERT_TRUE((*a)->apply(batch_entry(9, vector_batch(4, 4.0f))));
    ASSERT_TRUE(registry->maintain_after_commit(store(), kShard, 9));
    ASSERT_EQ(found(), (std::set<types::Uuid16>{U(3), U(4)}));
  }
  // These rows are what an import that stopped part way left.
  put(Cf::s_meta, keys::meta_key(kShard, graph::snapshot::kInstallFlagTag), "");
  auto a = DataApplier::open(store_, kShard, indexes);
  ASSERT_TRUE(a);
  (*a)->entries_resume_at(1);
  auto r = (*a)->apply(batch_entry(1, vector_batch(5, 5.0f)));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(*graph::snapshot::is_installing(store(), kShard));
  ASSERT_TRUE(registry->maintain_after_commit(store(), kShard, 1));
  EXPECT_EQ(found(), (std::set<types::Uuid16>{U(5)}));
}

// The first entry with data of a log handed from its start is seldom at index 1 (a leader's first
// entry is empty): where the group says the entries resume decides, not that entry's index.
TEST_F(DataApplierTest, AnUnfinishedInstallIsRebuiltWhenTheLogResumesAtItsStart) {
  struct Case {
    uint64_t resumed_at;
    bool rebuilt;
  };
  for (const Case c : {Case{1, true}, Case{2, false}}) {
    SCOPED_TRACE(c.resumed_at);
    apply_ok(batch({put_node_effect(node(U(1)))}));
    put(Cf::s_meta, keys::meta_key(kShard, graph::snapshot::kInstallFlagTag), "");
    auto a = open_applier();
    a->entries_resume_at(c.resumed_at);
    auto r = a->apply(batch_entry(3, batch({put_node_effect(node(U(2)))})));
    ASSERT_EQ(r.has_value(), c.rebuilt) << (r ? *r : r.error());
    if (!c.rebuilt) {
      EXPECT_TRUE(r.error().find("resumes at index 2, not 1") != std::string::npos) << r.error();
      continue;
    }
    EXPECT_FALSE(get(Cf::g_node, keys::node_key(kShard, U(1))));
    EXPECT_TRUE(get(Cf::g_node, keys::node_key(kShard, U(2))));
    EXPECT_FALSE(*graph::snapshot::is_installing(store(), kShard));
    EXPECT_EQ(applied_index(), 3u);
  }
}

// The applied marker and the reply are encoded by hand: byte for byte what the canonical codec
// writes for the same messages, defaults and extremes included.
TEST(DataApplierEncodingTest, MarkerAndReplyBytesMatchTheCanonicalCodec) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::pair<uint64_t, uint64_t> ids[] = {{0, 0},   {1, 0},     {0, 1},
                                               {3, 127}, {128, 300}, {kMax, kMax}};
  for (const auto& [term, index] : ids) {
    v1::StoredLogId m;
    m.set_term(term);
    m.set_index(index);
    EXPECT_EQ(encode_stored_log_id(term, index), proto::encode_canonical(m))
        << term << " " << index;
  }
  struct Reply {
    uint64_t index;
    uint32_t effects;
    std::string rejection;
  };
  const Reply replies[] = {{0, 0, ""},
                           {7, 1, ""},
                           {7, 0, "invalid effects batch"},
                           {kMax, std::numeric_limits<uint32_t>::max(), ""},
                           {1, 0, std::string(200, 'r')},
                           {0, 0, "graph authorization resource limit"}};
  for (const Reply& r : replies) {
    v1::ApplyReplyMsg m;
    m.set_applied_index(r.index);
    m.set_effects_applied(r.effects);
    m.set_rejection(r.rejection);
    EXPECT_EQ(encode_apply_reply(r.index, r.effects, r.rejection), proto::encode_canonical(m))
        << r.index << " " << r.effects << " " << r.rejection;
  }
}

}  // namespace
}  // namespace kelvarin::raft
