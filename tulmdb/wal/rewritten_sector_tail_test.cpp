// The sector a write in place starts in holds the end of what was synced before it. When that
// sector keeps its old contents at a power loss while the rest of the write reaches the disk, it
// reads as the synced frames and then the few zeros that were left in it, however few: the open
// keeps the synced frames and treats what follows as a torn tail.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/wal/log_chain.h"

namespace kelvarin::tulmdb {
namespace {

constexpr uint64_t kSector = 512;

// One frame of one record, `len` bytes long in all.
std::string frame_of_length(uint64_t seq, size_t len) {
  const std::string key = "k" + std::to_string(seq);
  for (size_t value = 0; value < len; ++value) {
    std::string f =
        encode_frame(std::vector<RecordRef>{RecordRef{key, std::string(value, 'v'), seq, 0, 0, 0}});
    if (f.size() == len) return f;
    if (f.size() > len) break;
  }
  ADD_FAILURE() << "no frame of " << len << " bytes";
  return {};
}

TEST(RewrittenSectorTail, ASectorKeptAsItWasOpensWhateverZerosWereLeftInIt) {
  // The zeros the synced frames left at the end of the sector the last write began in.
  for (uint64_t left : {uint64_t{1}, uint64_t{4}, uint64_t{7}, uint64_t{8}, uint64_t{100}}) {
    SCOPED_TRACE(fmt::format("{} zero byte(s) left in the sector", left));
    const uint64_t synced_end = 2 * kSector - left;
    // Synced: two frames ending `left` bytes before the end of sector 1.
    const std::string synced = frame_of_length(1, 600) + frame_of_length(2, synced_end - 600);
    ASSERT_EQ(synced.size(), synced_end);
    // The last write: a group of three frames from there, the second one starting inside
    // sector 2, so that it lies whole behind the sector that was kept.
    const std::string group = frame_of_length(3, 200) + frame_of_length(4, 180) +
                              frame_of_length(5, 150);
    const std::string before = synced + std::string(group.size() + 4096, '\0');
    std::string bytes = synced + group + std::string(4096, '\0');
    ASSERT_EQ(bytes.size(), before.size());
    bytes.replace(kSector, kSector, before, kSector, kSector);  // sector 1 as it was

    common::TempDir dir;
    const std::string file = wal_stripe_path(log_file_path(dir.path(), LogKind::Unified, 1), 0);
    std::ofstream(file, std::ios::binary) << bytes;
    LogSettings settings;
    settings.no_log = true;
    std::vector<uint64_t> seqs;
    auto opened = LogChain::open(
        dir.path(), LogKind::Unified, settings,
        [&](const ReplayedFrame& f) {
          for (const auto& r : f.records) seqs.push_back(r.seq);
        },
        true);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(seqs, (std::vector<uint64_t>{1, 2}));
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
