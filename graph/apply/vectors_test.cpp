/*
 * Runs the vector operations against a real store and checks the rows they leave in v_vec and
 * v_log. A test stands for one batch by sharing a transaction and a VectorOpSeq across its calls,
 * all with the same applied index. The helpers log() and vec() open transactions of their own, so
 * the tests that use them commit first. The overflow test reads through its open transaction
 * instead, and the uuid test looks only at the errors and the sequence.
 */
#include "graph/apply/vectors.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coding.h"
#include "graph/testutil/store_fixture.h"
#include "proto/canonical.h"
#include "storage/keys.h"

namespace kelvarin::graph::apply {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::StoreFixture;
using testing::U;

// One decoded log row: index and seq come from the key, the rest from the value. The defaulted
// comparison covers all five fields, so an expected list also pins the numbering.
struct LoggedOp {
  uint64_t index;
  uint16_t seq;
  uint32_t vkind;
  std::string uuid;
  bool deleted;
  friend bool operator==(const LoggedOp&, const LoggedOp&) = default;
};

class VectorsTest : public StoreFixture {
 protected:
  // The kind stays 32 bits wide here, so a test can pass 257 and leave the narrowing to the code
  // under test.
  static v1::SetVector set_of(uint32_t vkind, uint8_t id, std::vector<float> values) {
    v1::SetVector s;
    s.set_vkind(vkind);
    s.set_uuid(B(U(id)));
    for (float v : values) s.add_values(v);
    return s;
  }
  static v1::DeleteVector delete_of(uint32_t vkind, uint8_t id) {
    v1::DeleteVector d;
    d.set_vkind(vkind);
    d.set_uuid(B(U(id)));
    return d;
  }

  std::vector<LoggedOp> log() {
    auto txn = store().begin();
    std::vector<LoggedOp> ops;
    auto it = txn.new_iterator(store().cf(Cf::v_log));
    // The scan starts at the shard's prefix but has no upper bound, so it expects no rows of later
    // shards in the store.
    for (it.seek(keys::vlog_prefix(kShard)); it.valid(); it.next()) {
      const std::string_view k = it.key();
      // Four leading bytes, an 8-byte index at offset 4 and a 2-byte sequence at offset 12 make
      // 14. Both numbers are big-endian, so key order is numeric order.
      EXPECT_EQ(k.size(), 14u);
      v1::VecOp op;
      EXPECT_TRUE(proto::decode_canonical(it.value(), &op));
      ops.push_back(LoggedOp{common::get_be64(k, 4), common::get_be16(k, 12), op.vkind(), op.uuid(),
                             op.deleted()});
    }
    return ops;
  }

  std::optional<std::string> vec(uint8_t kind, uint8_t id) {
    auto txn = store().begin();
    auto v = txn.get(store().cf(Cf::v_vec), keys::vec_key(kShard, kind, U(id)));
    // Any failed read gives nullopt, while a stored row without values gives an empty string, so
    // the two can be told apart.
    if (!v) return std::nullopt;
    return *v;
  }
};

TEST_F(VectorsTest, SetThenDeleteInOneBatch) {
  auto txn = store().begin();
  VectorOpSeq seq;
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(0, 1, {1.0f, -2.5f}), 41, seq));
  // The delete finds the row put just before in the same uncommitted transaction, so it logs a
  // tombstone as number 1.
  ASSERT_TRUE(delete_vector(txn, store(), kShard, delete_of(0, 1), 41, seq));
  ASSERT_TRUE(txn.commit());
  EXPECT_FALSE(vec(0, 1));
  EXPECT_EQ(log(), (std::vector<LoggedOp>{{41, 0, 0, B(U(1)), false}, {41, 1, 0, B(U(1)), true}}));
}

TEST_F(VectorsTest, ValuesAreLittleEndianFloats) {
  auto txn = store().begin();
  VectorOpSeq seq;
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(1, 2, {1.0f, -2.5f}), 5, seq));
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(0, 3, {}), 5, seq));
  ASSERT_TRUE(txn.commit());
  // The length is given because the literal holds zero bytes. -2.5f has the bits 0xC0200000, hence
  // 00 00 20 C0.
  EXPECT_EQ(vec(1, 2), std::string("\x00\x00\x80\x3f\x00\x00\x20\xc0", 8));
  // No values: an empty row, still logged as an insert.
  EXPECT_EQ(vec(0, 3), std::string());
  EXPECT_EQ(log().back(), (LoggedOp{5, 1, 0, B(U(3)), false}));
}

TEST_F(VectorsTest, MissingVectorLeavesNoTombstoneAndNoGap) {
  auto txn = store().begin();
  VectorOpSeq seq;
  ASSERT_TRUE(delete_vector(txn, store(), kShard, delete_of(1, 9), 7, seq));
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(1, 9, {0.5f}), 7, seq));
  ASSERT_TRUE(txn.commit());
  // The delete found no row and took no number, so the insert after it gets 0.
  EXPECT_EQ(log(), (std::vector<LoggedOp>{{7, 0, 1, B(U(9)), false}}));
}

TEST_F(VectorsTest, SequenceRestartsPerBatchAndKeysSortByBatch) {
  // The higher index is written first, so the expected order 41, 42 can only come from the keys.
  for (uint64_t index : {42u, 41u}) {
    auto txn = store().begin();
    VectorOpSeq seq;
    ASSERT_TRUE(
        set_vector(txn, store(), kShard, set_of(0, static_cast<uint8_t>(index), {1}), index, seq));
    ASSERT_TRUE(txn.commit());
  }
  EXPECT_EQ(log(),
            (std::vector<LoggedOp>{{41, 0, 0, B(U(41)), false}, {42, 0, 0, B(U(42)), false}}));
}

TEST_F(VectorsTest, DeleteAllLogsKindZeroFirst) {
  auto txn = store().begin();
  VectorOpSeq seq;
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(1, 4, {1}), 9, seq));
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(0, 4, {2}), 9, seq));
  // The inserts took numbers 0 and 1 with kind 1 first; the tombstones take 2 and 3 with kind 0
  // first.
  ASSERT_TRUE(delete_all_vectors(txn, store(), kShard, U(4), 9, seq));
  // Nothing left: no further tombstones.
  ASSERT_TRUE(delete_all_vectors(txn, store(), kShard, U(4), 9, seq));
  ASSERT_TRUE(txn.commit());
  const auto ops = log();
  ASSERT_EQ(ops.size(), 4u);
  EXPECT_EQ(ops[2], (LoggedOp{9, 2, 0, B(U(4)), true}));
  EXPECT_EQ(ops[3], (LoggedOp{9, 3, 1, B(U(4)), true}));
}

TEST_F(VectorsTest, KindIsTheLowByteButTheLogKeepsTheWholeKind) {
  auto txn = store().begin();
  VectorOpSeq seq;
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(1, 5, {1}), 3, seq));
  // 257 & 0xFF is 1, so this overwrites the row put above, yet it is logged as a second insert
  // with kind 257.
  ASSERT_TRUE(set_vector(txn, store(), kShard, set_of(257, 5, {2}), 3, seq));
  // A delete of kind 257 removes the row of kind 1; its tombstone carries the byte.
  ASSERT_TRUE(delete_vector(txn, store(), kShard, delete_of(257, 5), 3, seq));
  ASSERT_TRUE(txn.commit());
  EXPECT_FALSE(vec(1, 5));
  EXPECT_EQ(log(),
            (std::vector<LoggedOp>{
                {3, 0, 1, B(U(5)), false}, {3, 1, 257, B(U(5)), false}, {3, 2, 1, B(U(5)), true}}));
}

TEST_F(VectorsTest, UuidMustBe16Bytes) {
  auto txn = store().begin();
  VectorOpSeq seq;
  v1::SetVector s = set_of(0, 1, {1});
  s.set_uuid("short");
  auto r = set_vector(txn, store(), kShard, s, 1, seq);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "invalid effects batch: uuid is not 16 bytes");
  v1::DeleteVector d = delete_of(0, 1);
  d.set_uuid(std::string(17, 'u'));
  auto r2 = delete_vector(txn, store(), kShard, d, 1, seq);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().display(), "invalid effects batch: uuid is not 16 bytes");
  // The length is checked before a number is taken, so neither refused call used one up.
  EXPECT_EQ(seq.next(), 0u);
}

// A batch may log 65,535 operations (numbers 0 to 65,534); the next one rejects the batch rather
// than wrapping onto number 0 and overwriting the batch's first log row.
TEST_F(VectorsTest, SequenceNeverWraps) {
  auto txn = store().begin();
  VectorOpSeq seq;
  for (uint32_t i = 0; i < 65'535; ++i) {
    // Setting the same vector each time keeps v_vec at one row while the log grows; the last pass,
    // i = 65,534, takes the last number.
    auto r = set_vector(txn, store(), kShard, set_of(0, 1, {}), 11, seq);
    ASSERT_TRUE(r) << i << ": " << r.error().display();
  }
  EXPECT_EQ(seq.logged(), 65'535u);
  // A different uuid is used so that a wrap onto number 0 would show up in the first log row,
  // which is read below.
  auto over = set_vector(txn, store(), kShard, set_of(0, 2, {}), 11, seq);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().kind(), GraphError::Kind::InvalidBatch);
  EXPECT_EQ(over.error().display(),
            "invalid effects batch: v_log seq overflow: more than u16::MAX vector ops in one "
            "batch");
  EXPECT_TRUE(over.error().is_deterministic_rejection());
  // It stays refused, and the first row of the batch is untouched.
  EXPECT_FALSE(delete_all_vectors(txn, store(), kShard, U(1), 11, seq));
  // Read through the same transaction, since this batch is never committed.
  auto first = txn.get(store().cf(Cf::v_log), keys::vlog_key(kShard, 11, 0));
  ASSERT_TRUE(first);
  v1::VecOp op;
  ASSERT_TRUE(proto::decode_canonical(*first, &op));
  EXPECT_EQ(op.uuid(), B(U(1)));
  EXPECT_FALSE(op.deleted());
}

}  // namespace
}  // namespace kelvarin::graph::apply
