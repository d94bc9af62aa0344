#include "index/hnsw/persist.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/log.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"
#include "tulmdb/wal/stripe_pin.h"

namespace kelvarin::index::hnsw {

namespace keys = storage::keys;
using storage::Cf;

namespace {

// Bounds on what a stored header may say. The largest level a draw can give is
// floor(1022·ln 2 / ln m), 1022 for the smallest m of 2.
constexpr uint32_t kMaxStoredM = 256;
constexpr uint32_t kMaxStoredEf = 4096;
constexpr uint32_t kMaxStoredLevel = 1022;
constexpr size_t kMaxReservedNodes = size_t{1} << 20;

PersistError engine_error(const tulmdb::TulmError& e) { return PersistError::storage(e.display()); }

// A point read that tells a missing row apart from a failed read.
PersistResult<std::optional<std::string>> get_optional(tulmdb::Txn& txn,
                                                       const tulmdb::ColumnFamilyRef& cf,
                                                       std::string_view key) {
  auto v = txn.get(cf, key);
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return std::unexpected(engine_error(v.error()));
  }
  return std::optional<std::string>(std::move(*v));
}

std::optional<Uuid16> uuid_of(std::string_view b) {
  if (b.size() != Uuid16::kSize) return std::nullopt;
  Uuid16::Bytes u;
  std::memcpy(u.data(), b.data(), Uuid16::kSize);
  return Uuid16(u);
}

PersistResult<void> put(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key,
                        std::string_view value) {
  if (auto r = txn.put(cf, key, value); !r) return std::unexpected(engine_error(r.error()));
  return {};
}

PersistResult<void> del(tulmdb::Txn& txn, const tulmdb::ColumnFamilyRef& cf, std::string_view key) {
  if (auto r = txn.del(cf, key); !r) return std::unexpected(engine_error(r.error()));
  return {};
}

// Whether the commit ran: the caller's admission may refuse it.
PersistResult<bool> commit(tulmdb::Txn& txn, uint32_t shard, const PersistAdmit& admit) {
  std::unique_lock<std::mutex> admitted;
  if (admit) {
    admitted = admit();
    if (!admitted.owns_lock()) return false;
  }
  const tulmdb::WalStripePin pin = persist_commit_order(shard);
  if (auto r = txn.commit(); !r) return std::unexpected(engine_error(r.error()));
  return true;
}

// The header and node rows of ids (or every id when `ids` is null), in one transaction.
PersistResult<uint64_t> write_rows(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                   uint8_t kind, const Hnsw& index, uint64_t applied,
                                   const Roaring* ids) {
  const auto& cf = store.cf(Cf::v_hnsw);
  const IndexHeader header = header_of(index, applied);
  if (auto r = put(txn, cf, keys::vhnsw_key(shard, kind, kHeaderRow, {}), encode_header(header));
      !r) {
    return std::unexpected(r.error());
  }
  uint64_t rows = 1;
  if (!index.graph) return rows;
  auto one = [&](uint32_t id) -> PersistResult<void> {
    auto n = write_node_rows(txn, store, shard, kind, index, id);
    if (!n) return std::unexpected(n.error());
    rows += *n;
    return {};
  };
  if (ids == nullptr) {
    for (uint32_t id = 0; id < header.node_count; ++id) {
      if (auto r = one(id); !r) return std::unexpected(r.error());
    }
  } else {
    for (uint32_t id : *ids) {
      if (auto r = one(id); !r) return std::unexpected(r.error());
    }
  }
  return rows;
}

}  // namespace

tulmdb::WalStripePin persist_commit_order(uint32_t shard) { return tulmdb::WalStripePin(shard); }

PersistResult<uint64_t> read_applied_index(tulmdb::Txn& txn, const storage::Store& store,
                                           uint32_t shard) {
  auto v = get_optional(txn, store.cf(Cf::s_meta), keys::meta_key(shard, kAppliedIndexTag));
  if (!v) return std::unexpected(v.error());
  if (!*v) return uint64_t{0};
  if ((*v)->size() != 8) {
    return std::unexpected(PersistError::malformed("applied-index is not 8 bytes"));
  }
  return common::get_le64(**v);
}

PersistResult<uint64_t> write_node_rows(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, uint8_t kind, const Hnsw& index,
                                        uint32_t id) {
  if (!index.graph) return std::unexpected(PersistError::malformed("node row on an empty graph"));
  if (id >= index.ids.entries.size()) {
    return std::unexpected(PersistError::malformed("idmap entry for a dirty id"));
  }
  const auto& cf = store.cf(Cf::v_hnsw);
  const Graph& g = *index.graph;
  const IdEntry& entry = index.ids.entries[id];
  const std::string row = id_row_bytes(id);
  const uint32_t level = g.level(id);
  if (auto r = put(txn, cf, keys::vhnsw_key(shard, kind, kNodeRow, row),
                   encode_node_row({entry.uuid, entry.tombstoned, level}));
      !r) {
    return std::unexpected(r.error());
  }
  uint64_t rows = 1;
  // Only a live current id can count on `v_vec` for its vector at load. A tombstoned current id
  // usually lost its `v_vec` row (the vector was deleted), so it keeps its own copy here.
  auto cur = index.ids.by_uuid.find(entry.uuid);
  const bool from_vvec = cur != index.ids.by_uuid.end() && cur->second == id && !entry.tombstoned;
  const std::string vkey = keys::vhnsw_key(shard, kind, kVectorRow, row);
  if (from_vvec) {
    if (auto r = del(txn, cf, vkey); !r) return std::unexpected(r.error());
  } else {
    if (auto r = put(txn, cf, vkey, encode_f32s(g.vector(id))); !r) {
      return std::unexpected(r.error());
    }
    ++rows;
  }
  for (uint32_t l = 0; l <= level; ++l) {
    const auto list = g.neighbors(id, l);
    const std::string lkey = keys::vhnsw_key(shard, kind, kLinksRow, links_row_bytes(id, l));
    if (list.empty()) {
      if (auto r = del(txn, cf, lkey); !r) return std::unexpected(r.error());
    } else {
      if (auto r = put(txn, cf, lkey, encode_u32s(list)); !r) return std::unexpected(r.error());
      ++rows;
    }
  }
  return rows;
}

PersistResult<uint64_t> persist_full(const storage::Store& store, uint32_t shard, uint8_t kind,
                                     Hnsw& index, uint64_t applied, const PersistAdmit& admit) {
  const auto& cf = store.cf(Cf::v_hnsw);
  const std::string prefix = keys::vhnsw_prefix(shard, kind);
  std::vector<std::string> stale;
  {
    auto txn = store.begin();
    auto it = txn.new_iterator(cf);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      stale.emplace_back(it.key());
    }
    if (auto s = it.status(); !s) return std::unexpected(PersistError::scan(s.error().display()));
  }
  auto txn = store.begin();
  for (const auto& k : stale) {
    if (auto r = del(txn, cf, k); !r) return std::unexpected(r.error());
  }
  auto rows = write_rows(txn, store, shard, kind, index, applied, nullptr);
  if (!rows) return std::unexpected(rows.error());
  auto committed = commit(txn, shard, admit);
  if (!committed) return std::unexpected(committed.error());
  if (!*committed) return uint64_t{0};
  index.dirty = Roaring();
  index.full_persist_pending = false;
  return *rows;
}

PersistResult<uint64_t> persist_incremental(const storage::Store& store, uint32_t shard,
                                            uint8_t kind, Hnsw& index, uint64_t applied,
                                            const PersistAdmit& admit) {
  if (index.full_persist_pending) return persist_full(store, shard, kind, index, applied, admit);
  {
    auto txn = store.begin();
    auto h = get_optional(txn, store.cf(Cf::v_hnsw), keys::vhnsw_key(shard, kind, kHeaderRow, {}));
    if (!h) return std::unexpected(h.error());
    if (!*h) return persist_full(store, shard, kind, index, applied, admit);
  }
  auto txn = store.begin();
  auto rows = write_rows(txn, store, shard, kind, index, applied, &index.dirty);
  if (!rows) return std::unexpected(rows.error());
  auto committed = commit(txn, shard, admit);
  if (!committed) return std::unexpected(committed.error());
  if (!*committed) return uint64_t{0};
  index.dirty = Roaring();
  return *rows;
}

PersistResult<std::pair<Hnsw, uint64_t>> load(const storage::Store& store, uint32_t shard,
                                              uint8_t kind) {
  const auto& cf = store.cf(Cf::v_hnsw);
  auto txn = store.begin();
  auto raw = get_optional(txn, cf, keys::vhnsw_key(shard, kind, kHeaderRow, {}));
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) {
    auto applied = read_applied_index(txn, store, shard);
    if (!applied) return std::unexpected(applied.error());
    auto built = bulk_build_from_vvec(store, shard, kind);
    if (!built) return std::unexpected(built.error());
    return std::pair<Hnsw, uint64_t>(std::move(*built), *applied);
  }
  auto header = decode_header(**raw);
  if (!header) return std::unexpected(header.error());
  const IndexHeader& h = *header;
  const HnswParams params{h.m, h.m_max0, h.ef_construction};
  // The parameters size every node's layer-0 slots and the buffers of every insertion, so values
  // far beyond any this system builds are damage, even for an index without nodes yet; so is an
  // insertion width of 0, whose searches find no neighbours, and a layer-0 limit of 0, which
  // keeps none of them: either would leave every later node unlinked, out of every search's reach.
  if (h.m > kMaxStoredM || h.m_max0 == 0 || h.m_max0 > kMaxStoredM || h.ef_construction == 0 ||
      h.ef_construction > kMaxStoredEf) {
    return std::unexpected(PersistError::malformed("v_hnsw header"));
  }
  Hnsw index;
  index.params = params;
  if (h.node_count == 0) return std::pair<Hnsw, uint64_t>(std::move(index), h.watermark);
  // Ids read from disk are checked before the graph trusts them: an entry point or a neighbour
  // beyond the nodes, or a level above the top level, would send a search out of bounds, and
  // nodes without an entry point would be out of every search's reach. A level multiplier needs
  // m of at least 2, and no draw reaches a level above kMaxStoredLevel.
  if (h.dim == 0 || h.m < 2 || !h.has_entry || h.entry >= h.node_count ||
      h.top_level > kMaxStoredLevel) {
    return std::unexpected(PersistError::malformed("v_hnsw header"));
  }
  // The count is not trusted for memory: a damaged one fails at its first missing node row.
  const size_t expected_nodes = std::min<size_t>(h.node_count, kMaxReservedNodes);
  std::vector<std::pair<std::vector<float>, Graph::Layers>> parts;
  parts.reserve(expected_nodes);
  index.ids.entries.reserve(expected_nodes);
  for (uint32_t i = 0; i < h.node_count; ++i) {
    const std::string row = id_row_bytes(i);
    auto node_raw = txn.get(cf, keys::vhnsw_key(shard, kind, kNodeRow, row));
    if (!node_raw) return std::unexpected(engine_error(node_raw.error()));
    auto node = decode_node_row(*node_raw);
    if (!node) return std::unexpected(node.error());
    if (node->level > h.top_level) {
      return std::unexpected(PersistError::malformed("v_hnsw idmap row"));
    }
    index.ids.add({node->tombstoned, node->uuid});
    index.ids.by_uuid[node->uuid] = i;

    auto vec_raw = get_optional(txn, cf, keys::vhnsw_key(shard, kind, kVectorRow, row));
    if (!vec_raw) return std::unexpected(vec_raw.error());
    PersistResult<std::vector<float>> vec = std::vector<float>{};
    if (*vec_raw) {
      vec = decode_f32s(**vec_raw, "v_hnsw vec f32 blob");
    } else {
      auto stored = txn.get(store.cf(Cf::v_vec), keys::vec_key(shard, kind, node->uuid));
      if (!stored)
        return std::unexpected(PersistError::malformed("v_hnsw live id absent from v_vec"));
      vec = decode_f32s(*stored, "v_vec f32 blob");
    }
    if (!vec) return std::unexpected(vec.error());
    if (vec->size() != h.dim) return std::unexpected(PersistError::malformed("v_hnsw vec dim"));

    Graph::Layers layers(node->level + 1);
    for (uint32_t l = 0; l <= node->level; ++l) {
      auto links_raw =
          get_optional(txn, cf, keys::vhnsw_key(shard, kind, kLinksRow, links_row_bytes(i, l)));
      if (!links_raw) return std::unexpected(links_raw.error());
      if (!*links_raw) continue;
      auto list = decode_u32s(**links_raw, "v_hnsw links blob");
      if (!list) return std::unexpected(list.error());
      // Insertion prunes every list to its layer's limit, so a longer list is damage (and would
      // widen every node's layer-0 slots).
      const uint32_t limit = l == 0 ? h.m_max0 : h.m;
      if (list->size() > limit)
        return std::unexpected(PersistError::malformed("v_hnsw links blob"));
      for (uint32_t n : *list) {
        if (n >= h.node_count) return std::unexpected(PersistError::malformed("v_hnsw links blob"));
      }
      layers[l] = std::move(*list);
    }
    parts.emplace_back(std::move(*vec), std::move(layers));
  }
  // Every id but the last of its uuid is tombstoned: two live ids of one uuid would return it
  // twice.
  for (uint32_t i = 0; i < index.ids.entries.size(); ++i) {
    const IdEntry& e = index.ids.entries[i];
    if (!e.tombstoned && index.ids.by_uuid.at(e.uuid) != i) {
      return std::unexpected(PersistError::malformed("v_hnsw idmap row"));
    }
  }
  // A neighbour must have the layer it is linked on.
  for (const auto& [vec, layers] : parts) {
    for (uint32_t l = 1; l < layers.size(); ++l) {
      for (uint32_t n : layers[l]) {
        if (parts[n].second.size() <= l) {
          return std::unexpected(PersistError::malformed("v_hnsw links blob"));
        }
      }
    }
  }
  if (parts[h.entry].second.size() != size_t{h.top_level} + 1) {
    return std::unexpected(PersistError::malformed("v_hnsw header"));
  }
  index.graph.emplace(Graph::from_parts(h.dim, params, std::optional<uint32_t>(h.entry),
                                        h.top_level, std::move(parts)));
  index.level_mult = 1.0 / std::log(static_cast<double>(h.m));
  return std::pair<Hnsw, uint64_t>(std::move(index), h.watermark);
}

PersistResult<void> replay(Hnsw& index, const storage::Store& store, uint32_t shard, uint8_t kind,
                           uint64_t watermark) {
  auto txn = store.begin();
  const std::string prefix = keys::shard_prefix(shard);
  std::vector<v1::VecOp> ops;
  {
    auto it = txn.new_iterator(store.cf(Cf::v_log));
    for (it.seek(keys::vlog_upto(shard, watermark)); it.valid() && it.key().starts_with(prefix);
         it.next()) {
      v1::VecOp op;
      if (auto r = proto::decode_canonical(it.value(), &op); !r) {
        return std::unexpected(PersistError::decode(r.error().display()));
      }
      if (static_cast<uint8_t>(op.vkind() & 0xFF) == kind) ops.push_back(std::move(op));
    }
    if (auto s = it.status(); !s) return std::unexpected(PersistError::scan(s.error().display()));
  }
  for (const auto& op : ops) {
    auto uuid = uuid_of(op.uuid());
    if (!uuid) return std::unexpected(PersistError::malformed("v_log VecOp uuid"));
    if (op.deleted()) {
      index.tombstone(*uuid);
      continue;
    }
    auto raw = get_optional(txn, store.cf(Cf::v_vec), keys::vec_key(shard, kind, *uuid));
    if (!raw) return std::unexpected(raw.error());
    if (!*raw) continue;  // deleted later; its tombstone follows in the log
    auto vec = decode_f32s(**raw, "v_vec f32 blob");
    if (!vec) return std::unexpected(vec.error());
    if (auto r = index.insert(*uuid, *vec); !r) {
      return std::unexpected(PersistError::hnsw(r.error()));
    }
  }
  return {};
}

PersistResult<Hnsw> bulk_build_from_vvec(const storage::Store& store, uint32_t shard, uint8_t kind,
                                         uint64_t* skipped) {
  auto skip = [&](const PersistError& why) {
    if (skipped != nullptr) ++*skipped;
    common::write_stderr_line(fmt::format(
        "hnsw cold build: shard {} vkind {} skipped a v_vec row ({})", shard, kind, why.display()));
  };
  Hnsw index;
  auto txn = store.begin();
  const std::string prefix = keys::vec_prefix(shard, kind);
  auto it = txn.new_iterator(store.cf(Cf::v_vec));
  for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
    const std::string_view k = it.key();
    if (k.size() != 21) return std::unexpected(PersistError::malformed("v_vec key length"));
    auto vec = decode_f32s(it.value(), "v_vec f32 blob");
    if (!vec) {
      skip(vec.error());
      continue;
    }
    // Checked before inserting: a refused insertion would still have drawn a level.
    if (vec->empty()) {
      skip(PersistError::hnsw(HnswError::empty_vector()));
      continue;
    }
    if (index.graph && vec->size() != index.graph->dim()) {
      skip(PersistError::hnsw(HnswError::dim_mismatch(index.graph->dim(), vec->size())));
      continue;
    }
    if (auto r = index.insert(*uuid_of(k.substr(5)), *vec); !r) {
      return std::unexpected(PersistError::hnsw(r.error()));
    }
  }
  if (auto s = it.status(); !s) return std::unexpected(PersistError::scan(s.error().display()));
  return index;
}

}  // namespace kelvarin::index::hnsw
