// Request deduplication (`s_dedup`) and the applied marker (`s_meta` tags 0x00, 0x05, 0x06).
//
// Both ride in the transaction of every applied batch. A deduplication row remembers the reply of
// a request id's first application for 24 hours of batch clock, so a retried request gets the
// same reply without its effects applying twice. Expiry is decided from the batch's own clock at
// read time, never by a replica's clock and never by a storage time-to-live. The applied marker
// moves with every committed entry of the group, applied or rejected.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "graph/apply/reply.h"
#include "graph/error.h"

namespace google::protobuf {
template <typename T>
class RepeatedPtrField;
}

namespace kelvarin::storage {
class Store;
}
namespace kelvarin::tulmdb {
class Txn;
}

namespace kelvarin::graph::apply {

// 24 hours in microseconds: how long a request id deduplicates.
inline constexpr int64_t kDedupWindowUs = 86'400'000'000;

// `s_meta` tags handled here.
inline constexpr uint8_t kAppliedIndexTag = 0x00;
inline constexpr uint8_t kSnapshotInstallTag = 0x02;
inline constexpr uint8_t kAppliedLogIdTag = 0x05;
inline constexpr uint8_t kMembershipTag = 0x06;

namespace dedup {

// The s_dedup key: the shard prefix, then the request id exactly as carried.
std::string dedup_key(uint32_t shard, std::string_view request_id);

// `created_at_us` plus the window, saturating at the largest int64.
int64_t expiry_of(int64_t created_at_us);

// The stored reply when the request id has a row whose expiry lies strictly after
// `created_at_us`; nothing otherwise (no row, or an expired one).
GraphResult<std::optional<ApplyReply>> check(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, std::string_view request_id,
                                             int64_t created_at_us);

// Writes (or replaces) the row of the request id.
GraphStatus record(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                   std::string_view request_id, const ApplyReply& reply, int64_t created_at_us);

// The `purge_dedup` effect: deletes each listed request id's row, in list order; absent rows and
// repeats are fine.
GraphStatus purge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                  const google::protobuf::RepeatedPtrField<std::string>& request_ids);

}  // namespace dedup

// Puts tag 0x00 (index, 8 bytes little-endian), tag 0x05 (log id bytes) and, when the marker has
// one, tag 0x06 (membership bytes) into the caller's transaction.
GraphStatus write_applied_marker(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                 const AppliedMarker& marker);

// The marker alone in its own committed transaction: the road of a rejected entry.
GraphStatus advance_applied_marker(const storage::Store& store, uint32_t shard,
                                   const AppliedMarker& marker);

// The stored applied index; 0 when there is none; `Malformed` "applied-index is not 8 bytes" for
// a row of another length.
GraphResult<uint64_t> read_applied_index_in_txn(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard);
GraphResult<uint64_t> read_applied_index(const storage::Store& store, uint32_t shard);

// Whether the shard's snapshot-install flag (tag 0x02) exists.
GraphResult<bool> is_installing(const storage::Store& store, uint32_t shard);

}  // namespace kelvarin::graph::apply
