// One seeded history of committed entries, brought to the same applied index by different routes
// (applied live, prepared ahead, handed decoded, closed or killed part way and replayed, installed
// from an image taken part way, an install killed and redone or discarded, node-local writers
// racing the apply), must leave every replica with the same replicated rows and the same index
// answers.
//
// Compared: every row of every family a shard image carries, key by key and value by value, but
// for the outbox drain watermark (`s_meta` tag 0x07), which is this node's own. The families an
// image leaves out (`v_log`, `v_hnsw`, `delegations`, `stats`, `p_trans`, `p_coact`,
// `enrich_pending`) are node-local or rebuilt, and are compared through what is built from them
// and the rows: the answers of the vector indexes, the full-text scope bitmaps and the
// pending-enrichment index, each as kept up while the history applied and as built afresh after
// a reopen. KELVARIN_ROUTES_SEED picks another history and KELVARIN_ROUTES_ENTRIES makes it
// longer.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "graph/apply/testutil/batch_generator.h"
#include "graph/enrich_index.h"
#include "graph/snapshot.h"
#include "index/apply_indexes.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/hnsw/registry.h"
#include "proto/canonical.h"
#include "raft/data_applier.h"
#include "raft/predecoded.h"
#include "raft/testutil/replica_compare.h"
#include "storage/column_families.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/db/testutil/kill_writer.h"
#include "tulmdb/storage.h"

namespace kelvarin::raft {
namespace {

using namespace graph::apply::testing;
using storage::Cf;
namespace keys = storage::keys;

constexpr uint32_t kShard = testutil::kReplicaShard;

using testutil::answers;
using testutil::history;
using testutil::routes_entries;
using testutil::routes_seed;
using testutil::replicated_rows;
using testutil::row_difference;
using testutil::Rows;
using testutil::scope_answers;

// One replica: a store in its own directory, its vector index and the state machine over them.
struct Replica {
  std::string dir;
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<index::hnsw::HnswRegistry> registry;
  std::shared_ptr<index::bm25::Bm25LiveScopes> scopes;
  std::shared_ptr<graph::apply::IndexMaintenance> indexes;
  std::unique_ptr<DataApplier> applier;
};

class ReplicaRoutesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = history(routes_seed(), routes_entries());
    std::filesystem::create_directories(dir_.sub("images"));
  }

  std::shared_ptr<storage::Store> open_store(const std::string& name) {
    auto s = storage::Store::open(dir_.sub(name), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
  }

  // Opens (or reopens) the replica's store with a fresh vector index hydrated from it, as an
  // engine does when it opens a store; `indexes` wraps the upkeep when given.
  void open_replica(Replica& r, const std::string& name,
                    std::function<std::shared_ptr<graph::apply::IndexMaintenance>(
                        std::shared_ptr<index::ApplyIndexes>, const storage::Store&)>
                        wrap = {}) {
    r.applier.reset();
    r.store.reset();
    r.dir = name;
    r.store = open_store(name);
    ASSERT_TRUE(r.store);
    r.registry = std::make_shared<index::hnsw::HnswRegistry>();
    r.registry->enable_persistence(index::hnsw::PersistPolicy{0.0, 1, std::chrono::seconds(0)});
    r.scopes = std::make_shared<index::bm25::Bm25LiveScopes>(kShard);
    auto plain = std::make_shared<index::ApplyIndexes>();
    plain->with_vector_registry(r.registry);
    plain->with_scope_listener(r.scopes);
    r.indexes = wrap ? wrap(plain, *r.store) : plain;
    auto a = DataApplier::open(r.store, kShard, r.indexes);
    ASSERT_TRUE(a) << a.error().display();
    r.applier = std::move(*a);
    ASSERT_TRUE(r.registry->hydrate_shard(*r.store, kShard));
    ASSERT_TRUE(graph::enrich_index::rebuild_pending(*r.store, kShard));
    ASSERT_TRUE(r.scopes->warm(*r.store));
  }

  // Hands entries [from, to] to the replica's state machine as the apply thread does, each
  // prepared first when asked, and folds each into the vector index after its commit.
  void apply_range(Replica& r, uint64_t from, uint64_t to, bool prepared = false) {
    for (uint64_t i = from; i <= to; ++i) {
      const core::Entry& e = entries_[i - 1];
      if (prepared) r.applier->prepare(e);
      auto reply = r.applier->apply(e);
      ASSERT_TRUE(reply) << "entry " << i << ": " << reply.error();
      ASSERT_TRUE(r.registry->maintain_after_commit(*r.store, kShard, i)) << "entry " << i;
      // Searches now and then, which bring the kept scope bitmaps forward over the batches since.
      if (i % 4 == 0) (void)scope_answers(*r.store, *r.scopes);
    }
  }

  // The state machine's image at its applied index, spooled to a file.
  std::string image_of(Replica& r, const std::string& name) {
    const std::string path = dir_.sub("images") + "/" + name;
    auto size = r.applier->snapshot_to_file(path);
    EXPECT_TRUE(size) << size.error();
    return path;
  }

  // The image of a replica of its own (in directory `source`) that applied entries [1, k].
  std::string image_after(uint64_t k, const std::string& source, const std::string& name) {
    Replica r;
    open_replica(r, source);
    apply_range(r, 1, k);
    return image_of(r, name);
  }

  // Installs the image as a follower's state machine does, then rebuilds what the engine
  // rebuilds after an install.
  void install(Replica& r, const std::string& image) {
    auto s = r.applier->restore_from_file(image);
    ASSERT_TRUE(s) << s.error();
    ASSERT_TRUE(graph::enrich_index::rebuild_pending(*r.store, kShard));
  }

  uint64_t n() const { return entries_.size(); }

  common::TempDir dir_{"routes"};
  std::vector<core::Entry> entries_;
};

// The apply's own upkeep, every hook passed on to it; the wrappers below add to some of them.
class ForwardedUpkeep : public graph::apply::IndexMaintenance {
 public:
  explicit ForwardedUpkeep(std::shared_ptr<index::ApplyIndexes> inner) : inner_(std::move(inner)) {}

  std::unique_ptr<graph::apply::BatchIndexes> begin_batch() const override {
    return inner_->begin_batch();
  }
  std::unique_ptr<graph::apply::BatchIndexes> begin_batch_at(
      tulmdb::Txn& txn, uint32_t shard, uint64_t applied_index,
      const v1::EffectsBatch& batch) const override {
    return inner_->begin_batch_at(txn, shard, applied_index, batch);
  }
  void batch_committing(uint32_t shard, uint64_t applied_index, uint64_t read_seq) const override {
    inner_->batch_committing(shard, applied_index, read_seq);
  }
  void batch_commit_failed(uint32_t shard, uint64_t applied_index) const override {
    inner_->batch_commit_failed(shard, applied_index);
  }
  bool holds_batch_rows() const override { return inner_->holds_batch_rows(); }
  void vectors_swept(const storage::Store& store, uint32_t shard) const override {
    inner_->vectors_swept(store, shard);
  }
  void vectors_logged(uint32_t shard, uint64_t applied_index) const override {
    inner_->vectors_logged(shard, applied_index);
  }

 protected:
  std::shared_ptr<index::ApplyIndexes> inner_;
};

// The upkeep of a node whose own writers rewrite node-local rows of the shard just before every
// commit of the apply: the access statistics and transition counters of every node the history
// names, the rows a wipe or a cleanup deletes. A batch that deletes one of them meets the write at
// every checked commit, and commits at last without the check.
class NodeLocalRewrites final : public ForwardedUpkeep {
 public:
  NodeLocalRewrites(std::shared_ptr<index::ApplyIndexes> inner, const storage::Store& store)
      : ForwardedUpkeep(std::move(inner)), store_(store) {}

  void batch_committing(uint32_t shard, uint64_t applied_index, uint64_t read_seq) const override {
    auto txn = store_.begin();
    for (uint8_t id = 1; id <= 12; ++id) {
      EXPECT_TRUE(txn.put(store_.cf(Cf::stats), keys::stats_key(kShard, U(id)), "local"));
      EXPECT_TRUE(txn.put(store_.cf(Cf::p_trans), keys::p_trans_key(kShard, U(id), U(1)), "\x01"));
    }
    EXPECT_TRUE(txn.commit());
    inner_->batch_committing(shard, applied_index, read_seq);
  }

 private:
  const storage::Store& store_;
};

TEST_F(ReplicaRoutesTest, EveryRouteToTheSameIndexLeavesTheSameReplicatedStateAndAnswers) {
  std::mt19937_64 rng(routes_seed());
  // Where routes stop, close, crash or take their image: somewhere inside the history.
  auto somewhere = [&] { return 2 + rng() % (n() - 3); };

  ::testing::internal::CaptureStderr();
  Replica live;
  open_replica(live, "live");
  apply_range(live, 1, n());
  const Rows want = replicated_rows(*live.store);
  const std::string want_answers = answers(*live.store, *live.registry, *live.scopes);
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(want.empty());

  struct Route {
    const char* name;
    std::function<void(Replica&)> run;
  };
  const std::vector<Route> routes = {
      {"every entry prepared ahead",
       [&](Replica& r) {
         open_replica(r, "prepared");
         apply_range(r, 1, n(), true);
       }},
      {"every batch handed decoded by its proposer",
       [&](Replica& r) {
         open_replica(r, "handed");
         auto table = std::make_shared<PredecodedBatches>();
         r.applier->with_predecoded(table);
         for (uint64_t i = 1; i <= n(); ++i) {
           auto slot = table->offer(entries_[i - 1].data);
           apply_range(r, i, i, i % 3 == 0);
           if (slot) table->withdraw(slot);
         }
       }},
      {"each entry prepared first as an entry of another log at its index",
       [&](Replica& r) {
         open_replica(r, "replaced");
         const auto other = history(routes_seed() + 7, n());
         for (uint64_t i = 1; i <= n(); ++i) {
           // Another leader's entry at this index (or the same bytes at another term), prepared
           // and then replaced in the log by the committed one.
           core::Entry stale = i % 2 ? other[i - 1] : entries_[i - 1];
           if (i % 2 == 0) stale.term += 1;
           r.applier->prepare(stale);
           apply_range(r, i, i);
         }
       }},
      {"closed part way, reopened, the whole log handed again",
       [&](Replica& r) {
         open_replica(r, "closed");
         apply_range(r, 1, somewhere());
         open_replica(r, "closed");
         apply_range(r, 1, n());
       }},
      {"killed part way, reopened, the log handed from its marker",
       [&](Replica& r) {
         const uint64_t stop = somewhere();
         const auto acked = tulmdb::testutil::run_writer_until_acked(
             [&](int ack_fd) {
               Replica child;
               open_replica(child, "killed");
               for (uint64_t i = 1; i <= n(); ++i) {
                 apply_range(child, i, i, i % 2 == 0);
                 tulmdb::testutil::ack_step(ack_fd, i);
               }
               for (;;) pause();
             },
             stop);
         ASSERT_TRUE(acked);
         open_replica(r, "killed");
         const uint64_t durable = r.applier->durable_applied_index();
         EXPECT_GE(durable, acked->empty() ? 0 : acked->back());
         apply_range(r, durable + 1, n());
       }},
      {"image taken part way, installed on a fresh store, the rest applied",
       [&](Replica& r) {
         const uint64_t k = somewhere();
         const std::string image = image_after(k, "source", "part-way");
         open_replica(r, "installed");
         install(r, image);
         apply_range(r, k + 1, n());
       }},
      {"image installed over a store that was ahead on another history",
       [&](Replica& r) {
         const uint64_t k = somewhere();
         const std::string image = image_after(k, "source2", "over-other");
         open_replica(r, "overwritten");
         const auto other = history(routes_seed() + 99, n());
         for (const core::Entry& e : other) ASSERT_TRUE(r.applier->apply(e));
         ASSERT_TRUE(r.registry->maintain_after_commit(*r.store, kShard, n()));
         install(r, image);
         apply_range(r, k + 1, n());
       }},
      {"install killed midway, reopened, installed again, the rest applied",
       [&](Replica& r) {
         const uint64_t k = somewhere();
         const std::string image = image_after(k, "source3", "killed-install");
         {
           Replica before;
           open_replica(before, "reinstalled");
           apply_range(before, 1, somewhere());
         }
         const auto acked = tulmdb::testutil::run_writer_until_acked(
             [&](int ack_fd) {
               auto st = open_store("reinstalled");
               if (!st) _exit(3);
               for (uint64_t round = 1;; ++round) {
                 // Each commit of the install is a moment the kill may come after.
                 auto s = graph::snapshot::import_shard_streaming(
                     *st, kShard, ::open(image.c_str(), O_RDONLY | O_CLOEXEC), {},
                     [&](uint64_t) { tulmdb::testutil::ack_step(ack_fd, round); });
                 if (!s) _exit(4);
               }
             },
             1 + rng() % 6);
         ASSERT_TRUE(acked);
         open_replica(r, "reinstalled");
         if (*graph::snapshot::is_installing(*r.store, kShard)) {
           EXPECT_EQ(r.applier->durable_applied_index(), 0u);
         }
         install(r, image);
         apply_range(r, k + 1, n());
       }},
      {"install killed midway, discarded, the whole log applied again",
       [&](Replica& r) {
         const std::string image = image_after(somewhere(), "source4", "discarded");
         const auto acked = tulmdb::testutil::run_writer_until_acked(
             [&](int ack_fd) {
               auto st = open_store("discarded");
               if (!st) _exit(3);
               // Killed after the first commit that put the image's rows: the flag is set.
               auto s = graph::snapshot::import_shard_streaming(
                   *st, kShard, ::open(image.c_str(), O_RDONLY | O_CLOEXEC), [&](uint64_t) {
                     tulmdb::testutil::ack_step(ack_fd, 1);
                     for (;;) pause();
                   });
               (void)s;
               for (;;) pause();
             },
             1);
         ASSERT_TRUE(acked);
         open_replica(r, "discarded");
         ASSERT_TRUE(*graph::snapshot::is_installing(*r.store, kShard));
         r.applier->entries_resume_at(1);
         apply_range(r, 1, n());
         ASSERT_TRUE(graph::enrich_index::rebuild_pending(*r.store, kShard));
       }},
      {"node-local rows rewritten before every commit",
       [&](Replica& r) {
         open_replica(r, "rewritten", [](auto inner, const storage::Store& st) {
           return std::make_shared<NodeLocalRewrites>(std::move(inner), st);
         });
         apply_range(r, 1, n(), true);
       }},
      {"node-local writers racing the apply",
       [&](Replica& r) {
         open_replica(r, "raced");
         std::atomic<bool> stop{false};
         std::vector<std::thread> writers;
         for (int w = 0; w < 2; ++w) {
           writers.emplace_back([&, w] {
             std::mt19937_64 local(w);
             while (!stop.load()) {
               auto txn = r.store->begin();
               const types::Uuid16 id = U(static_cast<uint8_t>(1 + local() % 12));
               (void)txn.put(r.store->cf(Cf::stats), keys::stats_key(kShard, id), "local");
               (void)txn.put(r.store->cf(Cf::p_coact),
                             keys::pcoact_key(kShard, id, U(static_cast<uint8_t>(1 + w))), "x");
               (void)txn.commit();
             }
           });
         }
         apply_range(r, 1, n(), true);
         stop = true;
         for (auto& t : writers) t.join();
       }},
  };

  for (const Route& route : routes) {
    SCOPED_TRACE(route.name);
    ::testing::internal::CaptureStderr();
    Replica r;
    route.run(r);
    const std::string kept = r.store ? answers(*r.store, *r.registry, *r.scopes) : "";
    const Rows got = r.store ? replicated_rows(*r.store) : Rows{};
    // The same store opened afresh: the vector index hydrated, the pending index rebuilt.
    const std::string name = r.dir;
    if (r.store) open_replica(r, name);
    const std::string rebuilt = r.store ? answers(*r.store, *r.registry, *r.scopes) : "";
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(got == want) << route.name << " differs from the live replica:\n"
                             << row_difference(want, got);
    EXPECT_EQ(kept, want_answers) << route.name << ", indexes as kept";
    EXPECT_EQ(rebuilt, want_answers) << route.name << ", indexes rebuilt";
  }

  // The live replica's own indexes, rebuilt from its store.
  ::testing::internal::CaptureStderr();
  open_replica(live, "live");
  const std::string live_rebuilt = answers(*live.store, *live.registry, *live.scopes);
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(live_rebuilt, want_answers) << "live replica, indexes rebuilt";
}

// Holds the file writes of one thread while it is armed: a commit of that thread then has its
// sequence number and stays unfinished, so that no later commit is visible to other threads'
// snapshots until it is let go.
class HeldWrites final : public tulmdb::ForwardingFileOps {
 public:
  void hold(std::thread::id t) {
    std::lock_guard lock(mu_);
    held_ = t;
  }
  // Whether a write of the armed thread came and is being held (false after ten seconds without).
  bool wait_until_holding() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(10), [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(mu_);
    held_.reset();
    cv_.notify_all();
  }

  tulmdb::Result<std::unique_ptr<tulmdb::WritableFile>> open_write(
      const std::string& path, tulmdb::WriteMode mode) override {
    auto f = ForwardingFileOps::open_write(path, mode);
    if (!f) return f;
    return std::unique_ptr<tulmdb::WritableFile>(new File(std::move(*f), *this));
  }

 private:
  class File final : public tulmdb::ForwardingWritableFile {
   public:
    File(std::unique_ptr<tulmdb::WritableFile> f, HeldWrites& ops)
        : ForwardingWritableFile(std::move(f)), ops_(ops) {}
    tulmdb::Status append(std::string_view data) override {
      ops_.pass();
      return ForwardingWritableFile::append(data);
    }
    tulmdb::Status write_at(uint64_t offset, std::string_view data) override {
      ops_.pass();
      return ForwardingWritableFile::write_at(offset, data);
    }
    tulmdb::Status write_durable_at(uint64_t offset, std::string_view data,
                                    bool* sync_failed) override {
      ops_.pass();
      return ForwardingWritableFile::write_durable_at(offset, data, sync_failed);
    }

   private:
    HeldWrites& ops_;
  };

  void pass() {
    std::unique_lock lock(mu_);
    if (held_ != std::this_thread::get_id()) return;
    holding_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return held_ != std::this_thread::get_id(); });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<std::thread::id> held_;
  bool holding_ = false;
};

// The apply's upkeep with another writer of this node: before each of the first three commits
// of a batch it rewrites an access-statistics row the batch deletes (so each meets a conflict),
// and before the fourth, made without the check, it starts a commit of its own that stays
// unfinished for a moment.
class ConflictThenSlowWriter final : public ForwardedUpkeep {
 public:
  ConflictThenSlowWriter(std::shared_ptr<index::ApplyIndexes> inner, const storage::Store& store,
                         HeldWrites& held)
      : ForwardedUpkeep(std::move(inner)), store_(store), held_(held) {}
  ~ConflictThenSlowWriter() override {
    if (writer_.joinable()) writer_.join();
    if (releaser_.joinable()) releaser_.join();
  }

  void batch_committing(uint32_t shard, uint64_t applied_index, uint64_t read_seq) const override {
    inner_->batch_committing(shard, applied_index, read_seq);
    if (!armed_) return;
    if (++commits_ <= 3) {
      auto txn = store_.begin();
      EXPECT_TRUE(txn.put(store_.cf(Cf::stats), keys::stats_key(kShard, U(1)), "local"));
      EXPECT_TRUE(txn.commit());
      return;
    }
    if (commits_ != 4) return;
    writer_ = std::thread([this] {
      held_.hold(std::this_thread::get_id());
      auto txn = store_.begin();
      EXPECT_TRUE(txn.put(store_.cf(Cf::p_coact), keys::pcoact_key(kShard, U(1), U(2)), "x"));
      EXPECT_TRUE(txn.commit());
    });
    EXPECT_TRUE(held_.wait_until_holding()) << "the other writer's commit wrote no file";
    releaser_ = std::thread([this] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      held_.release();
    });
  }

  bool armed_ = false;

 private:
  const storage::Store& store_;
  HeldWrites& held_;
  mutable int commits_ = 0;
  mutable std::thread writer_;
  mutable std::thread releaser_;
};

// A whole-shard wipe that commits without the write check while another writer's commit, numbered
// before it, is still being made: the vector index rebuilt after the sweep must hold what the
// store holds after it (nothing), not the vectors the sweep removed.
TEST_F(ReplicaRoutesTest, AVectorIndexRebuiltAfterASweepSeesTheSweepWhateverCommitsAreUnderWay) {
  auto held = std::make_shared<HeldWrites>();
  ::testing::internal::CaptureStderr();
  auto st = storage::Store::open(dir_.sub("held"), storage::MemoryBudget{"test", 0, 0, 64ull << 20},
                                 held);
  ASSERT_TRUE(st) << st.error().display();
  auto store = *st;
  auto registry = std::make_shared<index::hnsw::HnswRegistry>();
  registry->enable_persistence(index::hnsw::PersistPolicy{0.0, 1, std::chrono::seconds(0)});
  auto plain = std::make_shared<index::ApplyIndexes>();
  plain->with_vector_registry(registry);
  auto indexes = std::make_shared<ConflictThenSlowWriter>(plain, *store, *held);
  auto a = DataApplier::open(store, kShard, indexes);
  ASSERT_TRUE(a) << a.error().display();
  ASSERT_TRUE(registry->hydrate_shard(*store, kShard));

  v1::EffectsBatch vectors;
  vectors.set_shard_id(kShard);
  for (uint8_t id = 1; id <= 3; ++id) {
    *vectors.add_effects() = put_node_effect(node(U(id)));
    *vectors.add_effects() = set_vector_effect(U(id), 0, {1.0f * id, 2, 3, 4});
  }
  core::Entry first{};
  first.index = 1;
  first.term = 1;
  first.data = proto::encode_canonical(vectors);
  ASSERT_TRUE((*a)->apply(first));
  ASSERT_TRUE(registry->maintain_after_commit(*store, kShard, 1));
  {
    auto txn = store->begin();
    ASSERT_TRUE(txn.put(store->cf(Cf::stats), keys::stats_key(kShard, U(1)), "local"));
    ASSERT_TRUE(txn.commit());
  }

  v1::EffectsBatch wipe;
  wipe.set_shard_id(kShard);
  wipe.add_effects()->mutable_wipe_group()->set_group_id("");
  core::Entry second{};
  second.index = 2;
  second.term = 1;
  second.data = proto::encode_canonical(wipe);
  indexes->armed_ = true;
  ASSERT_TRUE((*a)->apply(second));
  ASSERT_TRUE(registry->maintain_after_commit(*store, kShard, 2));
  (void)::testing::internal::GetCapturedStderr();

  for (const auto& size : registry->index_sizes()) {
    if (size.shard == kShard) {
      EXPECT_EQ(size.live_count, 0u) << "kind " << int{size.kind};
    }
  }
  const std::vector<float> q = {1, 2, 3, 4};
  auto found = registry->search_filtered(kShard, 0, q, 10, 64, registry->allowed_all(kShard, 0));
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

// A record written after its vector of one kind, or moved to another group, in a batch that also
// sets its vector of the other kind: the vector index kept up after each commit files both of the
// record's vectors under the tag the record now carries, as an index hydrated afresh does.
TEST_F(ReplicaRoutesTest, VectorsOfBothKindsFollowTheirRecordsTagInAKeptIndex) {
  using types::AclTag;
  const types::Uuid16 a = U(1), b = U(2), e = U(9, 0xE0);
  auto put_edge_in = [&](const std::string& group) {
    v1::EdgeRecord r = edge(e, a, b, 1, group);
    return put_edge_effect(std::move(r));
  };
  struct Case {
    const char* name;
    std::vector<std::vector<v1::Effect>> batches;
    // The group whose search finds the edge's fact vector, and one whose search must not.
    std::string found_in, not_in;
  };
  const std::vector<Case> cases = {
      {"written after its fact vector",
       {{put_node_effect(node(a)), put_node_effect(node(b)), set_vector_effect(e, 1, {1, 2, 3, 4})},
        {put_edge_in("g"), set_vector_effect(e, 0, {4, 3, 2, 1})}},
       "g",
       "h"},
      {"moved to another group",
       {{put_node_effect(node(a)), put_node_effect(node(b)), put_edge_in("g"),
         set_vector_effect(e, 1, {1, 2, 3, 4})},
        {put_edge_in("h"), set_vector_effect(e, 0, {4, 3, 2, 1})}},
       "h",
       "g"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    Replica r;
    open_replica(r, fmt::format("retag{}", n++));
    uint64_t index = 0;
    for (const auto& effects : c.batches) {
      v1::EffectsBatch batch;
      batch.set_shard_id(kShard);
      for (const v1::Effect& effect : effects) *batch.add_effects() = effect;
      core::Entry entry{};
      entry.index = ++index;
      entry.term = 1;
      entry.data = proto::encode_canonical(batch);
      auto reply = r.applier->apply(entry);
      ASSERT_TRUE(reply) << reply.error();
      ASSERT_TRUE(r.registry->maintain_after_commit(*r.store, kShard, index));
    }
    auto fresh = std::make_shared<index::hnsw::HnswRegistry>();
    ASSERT_TRUE(fresh->hydrate_shard(*r.store, kShard));
    (void)::testing::internal::GetCapturedStderr();
    const std::vector<float> q = {1, 2, 3, 4};
    auto found_under = [&](index::hnsw::HnswRegistry& registry, const std::string& group) {
      const AclTag tag = AclTag::group_for(group);
      auto hits =
          registry.search_allowed(kShard, 1, q, 10, 64, [&](const index::hnsw::AclBitmaps& bits) {
            const Roaring* bitmap = bits.bitmap(tag);
            return bitmap ? *bitmap : Roaring();
          });
      EXPECT_TRUE(hits);
      return hits && hits->size() == 1 && (*hits)[0].uuid == e;
    };
    EXPECT_TRUE(found_under(*r.registry, c.found_in)) << "kept index";
    EXPECT_FALSE(found_under(*r.registry, c.not_in)) << "kept index";
    EXPECT_TRUE(found_under(*fresh, c.found_in)) << "hydrated index";
    EXPECT_FALSE(found_under(*fresh, c.not_in)) << "hydrated index";
  }
}

// Vectors of several dimensions in one kind: a replica that applied the entries, one that
// installed an image of the same state, and the first one reopened must answer alike, whichever
// vector the log met first.
TEST_F(ReplicaRoutesTest, VectorsOfSeveralDimensionsGetTheSameAnswersOnEveryRoute) {
  auto delete_vector_effect = [](const types::Uuid16& id) {
    v1::Effect e;
    e.mutable_delete_vector()->set_vkind(0);
    e.mutable_delete_vector()->set_uuid(B(id));
    return e;
  };
  struct Case {
    const char* name;
    std::vector<std::vector<v1::Effect>> batches;
  };
  const std::vector<Case> cases = {
      {"a uuid that sorts later is set first",
       {{put_node_effect(node(U(9))), put_node_effect(node(U(1))),
         set_vector_effect(U(9), 0, {1, 2, 3})},
        {set_vector_effect(U(1), 0, {1, 2, 3, 4})}}},
      {"the vector set first is deleted",
       {{put_node_effect(node(U(1))), put_node_effect(node(U(5))),
         set_vector_effect(U(1), 0, {1, 2, 3})},
        {delete_vector_effect(U(1)), set_vector_effect(U(5), 0, {4, 3, 2, 1})}}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::testing::internal::CaptureStderr();
    entries_.clear();
    for (const auto& effects : c.batches) {
      v1::EffectsBatch batch;
      batch.set_shard_id(kShard);
      for (const v1::Effect& effect : effects) *batch.add_effects() = effect;
      core::Entry entry{};
      entry.index = entries_.size() + 1;
      entry.term = 1;
      entry.data = proto::encode_canonical(batch);
      entries_.push_back(std::move(entry));
    }
    const std::string name = fmt::format("dims{}", n++);
    Replica live, follower;
    open_replica(live, name + "live");
    apply_range(live, 1, this->n());
    open_replica(follower, name + "follower");
    install(follower, image_of(live, name + "image"));
    const std::string want = answers(*live.store, *live.registry, *live.scopes);
    EXPECT_EQ(answers(*follower.store, *follower.registry, *follower.scopes), want)
        << "installed from an image";
    open_replica(live, name + "live");
    EXPECT_EQ(answers(*live.store, *live.registry, *live.scopes), want) << "reopened";
    (void)::testing::internal::GetCapturedStderr();
  }
}

}  // namespace
}  // namespace kelvarin::raft
