// Fuzz target (libFuzzer): the header projection of a stored enrichment checkpoint on arbitrary
// bytes. Whatever decodes must hold the header fields only, with the values a full decode gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "graph/read.h"
#include "proto/canonical.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto header = kelvarin::graph::read::decode_checkpoint_header(in);
  if (!header) return 0;
  if (!header->stage_output_blob().empty() || header->has_provided() ||
      !header->stage_prompt_versions().empty() || !header->filter_snapshot().empty()) {
    std::abort();
  }
  kelvarin::v1::EnrichCheckpoint full;
  if (kelvarin::proto::decode_canonical(in, &full)) {
    if (full.group_id() != header->group_id() || full.seq() != header->seq() ||
        full.state() != header->state() || full.session_uuid() != header->session_uuid()) {
      std::abort();
    }
  }
  return 0;
}
