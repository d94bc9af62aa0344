/*
 * Turns raw graph rows into checked records, and records into size-limited bytes. A read passes
 * the key's shape, the value's size, the canonical decode and then the field checks, so later
 * steps can rely on earlier ones and the first broken rule decides the error. Node rows have two
 * readers, a full decode and a tag-only read over a view, and both end in the same field checks so
 * that they accept and refuse alike. The existence test fetches through the caller's transaction
 * and then runs the full decode.
 */
#include "graph/stored_records.h"

#include <array>
#include <span>

#include "common/coding.h"
#include "graph/node_decode.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::graph::apply {

namespace {

namespace keys = storage::keys;
using storage::Cf;

// Four bytes of big-endian shard, then the 16 uuid bytes: 4 + 16 = 20.
constexpr size_t kRecordKeyLen = 20;
// Ids are held as uint32 but must fit 16 bits: 65,535 passes and 65,536 is refused.
constexpr uint32_t kMaxInternedId = 65'535;

// The length test has to come first: it keeps the four-byte shard read here, and the later
// `key.substr(4, 16)` of the decoders, inside the key.
GraphStatus check_key(std::string_view key, uint32_t shard) {
  if (key.size() != kRecordKeyLen)
    return graph_fail(GraphError::malformed("graph record key length"));
  if (common::get_be32(key) != shard) {
    return graph_fail(GraphError::malformed("graph record key shard mismatch"));
  }
  return {};
}

GraphStatus check_uuid(std::string_view b) {
  if (b.size() != types::Uuid16::kSize) {
    return graph_fail(GraphError::malformed("stored uuid is not 16 bytes"));
  }
  return {};
}

GraphStatus check_interned_id(uint32_t id) {
  if (id > kMaxInternedId) {
    return graph_fail(GraphError::malformed("stored label/etype id exceeds u16"));
  }
  return {};
}

// Width comes before content, because `from_bytes` takes a span of fixed extent that must not be
// built over fewer bytes. A tag that passed can also be indexed at byte 0 without a further test.
GraphStatus check_acl_tag(std::string_view b) {
  if (b.size() != types::AclTag::kEncodedSize) {
    return graph_fail(GraphError::malformed("stored ACL tag is not 9 bytes"));
  }
  std::span<const uint8_t, types::AclTag::kEncodedSize> bytes(
      reinterpret_cast<const uint8_t*>(b.data()), types::AclTag::kEncodedSize);
  if (!types::AclTag::from_bytes(bytes)) {
    return graph_fail(GraphError::malformed("stored ACL tag discriminant"));
  }
  return {};
}

// What `decode_stored_node_into` checks of a node once its bytes decode, in its order: the uuid's
// width, the ACL tag, the label ids and the uuid against the key.
template <typename Labels>
GraphStatus check_decoded_node(std::string_view key, std::string_view uuid, std::string_view tag,
                               const Labels& labels) {
  if (auto c = check_uuid(uuid); !c) return graph_fail(std::move(c.error()));
  if (auto c = check_acl_tag(tag); !c) return graph_fail(std::move(c.error()));
  for (uint32_t label : labels) {
    if (auto c = check_interned_id(label); !c) return graph_fail(std::move(c.error()));
  }
  // The uuid is held twice, in key bytes 4 to 19 and in the record, and the two must agree. This
  // check is last, so a uuid of the wrong width is reported as such and not as a mismatch.
  if (uuid != key.substr(4, 16)) {
    return graph_fail(GraphError::malformed("g_node key/record mismatch"));
  }
  return {};
}

// The tag byte of a Pack `AclTag` (a tag that passed `check_acl_tag` parses).
constexpr uint8_t kPackTagByte = static_cast<uint8_t>(types::AclTag::Kind::Pack);

}  // namespace

GraphStatus decode_stored_node_into(std::string_view key, std::string_view value, uint32_t shard,
                                    v1::NodeRecord& node) {
  if (auto k = check_key(key, shard); !k) return graph_fail(std::move(k.error()));
  // Tested on the raw bytes, so an oversized value costs no decoding. Exactly `kMaxRecordBytes`
  // still passes.
  if (value.size() > kMaxRecordBytes) {
    return graph_fail(GraphError::malformed("stored node exceeds maximum encoded size"));
  }
  if (auto d = proto::decode_canonical(value, &node); !d) {
    return graph_fail(GraphError::decode(std::move(d.error())));
  }
  return check_decoded_node(key, node.uuid(), node.acl_tag(), node.labels());
}

GraphResult<bool> stored_node_is_pack(std::string_view key, std::string_view value,
                                      uint32_t shard) {
  if (auto k = check_key(key, shard); !k) return graph_fail(std::move(k.error()));
  if (value.size() > kMaxRecordBytes) {
    return graph_fail(GraphError::malformed("stored node exceeds maximum encoded size"));
  }
  // The fixed fields read in place: bytes the walk accepts are bytes the strict decoder accepts,
  // with the same fields; the rest go to the strict decoder, which gives the answer or the error.
  static const NodeFields kFixed = NodeFields::only_fixed();
  // One view is reused by the calls on a thread, so its fields count only after `view_node_record`
  // has accepted the value of the current call.
  thread_local NodeView view;
  bool pack = false;
  if (view_node_record(value, kFixed, &view)) {
    if (auto c = check_decoded_node(key, view.uuid, view.acl_tag, view.labels); !c) {
      return graph_fail(std::move(c.error()));
    }
    // Byte 0 is in range: `check_decoded_node` has just accepted this tag, so it is 9 bytes long.
    pack = static_cast<uint8_t>(view.acl_tag[0]) == kPackTagByte;
  } else {
    v1::NodeRecord node;
    // The key and size checks run again in here and pass again; what this call adds is the strict
    // decoder's verdict.
    if (auto s = decode_stored_node_into(key, value, shard, node); !s) {
      return graph_fail(std::move(s.error()));
    }
    pack = static_cast<uint8_t>(node.acl_tag()[0]) == kPackTagByte;
  }
  return pack;
}

GraphResult<v1::NodeRecord> decode_stored_node_at(std::string_view key, std::string_view value,
                                                  uint32_t shard) {
  v1::NodeRecord node;
  if (auto s = decode_stored_node_into(key, value, shard, node); !s) {
    return graph_fail(std::move(s.error()));
  }
  return node;
}

GraphResult<v1::EdgeRecord> decode_stored_edge_at(std::string_view key, std::string_view value,
                                                  uint32_t shard) {
  if (auto k = check_key(key, shard); !k) return graph_fail(std::move(k.error()));
  if (value.size() > kMaxRecordBytes) {
    return graph_fail(GraphError::malformed("stored edge exceeds maximum encoded size"));
  }
  v1::EdgeRecord edge;
  if (auto d = proto::decode_canonical(value, &edge); !d) {
    return graph_fail(GraphError::decode(std::move(d.error())));
  }
  // The pointers refer to strings owned by `edge`, so nothing is copied. The three uuids share one
  // error text, which does not tell which of them was bad.
  for (const std::string* u : {&edge.edge_uuid(), &edge.src(), &edge.dst()}) {
    if (auto c = check_uuid(*u); !c) return graph_fail(std::move(c.error()));
  }
  if (auto c = check_interned_id(edge.etype()); !c) return graph_fail(std::move(c.error()));
  if (auto c = check_acl_tag(edge.acl_tag()); !c) return graph_fail(std::move(c.error()));
  for (const std::string& episode : edge.episodes()) {
    if (auto c = check_uuid(episode); !c) return graph_fail(std::move(c.error()));
  }
  if (edge.edge_uuid() != key.substr(4, 16)) {
    return graph_fail(GraphError::malformed("g_edge key/record mismatch"));
  }
  return edge;
}

GraphResult<bool> stored_node_exists(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const types::Uuid16& uuid) {
  const std::string key = keys::node_key(shard, uuid);
  auto v = txn.get(store.cf(Cf::g_node), key);
  if (!v) {
    // Only NotFound means absence. If an engine failure became false as well, a caller would take
    // an unreadable node for a missing one.
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return false;
    return graph_fail(GraphError::tulm(std::move(v.error())));
  }
  if (auto n = decode_stored_node_at(key, *v, shard); !n) return graph_fail(std::move(n.error()));
  return true;
}

GraphResult<std::string> encode_checked_edge(const v1::EdgeRecord& edge) {
  std::string bytes = proto::encode_canonical(edge);
  // The bound is the one the decoders apply, so a record that passes is not refused for its size
  // when read back. The failure is an invalid batch, not malformed data, because the fault lies in
  // the record offered for writing.
  if (bytes.size() > kMaxRecordBytes) {
    return graph_fail(GraphError::invalid_batch("edge exceeds maximum encoded size"));
  }
  return bytes;
}

GraphResult<std::string> encode_checked_node(const v1::NodeRecord& node) {
  std::string bytes = proto::encode_canonical(node);
  if (bytes.size() > kMaxRecordBytes) {
    return graph_fail(GraphError::invalid_batch("node exceeds maximum encoded size"));
  }
  return bytes;
}

}  // namespace kelvarin::graph::apply
