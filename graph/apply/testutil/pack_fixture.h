// Builders for the Pack tests: canonical Pack groups, Pack-tagged records, artifact chunks and
// privileged batches (install and cleanup) with 16-byte request ids.
#pragma once

#include <string>
#include <vector>

#include "common/blake3.h"
#include "common/cid.h"
#include "graph/apply/frame.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "kelvarin/v1/effects.pb.h"

namespace kelvarin::graph::apply::testing {

inline std::string blake3_bytes(std::string_view data) {
  const auto d = common::blake3(data);
  return {reinterpret_cast<const char*>(d.data()), d.size()};
}

// The CID of a named Pack (raw codec, BLAKE3 of the name).
inline common::Cid pack_cid(std::string_view name) {
  return common::Cid::v1(common::kCodecRaw, common::kHashBlake3, blake3_bytes(name));
}

// "pack:" and the canonical text of the named Pack's CID.
inline std::string pack_group(std::string_view name) { return "pack:" + pack_cid(name).to_text(); }

inline v1::NodeRecord pack_node(const types::Uuid16& id, uint64_t scope, std::string group,
                                std::string name = "n") {
  v1::NodeRecord n = node(id, std::move(name), group);
  n.set_acl_tag(pack_tag(scope));
  return n;
}

inline v1::EdgeRecord pack_edge(const types::Uuid16& id, const types::Uuid16& src,
                                const types::Uuid16& dst, uint64_t scope, std::string group) {
  v1::EdgeRecord e = edge(id, src, dst, 1, std::move(group));
  e.set_acl_tag(pack_tag(scope));
  return e;
}

// A 16-byte request id distinct per `n`.
inline std::string request_id16(uint8_t n) { return std::string(15, 'r') + static_cast<char>(n); }

// One chunk of an artifact cut from `artifact` in pieces of `piece` bytes.
inline v1::PutPackArtifactChunk artifact_chunk(uint64_t scope, std::string_view pack_name,
                                               const std::string& artifact, size_t piece,
                                               uint32_t ordinal) {
  v1::PutPackArtifactChunk c;
  c.set_pack_scope_id(scope);
  c.set_pack_cid(pack_cid(pack_name).to_bytes());
  c.set_ordinal(ordinal);
  c.set_total_chunks(static_cast<uint32_t>((artifact.size() + piece - 1) / piece));
  c.set_total_bytes(artifact.size());
  c.set_artifact_digest(blake3_bytes(artifact));
  const std::string bytes = artifact.substr(ordinal * piece, piece);
  c.set_chunk_digest(blake3_bytes(bytes));
  c.set_bytes(bytes);
  return c;
}

inline v1::Effect chunk_effect(v1::PutPackArtifactChunk c) {
  v1::Effect e;
  *e.mutable_put_pack_artifact_chunk() = std::move(c);
  return e;
}

inline v1::Effect pack_wipe_effect(std::string group, uint64_t scope,
                                   v1::WipeCategory category = v1::WIPE_CATEGORY_GRAPH) {
  v1::Effect e;
  e.mutable_wipe_data()->set_category(category);
  e.mutable_wipe_data()->set_group_id(std::move(group));
  e.mutable_wipe_data()->set_pack_scope_id(scope);
  return e;
}

inline v1::EffectsBatch privileged_batch(uint32_t shard, int32_t origin,
                                         std::vector<v1::Effect> effects,
                                         std::string request_id = request_id16(1),
                                         int64_t created_at_us = 1'000'000) {
  v1::EffectsBatch b;
  b.set_shard_id(shard);
  b.set_request_id(std::move(request_id));
  b.set_created_at_us(created_at_us);
  b.set_write_origin(static_cast<v1::WriteOrigin>(origin));
  for (auto& e : effects) *b.add_effects() = std::move(e);
  return b;
}

}  // namespace kelvarin::graph::apply::testing
