// A node that folds every committed batch into its vector indexes and persists them is killed
// (SIGKILL, as a crash would) at many points of that work: inside a batch's commit, a fold, the
// writing of superseded vectors, a persist of one kind or of the other. Whatever the reopened
// store holds, hydration must give an index of exactly its stored vectors, each filed under its
// record's tag, that searches answer as an exact scan does, and that later batches fold into.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <map>
#include <random>
#include <thread>

#include "index/hnsw/cosine.h"
#include "index/hnsw/registry.h"
#include "index/hnsw/testutil/vector_store.h"

namespace kelvarin::index::hnsw {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using types::AclTag;

constexpr uint32_t kPool = 120;  // uuids a history draws from
constexpr uint32_t kBatches = 60;

class RegistryCrash : public VectorStore {
 protected:
  void SetUp() override {
    VectorStore::SetUp();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override { (void)::testing::internal::GetCapturedStderr(); }

  // One batch as the apply path commits it: the vector rows and records, the log entries and the
  // applied index in one transaction. Both kinds take the same operation.
  static bool commit_batch(const storage::Store& s, std::mt19937_64& rng, uint64_t applied) {
    auto txn = s.begin();
    const auto ops = static_cast<uint16_t>(1 + rng() % 12);
    for (uint16_t seq = 0; seq < ops; ++seq) {
      const auto n = static_cast<uint32_t>(rng() % kPool);
      const bool deleted = rng() % 4 == 0;
      const AclTag tag = AclTag::group(rng() % 3);
      const std::vector<float> v = vec_of(static_cast<uint32_t>(rng() % 1000), kDim);
      for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
        const std::string key = keys::vec_key(kShard, kind, uid(n));
        if (!(deleted ? txn.del(s.cf(Cf::v_vec), key)
                      : txn.put(s.cf(Cf::v_vec), key, encode_f32s(v)))) {
          return false;
        }
        v1::VecOp op;
        op.set_vkind(kind);
        op.set_uuid(graph::testing::B(uid(n)));
        op.set_deleted(deleted);
        if (!txn.put(s.cf(Cf::v_log), keys::vlog_key(kShard, applied, seq * 2 + kind),
                     proto::encode_canonical(op))) {
          return false;
        }
      }
      if (!deleted) {
        v1::NodeRecord r;
        r.set_uuid(graph::testing::B(uid(n)));
        const auto b = tag.to_bytes();
        r.set_acl_tag(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
        if (!txn.put(s.cf(Cf::g_node), keys::node_key(kShard, uid(n)),
                     proto::encode_canonical(r))) {
          return false;
        }
      }
    }
    std::string a;
    common::put_le64(a, applied);
    if (!txn.put(s.cf(Cf::s_meta), keys::meta_key(kShard, kAppliedIndexTag), a)) return false;
    return txn.commit().has_value();
  }

  // The history from `first` on: each batch committed, then folded and persisted by the policy.
  static void run_history(const storage::Store& s, HnswRegistry& reg, uint64_t seed, uint64_t first,
                          uint64_t last) {
    std::mt19937_64 rng(seed);
    for (uint64_t applied = first; applied <= last; ++applied) {
      if (!commit_batch(s, rng, applied)) _exit(5);
      if (!reg.maintain_after_commit(s, kShard, applied)) _exit(6);
    }
  }

  // Runs the history in a child process, killed `after` from its start (never, with none), and
  // returns how long the child ran.
  std::chrono::nanoseconds run_child(const PersistPolicy& policy, uint64_t seed,
                                     std::optional<std::chrono::microseconds> after) {
    store_.reset();
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    EXPECT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      auto s =
          storage::Store::open(dir_.sub("data"), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
      if (!s) _exit(3);
      HnswRegistry reg;
      reg.enable_persistence(policy);
      if (!reg.hydrate_shard(**s, kShard)) _exit(4);
      auto txn = (*s)->begin();
      auto applied = read_applied_index(txn, **s, kShard);
      if (!applied) _exit(4);
      if (::write(ready[1], "r", 1) != 1) _exit(4);
      run_history(**s, reg, seed + *applied, *applied + 1, *applied + kBatches);
      _exit(0);
    }
    ::close(ready[1]);
    char c;
    EXPECT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    const auto start = std::chrono::steady_clock::now();
    if (after) {
      std::this_thread::sleep_for(*after);
      ::kill(pid, SIGKILL);
    }
    int status = 0;
    EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    const auto ran = std::chrono::steady_clock::now() - start;
    if (after) {
      EXPECT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0));
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    }
    (void)::testing::internal::GetCapturedStderr();  // the store's opening captures its own
    open();
    ::testing::internal::CaptureStderr();
    return ran;
  }

  // The stored vectors of a kind, by uuid number.
  std::map<uint32_t, std::vector<float>> stored(uint8_t kind) {
    std::map<uint32_t, std::vector<float>> out;
    auto txn = store().begin();
    const std::string prefix = keys::vec_prefix(kShard, kind);
    auto it = txn.new_iterator(store().cf(Cf::v_vec));
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      Uuid16::Bytes b;
      std::memcpy(b.data(), it.key().data() + 5, 16);
      out[number_of(Uuid16(b))] = *decode_f32s(it.value(), "v_vec");
    }
    return out;
  }

  // The registry holds exactly the stored vectors, filed under their records' tags, and an
  // exact scan over every group answers as one over the stored vectors does.
  void expect_matches_store(HnswRegistry& reg) {
    for (uint8_t kind : {uint8_t{0}, uint8_t{1}}) {
      SCOPED_TRACE(int{kind});
      const auto want = stored(kind);
      IndexHandle ih = reg.index(kShard, kind);
      BitmapsHandle bh = reg.bitmaps(kShard, kind);
      {
        std::shared_lock lock(ih->mu);
        std::shared_lock bits(bh->mu);
        const Hnsw& idx = ih->value;
        ASSERT_EQ(idx.ids.live_count(), want.size());
        for (const auto& [n, v] : want) {
          auto it = idx.ids.by_uuid.find(uid(n));
          ASSERT_TRUE(it != idx.ids.by_uuid.end() && !idx.ids.entries[it->second].tombstoned)
              << "uuid " << n << " missing";
          const auto got = idx.graph->vector(it->second);
          EXPECT_TRUE(std::equal(got.begin(), got.end(), v.begin(), v.end())) << "uuid " << n;
          if (kind == 0) {
            auto tag = registry::record_acl_tag(store(), kShard, 0, uid(n));
            ASSERT_TRUE(tag && *tag);
            const Roaring* b = bh->value.bitmap(**tag);
            EXPECT_TRUE(b != nullptr && b->contains(it->second)) << "uuid " << n;
          }
        }
      }
      if (kind != 0) continue;
      const auto q = vec_of(77'777, kDim);
      auto hits = reg.search_allowed(kShard, 0, q, 8, 500, [](const AclBitmaps& b) {
        Roaring every;
        for (const auto& [tag, bits] : b.by_tag) every |= bits;
        return every;
      });
      ASSERT_TRUE(hits.has_value());
      std::vector<float> exact;
      for (const auto& [n, v] : want) exact.push_back(1.0f - (1.0f - *cosine_similarity(q, v)));
      std::sort(exact.begin(), exact.end(), std::greater<>());
      exact.resize(std::min<size_t>(exact.size(), 8));
      std::vector<float> got;
      for (const ScoredUuid& h : *hits) got.push_back(h.score);
      EXPECT_EQ(got, exact);
    }
  }
};

TEST_F(RegistryCrash, AnyCrashHydratesToTheStoredVectors) {
  struct Policy {
    const char* name;
    PersistPolicy policy;
  };
  const Policy policies[] = {
      {"persisted after every batch", PersistPolicy{0, 0, std::chrono::seconds(3600)}},
      {"persisted now and then", PersistPolicy{0, 40, std::chrono::seconds(3600)}},
  };
  uint64_t seed = 1;
  for (const Policy& p : policies) {
    SCOPED_TRACE(p.name);
    // One uninterrupted run measures the history; the crashes are spread over that time.
    const auto whole = run_child(p.policy, seed++, std::nullopt);
    {
      HnswRegistry reg;
      reg.enable_persistence(p.policy);
      ASSERT_TRUE(reg.hydrate_shard(store(), kShard).has_value());
      expect_matches_store(reg);
    }
    constexpr int kCrashes = 10;
    for (int i = 1; i <= kCrashes; ++i) {
      const auto after =
          std::chrono::duration_cast<std::chrono::microseconds>(whole * i / (kCrashes + 1));
      SCOPED_TRACE(std::to_string(after.count()) + " us");
      run_child(p.policy, seed++, after);
      auto reg = std::make_unique<HnswRegistry>();
      reg->enable_persistence(p.policy);
      ASSERT_TRUE(reg->hydrate_shard(store(), kShard).has_value());
      expect_matches_store(*reg);
      // Later batches fold into what hydration gave.
      auto txn = store().begin();
      const uint64_t applied = *read_applied_index(txn, store(), kShard);
      std::mt19937_64 rng(seed);
      for (uint64_t a = applied + 1; a <= applied + 5; ++a) {
        ASSERT_TRUE(commit_batch(store(), rng, a));
        ASSERT_TRUE(reg->maintain_after_commit(store(), kShard, a).has_value());
      }
      expect_matches_store(*reg);
    }
  }
}

}  // namespace
}  // namespace kelvarin::index::hnsw
