/*
 * Exercises deduplication and the applied marker, partly through whole batches applied by the
 * fixture and partly by calling the functions directly on transactions. Whole batches take
 * consecutive log indexes, so an expected reply such as {4, 2} depends on how many batches the
 * test applied before. Damaged rows are written by hand under the real keys to see how the readers
 * report them.
 */
#include "graph/apply/dedup.h"

#include <google/protobuf/repeated_ptr_field.h>
#include <gtest/gtest.h>

#include <limits>

#include "graph/apply/testutil/apply_fixture.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

class DedupTest : public ApplyFixture {
 protected:
  // A missing or undecodable row is recorded as a failure without stopping the test; the caller
  // then goes on with whatever the message holds, a default one when there is no row.
  v1::DedupEntry entry(std::string_view request_id, uint32_t shard = kShard) {
    auto v = get(Cf::s_dedup, dedup::dedup_key(shard, request_id));
    v1::DedupEntry e;
    EXPECT_TRUE(v) << "no dedup row";
    if (v) {
      EXPECT_TRUE(proto::decode_canonical(*v, &e));
    }
    return e;
  }
  // Tells whether a batch's put took effect, which separates a replayed reply from a real
  // application.
  bool node_exists(uint8_t id) {
    return get(Cf::g_node, keys::node_key(kShard, U(id))).has_value();
  }
};

TEST_F(DedupTest, ExpiryIsTheBatchClockPlusADaySaturating) {
  struct Case {
    int64_t created;
    int64_t expires;
  };
  // The third case lands exactly on the maximum without overflowing; the last two would pass it
  // and are clamped.
  const Case cases[] = {
      {0, 86'400'000'000}, {-5, 86'399'999'995}, {kMax - 86'400'000'000, kMax},
      {kMax - 1, kMax},    {kMax, kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.created);
    // An id of its own for each clock keeps a case from being answered by the row of an earlier
    // one.
    const std::string id = "r" + std::to_string(c.created);
    apply_ok(batch({}, id, c.created));
    EXPECT_EQ(entry(id).expires_at_us(), c.expires);
    EXPECT_EQ(entry(id).applied_index(), last_index());
    EXPECT_EQ(entry(id).effects_applied(), 0u);
  }
}

TEST_F(DedupTest, HitOnlyStrictlyBeforeExpiry) {
  const int64_t t0 = 1'000;
  const int64_t expiry = t0 + kDedupWindowUs;
  apply_ok(batch({put_node_effect(node(U(1)))}, "req", t0));  // index 1
  // One microsecond before expiry: a hit; nothing applies and the row keeps its expiry.
  EXPECT_EQ(apply_ok(batch({put_node_effect(node(U(2)))}, "req", expiry - 1)), (ApplyReply{1, 1}));
  EXPECT_FALSE(node_exists(2));
  EXPECT_EQ(entry("req").expires_at_us(), expiry);
  // A clock that went back is a hit too.
  EXPECT_EQ(apply_ok(batch({put_node_effect(node(U(2)))}, "req", t0 - 10)), (ApplyReply{1, 1}));
  EXPECT_FALSE(node_exists(2));
  // Exactly at the expiry: a miss; the effects apply again and the row is replaced.
  EXPECT_EQ(
      apply_ok(batch({put_node_effect(node(U(2))), put_node_effect(node(U(3)))}, "req", expiry)),
      (ApplyReply{4, 2}));
  // The reply carries index 4 because the two hits had used up 2 and 3, and a count of 2 because
  // both effects ran.
  EXPECT_TRUE(node_exists(2));
  EXPECT_EQ(entry("req").applied_index(), 4u);
  EXPECT_EQ(entry("req").effects_applied(), 2u);
  EXPECT_EQ(entry("req").expires_at_us(), expiry + kDedupWindowUs);
}

TEST_F(DedupTest, EmptyRequestIdNeverDeduplicates) {
  apply_ok(batch({put_node_effect(node(U(1)))}));
  // The second batch gets its own index 2. Were empty ids recorded, all such batches of a shard
  // would share one key, the bare prefix, and this one would be answered with the first one's
  // reply.
  EXPECT_EQ(apply_ok(batch({put_node_effect(node(U(2)))})), (ApplyReply{2, 1}));
  EXPECT_TRUE(rows(Cf::s_dedup).empty());
}

TEST_F(DedupTest, SameRequestIdOnTwoShardsMakesTwoRows) {
  auto txn = store().begin();
  ASSERT_TRUE(dedup::record(txn, store(), 1, "req", ApplyReply{5, 1}, 0));
  ASSERT_TRUE(dedup::record(txn, store(), 2, "req", ApplyReply{9, 3}, 0));
  ASSERT_TRUE(txn.commit());
  // Reading through a new transaction after the commit shows stored rows, not writes pending in
  // the old one.
  auto read = store().begin();
  // The first star unwraps the result, the second the optional inside it; the miss on shard 3
  // below unwraps only the result.
  EXPECT_EQ(**dedup::check(read, store(), 1, "req", 0), (ApplyReply{5, 1}));
  EXPECT_EQ(**dedup::check(read, store(), 2, "req", 0), (ApplyReply{9, 3}));
  EXPECT_FALSE(*dedup::check(read, store(), 3, "req", 0));
}

// Ids of every length, short and long (a script's own id is 16 bytes), on a shard whose prefix
// uses all four bytes: each row lies at the key `dedup_key` names, answers a retry, and a purge
// of the id removes it.
TEST_F(DedupTest, RowsOfShortAndLongIdsLieAtTheirKey) {
  constexpr uint32_t kWideShard = 0x01020304;
  // Lengths 59, 60 and 61 straddle the size at which the prefix and id outgrow the 64-byte inline
  // buffer: 60 fills it exactly, 61 moves to the heap.
  for (const size_t size :
       {size_t{1}, size_t{16}, size_t{59}, size_t{60}, size_t{61}, size_t{300}}) {
    SCOPED_TRACE(size);
    std::string id(size, 'a');
    // The last character follows the length ('6' for 16, '1' for 61), so a key with a wrong final
    // byte would not be found.
    id.back() = static_cast<char>('0' + size % 10);
    for (const uint32_t shard : {kShard, kWideShard}) {
      auto txn = store().begin();
      ASSERT_TRUE(dedup::record(txn, store(), shard, id, ApplyReply{size, 2}, 0));
      ASSERT_TRUE(txn.commit());
      ASSERT_TRUE(get(Cf::s_dedup, dedup::dedup_key(shard, id)));
      auto read = store().begin();
      EXPECT_EQ(**dedup::check(read, store(), shard, id, 1), (ApplyReply{size, 2}));
      // The id without its first character must miss. For length 1 that leaves the empty id, whose
      // key is the shard prefix alone.
      EXPECT_FALSE(*dedup::check(read, store(), shard, id.substr(1), 1));
      auto purge = store().begin();
      google::protobuf::RepeatedPtrField<std::string> ids;
      ids.Add(std::string(id));
      ASSERT_TRUE(dedup::purge(purge, store(), shard, ids));
      ASSERT_TRUE(purge.commit());
      EXPECT_FALSE(get(Cf::s_dedup, dedup::dedup_key(shard, id)));
    }
  }
}

TEST_F(DedupTest, PurgeOfAbsentAndRepeatedIdsSucceeds) {
  apply_ok(batch({}, "keep"));
  apply_ok(batch({}, "gone"));
  v1::Effect purge;
  // "never" has no row at all, and the second "gone" was already deleted by the same effect.
  for (const char* id : {"never", "gone", "gone"}) purge.mutable_purge_dedup()->add_request_ids(id);
  apply_ok(batch({purge}));
  EXPECT_FALSE(get(Cf::s_dedup, dedup::dedup_key(kShard, "gone")));
  EXPECT_TRUE(get(Cf::s_dedup, dedup::dedup_key(kShard, "keep")));
}

TEST_F(DedupTest, UndecodableRowFailsTheBatch) {
  // In protobuf's wire format a lone 0xff is a varint that promises more bytes and then ends, so
  // the row cannot be decoded.
  put(Cf::s_dedup, dedup::dedup_key(kShard, "req"), "\xff");
  auto txn = store().begin();
  auto r = apply_batch_in_txn(txn, store(), kShard, batch({}, "req"), 1, indexes_);
  ASSERT_FALSE(r);
  // The damaged row has to surface as an error: taken for a miss, it would let the batch apply
  // again.
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Decode);
}

TEST_F(DedupTest, AppliedIndexReads) {
  EXPECT_EQ(*read_applied_index(store(), kShard), 0u);
  std::string le(8, '\0');
  // The low byte comes first, so 2a 01 followed by zeros is 0x2a + 0x01 * 256 = 0x12a.
  le[0] = 0x2a;
  le[1] = 0x01;
  put(Cf::s_meta, keys::meta_key(kShard, kAppliedIndexTag), le);
  EXPECT_EQ(*read_applied_index(store(), kShard), 0x12au);
  put(Cf::s_meta, keys::meta_key(kShard, kAppliedIndexTag), std::string(7, '\0'));
  auto bad = read_applied_index(store(), kShard);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed data: applied-index is not 8 bytes");
  // Every batch reads nothing of the marker, but a reader of a damaged row fails.
  auto txn = store().begin();
  EXPECT_FALSE(read_applied_index_in_txn(txn, store(), kShard));
}

TEST_F(DedupTest, RejectedEntryMovesTheMarkerAndWritesNoDedupRow) {
  // The fixture hands out the number after this one, so the batch below is applied as entry 12.
  next_index_[&store()] = 11;
  auto r = apply(batch({v1::Effect{}}, "req"));  // index 12
  ASSERT_FALSE(r);
  EXPECT_EQ(*read_applied_index(store(), kShard), 12u);
  // With no row left behind, a later valid batch under "req" is applied instead of being answered
  // with a reply.
  EXPECT_TRUE(rows(Cf::s_dedup).empty());
  v1::StoredLogId id;
  ASSERT_TRUE(
      proto::decode_canonical(*get(Cf::s_meta, keys::meta_key(kShard, kAppliedLogIdTag)), &id));
  EXPECT_EQ(id.index(), 12u);
}

TEST_F(DedupTest, MembershipIsWrittenOnlyWhenCarried) {
  AppliedMarker m = marker(3);
  m.membership = "members-v1";
  ASSERT_TRUE(advance_applied_marker(store(), kShard, m));
  // This marker carries no membership, so the value from index 3 must survive while the index
  // moves to 4.
  ASSERT_TRUE(advance_applied_marker(store(), kShard, marker(4)));
  EXPECT_EQ(get(Cf::s_meta, keys::meta_key(kShard, kMembershipTag)), "members-v1");
  EXPECT_EQ(*read_applied_index(store(), kShard), 4u);
}

TEST_F(DedupTest, InstallingFlagIsThePresenceOfItsRow) {
  EXPECT_FALSE(*is_installing(store(), kShard));
  // The empty value shows that only the row's presence matters, and the last check that the flag
  // belongs to one shard.
  put(Cf::s_meta, keys::meta_key(kShard, kSnapshotInstallTag), "");
  EXPECT_TRUE(*is_installing(store(), kShard));
  EXPECT_FALSE(*is_installing(store(), kShard + 1));
}

}  // namespace
}  // namespace kelvarin::graph::apply
