// Fuzz target (libFuzzer): the node-record decoder of the read paths on arbitrary bytes. Whole or
// narrowed, it must give what the strict generic decoder gives: the same record (narrowed: the
// same fixed parts) or the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/node_decode.h"
#include "proto/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  v1::NodeRecord strict;
  const auto s = proto::decode_canonical(in, &strict);
  const auto whole = graph::decode_node_record(in, graph::NodeFields::everything());
  if (bool(s) != bool(whole)) std::abort();
  if (!s) {
    if (whole.error().display() != graph::GraphError::decode(s.error()).display()) std::abort();
    return 0;
  }
  if (proto::encode_canonical(*whole) != proto::encode_canonical(strict)) std::abort();
  // A view is taken exactly when the walk decodes the record itself.
  graph::NodeFields asked = graph::NodeFields::only_fixed();
  asked.attributes = {"a", "score"};
  graph::NodeView view;
  v1::NodeRecord walked;
  if (graph::view_node_record(in, asked, &view) !=
      graph::decode_node_record_direct(in, graph::NodeFields::everything(), &walked)) {
    std::abort();
  }
  const auto narrow = graph::decode_node_record(in, graph::NodeFields::only_fixed());
  if (!narrow || narrow->uuid() != strict.uuid() || narrow->acl_tag() != strict.acl_tag() ||
      narrow->created_at_us() != strict.created_at_us() ||
      narrow->labels_size() != strict.labels_size()) {
    std::abort();
  }
  return 0;
}
