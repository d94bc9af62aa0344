/*
 * Stores the reply of an applied request id in s_dedup and a shard's applied position in s_meta. A
 * lookup finds the row by shard and request id and compares its expiry with the batch clock it is
 * given; recording writes the row back with a fresh expiry. Functions that take a transaction
 * leave the commit to the caller, so their rows land together with whatever else it holds. Only
 * advance_applied_marker commits by itself.
 */
#include "graph/apply/dedup.h"

#include <google/protobuf/repeated_ptr_field.h>

#include <cstring>
#include <limits>

#include "common/coding.h"
#include "graph/read.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph::apply {

namespace {

using storage::Cf;

GraphStatus put(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key,
                std::string_view value) {
  if (auto s = txn.put(cf, key, value); !s) return graph_fail(GraphError::tulm(s.error()));
  return {};
}

// The s_dedup key of a request id, as `dedup::dedup_key` builds it, held on the stack when it is
// short: the pre-flight and the apply look a request id up on every write, and the ids scripts
// are given (16 bytes) would otherwise make each key a heap string.
class DedupKey {
 public:
  DedupKey(uint32_t shard, std::string_view request_id) {
    const size_t size = kShardBytes + request_id.size();
    char* out = inline_;
    // With the 4-byte prefix, ids of up to 60 bytes fit in the 64-byte buffer; an id of 61 needs
    // 65 and goes to the heap string.
    if (size > sizeof(inline_)) {
      heap_.resize(size);
      out = heap_.data();
    }
    // The shifts run 24, 16, 8, 0, so shard 0x01020304 becomes the bytes 01 02 03 04. This has to
    // agree with storage::keys::shard_prefix, or rows written here would not be found under
    // dedup_key.
    for (size_t i = 0; i < kShardBytes; ++i) {
      out[i] = static_cast<char>(shard >> (8 * (kShardBytes - 1 - i)));
    }
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!request_id.empty()) std::memcpy(out + kShardBytes, request_id.data(), request_id.size());
    key_ = std::string_view(out, size);
  }
  // key_ points into this object's own inline_ or heap_, so a copied key would still refer to the
  // buffer of its source.
  DedupKey(const DedupKey&) = delete;
  DedupKey& operator=(const DedupKey&) = delete;
  // The view lasts only as long as the DedupKey. The callers below pass it from a temporary, which
  // lives until the end of the full expression and so through the call.
  std::string_view view() const { return key_; }

 private:
  static constexpr size_t kShardBytes = 4;  // the shard prefix: big-endian
  char inline_[64];
  std::string heap_;
  std::string_view key_;
};

}  // namespace

namespace dedup {

std::string dedup_key(uint32_t shard, std::string_view request_id) {
  std::string key = storage::keys::shard_prefix(shard);
  key.append(request_id);
  return key;
}

int64_t expiry_of(int64_t created_at_us) {
  int64_t out = 0;
  // The window is positive, so only the upper end can overflow; a negative clock just adds up, as
  // -5 gives 86'399'999'995.
  if (__builtin_add_overflow(created_at_us, kDedupWindowUs, &out)) {
    return std::numeric_limits<int64_t>::max();
  }
  return out;
}

GraphResult<std::optional<ApplyReply>> check(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, std::string_view request_id,
                                             int64_t created_at_us) {
  auto row = read::get_optional(txn, store.cf(Cf::s_dedup), DedupKey(shard, request_id).view());
  if (!row) return graph_fail(row.error());
  // The outer result carries failures and the inner optional the answer, so an absent row is a
  // success holding nothing.
  if (!*row) return std::optional<ApplyReply>();
  v1::DedupEntry entry;
  if (auto d = proto::decode_canonical(**row, &entry); !d) {
    return graph_fail(GraphError::decode(d.error()));
  }
  // A row recorded at 1'000 expires at 86'400'001'000: a batch clock of 86'400'000'999 still gets
  // the reply, 86'400'001'000 does not. An expired row is left in place here; the next record of
  // the same id overwrites it.
  if (created_at_us < entry.expires_at_us()) {
    return std::optional<ApplyReply>(ApplyReply{entry.applied_index(), entry.effects_applied()});
  }
  return std::optional<ApplyReply>();
}

GraphStatus record(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                   std::string_view request_id, const ApplyReply& reply, int64_t created_at_us) {
  v1::DedupEntry entry;
  entry.set_applied_index(reply.applied_index);
  entry.set_effects_applied(reply.effects_applied);
  // Expiry counts from the clock of the batch being recorded, so replacing an expired row opens a
  // full new window.
  entry.set_expires_at_us(expiry_of(created_at_us));
  return put(txn, store.cf(Cf::s_dedup), DedupKey(shard, request_id).view(),
             proto::encode_canonical(entry));
}

GraphStatus purge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                  const google::protobuf::RepeatedPtrField<std::string>& request_ids) {
  for (const std::string& id : request_ids) {
    // The first failing delete ends the loop, with the earlier deletes still pending in the
    // caller's transaction.
    if (auto s = txn.del(store.cf(Cf::s_dedup), DedupKey(shard, id).view()); !s) {
      return graph_fail(GraphError::tulm(s.error()));
    }
  }
  return {};
}

}  // namespace dedup

GraphStatus write_applied_marker(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const AppliedMarker& marker) {
  const auto& meta = store.cf(Cf::s_meta);
  std::string index;
  common::put_le64(index, marker.applied_index);
  if (auto s = put(txn, meta, storage::keys::meta_key(shard, kAppliedIndexTag), index); !s) {
    return s;
  }
  if (auto s =
          put(txn, meta, storage::keys::meta_key(shard, kAppliedLogIdTag), marker.applied_log_id);
      !s) {
    return s;
  }
  // Without a membership the stored row is not touched, so the last one written stays readable.
  if (marker.membership) {
    return put(txn, meta, storage::keys::meta_key(shard, kMembershipTag), *marker.membership);
  }
  return {};
}

GraphStatus advance_applied_marker(const storage::Store& store, uint32_t shard,
                                   const AppliedMarker& marker) {
  tulmdb::Txn txn = store.begin();
  if (auto s = write_applied_marker(txn, store, shard, marker); !s) return s;
  // Reached only when every row of the marker was put, so a failed put commits nothing.
  if (auto c = txn.commit(); !c) return graph_fail(GraphError::tulm(c.error()));
  return {};
}

GraphResult<uint64_t> read_applied_index_in_txn(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard) {
  auto row = read::get_optional(txn, store.cf(Cf::s_meta),
                                storage::keys::meta_key(shard, kAppliedIndexTag));
  if (!row) return graph_fail(row.error());
  // A shard with no row reads the same as one whose stored index is 0; callers cannot tell the two
  // apart.
  if (!*row) return uint64_t{0};
  // The length is checked before decoding, so a short or long row is reported instead of being
  // read as some other index.
  if ((*row)->size() != 8) {
    return graph_fail(GraphError::malformed("applied-index is not 8 bytes"));
  }
  return common::get_le64(**row);
}

GraphResult<uint64_t> read_applied_index(const storage::Store& store, uint32_t shard) {
  tulmdb::Txn txn = store.begin();
  return read_applied_index_in_txn(txn, store, shard);
}

GraphResult<bool> is_installing(const storage::Store& store, uint32_t shard) {
  tulmdb::Txn txn = store.begin();
  auto row = read::get_optional(txn, store.cf(Cf::s_meta),
                                storage::keys::meta_key(shard, kSnapshotInstallTag));
  if (!row) return graph_fail(row.error());
  // This asks the optional inside the result, the result itself having been checked above. The
  // value is not looked at, so an empty one counts as installing.
  return row->has_value();
}

}  // namespace kelvarin::graph::apply
