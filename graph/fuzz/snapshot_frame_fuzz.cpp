// Fuzz target (libFuzzer): the frame reader of shard snapshot streams on arbitrary bytes, taken
// both as decompressed frames and as a compressed stream. Whatever it accepts must be a frame of
// the shard in a known family, and plain frames must re-encode to the bytes they were read from.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "graph/snapshot_frame.h"
#include "storage/column_families.h"
#include "storage/keys.h"

namespace {

constexpr uint32_t kShard = 7;

std::string read_all(kelvarin::graph::snapshot::ByteSource& in) {
  namespace snapshot = kelvarin::graph::snapshot;
  const std::string prefix = kelvarin::storage::keys::shard_prefix(kShard);
  std::string reencoded;
  for (;;) {
    auto f = snapshot::read_frame(in, kShard);
    if (!f || !*f) return reencoded;
    if ((*f)->cf >= kelvarin::storage::kDataFamilyCount || !(*f)->key.starts_with(prefix)) {
      std::abort();
    }
    snapshot::append_frame(reencoded, (*f)->cf, (*f)->key, (*f)->value);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto plain = kelvarin::graph::snapshot::plain_source(in);
  const std::string again = read_all(*plain);
  if (in.substr(0, again.size()) != again) std::abort();
  auto compressed = kelvarin::graph::snapshot::zstd_memory_source(in);
  (void)read_all(*compressed);
  return 0;
}
