#include "graph/outbox.h"

#include "graph/read.h"
#include "proto/canonical.h"
#include "common/coding.h"
#include "storage/keys.h"

namespace kelvarin::graph::outbox {

namespace keys = storage::keys;
using storage::Cf;

namespace {

GraphResult<bool> row_exists(const storage::Store& store, Cf cf, const std::string& key) {
  auto txn = store.begin();
  auto v = read::get_optional(txn, store.cf(cf), key);
  if (!v) return graph_fail(std::move(v.error()));
  return v->has_value();
}

std::optional<types::Uuid16> uuid16(const std::string& b) {
  if (b.size() != 16) return std::nullopt;
  types::Uuid16::Bytes u;
  std::copy_n(reinterpret_cast<const uint8_t*>(b.data()), 16, u.begin());
  return types::Uuid16(u);
}

}  // namespace

GraphResult<std::optional<std::string>> get_meta(const storage::Store& store, uint32_t shard,
                                                 uint8_t tag) {
  auto txn = store.begin();
  return read::get_optional(txn, store.cf(Cf::s_meta), keys::meta_key(shard, tag));
}

namespace {

// Takes every row of the whole range.
struct TakeAll {
  bool operator()(uint64_t, size_t) const { return true; }
};

// Gives `row(seq, mirror)` every row from `from_seq` on, in ascending seq, below `upto_seq` when
// one is given; `mirror` is reused from row to row. The iterator is bounded to the shard's rows.
// `take(seq, row_bytes)` is asked first about each row (its key and value bytes); the walk ends,
// before decoding it, at the first row it refuses.
template <typename Row, typename Take = TakeAll>
GraphStatus walk_outbox(const storage::Store& store, uint32_t shard, uint64_t from_seq,
                        std::optional<uint64_t> upto_seq, Row&& row, Take&& take = {}) {
  auto txn = store.begin();
  const std::string prefix = keys::shard_prefix(shard);
  auto it = read::prefix_iterator(txn, store.cf(Cf::s_outbox), prefix);
  v1::MirrorOut mirror;
  for (it.seek(keys::outbox_key(shard, from_seq)); it.valid() && it.key().starts_with(prefix);
       it.next()) {
    const std::string_view k = it.key();
    if (k.size() < 12) {
      return graph_fail(GraphError::malformed("outbox key shorter than shard·seq"));
    }
    const uint64_t seq = common::get_be64(k, 4);
    if (upto_seq && seq >= *upto_seq) break;
    // Bytes after the seq: such a key sorts after the row of the seq it begins with and would
    // read as a second row of that seq.
    if (k.size() > 12) {
      return graph_fail(GraphError::malformed("outbox key longer than shard·seq"));
    }
    if (!take(seq, k.size() + it.value().size())) break;
    if (auto r = proto::decode_canonical(it.value(), &mirror); !r) {
      return graph_fail(GraphError::decode(std::move(r.error())));
    }
    row(seq, mirror);
  }
  if (auto s = it.status(); !s) return graph_fail(GraphError::tulm(std::move(s.error())));
  return {};
}

}  // namespace

GraphResult<std::vector<OutboxRow>> scan_outbox(const storage::Store& store, uint32_t shard,
                                                uint64_t from_seq,
                                                std::optional<uint64_t> upto_seq) {
  std::vector<OutboxRow> out;
  auto s = walk_outbox(store, shard, from_seq, upto_seq,
                       [&](uint64_t seq, v1::MirrorOut& mirror) {
                         OutboxRow row;
                         row.seq = seq;
                         row.mirror.Swap(&mirror);
                         out.push_back(std::move(row));
                       });
  if (!s) return graph_fail(std::move(s.error()));
  return out;
}

GraphResult<bool> mirror_present(const storage::Store& store, uint32_t shard,
                                 const v1::MirrorOut& mirror) {
  if (!mirror.has_effect()) return false;
  const auto& effect = mirror.effect();
  switch (effect.op_case()) {
    case v1::Effect::kPutNode: {
      auto u = uuid16(effect.put_node().uuid());
      if (!u) return graph_fail(GraphError::malformed("uuid is not 16 bytes"));
      return row_exists(store, Cf::g_node, keys::node_key(shard, *u));
    }
    case v1::Effect::kPutEdge: {
      auto u = uuid16(effect.put_edge().edge_uuid());
      if (!u) return graph_fail(GraphError::malformed("uuid is not 16 bytes"));
      return row_exists(store, Cf::g_edge, keys::edge_key(shard, *u));
    }
    default:
      return false;
  }
}

GraphResult<std::optional<uint64_t>> read_drain_watermark(const storage::Store& store,
                                                          uint32_t shard) {
  auto v = get_meta(store, shard, kDrainWatermarkTag);
  if (!v) return graph_fail(std::move(v.error()));
  if (!*v) return std::nullopt;
  if ((*v)->size() != 8) {
    return graph_fail(GraphError::malformed("drain watermark is not 8 bytes"));
  }
  return std::optional<uint64_t>(common::get_le64(**v));
}

GraphStatus write_drain_watermark(const storage::Store& store, uint32_t shard, uint64_t value) {
  std::string bytes;
  common::put_le64(bytes, value);
  auto txn = store.begin();
  if (auto r = txn.put(store.cf(Cf::s_meta), keys::meta_key(shard, kDrainWatermarkTag), bytes);
      !r) {
    return graph_fail(GraphError::tulm(std::move(r.error())));
  }
  if (auto r = txn.commit(); !r) return graph_fail(GraphError::tulm(std::move(r.error())));
  return {};
}

GraphResult<std::optional<v1::EffectsBatch>> outbox_trim_batch_with_horizon(
    const storage::Store& store, uint32_t shard, int64_t created_at_us, uint64_t horizon) {
  auto w = read_drain_watermark(store, shard);
  if (!w) return graph_fail(std::move(w.error()));
  if (!*w || **w <= horizon) return std::nullopt;
  uint64_t upto = **w - horizon;
  // Every row the trim takes is still decoded, so a damaged one stops the trim as it stops the
  // drainer; but none is kept. The trim takes one slice of the rows below the bound: the rows go
  // in the applying transaction of every replica, which a long backlog would otherwise make as
  // large as the backlog, stalling the shard's apply while it commits. The bound then moves down
  // to the first row left out, so exactly the slice goes; the next trim takes the next slice.
  size_t rows = 0;
  uint64_t bytes = 0;
  const auto take = [&](uint64_t seq, size_t row_bytes) {
    // A first row larger than the byte limit is taken alone.
    if (rows == kTrimSliceRows || (rows > 0 && bytes + row_bytes > kTrimSliceBytes)) {
      upto = seq;
      return false;
    }
    ++rows;
    bytes += row_bytes;
    return true;
  };
  auto s = walk_outbox(
      store, shard, 0, upto, [](uint64_t, v1::MirrorOut&) {}, take);
  if (!s) return graph_fail(std::move(s.error()));
  if (rows == 0) return std::nullopt;
  v1::EffectsBatch batch;
  batch.set_shard_id(shard);
  batch.set_created_at_us(created_at_us);
  batch.set_write_origin(v1::WRITE_ORIGIN_NORMAL);
  batch.add_effects()->mutable_trim_outbox()->set_upto_seq(upto);
  return std::optional<v1::EffectsBatch>(std::move(batch));
}

}  // namespace kelvarin::graph::outbox
