/*
 * Checks the pending index on a store the fixture opens. Rows are written as the apply path writes
 * them, or put and deleted directly to bring index and checkpoints out of step, and the frontier,
 * backlog and rebuild are compared with what the remaining rows call for. The first tests fix
 * single rules with hand-picked cases; later ones bring in stale rows, damaged keys, faulted table
 * files and a neighbouring shard. The last takes random steps and compares the store with a model
 * held in ordered containers.
 */
#include "graph/enrich_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <tuple>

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
    // Checkpoint and index row go into one transaction, so neither is committed without the other.
    // A failed assertion returns from this helper alone: the calling test runs on with the failure
    // recorded.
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
  // s1_ must sort before s2_, since some tests pick results by position.
  const std::string s1_ = B(U(1, 0x51));
  const std::string s2_ = B(U(2, 0x52));
};

TEST_F(PendingTest, GroupHashIsFnv1aWithTheOffsetBasisForEmpty) {
  EXPECT_EQ(enrich_index::group_hash(""), 14695981039346656037ull);
  EXPECT_EQ(enrich_index::group_hash("a"), common::fnv1a64("a"));
}

// The three rows share a bucket and the walk visits its first, seq 3. Enriching that episode
// deletes its row, so seq 4 comes first; its state, FACTS_EXTRACTED, still counts as pending.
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
  // Sorting pairs of numeric hash and session bytes gives the order of the keys, provided the keys
  // store the hash with its high byte first.
  std::sort(want.begin(), want.end());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(enrich_index::group_hash((*f)[i].group_id), want[i].first);
    EXPECT_EQ((*f)[i].session_uuid, want[i].second);
  }
}

TEST_F(PendingTest, GroupFilterAdmitsTheGroupAndTheLongerIdsThatBeginWithIt) {
  apply(U(1), "tenant", s1_, 1, v1::ENRICH_STATE_PENDING);
  apply(U(2), "tenant-b", s1_, 2, v1::ENRICH_STATE_PENDING);
  apply(U(3), "ten", s2_, 3, v1::ENRICH_STATE_PENDING);
  // Results come by group hash, which is unrelated to the seqs, so they are put in seq order
  // before the comparison.
  auto sorted = [](std::vector<uint64_t> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  struct Case {
    const char* filter;
    std::vector<uint64_t> seqs;
  };
  // The id must begin with the filter, not the reverse: "ten" admits the three groups, "tenant-"
  // just seq 2, and "tenants" none, although "tenant" is one letter shorter.
  for (const auto& c : {Case{"tenant", {1, 2}}, Case{"tenant-b", {2}}, Case{"ten", {1, 2, 3}},
                        Case{"t", {1, 2, 3}}, Case{"tenant-", {2}}, Case{"tenants", {}},
                        Case{"x", {}}}) {
    EXPECT_EQ(sorted(frontier_seqs(c.filter)), c.seqs) << c.filter;
  }
  auto backlog = enrich_index::pending_backlog(store(), kShard, "tenant", 10);
  ASSERT_TRUE(backlog);
  std::vector<std::string> groups;
  for (const auto& b : *backlog) groups.push_back(b.group_id);
  std::sort(groups.begin(), groups.end());
  EXPECT_EQ(groups, (std::vector<std::string>{"tenant", "tenant-b"}));
}

TEST_F(PendingTest, BacklogCountsUpToTheCap) {
  for (uint8_t i = 0; i < 10; ++i) apply(U(i + 1), "g", s1_, i, v1::ENRICH_STATE_PENDING);
  apply(U(50), "g", s2_, 0, v1::ENRICH_STATE_PENDING);
  struct Case {
    uint64_t cap;
    uint64_t count;
  };
  // Ten rows count 10 under a cap of 50, stop at 5 under a cap of 5, and give 1 under a cap of 0,
  // which is raised to 1. The second session's count shows that a count cut short still lets the
  // walk reach the next bucket.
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
  // A checkpoint first written as FAILED deletes a row that was never put, which must not be an
  // error.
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
  // The stale row heads a bucket of its own; the lookup finds no checkpoint for it, and the walk
  // goes on to the next bucket.
  EXPECT_EQ(frontier_seqs(), (std::vector<uint64_t>{1}));
  auto n = enrich_index::rebuild_pending(store(), kShard);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  auto txn = store().begin();
  // Counts the whole column family from its first key, so a stale row left behind would raise the
  // count to 2.
  auto rows = txn.new_iterator(store().cf(Cf::enrich_pending));
  int count = 0;
  for (rows.seek_to_first(); rows.valid(); rows.next()) ++count;
  EXPECT_EQ(count, 1);
}

TEST_F(PendingTest, RebuildAfterTheCheckpointsAreWiped) {
  apply(U(1), "g", s1_, 1, v1::ENRICH_STATE_PENDING);
  // Deleting the checkpoint directly leaves its index row in place, for the rebuild to clear with
  // nothing to write back.
  del(Cf::enrichment, keys::enrichment_key(kShard, U(1)));
  open();
  EXPECT_EQ(*enrich_index::rebuild_pending(store(), kShard), 0u);
  EXPECT_TRUE(frontier_seqs().empty());
}

TEST_F(PendingTest, DamagedKeysAndFaultsAreReported) {
  put(Cf::enrich_pending, keys::enrich_pending_prefix(kShard) + "short", "");
  // Five bytes after the shard prefix cannot hold a group hash, session, seq and episode, so the
  // walk fails on the key instead of skipping the row.
  auto f = enrich_index::pending_frontier(store(), kShard, std::nullopt);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().display(), "malformed data: enrich_pending key shape");
  auto b = enrich_index::pending_backlog(store(), kShard, std::nullopt, 1);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "malformed data: enrich_pending key shape");
  // Removed so that the errors below come from the faulted scan and not from this key's shape.
  del(Cf::enrich_pending, keys::enrich_pending_prefix(kShard) + "short");

  apply(U(1), "g", s1_, 1, v1::ENRICH_STATE_PENDING);
  damage_family(Cf::enrich_pending);
  auto faulted = enrich_index::pending_frontier(store(), kShard, std::nullopt);
  ASSERT_FALSE(faulted);
  EXPECT_EQ(faulted.error().display(), "malformed data: enrich_pending scan faulted");
  // The rebuild names the index scan in its error because it reads the old rows before the
  // checkpoints.
  auto rebuilt = enrich_index::rebuild_pending(store(), kShard);
  ASSERT_FALSE(rebuilt);
  EXPECT_EQ(rebuilt.error().display(), "malformed data: enrich_pending scan faulted");
}

// A seeded run of checkpoint writes, silent checkpoint losses (as a wipe leaves them), rebuilds and
// reopens over two neighbouring shards, checked after every step against a model that holds the
// index rows and the checkpoints and derives the frontier and the backlog by brute force.
// The walks and the rebuild read only the shard's own rows: a neighbour shard's damaged table
// files, which a scan past the shard's last key would open, fail none of them.
TEST_F(PendingTest, AnotherShardsDamagedTablesAreNotRead) {
  const std::string other = keys::shard_prefix(kShard + 1);
  // After the 4 shard bytes come 48 more, the length of group hash (8), session (16), seq (8) and
  // episode (16), so the row has the size of a real one.
  put(Cf::enrich_pending, other + std::string(48, '\x01'), "");
  put(Cf::enrichment, other + std::string(16, '\x01'), "x");
  // The damage is done before this shard has rows, so that it falls on the neighbour's files
  // alone.
  damage_family(Cf::enrich_pending);
  damage_family(Cf::enrichment);
  apply(U(1), "g", s1_, 3, v1::ENRICH_STATE_PENDING);
  open();  // this shard's rows now lie in table files of their own
  auto frontier = enrich_index::pending_frontier(store(), kShard, std::nullopt);
  ASSERT_TRUE(frontier) << frontier.error().display();
  ASSERT_EQ(frontier->size(), 1u);
  EXPECT_EQ((*frontier)[0].seq, 3u);
  auto backlog = enrich_index::pending_backlog(store(), kShard, std::nullopt, 5);
  ASSERT_TRUE(backlog) << backlog.error().display();
  EXPECT_EQ(backlog->size(), 1u);
  auto rebuilt = enrich_index::rebuild_pending(store(), kShard);
  ASSERT_TRUE(rebuilt) << rebuilt.error().display();
  EXPECT_EQ(*rebuilt, 1u);
}

// An episode's shard, group, session and seq are drawn once and stay fixed; the steps change its
// state alone. It therefore has one possible index key, and a later write finds the row an earlier
// one put.
TEST_F(PendingTest, FrontierAndBacklogFollowAModelOfTheIndex) {
  const std::vector<std::string> groups = {"", "g", "tenant", "tenant-b"};
  // The first two sessions give the same key bytes, so their episodes can share a bucket although
  // their checkpoints hold different session ids.
  const std::vector<std::string> sessions = {
      "",  // indexed as sixteen zero bytes, like the next one
      std::string(16, '\0'),
      "ab",                              // padded with zeros
      std::string(16, '\xff'),           // a bucket whose successor cuts into the group hash
      std::string(15, '\x01') + "\xff",  // a successor that cuts one byte
      B(U(1, 0x51)),
      B(U(2, 0x51)) + "tail",  // longer than 16: only the first 16 bytes count
  };
  const std::vector<v1::EnrichState> states = {v1::ENRICH_STATE_PENDING,
                                               v1::ENRICH_STATE_FACTS_EXTRACTED,
                                               v1::ENRICH_STATE_ENRICHED, v1::ENRICH_STATE_FAILED};
  const std::vector<uint32_t> shards = {kShard, kShard + 1};
  const std::vector<std::optional<std::string_view>> filters = {std::nullopt, "", "g", "tenant"};
  const std::vector<uint64_t> caps = {0, 1, 2, 3, 100};

  struct Episode {
    types::Uuid16 uuid;
    uint32_t shard;
    v1::EnrichCheckpoint cp;
  };
  // A fixed seed and a plain remainder replay the same steps on other standard libraries too,
  // which a standard distribution would not promise.
  std::mt19937_64 rng(20261220);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  std::vector<Episode> episodes;
  for (uint8_t i = 0; i < 40; ++i) {
    Episode e{U(static_cast<uint8_t>(pick(3)), i), shards[pick(shards.size())], {}};
    e.cp.set_group_id(groups[pick(groups.size())]);
    e.cp.set_session_uuid(sessions[pick(sessions.size())]);
    // Five seqs for forty episodes make ties within a session possible, which the episode uuid at
    // the key's end decides; the largest value needs the full 64 bits of the key's seq.
    const uint64_t seqs[] = {0, 1, 2, 7, UINT64_MAX};
    e.cp.set_seq(seqs[pick(5)]);
    episodes.push_back(e);
  }
  // The model: the rows the index holds (by their keys, so stale rows stay until a rebuild) and
  // the checkpoints that exist.
  std::set<std::string> index;
  std::map<std::pair<uint32_t, types::Uuid16>, v1::EnrichCheckpoint> checkpoints;

  // A failed ASSERT leaves this lambda alone, not the test, so the step loop has to look for
  // failures itself.
  auto check = [&](int step) {
    for (uint32_t shard : shards) {
      const std::string prefix = keys::enrich_pending_prefix(shard);
      // First row and row count of every bucket, in key order.
      std::vector<std::tuple<std::string, std::string, uint64_t>> buckets;  // bucket, first, n
      // The set iterates in byte order, as the store does, so the rows of a bucket are adjacent
      // and comparing with the last bucket is enough.
      for (const auto& k : index) {
        if (!k.starts_with(prefix)) continue;
        const std::string bucket = k.substr(0, 28);
        if (buckets.empty() || std::get<0>(buckets.back()) != bucket) {
          buckets.emplace_back(bucket, k, 0);
        }
        ++std::get<2>(buckets.back());
      }
      for (const auto& filter : filters) {
        std::vector<std::tuple<std::string, std::string, uint64_t, types::Uuid16>> want_f;
        std::vector<std::tuple<std::string, std::string, uint64_t>> want_b_all;
        for (const auto& [bucket, first, n] : buckets) {
          auto parts = keys::enrich_pending_parts(first);
          ASSERT_TRUE(parts);
          // The first row's checkpoint decides for the whole bucket: if it is gone or filtered
          // out, neither the frontier nor the backlog gives an entry, even with later rows
          // present.
          auto cp = checkpoints.find({shard, parts->episode});
          if (cp == checkpoints.end()) continue;
          if (filter && !std::string_view(cp->second.group_id()).starts_with(*filter)) continue;
          want_f.emplace_back(cp->second.group_id(), cp->second.session_uuid(), parts->seq,
                              parts->episode);
          // The count takes in stale rows behind the first, since the backlog counts keys without
          // reading their checkpoints.
          want_b_all.emplace_back(cp->second.group_id(), cp->second.session_uuid(), n);
        }
        auto f = enrich_index::pending_frontier(store(), shard, filter);
        ASSERT_TRUE(f) << f.error().display();
        std::vector<std::tuple<std::string, std::string, uint64_t, types::Uuid16>> got_f;
        for (const auto& e : *f) {
          got_f.emplace_back(e.group_id, e.session_uuid, e.seq, e.episode);
          EXPECT_EQ(e.checkpoint.seq(), e.seq);
        }
        EXPECT_EQ(got_f, want_f) << "step " << step << " shard " << shard;
        for (uint64_t cap : caps) {
          auto b = enrich_index::pending_backlog(store(), shard, filter, cap);
          ASSERT_TRUE(b) << b.error().display();
          std::vector<std::tuple<std::string, std::string, uint64_t>> got_b, want_b;
          for (const auto& e : *b) got_b.emplace_back(e.group_id, e.session_uuid, e.count);
          for (const auto& [g, s, n] : want_b_all) {
            // For three rows, the caps 0, 1, 2, 3 and 100 give 1, 1, 2, 3 and 3.
            want_b.emplace_back(g, s, std::min(n, std::max<uint64_t>(cap, 1)));
          }
          EXPECT_EQ(got_b, want_b) << "step " << step << " shard " << shard << " cap " << cap;
        }
      }
    }
  };

  for (int step = 0; step < 300; ++step) {
    // Of the 20 equally likely draws, one reopens the store, one rebuilds, one loses a checkpoint
    // and the other 17 write a state.
    const size_t what = pick(20);
    if (what == 0) {
      open();
    } else if (what == 1) {
      // Rebuild: the index becomes exactly the pending checkpoints of the shard.
      const uint32_t shard = shards[pick(shards.size())];
      std::erase_if(index, [&](const std::string& k) {
        return k.starts_with(keys::enrich_pending_prefix(shard));
      });
      uint64_t want = 0;
      for (const auto& [id, cp] : checkpoints) {
        if (id.first != shard || !enrich_index::is_pending(cp.state())) continue;
        index.insert(enrich_index::pending_key(shard, id.second, cp));
        ++want;
      }
      auto n = enrich_index::rebuild_pending(store(), shard);
      ASSERT_TRUE(n) << n.error().display();
      EXPECT_EQ(*n, want) << "step " << step;
    } else if (what == 2) {
      // A checkpoint lost without the index hearing of it.
      const auto& e = episodes[pick(episodes.size())];
      // The model's index keeps the row, as the store's does, until a rebuild or a terminal write
      // of the same episode removes it.
      del(Cf::enrichment, keys::enrichment_key(e.shard, e.uuid));
      checkpoints.erase({e.shard, e.uuid});
    } else {
      auto& e = episodes[pick(episodes.size())];
      e.cp.set_state(states[pick(states.size())]);
      auto txn = store().begin();
      ASSERT_TRUE(txn.put(store().cf(Cf::enrichment), keys::enrichment_key(e.shard, e.uuid),
                          proto::encode_canonical(e.cp)));
      ASSERT_TRUE(enrich_index::maintain_pending_in_txn(txn, store(), e.shard, e.uuid, e.cp));
      ASSERT_TRUE(txn.commit());
      checkpoints[{e.shard, e.uuid}] = e.cp;
      const std::string key = enrich_index::pending_key(e.shard, e.uuid, e.cp);
      if (enrich_index::is_pending(e.cp.state())) {
        index.insert(key);
      } else {
        index.erase(key);
      }
    }
    check(step);
    // Later steps build on this state, so the run ends at the first step that fails.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelvarin::graph
