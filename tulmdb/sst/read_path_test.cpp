// The read path's buffer handling: value records and blocks are read with one pread each and
// unpacked in place, so records that end exactly at the end of a file, records cut short, and
// bytes after a framed block must all come out as they did with separate reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

#include "common/checksum.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/sst/block.h"
#include "tulmdb/sst/compress.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {
namespace {

using common::testutil::read_file;
using common::testutil::write_file;

// A value that compresses to about half: a repeated pattern, then pseudo-random bytes.
std::string half_compressible(size_t n, char seed) {
  std::string s;
  while (s.size() < n / 2) s += std::string("value-") + seed + "-0123456789;";
  s.resize(n / 2);
  uint32_t x = static_cast<uint8_t>(seed) * 2654435761u + 1;
  while (s.size() < n) {
    x = x * 1664525u + 1013904223u;
    s.push_back(static_cast<char>(x >> 24));
  }
  return s;
}

// Offset of the third value record of a file written with the header form.
size_t third_record(const std::string& vlog) {
  size_t off = 0;
  for (int i = 0; i < 2; ++i) {
    off += kValueRecordHeaderSize +
           common::get_le32(reinterpret_cast<const uint8_t*>(vlog.data() + off + 5));
  }
  return off;
}

class ReadPathTest : public testing::Test {
 protected:
  std::shared_ptr<FileCache> file_cache_ = std::make_shared<FileCache>(64);
  std::shared_ptr<Storage> storage_ = std::make_shared<LocalStorage>(file_cache_, false);
  common::TempDir dir_{"tulm-readpath"};
  uint64_t next_id_ = 1;

  // Keys "a", "b", "c", each with a value that goes to the vlog file; "c"'s record is the last.
  std::string write_three(const std::string& name, uint8_t codec) {
    const std::string path = dir_.sub(name);
    WriterOptions o;
    o.filter_enabled = false;
    o.default_codec = codec;
    auto w = Writer::create(path, o);
    EXPECT_TRUE(w) << w.error().display();
    for (const auto& [k, v] : values()) EXPECT_TRUE(w->add(k, v, 1, 0, false, false));
    EXPECT_TRUE(w->finish());
    return path;
  }
  static std::vector<std::pair<std::string, std::string>> values() {
    return {{"a", half_compressible(600, 'a')},
            {"b", half_compressible(1024, 'b')},
            {"c", half_compressible(3000, 'c')}};
  }

  std::shared_ptr<const Reader> open(const std::string& path) {
    // A fresh handle each time: the file may have been rewritten since the last open.
    file_cache_->evict(path);
    file_cache_->evict(vlog_path_for(path));
    auto r = Reader::open(path, storage_, std::make_shared<BlockCache>(1 << 20), next_id_++,
                          std::make_shared<Bytewise>());
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  }

  // A table holding only "c", its one value record in the legacy form (CRC-32, then the raw
  // bytes, footer flag bit 3 clear), so the record's offset stays 0.
  std::string write_legacy(const std::string& name) {
    const std::string path = dir_.sub(name);
    WriterOptions o;
    o.filter_enabled = false;
    auto w = Writer::create(path, o);
    EXPECT_TRUE(w) << w.error().display();
    const std::string v = values()[2].second;
    EXPECT_TRUE(w->add("c", v, 1, 0, false, false));
    EXPECT_TRUE(w->finish());
    std::string vlog;
    common::put_le32(vlog, common::crc32(v));
    vlog += v;
    write_file(vlog_path_for(path), vlog);
    std::string klog = read_file(path);
    klog[klog.size() - 16] = static_cast<char>(klog[klog.size() - 16] & ~kFooterValueHeader);
    write_file(path, klog);
    return path;
  }
};

TEST_F(ReadPathTest, LastRecordEndingAtEndOfFileReadsBack) {
  for (const uint8_t codec : {uint8_t{kCodecNone}, uint8_t{kCodecZstd}, uint8_t{kCodecLz4}}) {
    SCOPED_TRACE(int{codec});
    const std::string path = write_three(fmt::format("end-{}.klog", codec), codec);
    const std::string vlog = read_file(vlog_path_for(path));
    const size_t last = third_record(vlog);
    if (codec == kCodecNone) {
      EXPECT_EQ(vlog.size(), 3 * kValueRecordHeaderSize + 600 + 1024 + 3000);
    } else {
      // The last record is compressed, so shorter than header + value: a read of that many
      // bytes would run past the end of the file.
      EXPECT_EQ(vlog[last + 4], static_cast<char>(codec));
      EXPECT_LT(vlog.size() - last, kValueRecordHeaderSize + 3000);
    }
    auto r = open(path);
    ASSERT_TRUE(r);
    for (const auto& [k, v] : values()) {
      auto got = r->get_unfiltered(k, 1, 0);
      ASSERT_TRUE(got) << k << ": " << got.error().display();
      EXPECT_EQ(got->value, v) << k;
    }
    // Appending after existing bytes keeps them.
    SstIterator it(r);
    std::string out = "prefix";
    for (it.seek_to_first(); it.valid(); it.next()) ASSERT_TRUE(it.value_into(out));
    EXPECT_EQ(out, "prefix" + values()[0].second + values()[1].second + values()[2].second);
  }
}

TEST_F(ReadPathTest, ShortOrDamagedRecordIsCorruptionAndLeavesOutputAlone) {
  struct Case {
    const char* name;
    uint8_t codec;
    bool legacy;
    // Damage to the vlog file; `last` is the offset of the last record.
    void (*damage)(std::string& vlog, size_t last);
    std::string key;
  };
  const std::vector<Case> cases = {
      {"last record one byte short", kCodecNone, false,
       [](std::string& v, size_t) { v.pop_back(); }, "c"},
      {"only the header of the last record", kCodecNone, false,
       [](std::string& v, size_t last) { v.resize(last + kValueRecordHeaderSize); }, "c"},
      {"last record cut inside its header", kCodecNone, false,
       [](std::string& v, size_t last) { v.resize(last + 5); }, "c"},
      {"compressed last record one byte short", kCodecZstd, false,
       [](std::string& v, size_t) { v.pop_back(); }, "c"},
      {"compressed record claiming more than its value", kCodecZstd, false,
       [](std::string& v, size_t) {
         // The first record says its payload runs 700 bytes, past its 600-byte value but
         // inside the file.
         common::store_le32(v.data() + 5, 700);
       },
       "a"},
      {"legacy last record one byte short", kCodecNone, true,
       [](std::string& v, size_t) { v.pop_back(); }, "c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("short-{}.klog", next_id_);
    const std::string path = c.legacy ? write_legacy(name) : write_three(name, c.codec);
    std::string vlog = read_file(vlog_path_for(path));
    {
      auto r = open(path);
      ASSERT_TRUE(r);
      auto whole = r->get_unfiltered(c.key, 1, 0);
      ASSERT_TRUE(whole) << whole.error().display();
    }
    // The last record starts after the first two (the legacy table has only the one).
    const size_t last = c.legacy ? 0 : third_record(vlog);
    c.damage(vlog, last);
    write_file(vlog_path_for(path), vlog);
    auto r = open(path);
    ASSERT_TRUE(r);
    auto got = r->get_unfiltered(c.key, 1, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TulmError::Kind::Corruption);
    EXPECT_EQ(got.error().text(), "sst: corruption detected");

    SstIterator it(r);
    it.seek(c.key, 1);
    ASSERT_TRUE(it.valid());
    std::string out = "keep";
    auto s = it.value_into(out);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), TulmError::Kind::Corruption);
    EXPECT_EQ(out, "keep");
  }
}

// Offsets of the value records of a file written with the header form.
std::vector<size_t> record_offsets(const std::string& vlog) {
  std::vector<size_t> out;
  for (size_t off = 0; off + kValueRecordHeaderSize <= vlog.size();) {
    out.push_back(off);
    off += kValueRecordHeaderSize +
           common::get_le32(reinterpret_cast<const uint8_t*>(vlog.data() + off + 5));
  }
  return out;
}

// A point read that meets a damaged value record fails with Corruption, and keeps failing: the
// record is read straight into the buffer the cache would keep, and nothing of it may be cached.
// The other values of the table read back whole, through the cache, before and after.
TEST_F(ReadPathTest, DamagedValueRecordsFailEveryReadAndAreNeverCached) {
  struct Case {
    const char* name;
    uint8_t codec;
    bool legacy;
    // Damage to the record at `off` of the vlog file.
    void (*damage)(std::string& vlog, size_t off);
  };
  const std::vector<Case> cases = {
      {"a value byte flipped", kCodecNone, false,
       [](std::string& v, size_t off) { v[off + kValueRecordHeaderSize + 100] ^= 0x20; }},
      {"the last value byte flipped", kCodecNone, false,
       [](std::string& v, size_t off) { v[off + kValueRecordHeaderSize + 1023] ^= 0x01; }},
      {"the checksum flipped", kCodecNone, false, [](std::string& v, size_t off) { v[off] ^= 1; }},
      {"an unknown codec", kCodecNone, false, [](std::string& v, size_t off) { v[off + 4] = 9; }},
      {"a stored length other than the value's", kCodecNone, false,
       [](std::string& v, size_t off) { common::store_le32(v.data() + off + 5, 1000); }},
      {"a compressed byte flipped", kCodecZstd, false,
       [](std::string& v, size_t off) { v[off + kValueRecordHeaderSize + 20] ^= 0x40; }},
      {"a legacy value byte flipped", kCodecNone, true,
       [](std::string& v, size_t off) { v[off + kLegacyValueRecordHeaderSize + 7] ^= 0x10; }},
  };
  uint64_t id = 100;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("damaged-{}.klog", id);
    const std::string path = c.legacy ? write_legacy(name) : write_three(name, c.codec);
    std::string vlog = read_file(vlog_path_for(path));
    // "b" is the second record; the legacy table holds only "c", at offset 0.
    const std::string key = c.legacy ? "c" : "b";
    const size_t off = c.legacy ? 0 : record_offsets(vlog)[1];
    c.damage(vlog, off);
    write_file(vlog_path_for(path), vlog);
    file_cache_->evict(path);
    file_cache_->evict(vlog_path_for(path));
    auto cache = std::make_shared<BlockCache>(1 << 20);
    ++id;
    auto r = Reader::open(path, storage_, cache, id, std::make_shared<Bytewise>());
    ASSERT_TRUE(r) << r.error().display();
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto got = (*r)->get_unfiltered(key, 1, 0);
      ASSERT_FALSE(got) << "attempt " << attempt;
      EXPECT_EQ(got.error().kind(), TulmError::Kind::Corruption);
      EXPECT_EQ(got.error().text(), "sst: corruption detected");
      EXPECT_FALSE(cache->get(id | Reader::kVlogCacheTag, off));
      if (c.legacy) continue;
      for (const auto& [k, v] : values()) {
        if (k == key) continue;
        auto other = (*r)->get_unfiltered(k, 1, 0);
        ASSERT_TRUE(other) << k << ": " << other.error().display();
        EXPECT_EQ(other->value, v) << k;
      }
    }
  }
}

// A value kept in the cache is charged its own bytes, not its record's header, and shows exactly
// the value: the cache's byte count is the data blocks' payloads plus the values.
TEST_F(ReadPathTest, CachedValuesAreChargedTheirValueBytes) {
  uint64_t id = 300;
  for (const uint8_t codec : {uint8_t{kCodecNone}, uint8_t{kCodecZstd}}) {
    SCOPED_TRACE(int{codec});
    const std::string path = write_three(fmt::format("charge-{}.klog", codec), codec);
    const auto offsets = record_offsets(read_file(vlog_path_for(path)));
    ASSERT_EQ(offsets.size(), 3u);
    auto cache = std::make_shared<BlockCache>(1 << 20);
    ++id;
    auto r = Reader::open(path, storage_, cache, id, std::make_shared<Bytewise>());
    ASSERT_TRUE(r) << r.error().display();
    uint64_t want_bytes = 0;
    size_t want_entries = 0;
    for (int round = 0; round < 2; ++round) {
      for (const auto& [k, v] : values()) {
        auto got = (*r)->get_unfiltered(k, 1, 0);
        ASSERT_TRUE(got) << k << ": " << got.error().display();
        EXPECT_EQ(got->value, v) << k;
      }
    }
    for (size_t i = 0; i < (*r)->index().size(); ++i) {
      auto b = (*r)->read_data_block(i);
      ASSERT_TRUE(b);
      want_bytes += b->size();
      ++want_entries;
    }
    for (size_t i = 0; i < 3; ++i) {
      auto held = cache->get(id | Reader::kVlogCacheTag, offsets[i]);
      ASSERT_TRUE(held) << i;
      EXPECT_EQ(held.view(), values()[i].second) << i;
      want_bytes += values()[i].second.size();
      ++want_entries;
    }
    uint64_t bytes = 0;
    size_t entries = 0;
    for (size_t s = 0; s < BlockCache::kShards; ++s) {
      bytes += cache->shard_bytes(s);
      entries += cache->shard_entries(s);
    }
    EXPECT_EQ(bytes, want_bytes);
    EXPECT_EQ(entries, want_entries);
  }
}

// A point read of a value the cache does not hold reads the record straight into the answer the
// first time and keeps it in the cache only on the second read; both paths answer the same bytes
// for every codec and the legacy record form, and on a hit the bytes come from the cache.
TEST_F(ReadPathTest, ValuesEnterTheCacheOnTheirSecondRead) {
  struct Case {
    const char* name;
    uint8_t codec;
    bool legacy;
  };
  const Case cases[] = {{"plain", kCodecNone, false},
                        {"zstd", kCodecZstd, false},
                        {"lz4", kCodecLz4, false},
                        {"legacy", kCodecNone, true}};
  uint64_t id = 500;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fmt::format("second-read-{}.klog", c.name);
    const std::string path = c.legacy ? write_legacy(name) : write_three(name, c.codec);
    const std::string vlog = read_file(vlog_path_for(path));
    const std::vector<size_t> offsets = c.legacy ? std::vector<size_t>{0} : record_offsets(vlog);
    auto rows = values();
    if (c.legacy) rows.erase(rows.begin(), rows.begin() + 2);
    ASSERT_EQ(offsets.size(), rows.size());
    auto cache = std::make_shared<BlockCache>(1 << 20);
    ++id;
    auto r = Reader::open(path, storage_, cache, id, std::make_shared<Bytewise>());
    ASSERT_TRUE(r) << r.error().display();
    for (int read = 0; read < 3; ++read) {
      for (size_t i = 0; i < rows.size(); ++i) {
        const auto& [k, v] = rows[i];
        const uint64_t hits = cache->hits();
        auto got = (*r)->get_unfiltered(k, 1, 0);
        ASSERT_TRUE(got) << k << " read " << read << ": " << got.error().display();
        ASSERT_TRUE(got->found);
        EXPECT_EQ(got->value, v) << k << " read " << read;
        // The data block is a hit from the second lookup on; the value from the third read.
        const uint64_t want_hits = (read == 0 && i == 0 ? 0 : 1) + (read == 2 ? 1 : 0);
        EXPECT_EQ(cache->hits() - hits, want_hits) << k << " read " << read;
        auto held = cache->get(id | Reader::kVlogCacheTag, offsets[i]);
        EXPECT_EQ(static_cast<bool>(held), read >= 1) << k << " read " << read;
        if (held) {
          EXPECT_EQ(held.view(), v) << k;
        }
      }
    }
  }
}

// A scan reads value records through a window over the vlog file that grows as the scan goes on
// and is refilled on a miss. Forward and backward walks, changes of direction, seeks that jump
// back and forth, and records larger than the window must all read what was written.
TEST_F(ReadPathTest, ScansReadEveryValueThroughTheWindow) {
  for (const uint8_t codec : {uint8_t{kCodecNone}, uint8_t{kCodecLz4}}) {
    SCOPED_TRACE(int{codec});
    const std::string path = dir_.sub(fmt::format("window-{}.klog", codec));
    std::vector<std::pair<std::string, std::string>> rows;
    for (int i = 0; i < 400; ++i) {
      // Mostly 1 KiB; some small (kept in the table), some far over the window's largest size.
      size_t n = 1024;
      if (i % 37 == 0) n = 100;
      if (i % 97 == 0) n = 300 * 1024 + static_cast<size_t>(i);
      rows.emplace_back(fmt::format("k{:04}", i), half_compressible(n, static_cast<char>(i)));
    }
    {
      WriterOptions o;
      o.default_codec = codec;
      auto w = Writer::create(path, o);
      ASSERT_TRUE(w) << w.error().display();
      for (const auto& [k, v] : rows) ASSERT_TRUE(w->add(k, v, 1, 0, false, false));
      ASSERT_TRUE(w->finish());
    }
    auto r = open(path);
    ASSERT_TRUE(r);
    SstIterator it(r);
    auto expect_at = [&](size_t i, const char* how) {
      ASSERT_TRUE(it.valid()) << how << " " << i;
      ASSERT_EQ(it.key(), rows[i].first) << how;
      auto v = it.value();
      ASSERT_TRUE(v) << how << " " << i << ": " << v.error().display();
      ASSERT_EQ(*v, rows[i].second) << how << " " << i;
    };
    size_t i = 0;
    for (it.seek_to_first(); it.valid(); it.next()) expect_at(i++, "forward");
    ASSERT_EQ(i, rows.size());
    for (it.seek_to_last(); it.valid(); it.prev()) expect_at(--i, "backward");
    ASSERT_EQ(i, 0u);
    // Back and forth: three steps one way, two the other.
    it.seek(rows[150].first, 1);
    i = 150;
    for (int round = 0; round < 40; ++round) {
      for (int s = 0; s < 3; ++s, ++i, it.next()) expect_at(i, "zigzag next");
      for (int s = 0; s < 2; ++s) {
        it.prev();
        expect_at(--i, "zigzag prev");
      }
      it.next();
      ++i;
    }
    // Seeks far apart, each followed by a short scan.
    for (size_t at : {size_t{390}, size_t{3}, size_t{200}, size_t{97}, size_t{0}, size_t{388}}) {
      it.seek(rows[at].first, 1);
      for (size_t j = at; j < std::min(at + 5, rows.size()); ++j, it.next()) {
        expect_at(j, "seek");
      }
      it.seek_for_prev(rows[at].first, 1);
      for (size_t j = at + 1; j-- > (at >= 4 ? at - 4 : 0);) {
        expect_at(j, "seek for prev");
        it.prev();
      }
    }
  }
}

// Unpacking in place gives what the copying form gives, ignores bytes after the block, and
// reports damage with the same errors.
// The two forms that avoid a copy (in place in a string; a view into the read buffer) unpack what
// the copying form unpacks, and fail where it fails with the same error. An uncompressed payload
// is viewed where it lies in the read buffer.
TEST(ReadBlockInPlaceTest, MatchesCopyingForm) {
  const std::string raw = half_compressible(5000, 'x');
  for (const uint8_t codec : {uint8_t{kCodecNone}, uint8_t{kCodecSnappy}, uint8_t{kCodecLz4},
                              uint8_t{kCodecZstd}, uint8_t{kCodecDeflate}}) {
    SCOPED_TRACE(int{codec});
    std::string framed;
    ASSERT_TRUE(write_block(framed, codec, raw));
    framed += "trailing";
    std::string buf = framed;
    ASSERT_TRUE(read_block_in_place(buf));
    EXPECT_EQ(buf, raw);
    auto copied = read_block(framed);
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->payload, raw);
    std::string unpacked;
    auto viewed = block_payload(framed, unpacked);
    ASSERT_TRUE(viewed);
    EXPECT_EQ(*viewed, raw);
    if (codec == kCodecNone) {
      EXPECT_EQ(viewed->data(), framed.data() + kBlockHeaderSize);
    }

    auto same_failure = [](std::string bad, std::string_view text = {}) {
      auto want = read_block(bad);
      std::string unpacked;
      auto v = block_payload(bad, unpacked);
      auto s = read_block_in_place(bad);
      ASSERT_FALSE(want);
      ASSERT_FALSE(s);
      ASSERT_FALSE(v);
      EXPECT_EQ(s.error().text(), want.error().text());
      EXPECT_EQ(v.error().text(), want.error().text());
      if (!text.empty()) {
        EXPECT_EQ(want.error().text(), text);
      }
    };
    for (const size_t at : {size_t{0}, size_t{10}, size_t{kBlockHeaderSize + 3}}) {
      std::string bad = framed;
      bad[at] = static_cast<char>(bad[at] ^ 0x40);
      same_failure(bad);
    }
    same_failure(framed.substr(0, framed.size() - 9), "block: truncated payload");
    same_failure(framed.substr(0, kBlockHeaderSize - 1));
  }
}

// A data block read from the file is one buffer that the cache keeps: the block shows its payload
// only (the entries a decoder reads from its front), a second read is the same buffer, and a block
// of a compressed table shows its unpacked payload.
TEST_F(ReadPathTest, DataBlocksShowTheirPayloadAndAreSharedThroughTheCache) {
  for (const uint8_t codec : {uint8_t{kCodecNone}, uint8_t{kCodecLz4}}) {
    SCOPED_TRACE(int{codec});
    const std::string path = write_three(fmt::format("blocks-{}.klog", codec), codec);
    auto r = open(path);
    ASSERT_NE(r, nullptr);
    const std::string klog = read_file(path);
    ASSERT_FALSE(r->index().empty());
    for (size_t i = 0; i < r->index().size(); ++i) {
      const IndexEntry& e = r->index()[i];
      auto want = read_block(std::string_view(klog).substr(e.offset, e.size));
      ASSERT_TRUE(want);
      auto first = r->read_data_block(i);
      ASSERT_TRUE(first) << first.error().display();
      EXPECT_EQ(first->view(), want->payload);
      auto again = r->read_data_block(i);
      ASSERT_TRUE(again);
      EXPECT_EQ(*again, *first);  // the cached buffer itself
    }
  }
}

// Point reads keep value records in the block cache under the table's number and the record's
// offset. Two tables whose records sit at the same offsets, sharing one cache, must each read
// their own values on a miss and on a hit; and a record at the same offset as one of the table's
// own data blocks must not be taken for that block, or the other way round.
TEST_F(ReadPathTest, CachedValuesStayWithTheirTableAndOffset) {
  auto write = [&](const std::string& name, char salt) {
    const std::string path = dir_.sub(name);
    WriterOptions o;
    o.filter_enabled = false;
    auto w = Writer::create(path, o);
    EXPECT_TRUE(w) << w.error().display();
    for (const auto& [k, v] : values()) {
      std::string x = v;
      x[0] = salt;  // same lengths, so the records of both tables sit at the same offsets
      EXPECT_TRUE(w->add(k, x, 1, 0, false, false));
    }
    EXPECT_TRUE(w->finish());
    return path;
  };
  const std::string pa = write("cached-a", 'A');
  const std::string pb = write("cached-b", 'B');
  auto cache = std::make_shared<BlockCache>(1 << 20);
  auto open_with = [&](const std::string& path, uint64_t id) {
    auto r = Reader::open(path, storage_, cache, id, std::make_shared<Bytewise>());
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : nullptr;
  };
  auto a = open_with(pa, 7);
  auto b = open_with(pb, 8);
  ASSERT_TRUE(a && b);
  for (int round = 0; round < 4; ++round) {
    const uint64_t hits_before = cache->hits();
    for (const auto& [reader, salt] : {std::pair{a, 'A'}, std::pair{b, 'B'}}) {
      for (const auto& [k, v] : values()) {
        std::string want = v;
        want[0] = salt;
        auto got = reader->get_unfiltered(k, 1, 0);
        ASSERT_TRUE(got) << got.error().display();
        ASSERT_TRUE(got->found);
        EXPECT_EQ(got->value, want) << "round " << round << " key " << k << " table " << salt;
        // A scan reads the file through its window and agrees.
        SstIterator it(reader);
        it.seek(k, 1);
        ASSERT_TRUE(it.valid());
        auto scanned = it.value();
        ASSERT_TRUE(scanned) << scanned.error().display();
        EXPECT_EQ(*scanned, want);
      }
    }
    // A value enters the cache on its second read: from the third round on every block and value
    // comes from the cache.
    if (round > 1) {
      EXPECT_GE(cache->hits() - hits_before, 12u);
    }
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
