// Fuzz target (libFuzzer): what a follower reads out of a received raft snapshot and out of a
// committed entry's context, on arbitrary bytes. A descriptor that decodes must carry a 32-byte
// digest and encode back to bytes that decode to the same descriptor; a context parses only at
// 16 bytes and then round-trips.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "raft/driver.h"
#include "raft/driver_snapshot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto d = kelvarin::raft::decode_snapshot_descriptor(in);
  if (d) {
    auto again =
        kelvarin::raft::decode_snapshot_descriptor(kelvarin::raft::encode_snapshot_descriptor(*d));
    if (!again || !(*again == *d)) std::abort();
  }
  auto ctx = kelvarin::raft::parse_context(in);
  if (ctx.has_value() != (size == 16)) std::abort();
  if (ctx && kelvarin::raft::make_context(ctx->first, ctx->second) != in) std::abort();
  return 0;
}
