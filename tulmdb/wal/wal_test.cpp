#include "tulmdb/wal/wal.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/named_thread.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/testutil/hex.h"
#include "tulmdb/memtable/memtable.h"
#include "tulmdb/wal/stripe_pin.h"
#include "tulmdb/wal/wal_record.h"
#include "tulmdb/testutil/held_syncs.h"

namespace kelvarin::tulmdb {
namespace {

using namespace std::chrono_literals;

using common::testutil::read_file;
using common::testutil::spaced_hex;
using common::testutil::unhex;
using common::testutil::write_file;
bool file_exists(const std::string& path) { return std::ifstream(path).good(); }

RecordRef put(std::string_view k, std::string_view v, uint64_t seq) {
  return RecordRef{k, v, seq, 0, 0, 0};
}

// Every frame replay hands over, with its records.
struct Replayed {
  std::vector<std::vector<Record>> frames;
  ReplayStats stats;
};
Replayed replay_all(const std::string& path,
                    const std::shared_ptr<FileOps>& ops = posix_file_ops()) {
  Replayed out;
  auto stats = Wal::replay(
      path,
      [&](const ReplayedFrame& f) { out.frames.emplace_back(f.records.begin(), f.records.end()); },
      ops);
  EXPECT_TRUE(stats.has_value()) << stats.error().display();
  if (stats) out.stats = *stats;
  return out;
}

// A live log's file: `frames`, then nothing but the zeros kept ahead of the next frame.
void expect_frames_then_zeros(const std::string& path, std::string_view frames) {
  const std::string bytes = read_file(path);
  ASSERT_GE(bytes.size(), frames.size());
  EXPECT_EQ(std::string_view(bytes).substr(0, frames.size()), frames);
  EXPECT_EQ(bytes.find_first_not_of('\0', frames.size()), std::string::npos);
}

std::vector<uint64_t> seqs_of(const Replayed& r) {
  std::vector<uint64_t> out;
  for (const auto& f : r.frames) {
    for (const auto& rec : f) out.push_back(rec.seq);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// ---------------------------------------------------------------------------------------------
// Frame bytes

TEST(WalFrame, GoldenBytes) {
  const RecordRef plain{"k", "v", 1, 0, 0, 0};
  // Tombstone, aux and an expiry of -1: flags 0x13, sequence 300, zigzag(-1) = 1.
  const RecordRef flagged{"k", "", 300, -1, 1, 1};
  struct Case {
    const char* name;
    std::vector<RecordRef> records;
    const char* hex;
  };
  const std::vector<Case> cases = {
      {"no expiry: flag bit 1 clear, no expiry field",
       {plain},
       "06 00 00 00 24 e3 b3 0a 00 01 01 01 6b 76"},
      {"expiry -1 writes zigzag 1", {flagged}, "07 00 00 00 ca 71 44 c7 13 01 00 ac 02 01 6b"},
      {"records back to back",
       {plain, flagged},
       "0d 00 00 00 c9 97 bc 54 00 01 01 01 6b 76 13 01 00 ac 02 01 6b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(spaced_hex(encode_frame(c.records)), c.hex);
  }
}

TEST(WalFrame, RecordsDecodeBack) {
  const std::string frame = unhex("0d 00 00 00 c9 97 bc 54 00 01 01 01 6b 76 13 01 00 ac 02 01 6b");
  std::string_view payload = std::string_view(frame).substr(kFrameHeaderLen);
  auto first = decode_record(payload);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->first, (Record{"k", "v", 1, 0, false, false}));
  EXPECT_EQ(first->second, 6u);
  auto second = decode_record(payload.substr(first->second));
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->first, (Record{"k", "", 300, -1, true, true}));
  EXPECT_EQ(second->second, 7u);
  // Unknown flag bits are ignored.
  std::string odd = std::string(payload.substr(0, 6));
  odd[0] = static_cast<char>(0xE4);
  auto r = decode_record(odd);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->first.tombstone);
  EXPECT_FALSE(r->first.aux);
}

// The frame is built in a buffer of exactly the computed length, so the length must be what
// the encoding writes, for every width of every varint.
TEST(WalFrame, PayloadLengthIsWhatTheEncodingWrites) {
  const std::string long_key(200, 'k'), long_value(70000, 'v');
  const std::vector<std::vector<RecordRef>> batches = {
      {put("", "", 0)},
      {put("a", "b", 1), RecordRef{"c", "", 2, -1, 1, 0}},
      {RecordRef{long_key, long_value, UINT64_MAX, INT64_MIN, 0, 1}},
      {RecordRef{"e", "f", 1u << 21, INT64_MAX, 0, 0}, RecordRef{"g", long_value, 3, 64, 1, 1},
       RecordRef{"h", "i", 4, -65, 0, 0}},
  };
  for (const auto& b : batches) {
    EXPECT_EQ(frame_payload_len(b) + kFrameHeaderLen, encode_frame(b).size());
  }
}

TEST(WalFrame, ShortOrMalformedRecordsDoNotDecode) {
  const std::string whole = unhex("13 01 00 ac 02 01 6b");
  for (size_t n = 0; n < whole.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_FALSE(decode_record(std::string_view(whole).substr(0, n)).has_value());
  }
  EXPECT_FALSE(decode_record(unhex("00 ff ff ff ff ff ff ff ff ff ff 01")).has_value());
  // A key length that would run past the end.
  EXPECT_FALSE(decode_record(unhex("00 0a 00 01 61 62 63")).has_value());
}

TEST(WalFrame, EmptyFrameIsValid) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  write_file(path, std::string(8, '\0') + encode_frame(std::vector{put("a", "1", 4)}));
  auto r = replay_all(path);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_TRUE(r.frames[0].empty());
  EXPECT_EQ(r.stats.max_seq, 4u);
  EXPECT_TRUE(r.stats.stops.empty());
}

// ---------------------------------------------------------------------------------------------
// Replay

TEST(WalReplay, MissingFilesGiveZero) {
  common::TempDir dir;
  auto r = replay_all(dir.sub("wal-0.log"));
  EXPECT_TRUE(r.frames.empty());
  EXPECT_EQ(r.stats.max_seq, 0u);
}

TEST(WalReplay, TornTailKeepsEveryWholeFrameBeforeIt) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  std::string bytes;
  for (uint64_t s = 1; s <= 3; ++s) bytes += encode_frame(std::vector{put("key", "value", s)});
  const std::string last = encode_frame(std::vector{put("key", "value", 4), put("k2", "v", 5)});
  // Cut the last frame at every position: in its header, in its payload.
  for (size_t cut = 0; cut < last.size(); ++cut) {
    SCOPED_TRACE(cut);
    write_file(path, bytes + last.substr(0, cut));
    auto r = replay_all(path);
    EXPECT_EQ(r.frames.size(), 3u);
    EXPECT_EQ(r.stats.max_seq, 3u);
    if (cut == 0) {
      EXPECT_TRUE(r.stats.stops.empty());
    } else {
      ASSERT_EQ(r.stats.stops.size(), 1u);
      EXPECT_EQ(r.stats.stops[0].reason, ReplayStopReason::TornTail);
      EXPECT_EQ(r.stats.stops[0].offset, bytes.size());
    }
  }
  write_file(path, bytes + last);
  EXPECT_EQ(replay_all(path).stats.max_seq, 5u);
}

TEST(WalReplay, CrcMismatchEndsTheFileButNotTheOtherStripes) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-3.log");
  std::string f1 = encode_frame(std::vector{put("a", "1", 1)});
  std::string f2 = encode_frame(std::vector{put("b", "2", 2)});
  std::string f3 = encode_frame(std::vector{put("c", "3", 9)});
  f2.back() ^= 1;  // damage the payload; its header still claims the old CRC
  write_file(path, f1 + f2 + f3);
  write_file(wal_stripe_path(path, 2), encode_frame(std::vector{put("d", "4", 7)}));
  auto r = replay_all(path);
  ASSERT_EQ(r.frames.size(), 2u);
  EXPECT_EQ(r.frames[0][0].key, "a");
  EXPECT_EQ(r.frames[1][0].key, "d");
  EXPECT_EQ(r.stats.max_seq, 7u);  // seq 9 sits behind the damage and is never read
  ASSERT_EQ(r.stats.stops.size(), 1u);
  EXPECT_EQ(r.stats.stops[0].reason, ReplayStopReason::CrcMismatch);
  EXPECT_EQ(r.stats.stops[0].offset, f1.size());
  EXPECT_EQ(r.stats.stops[0].frame_behind, f1.size() + f2.size());
  EXPECT_EQ(read_file(path).size(), f1.size() + f2.size() + f3.size());  // nothing truncated
}

TEST(WalReplay, FrameWithAnUndecodableRecordIsNotAppliedInPart) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  // A valid CRC over a payload whose second record is cut short: the commit is dropped whole.
  std::string payload =
      encode_frame(std::vector{put("a", "1", 1)}).substr(8) + std::string("\x00\x05", 2);
  std::string frame(8, '\0');
  for (int i = 0; i < 4; ++i)
    frame[static_cast<size_t>(i)] = static_cast<char>(payload.size() >> (8 * i));
  const uint32_t crc = common::crc32(payload);
  for (int i = 0; i < 4; ++i) frame[static_cast<size_t>(4 + i)] = static_cast<char>(crc >> (8 * i));
  write_file(path, encode_frame(std::vector{put("z", "0", 1)}) + frame + payload);
  auto r = replay_all(path);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0][0].key, "z");
  ASSERT_EQ(r.stats.stops.size(), 1u);
  EXPECT_EQ(r.stats.stops[0].reason, ReplayStopReason::BadRecord);
}

TEST(WalReplay, IntoAMemtable) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  {
    auto wal = Wal::open(path, SyncMode::None, Duration{});
    ASSERT_TRUE(wal.has_value());
    std::vector<RecordRef> b1{put("a", "1", 1), put("b", "2", 2)};
    std::vector<RecordRef> b2{RecordRef{"a", "", 3, 0, 1, 0}};
    ASSERT_TRUE((*wal)->append_batch(b1).has_value());
    ASSERT_TRUE((*wal)->append_batch(b2).has_value());
  }
  Memtable mem(std::make_shared<Bytewise>());
  auto max = Wal::replay(path, mem);
  ASSERT_TRUE(max.has_value());
  EXPECT_EQ(*max, 3u);
  EXPECT_EQ(mem.get("b", UINT64_MAX, 0).value, "2");
  EXPECT_TRUE(mem.get("a", UINT64_MAX, 0).deleted);
  EXPECT_EQ(mem.get("a", 2, 0).value, "1");
}

TEST(WalReplay, HugeLengthInAHeaderIsATornTail) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  write_file(path,
             encode_frame(std::vector{put("a", "1", 1)}) + unhex("ff ff ff ff 00 00 00 00") + "xy");
  auto r = replay_all(path);
  EXPECT_EQ(r.frames.size(), 1u);
  ASSERT_EQ(r.stats.stops.size(), 1u);
  EXPECT_EQ(r.stats.stops[0].reason, ReplayStopReason::TornTail);
}

// Behind a header whose length points past the end, the search finds the whole frame that
// follows, however few bytes lie between: at the first offset it tries, and ending exactly at the
// end of the file or with frames behind it.
TEST(WalReplay, TheFrameRightBehindADamagedHeaderIsFound) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  const std::string f1 = encode_frame(std::vector{put("a", "1", 1)});
  const std::string f2 = encode_frame(std::vector{put("b", "2", 2), put("c", "3", 3)});
  const std::string f3 = encode_frame(std::vector{put("d", "4", 4)});
  for (const std::string& behind : {f2, f2 + f3}) {
    for (size_t gap = 1; gap <= 12; ++gap) {
      SCOPED_TRACE(fmt::format("{} bytes behind, a gap of {}", behind.size(), gap));
      write_file(path, f1 + std::string(gap, '\xff') + behind);
      auto r = replay_all(path);
      EXPECT_EQ(r.frames.size(), 1u);
      ASSERT_EQ(r.stats.stops.size(), 1u);
      const ReplayStop& stop = r.stats.stops[0];
      EXPECT_EQ(stop.offset, f1.size());
      EXPECT_EQ(stop.frame_behind, f1.size() + gap);
      EXPECT_FALSE(stop.search_cut_short);
    }
  }
}

// A commit of 10,000 rows as the stores log them: keys of an 8-byte family id, a 4-byte shard
// and a 16-byte id that holds a big-endian row number and zeros, each with a short value. Almost
// every record of it holds bytes that read as the header of a frame some kilobytes long whose
// records fit: the search behind a stop has to read through such frames.
std::string rows_frame(uint32_t first, uint64_t seq) {
  std::vector<std::string> keys;
  for (uint32_t i = 0; i < 10'000; ++i) {
    std::string k(28, '\0');
    k[7] = 7;
    k[11] = 1;
    common::store_be32(reinterpret_cast<uint8_t*>(k.data()) + 12, first + i);
    keys.push_back(std::move(k));
  }
  std::vector<RecordRef> refs;
  for (uint32_t i = 0; i < keys.size(); ++i) refs.push_back(put(keys[i], "image", seq + i));
  return encode_frame(refs);
}

// A kill in the middle of a large append leaves the frame cut short at a page boundary at the end
// of the file, whatever its size: a torn tail, with every frame before it replayed. Damage with
// the same frames behind it is still found, wherever the damaged length points.
TEST(WalReplay, ALargeFrameCutShortAtTheEndIsATornTailAndDamageBeforeOneIsFound) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  const std::string f1 = rows_frame(0, 1), f2 = rows_frame(10'000, 10'001),
                    f3 = rows_frame(20'000, 20'001);
  for (size_t cut = 4096; cut < f3.size(); cut += 7 * 4096) {
    SCOPED_TRACE(cut);
    write_file(path, f1 + f2 + f3.substr(0, cut));
    auto r = replay_all(path);
    EXPECT_EQ(r.frames.size(), 2u);
    EXPECT_EQ(r.stats.max_seq, 20'000u);
    ASSERT_EQ(r.stats.stops.size(), 1u);
    const ReplayStop& stop = r.stats.stops[0];
    EXPECT_EQ(stop.reason, ReplayStopReason::TornTail);
    EXPECT_EQ(stop.offset, f1.size() + f2.size());
    EXPECT_EQ(stop.frame_behind, std::nullopt);
    EXPECT_FALSE(stop.search_cut_short);
    const auto damage = replay_stop_damage(stop);
    EXPECT_FALSE(damage.has_value()) << damage->display();
  }

  struct Case {
    const char* name;
    size_t at;           // the byte of the second frame changed
    ReplayStopReason reason;
  };
  const Case cases[] = {
      {"a payload byte", f2.size() / 2, ReplayStopReason::CrcMismatch},
      {"the length, pointing into the third frame", 1, ReplayStopReason::CrcMismatch},
      {"the length, pointing past the end", 3, ReplayStopReason::TornTail},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string second = f2;
    second[c.at] = static_cast<char>(second[c.at] ^ 0x40);
    write_file(path, f1 + second + f3);
    auto r = replay_all(path);
    EXPECT_EQ(r.frames.size(), 1u);
    ASSERT_EQ(r.stats.stops.size(), 1u);
    const ReplayStop& stop = r.stats.stops[0];
    EXPECT_EQ(stop.reason, c.reason);
    EXPECT_EQ(stop.offset, f1.size());
    EXPECT_EQ(stop.frame_behind, f1.size() + f2.size());
    EXPECT_TRUE(replay_stop_damage(stop).has_value());
  }
}

// Frames for the tests of what follows a log's last whole frame: two good frames (sequences 1
// and 2), a longer third, a fourth, and the third with a flipped payload byte.
struct TailFrames {
  std::string good =
      encode_frame(std::vector{put("a", "1", 1)}) + encode_frame(std::vector{put("b", "2", 2)});
  std::string f3 = encode_frame(std::vector{put("c", std::string(40, 'x'), 3)});
  std::string f4 = encode_frame(std::vector{put("d", "4", 4)});
  // A frame whose header reads as a record that ends where its payload begins: its length, 1024,
  // is the bytes 00 04 00 00 (no flags, a 4-byte key, no value, sequence 0), and its CRC the key.
  std::string f4_record_header = encode_frame(std::vector{put("e", std::string(1018, 'e'), 4)});
  std::string damaged = [this] {
    std::string d = f3;
    d[20] ^= 1;
    return d;
  }();
};

// A commit whose values hold the bytes of log frames (an agent keeping a copy of a log file)
// and which a crash cut short: the whole frames the search finds inside it lie in its own
// payload, behind a header its records show to be genuine, and are no sign of damage. The open
// goes on after the last whole commit, wherever the cut falls, in the log's only value or in a
// later one, and whether the file ends there (a kill in an append) or the rest of the frame reads
// as the zeros reserved ahead of it (a power loss in a write in place). The same commit with a
// damaged length and a frame behind it is still damage.
TEST(WalReplay, FramesInsideTheValuesOfACommitCutShortAreATornTail) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  const std::string good =
      encode_frame(std::vector{put("a", "1", 1)}) + encode_frame(std::vector{put("b", "2", 2)});
  std::string copy;  // a log of small commits, then the start of a large one
  for (uint64_t s = 1; s <= 200; ++s) {
    copy += encode_frame(std::vector{put(fmt::format("key{}", s), "value", s)});
  }
  copy += rows_frame(0, 1000).substr(0, 40'000);
  const std::string frame_in_key = encode_frame(std::vector{put("k", "v", 7)});
  struct Case {
    const char* name;
    std::vector<RecordRef> commit;
  };
  const Case cases[] = {
      {"one value", {put("file", copy, 3)}},
      {"the second of two values", {put("x", "small", 3), put("file", copy, 4)}},
      {"values behind a key that holds a frame",
       {put(frame_in_key, "v", 3), put("file", copy, 4), put("again", copy, 5)}},
      {"a value with an expiry", {RecordRef{"file", copy, 3, 1'000'000, 0, 0}}},
  };
  const std::string behind = encode_frame(std::vector{put("z", "9", 9)});
  for (const Case& c : cases) {
    const std::string last = encode_frame(c.commit);
    for (size_t cut = 4096; cut < last.size(); cut += 4096) {
      for (const bool in_place : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, cut at {}{}", c.name, cut, in_place ? ", then zeros" : ""));
        write_file(path, good + last.substr(0, cut) +
                             (in_place ? std::string(last.size() - cut + 8192, '\0') : ""));
        auto r = replay_all(path);
        EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{1, 2}));
        ASSERT_EQ(r.stats.stops.size(), 1u);
        const ReplayStop& stop = r.stats.stops[0];
        EXPECT_EQ(stop.reason, ReplayStopReason::TornTail);
        EXPECT_EQ(stop.offset, good.size());
        EXPECT_EQ(stop.frame_behind, std::nullopt);
        EXPECT_FALSE(stop.search_cut_short);
        const auto damage = replay_stop_damage(stop);
        EXPECT_FALSE(damage.has_value()) << damage->display();

        auto wal = Wal::open(path, SyncMode::None, Duration{});
        ASSERT_TRUE(wal.has_value()) << wal.error().display();
        EXPECT_EQ(read_file(path), good);
        (*wal).reset();
      }
    }
    std::string longer = last;
    longer[3] = static_cast<char>(longer[3] ^ 0x40);
    for (const std::string& frame : {behind, TailFrames{}.f4_record_header}) {
      SCOPED_TRACE(fmt::format("{}, its length damaged, {} bytes behind", c.name, frame.size()));
      write_file(path, good + longer + frame);
      auto r = replay_all(path);
      ASSERT_EQ(r.stats.stops.size(), 1u);
      EXPECT_EQ(r.stats.stops[0].reason, ReplayStopReason::TornTail);
      EXPECT_TRUE(r.stats.stops[0].frame_behind.has_value());
      EXPECT_TRUE(replay_stop_damage(r.stats.stops[0]).has_value());
    }
  }
}

// The writer keeps zeros ahead of its frames, and a crash can leave a frame written in place only
// in part. Zeros to the end close the frames; a frame that fails its CRC with only zeros behind it
// is a torn tail; damage with anything else behind it is still damage. A stop names the first
// whole frame behind it: none behind a torn tail, whatever the torn frame still holds.
TEST(WalReplay, ZerosAfterTheFramesEndThemAndATornFrameInThemIsATornTail) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  const auto& [good, f3, f4, f4_record_header, damaged] = TailFrames{};
  ASSERT_EQ(f4_record_header.substr(0, 4), std::string("\0\x04\0\0", 4));
  std::string headed = f3.substr(0, 8) + std::string(f3.size() - 8, '\0');
  const auto zeros = [](size_t n) { return std::string(n, '\0'); };
  // f3 whose length was changed: longer than the file, or shorter than its records.
  std::string huge = f3;
  huge[3] = '\x7f';
  std::string shorter = f3;
  shorter[0] = static_cast<char>(shorter[0] - 9);
  const uint64_t after_f3 = f3.size();  // where a frame behind a damaged f3 begins
  struct Case {
    const char* name;
    std::string tail;  // after `good`
    std::vector<uint64_t> seqs;
    std::optional<ReplayStopReason> stop;  // at the end of `good`
    std::optional<uint64_t> behind;        // from the end of `good`
  };
  const Case cases[] = {
      {"zeros", zeros(5000), {1, 2}, std::nullopt, std::nullopt},
      {"fewer zeros than a header", zeros(3), {1, 2}, std::nullopt, std::nullopt},
      {"half a frame, then zeros",
       f3.substr(0, f3.size() / 2) + zeros(4096),
       {1, 2},
       ReplayStopReason::TornTail,
       std::nullopt},
      {"a header alone, then zeros",
       headed + zeros(100),
       {1, 2},
       ReplayStopReason::TornTail,
       std::nullopt},
      {"a damaged frame, a good one, zeros",
       damaged + f4 + zeros(100),
       {1, 2},
       ReplayStopReason::CrcMismatch,
       after_f3},
      {"a damaged frame, zeros, a good one",
       damaged + zeros(5000) + f4 + zeros(100),
       {1, 2},
       ReplayStopReason::CrcMismatch,
       after_f3 + 5000},
      {"a damaged frame at the end", damaged, {1, 2}, ReplayStopReason::CrcMismatch, std::nullopt},
      {"a length past the end, then a good frame",
       huge + f4,
       {1, 2},
       ReplayStopReason::TornTail,
       after_f3},
      // The torn frame's records read on through the next frame's header into its records, up
      // to the end of the file: but they lead to a whole frame, as a damaged length's do.
      {"a length past the end, then a frame whose header reads as a record",
       huge + f4_record_header,
       {1, 2},
       ReplayStopReason::TornTail,
       after_f3},
      {"a length past the end, then zeros",
       huge + zeros(100),
       {1, 2},
       ReplayStopReason::TornTail,
       std::nullopt},
      {"a shortened length, then a good frame",
       shorter + f4,
       {1, 2},
       ReplayStopReason::CrcMismatch,
       after_f3},
      {"a shortened length at the end",
       shorter + zeros(100),
       {1, 2},
       ReplayStopReason::CrcMismatch,
       std::nullopt},
      {"a zero header before a frame is an empty frame",
       zeros(8) + f4 + zeros(100),
       {1, 2, 4},
       std::nullopt,
       std::nullopt},
      // The writer writes no empty frames: zeros that could have held a commit end the frames,
      // and the commits behind them are not applied without it.
      {"a frame's length of zeros, a multiple of 8, then a good frame",
       zeros(64) + f4 + zeros(100),
       {1, 2},
       ReplayStopReason::TornTail,
       64},
      {"two zero headers, then a good frame",
       zeros(16) + f4,
       {1, 2},
       ReplayStopReason::TornTail,
       16},
      {"a frame's length of zeros, not a multiple of 8, then a good frame",
       zeros(f3.size()) + f4,
       {1, 2},
       ReplayStopReason::TornTail,
       after_f3},
      {"the smallest frame's length of zeros, then a good frame",
       zeros(12) + f4,
       {1, 2},
       ReplayStopReason::TornTail,
       12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, good + c.tail);
    auto r = replay_all(path);
    EXPECT_EQ(seqs_of(r), c.seqs);
    if (!c.stop) {
      EXPECT_TRUE(r.stats.stops.empty());
    } else {
      ASSERT_EQ(r.stats.stops.size(), 1u);
      EXPECT_EQ(r.stats.stops[0].reason, *c.stop);
      EXPECT_EQ(r.stats.stops[0].offset, good.size());
      std::optional<uint64_t> behind;
      if (c.behind) behind = good.size() + *c.behind;
      EXPECT_EQ(r.stats.stops[0].frame_behind, behind);
    }
  }
}

TEST(WalReplay, UnreadablePathIsIo) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  ASSERT_EQ(::mkdir(path.c_str(), 0777), 0);
  auto r = Wal::replay(path, [](const ReplayedFrame&) {});
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
}

// ---------------------------------------------------------------------------------------------
// Writing

class WalModes : public ::testing::TestWithParam<SyncMode> {};

TEST_P(WalModes, ConcurrentAppendsAllReplay) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  auto wal = Wal::open(path, GetParam(), Duration::from_millis(5));
  ASSERT_TRUE(wal.has_value()) << wal.error().display();
  EXPECT_EQ((*wal)->stripe_count(), GetParam() == SyncMode::Full ? 1u : 4u);
  constexpr int kThreads = 8, kPer = 50;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPer; ++i) {
        const uint64_t seq = static_cast<uint64_t>(t * kPer + i + 1);
        std::string key = "k" + std::to_string(seq);
        std::vector<RecordRef> batch{put(key, "v", seq)};
        if (!(*wal)->append_batch(batch)) failures.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  ASSERT_TRUE((*wal)->close().has_value());
  auto r = replay_all(path);
  auto seqs = seqs_of(r);
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kThreads * kPer));
  for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i + 1);
  EXPECT_EQ(r.stats.max_seq, static_cast<uint64_t>(kThreads * kPer));
  if (GetParam() == SyncMode::Full) {
    EXPECT_FALSE(file_exists(wal_stripe_path(path, 1)));
  }
}

TEST_P(WalModes, AppendAfterCloseIsRefusedAndCloseTwiceSucceeds) {
  common::TempDir dir;
  auto wal = Wal::open(dir.sub("wal-0.log"), GetParam(), Duration{});
  ASSERT_TRUE(wal.has_value());
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  (*wal)->set_sync_counter(counter);
  ASSERT_TRUE((*wal)->close().has_value());
  EXPECT_EQ(counter->load(), (*wal)->stripe_count());  // close syncs every stripe, in every mode
  ASSERT_TRUE((*wal)->close().has_value());
  std::vector<RecordRef> batch{put("a", "b", 1)};
  auto r = (*wal)->append_batch(batch);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::InvalidDb);
  if (GetParam() != SyncMode::Full) {
    EXPECT_EQ(r.error().display(), "invalid database: wal closed");
  }
}

// A commit whose payload a frame header cannot state is refused before anything is written (a
// length cut to 32 bits would make the replay drop it and every frame behind it), and the log
// goes on taking commits.
TEST_P(WalModes, ACommitLongerThanAFrameHoldsIsRefusedAndTheLogGoesOn) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  // Address space only: the refusal reads the records' sizes, never their bytes.
  const size_t huge = size_t{1} << 32;
  void* span = ::mmap(nullptr, huge, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(span, MAP_FAILED);
  const std::string_view value(static_cast<const char*>(span), huge);
  {
    auto wal = Wal::open(path, GetParam(), Duration{});
    ASSERT_TRUE(wal.has_value());
    std::vector<RecordRef> big{put("a", "1", 1), put("b", value, 2)};
    auto r = (*wal)->append_batch(big);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulmError::Kind::TooLarge);
    EXPECT_EQ(r.error().display(),
              fmt::format("too large: commit of {} bytes is longer than the 4294967295 bytes one "
                          "log frame holds",
                          frame_payload_len(big)));
    std::vector<RecordRef> small{put("c", "3", 3)};
    ASSERT_TRUE((*wal)->append_batch(small).has_value());
    ASSERT_TRUE((*wal)->close().has_value());
  }
  ::munmap(span, huge);
  const Replayed got = replay_all(path);
  ASSERT_EQ(got.frames.size(), 1u);
  ASSERT_EQ(got.frames[0].size(), 1u);
  EXPECT_EQ(got.frames[0][0].key, "c");
  EXPECT_TRUE(got.stats.stops.empty());
}

INSTANTIATE_TEST_SUITE_P(, WalModes,
                         ::testing::Values(SyncMode::None, SyncMode::Full, SyncMode::Interval),
                         [](const auto& info) { return std::string(sync_mode_name(info.param)); });

TEST(WalWrite, FullModeCountsOneSyncPerGroupAndReportsTheRange) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  auto wal = Wal::open(path, SyncMode::Full, Duration{});
  ASSERT_TRUE(wal.has_value());
  auto counter = std::make_shared<std::atomic<uint64_t>>(0);
  (*wal)->set_sync_counter(counter);
  std::vector<RecordRef> b1{put("a", "1", 1)};
  auto l1 = (*wal)->append_batch(b1);
  ASSERT_TRUE(l1.has_value());
  std::vector<RecordRef> b2{put("bb", "22", 2), put("c", "", 3)};
  auto l2 = (*wal)->append_batch(b2);
  ASSERT_TRUE(l2.has_value());
  EXPECT_EQ(counter->load(), 2u);
  EXPECT_EQ(*l1, (FrameLocation{0, 0, encode_frame(b1).size()}));
  EXPECT_EQ(*l2, (FrameLocation{0, l1->length, encode_frame(b2).size()}));
  expect_frames_then_zeros(path, encode_frame(b1) + encode_frame(b2));
  // Closed, the log ends at its last frame.
  ASSERT_TRUE((*wal)->close().has_value());
  EXPECT_EQ(read_file(path), encode_frame(b1) + encode_frame(b2));
}

TEST(WalWrite, ReopenedLogAppendsAfterItsContent) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  for (uint64_t s = 1; s <= 2; ++s) {
    auto wal = Wal::open(path, SyncMode::Full, Duration{});
    ASSERT_TRUE(wal.has_value());
    std::vector<RecordRef> b{put("a", "1", s)};
    ASSERT_TRUE((*wal)->append_batch(b).has_value());
  }
  EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1, 2}));
}

// A log opened again goes on right after its last whole frame: zeros left ahead of the frames
// and a torn frame are written over, so no new frame sits behind them where replay cannot reach
// it. Behind damage, everything is kept as it is.
TEST(WalWrite, ReopenedLogGoesOnAfterItsLastWholeFrame) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  const auto& [good, f3, f4, f4_record_header, damaged] = TailFrames{};
  const std::vector<RecordRef> next{put("n", "9", 9)};
  struct Case {
    const char* name;
    std::string tail;  // after `good`
    std::vector<uint64_t> seqs;
    std::string file;  // after one more frame and a close
  };
  const Case cases[] = {
      {"nothing", "", {1, 2, 9}, good + encode_frame(next)},
      {"zeros", std::string(5000, '\0'), {1, 2, 9}, good + encode_frame(next)},
      {"a torn frame, then zeros",
       f3.substr(0, 30) + std::string(5000, '\0'),
       {1, 2, 9},
       good + encode_frame(next)},
      {"a torn frame at the end", f3.substr(0, 30), {1, 2, 9}, good + encode_frame(next)},
      {"damage, a frame, zeros",
       damaged + f4 + std::string(100, '\0'),
       {1, 2},
       good + damaged + f4 + std::string(100, '\0') + encode_frame(next)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, good + c.tail);
    auto wal = Wal::open(path, SyncMode::Full, Duration{});
    ASSERT_TRUE(wal.has_value()) << wal.error().display();
    ASSERT_TRUE((*wal)->append_batch(next).has_value());
    ASSERT_TRUE((*wal)->close().has_value());
    EXPECT_EQ(read_file(path), c.file);
    EXPECT_EQ(seqs_of(replay_all(path)), c.seqs);
  }
}

// A torn tail with whole frames behind it is cut off only where a power loss explains it: a sector
// of zeros before the frames behind, which were then never synced (so a damaged frame there is
// cut off too, since replay would never reach a new frame behind them). Otherwise the frames
// behind hold commits logged after the torn one, and the open fails as the database's does,
// leaving the file as it was.
TEST(WalWrite, ReopenedLogDoesNotCutWholeFramesBehindATornTail) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  const auto& [good, f3, f4, f4_record_header, damaged] = TailFrames{};
  const std::vector<RecordRef> next{put("n", "9", 9)};
  std::string huge = f3;
  huge[3] = '\x7f';
  const auto zeros = [](size_t n) { return std::string(n, '\0'); };
  struct Case {
    const char* name;
    std::string tail;  // after `good`
    bool refused;
  };
  const Case cases[] = {
      {"a length past the end, then a good frame", huge + f4, true},
      {"a length past the end, then a frame whose header reads as a record",
       huge + f4_record_header, true},
      {"a frame's length of zeros, then a good frame", zeros(64) + f4, true},
      {"a length past the end, a lost sector, then a good frame", huge + zeros(1000) + f4, false},
      {"a lost sector, then a good frame", zeros(1000) + f4, false},
      // Frames behind a lost sector are never replayed, nor would new frames behind them be.
      {"a damaged frame, a lost sector, then a good frame", damaged + zeros(1000) + f4, false},
      {"a damaged frame, a lost sector, then bytes that are no frame",
       damaged + zeros(1000) + "xyz", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(path, good + c.tail);
    auto wal = Wal::open(path, SyncMode::Full, Duration{});
    if (c.refused) {
      ASSERT_FALSE(wal.has_value());
      EXPECT_EQ(wal.error().kind(), TulmError::Kind::Corruption);
      EXPECT_NE(wal.error().display().find(
                    fmt::format("{}: damaged log frame at offset {},", path, good.size())),
                std::string::npos)
          << wal.error().display();
      EXPECT_EQ(read_file(path), good + c.tail);
      continue;
    }
    ASSERT_TRUE(wal.has_value()) << wal.error().display();
    ASSERT_TRUE((*wal)->append_batch(next).has_value());
    ASSERT_TRUE((*wal)->close().has_value());
    EXPECT_EQ(read_file(path), good + encode_frame(next));
    EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1, 2, 9}));
  }
}

// Full mode's in-place frames reach the file the same way whichever way the file layer makes
// them durable: the POSIX file's direct block writes leave the bytes a file layer's write and
// sync leave, live (frames, then the reserve's zeros) and after a close, across a reopen that
// goes on in the middle of a block and across frames that straddle blocks or outgrow the reserve.
TEST(WalWrite, InPlaceFramesAreTheSameBytesOnEveryFileLayer) {
  // Value sizes of successive commits; 0 closes the log and opens it again.
  const std::vector<size_t> script = {10,  100,   3000, 5000, 200,  0,     150, 4096,
                                      100, 20000, 0,    1,    9000, 70000, 300, 60};
  struct Layer {
    const char* name;
    std::shared_ptr<FileOps> ops;
  };
  const std::vector<Layer> layers = {{"posix", posix_file_ops()},
                                     {"file layer", std::make_shared<FaultFileOps>()}};
  common::TempDir dir;
  std::vector<std::string> live, closed;
  for (const auto& layer : layers) {
    SCOPED_TRACE(layer.name);
    const std::string path = dir.sub(fmt::format("{}.log", live.size()));
    auto wal = Wal::open(path, SyncMode::Full, Duration{}, layer.ops);
    ASSERT_TRUE(wal.has_value());
    uint64_t seq = 0;
    std::string frames;
    for (size_t n : script) {
      if (n == 0) {
        ASSERT_TRUE((*wal)->close().has_value());
        wal = Wal::open(path, SyncMode::Full, Duration{}, layer.ops);
        ASSERT_TRUE(wal.has_value());
        continue;
      }
      const std::string key = fmt::format("k{}", ++seq);
      const std::string value(n, static_cast<char>('a' + seq % 26));
      const std::vector<RecordRef> b{put(key, value, seq)};
      auto at = (*wal)->append_batch(b);
      ASSERT_TRUE(at.has_value());
      EXPECT_EQ(at->offset, frames.size());
      frames += encode_frame(b);
    }
    expect_frames_then_zeros(path, frames);
    live.push_back(read_file(path));
    ASSERT_TRUE((*wal)->close().has_value());
    closed.push_back(read_file(path));
    EXPECT_EQ(closed.back(), frames);
    auto r = replay_all(path);
    EXPECT_EQ(r.frames.size(), seq);
    EXPECT_TRUE(r.stats.stops.empty());
  }
  EXPECT_TRUE(live[0] == live[1]);
  EXPECT_TRUE(closed[0] == closed[1]);
}

TEST(WalWrite, RemoveWalFilesDeletesEveryStripe) {
  common::TempDir dir;
  for (SyncMode mode : {SyncMode::Full, SyncMode::None}) {
    const std::string path = dir.sub("wal-1.log");
    {
      auto wal = Wal::open(path, mode, Duration{});
      ASSERT_TRUE(wal.has_value());
    }
    remove_wal_files(path);
    for (size_t i = 0; i < kWalMaxStripes; ++i) EXPECT_FALSE(file_exists(wal_stripe_path(path, i)));
  }
}

TEST(WalWrite, IntervalThreadSyncsOnlyAfterWrites) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  auto named = [] {
    int n = 0;
    for (const auto& t : common::named_threads()) n += t.name == "tulm-wal-sync";
    return n;
  };
  const int before = named();
  auto wal = Wal::open(dir.sub("wal-0.log"), SyncMode::Interval, Duration::from_millis(2), ops);
  ASSERT_TRUE(wal.has_value());
  // Opening syncs the directory; the syncs counted below are the thread's.
  const uint64_t at_open = ops->syncs();
  // The thread registers its name once it runs.
  for (auto until = std::chrono::steady_clock::now() + 10s;
       named() == before && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(named(), before + 1);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ops->syncs(), at_open);  // nothing written, nothing synced
  std::vector<RecordRef> b{put("a", "1", 1)};
  ASSERT_TRUE((*wal)->append_batch(b).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ops->syncs() - at_open < kWalMaxStripes && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ops->syncs() - at_open, kWalMaxStripes);  // one pass over the four stripes
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(ops->syncs() - at_open, kWalMaxStripes);
  ASSERT_TRUE((*wal)->close().has_value());
  EXPECT_EQ(named(), before);
}

TEST(WalWrite, ZeroIntervalMeansTheDefaultPeriod) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  const auto opened_at = std::chrono::steady_clock::now();
  auto wal = Wal::open(dir.sub("wal-0.log"), SyncMode::Interval, Duration{}, ops);
  ASSERT_TRUE(wal.has_value());
  const uint64_t at_open = ops->syncs();  // the directory's
  std::vector<RecordRef> b{put("a", "1", 1)};
  ASSERT_TRUE((*wal)->append_batch(b).has_value());
  const auto deadline = opened_at + 10s;
  while (ops->syncs() == at_open && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_GT(ops->syncs(), at_open);
  EXPECT_GE(std::chrono::steady_clock::now() - opened_at, 128ms);
}

// While a sync of stripe 0 is held in `ops`, a commit of frame b (sequence 2) from another
// thread on that stripe goes through without waiting for it; the sync is then released.
void expect_commit_beside_held_sync(Wal& wal, testutil::HeldSyncs& ops, std::string_view sync) {
  auto second = std::async(std::launch::async, [&] {
    const WalStripePin same(0);
    std::vector<RecordRef> b{put("b", "2", 2)};
    return wal.append_batch(b).has_value();
  });
  const bool went_on = second.wait_for(10s) == std::future_status::ready;
  ops.release();
  EXPECT_TRUE(went_on) << "the commit waited for the " << sync;
  EXPECT_TRUE(second.get());
}

// The periodic sync does not hold up the stripe's writers while the disk flushes: a commit made
// while it waits is written at once, and the next pass makes it durable.
TEST(WalWrite, IntervalSyncLetsTheStripesWritersGoOnAndSyncsTheirFramesNext) {
  common::TempDir dir;
  auto fault = std::make_shared<FaultFileOps>();
  auto ops = std::make_shared<testutil::HeldSyncs>(fault);
  const std::string path = dir.sub("wal-0.log");
  auto wal = Wal::open(path, SyncMode::Interval, Duration::from_millis(2), ops);
  ASSERT_TRUE(wal.has_value());
  const uint64_t at_open = fault->syncs();  // the directory's
  const WalStripePin pin(0);  // the stripe the sync thread takes first
  ops->hold();
  std::vector<RecordRef> a{put("a", "1", 1)};
  ASSERT_TRUE((*wal)->append_batch(a).has_value());
  ASSERT_TRUE(ops->wait_reached(10s));

  expect_commit_beside_held_sync(**wal, *ops, "periodic sync");

  // The held pass, then the one the second frame asked for.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (fault->syncs() - at_open < 2 * kWalMaxStripes &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_GE(fault->syncs() - at_open, 2 * kWalMaxStripes);
  fault->crash();
  EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1, 2}));
}

// An explicit sync in the striped modes does not hold up the stripe's writers either, and makes
// durable what was appended before it was called, not what is appended while it runs.
TEST(WalWrite, ExplicitSyncLetsTheStripesWritersGoOnAndCoversTheFramesBeforeIt) {
  for (SyncMode mode : {SyncMode::None, SyncMode::Interval}) {
    SCOPED_TRACE(std::string(sync_mode_name(mode)));
    common::TempDir dir;
    // Held under the fault layer: the sync has begun there when the second frame is written.
    auto ops = std::make_shared<testutil::HeldSyncs>();
    auto fault = std::make_shared<FaultFileOps>(ops);
    const std::string path = dir.sub("wal-0.log");
    auto wal = Wal::open(path, mode, Duration::from_secs(3600), fault);
    ASSERT_TRUE(wal.has_value());
    const WalStripePin pin(0);  // the stripe the sync takes first
    std::vector<RecordRef> a{put("a", "1", 1)};
    ASSERT_TRUE((*wal)->append_batch(a).has_value());
    ops->hold();
    auto synced = std::async(std::launch::async, [&] { return (*wal)->sync().has_value(); });
    ASSERT_TRUE(ops->wait_reached(10s));

    expect_commit_beside_held_sync(**wal, *ops, "explicit sync");
    EXPECT_TRUE(synced.get());
    fault->crash();
    EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1}));
  }
}

// A close that comes while a sync runs beside the writers waits for it rather than closing the
// file under it, then syncs and closes every stripe as usual.
TEST(WalWrite, CloseWaitsForASyncMadeBesideTheWriters) {
  struct Case {
    const char* name;
    SyncMode mode;
    bool explicit_sync;  // else the interval thread's
  };
  for (const Case& c : {Case{"explicit sync", SyncMode::None, true},
                        Case{"interval sync", SyncMode::Interval, false}}) {
    SCOPED_TRACE(c.name);
    common::TempDir dir;
    auto fault = std::make_shared<FaultFileOps>();
    auto ops = std::make_shared<testutil::HeldSyncs>(fault);
    const std::string path = dir.sub("wal-0.log");
    auto wal = Wal::open(path, c.mode, Duration::from_millis(2), ops);
    ASSERT_TRUE(wal.has_value());
    const WalStripePin pin(0);
    ops->hold();
    std::vector<RecordRef> a{put("a", "1", 1)};
    ASSERT_TRUE((*wal)->append_batch(a).has_value());
    std::future<bool> synced;
    if (c.explicit_sync) {
      synced = std::async(std::launch::async, [&] { return (*wal)->sync().has_value(); });
    }
    ASSERT_TRUE(ops->wait_reached(10s));

    auto closed = std::async(std::launch::async, [&] { return (*wal)->close().has_value(); });
    const bool closed_under_sync = closed.wait_for(50ms) == std::future_status::ready;
    ops->release();
    EXPECT_FALSE(closed_under_sync) << "the close did not wait for the sync";
    EXPECT_TRUE(closed.get());
    if (synced.valid()) {
      EXPECT_TRUE(synced.get());
    }
    fault->crash();
    EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1}));
  }
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST(WalFault, FailedGroupSyncPoisonsAndTheFailedCommitsDoNotComeBack) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  const std::string path = dir.sub("wal-0.log");
  auto wal = Wal::open(path, SyncMode::Full, Duration{}, ops);
  ASSERT_TRUE(wal.has_value());
  auto poison = std::make_shared<Poison>();
  (*wal)->set_poison(poison);
  std::vector<RecordRef> ok{put("a", "1", 1)};
  ASSERT_TRUE((*wal)->append_batch(ok).has_value());

  ops->fail_syncs("wal-0.log");
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  std::atomic<int> io_errors{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string key = "t" + std::to_string(t);
      std::vector<RecordRef> b{put(key, "v", 10 + static_cast<uint64_t>(t))};
      auto r = (*wal)->append_batch(b);
      if (!r && (r.error().kind() == TulmError::Kind::Io ||
                 r.error().kind() == TulmError::Kind::Poisoned)) {
        io_errors.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(io_errors.load(), kThreads);  // the failed group, then the poison, refuse every one
  auto check = poison->check();
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(check.error().display().starts_with(
      "poisoned (fail-stop after durability failure): wal group-commit fsync failed: "))
      << check.error().display();

  std::vector<RecordRef> later{put("b", "2", 20)};
  auto r = (*wal)->append_batch(later);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Poisoned);
  (void)(*wal)->close();

  // After a restart only the acknowledged commit is there, whether or not the machine went down.
  EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1}));
  ops->crash();
  EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1}));
}

// A failed explicit sync is Io and poisons, in every mode, and vouches for nothing: a power loss
// then takes the frames that only it was to make durable.
TEST(WalFault, FailedExplicitSyncPoisonsAndMakesNothingDurable) {
  struct Case {
    SyncMode mode;
    std::vector<uint64_t> after_crash;  // Full mode synced the frame as it was committed
  };
  for (const Case& c : {Case{SyncMode::None, {}}, Case{SyncMode::Interval, {}},
                        Case{SyncMode::Full, {1}}}) {
    SCOPED_TRACE(std::string(sync_mode_name(c.mode)));
    common::TempDir dir;
    auto ops = std::make_shared<FaultFileOps>();
    const std::string path = dir.sub("wal-0.log");
    auto wal = Wal::open(path, c.mode, Duration::from_secs(3600), ops);
    ASSERT_TRUE(wal.has_value());
    auto poison = std::make_shared<Poison>();
    (*wal)->set_poison(poison);
    const WalStripePin pin(0);
    std::vector<RecordRef> b{put("a", "1", 1)};
    ASSERT_TRUE((*wal)->append_batch(b).has_value());
    ops->fail_syncs("wal-0.log");
    auto r = (*wal)->sync();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
    auto check = poison->check();
    ASSERT_FALSE(check.has_value());
    EXPECT_TRUE(check.error().text().starts_with("wal fsync failed: ")) << check.error().text();
    auto again = (*wal)->append_batch(b);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), TulmError::Kind::Poisoned);
    ops->crash();
    EXPECT_EQ(seqs_of(replay_all(path)), c.after_crash);
  }
}

TEST(WalFault, IntervalSyncFailurePoisonsAndTheThreadGoesOn) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  auto wal = Wal::open(dir.sub("wal-0.log"), SyncMode::Interval, Duration::from_millis(2), ops);
  ASSERT_TRUE(wal.has_value());
  const uint64_t at_open = ops->syncs();  // the directory's
  auto poison = std::make_shared<Poison>();
  (*wal)->set_poison(poison);
  ops->fail_syncs("wal-0.log");
  std::vector<RecordRef> b{put("a", "1", 1)};
  ASSERT_TRUE((*wal)->append_batch(b).has_value());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!poison->is_poisoned() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  auto check = poison->check();
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(check.error().text().starts_with("wal interval fsync failed: "))
      << check.error().text();
  // The other three stripes were still synced in that pass.
  while (ops->syncs() - at_open < kWalMaxStripes - 1 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_EQ(ops->syncs() - at_open, kWalMaxStripes - 1);
  auto r = (*wal)->append_batch(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Poisoned);
  EXPECT_TRUE((*wal)->close().has_value());  // the thread is still there to be stopped
}

// File operations whose writes, appends and in-place writes alike, go through `on_write` (the
// file, where the data goes, the data), so a test can tear, fail or throw a write of a live log.
class WriteHookOps final : public ForwardingFileOps {
 public:
  using Hook = std::function<Status(WritableFile& file, uint64_t offset, std::string_view data)>;
  explicit WriteHookOps(Hook on_write, std::shared_ptr<FileOps> base = posix_file_ops())
      : ForwardingFileOps(std::move(base)), on_write_(std::move(on_write)) {}

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& p, WriteMode m) override {
    auto f = base()->open_write(p, m);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<File>(std::move(*f), this));
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, WriteHookOps* ops)
        : ForwardingWritableFile(std::move(f)), ops_(ops) {}
    Status append(std::string_view d) override { return ops_->on_write_(file(), size(), d); }
    Status write_at(uint64_t offset, std::string_view d) override {
      return ops_->on_write_(file(), offset, d);
    }

   private:
    WriteHookOps* ops_;
  };

  Hook on_write_;
};

// The next write (after `tear_next` is set) writes only the first half of its data, then fails:
// a torn frame in the middle of a live log, as a full disk leaves it.
struct HalfWrite {
  std::atomic<int> tear_next{0};
  std::shared_ptr<WriteHookOps> ops() {
    return std::make_shared<WriteHookOps>(
        [this](WritableFile& f, uint64_t at, std::string_view d) -> Status {
          if (tear_next.exchange(0) == 0) return f.write_at(at, d);
          (void)f.write_at(at, d.substr(0, d.size() / 2));
          return std::unexpected(TulmError::io_errno(ENOSPC, f.path()));
        });
  }
};

TEST(WalFault, FailedWriteLeavesNoTornFrameBeforeLaterCommits) {
  for (SyncMode mode : {SyncMode::None, SyncMode::Full}) {
    SCOPED_TRACE(sync_mode_name(mode));
    common::TempDir dir;
    HalfWrite half;
    const std::string path = dir.sub("wal-0.log");
    auto wal = Wal::open(path, mode, Duration{}, half.ops());
    ASSERT_TRUE(wal.has_value());
    auto poison = std::make_shared<Poison>();
    (*wal)->set_poison(poison);
    const std::string big(100, 'x');
    std::vector<RecordRef> b1{put("a", "1", 1)}, b2{put("b", big, 2)}, b3{put("c", "3", 3)};
    ASSERT_TRUE((*wal)->append_batch(b1).has_value());
    half.tear_next = 1;
    auto failed = (*wal)->append_batch(b2);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().kind(), TulmError::Kind::Io);
    EXPECT_FALSE(poison->is_poisoned());  // the file was cut back: nothing to stop for
    ASSERT_TRUE((*wal)->append_batch(b3).has_value());
    ASSERT_TRUE((*wal)->close().has_value());
    auto r = replay_all(path);
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{1, 3}));  // the failed commit is gone, 3 stays
    EXPECT_TRUE(r.stats.stops.empty());
  }
}

TEST(WalFault, WriteThatCannotBeUndonePoisonsAndBlocksTheStripe) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  const std::string path = dir.sub("wal-0.log");
  auto wal = Wal::open(path, SyncMode::Full, Duration{}, ops);
  ASSERT_TRUE(wal.has_value());
  auto poison = std::make_shared<Poison>();
  (*wal)->set_poison(poison);
  ops->crash();  // every later call on the open file fails, the cut included
  std::vector<RecordRef> b{put("a", "1", 1)};
  auto r = (*wal)->append_batch(b);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
  auto check = poison->check();
  ASSERT_FALSE(check.has_value());
  EXPECT_TRUE(check.error().text().starts_with("wal write failed and could not be undone: "));
  auto again = (*wal)->append_batch(b);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), TulmError::Kind::Poisoned);
}

TEST(WalFault, OpenFailureIsIo) {
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");
  ASSERT_EQ(::mkdir(wal_stripe_path(path, 2).c_str(), 0777), 0);
  auto wal = Wal::open(path, SyncMode::None, Duration{});
  ASSERT_FALSE(wal.has_value());
  EXPECT_EQ(wal.error().kind(), TulmError::Kind::Io);
}

// Writes throw (as an allocation failure would) while `throws` is above zero, counting it down.
struct ThrowingWrites {
  std::atomic<int> throws{0};
  std::shared_ptr<WriteHookOps> ops(std::shared_ptr<FileOps> base) {
    return std::make_shared<WriteHookOps>(
        [this](WritableFile& f, uint64_t at, std::string_view d) -> Status {
          int n = throws.load();
          while (n > 0 && !throws.compare_exchange_weak(n, n - 1)) {
          }
          if (n > 0) throw std::runtime_error("write threw");
          return f.write_at(at, d);
        },
        std::move(base));
  }
};

// Many committers at once in Full mode, with a failure injected into the groups: each commit
// acknowledged is durable at a power loss right after, no failed commit comes back, and the log
// holds the acknowledged frames exactly where their locations say, each thread's in its order.
TEST(WalCrash, ConcurrentGroupCommitsStayDurableAndOrderedUnderFaults) {
  // Throws: the group's leader throws out of its write. The lead must still pass on, or every
  // later commit would wait for ever.
  enum class Fault { None, Writes, Syncs, Throws };
  for (Fault fault : {Fault::None, Fault::Writes, Fault::Syncs, Fault::Throws}) {
    SCOPED_TRACE(static_cast<int>(fault));
    common::TempDir dir;
    auto ops = std::make_shared<FaultFileOps>();
    ThrowingWrites throwing;
    const std::string path = dir.sub("wal-0.log");
    auto wal = Wal::open(path, SyncMode::Full, Duration{}, throwing.ops(ops));
    ASSERT_TRUE(wal.has_value());
    auto poison = std::make_shared<Poison>();
    (*wal)->set_poison(poison);

    constexpr int kThreads = 8, kPer = 40;
    struct Ack {
      uint64_t seq;
      FrameLocation loc;
    };
    std::vector<std::vector<Ack>> acks(kThreads);
    std::atomic<int> failed{0};
    std::atomic<int> done{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kPer; ++i) {
          const uint64_t seq = static_cast<uint64_t>(t * kPer + i + 1);
          const std::string key = "k" + std::to_string(seq);
          // The record only points at its key and value: both live until the append returns.
          const std::string value(seq % 50, 'v');
          std::vector<RecordRef> b{put(key, value, seq)};
          try {
            auto r = (*wal)->append_batch(b);
            if (r) {
              acks[t].push_back(Ack{seq, *r});
            } else {
              failed.fetch_add(1);
            }
          } catch (const std::runtime_error&) {
            failed.fetch_add(1);
          }
          // The fault strikes groups in the middle of the run, not the first ones.
          if (done.fetch_add(1) == kThreads * kPer / 3) {
            if (fault == Fault::Writes) ops->fail_writes("wal-0.log", 3);
            if (fault == Fault::Syncs) ops->fail_syncs("wal-0.log", 1);
            if (fault == Fault::Throws) throwing.throws = 3;
          }
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failed.load() > 0, fault != Fault::None) << failed.load();
    // Write failures are cut back and do not stop the log; a failed sync does.
    EXPECT_EQ(poison->is_poisoned(), fault == Fault::Syncs);

    std::vector<Ack> all;
    for (const auto& a : acks) all.insert(all.end(), a.begin(), a.end());
    std::sort(all.begin(), all.end(),
              [](const Ack& a, const Ack& b) { return a.loc.offset < b.loc.offset; });
    ops->crash();
    auto r = replay_all(path);
    EXPECT_TRUE(r.stats.stops.empty());
    ASSERT_EQ(r.frames.size(), all.size());
    uint64_t off = 0;
    for (size_t i = 0; i < all.size(); ++i) {
      ASSERT_EQ(r.frames[i].size(), 1u);
      EXPECT_EQ(r.frames[i][0].seq, all[i].seq) << "frame " << i;
      EXPECT_EQ(all[i].loc.stripe, 0u);
      EXPECT_EQ(all[i].loc.offset, off) << "frame " << i;
      off += all[i].loc.length;
    }
    const std::string bytes = read_file(path);
    ASSERT_GE(bytes.size(), off);
    EXPECT_EQ(bytes.find_first_not_of('\0', off), std::string::npos);
    for (const auto& a : acks) {
      for (size_t i = 1; i < a.size(); ++i) EXPECT_LT(a[i - 1].loc.offset, a[i].loc.offset);
    }
  }
}

TEST(WalCrash, UnsyncedFramesMayVanishButReplayStaysWhole) {
  common::TempDir dir;
  auto ops = std::make_shared<FaultFileOps>();
  const std::string full = dir.sub("full.log"), none = dir.sub("none.log");
  auto wf = Wal::open(full, SyncMode::Full, Duration{}, ops);
  auto wn = Wal::open(none, SyncMode::None, Duration{}, ops);
  ASSERT_TRUE(wf.has_value() && wn.has_value());
  for (uint64_t s = 1; s <= 5; ++s) {
    std::vector<RecordRef> b{put("k", "v", s)};
    ASSERT_TRUE((*wf)->append_batch(b).has_value());
    ASSERT_TRUE((*wn)->append_batch(b).has_value());
  }
  ops->crash();
  EXPECT_EQ(seqs_of(replay_all(full)), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_TRUE(replay_all(none).frames.empty());
}

// An explicit sync makes what came before it durable in the modes that do not sync each commit;
// what follows it stays as exposed as before.
TEST(WalCrash, ExplicitSyncMakesEarlierFramesDurableInEveryMode) {
  for (SyncMode mode : {SyncMode::None, SyncMode::Interval}) {
    SCOPED_TRACE(std::string(sync_mode_name(mode)));
    common::TempDir dir;
    auto ops = std::make_shared<FaultFileOps>();
    const std::string path = dir.sub("w.log");
    auto w = Wal::open(path, mode, Duration::from_secs(3600), ops);
    ASSERT_TRUE(w.has_value());
    for (uint64_t s = 1; s <= 3; ++s) {
      std::vector<RecordRef> b{put("k", "v", s)};
      ASSERT_TRUE((*w)->append_batch(b).has_value());
    }
    ASSERT_TRUE((*w)->sync().has_value());
    std::vector<RecordRef> later{put("k", "v", 4)};
    ASSERT_TRUE((*w)->append_batch(later).has_value());
    ops->crash();
    EXPECT_EQ(seqs_of(replay_all(path)), (std::vector<uint64_t>{1, 2, 3}));
  }
}

// A power loss between a commit's in-place write and its sync: every acknowledged commit stays,
// the lost one is gone (its frame undone or torn), and the log opened again goes on after the
// acknowledged frames.
TEST(WalCrash, PowerLossBeforeAnInPlaceFrameIsSyncedKeepsEveryAcknowledgedFrame) {
  struct Case {
    const char* name;
    FaultFileOps::LostOverwrite lost;
    size_t value_len;  // of the lost frame
    bool torn;         // replay meets what is left of it
  };
  const Case cases[] = {
      {"undone", FaultFileOps::LostOverwrite::Undo, 20, false},
      {"torn", FaultFileOps::LostOverwrite::Tear, 20, true},
      {"undone, over several pages", FaultFileOps::LostOverwrite::Undo, 10000, false},
      {"torn, over several pages", FaultFileOps::LostOverwrite::Tear, 10000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir;
    auto ops = std::make_shared<FaultFileOps>();
    const std::string path = dir.sub("wal-0.log");
    auto wal = Wal::open(path, SyncMode::Full, Duration{}, ops);
    ASSERT_TRUE(wal.has_value());
    uint64_t acked_end = 0;
    for (uint64_t s = 1; s <= 3; ++s) {
      std::vector<RecordRef> b{put("k", "v", s)};
      auto loc = (*wal)->append_batch(b);
      ASSERT_TRUE(loc.has_value());
      acked_end = loc->offset + loc->length;
    }
    ops->crash_at_sync("wal-0.log", 1, c.lost);
    const std::string value(c.value_len, 'x');
    std::vector<RecordRef> lost{put("k", value, 4)};
    ASSERT_FALSE((*wal)->append_batch(lost).has_value());
    wal->reset();

    auto r = replay_all(path);
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{1, 2, 3}));
    if (c.torn) {
      ASSERT_EQ(r.stats.stops.size(), 1u);
      EXPECT_EQ(r.stats.stops[0].reason, ReplayStopReason::TornTail);
      EXPECT_EQ(r.stats.stops[0].offset, acked_end);
    } else {
      EXPECT_TRUE(r.stats.stops.empty());
    }
    auto again = Wal::open(path, SyncMode::Full, Duration{});
    ASSERT_TRUE(again.has_value());
    std::vector<RecordRef> next{put("k", "v", 5)};
    auto loc = (*again)->append_batch(next);
    ASSERT_TRUE(loc.has_value());
    EXPECT_EQ(loc->offset, acked_end);
    ASSERT_TRUE((*again)->close().has_value());
    r = replay_all(path);
    EXPECT_EQ(seqs_of(r), (std::vector<uint64_t>{1, 2, 3, 5}));
    EXPECT_TRUE(r.stats.stops.empty());
  }
}

// ---------------------------------------------------------------------------------------------
// Mutated logs never crash replay, and what it hands over is always a prefix of what was written.

TEST(WalFuzz, MutatedLogsReplayAPrefix) {
  const char* env = std::getenv("KELVARIN_FUZZ_ITERS");
  const int iters = env ? std::atoi(env) : 300;
  std::mt19937_64 rng(0x77616c);
  common::TempDir dir;
  const std::string path = dir.sub("wal-0.log");

  std::vector<std::vector<Record>> written;
  std::string good;
  for (uint64_t f = 0; f < 12; ++f) {
    std::vector<std::string> keys, values;
    std::vector<RecordRef> refs;
    const size_t n = 1 + rng() % 3;
    for (size_t i = 0; i < n; ++i) {
      keys.push_back("key" + std::to_string(rng() % 1000));
      values.push_back(std::string(rng() % 40, 'v'));
    }
    std::vector<Record> recs;
    for (size_t i = 0; i < n; ++i) {
      const uint64_t seq = f * 10 + i + 1;
      const int64_t exp = (rng() % 2) ? static_cast<int64_t>(rng()) : 0;
      refs.push_back(RecordRef{keys[i], values[i], seq, exp, static_cast<uint8_t>(rng() % 2),
                               static_cast<uint8_t>(rng() % 2)});
      recs.push_back(
          Record{keys[i], values[i], seq, exp, refs.back().tombstone != 0, refs.back().aux != 0});
    }
    good += encode_frame(refs);
    written.push_back(recs);
  }

  for (int i = 0; i < iters; ++i) {
    std::string b = good;
    const int edits = 1 + static_cast<int>(rng() % 3);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          b[rng() % b.size()] ^= static_cast<char>(1 + rng() % 255);
          break;
        case 1:
          b.resize(rng() % b.size());
          break;
        default:
          b.insert(b.begin() + static_cast<long>(rng() % (b.size() + 1)), static_cast<char>(rng()));
      }
      if (b.empty()) break;
    }
    write_file(path, b);
    auto r = replay_all(path);
    ASSERT_LE(r.frames.size(), written.size());
    for (size_t f = 0; f < r.frames.size(); ++f) ASSERT_EQ(r.frames[f], written[f]) << i;
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
