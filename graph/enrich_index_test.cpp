#include "graph/enrich_index.h"

#include <gtest/gtest.h>

#include "common/checksum.h"
#include "graph/testutil/store_fixture.h"
#include "storage/keys.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

class PendingTest : public testing::StoreFixture {
 protected:
  // Writes the checkpoint and keeps the index in step, as the apply path does.
  void apply(const types::Uuid16& episode, const std::string& group, const std::string& session,
             uint64_t seq, v1::EnrichState state) {
    v1::EnrichCheckpoint cp;
    cp.set_group_id(group);
    cp.set_session_uuid(session);
    cp.set_seq(seq);
    cp.set_state(state);
    auto txn = store().begin();
    ASSERT_TRUE(txn.put(store().cf(Cf::enrichment), keys::enrichment_key(kShard, episode),
                        proto::encode_canonical(cp)));
    ASSERT_TRUE(enrich_index::maintain_pending_in_txn(txn, store(), kShard, episode, cp));
    ASSERT_TRUE(txn.commit());
  }
  std::vector<uint64_t> frontier_seqs(std::optional<std::string_view> filter = std::nullopt) {
    auto f = enrich_index::pending_frontier(store(), kShard, filter);
    EXPECT_TRUE(f) << f.error().display();
    std::vector<uint64_t> out;
    for (const auto& e : *f) out.push_back(e.seq);
    return out;
  }
  const std::string s1_ = B(U(1, 0x51));
  const std::string s2_ = B(U(2, 0x52));
};

TEST_F(PendingTest, GroupHashIsFnv1aWithTheOffsetBasisForEmpty) {
  EXPECT_EQ(enrich_index::group_hash(""), 14695981039346656037ull);
  EXPECT_EQ(enrich_index::group_hash("a"), common::fnv1a64("a"));
}

TEST_F(PendingTest, FrontierIsTheOldestPendingEpisodeOfEachSession) {
  apply(U(3), "g", s1_, 3, v1::ENRICH_STATE_PENDING);
  apply(U(4), "g", s1_, 4, v1::ENRICH_STATE_FACTS_EXTRACTED);
  apply(U(7), "g", s1_, 7, v1::ENRICH_STATE_PENDING);
  EXPECT_EQ(frontier_seqs(), (std::vector<uint64_t>{3}));
  apply(U(3), "g", s1_, 3, v1::ENRICH_STATE_ENRICHED);
  EXPECT_EQ(frontier_seqs(), (std::vector<uint64_t>{4}));
  auto f = enrich_index::pending_frontier(store(), kShard, std::nullopt);
  ASSERT_EQ(f->size(), 1u);
  EXPECT_EQ((*f)[0].episode, U(4));
  EXPECT_EQ((*f)[0].group_id, "g");
  EXPECT_EQ((*f)[0].session_uuid, s1_);
  EXPECT_EQ((*f)[0].checkpoint.state(), v1::ENRICH_STATE_FACTS_EXTRACTED);
}

TEST_F(PendingTest, SessionsInUuidOrderGroupsInHashOrder) {
  apply(U(1), "g", s2_, 1, v1::ENRICH_STATE_PENDING);
  apply(U(2), "g", s1_, 2, v1::ENRICH_STATE_PENDING);
  apply(U(3), "alpha", s1_, 3, v1::ENRICH_STATE_PENDING);
  apply(U(4), "beta", s1_, 4, v1::ENRICH_STATE_PENDING);
  auto f = enrich_index::pending_frontier(store(), kShard, std::nullopt);
  ASSERT_TRUE(f);
  ASSERT_EQ(f->size(), 4u);
  std::vector<std::pair<uint64_t, std::string>> want = {{enrich_index::group_hash("g"), s1_},
                                                        {enrich_index::group_hash("g"), s2_},
                                                        {enrich_index::group_hash("alpha"), s1_},
                                                        {enrich_index::group_hash("beta"), s1_}};
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(enrich_index::group_hash((*f)[i].group_id), want[i].first);
    EXPECT_EQ((*f)[i].session_uuid, want[i].second);
  }
}

TEST_F(PendingTest, GroupFilterMatchesTheGroupExactly) {
  apply(U(1), "tenant", s1_, 1, v1::ENRICH_STATE_PENDING);
  apply(U(2), "tenant-b", s1_, 2, v1::ENRICH_STATE_PENDING);
  apply(U(3), "ten", s2_, 3, v1::ENRICH_STATE_PENDING);
  EXPECT_EQ(frontier_seqs("tenant"), (std::vector<uint64_t>{1}));
  EXPECT_EQ(frontier_seqs("tenant-b"), (std::vector<uint64_t>{2}));
  EXPECT_EQ(frontier_seqs("ten"), (std::vector<uint64_t>{3}));
  EXPECT_TRUE(frontier_seqs("t").empty());
  auto backlog = enrich_index::pending_backlog(store(), kShard, "tenant", 10);
  ASSERT_TRUE(backlog);
  ASSERT_EQ(backlog->size(), 1u);
  EXPECT_EQ((*backlog)[0].group_id, "tenant");
}

TEST_F(PendingTest, BacklogCountsUpToTheCap) {
  for (uint8_t i = 0; i < 10; ++i) apply(U(i + 1), "g", s1_, i, v1::ENRICH_STATE_PENDING);
  apply(U(50), "g", s2_, 0, v1::ENRICH_STATE_PENDING);
  struct Case {
    uint64_t cap;
    uint64_t count;
  };
  for (const auto& c : {Case{50, 10}, Case{5, 5}, Case{0, 1}}) {
    auto b = enrich_index::pending_backlog(store(), kShard, std::nullopt, c.cap);
    ASSERT_TRUE(b);
    ASSERT_EQ(b->size(), 2u);
    EXPECT_EQ((*b)[0].count, c.count) << "cap " << c.cap;
    EXPECT_EQ((*b)[1].count, 1u);
  }
}

TEST_F(PendingTest, EmptySessionIsSixteenZeroBytes) {
  apply(U(1), "g", "", 5, v1::ENRICH_STATE_PENDING);
  apply(U(2), "g", "", 6, v1::ENRICH_STATE_PENDING);
  auto txn = store().begin();
  auto row = txn.get(store().cf(Cf::enrich_pending),
                     keys::enrich_pending_key(kShard, enrich_index::group_hash("g"),
                                              std::string(16, '\0'), 5, U(1)));
  EXPECT_TRUE(row);
  auto b = enrich_index::pending_backlog(store(), kShard, std::nullopt, 10);
  ASSERT_EQ(b->size(), 1u);
  EXPECT_EQ((*b)[0].count, 2u);
}

TEST_F(PendingTest, RewoundFailedCheckpointReturns) {
  apply(U(1), "g", s1_, 1, v1::ENRICH_STATE_FAILED);
  EXPECT_TRUE(frontier_seqs().empty());
  apply(U(1), "g", s1_, 1, v1::ENRICH_STATE_PENDING);
  EXPECT_EQ(frontier_seqs(), (std::vector<uint64_t>{1}));
}

TEST_F(PendingTest, RowsWithoutCheckpointsAreSkippedAndRebuildRemovesThem) {
  apply(U(1), "g", s1_, 1, v1::ENRICH_STATE_PENDING);
  apply(U(2), "g", s1_, 2, v1::ENRICH_STATE_ENRICHED);
  // A stale row from before a wipe: its checkpoint is gone.
  put(Cf::enrich_pending, keys::enrich_pending_key(kShard, 1, s2_, 0, U(9)), "");
  EXPECT_EQ(frontier_seqs(), (std::vector<uint64_t>{1}));
  auto n = enrich_index::rebuild_pending(store(), kShard);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto txn = store().begin();
  auto rows = txn.new_iterator(store().cf(Cf::enrich_pending));
  int count = 0;
  for (rows.seek_to_first(); rows.valid(); rows.next()) ++count;
  EXPECT_EQ(count, 1);
}

TEST_F(PendingTest, RebuildAfterTheCheckpointsAreWiped) {
  apply(U(1), "g", s1_, 1, v1::ENRICH_STATE_PENDING);
  del(Cf::enrichment, keys::enrichment_key(kShard, U(1)));
  open();
  EXPECT_EQ(*enrich_index::rebuild_pending(store(), kShard), 0u);
  EXPECT_TRUE(frontier_seqs().empty());
}

TEST_F(PendingTest, DamagedKeysAndFaultsAreReported) {
  put(Cf::enrich_pending, keys::enrich_pending_prefix(kShard) + "short", "");
  auto f = enrich_index::pending_frontier(store(), kShard, std::nullopt);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "malformed data: enrich_pending key shape");
  auto b = enrich_index::pending_backlog(store(), kShard, std::nullopt, 1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "malformed data: enrich_pending key shape");
  del(Cf::enrich_pending, keys::enrich_pending_prefix(kShard) + "short");

  apply(U(1), "g", s1_, 1, v1::ENRICH_STATE_PENDING);
  damage_family(Cf::enrich_pending);
  auto faulted = enrich_index::pending_frontier(store(), kShard, std::nullopt);
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().display(), "malformed data: enrich_pending scan faulted");
  auto rebuilt = enrich_index::rebuild_pending(store(), kShard);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().display(), "malformed data: enrich_pending scan faulted");
}

}  // namespace
}  // namespace kelvarin::graph
