// Fuzz target (libFuzzer): the stored node and edge decoders, the node tag test and the endpoint
// summary decoder on arbitrary bytes. The first byte picks the key length; whatever a decoder
// accepts must satisfy the invariants it promises (identifier widths, the uuid of the key), the
// tag test must answer as the node decoder does, and a summary must re-encode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/apply/incidence.h"
#include "graph/stored_records.h"
#include "storage/keys.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarin::graph::apply;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t key_len = static_cast<uint8_t>(in[0]) % 24;
  if (in.size() < 1 + key_len) return 0;
  const std::string_view key = in.substr(1, key_len);
  const std::string_view value = in.substr(1 + key_len);
  constexpr uint32_t kShard = 0;

  auto n = decode_stored_node_at(key, value, kShard);
  if (n) {
    if (key.size() != 20 || n->uuid() != key.substr(4) || n->acl_tag().size() != 9) std::abort();
    for (uint32_t label : n->labels()) {
      if (label > 0xFFFF) std::abort();
    }
  }
  // The tag alone answers as the whole decode does: the same error, or the same Pack verdict.
  auto pack = stored_node_is_pack(key, value, kShard);
  if (pack.has_value() != n.has_value()) std::abort();
  if (!n && pack.error().display() != n.error().display()) std::abort();
  if (n && *pack != (static_cast<uint8_t>(n->acl_tag()[0]) == 2)) std::abort();
  if (auto e = decode_stored_edge_at(key, value, kShard)) {
    if (key.size() != 20 || e->edge_uuid() != key.substr(4) || e->src().size() != 16 ||
        e->dst().size() != 16 || e->etype() > 0xFFFF) {
      std::abort();
    }
  }
  if (auto s = decode_endpoint_summary(value)) {
    if (s->count == 0 ||
        kelvarin::storage::keys::endpoint_incidence_summary_value(*s) != std::string(value)) {
      std::abort();
    }
  }
  return 0;
}
