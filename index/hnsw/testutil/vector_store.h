// A real data store in a temporary directory with the rows effect application writes for vectors
// (`v_vec`, `v_log`, the applied index, node records with their ACL tag), written directly.
#pragma once

#include <string>
#include <vector>

#include "common/coding.h"
#include "graph/testutil/store_fixture.h"
#include "index/hnsw/persist.h"
#include "index/hnsw/persist_rows.h"
#include "index/hnsw/testutil/sample_vectors.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::index::hnsw::testing {

using storage::Cf;
namespace keys = storage::keys;

class VectorStore : public graph::testing::StoreFixture {
 protected:
  static constexpr uint32_t kDim = 8;

  void put_vec(uint8_t kind, const Uuid16& u, const std::vector<float>& v) {
    put(Cf::v_vec, keys::vec_key(kShard, kind, u), encode_f32s(v));
  }
  void del_vec(uint8_t kind, const Uuid16& u) { del(Cf::v_vec, keys::vec_key(kShard, kind, u)); }
  void put_op(uint64_t applied, uint16_t seq, uint8_t kind, const Uuid16& u, bool deleted) {
    v1::VecOp op;
    op.set_vkind(kind);
    op.set_uuid(graph::testing::B(u));
    op.set_deleted(deleted);
    put_message(Cf::v_log, keys::vlog_key(kShard, applied, seq), op);
  }
  void set_applied(uint64_t applied) {
    std::string b;
    common::put_le64(b, applied);
    put(Cf::s_meta, keys::meta_key(kShard, kAppliedIndexTag), b);
  }
  void put_node(const Uuid16& u, const types::AclTag& tag) {
    v1::NodeRecord r;
    r.set_uuid(graph::testing::B(u));
    const auto b = tag.to_bytes();
    r.set_acl_tag(std::string(reinterpret_cast<const char*>(b.data()), b.size()));
    put_message(Cf::g_node, keys::node_key(kShard, u), r);
  }
  // What the apply path does for an inserted vector at `applied`: the vector row, the log entry.
  void apply_insert(uint64_t applied, uint16_t seq, uint8_t kind, const Uuid16& u,
                    const std::vector<float>& v) {
    put_vec(kind, u, v);
    put_op(applied, seq, kind, u, false);
    set_applied(applied);
  }
  void apply_delete(uint64_t applied, uint16_t seq, uint8_t kind, const Uuid16& u) {
    del_vec(kind, u);
    put_op(applied, seq, kind, u, true);
    set_applied(applied);
  }
};

// Whether two indexes hold the same ids, flags, parameters, graph shape, vectors and links.
inline ::testing::AssertionResult same_index(const Hnsw& a, const Hnsw& b) {
  if (a.ids.entries != b.ids.entries) return ::testing::AssertionFailure() << "id-map entries";
  if (a.ids.by_uuid != b.ids.by_uuid) return ::testing::AssertionFailure() << "by_uuid";
  if (a.graph.has_value() != b.graph.has_value()) return ::testing::AssertionFailure() << "graph";
  if (!a.graph) return ::testing::AssertionSuccess();
  const Graph& g = *a.graph;
  const Graph& h = *b.graph;
  if (g.dim() != h.dim() || !(g.params() == h.params()) || g.entry() != h.entry() ||
      g.max_level() != h.max_level() || g.size() != h.size()) {
    return ::testing::AssertionFailure() << "graph shape";
  }
  for (uint32_t id = 0; id < g.size(); ++id) {
    const auto va = g.vector(id);
    const auto vb = h.vector(id);
    if (!std::equal(va.begin(), va.end(), vb.begin(), vb.end())) {
      return ::testing::AssertionFailure() << "vector of id " << id;
    }
    if (g.links(id) != h.links(id)) return ::testing::AssertionFailure() << "links of id " << id;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace kelvarin::index::hnsw::testing
