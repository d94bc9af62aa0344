// Persisted graphs and a power loss of a store whose log is synced on an interval. That log keeps
// one stripe file per group of committing threads and a power loss cuts each file back to its own
// last sync, so only commits in one file keep their order. The applied batches of a shard go to
// the shard's stripe; the maintenance that persists the shard's graphs (or discards a refused one)
// may run on any thread. Two power losses, each just before the sync of one stripe:
//
// 1. a graph persisted at batch 2 from a thread on another stripe; the power goes after that
//    stripe was synced, before the shard's was: batch 2 is lost;
// 2. the next opening (on yet another thread) refuses the graph, whose watermark is now ahead of
//    the applied index, and discards it; other batches 2 and 3 follow; the power goes after the
//    shard's stripe was synced, before the opener's was.
//
// Opened again, the shard's index must hold exactly the stored vectors, whatever survived.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "common/coding.h"
#include "common/temp_dir.h"
#include "index/hnsw/persist.h"
#include "index/hnsw/registry.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/storage.h"
#include "tulmdb/wal/stripe_pin.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::index::hnsw {
namespace {

namespace keys = storage::keys;
using storage::Cf;

// Shard 1 commits to stripe 1 of the store's four; maintenance threads sit on stripes 0 and 2.
constexpr uint32_t kShard = 1;
constexpr uint64_t kBefore = 0;  // stripe 0, synced before the shard's
constexpr uint64_t kAfter = 2;   // stripe 2, synced after the shard's
constexpr uint8_t kKind = 0;

Uuid16 uid(uint8_t n) {
  Uuid16::Bytes b{};
  b[15] = n;
  return Uuid16(b);
}

struct Insert {
  uint8_t uuid;
  std::vector<float> vec;
};

class RegistryPowerLoss : public ::testing::Test {
 protected:
  void SetUp() override { ::testing::internal::CaptureStderr(); }
  void TearDown() override { (void)::testing::internal::GetCapturedStderr(); }

  void open(std::shared_ptr<tulmdb::FileOps> ops, std::string_view name = "data") {
    store_.reset();
    auto s = storage::Store::open(dir_.sub(name), storage::MemoryBudget{"test", 0, 0, 64ull << 20},
                                  std::move(ops));
    ASSERT_TRUE(s) << s.error().display();
    store_ = *s;
  }

  // A registry that persists after every change, or never.
  static std::shared_ptr<HnswRegistry> registry(bool persist_every_change) {
    auto reg = std::make_shared<HnswRegistry>();
    PersistPolicy policy;
    policy.dirty_fraction = 0;
    policy.min_dirty_rows = persist_every_change ? 1 : UINT64_MAX;
    policy.max_interval =
        persist_every_change ? std::chrono::nanoseconds(0) : std::chrono::hours(1);
    reg->enable_persistence(policy);
    return reg;
  }

  // One batch as the apply path commits it, on the shard's stripe: the vector rows, their log
  // entries and the applied index in one transaction.
  void apply(uint64_t applied, const std::vector<Insert>& inserts) {
    const tulmdb::WalStripePin pin(kShard);
    auto txn = store_->begin();
    uint16_t seq = 0;
    for (const auto& [n, vec] : inserts) {
      ASSERT_TRUE(
          txn.put(store_->cf(Cf::v_vec), keys::vec_key(kShard, kKind, uid(n)), encode_f32s(vec)));
      v1::VecOp op;
      op.set_vkind(kKind);
      const Uuid16 u = uid(n);
      const auto& b = u.bytes();
      op.set_uuid(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
      ASSERT_TRUE(txn.put(store_->cf(Cf::v_log), keys::vlog_key(kShard, applied, seq++),
                          proto::encode_canonical(op)));
    }
    std::string a;
    common::put_le64(a, applied);
    ASSERT_TRUE(txn.put(store_->cf(Cf::s_meta), keys::meta_key(kShard, kAppliedIndexTag), a));
    ASSERT_TRUE(txn.commit());
  }

  // Folds (and persists per the policy) up to `applied` from a thread on stripe `slot`.
  void maintain(HnswRegistry& reg, uint64_t applied, uint64_t slot) {
    const tulmdb::WalStripePin pin(slot);
    ASSERT_TRUE(reg.maintain_after_commit(*store_, kShard, applied));
  }
  void hydrate(HnswRegistry& reg, uint64_t slot) {
    const tulmdb::WalStripePin pin(slot);
    ASSERT_TRUE(reg.hydrate_shard(*store_, kShard));
  }

  // The power goes just before stripe `stripe` is synced, the stripes before it synced already.
  void cut_before_syncing(tulmdb::FaultFileOps& fault, size_t stripe) {
    fault.crash_at_sync(tulmdb::wal_stripe_path("", stripe));
    EXPECT_FALSE(store_->database().sync_wal());
    // Without power nothing more is written: closing the store flushes and records nothing.
    fault.fail_opens("", -1);
    fault.fail_writes("", -1);
    fault.fail_renames("", -1);
    store_.reset();
  }

  // The live uuids of the shard's index with their vectors, and the stored vectors.
  std::map<uint8_t, std::vector<float>> indexed(HnswRegistry& reg) {
    std::map<uint8_t, std::vector<float>> out;
    IndexHandle ih = reg.index(kShard, kKind);
    std::shared_lock lock(ih->mu);
    const Hnsw& idx = ih->value;
    for (uint32_t id = 0; id < idx.ids.entries.size(); ++id) {
      if (idx.ids.entries[id].tombstoned) continue;
      const auto v = idx.graph->vector(id);
      out.emplace(idx.ids.entries[id].uuid.bytes()[15], std::vector<float>(v.begin(), v.end()));
    }
    return out;
  }
  std::map<uint8_t, std::vector<float>> stored() {
    std::map<uint8_t, std::vector<float>> out;
    auto txn = store_->begin();
    const std::string prefix = keys::vec_prefix(kShard, kKind);
    auto it = txn.new_iterator(store_->cf(Cf::v_vec));
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      auto v = decode_f32s(it.value(), "v_vec f32 blob");
      EXPECT_TRUE(v);
      out.emplace(static_cast<uint8_t>(it.key().back()), *v);
    }
    return out;
  }

  common::TempDir dir_{"hnsw-power"};
  std::shared_ptr<storage::Store> store_;
};

TEST_F(RegistryPowerLoss, AGraphOutlivesNoBatchItReflects) {
  auto fault = std::make_shared<tulmdb::FaultFileOps>();
  ASSERT_NO_FATAL_FAILURE(open(fault));
  auto reg = registry(true);
  hydrate(*reg, kBefore);
  apply(1, {{1, {1, 0, 0}}});
  maintain(*reg, 1, kBefore);
  ASSERT_TRUE(store_->database().sync_wal());
  apply(2, {{2, {0, 1, 0}}});
  maintain(*reg, 2, kBefore);
  cut_before_syncing(*fault, kShard);

  auto fault2 = std::make_shared<tulmdb::FaultFileOps>();
  ASSERT_NO_FATAL_FAILURE(open(fault2));
  auto reg2 = registry(false);
  hydrate(*reg2, kAfter);
  // Another history from batch 2 on: uuid 2 with another vector, and uuid 5.
  apply(2, {{2, {0, 0, 1}}, {5, {1, 1, 0}}});
  apply(3, {{3, {0, 1, 1}}});
  maintain(*reg2, 3, kAfter);
  cut_before_syncing(*fault2, kAfter);

  ASSERT_NO_FATAL_FAILURE(open(std::make_shared<tulmdb::FaultFileOps>()));
  auto reg3 = registry(false);
  hydrate(*reg3, kBefore);
  const auto want = stored();
  ASSERT_EQ(want.size(), 4u);  // every batch of the second history survived
  EXPECT_EQ(indexed(*reg3), want);
}

// The dimension a rebuild records is that of the vectors stored when it ran. Whichever thread
// rebuilds, a power loss must not leave it beside vectors of another dimension: a batch
// re-embeds every vector from 3 to 4 components, and a rebuild then records 4.
TEST_F(RegistryPowerLoss, ARecordedDimensionOutlivesNoBatchItWasReadFrom) {
  struct Case {
    const char* name;
    uint64_t rebuilder;  // the stripe of the thread that rebuilds after the re-embedding
    size_t cut;          // the power goes before this stripe is synced
  };
  const std::vector<Case> cases = {
      {"the rebuild's stripe is synced before the shard's", kBefore, kShard},
      {"the rebuild's stripe is synced after the shard's", kAfter, kAfter},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("data{}", c.rebuilder);
    auto fault = std::make_shared<tulmdb::FaultFileOps>();
    ASSERT_NO_FATAL_FAILURE(open(fault, name));
    HnswRegistry reg;
    apply(1, {{1, {1, 0, 0}}, {2, {0, 1, 0}}});
    {
      const tulmdb::WalStripePin pin(kBefore);
      ASSERT_TRUE(reg.force_rebuild(*store_, kShard, kKind));
    }
    ASSERT_TRUE(store_->database().sync_wal());
    apply(2, {{1, {1, 0, 0, 1}}, {2, {0, 1, 0, 1}}});
    {
      const tulmdb::WalStripePin pin(c.rebuilder);
      ASSERT_TRUE(reg.force_rebuild(*store_, kShard, kKind));
    }
    cut_before_syncing(*fault, c.cut);

    ASSERT_NO_FATAL_FAILURE(open(std::make_shared<tulmdb::FaultFileOps>(), name));
    const auto vectors = stored();
    ASSERT_EQ(vectors.size(), 2u);
    auto dim = registry::read_vmeta_dim(*store_, kShard, kKind);
    ASSERT_TRUE(dim);
    EXPECT_EQ(*dim, std::optional<uint32_t>(vectors.begin()->second.size()));
  }
}

}  // namespace
}  // namespace kelvarin::index::hnsw
