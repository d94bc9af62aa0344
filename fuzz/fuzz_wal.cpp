// The write-ahead log reader: records decoded straight from the input, and the input replayed as a
// log file (frames, CRCs, torn tails).
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "tulmdb/wal/unified_batch.h"
#include "tulmdb/wal/wal.h"
#include "tulmdb/wal/wal_record.h"

namespace {

using namespace kelvarin::tulmdb;

const std::string& log_path() {
  static const std::string* p = [] {
    char tmpl[] = "/tmp/kelvarin-fuzz-wal-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) std::abort();
    return new std::string(std::string(tmpl) + "/000001.log");
  }();
  return *p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // Records back to back, as a frame payload holds them.
  std::string_view rest = in;
  while (auto r = decode_record(rest)) {
    if (r->second == 0 || r->second > rest.size()) std::abort();
    (void)split_composite_key(r->first.key);
    rest.remove_prefix(r->second);
  }

  FILE* f = std::fopen(log_path().c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  uint64_t records = 0;
  // An empty frame (length 0, CRC 0) replays as no records, which is harmless.
  auto stats =
      Wal::replay(log_path(), [&](const ReplayedFrame& frame) { records += frame.records.size(); });
  if (stats && stats->records != records) std::abort();
  return 0;
}
