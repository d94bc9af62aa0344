// Fuzz target (libFuzzer): the decoders of bytes the raft host reads from disk or from peers: a
// snapshot's descriptor, the stored hard state and configuration state, and the raft store's and
// staging directory's names. Whatever a decoder accepts must encode back to something that decodes
// to the same value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "raft/core/codec.h"
#include "raft/snapshot_store.h"
#include "raft/storage.h"

namespace {

using namespace kelvarin::raft;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto d = SnapshotDescriptor::decode(in)) {
    auto again = SnapshotDescriptor::decode(d->first.encode(d->second));
    check(again.has_value() && again->first == d->first && again->second == d->second);
  }
  if (auto hs = core::decode_hard_state(in)) {
    auto again = core::decode_hard_state(core::encode_hard_state(*hs));
    check(again.has_value() && *again == *hs);
  }
  if (auto cs = core::decode_conf_state(in)) {
    auto again = core::decode_conf_state(core::encode_conf_state(*cs));
    check(again.has_value() && *again == *cs);
  }
  if (auto s = core::decode_snapshot(in)) {
    auto again = core::decode_snapshot(core::encode_snapshot(*s));
    check(again.has_value() && *again == *s);
  }
  if (auto k = parse_rr_log_key(in)) check(rr_log_key(k->first, k->second) == in);
  if (auto n = parse_image_name(in)) {
    auto again = parse_image_name(SnapshotStore::id_for(n->shard, n->index, n->term));
    check(again.has_value() && again->shard == n->shard && again->index == n->index &&
          again->term == n->term);
  }
  return 0;
}
