/*
 * Changes vector rows and appends the matching log rows inside the caller's transaction, without
 * committing it. Removals end in delete_one_vector, and log rows are written by append_vlog with
 * numbers drawn from the batch's VectorOpSeq. A batch has to pass one VectorOpSeq to all its
 * calls, since a second would start at 0 again and reuse log keys. A row changes before its log
 * number is taken, so after a failed call the transaction must be dropped, not committed.
 */
#include "graph/apply/vectors.h"

#include <bit>
#include <bitset>
#include <cstring>
#include <optional>
#include <string>
#include <utility>

#include "proto/canonical.h"
#include "storage/keys.h"

namespace kelvarin::graph::apply {

namespace {

namespace keys = storage::keys;
using storage::Cf;

GraphResult<types::Uuid16> uuid_arg(const std::string& b) {
  // The copy below uses the string's own length, so this check keeps a 17-byte value from running
  // past the 16-byte array.
  if (b.size() != types::Uuid16::kSize) {
    return graph_fail(GraphError::invalid_batch("uuid is not 16 bytes"));
  }
  types::Uuid16::Bytes bytes{};
  std::memcpy(bytes.data(), b.data(), bytes.size());
  return types::Uuid16(bytes);
}

// Each float as its 4 IEEE-754 bytes, little-endian, whatever the host order.
std::string vector_blob(const google::protobuf::RepeatedField<float>& values) {
  std::string out;
  out.resize(values.size() * 4);
  for (int i = 0; i < values.size(); ++i) {
    const uint32_t bits = std::bit_cast<uint32_t>(values[i]);
    for (int b = 0; b < 4; ++b) {
      // Byte b of float i lands at 4 * i + b: 1.0f has the bits 0x3F800000 and is stored as 00 00
      // 80 3F.
      out[static_cast<size_t>(i) * 4 + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
    }
  }
  return out;
}

}  // namespace

GraphResult<const std::bitset<256>*> VectorOpSeq::stored_kinds(tulmdb::Txn& txn,
                                                               const storage::Store& store,
                                                               uint32_t shard) {
  // The pointer refers to the sequence's own set, so kinds noted later show through it while the
  // sequence lives.
  if (kinds_known_) return &kinds_;
  // Kinds 0 and 1 are the ones in use, but a batch may set a vector of any kind byte, and none
  // may outlive its record. The kinds the shard holds are found once per batch, by seeking: one
  // seek per kind present, plus one.
  kinds_.set(kNameVector);
  kinds_.set(kFactVector);
  const std::string prefix = keys::shard_prefix(shard);
  const std::optional<std::string> upper = keys::prefix_successor(prefix);
  tulmdb::Iterator it = txn.new_iterator_bounded(
      store.cf(Cf::v_vec), tulmdb::Bound::included(prefix),
      upper ? tulmdb::Bound::excluded(*upper) : tulmdb::Bound::unbounded());
  std::string target = prefix;
  it.seek(target);
  while (it.valid()) {
    const std::string_view key = it.key();
    if (key.size() <= prefix.size()) {
      it.next();
      continue;
    }
    // With kinds 0, 1 and 7 stored, the seeks go to the bare prefix, then to kinds 1, 2 and 8, the
    // last finding nothing.
    const auto kind = static_cast<uint8_t>(key[prefix.size()]);
    kinds_.set(kind);
    // Kind 255 plus one would cast to 0 and send the seek back to the start, looping forever.
    if (kind == 0xFF) break;
    target.resize(prefix.size());
    target.push_back(static_cast<char>(kind + 1));
    it.seek(target);
  }
  // A failed iterator also ends the loop, so the set counts as known only after this check; on
  // failure the next ask scans again.
  if (auto st = it.status(); !st) return graph_fail(GraphError::tulm(std::move(st.error())));
  kinds_known_ = true;
  return &kinds_;
}

void VectorOpSeq::note_kind(uint8_t kind) {
  // Before the first scan there is nothing to note, because that scan reads the batch's
  // transaction and meets the row itself.
  if (kinds_known_) kinds_.set(kind);
}

GraphResult<uint16_t> VectorOpSeq::take() {
  // Taking 65,534 leaves next_ at 65,535, which still fits 16 bits; from then on calls are refused
  // without advancing it.
  if (next_ > kLast) return graph_fail(GraphError::invalid_batch(kVlogSeqOverflow));
  return next_++;
}

GraphStatus append_vlog(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        uint64_t applied_index, VectorOpSeq& seq, const v1::VecOp& op) {
  auto n = seq.take();
  if (!n) return graph_fail(std::move(n.error()));
  if (auto p = txn.put(store.cf(Cf::v_log), keys::vlog_key(shard, applied_index, *n),
                       proto::encode_canonical(op));
      !p) {
    return graph_fail(GraphError::tulm(std::move(p.error())));
  }
  return {};
}

GraphStatus set_vector(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                       const v1::SetVector& set, uint64_t applied_index, VectorOpSeq& seq) {
  auto uuid = uuid_arg(set.uuid());
  if (!uuid) return graph_fail(std::move(uuid.error()));
  const auto kind = static_cast<uint8_t>(set.vkind() & 0xFF);
  if (auto p = txn.put(store.cf(Cf::v_vec), keys::vec_key(shard, kind, *uuid),
                       vector_blob(set.values()));
      !p) {
    return graph_fail(GraphError::tulm(std::move(p.error())));
  }
  seq.note_kind(kind);
  v1::VecOp op;
  op.set_vkind(set.vkind());
  op.set_uuid(set.uuid());
  op.set_deleted(false);
  return append_vlog(txn, store, shard, applied_index, seq, op);
}

GraphStatus delete_vector(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::DeleteVector& del, uint64_t applied_index, VectorOpSeq& seq) {
  auto uuid = uuid_arg(del.uuid());
  if (!uuid) return graph_fail(std::move(uuid.error()));
  return delete_one_vector(txn, store, shard, *uuid, static_cast<uint8_t>(del.vkind() & 0xFF),
                           applied_index, seq);
}

GraphStatus delete_one_vector(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                              const types::Uuid16& uuid, uint8_t kind, uint64_t applied_index,
                              VectorOpSeq& seq) {
  const tulmdb::ColumnFamilyRef& cf = store.cf(Cf::v_vec);
  const std::string key = keys::vec_key(shard, kind, uuid);
  // The read decides whether there is anything to log. An absent vector takes no number, so its
  // removal succeeds even when the sequence is full.
  if (auto v = txn.get(cf, key); !v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return {};
    return graph_fail(GraphError::tulm(std::move(v.error())));
  }
  if (auto d = txn.del(cf, key); !d) return graph_fail(GraphError::tulm(std::move(d.error())));
  // Tested before append_vlog, whose take() would reject the batch. Outside a wipe a full sequence
  // falls through to that rejection.
  if (seq.full() && seq.sweeps_when_full()) {
    seq.note_swept();
    return {};
  }
  v1::VecOp op;
  op.set_vkind(kind);
  op.set_uuid(std::string(reinterpret_cast<const char*>(uuid.bytes().data()), uuid.bytes().size()));
  op.set_deleted(true);
  return append_vlog(txn, store, shard, applied_index, seq, op);
}

GraphStatus delete_all_vectors(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, uint64_t applied_index,
                               VectorOpSeq& seq) {
  auto kinds = seq.stored_kinds(txn, store, shard);
  if (!kinds) return graph_fail(std::move(kinds.error()));
  // The counter is an int because a uint8_t would wrap from 255 to 0 and never end the loop.
  for (int kind = 0; kind <= 0xFF; ++kind) {
    if (!(*kinds)->test(static_cast<size_t>(kind))) continue;
    if (auto d = delete_one_vector(txn, store, shard, uuid, static_cast<uint8_t>(kind),
                                   applied_index, seq);
        !d) {
      return d;
    }
  }
  return {};
}

}  // namespace kelvarin::graph::apply
