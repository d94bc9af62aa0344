#include "tulmdb/wal/log_chain.h"

#include <dirent.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/temp_dir.h"
#include "tulmdb/wal/unified_batch.h"

namespace kelvarin::tulmdb {
namespace {

std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> out;
  auto names = posix_file_ops()->list(dir);
  EXPECT_TRUE(names.has_value());
  if (names) out = *names;
  std::sort(out.begin(), out.end());
  return out;
}

void write_log(const std::string& path, std::vector<RecordRef> records) {
  std::ofstream out(path, std::ios::binary | std::ios::app);
  const std::string frame = encode_frame(records);
  out.write(frame.data(), static_cast<std::streamsize>(frame.size()));
}

RecordRef put(std::string_view k, uint64_t seq) { return RecordRef{k, "v", seq, 0, 0, 0}; }

struct Seen {
  std::vector<std::string> files;
  std::vector<uint64_t> seqs;
  FrameVisitor visitor() {
    return [this](const ReplayedFrame& f) {
      files.emplace_back(f.file);
      for (const auto& r : f.records) seqs.push_back(r.seq);
    };
  }
};

TEST(LogNames, ParseTable) {
  struct Case {
    std::string_view name;
    LogKind kind;
    std::optional<uint64_t> n;
  };
  const Case cases[] = {
      {"wal-0.log", LogKind::ColumnFamily, 0},
      {"wal-12.log", LogKind::ColumnFamily, 12},
      {"wal-+5.log", LogKind::ColumnFamily, 5},
      {"wal-007.log", LogKind::ColumnFamily, 7},
      {"wal-18446744073709551615.log", LogKind::ColumnFamily, UINT64_MAX},
      {"wal-18446744073709551616.log", LogKind::ColumnFamily, std::nullopt},
      {"wal-.log", LogKind::ColumnFamily, std::nullopt},
      {"wal-+.log", LogKind::ColumnFamily, std::nullopt},
      {"wal--1.log", LogKind::ColumnFamily, std::nullopt},
      {"wal-1a.log", LogKind::ColumnFamily, std::nullopt},
      {"wal-3.log.s1", LogKind::ColumnFamily, std::nullopt},
      {"wal-3.log.tmp", LogKind::ColumnFamily, std::nullopt},
      {"wal.log", LogKind::ColumnFamily, std::nullopt},
      {"unified-wal-3.log", LogKind::ColumnFamily, std::nullopt},
      {"unified-wal-3.log", LogKind::Unified, 3},
      {"unified-wal-.log", LogKind::Unified, std::nullopt},
      {"unified-wal-x.log", LogKind::Unified, std::nullopt},
      {"unified-wal--2.log", LogKind::Unified, std::nullopt},
      {"wal-3.log", LogKind::Unified, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_log_number(c.name, c.kind), c.n);
  }
  EXPECT_EQ(log_file_path("/db", LogKind::Unified, 11), "/db/unified-wal-11.log");
  EXPECT_EQ(log_file_path("/db/cf-a", LogKind::ColumnFamily, 0), "/db/cf-a/wal-0.log");
}

TEST(LogChain, ReplaysInNumericOrderAndStartsTheNextNumber) {
  common::TempDir dir;
  write_log(log_file_path(dir.path(), LogKind::Unified, 10), {put("b", 20)});
  write_log(log_file_path(dir.path(), LogKind::Unified, 3), {put("a", 30)});
  write_log(log_file_path(dir.path(), LogKind::Unified, 3) + ".s2", {put("c", 31)});
  write_log(dir.sub("unified-wal-x.log"), {put("x", 99)});  // ignored, left in place
  Seen seen;
  LogSettings settings;
  auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, seen.visitor(), false);
  ASSERT_TRUE(opened.has_value()) << opened.error().display();
  auto& chain = *opened->chain;
  EXPECT_EQ(seen.seqs, (std::vector<uint64_t>{30, 31, 20}));  // 3 (with its stripe), then 10
  EXPECT_EQ(opened->stats.max_seq, 31u);
  EXPECT_EQ(chain.wal_number(), 11u);
  EXPECT_EQ(chain.wal_paths(), (std::vector<std::string>{
                                   log_file_path(dir.path(), LogKind::Unified, 3),
                                   log_file_path(dir.path(), LogKind::Unified, 10),
                                   log_file_path(dir.path(), LogKind::Unified, 11),
                               }));
  EXPECT_TRUE(chain.has_log());
  std::vector<RecordRef> b{put("n", 32)};
  ASSERT_TRUE(chain.append(b).has_value());
  ASSERT_TRUE(chain.close().has_value());

  // The old logs were never appended to: a reopen sees them unchanged plus log 11.
  Seen again;
  auto reopened = LogChain::open(dir.path(), LogKind::Unified, settings, again.visitor(), false);
  ASSERT_TRUE(reopened.has_value());
  EXPECT_EQ(again.seqs, (std::vector<uint64_t>{30, 31, 20, 32}));
  EXPECT_EQ(reopened->chain->wal_number(), 12u);
}

// A log whose name spells its number with a "+" or leading zeros is read under that name, and
// handed back under it for deletion; one number spelt twice is two logs.
TEST(LogChain, LogsAreReplayedByTheNamesTheyWereListedUnder) {
  struct Case {
    std::vector<std::string> names;  // the seqs 1, 2, ... go to them in turn
    std::vector<uint64_t> replayed;  // in replay order
    uint64_t next;
  };
  const Case cases[] = {
      {{"wal-+4.log"}, {1}, 5},
      {{"wal-007.log"}, {1}, 8},
      {{"wal-2.log", "wal-02.log"}, {2, 1}, 3},
      {{"wal-+0.log", "wal-1.log", "wal-0010.log"}, {1, 2, 3}, 11},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.names.front());
    common::TempDir dir;
    std::vector<std::string> paths;
    for (size_t i = 0; i < c.names.size(); ++i) {
      paths.push_back(dir.sub(c.names[i]));
      write_log(paths.back(), {put("k", i + 1)});
    }
    Seen seen;
    auto opened =
        LogChain::open(dir.path(), LogKind::ColumnFamily, LogSettings{}, seen.visitor(), true);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(seen.seqs, c.replayed);
    EXPECT_EQ(opened->chain->wal_number(), c.next);
    std::vector<std::string> handed = opened->chain->wal_paths();
    ASSERT_FALSE(handed.empty());
    EXPECT_EQ(handed.back(), log_file_path(dir.path(), LogKind::ColumnFamily, c.next));
    handed.pop_back();
    std::sort(handed.begin(), handed.end());
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(handed, paths);
    ASSERT_TRUE(opened->chain->close().has_value());
  }
}

TEST(LogChain, EmptyDirectoryStartsAtZero) {
  common::TempDir dir;
  Seen seen;
  auto opened =
      LogChain::open(dir.path(), LogKind::ColumnFamily, LogSettings{}, seen.visitor(), true);
  ASSERT_TRUE(opened.has_value());
  EXPECT_EQ(opened->stats.max_seq, 0u);
  EXPECT_EQ(opened->chain->wal_paths(),
            std::vector<std::string>{log_file_path(dir.path(), LogKind::ColumnFamily, 0)});
}

TEST(LogChain, ListingFailureIsFatalOnlyWhenAskedFor) {
  common::TempDir dir;
  const std::string missing = dir.sub("nope");
  Seen seen;
  LogSettings settings;
  settings.no_log = true;
  auto strict = LogChain::open(missing, LogKind::ColumnFamily, settings, seen.visitor(), true);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().kind(), TulmError::Kind::Io);
  auto lenient = LogChain::open(missing, LogKind::Unified, settings, seen.visitor(), false);
  ASSERT_TRUE(lenient.has_value());
  EXPECT_EQ(lenient->chain->wal_number(), 0u);
}

// Damage ahead of whole frames in any log of the series, in any of its stripe files, fails the
// open with Corruption naming the file and the offset; a torn tail there does not.
TEST(LogChain, DamageAheadOfWholeFramesFailsTheOpenButATornTailDoesNot) {
  struct Case {
    const char* name;
    LogKind kind;
    uint64_t log;   // of the logs 1 and 4
    size_t stripe;  // the file damaged
    bool torn;      // the damaged frame is cut short at the end instead
  };
  const Case cases[] = {
      {"older per-family log", LogKind::ColumnFamily, 1, 0, false},
      {"newest unified log", LogKind::Unified, 4, 0, false},
      {"a stripe of a unified log", LogKind::Unified, 1, 2, false},
      {"torn tail of an older log", LogKind::ColumnFamily, 1, 0, true},
      {"torn tail of a stripe", LogKind::Unified, 4, 3, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir;
    for (uint64_t n : {uint64_t{1}, uint64_t{4}}) {
      for (size_t stripe : {size_t{0}, c.stripe}) {
        const std::string file = wal_stripe_path(log_file_path(dir.path(), c.kind, n), stripe);
        if (stripe == c.stripe && std::ifstream(file).good()) continue;  // stripe 0 twice
        write_log(file, {put("a", 10 * n + stripe)});
        write_log(file, {put("b", 10 * n + stripe + 1)});
        write_log(file, {put("c", 10 * n + stripe + 2)});
      }
    }
    const std::string damaged = wal_stripe_path(log_file_path(dir.path(), c.kind, c.log), c.stripe);
    std::string bytes;
    {
      std::ifstream in(damaged, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    const uint64_t frame_len = bytes.size() / 3;
    if (c.torn) {
      bytes.resize(bytes.size() - 2);
    } else {
      bytes[frame_len + kFrameHeaderLen + 1] ^= 0x20;  // the second frame's payload
    }
    std::ofstream(damaged, std::ios::binary | std::ios::trunc) << bytes;
    LogSettings settings;
    settings.no_log = true;
    Seen seen;
    auto opened = LogChain::open(dir.path(), c.kind, settings, seen.visitor(), true);
    if (c.torn) {
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      EXPECT_EQ(seen.seqs.size(), 2u * (c.stripe == 0 ? 3 : 6) - 1);
      continue;
    }
    ASSERT_FALSE(opened.has_value());
    EXPECT_EQ(opened.error().kind(), TulmError::Kind::Corruption);
    EXPECT_NE(opened.error().display().find(
                  fmt::format("{}: damaged log frame at offset {},", damaged, frame_len)),
              std::string::npos)
        << opened.error().display();
  }
}

// A power loss can lose any sector of a write not yet synced, an earlier one while a later one
// reached the disk, and a lost sector reads as zeros. Frames behind such a sector were never
// synced, so the open stops before it as at a torn tail; the same frames behind a sector that was
// changed instead of lost are damage.
TEST(LogChain, FramesBehindALostSectorAreATornTailButBehindAChangedOneAreDamage) {
  const std::string value(300, 'x');
  struct Case {
    const char* name;
    uint64_t sector;  // the sector, of 512 bytes, that is zeroed or changed
    bool lost;
  };
  const Case cases[] = {
      {"a lost sector inside a frame", 1, true},
      {"a lost sector over a frame's start", 2, true},
      {"a changed sector", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir;
    const std::string file = wal_stripe_path(log_file_path(dir.path(), LogKind::Unified, 1), 0);
    for (uint64_t seq = 1; seq <= 10; ++seq) {
      write_log(file, {RecordRef{"k" + std::to_string(seq), value, seq, 0, 0, 0}});
    }
    std::string bytes;
    {
      std::ifstream in(file, std::ios::binary);
      bytes.assign(std::istreambuf_iterator<char>(in), {});
    }
    ASSERT_GT(bytes.size(), 4 * 512u);
    const uint64_t frame_len = bytes.size() / 10;
    for (uint64_t i = c.sector * 512; i < (c.sector + 1) * 512; ++i) {
      bytes[i] = c.lost ? '\0' : static_cast<char>(bytes[i] ^ 0x11);
    }
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    LogSettings settings;
    settings.no_log = true;
    Seen seen;
    auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, seen.visitor(), true);
    if (!c.lost) {
      ASSERT_FALSE(opened.has_value());
      EXPECT_EQ(opened.error().kind(), TulmError::Kind::Corruption);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    // Every frame that ends before the lost sector, and none behind it.
    std::vector<uint64_t> kept;
    for (uint64_t seq = 1; seq * frame_len <= c.sector * 512; ++seq) kept.push_back(seq);
    EXPECT_EQ(seen.seqs, kept);
  }
}

// A frame that matches its CRC but whose records do not decode: the writer logged it whole.
std::string undecodable_frame() {
  std::string payload = encode_frame(std::vector{put("a", 99)}).substr(kFrameHeaderLen);
  payload += std::string("\x00\x05", 2);  // a record cut short after its key length
  std::string frame(kFrameHeaderLen, '\0');
  common::store_le32(frame.data(), static_cast<uint32_t>(payload.size()));
  common::store_le32(frame.data() + 4, common::crc32(payload));
  return frame + payload;
}

// Frames that may hold acknowledged commits are never skipped silently. The writer writes no
// empty frame, so zeros long enough to hold a commit end the frames; the commits behind them are
// kept only as a power loss explains them, behind a sector of zeros (never synced, so never
// acknowledged), and are damage otherwise. A frame that matches its CRC was not torn by a crash:
// when its records do not decode, its commit was logged and is lost, so the open fails, even with
// nothing behind it.
TEST(LogChain, FramesThatMayHoldAcknowledgedCommitsAreNeverSkippedSilently) {
  // Twenty frames of 56 bytes (a multiple of 8, so zero headers tile a zeroed one exactly), with
  // sequences 1 to 20: the tenth spans the end of the first 512-byte sector.
  std::vector<std::string> frames;
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    const std::string key = fmt::format("k{:02}", seq);
    frames.push_back(
        encode_frame(std::vector<RecordRef>{RecordRef{key, std::string(41, 'v'), seq, 0, 0, 0}}));
    ASSERT_EQ(frames.back().size(), 56u);
  }
  const auto zeroed = [](size_t from, size_t to) {
    return [from, to](std::vector<std::string>& f) {
      for (size_t i = from; i < to; ++i) f[i].assign(f[i].size(), '\0');
    };
  };
  const auto inserted = [](size_t at) {
    return [at](std::vector<std::string>& f) {
      f.insert(f.begin() + static_cast<std::ptrdiff_t>(at), undecodable_frame());
    };
  };
  struct Case {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    size_t stop;      // the frame where the replay stops
    const char* why;  // the Corruption's words; none when the open succeeds
  };
  const Case cases[] = {
      {"a frame zeroed inside a sector", zeroed(3, 4), 3, "damaged log frame"},
      {"two frames zeroed inside a sector", zeroed(3, 5), 3, "damaged log frame"},
      {"a frame zeroed across a sector's end", zeroed(9, 10), 9, nullptr},
      {"frames zeroed up to a sector's end and past it", zeroed(6, 12), 6, nullptr},
      {"the last frames zeroed", zeroed(15, 20), 15, nullptr},
      {"an undecodable frame last", inserted(20), 20, "undecodable log frame"},
      {"an undecodable frame with frames behind it", inserted(4), 4, "undecodable log frame"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir;
    const std::string file = log_file_path(dir.path(), LogKind::Unified, 1);
    std::vector<std::string> edited = frames;
    c.edit(edited);
    uint64_t stop_offset = 0;
    for (size_t i = 0; i < c.stop; ++i) stop_offset += edited[i].size();
    std::string bytes;
    for (const auto& f : edited) bytes += f;
    std::ofstream(file, std::ios::binary) << bytes;
    LogSettings settings;
    settings.no_log = true;
    Seen seen;
    auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, seen.visitor(), true);
    if (c.why != nullptr) {
      ASSERT_FALSE(opened.has_value()) << "opened past a lost commit";
      EXPECT_EQ(opened.error().kind(), TulmError::Kind::Corruption);
      const std::string text = opened.error().display();
      EXPECT_NE(text.find(c.why), std::string::npos) << text;
      EXPECT_NE(text.find(fmt::format("{}: ", file)), std::string::npos) << text;
      EXPECT_NE(text.find(fmt::format("offset {}", stop_offset)), std::string::npos) << text;
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    std::vector<uint64_t> kept;
    for (uint64_t seq = 1; seq <= c.stop; ++seq) kept.push_back(seq);
    EXPECT_EQ(seen.seqs, kept);
  }
}

// A lost sector reads as it was before the write: the frames synced before it, then zeros from
// where the unsynced write began. A damaged frame whose own bytes end a sector in zeros (a value
// of zeros) does not read so, since its header lies in that sector and is not zero; the commits
// behind it are not dropped as if a power loss had left them.
TEST(LogChain, ZerosInADamagedFrameAreNotALostSector) {
  // Frames of 64 bytes whose values are zeros: the eighth (index 7) ends at the first sector's
  // end, its value's zeros right before it.
  std::string bytes;
  for (uint64_t seq = 1; seq <= 20; ++seq) {
    const std::string key = fmt::format("k{:02}", seq);
    bytes +=
        encode_frame(std::vector<RecordRef>{RecordRef{key, std::string(49, '\0'), seq, 0, 0, 0}});
  }
  ASSERT_EQ(bytes.size(), 20u * 64);
  struct Case {
    const char* name;
    uint64_t from, to;  // the bytes changed
    bool lost;          // zeroed as a power loss leaves them, else a byte flipped in each
  };
  const Case cases[] = {
      {"a key byte of the frame before the sector's end flipped", 7 * 64 + 13, 7 * 64 + 14, false},
      {"that frame lost from its header to the sector's end", 7 * 64, 512, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir;
    const std::string file = log_file_path(dir.path(), LogKind::Unified, 1);
    std::string edited = bytes;
    for (uint64_t i = c.from; i < c.to; ++i) {
      edited[i] = c.lost ? '\0' : static_cast<char>(edited[i] ^ 0x40);
    }
    std::ofstream(file, std::ios::binary) << edited;
    LogSettings settings;
    settings.no_log = true;
    Seen seen;
    auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, seen.visitor(), true);
    if (!c.lost) {
      ASSERT_FALSE(opened.has_value()) << "dropped the commits behind a damaged frame";
      EXPECT_EQ(opened.error().kind(), TulmError::Kind::Corruption);
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(seen.seqs, (std::vector<uint64_t>{1, 2, 3, 4, 5, 6, 7}));
  }
}

// The search for whole frames behind a damaged one reads through a frame whose every offset
// reads as a header and a long walk of tiny records, and finds the frames behind it. What it
// keeps in memory is bounded, so bytes that would cost it the most (millions of offsets that each
// begin a frame megabytes long whose records keep fitting) can stop it before it reaches them.
// Bytes it could not search are not taken for a torn tail: unless a sector there is lost as a
// power loss leaves it, the open fails instead of dropping what lies behind.
TEST(LogChain, BytesTheSearchCouldNotReadAreNotATornTail) {
  // A value that reads, at almost every offset, as a frame header and a long walk of tiny
  // records; and one that reads, at every fourth offset, as the header of a frame of 4.5 MiB
  // whose records (of 76 bytes) fit all the way.
  std::string walkable;
  for (int i = 0; i < 50000; ++i) walkable += std::string("\x01\x00", 2);
  std::string unsearchable;
  for (int i = 0; i < 2'400'000; ++i) unsearchable += std::string("\x00\x00\x48\x00", 4);
  // A frame holding the value, with its length changed so that the search has to read it.
  const auto damaged = [](const std::string& value) {
    std::string f = encode_frame(std::vector<RecordRef>{RecordRef{"b", value, 2, 0, 0, 0}});
    f[0] = static_cast<char>(f[0] + 1);
    return f;
  };
  const std::string head = encode_frame(std::vector{put("a", 1)});
  std::string tail;
  for (uint64_t seq = 3; seq <= 5; ++seq) tail += encode_frame(std::vector{put("c", seq)});
  const std::string lost(1024, '\0');
  const std::string whole_frames = "with whole frames behind it from offset";
  const std::string unread = "with more bytes behind it";
  struct Case {
    const char* name;
    std::string bytes;
    // The end of what the refusal says after the damaged frame's offset; none for an open.
    std::optional<std::string> refused;
  };
  const Case cases[] = {
      {"frames behind a long walk", head + damaged(walkable) + tail, whole_frames},
      {"frames behind a long walk and a lost sector", head + damaged(walkable) + lost + tail, {}},
      {"frames behind unsearchable bytes", head + damaged(unsearchable) + tail, unread},
      {"frames behind unsearchable bytes and a lost sector",
       head + damaged(unsearchable) + lost + tail, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir;
    const std::string file = log_file_path(dir.path(), LogKind::Unified, 1);
    std::ofstream(file, std::ios::binary) << c.bytes;
    LogSettings settings;
    settings.no_log = true;
    Seen seen;
    auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, seen.visitor(), true);
    if (c.refused) {
      ASSERT_FALSE(opened.has_value()) << "dropped the frames behind the damaged one";
      EXPECT_EQ(opened.error().kind(), TulmError::Kind::Corruption);
      EXPECT_NE(opened.error().display().find(fmt::format(
                    "{}: damaged log frame at offset {}, {}", file, head.size(), *c.refused)),
                std::string::npos)
          << opened.error().display();
      continue;
    }
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    EXPECT_EQ(seen.seqs, (std::vector<uint64_t>{1}));
  }
}

// A write in place rewrites the sectors that hold the end of what was synced before it. A power
// loss that keeps one such sector as it was (the earlier frames, then the reserve's zeros) while
// later sectors of the write reach the disk leaves every synced frame whole and a prefix of the
// rest: the open keeps them, whichever sector was lost.
TEST(LogChain, ARewrittenSectorLostToAPowerLossKeepsEverySyncedFrame) {
  const std::string value(150, 'y');
  auto frames = [&](uint64_t from, uint64_t to) {
    std::string out;
    for (uint64_t seq = from; seq <= to; ++seq) {
      const std::string key = "k" + std::to_string(seq);
      out += encode_frame(std::vector<RecordRef>{RecordRef{key, value, seq, 0, 0, 0}});
    }
    return out;
  };
  constexpr uint64_t kFrames = 24;
  const std::string written = frames(1, kFrames);
  for (uint64_t synced : {uint64_t{2}, uint64_t{7}, uint64_t{13}}) {
    // Before the last write: the synced frames, then the zeros of the reserve.
    std::string before = frames(1, synced);
    const uint64_t synced_end = before.size();
    before.resize(written.size() + 4096, '\0');
    std::string after = written;
    after.resize(before.size(), '\0');
    for (uint64_t sector = synced_end / 512; sector * 512 < written.size(); ++sector) {
      SCOPED_TRACE(fmt::format("{} synced, sector {} lost", synced, sector));
      std::string bytes = after;
      bytes.replace(sector * 512, 512, before, sector * 512, 512);
      common::TempDir dir;
      const std::string file = wal_stripe_path(log_file_path(dir.path(), LogKind::Unified, 1), 0);
      std::ofstream(file, std::ios::binary) << bytes;
      LogSettings settings;
      settings.no_log = true;
      Seen seen;
      auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, seen.visitor(), true);
      ASSERT_TRUE(opened.has_value()) << opened.error().display();
      ASSERT_GE(seen.seqs.size(), synced);
      for (size_t i = 0; i < seen.seqs.size(); ++i) EXPECT_EQ(seen.seqs[i], i + 1);
    }
  }
}

TEST(LogChain, RotationHandsBackThePathsAndStartsAFreshLog) {
  common::TempDir dir;
  Seen seen;
  auto opened =
      LogChain::open(dir.path(), LogKind::ColumnFamily, LogSettings{}, seen.visitor(), true);
  ASSERT_TRUE(opened.has_value());
  auto& chain = *opened->chain;
  std::vector<RecordRef> b1{put("a", 1)};
  ASSERT_TRUE(chain.append(b1).has_value());
  auto frozen = chain.rotate();
  EXPECT_EQ(frozen, std::vector<std::string>{log_file_path(dir.path(), LogKind::ColumnFamily, 0)});
  EXPECT_EQ(chain.wal_paths(),
            std::vector<std::string>{log_file_path(dir.path(), LogKind::ColumnFamily, 1)});
  EXPECT_EQ(chain.wal_number(), 1u);
  std::vector<RecordRef> b2{put("b", 2)};
  ASSERT_TRUE(chain.append(b2).has_value());
  ASSERT_TRUE(chain.close().has_value());
  for (const auto& p : frozen) remove_wal_files(p);
  Seen after;
  ASSERT_TRUE(
      LogChain::open(dir.path(), LogKind::ColumnFamily, LogSettings{}, after.visitor(), true));
  EXPECT_EQ(after.seqs, (std::vector<uint64_t>{2}));
}

TEST(LogChain, FailedRotationRefusesCommitsUntilTheNextLogOpens) {
  for (LogKind kind : {LogKind::Unified, LogKind::ColumnFamily}) {
    common::TempDir dir;
    Seen seen;
    LogSettings settings;
    settings.sync_mode = SyncMode::Full;
    auto opened = LogChain::open(dir.path(), kind, settings, seen.visitor(), true);
    ASSERT_TRUE(opened.has_value());
    auto& chain = *opened->chain;
    // Something in the way of the next log file: its open fails.
    ASSERT_EQ(::mkdir(log_file_path(dir.path(), kind, 1).c_str(), 0777), 0);
    chain.rotate();
    EXPECT_FALSE(chain.has_log());
    ASSERT_TRUE(chain.last_open_error().has_value());
    std::vector<RecordRef> b{put("a", 1)};
    auto r = chain.append(b);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulmError::Kind::ReadOnly);
    EXPECT_EQ(r.error().display(), "read-only: wal unavailable");
    // The next rotation that can open its log ends the outage.
    chain.rotate();
    EXPECT_TRUE(chain.has_log());
    EXPECT_FALSE(chain.last_open_error().has_value());
    EXPECT_TRUE(chain.append(b).has_value());
  }
}

TEST(LogChain, NoLogCreatesNoFilesAndRefusesAppends) {
  common::TempDir dir;
  write_log(log_file_path(dir.path(), LogKind::ColumnFamily, 4), {put("a", 8)});
  const auto before = list_dir(dir.path());
  LogSettings settings;
  settings.no_log = true;
  settings.sync_mode = SyncMode::Interval;
  Seen seen;
  auto opened = LogChain::open(dir.path(), LogKind::ColumnFamily, settings, seen.visitor(), true);
  ASSERT_TRUE(opened.has_value());
  auto& chain = *opened->chain;
  EXPECT_EQ(opened->stats.max_seq, 8u);  // what is there is still replayed
  EXPECT_FALSE(chain.logging());
  std::vector<RecordRef> b{put("b", 9)};
  auto r = chain.append(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(), "read-only: wal unavailable");
  chain.rotate();
  ASSERT_TRUE(chain.close().has_value());
  EXPECT_EQ(list_dir(dir.path()), before);  // the replayed log stays, nothing new appears
}

TEST(LogChain, PoisonAndSyncCounterReachEveryLog) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  LogSettings settings;
  settings.sync_mode = SyncMode::Full;
  settings.poison = std::make_shared<Poison>();
  settings.sync_counter = std::make_shared<std::atomic<uint64_t>>(0);
  settings.ops = ops;
  Seen seen;
  auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, seen.visitor(), false);
  ASSERT_TRUE(opened.has_value());
  auto& chain = *opened->chain;
  chain.rotate();
  chain.settle();
  std::vector<RecordRef> b{put("a", 1)};
  ASSERT_TRUE(chain.append(b).has_value());
  // One sync closing log 0 once it is settled, one for the group commit.
  EXPECT_EQ(settings.sync_counter->load(), 2u);
  ops->fail_syncs("unified-wal-1.log");
  ASSERT_FALSE(chain.append(b).has_value());
  EXPECT_TRUE(settings.poison->is_poisoned());
}

// A retired log is closed with a sync, whatever the mode; when that sync fails, its frames are
// not durable while the newer log's may be: the database is poisoned, and a sync that was to make
// them durable fails instead of reporting success.
TEST(LogChain, AFailedSyncClosingARetiredLogPoisonsAndFailsTheSync) {
  enum class Closer { Sync, Settle };
  for (const SyncMode mode : {SyncMode::None, SyncMode::Interval}) {
    for (const Closer closer : {Closer::Sync, Closer::Settle}) {
      SCOPED_TRACE(fmt::format("mode {} closer {}", static_cast<int>(mode),
                               closer == Closer::Sync ? "sync" : "settle"));
      common::TempDir dir;
      auto ops = std::make_shared<FaultFileOps>();
      LogSettings settings;
      settings.sync_mode = mode;
      settings.sync_interval = Duration::from_secs(3600);  // no interval pass during the test
      settings.poison = std::make_shared<Poison>();
      settings.ops = ops;
      Seen unused;
      auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, unused.visitor(), true);
      ASSERT_TRUE(opened.has_value());
      auto& chain = *opened->chain;
      std::vector<RecordRef> a{put("a", 1)};
      ASSERT_TRUE(chain.append(a).has_value());
      chain.rotate();
      ASSERT_TRUE(chain.append(a).has_value());
      ops->fail_syncs("unified-wal-0.log", -1);
      if (closer == Closer::Sync) {
        auto r = chain.sync();
        ASSERT_FALSE(r.has_value()) << "synced over a retired log that is not durable";
        EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
      } else {
        chain.settle();
      }
      EXPECT_TRUE(settings.poison->is_poisoned());
      ops->clear_faults();
      (void)chain.close();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Rotation and durability: a rotation only swaps logs; the retired one is closed later.

// One step of a log series' life, with what it promises about durability. Flush stands for the
// owner's flush of the oldest frozen memtable: its records are in tables, so its logs are
// discarded and deleted.
enum class Step { Append, Sync, Prepare, Rotate, Settle, Flush, Close };

// After a power loss at any point of this script, the replayed commits are exactly the commits
// that follow the flushed ones, up to some point, and they reach at least as far as the series had
// made durable: in Full mode each append, otherwise those before a sync, and those of a log once
// it is settled, flushed or closed.
TEST(LogChainPowerLoss, EveryStepOfARotationKeepsWhatWasMadeDurable) {
  const std::vector<Step> script = {
      Step::Append, Step::Sync,   Step::Append,  Step::Prepare, Step::Append, Step::Rotate,
      Step::Append, Step::Sync,   Step::Append,  Step::Rotate,  Step::Append, Step::Flush,
      Step::Append, Step::Settle, Step::Prepare, Step::Rotate,  Step::Append, Step::Flush,
      Step::Rotate, Step::Append, Step::Flush,   Step::Sync,    Step::Append, Step::Rotate,
      Step::Append, Step::Close};
  for (SyncMode mode : {SyncMode::Full, SyncMode::None, SyncMode::Interval}) {
    for (size_t crash_at = 0; crash_at <= script.size(); ++crash_at) {
      SCOPED_TRACE(fmt::format("{}, power loss after {} steps", sync_mode_name(mode), crash_at));
      common::TempDir dir;
      auto ops = std::make_shared<FaultFileOps>();
      LogSettings settings;
      settings.sync_mode = mode;
      settings.sync_interval = Duration::from_secs(3600);  // no sync thread pass interferes
      settings.ops = ops;
      Seen unused;
      auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, unused.visitor(), true);
      ASSERT_TRUE(opened.has_value());
      auto chain = opened->chain;
      uint64_t appended = 0;
      uint64_t durable = 0;       // commits 1..durable are promised
      uint64_t flushed = 0;       // commits 1..flushed are in tables, their logs deleted
      uint64_t retired_upto = 0;  // the last commit of the newest retired log
      // The logs of each rotation not yet flushed, with the last commit they hold.
      std::deque<std::pair<std::vector<std::string>, uint64_t>> frozen;
      for (size_t i = 0; i < crash_at; ++i) {
        switch (script[i]) {
          case Step::Append: {
            const std::string key = fmt::format("k{}", appended + 1);
            std::vector<RecordRef> b{put(key, appended + 1)};
            ASSERT_TRUE(chain->append(b).has_value());
            ++appended;
            if (mode == SyncMode::Full) durable = appended;
            break;
          }
          case Step::Sync:
            ASSERT_TRUE(chain->sync().has_value());
            durable = appended;
            break;
          case Step::Prepare:
            chain->prepare_next();
            break;
          case Step::Rotate:
            frozen.emplace_back(chain->rotate(), appended);
            retired_upto = appended;
            break;
          case Step::Settle:
            chain->settle();
            durable = std::max(durable, retired_upto);
            break;
          case Step::Flush: {
            ASSERT_FALSE(frozen.empty());
            auto [paths, upto] = frozen.front();
            frozen.pop_front();
            chain->discard(paths);
            for (const auto& p : paths) remove_wal_files(p, ops);
            flushed = upto;
            durable = std::max(durable, upto);
            break;
          }
          case Step::Close:
            ASSERT_TRUE(chain->close().has_value());
            durable = appended;
            break;
        }
      }
      ops->crash();
      chain.reset();  // what it still tries to write after the power loss fails
      Seen after;
      ASSERT_TRUE(
          LogChain::open(dir.path(), LogKind::Unified, LogSettings{}, after.visitor(), true));
      std::vector<uint64_t> expected;
      for (uint64_t s = flushed + 1; s <= flushed + after.seqs.size(); ++s) expected.push_back(s);
      EXPECT_EQ(after.seqs, expected) << "not the commits after the flushed ones, in order";
      EXPECT_GE(flushed + after.seqs.size(), durable) << "a commit made durable was lost";
      EXPECT_LE(flushed + after.seqs.size(), appended);
    }
  }
}

// Discarding a flushed log first closes, with a sync, an older retired log that was not flushed:
// nothing older than what the tables hold is left exposed.
TEST(LogChainPowerLoss, DiscardSyncsOlderRetiredLogsItDoesNotCover) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  LogSettings settings;
  settings.ops = ops;
  Seen unused;
  auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, unused.visitor(), true);
  ASSERT_TRUE(opened.has_value());
  auto& chain = *opened->chain;
  std::vector<RecordRef> a{put("a", 1)};
  ASSERT_TRUE(chain.append(a).has_value());
  const auto first = chain.rotate();
  std::vector<RecordRef> b{put("b", 2)};
  ASSERT_TRUE(chain.append(b).has_value());
  const auto second = chain.rotate();
  // The second memtable's flush finished first.
  chain.discard(second);
  for (const auto& p : second) remove_wal_files(p, ops);
  ops->crash();
  Seen after;
  ASSERT_TRUE(LogChain::open(dir.path(), LogKind::Unified, LogSettings{}, after.visitor(), true));
  EXPECT_EQ(after.seqs, (std::vector<uint64_t>{1}));
}

// Records, in order, the syncs and closes of the files it opens for writing.
class SyncRecorder final : public ForwardingFileOps {
 public:
  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override {
    auto f = ForwardingFileOps::open_write(path, mode);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(new File(std::move(*f), *this));
  }

  std::vector<std::string> events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  bool saw(const std::string& event) const {
    const auto e = events();
    return std::find(e.begin(), e.end(), event) != e.end();
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, SyncRecorder& rec)
        : ForwardingWritableFile(std::move(f)), rec_(rec) {}
    Status sync_data() override {
      auto r = ForwardingWritableFile::sync_data();
      rec_.note("sync " + path());
      return r;
    }
    Status close() override {
      const std::string p = path();
      auto r = ForwardingWritableFile::close();
      rec_.note("close " + p);
      return r;
    }

   private:
    SyncRecorder& rec_;
  };

  void note(std::string e) {
    std::lock_guard lock(mu_);
    events_.push_back(std::move(e));
  }

  mutable std::mutex mu_;
  std::vector<std::string> events_;
};

// In Interval mode a newer log's sync thread makes nothing of its own durable before the logs it
// replaced are closed: a power loss in between would otherwise keep newer commits and lose older.
TEST(LogChain, IntervalSyncOfANewerLogWaitsForTheRetiredLogsToClose) {
  common::TempDir dir;
  auto rec = std::make_shared<SyncRecorder>();
  LogSettings settings;
  settings.sync_mode = SyncMode::Interval;
  settings.sync_interval = Duration::from_millis(1);
  settings.ops = rec;
  Seen unused;
  auto opened = LogChain::open(dir.path(), LogKind::Unified, settings, unused.visitor(), true);
  ASSERT_TRUE(opened.has_value());
  auto& chain = *opened->chain;
  std::vector<RecordRef> a{put("a", 1)};
  ASSERT_TRUE(chain.append(a).has_value());
  chain.rotate();
  std::vector<RecordRef> b{put("b", 2)};
  ASSERT_TRUE(chain.append(b).has_value());
  // Nobody settles: the newer log's sync thread must close log 0 itself before its first pass.
  const std::string newer = log_file_path(dir.path(), LogKind::Unified, 1);
  auto newer_synced = [&] {
    for (const auto& e : rec->events()) {
      if (e.starts_with("sync " + newer)) return true;
    }
    return false;
  };
  while (!newer_synced()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const auto events = rec->events();
  const auto first_newer = std::find_if(events.begin(), events.end(), [&](const std::string& e) {
    return e.starts_with("sync " + newer);
  });
  const std::string older = log_file_path(dir.path(), LogKind::Unified, 0);
  for (size_t stripe = 0; stripe < kWalMaxStripes; ++stripe) {
    const std::string closed = "close " + wal_stripe_path(older, stripe);
    EXPECT_NE(std::find(events.begin(), first_newer, closed), first_newer)
        << closed << " does not come before the newer log's first sync";
  }
  ASSERT_TRUE(chain.close().has_value());
}

// A log opened ahead is the one the rotation takes; one still unused at close leaves no file.
TEST(LogChain, PreparedLogIsTakenByTheRotationAndRemovedAtClose) {
  common::TempDir dir;
  Seen seen;
  auto opened =
      LogChain::open(dir.path(), LogKind::ColumnFamily, LogSettings{}, seen.visitor(), true);
  ASSERT_TRUE(opened.has_value());
  auto& chain = *opened->chain;
  std::vector<RecordRef> b1{put("a", 1)};
  ASSERT_TRUE(chain.append(b1).has_value());
  chain.prepare_next();
  chain.prepare_next();  // already there: nothing more is opened
  const std::string log1 = log_file_path(dir.path(), LogKind::ColumnFamily, 1);
  EXPECT_TRUE(posix_file_ops()->exists(log1));
  EXPECT_EQ(chain.wal_number(), 0u);
  ASSERT_TRUE(chain.append(b1).has_value());  // the prepared log takes no frame before the swap
  chain.rotate();
  EXPECT_EQ(chain.wal_paths(), std::vector<std::string>{log1});
  std::vector<RecordRef> b2{put("b", 2)};
  ASSERT_TRUE(chain.append(b2).has_value());
  chain.prepare_next();
  const std::string log2 = log_file_path(dir.path(), LogKind::ColumnFamily, 2);
  EXPECT_TRUE(posix_file_ops()->exists(log2));
  ASSERT_TRUE(chain.close().has_value());
  EXPECT_FALSE(posix_file_ops()->exists(log2));
  for (size_t stripe = 0; stripe < kWalMaxStripes; ++stripe) {
    EXPECT_FALSE(posix_file_ops()->exists(wal_stripe_path(log2, stripe)));
  }
  Seen after;
  ASSERT_TRUE(
      LogChain::open(dir.path(), LogKind::ColumnFamily, LogSettings{}, after.visitor(), true));
  EXPECT_EQ(after.seqs, (std::vector<uint64_t>{1, 1, 2}));
  EXPECT_EQ(after.files.front(), log_file_path(dir.path(), LogKind::ColumnFamily, 0));
}

// ---------------------------------------------------------------------------------------------
// One frame per commit across column families

TEST(UnifiedBatch, OneFrameWithCompositeKeys) {
  common::TempDir dir;
  Seen unused;
  auto opened =
      LogChain::open(dir.path(), LogKind::Unified, LogSettings{}, unused.visitor(), false);
  ASSERT_TRUE(opened.has_value());
  std::vector<RecordRef> seven{RecordRef{"k1", "v1", 5, 0, 0, 0}, RecordRef{"k2", "", 6, 0, 1, 0}};
  std::vector<RecordRef> two{RecordRef{"k3", "v3", 7, 123, 0, 1}};
  const CfRecords groups[] = {{7, seven}, {2, two}};
  UnifiedBatch batch(groups);
  ASSERT_EQ(batch.records().size(), 3u);
  EXPECT_EQ(batch.records()[0].key, std::string("\0\0\0\0\0\0\0\x07k1", 10));
  EXPECT_EQ(batch.records()[2].key, composite_key(2, "k3"));
  EXPECT_EQ(batch.records()[2].value.data(), two[0].value.data());  // values are not copied
  ASSERT_TRUE(opened->chain->append(batch.records()).has_value());
  ASSERT_TRUE(opened->chain->close().has_value());

  std::vector<std::vector<Record>> frames;
  auto stats = Wal::replay(
      log_file_path(dir.path(), LogKind::Unified, 0),
      [&](const ReplayedFrame& f) { frames.emplace_back(f.records.begin(), f.records.end()); });
  ASSERT_TRUE(stats.has_value());
  ASSERT_EQ(frames.size(), 1u);  // the whole commit, both families, in one frame
  ASSERT_EQ(frames[0].size(), 3u);
  auto first = split_composite_key(frames[0][0].key);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, 7u);
  EXPECT_EQ(first->second, "k1");
  EXPECT_TRUE(frames[0][1].tombstone);
  auto last = split_composite_key(frames[0][2].key);
  EXPECT_EQ(last->first, 2u);
  EXPECT_EQ(frames[0][2].expire_at, 123);
  EXPECT_TRUE(frames[0][2].aux);
  EXPECT_EQ(stats->max_seq, 7u);
}

TEST(UnifiedBatch, CompositeKeysOrderByFamilyIdThenKey) {
  EXPECT_LT(composite_key(2, "zzz"), composite_key(7, "a"));
  EXPECT_LT(composite_key(0xff, ""), composite_key(0x100, ""));
  EXPECT_EQ(composite_key(0x0102030405060708, "k"),
            std::string("\x01\x02\x03\x04\x05\x06\x07\x08k"));
  EXPECT_FALSE(split_composite_key("short").has_value());
  auto empty_user = split_composite_key(std::string(8, '\0'));
  ASSERT_TRUE(empty_user.has_value());
  EXPECT_EQ(empty_user->second, "");
}

}  // namespace
}  // namespace kelvarin::tulmdb
