// libFuzzer target: arbitrary persisted vector-index rows (header, node, vector and links rows,
// and the stored vectors they refer to) written to a real store, then loaded. A load must refuse
// what it cannot use with an error; what it accepts must search and take a new vector without
// aborting or reading out of bounds.
//
// Input: chunks of [tag][length][payload]. The low three bits of the tag pick the row; its high
// bit asks for a row built from the payload's bytes in the row's own layout (so that most inputs
// get past the length checks), otherwise the payload is the row's value as it stands.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/coding.h"
#include "common/temp_dir.h"
#include "common/scratch_dir.h"
#include "index/hnsw/persist.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace {

using namespace kelvarin;
using namespace kelvarin::index::hnsw;
namespace keys = storage::keys;
using storage::Cf;

struct State {
  common::TempDir dir{"hnsw-load-fuzz"};
  std::shared_ptr<storage::Store> store;
  // The shard the last input's rows went to.
  uint32_t shard = 0;
  State() {
    auto s = storage::Store::open(dir.sub("data"), storage::MemoryBudget{"fuzz", 0, 0, 64ull << 20});
    if (!s) std::abort();
    store = *s;
  }
};

Uuid16 uuid_of(uint8_t n) {
  Uuid16::Bytes b{};
  b[15] = n;
  return Uuid16(b);
}

uint8_t at(std::string_view p, size_t i) { return i < p.size() ? static_cast<uint8_t>(p[i]) : 0; }

uint32_t le32(std::string_view p, size_t i) {
  return uint32_t{at(p, i)} | uint32_t{at(p, i + 1)} << 8 | uint32_t{at(p, i + 2)} << 16 |
         uint32_t{at(p, i + 3)} << 24;
}

std::string floats_of(std::string_view p, size_t from, size_t count) {
  std::vector<float> v(count);
  for (size_t i = 0; i < count; ++i) v[i] = static_cast<float>(static_cast<int8_t>(at(p, from + i)));
  return encode_f32s(v);
}

void clear_prefix(tulmdb::Txn& txn, const storage::Store& store, Cf cf, const std::string& prefix) {
  std::vector<std::string> stale;
  {
    auto it = txn.new_iterator(store.cf(cf));
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      stale.emplace_back(it.key());
    }
  }
  for (const auto& k : stale) (void)txn.del(store.cf(cf), k);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvarin::common::use_scratch_parent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = new State();
  const storage::Store& store = *state->store;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  // Each input's rows go to a shard no input used before, and the last input's rows are deleted.
  // Shards are the keys' first bytes, so those tombstones all sort before the new rows, where
  // neither this transaction's seeks nor the load's scans step over them; one shard cleared and
  // refilled in place made every input walk the tombstones of every input before it.
  const uint32_t last = state->shard;
  const uint32_t shard = ++state->shard;
  auto txn = store.begin();
  clear_prefix(txn, store, Cf::v_hnsw, keys::vhnsw_prefix(last, 0));
  clear_prefix(txn, store, Cf::v_vec, keys::vec_prefix(last, 0));
  (void)txn.del(store.cf(Cf::s_meta), keys::meta_key(last, kAppliedIndexTag));
  std::string applied;
  common::put_le64(applied, 1);
  (void)txn.put(store.cf(Cf::s_meta), keys::meta_key(shard, kAppliedIndexTag), applied);

  for (size_t pos = 0; pos + 2 <= in.size();) {
    const uint8_t tag = at(in, pos);
    const size_t len = std::min<size_t>(at(in, pos + 1), in.size() - pos - 2);
    const std::string_view p = in.substr(pos + 2, len);
    pos += 2 + len;
    const bool built = (tag & 0x80) != 0;
    const auto& cf = store.cf(Cf::v_hnsw);
    switch (tag & 0x07) {
      case 0: {  // header
        std::string value(p);
        if (built) {
          IndexHeader h;
          h.watermark = at(p, 0) & 1;
          h.dim = 1 + at(p, 1) % 8;
          h.m = at(p, 2) & 0x80 ? le32(p, 12) : at(p, 2) % 40;
          h.m_max0 = at(p, 3) & 0x80 ? le32(p, 16) : at(p, 3) % 70;
          h.ef_construction = at(p, 4) & 0x80 ? le32(p, 20) : at(p, 4) % 64;
          h.top_level = at(p, 5) & 0x80 ? le32(p, 24) : at(p, 5) % 4;
          h.node_count = at(p, 6) & 0x80 ? le32(p, 28) : at(p, 6) % 16;
          h.has_entry = (at(p, 7) & 1) != 0;
          h.entry = at(p, 7) & 0x80 ? le32(p, 32) : at(p, 8) % 16;
          value = encode_header(h);
        }
        (void)txn.put(cf, keys::vhnsw_key(shard, 0, kHeaderRow, {}), value);
        break;
      }
      case 1: {  // node row of id p[0]
        std::string value(p.substr(std::min<size_t>(1, p.size())));
        if (built) {
          const uint32_t level = at(p, 3) & 0x80 ? le32(p, 4) : at(p, 3) % 4;
          value = encode_node_row({uuid_of(at(p, 1)), (at(p, 2) & 1) != 0, level});
        }
        (void)txn.put(cf, keys::vhnsw_key(shard, 0, kNodeRow, id_row_bytes(at(p, 0) % 16)),
                      value);
        break;
      }
      case 2: {  // vector row of id p[0]
        const std::string value =
            built ? floats_of(p, 2, at(p, 1) % 10) : std::string(p.substr(std::min<size_t>(1, p.size())));
        (void)txn.put(cf, keys::vhnsw_key(shard, 0, kVectorRow, id_row_bytes(at(p, 0) % 16)),
                      value);
        break;
      }
      case 3: {  // links row of id p[0] on layer p[1]
        std::string value(p.substr(std::min<size_t>(2, p.size())));
        if (built) {
          std::vector<uint32_t> ids;
          for (size_t i = 2; i < p.size(); ++i) ids.push_back(at(p, i) % 17);
          value = encode_u32s(ids);
        }
        (void)txn.put(cf,
                      keys::vhnsw_key(shard, 0, kLinksRow,
                                      links_row_bytes(at(p, 0) % 16, at(p, 1) % 5)),
                      value);
        break;
      }
      default: {  // the stored vector of uuid p[0]
        const std::string value =
            built ? floats_of(p, 2, at(p, 1) % 10) : std::string(p.substr(std::min<size_t>(1, p.size())));
        (void)txn.put(store.cf(Cf::v_vec), keys::vec_key(shard, 0, uuid_of(at(p, 0))), value);
        break;
      }
    }
  }
  if (!txn.commit()) std::abort();

  auto loaded = load(store, shard, 0);
  if (!loaded) return 0;
  Hnsw& index = loaded->first;
  if (!index.graph) return 0;
  const uint32_t dim = index.graph->dim();
  std::vector<float> q(dim);
  for (uint32_t i = 0; i < dim; ++i) q[i] = static_cast<float>(i % 3) - 1.0f;
  Roaring all;
  all.addRange(0, index.ids.node_count() + 1);
  const auto any = [](const Uuid16&) { return true; };
  if (!index.search_filtered_by(q, 5, 16, all, any)) std::abort();
  // A width of 1 walks the graph whatever its size; the insertion links into the loaded lists.
  if (!index.search_filtered_by(q, 1, 1, all, any)) std::abort();
  if (!index.insert(uuid_of(200), q)) std::abort();
  if (!index.search_filtered_by(q, 5, 16, all, any)) std::abort();
  if (!index.search_filtered_by(q, 1, 1, all, any)) std::abort();
  return 0;
}
