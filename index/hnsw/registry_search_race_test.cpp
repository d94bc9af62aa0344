// Searches by an element's own vector, filtered by its group's bitmap, racing the folds that give
// the vector a new id each time it is set again and the rebuilds that renumber every id: each
// search finds the element, whichever generation of the index and bitmaps it reads. Meant to run
// under the thread sanitizer as well.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "index/hnsw/cosine.h"
#include "index/hnsw/registry.h"
#include "index/hnsw/testutil/vector_store.h"

namespace kelvarin::index::hnsw {
namespace {

using namespace testing;  // NOLINT: the fixture's helpers
using types::AclTag;

class RegistrySearchRace : public VectorStore {
 protected:
  void SetUp() override {
    VectorStore::SetUp();
    ::testing::internal::CaptureStderr();
  }
  void TearDown() override { (void)::testing::internal::GetCapturedStderr(); }
};

TEST_F(RegistrySearchRace, ASearchFindsAnElementSetAgainOrRenumberedMeanwhile) {
  constexpr uint32_t kElements = 12;
  constexpr uint64_t kRounds = 40;
  const AclTag group = AclTag::group(1);
  HnswRegistry reg;
  for (uint32_t i = 1; i <= kElements; ++i) {
    put_node(uid(i), group);
    apply_insert(1, static_cast<uint16_t>(i), 0, uid(i), vec_of(i, kDim));
  }
  ASSERT_TRUE(reg.maintain_after_commit(store(), kShard, 1));

  uint64_t applied = 1;
  struct Way {
    const char* name;
    bool rebuilder;  // a thread renumbering the ids beside the folds
  };
  for (const Way& way : {Way{"folds alone", false}, Way{"folds and rebuilds", true}}) {
    SCOPED_TRACE(way.name);
    std::atomic<bool> done{false};
    std::atomic<uint32_t> missed{0};
    std::atomic<uint32_t> failed{0};
    std::vector<std::thread> threads;
    for (uint32_t t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (uint32_t n = t; !done.load(); ++n) {
          const uint32_t i = 1 + n % kElements;
          const auto query = vec_of(i, kDim);
          auto hits = reg.search_allowed(kShard, 0, query, 1, 16, [&](const AclBitmaps& b) {
            const Roaring* bits = b.bitmap(group);
            return bits != nullptr ? *bits : Roaring();
          });
          if (!hits) {
            failed.fetch_add(1);
          } else if (hits->empty() || hits->front().uuid != uid(i)) {
            missed.fetch_add(1);
          }
        }
      });
    }
    if (way.rebuilder) {
      threads.emplace_back([&] {
        while (!done.load()) {
          if (!reg.force_rebuild(store(), kShard, 0)) failed.fetch_add(1);
        }
      });
    }
    // Every element set again to the same vector, round after round: each fold moves it to a
    // new id and, once tombstones pile up, rebuilds the index.
    for (uint64_t round = 0; round < kRounds; ++round) {
      ++applied;
      for (uint32_t i = 1; i <= kElements; ++i) {
        apply_insert(applied, static_cast<uint16_t>(i), 0, uid(i), vec_of(i, kDim));
      }
      if (!reg.maintain_after_commit(store(), kShard, applied)) failed.fetch_add(1);
    }
    done = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load(), 0u);
    EXPECT_EQ(missed.load(), 0u);
  }
}

// Graph searches (the allowed set is every id, so the walk runs rather than the exact scan) racing
// folds that insert, delete and set vectors again, growing the graph's node memory as they go:
// every answer is ranked, without repeats, scored exactly, and holds no uuid deleted for good
// before the searches began.
TEST_F(RegistrySearchRace, GraphSearchesDuringInsertsAndDeletes) {
  constexpr uint32_t kGone = 50;     // uuids 1..50: deleted before the searches, never set again
  constexpr uint32_t kStable = 300;  // uuids 51..350: set once, never deleted
  constexpr uint32_t kChurn = 200;   // uuids 351..550: set, deleted and set again all along
  const AclTag group = AclTag::group(1);
  HnswRegistry reg;
  auto vector_of = [](uint32_t n) { return vec_of(n, kDim); };
  uint64_t applied = 1;
  for (uint32_t n = 1; n <= kGone + kStable; ++n) {
    put_node(uid(n), group);
    apply_insert(applied, static_cast<uint16_t>(n), 0, uid(n), vector_of(n));
  }
  ASSERT_TRUE(reg.maintain_after_commit(store(), kShard, applied));
  ++applied;
  for (uint32_t n = 1; n <= kGone; ++n) apply_delete(applied, static_cast<uint16_t>(n), 0, uid(n));
  ASSERT_TRUE(reg.maintain_after_commit(store(), kShard, applied));

  std::atomic<bool> done{false};
  std::atomic<uint32_t> bad{0};
  std::vector<std::thread> readers;
  for (uint32_t t = 0; t < 3; ++t) {
    readers.emplace_back([&, t] {
      for (uint32_t q = t; !done.load(); q += 3) {
        const auto query = vec_of(100'000 + q % 64, kDim);
        auto hits = reg.search_allowed(kShard, 0, query, 10, 16, [](const AclBitmaps& b) {
          Roaring every;
          for (const auto& [tag, bits] : b.by_tag) every |= bits;
          return every;
        });
        if (!hits) {
          bad.fetch_add(1);
          continue;
        }
        std::set<Uuid16> seen;
        for (size_t i = 0; i < hits->size(); ++i) {
          const ScoredUuid& h = (*hits)[i];
          const uint32_t n = uint32_t{h.uuid.bytes()[14]} << 8 | h.uuid.bytes()[15];
          const float want = 1.0f - (1.0f - *cosine_similarity(query, vector_of(n)));
          if (n <= kGone || n > kGone + kStable + kChurn || !seen.insert(h.uuid).second ||
              h.score != want || (i > 0 && (*hits)[i - 1].score < h.score)) {
            bad.fetch_add(1);
          }
        }
      }
    });
  }
  for (uint32_t round = 0; round < 12; ++round) {
    ++applied;
    uint16_t seq = 0;
    for (uint32_t n = kGone + kStable + 1; n <= kGone + kStable + kChurn; ++n) {
      if ((n + round) % 3 == 0) {
        apply_delete(applied, seq++, 0, uid(n));
      } else {
        put_node(uid(n), group);
        apply_insert(applied, seq++, 0, uid(n), vector_of(n));
      }
    }
    if (!reg.maintain_after_commit(store(), kShard, applied)) bad.fetch_add(1);
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(bad.load(), 0u);
}

}  // namespace
}  // namespace kelvarin::index::hnsw
