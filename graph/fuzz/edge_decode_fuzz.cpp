// Fuzz target (libFuzzer): the edge-record decoder of the expansion path on arbitrary bytes. It
// must give what the strict generic decoder gives: the same record or the same error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/edge_decode.h"
#include "proto/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarin;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  v1::EdgeRecord strict;
  const auto s = proto::decode_canonical(in, &strict);
  v1::EdgeRecord ours;
  ours.set_fact("from an earlier row");
  const auto r = graph::decode_edge_record_into(in, &ours);
  if (bool(s) != bool(r)) std::abort();
  if (!s) {
    if (r.error().display() != graph::GraphError::decode(s.error()).display()) std::abort();
    if (!proto::encode_canonical(ours).empty()) std::abort();
    return 0;
  }
  if (proto::encode_canonical(ours) != proto::encode_canonical(strict)) std::abort();
  return 0;
}
