// Replicated vectors (`v_vec`) and the vector log (`v_log`).
//
// Every vector insert or removal of a batch appends one `VecOp` row to the log, keyed by the
// batch's applied index and a per-batch 16-bit sequence, in the same transaction as the `v_vec`
// change; each replica folds committed log rows into its own in-memory index. The sequence never
// wraps: a batch logs at most 65,535 operations (numbers 0 to 65,534), and the one after that
// rejects the whole batch with `InvalidBatch`, identically on every replica.
//
// Wipes (a Pack cleanup included) are the exception: a group with more vectors than the sequence
// can number could never be wiped at all. While a wipe runs, the removals past the last number are made without a log row
// and the sequence says so (`swept`); the wipe then leaves the shard's in-memory vector index to
// be rebuilt from `v_vec` once the batch commits, as a wipe of the whole shard does.
#pragma once

#include <bitset>
#include <cstdint>

#include "graph/error.h"
#include "kelvarin/v1/effects.pb.h"
#include "storage/store.h"
#include "tulmdb/db/txn.h"
#include "types/uuid16.h"

namespace kelvarin::graph::apply {

// The vector kinds in use: the name embedding and the fact embedding.
inline constexpr uint8_t kNameVector = 0;
inline constexpr uint8_t kFactVector = 1;

// The rejection text of a batch that needs more vector-log rows than the sequence can number.
inline constexpr const char* kVlogSeqOverflow =
    "v_log seq overflow: more than u16::MAX vector ops in one batch";

// The batch's vector-op sequence: starts at 0 for every batch and is shared by all its effects,
// those nested in landed mirrors and the removals of deletes and wipes included.
class VectorOpSeq {
 public:
  // The largest number a log row can carry.
  static constexpr uint16_t kLast = 65'534;

  VectorOpSeq() = default;

  // The number the next logged operation gets.
  uint16_t next() const { return next_; }
  // How many operations were logged so far.
  uint32_t logged() const { return next_; }

  // Takes the next number, or InvalidBatch once all numbers are used.
  GraphResult<uint16_t> take();

  // Whether every number is taken.
  bool full() const { return next_ > kLast; }
  // Set while a wipe runs: a removal that finds every number taken is made unlogged.
  bool sweeps_when_full() const { return sweeps_when_full_; }
  void set_sweeps_when_full(bool on) { sweeps_when_full_ = on; }
  // Whether a removal of this batch was made without a log row.
  bool swept() const { return swept_; }
  void note_swept() { swept_ = true; }

  // Every vector kind the shard's `v_vec` holds a row of in the batch's transaction (kinds 0 and
  // 1 always), read at the first ask and kept up to date by `set_vector`, so that removing all
  // of a record's vectors costs a point read per kind in use. A kind whose rows the batch removed
  // may stay in the set: its removals then find nothing.
  GraphResult<const std::bitset<256>*> stored_kinds(tulmdb::Txn& txn, const storage::Store& store,
                                                    uint32_t shard);
  // A vector of `kind` was just put.
  void note_kind(uint8_t kind);

 private:
  uint16_t next_ = 0;
  bool sweeps_when_full_ = false;
  bool swept_ = false;
  bool kinds_known_ = false;
  std::bitset<256> kinds_;
};

// Arm `set_vector`: the uuid must be 16 bytes (InvalidBatch "uuid is not 16 bytes"); puts the
// values (4-byte little-endian floats in order) at the key of the low 8 bits of `vkind`, and logs
// an insert carrying `vkind` unchanged.
GraphStatus set_vector(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                       const v1::SetVector& set, uint64_t applied_index, VectorOpSeq& seq);

// Arm `delete_vector`: the same uuid check, then `delete_one_vector` with the low 8 bits.
GraphStatus delete_vector(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                          const v1::DeleteVector& del, uint64_t applied_index, VectorOpSeq& seq);

// Removes the vector of (kind, uuid) and logs a tombstone; an absent vector writes nothing, not
// even a tombstone. With every number taken while the sequence sweeps when full, the removal is
// made without a tombstone and noted in the sequence.
GraphStatus delete_one_vector(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                              const types::Uuid16& uuid, uint8_t kind, uint64_t applied_index,
                              VectorOpSeq& seq);

// `delete_one_vector` for every kind of `seq.stored_kinds`, ascending: kind 0, then kind 1, then
// any other kind a batch set.
GraphStatus delete_all_vectors(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                               const types::Uuid16& uuid, uint64_t applied_index, VectorOpSeq& seq);

// Writes one log row under (shard, applied index, next sequence number) and advances the
// sequence.
GraphStatus append_vlog(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                        uint64_t applied_index, VectorOpSeq& seq, const v1::VecOp& op);

}  // namespace kelvarin::graph::apply
