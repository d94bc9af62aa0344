// The store side of the outbox loop: scanning a shard's `s_outbox` rows, testing whether a
// mirrored record has landed on its target, the node-local drain watermark (`s_meta` tag 7, u64
// little-endian), and the replicated trim batch proposed behind it.
//
// Every operation opens its own transaction. Damaged keys, watermarks and uuids are reported,
// never skipped, so the drainer cannot advance past a row it could not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "graph/error.h"
#include "kelvarin/v1/effects.pb.h"
#include "storage/store.h"

namespace kelvarin::graph {

struct OutboxRow {
  uint64_t seq = 0;
  v1::MirrorOut mirror;
};

namespace outbox {

inline constexpr uint8_t kDrainWatermarkTag = 0x07;
// The most rows one trim batch removes, and the most key and value bytes they may hold (a first
// row larger than that is removed alone).
inline constexpr size_t kTrimSliceRows = 10'000;
inline constexpr uint64_t kTrimSliceBytes = 32ull << 20;

GraphResult<std::optional<std::string>> get_meta(const storage::Store& store, uint32_t shard,
                                                 uint8_t tag);
// Rows from from_seq on, below upto_seq when given, in ascending seq.
GraphResult<std::vector<OutboxRow>> scan_outbox(const storage::Store& store, uint32_t shard,
                                                uint64_t from_seq,
                                                std::optional<uint64_t> upto_seq);
// Whether the target store holds the mirrored node or edge row (its presence, not its content).
GraphResult<bool> mirror_present(const storage::Store& store, uint32_t shard,
                                 const v1::MirrorOut& mirror);
GraphResult<std::optional<uint64_t>> read_drain_watermark(const storage::Store& store,
                                                          uint32_t shard);
GraphStatus write_drain_watermark(const storage::Store& store, uint32_t shard, uint64_t value);
// A batch trimming the rows below watermark - horizon, when such rows exist: the first
// `kTrimSliceRows` of them at most (fewer when their bytes reach `kTrimSliceBytes`), its
// `upto_seq` then the seq of the first row left out. A longer backlog goes one slice per trim.
GraphResult<std::optional<v1::EffectsBatch>> outbox_trim_batch_with_horizon(
    const storage::Store& store, uint32_t shard, int64_t created_at_us, uint64_t horizon);

}  // namespace outbox

}  // namespace kelvarin::graph
