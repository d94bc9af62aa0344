// The write-ahead log reader: records decoded straight from the input, the input replayed as a
// log file (frames, CRCs, torn tails, zeros ahead of the frames), and then opened to go on from
// where its frames end.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "tulmdb/wal/unified_batch.h"
#include "tulmdb/wal/wal.h"
#include "tulmdb/wal/wal_record.h"

namespace {

using namespace kelvarin::tulmdb;

const std::string& log_path() {
  static const std::string* p = [] {
    // In memory where it can be: every input is written, synced and read back.
    char shm[] = "/dev/shm/kelvarin-fuzz-wal-XXXXXX";
    char tmp[] = "/tmp/kelvarin-fuzz-wal-XXXXXX";
    char* tmpl = mkdtemp(shm) != nullptr ? shm : tmp;
    if (tmpl == tmp && mkdtemp(tmp) == nullptr) std::abort();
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
  if (!stats) return 0;

  // The input as a log left behind by a crash, opened again and written to: unless replay met
  // damage that no lost sector explains, the new frame must come right after what replay applied.
  bool damaged = false;
  for (const auto& stop : stats->stops) {
    damaged |= stop.reason != ReplayStopReason::TornTail && !stop.lost_sector;
  }
  // A one-page reserve: the new frame is still written in place into zeros the log wrote ahead
  // of it, and the close still cuts them off, but each input writes (and the file layer scans)
  // 4 KiB of zeros instead of the default first 64 KiB.
  auto wal = Wal::open(log_path(), SyncMode::Full, Duration{}, posix_file_ops(), 4096);
  if (!wal) return 0;
  const RecordRef next{"fuzz-key", "fuzz-value", 1, 0, 0, 0};
  const bool appended = (*wal)->append_batch(std::span<const RecordRef>(&next, 1)).has_value();
  if (!(*wal)->close() || !appended) std::abort();
  uint64_t after = 0;
  std::string last_key;
  auto again = Wal::replay(log_path(), [&](const ReplayedFrame& frame) {
    after += frame.records.size();
    if (!frame.records.empty()) last_key = frame.records.back().key;
  });
  if (!again) std::abort();
  if (!damaged && (after != records + 1 || last_key != "fuzz-key" || !again->stops.empty())) {
    std::abort();
  }
  if (damaged && after != records) std::abort();
  return 0;
}
