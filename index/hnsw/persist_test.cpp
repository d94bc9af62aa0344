#include "index/hnsw/persist.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "index/hnsw/testutil/vector_store.h"

namespace kelvarin::index::hnsw {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers

class Persist : public VectorStore {
 protected:
  // Inserts into the index and writes the uuid's vector row, as the apply path and fold do.
  void insert(Hnsw& index, uint32_t n, uint32_t seed) {
    const auto v = vec_of(seed, kDim);
    put_vec(0, uid(n), v);
    ASSERT_TRUE(index.insert(uid(n), v).has_value());
  }
  void remove(Hnsw& index, uint32_t n) {
    del_vec(0, uid(n));
    index.tombstone(uid(n));
  }
  Hnsw loaded() {
    auto r = load(store(), kShard, 0);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? std::move(r->first) : Hnsw();
  }
};

TEST_F(Persist, PersistThenLoadEqualsTheIndexInMemory) {
  Hnsw index;
  for (uint32_t n = 0; n < 300; ++n) insert(index, n, n);
  insert(index, 3, 1000);  // re-inserted: the old id keeps its old vector in its own row
  remove(index, 5);        // deleted: the current id is tombstoned and its vector row is gone
  remove(index, 3);        // a re-inserted uuid deleted too
  auto rows = persist_full(store(), kShard, 0, index, 10);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_TRUE(index.dirty.isEmpty());

  auto r = load(store(), kShard, 0);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_EQ(r->second, 10u);
  EXPECT_TRUE(same_index(index, r->first));
  EXPECT_EQ(r->first.level_state, kLevelSeed);
  EXPECT_TRUE(r->first.dirty.isEmpty());

  // Incremental persists write the changed rows only and load back the same index again.
  for (uint32_t n = 300; n < 340; ++n) insert(index, n, n);
  insert(index, 7, 2000);
  remove(index, 8);
  auto inc = persist_incremental(store(), kShard, 0, index, 12);
  ASSERT_TRUE(inc.has_value()) << inc.error().display();
  EXPECT_TRUE(index.dirty.isEmpty());
  auto r2 = load(store(), kShard, 0);
  ASSERT_TRUE(r2.has_value()) << r2.error().display();
  EXPECT_EQ(r2->second, 12u);
  EXPECT_TRUE(same_index(index, r2->first));

  // The loaded index searches as the original does.
  Roaring all;
  all.addRange(0, index.ids.node_count());
  const auto q = vec_of(77, kDim);
  auto a = index.search_filtered_by(q, 10, 50, all, [](const Uuid16&) { return true; });
  auto b = r2->first.search_filtered_by(q, 10, 50, all, [](const Uuid16&) { return true; });
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->size(), b->size());
  for (size_t i = 0; i < a->size(); ++i) EXPECT_EQ((*a)[i].uuid, (*b)[i].uuid);
}

TEST_F(Persist, FirstIncrementalPersistWritesEveryRow) {
  Hnsw index;
  for (uint32_t n = 0; n < 20; ++n) insert(index, n, n);
  // Count the rows the full write puts: one header, a node row per id, no vector rows (every id
  // is current and live), one links row per non-empty list.
  uint64_t expected = 1;
  for (uint32_t id = 0; id < 20; ++id) {
    ++expected;
    for (const auto& list : index.graph->links(id)) expected += list.empty() ? 0 : 1;
  }
  auto rows = persist_incremental(store(), kShard, 0, index, 4);
  ASSERT_TRUE(rows.has_value()) << rows.error().display();
  EXPECT_EQ(*rows, expected);
  EXPECT_TRUE(same_index(index, loaded()));
}

// A caller may refuse a persist's commit (its indexes may be older than the stored vectors):
// nothing is written, and the index keeps what the next persist needs to write.
TEST_F(Persist, ARefusedCommitWritesNothingAndKeepsWhatIsToWrite) {
  enum class Start { NoHeader, Header, FullPending };
  for (const Start start : {Start::NoHeader, Start::Header, Start::FullPending}) {
    SCOPED_TRACE(static_cast<int>(start));
    const uint8_t kind = static_cast<uint8_t>(start);
    Hnsw index;
    auto add = [&](uint32_t n) {
      put_vec(kind, uid(n), vec_of(n, kDim));
      ASSERT_TRUE(index.insert(uid(n), vec_of(n, kDim)));
    };
    for (uint32_t n = 0; n < 20; ++n) add(n);
    if (start != Start::NoHeader) {
      ASSERT_TRUE(persist_full(store(), kShard, kind, index, 2));
    }
    add(50);
    index.full_persist_pending = start == Start::FullPending;
    const Roaring dirty = index.dirty;
    auto stored = [&] {
      std::map<std::string, std::string> out;
      auto txn = store().begin();
      auto it = txn.new_iterator(store().cf(Cf::v_hnsw));
      for (it.seek_to_first(); it.valid(); it.next()) out.emplace(it.key(), it.value());
      return out;
    };
    const auto before = stored();
    std::mutex mu;
    auto rows = persist_incremental(store(), kShard, kind, index, 3,
                                    [&] { return std::unique_lock<std::mutex>(); });
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_EQ(*rows, 0u);
    EXPECT_EQ(stored(), before);
    EXPECT_EQ(index.dirty, dirty);
    EXPECT_EQ(index.full_persist_pending, start == Start::FullPending);
    rows = persist_incremental(store(), kShard, kind, index, 3,
                               [&] { return std::unique_lock<std::mutex>(mu); });
    ASSERT_TRUE(rows) << rows.error().display();
    EXPECT_GT(*rows, 0u);
    EXPECT_TRUE(index.dirty.isEmpty());
    auto r = load(store(), kShard, kind);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->second, 3u);
    EXPECT_TRUE(same_index(index, r->first));
  }
}

TEST_F(Persist, AnIndexWithoutGraphIsAHeaderAlone) {
  Hnsw index;
  index.params = {8, 24, 100};
  auto rows = persist_full(store(), kShard, 1, index, 3);
  ASSERT_TRUE(rows.has_value());
  EXPECT_EQ(*rows, 1u);
  auto txn = store().begin();
  auto raw = txn.get(store().cf(Cf::v_hnsw), keys::vhnsw_key(kShard, 1, kHeaderRow, {}));
  ASSERT_TRUE(raw.has_value());
  IndexHeader want;
  want.watermark = 3;
  want.m = 8;
  want.m_max0 = 24;
  want.ef_construction = 100;
  EXPECT_EQ(*decode_header(*raw), want);
  auto r = load(store(), kShard, 1);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first.graph.has_value());
  EXPECT_TRUE(r->first.ids.entries.empty());
  EXPECT_EQ(r->first.params, (HnswParams{8, 24, 100}));
  EXPECT_EQ(r->second, 3u);
}

TEST_F(Persist, ReinsertedUuidKeepsItsOldVectorInARow) {
  Hnsw index;
  for (uint32_t n = 0; n < 8; ++n) insert(index, n, n);
  insert(index, 3, 99);  // id 3 → id 8
  ASSERT_TRUE(persist_full(store(), kShard, 0, index, 1).has_value());
  auto txn = store().begin();
  const auto& cf = store().cf(Cf::v_hnsw);
  auto old_row = txn.get(cf, keys::vhnsw_key(kShard, 0, kVectorRow, id_row_bytes(3)));
  ASSERT_TRUE(old_row.has_value());
  EXPECT_EQ(*decode_f32s(*old_row, "x"), vec_of(3, kDim));
  EXPECT_FALSE(txn.get(cf, keys::vhnsw_key(kShard, 0, kVectorRow, id_row_bytes(8))).has_value());
  EXPECT_TRUE(same_index(index, loaded()));
}

// A deleted vector leaves its uuid's current id tombstoned while v_vec no longer holds it; the
// persisted rows keep that vector so the next load still works instead of cold-building.
TEST_F(Persist, LoadAfterADeletionDoesNotNeedTheDeletedVector) {
  Hnsw index;
  for (uint32_t n = 0; n < 8; ++n) insert(index, n, n);
  ASSERT_TRUE(persist_full(store(), kShard, 0, index, 1).has_value());
  remove(index, 2);
  ASSERT_TRUE(persist_incremental(store(), kShard, 0, index, 2).has_value());
  auto r = load(store(), kShard, 0);
  ASSERT_TRUE(r.has_value()) << r.error().display();
  EXPECT_TRUE(same_index(index, r->first));
  EXPECT_TRUE(r->first.ids.entries[2].tombstoned);
}

TEST_F(Persist, WithoutAHeaderLoadColdBuildsAtTheAppliedIndex) {
  for (uint32_t n = 0; n < 10; ++n) put_vec(0, uid(n), vec_of(n, kDim));
  set_applied(42);
  auto r = load(store(), kShard, 0);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->second, 42u);
  EXPECT_EQ(r->first.ids.node_count(), 10u);
  EXPECT_EQ(r->first.dirty.cardinality(), 10u);
  auto again = bulk_build_from_vvec(store(), kShard, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(same_index(r->first, *again));  // same rows, same graph
}

// Stored vectors the index can never take are left out of a cold build instead of failing it;
// the first usable row fixes the dimension.
TEST_F(Persist, ColdBuildLeavesOutUnusableVectors) {
  put_vec(0, uid(1), vec_of(1, kDim));
  put_vec(0, uid(2), {});
  put(Cf::v_vec, keys::vec_key(kShard, 0, uid(3)), "abcde");
  put_vec(0, uid(4), vec_of(4, kDim + 1));
  put_vec(0, uid(5), vec_of(5, kDim));
  uint64_t skipped = 0;
  ::testing::internal::CaptureStderr();
  auto built = bulk_build_from_vvec(store(), kShard, 0, &skipped);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(built.has_value()) << built.error().display();
  EXPECT_EQ(skipped, 3u);
  EXPECT_NE(err.find("hnsw cold build: shard 7 vkind 0 skipped a v_vec row (malformed v_vec f32 "
                     "blob)"),
            std::string::npos)
      << err;
  EXPECT_EQ(built->ids.node_count(), 2u);
  EXPECT_EQ(built->ids.by_uuid.at(uid(5)), 1u);
  // The same two rows alone build the same graph: skipping drew no level.
  del_vec(0, uid(2));
  del(Cf::v_vec, keys::vec_key(kShard, 0, uid(3)));
  del_vec(0, uid(4));
  auto clean = bulk_build_from_vvec(store(), kShard, 0);
  ASSERT_TRUE(clean.has_value());
  EXPECT_TRUE(same_index(*built, *clean));
  EXPECT_EQ(built->level_state, clean->level_state);
}

TEST_F(Persist, ReplayStartsAfterTheWatermark) {
  Hnsw index;
  for (uint32_t n = 0; n < 4; ++n) insert(index, n, n);
  ASSERT_TRUE(persist_full(store(), kShard, 0, index, 5).has_value());
  put_vec(0, uid(10), vec_of(10, kDim));
  put_vec(0, uid(11), vec_of(11, kDim));
  put_vec(1, uid(12), vec_of(12, kDim));
  put_op(5, 0, 0, uid(10), false);  // at the watermark: already in the rows
  put_op(6, 0, 0, uid(11), false);  // one past it
  put_op(6, 1, 1, uid(12), false);  // another kind
  put_op(6, 2, 0, uid(1), true);
  put_op(7, 0, 0, uid(13), false);  // its vector is gone: skipped
  auto r = load(store(), kShard, 0);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(replay(r->first, store(), kShard, 0, r->second).has_value());
  const IdMap& ids = r->first.ids;
  EXPECT_FALSE(ids.by_uuid.contains(uid(10)));
  ASSERT_TRUE(ids.by_uuid.contains(uid(11)));
  EXPECT_EQ(ids.by_uuid.at(uid(11)), 4u);
  EXPECT_FALSE(ids.by_uuid.contains(uid(12)));
  EXPECT_FALSE(ids.by_uuid.contains(uid(13)));
  EXPECT_TRUE(ids.entries[1].tombstoned);
  EXPECT_EQ(ids.node_count(), 5u);
}

TEST_F(Persist, ReplayErrors) {
  Hnsw index;
  put(Cf::v_log, keys::vlog_key(kShard, 3, 0), "\xff");
  auto bad = replay(index, store(), kShard, 0, 2);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), PersistError::Kind::Decode);
  del(Cf::v_log, keys::vlog_key(kShard, 3, 0));
  v1::VecOp op;
  op.set_uuid("short");
  put_message(Cf::v_log, keys::vlog_key(kShard, 3, 0), op);
  EXPECT_EQ(replay(index, store(), kShard, 0, 2).error().display(), "malformed v_log VecOp uuid");
}

TEST_F(Persist, AppliedIndexRow) {
  auto read = [&] {
    auto txn = store().begin();
    return read_applied_index(txn, store(), kShard);
  };
  EXPECT_EQ(*read(), 0u);
  set_applied(0x0102030405060708ULL);
  EXPECT_EQ(*read(), 0x0102030405060708ULL);
  put(Cf::s_meta, keys::meta_key(kShard, kAppliedIndexTag), "1234");
  EXPECT_EQ(read().error().display(), "malformed applied-index is not 8 bytes");
}

TEST_F(Persist, WriteNodeRowsRefusesIdsItCannotDescribe) {
  Hnsw empty;
  auto txn = store().begin();
  EXPECT_EQ(write_node_rows(txn, store(), kShard, 0, empty, 0).error().display(),
            "malformed node row on an empty graph");
  Hnsw index;
  insert(index, 1, 1);
  EXPECT_EQ(write_node_rows(txn, store(), kShard, 0, index, 1).error().display(),
            "malformed idmap entry for a dirty id");
}

// Each case damages one stored row of a persisted index; load must refuse it with this text.
TEST_F(Persist, LoadRefusesDamagedRows) {
  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* text;
  };
  auto vh = [](uint8_t row_kind, std::string row) {
    return keys::vhnsw_key(kShard, 0, row_kind, row);
  };
  auto rewrite_header = [&](const std::function<void(IndexHeader&)>& change) {
    auto txn = store().begin();
    auto raw = txn.get(store().cf(Cf::v_hnsw), vh(kHeaderRow, {}));
    IndexHeader h = *decode_header(*raw);
    change(h);
    put(Cf::v_hnsw, vh(kHeaderRow, {}), encode_header(h));
  };
  auto relevel_node = [&](uint32_t id, uint32_t level) {
    auto txn = store().begin();
    auto raw = txn.get(store().cf(Cf::v_hnsw), vh(kNodeRow, id_row_bytes(id)));
    NodeRow row = *decode_node_row(*raw);
    row.level = level;
    put(Cf::v_hnsw, vh(kNodeRow, id_row_bytes(id)), encode_node_row(row));
  };
  const std::vector<Case> cases = {
      {"short header", [&] { put(Cf::v_hnsw, vh(kHeaderRow, {}), "x"); },
       "malformed v_hnsw header"},
      {"node row missing", [&] { del(Cf::v_hnsw, vh(kNodeRow, id_row_bytes(2))); }, nullptr},
      {"node row length", [&] { put(Cf::v_hnsw, vh(kNodeRow, id_row_bytes(2)), "abc"); },
       "malformed v_hnsw idmap row"},
      {"vector of current id gone", [&] { del_vec(0, uid(2)); },
       "malformed v_hnsw live id absent from v_vec"},
      {"v_vec blob", [&] { put(Cf::v_vec, keys::vec_key(kShard, 0, uid(2)), "abcde"); },
       "malformed v_vec f32 blob"},
      {"vector row blob", [&] { put(Cf::v_hnsw, vh(kVectorRow, id_row_bytes(2)), "abcde"); },
       "malformed v_hnsw vec f32 blob"},
      {"dimension", [&] { put_vec(0, uid(2), vec_of(2, kDim + 1)); }, "malformed v_hnsw vec dim"},
      {"links blob", [&] { put(Cf::v_hnsw, vh(kLinksRow, links_row_bytes(2, 0)), "abcde"); },
       "malformed v_hnsw links blob"},
      {"neighbour beyond the nodes",
       [&] {
         const uint32_t far[] = {1000};
         put(Cf::v_hnsw, vh(kLinksRow, links_row_bytes(2, 0)), encode_u32s(far));
       },
       "malformed v_hnsw links blob"},
      {"list longer than its layer's limit",
       [&] {
         const std::vector<uint32_t> many(33, 1);
         put(Cf::v_hnsw, vh(kLinksRow, links_row_bytes(2, 0)), encode_u32s(many));
       },
       "malformed v_hnsw links blob"},
      {"entry point beyond the nodes",
       [&] {
         auto txn = store().begin();
         auto raw = txn.get(store().cf(Cf::v_hnsw), vh(kHeaderRow, {}));
         IndexHeader h = *decode_header(*raw);
         h.entry = 6;
         put(Cf::v_hnsw, vh(kHeaderRow, {}), encode_header(h));
       },
       "malformed v_hnsw header"},
      // Every graph with nodes has an entry point: without one, no search reaches them.
      {"no entry point for the nodes",
       [&] { rewrite_header([](IndexHeader& h) { h.has_entry = false; }); },
       "malformed v_hnsw header"},
      {"a superseded id still live",
       [&] {
         auto txn = store().begin();
         auto raw = txn.get(store().cf(Cf::v_hnsw), vh(kNodeRow, id_row_bytes(3)));
         NodeRow row = *decode_node_row(*raw);
         row.uuid = uid(2);
         put(Cf::v_hnsw, vh(kNodeRow, id_row_bytes(3)), encode_node_row(row));
       },
       "malformed v_hnsw idmap row"},
      // Counts and sizes that no index of these rows can have must not be taken for memory.
      {"node count far beyond the rows",
       [&] { rewrite_header([](IndexHeader& h) { h.node_count = 0xFFFFFFF0u; }); }, nullptr},
      {"levels far beyond any draw",
       [&] {
         rewrite_header([](IndexHeader& h) { h.top_level = 0xFFFFFFFFu; });
         relevel_node(2, 0xFFFFFFFFu);
       },
       "malformed v_hnsw header"},
      {"layer-0 limit far beyond the fixed one",
       [&] { rewrite_header([](IndexHeader& h) { h.m_max0 = 0xFFFFFFFFu; }); },
       "malformed v_hnsw header"},
      {"upper-layer limit far beyond the fixed one",
       [&] { rewrite_header([](IndexHeader& h) { h.m = 0xFFFFFFFFu; }); },
       "malformed v_hnsw header"},
      {"insertion width far beyond the fixed one",
       [&] { rewrite_header([](IndexHeader& h) { h.ef_construction = 0xFFFFFFFFu; }); },
       "malformed v_hnsw header"},
      {"insertion width far beyond the fixed one, no nodes yet",
       [&] {
         rewrite_header([](IndexHeader& h) {
           h.node_count = 0;
           h.ef_construction = 0xFFFFFFFFu;
         });
       },
       "malformed v_hnsw header"},
      // A search of no width finds no neighbours: every node inserted later would be unlinked.
      {"insertion width zero",
       [&] { rewrite_header([](IndexHeader& h) { h.ef_construction = 0; }); },
       "malformed v_hnsw header"},
      {"insertion width zero, no nodes yet",
       [&] {
         rewrite_header([](IndexHeader& h) {
           h.node_count = 0;
           h.ef_construction = 0;
         });
       },
       "malformed v_hnsw header"},
      // Layer-0 lists of no slots: every node inserted later would be unlinked, and a search
      // would find the entry point alone.
      {"layer-0 limit zero, no nodes yet",
       [&] {
         rewrite_header([](IndexHeader& h) {
           h.node_count = 0;
           h.m_max0 = 0;
         });
       },
       "malformed v_hnsw header"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Hnsw index;
    for (uint32_t n = 0; n < 6; ++n) insert(index, n, n);
    ASSERT_TRUE(persist_full(store(), kShard, 0, index, 1).has_value());
    c.damage();
    auto r = load(store(), kShard, 0);
    ASSERT_FALSE(r.has_value());
    if (c.text != nullptr) {
      EXPECT_EQ(r.error().display(), c.text);
    } else {
      EXPECT_EQ(r.error().kind(), PersistError::Kind::Storage);
    }
  }
}

TEST_F(Persist, EmptyLayerHasNoLinksRowAndLoadsEmpty) {
  Hnsw index;
  for (uint32_t n = 0; n < 60; ++n) insert(index, n, n);
  // Empty one upper list by hand: the rows must say so and the load must restore it.
  uint32_t id = 0;
  while (index.graph->level(id) < 1) ++id;
  auto parts_of = [](const Graph& g) {
    std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
    for (uint32_t i = 0; i < g.size(); ++i) {
      auto v = g.vector(i);
      parts.emplace_back(std::vector<float>(v.begin(), v.end()), g.links(i));
    }
    return parts;
  };
  auto parts = parts_of(*index.graph);
  // Drop every link to and from the chosen node on layer 1.
  for (auto& [v, layers] : parts) {
    if (layers.size() > 1) std::erase(layers[1], id);
  }
  parts[id].second[1].clear();
  index.graph.emplace(Graph::from_parts(kDim, index.graph->params(), index.graph->entry(),
                                        index.graph->max_level(), std::move(parts)));
  ASSERT_TRUE(persist_full(store(), kShard, 0, index, 1).has_value());
  auto txn = store().begin();
  EXPECT_FALSE(
      txn.get(store().cf(Cf::v_hnsw), keys::vhnsw_key(kShard, 0, kLinksRow, links_row_bytes(id, 1)))
          .has_value());
  EXPECT_TRUE(same_index(index, loaded()));
}

}  // namespace
}  // namespace kelvarin::index::hnsw
