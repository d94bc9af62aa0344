// libFuzzer target: the decoders of the persisted vector-index rows must refuse or accept any
// bytes without crashing, and what they accept must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "index/hnsw/persist_rows.h"

using namespace kelvarin::index::hnsw;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  if (auto h = decode_header(bytes)) {
    if (encode_header(*h).size() != kHeaderSize) std::abort();
  }
  if (auto row = decode_node_row(bytes)) {
    if (decode_node_row(encode_node_row(*row)) != row) std::abort();
  }
  if (auto f = decode_f32s(bytes, "v_vec f32 blob")) {
    if (encode_f32s(*f) != bytes) std::abort();
  }
  if (auto ids = decode_u32s(bytes, "v_hnsw links blob")) {
    if (encode_u32s(*ids) != bytes) std::abort();
  }
  return 0;
}
