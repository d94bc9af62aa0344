// Tables end to end: written by the writer to real files, read back through a local storage
// back-end with real file and block caches.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "common/varint.h"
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

std::string bytes_of(std::initializer_list<int> v) {
  std::string s;
  for (int b : v) s.push_back(static_cast<char>(b));
  return s;
}

void set_u32(std::string& s, size_t at, uint32_t v) { common::store_le32(s.data() + at, v); }
void set_u64(std::string& s, size_t at, uint64_t v) { common::store_le64(s.data() + at, v); }
// Recomputes the CRC-32 of the framed block at `at` after its payload was edited.
void refresh_crc(std::string& file, size_t at) {
  const uint32_t stored = common::get_le32(reinterpret_cast<const uint8_t*>(file.data()) + at + 1);
  set_u32(file, at + 9, common::crc32(std::string_view(file).substr(at + 13, stored)));
}

struct Version {
  std::string key;
  uint64_t seq;
  std::string value;
  int64_t expire_at = 0;
  bool tombstone = false;
  bool aux = false;
};

// Internal key order under bytewise keys: key ascending, sequence descending.
bool internal_less(const Version& a, const Version& b) {
  if (a.key != b.key) return a.key < b.key;
  return a.seq > b.seq;
}

class TableTest : public testing::Test {
 protected:
  std::shared_ptr<FileCache> file_cache_ = std::make_shared<FileCache>(64);
  std::shared_ptr<Storage> storage_ = std::make_shared<LocalStorage>(file_cache_, false);
  std::shared_ptr<BlockCache> block_cache_ = std::make_shared<BlockCache>(1 << 20);
  common::TempDir dir_{"tulm-table"};
  uint64_t next_id_ = 1;

  static WriterOptions plain_options() {
    WriterOptions o;
    o.filter_enabled = false;
    o.block_size = 4096;
    o.restart_interval = 8;
    return o;
  }

  std::string write_table(const std::string& name, const std::vector<Version>& versions,
                          WriterOptions opts, FileMeta* meta_out = nullptr) {
    const std::string path = dir_.sub(name);
    auto w = Writer::create(path, std::move(opts));
    EXPECT_TRUE(w.has_value()) << w.error().display();
    for (const auto& v : versions) {
      auto s = w->add(v.key, v.value, v.seq, v.expire_at, v.tombstone, v.aux);
      EXPECT_TRUE(s.has_value()) << s.error().display();
    }
    auto meta = w->finish();
    EXPECT_TRUE(meta.has_value()) << meta.error().display();
    if (meta_out != nullptr && meta) *meta_out = *meta;
    return path;
  }

  Result<std::shared_ptr<const Reader>> open(const std::string& path,
                                             std::shared_ptr<BlockCache> cache = nullptr) {
    return Reader::open(path, storage_, cache ? cache : block_cache_, next_id_++,
                        std::make_shared<Bytewise>());
  }

  std::shared_ptr<const Reader> must_open(const std::string& path) {
    auto r = open(path);
    EXPECT_TRUE(r.has_value()) << r.error().display();
    return r ? *r : nullptr;
  }
};

// The newest version of `key` visible at `seq`, as a reader must report it.
MemLookup model_get(const std::vector<Version>& sorted, const std::string& key, uint64_t seq,
                    int64_t now) {
  MemLookup out;
  for (const auto& v : sorted) {
    if (v.key != key || v.seq > seq) continue;
    out.found = true;
    out.seq = v.seq;
    if (v.tombstone || (v.expire_at != 0 && v.expire_at <= now)) {
      out.deleted = true;
    } else {
      out.value = v.value;
    }
    return out;
  }
  return out;
}

std::vector<Version> make_versions(int keys, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<Version> out;
  uint64_t seq = 1;
  for (int k = 0; k < keys; ++k) {
    char key[32];
    snprintf(key, sizeof key, "key-%06d", k * 3);
    const int nver = 1 + static_cast<int>(rng() % 3);
    for (int j = 0; j < nver; ++j) {
      Version v;
      v.key = key;
      v.seq = seq++;
      const uint32_t kind = rng() % 10;
      if (kind == 0) {
        v.tombstone = true;
      } else {
        // Values either side of the vlog threshold, and small ones.
        const size_t len = kind == 1 ? 511 : kind == 2 ? 512 : kind == 3 ? 2000 : rng() % 40;
        v.value.assign(len, static_cast<char>('a' + rng() % 26));
        for (size_t i = 0; i < len; i += 7) v.value[i] = static_cast<char>(rng());
      }
      v.aux = rng() % 5 == 0;
      if (rng() % 8 == 0) v.expire_at = static_cast<int64_t>(rng() % 1000) - 100;
      out.push_back(std::move(v));
    }
  }
  std::sort(out.begin(), out.end(), internal_less);
  return out;
}

TEST_F(TableTest, GoldenOneEntryTable) {
  FileMeta meta;
  const std::string path = write_table("golden.klog", {{"k1", 7, "v"}}, plain_options(), &meta);
  const std::string golden = bytes_of(
      {0x00, 0x0f, 0x00, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x00, 0x00, 0xd2, 0x72, 0x50, 0x00, 0x02,
       0x01, 0x07, 0x6b, 0x31, 0x76, 0x00, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x0a,
       0x00, 0x00, 0x00, 0x0a, 0x00, 0x00, 0x00, 0x3c, 0xcd, 0xaa, 0x2c, 0x02, 0x6b, 0x31, 0x01,
       0x02, 0x6b, 0x31, 0x07, 0x00, 0x1c, 0x1c, 0,    0,    0,    0,    0,    0,    0,    0x17,
       0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,    0,
       0,    0,    0,    0,    0,    0,    0,    0,    0x01, 0,    0,    0,    0,    0,    0,
       0,    0x07, 0,    0,    0,    0,    0,    0,    0,    0x0c, 0,    0,    0,    0,    0,
       0,    0,    0x31, 0x54, 0x53, 0x53, 0x4b, 0x4e, 0x45, 0x46});
  ASSERT_EQ(golden.size(), 115u);
  EXPECT_EQ(read_file(path), golden);
  EXPECT_EQ(meta, (FileMeta{"k1", "k1", 1, 0, 7, 115, 0, Reclaimable{.of_bytes = 3}}));
  SstMeta sst = meta.to_sst_meta(42, 3);
  EXPECT_EQ(sst.id, 42u);
  EXPECT_EQ(sst.level, 3u);
  EXPECT_EQ(sst.smallest, "k1");
  EXPECT_EQ(sst.largest, "k1");
  EXPECT_EQ(sst.entries, 1u);
  EXPECT_EQ(sst.max_seq, 7u);
  EXPECT_EQ(sst.klog_bytes, 115u);
  EXPECT_EQ(sst.vlog_bytes, 0u);
  EXPECT_FALSE(sst.created_ns || sst.partition || sst.tier);
  EXPECT_FALSE(std::ifstream(vlog_path_for(path)).good());

  auto r = must_open(path);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->filter().has_value());
  EXPECT_EQ(r->first_key(), "k1");
  EXPECT_EQ(r->last_key(), "k1");
  EXPECT_EQ(r->entries(), 1u);
  EXPECT_EQ(r->max_seq(), 7u);
  auto hit = r->get_unfiltered("k1", 7, 0);
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->found);
  EXPECT_FALSE(hit->deleted);
  EXPECT_EQ(hit->value, "v");
  EXPECT_EQ(hit->seq, 7u);
  auto early = r->get_unfiltered("k1", 6, 0);
  ASSERT_TRUE(early);
  EXPECT_FALSE(early->found);

  SstIterator it(r);
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "k1");
  EXPECT_EQ(*it.value(), "v");
  EXPECT_EQ(it.key_prefix(), 0x6b31000000000000ULL);
  it.next();
  EXPECT_FALSE(it.valid());
  EXPECT_FALSE(it.error().has_value());
}

// What a point read answered, in a form two answers compare by.
std::string answer_text(const Result<MemLookup>& r) {
  if (!r) return "error: " + r.error().text();
  if (!r->found) return "absent";
  if (r->deleted) return fmt::format("deleted@{}", r->seq);
  return fmt::format("{}@{}", r->value, r->seq);
}
std::string answer_text(const Result<LookupView>& r) {
  if (!r) return "error: " + r.error().text();
  if (!r->found) return "absent";
  if (r->deleted) return fmt::format("deleted@{}", r->seq);
  return fmt::format("{}@{}", r->value, r->seq);
}

// A forward walk stops with the block's error at the damaged entry and not before: the entries
// ahead of it are read whole. Point reads, single and batched, stop there too: one whose scan
// ends before the entry answers as on the sound table, one whose scan must pass or read it fails.
TEST_F(TableTest, StepsAndPointReadsStopAtTheDamagedEntry) {
  // One data block at 0: a 13-byte header, then three 7-byte entries (flags, key length, value
  // length, sequence, two key bytes, one value byte) at 13, 20 and 27.
  const std::string base = read_file(
      write_table("steps.klog", {{"k1", 9, "a"}, {"k2", 8, "b"}, {"k3", 7, "c"}}, plain_options()));
  ASSERT_EQ(base.substr(13, 7), bytes_of({0x00, 0x02, 0x01, 0x09, 'k', '1', 'a'}));
  struct Case {
    const char* name;
    size_t at;
    uint8_t byte;
    size_t whole;  // entries read before the error
  };
  const Case cases[] = {
      {"first key length past the block", 14, 0x7f, 0},
      {"second key length past the block", 21, 0x7f, 1},
      {"second value length past the block", 22, 0x7f, 1},
      {"last entry one byte longer than the block", 28, 0x03, 2},
      {"second value length a varint running off the block", 22, 0xff, 1},
      {"second sequence a varint running off the block", 23, 0xff, 1},
  };
  // Point reads: the key and sequence, how many whole entries the scan reads, and the answer.
  struct Probe {
    const char* key;
    uint64_t seq;
    size_t reads;
    const char* sound;
  };
  const Probe probes[] = {
      {"k0", 9, 1, "absent"},  {"k1", 9, 1, "a@9"},   {"k1", 5, 2, "absent"},
      {"k15", 9, 2, "absent"}, {"k2", 8, 2, "b@8"},   {"k2", 100, 2, "b@8"},
      {"k25", 9, 3, "absent"}, {"k3", 100, 3, "c@7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string klog = base;
    klog[c.at] = static_cast<char>(c.byte);
    if (c.byte == 0xff) {
      for (size_t i = c.at; i < 34; ++i) klog[i] = static_cast<char>(0xff);
    }
    refresh_crc(klog, 0);
    const std::string path = dir_.sub(fmt::format("steps-{}.klog", next_id_));
    write_file(path, klog);
    auto r = must_open(path);
    ASSERT_TRUE(r);
    SstIterator it(r);
    size_t whole = 0;
    for (it.seek_to_first(); it.valid(); it.next()) {
      ASSERT_LT(whole, 3u);
      EXPECT_EQ(it.key(), fmt::format("k{}", whole + 1));
      EXPECT_EQ(it.seq(), 9 - whole);
      EXPECT_EQ(*it.value(), std::string(1, static_cast<char>('a' + whole)));
      ++whole;
    }
    EXPECT_EQ(whole, c.whole);
    ASSERT_TRUE(it.error().has_value());
    EXPECT_EQ(it.error()->text(), "sst: malformed entry");
    for (const Probe& p : probes) {
      SCOPED_TRACE(testing::Message() << p.key << "@" << p.seq);
      const std::string want = p.reads <= c.whole ? p.sound : "error: sst: malformed entry";
      EXPECT_EQ(answer_text(r->get_unfiltered(p.key, p.seq, 0)), want);
      // The batch's first read of the block, on a fresh cache.
      auto fresh = open(path, std::make_shared<BlockCache>(1 << 20));
      ASSERT_TRUE(fresh.has_value());
      const std::string_view key(p.key);
      std::string got = "unanswered";
      (*fresh)->get_each_unfiltered(std::span(&key, 1), p.seq, 0,
                                    [&](size_t, Result<MemLookup>&& a) { got = answer_text(a); });
      EXPECT_EQ(got, want);
    }
  }
}

// Sequences, lengths and expiry times whose varints take every length from one to ten bytes, in
// entries that end blocks and entries followed by more than eight bytes: every step in both
// directions reads each entry as it was written, and every point read (single, batched, and with
// the values as views) finds each version at its sequence and nothing below it.
TEST_F(TableTest, StepsReadVarintsOfEveryLength) {
  std::vector<uint64_t> seqs;
  for (int bits = 0; bits <= 63; bits += 7) {
    seqs.push_back(uint64_t{1} << bits);
    seqs.push_back((uint64_t{1} << bits) - (bits == 0 ? 0 : 1));
  }
  seqs.push_back(~uint64_t{0} >> 1);
  const size_t value_lens[] = {0, 1, 127, 128, 300, 5};
  const int64_t expiries[] = {
      0,        -1, 1, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
      1LL << 40};
  std::vector<Version> versions;
  for (size_t i = 0; i < 3 * seqs.size(); ++i) {
    Version v;
    // Keys of 4 to 203 bytes: their length varint takes one or two bytes.
    v.key = fmt::format("k{:03}", i) + std::string(i % 3 == 2 ? 200 : 0, 'x');
    v.seq = seqs[i % seqs.size()];
    v.value.assign(value_lens[i % std::size(value_lens)], static_cast<char>('a' + i % 26));
    v.expire_at = expiries[i % std::size(expiries)];
    versions.push_back(std::move(v));
  }
  for (const uint64_t block_size : {64u, 256u, 4096u}) {
    SCOPED_TRACE(testing::Message() << "block size " << block_size);
    WriterOptions o = plain_options();
    o.block_size = block_size;
    auto r = must_open(write_table(fmt::format("varints-{}.klog", block_size), versions, o));
    ASSERT_TRUE(r);
    auto same = [&](const SstIterator& it, const Version& v) {
      EXPECT_EQ(it.key(), v.key);
      EXPECT_EQ(it.seq(), v.seq);
      EXPECT_EQ(it.expire_at(), v.expire_at);
      EXPECT_EQ(*it.value(), v.value);
    };
    SstIterator it(r);
    size_t i = 0;
    for (it.seek_to_first(); it.valid(); it.next(), ++i) {
      ASSERT_LT(i, versions.size());
      same(it, versions[i]);
    }
    EXPECT_EQ(i, versions.size());
    EXPECT_FALSE(it.error().has_value());
    for (it.seek_to_last(); it.valid(); it.prev()) {
      ASSERT_GT(i, 0u);
      same(it, versions[--i]);
    }
    EXPECT_EQ(i, 0u);
    EXPECT_FALSE(it.error().has_value());

    // Each key holds one version: at its sequence it answers (deleted once expired at time 0),
    // one below it nothing.
    std::vector<std::string_view> keys;
    for (const auto& v : versions) keys.push_back(v.key);
    for (const bool at_seq : {true, false}) {
      for (size_t k = 0; k < versions.size(); ++k) {
        const Version& v = versions[k];
        const uint64_t seq = at_seq ? v.seq : v.seq - 1;
        std::string want = "absent";
        if (at_seq) {
          want = v.expire_at != 0 && v.expire_at <= 0 ? fmt::format("deleted@{}", v.seq)
                                                      : fmt::format("{}@{}", v.value, v.seq);
        }
        SCOPED_TRACE(testing::Message() << "key " << k << " at " << seq);
        EXPECT_EQ(answer_text(r->get_unfiltered(v.key, seq, 0)), want);
        std::string batched, viewed, scratch;
        r->get_each_unfiltered(std::span(&keys[k], 1), seq, 0,
                               [&](size_t, Result<MemLookup>&& a) { batched = answer_text(a); });
        r->get_each_view(std::span(&keys[k], 1), seq, 0, scratch,
                         [&](size_t, Result<LookupView>&& a) { viewed = answer_text(a); });
        EXPECT_EQ(batched, want);
        EXPECT_EQ(viewed, want);
      }
    }
  }
}

// Every codec, both index forms, values either side of the vlog threshold: point reads at several
// sequence numbers and full scans in both directions agree with a model.
TEST_F(TableTest, RoundTripEveryCodecAndIndexForm) {
  const std::vector<Version> versions = make_versions(700, 42);
  uint64_t max_seq = 0;
  for (const auto& v : versions) max_seq = std::max(max_seq, v.seq);
  for (uint8_t codec = 0; codec <= kMaxCodec; ++codec) {
    for (bool btree : {false, true}) {
      SCOPED_TRACE(testing::Message() << "codec " << int(codec) << " btree " << btree);
      WriterOptions o;
      o.default_codec = codec;
      o.btree_index = btree;
      // Small blocks so that the table has several hundred of them (two B-tree leaves).
      o.block_size = btree ? 64 : 1024;
      FileMeta meta;
      const std::string path =
          write_table(fmt::format("rt-{}-{}.klog", codec, btree), versions, std::move(o), &meta);
      EXPECT_EQ(meta.entries, versions.size());
      EXPECT_EQ(meta.max_seq, max_seq);
      EXPECT_GT(meta.vlog_bytes, 0u);
      auto r = must_open(path);
      ASSERT_TRUE(r);
      if (btree) {
        EXPECT_GT(r->index().size(), 256u);
      }

      const int64_t now = 500;
      for (uint64_t at :
           {uint64_t{0}, uint64_t{1}, max_seq / 3, max_seq / 2, max_seq, ~uint64_t{0}}) {
        for (size_t i = 0; i < versions.size(); i += 5) {
          for (const std::string& key : {versions[i].key, versions[i].key + "x"}) {
            auto got = r->get_unfiltered(key, at, now);
            ASSERT_TRUE(got) << got.error().display();
            MemLookup want = model_get(versions, key, at, now);
            ASSERT_EQ(got->found, want.found) << key << "@" << at;
            EXPECT_EQ(got->deleted, want.deleted) << key << "@" << at;
            EXPECT_EQ(got->seq, want.seq) << key << "@" << at;
            EXPECT_EQ(got->value, want.value) << key << "@" << at;
          }
        }
      }

      SstIterator it(r);
      size_t i = 0;
      for (it.seek_to_first(); it.valid(); it.next(), ++i) {
        ASSERT_LT(i, versions.size());
        const Version& v = versions[i];
        ASSERT_EQ(it.key(), v.key);
        ASSERT_EQ(it.seq(), v.seq);
        ASSERT_EQ(it.tombstone(), v.tombstone);
        ASSERT_EQ(it.aux(), v.aux);
        ASSERT_EQ(it.expire_at(), v.expire_at);
        ASSERT_EQ(*it.value(), v.value);
      }
      EXPECT_EQ(i, versions.size());
      EXPECT_FALSE(it.error().has_value());
      for (it.seek_to_last(); it.valid(); it.prev()) {
        ASSERT_GT(i, 0u);
        --i;
        ASSERT_EQ(it.key(), versions[i].key);
        ASSERT_EQ(it.seq(), versions[i].seq);
      }
      EXPECT_EQ(i, 0u);
      EXPECT_FALSE(it.error().has_value());
    }
  }
}

// A data block's length is stored in 32 bits, so a value whose entry could not fit a block even
// alone goes to the vlog file whatever the threshold says; a threshold above 4 GiB once kept a
// value of nearly 4 GiB inline, and the flush that met it failed and stopped the database. The
// sizes are checked at the edge here, where a table of them would take 4 GiB of disk.
TEST(TableValuePlacement, AValueNoBlockHoldsGoesToTheVlogWhateverTheThreshold) {
  constexpr uint64_t kHuge = uint64_t{1} << 40;
  // With a one-byte key: the flags byte, four varints at their longest, the key, and the restart
  // array's offset and count when blocks have one.
  constexpr uint64_t kMostInline = uint64_t{0xFFFFFFFF} - 1 - 40 - 1 - 8;
  struct Case {
    const char* name;
    uint64_t key_len, value_len;
    bool tombstone;
    uint64_t threshold;
    bool restarts;
    bool in_vlog;
  };
  const Case cases[] = {
      {"below the threshold", 1, 511, false, 512, true, false},
      {"at the threshold", 1, 512, false, 512, true, true},
      {"a tombstone keeps its value inline", 1, 600, true, 512, true, false},
      {"the longest value a block holds", 1, kMostInline, false, kHuge, true, false},
      {"one byte more than a block holds", 1, kMostInline + 1, false, kHuge, true, true},
      {"without restart arrays a block holds 8 bytes more", 1, kMostInline + 8, false, kHuge, false,
       false},
      {"and not one byte beyond", 1, kMostInline + 9, false, kHuge, false, true},
      {"a longer key leaves less room", 101, kMostInline - 99, false, kHuge, true, true},
      {"the longest value a version holds", 1, 0xFFFFFFFF, false, kHuge, true, true},
      {"a tombstone stays inline at any size", 1, 0xFFFFFFFF, true, kHuge, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(value_in_vlog(c.key_len, c.value_len, c.tombstone, c.threshold, c.restarts),
              c.in_vlog);
  }
}

TEST_F(TableTest, ValueLogThreshold) {
  const std::string v511(511, 'a'), v512(512, 'b'), t600(600, 'c');
  std::vector<Version> versions = {{"a", 3, v511}, {"b", 2, v512}, {"c", 1, t600, 0, true}};
  FileMeta meta;
  const std::string path = write_table("vlog.klog", versions, plain_options(), &meta);
  // Only the 512-byte value went to the vlog file: one record of 9 + 512 bytes.
  EXPECT_EQ(meta.vlog_bytes, 9u + 512u);
  EXPECT_EQ(read_file(vlog_path_for(path)).size(), 9u + 512u);
  auto r = must_open(path);
  SstIterator it(r);
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.flags() & kEntryInVlog, 0);
  it.next();
  EXPECT_NE(it.flags() & kEntryInVlog, 0);
  EXPECT_EQ(*it.value(), v512);
  it.next();
  EXPECT_TRUE(it.tombstone());
  EXPECT_EQ(it.flags() & kEntryInVlog, 0);

  // A value that does not shrink under its codec is stored raw, its entry keeping the full length.
  std::mt19937 rng(3);
  std::string noise(3000, '\0');
  for (auto& ch : noise) ch = static_cast<char>(rng());
  WriterOptions o = plain_options();
  o.default_codec = kCodecZstd;
  FileMeta m2;
  const std::string p2 = write_table("noise.klog", {{"n", 1, noise}}, std::move(o), &m2);
  const std::string vlog = read_file(vlog_path_for(p2));
  ASSERT_EQ(vlog.size(), 9u + noise.size());
  EXPECT_EQ(vlog[4], 0);
  auto r2 = must_open(p2);
  auto got = r2->get_unfiltered("n", 1, 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->value, noise);
}

TEST_F(TableTest, BtreeShapes) {
  struct Case {
    int entries;
    std::vector<uint64_t> leaf_sizes;
  };
  for (const Case& c :
       {Case{256, {256}}, Case{257, {256, 1}}, Case{300, {256, 44}}, Case{0, {0}}}) {
    SCOPED_TRACE(c.entries);
    std::vector<Version> versions;
    for (int i = 0; i < c.entries; ++i) versions.push_back({fmt::format("k{:05}", i), 9, "v"});
    WriterOptions o = plain_options();
    o.btree_index = true;
    o.block_size = 1;  // one entry per data block, one index entry per entry
    const std::string path = write_table(fmt::format("bt{}.klog", c.entries), versions, o);
    const std::string file = read_file(path);
    auto footer = Footer::decode(std::string_view(file).substr(file.size() - 64));
    ASSERT_TRUE(footer);
    EXPECT_NE(footer->flags & kFooterBtreeIndex, 0);
    auto root = read_block(std::string_view(file).substr(footer->index_offset));
    ASSERT_TRUE(root);
    // Root: internal kind, the first key, then one child per leaf.
    std::span<const uint8_t> in = as_bytes(root->payload);
    ASSERT_EQ(in[0], 0x00);
    in = in.subspan(1);
    const uint64_t first_len = *common::get_varint64(&in);
    EXPECT_EQ(as_chars(in.first(first_len)), c.entries ? "k00000" : "");
    in = in.subspan(first_len);
    ASSERT_EQ(*common::get_varint64(&in), c.leaf_sizes.size());
    for (uint64_t want : c.leaf_sizes) {
      const uint64_t klen = *common::get_varint64(&in);
      in = in.subspan(klen);
      const uint64_t off = *common::get_varint64(&in);
      common::get_varint64(&in);
      auto leaf = read_block(std::string_view(file).substr(off));
      ASSERT_TRUE(leaf);
      ASSERT_EQ(static_cast<uint8_t>(leaf->payload[0]), 0x01);
      std::span<const uint8_t> lin = as_bytes(leaf->payload).subspan(1);
      EXPECT_EQ(*common::get_varint64(&lin), want);
    }

    WriterOptions flat = o;
    flat.btree_index = false;
    const std::string fpath = write_table(fmt::format("flat{}.klog", c.entries), versions, flat);
    auto rb = must_open(path);
    auto rf = must_open(fpath);
    ASSERT_TRUE(rb && rf);
    ASSERT_EQ(rb->index().size(), rf->index().size());
    for (size_t i = 0; i < rb->index().size(); ++i) {
      EXPECT_EQ(rb->index()[i].key, rf->index()[i].key);
      EXPECT_EQ(rb->index()[i].seq, rf->index()[i].seq);
    }
    EXPECT_EQ(rb->first_key(), rf->first_key());
    EXPECT_EQ(rb->last_key(), rf->last_key());
    for (const auto& v : versions) {
      auto got = rb->get_unfiltered(v.key, 9, 0);
      ASSERT_TRUE(got);
      EXPECT_TRUE(got->found);
    }
    for (const auto& reader : {rb, rf}) {
      SstIterator it(reader);
      size_t n = 0;
      for (it.seek_to_first(); it.valid(); it.next(), ++n) ASSERT_EQ(it.key(), versions[n].key);
      EXPECT_EQ(n, versions.size());
      for (it.seek_to_last(); it.valid(); it.prev()) ASSERT_EQ(it.key(), versions[--n].key);
      EXPECT_EQ(n, 0u);
      EXPECT_FALSE(it.error().has_value());
    }
  }
}

// The index of a table of one key holds that key twice (the first key, the last block's key),
// and little else: within the 64 bytes kMaxTableKeyLen leaves for it, with room to spare for the
// length and offset varints, which grow by at most two bytes each for keys near 2 GiB.
TEST_F(TableTest, AOneKeyTableIndexTakesTwiceTheKeyAndLittleElse) {
  static_assert(2 * kMaxTableKeyLen + 64 <= kMaxPayloadBytes);
  for (const bool btree : {false, true}) {
    for (const size_t len : {size_t{0}, size_t{1}, size_t{200}, size_t{70000}}) {
      for (const bool in_vlog : {false, true}) {
        SCOPED_TRACE(fmt::format("{} index, key of {} bytes, value {}", btree ? "B-tree" : "flat",
                                 len, in_vlog ? "in the vlog" : "inline"));
        auto o = plain_options();
        o.btree_index = btree;
        Version v;
        v.key.assign(len, 'k');
        v.value.assign(in_vlog ? 1000 : 10, 'v');
        v.seq = ~uint64_t{0} >> 1;  // a ten-byte varint
        const std::string path = write_table(fmt::format("one-{}.klog", next_id_), {v}, o);
        ++next_id_;
        const std::string bytes = read_file(path);
        auto footer = Footer::decode(std::string_view(bytes).substr(bytes.size() - kFooterSize));
        ASSERT_TRUE(footer) << footer.error().display();
        const uint64_t payload = footer->index_size - kBlockHeaderSize;
        EXPECT_LE(payload, 2 * len + 32);
      }
    }
  }
}

// What a commit charges each version (table_index_charge), at most kTableIndexBudget for one
// memtable, bounds the index of its table together with the longest key: keys above the block
// size end a block each (and their separators cannot be shortened when they differ last), and
// so may many versions of one key, whose separators are the key itself.
TEST_F(TableTest, ATableIndexStaysWithinTheChargesOfItsVersionsAndItsLongestKey) {
  static_assert(kMaxTableKeyLen + kTableIndexBudget + 24 <= kMaxPayloadBytes);
  auto long_key = [](char last, size_t len) {
    std::string k(len, 'p');
    k.back() = last;
    return k;
  };
  struct Case {
    const char* name;
    std::vector<Version> versions;
  };
  std::vector<Case> cases;
  {
    Case c{"long keys that differ in their last byte", {}};
    for (char last = 'a'; last <= 'l'; ++last) c.versions.push_back({long_key(last, 9000), 7, "v"});
    cases.push_back(std::move(c));
  }
  {
    Case c{"many versions of one long key, values in the vlog", {}};
    for (uint64_t s = 40; s > 0; --s)
      c.versions.push_back({long_key('k', 5000), s, std::string(600, 'v')});
    cases.push_back(std::move(c));
  }
  {
    Case c{"short keys between long ones", {}};
    c.versions.push_back({"a", 3, "v"});
    for (int i = 0; i < 3000; ++i) c.versions.push_back({fmt::format("b{:06}", i), 3, "v"});
    c.versions.push_back({long_key('c', 20000), 3, "v"});
    c.versions.push_back({long_key('d', 4096), 3, "v"});
    cases.push_back(std::move(c));
  }
  for (const bool btree : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(fmt::format("{} index, {}", btree ? "B-tree" : "flat", c.name));
      auto o = plain_options();
      o.btree_index = btree;
      uint64_t charged = 0;
      size_t longest = 0;
      for (const Version& v : c.versions) {
        charged += table_index_charge(v.key.size());
        longest = std::max(longest, v.key.size());
      }
      const std::string path = write_table(fmt::format("charged-{}.klog", next_id_), c.versions, o);
      ++next_id_;
      const std::string bytes = read_file(path);
      auto footer = Footer::decode(std::string_view(bytes).substr(bytes.size() - kFooterSize));
      ASSERT_TRUE(footer) << footer.error().display();
      EXPECT_LE(footer->index_size - kBlockHeaderSize, longest + charged + 24);
    }
  }
}

TEST_F(TableTest, EmptyTable) {
  for (bool btree : {false, true}) {
    SCOPED_TRACE(btree);
    WriterOptions o;
    o.btree_index = btree;
    FileMeta meta;
    const std::string path = write_table(btree ? "e-bt.klog" : "e.klog", {}, o, &meta);
    EXPECT_EQ(meta.entries, 0u);
    EXPECT_EQ(meta.smallest, "");
    EXPECT_EQ(meta.largest, "");
    EXPECT_EQ(meta.vlog_bytes, 0u);
    const std::string file = read_file(path);
    EXPECT_EQ(meta.klog_bytes, file.size());
    if (!btree) {
      auto footer = Footer::decode(std::string_view(file).substr(file.size() - 64));
      ASSERT_TRUE(footer);
      auto idx = read_block(std::string_view(file).substr(footer->index_offset));
      ASSERT_TRUE(idx);
      EXPECT_EQ(idx->payload, bytes_of({0x00, 0x00}));
      EXPECT_EQ(footer->entries, 0u);
      EXPECT_EQ(footer->max_seq, 0u);
    }
    auto r = must_open(path);
    ASSERT_TRUE(r);
    EXPECT_TRUE(r->index().empty());
    auto got = r->get_unfiltered("x", ~uint64_t{0}, 0);
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->found);
    SstIterator it(r);
    it.seek("a", 0);
    EXPECT_FALSE(it.valid());
    it.seek_to_last();
    EXPECT_FALSE(it.valid());
    it.seek_to_first();
    EXPECT_FALSE(it.valid());
    EXPECT_FALSE(it.error().has_value());
  }
}

TEST(IndexSeparatorTest, Examples) {
  struct Case {
    const char* last;
    const char* next;
    std::string sep;
    uint64_t seq;
  };
  const Case cases[] = {
      {"abc", "abe", "abd", 0},  {"abc", "abd", "abc", 5}, {"ab", "bc", "b", 0},
      {"abc", "abcd", "abc", 5}, {"abc", "abc", "abc", 5}, {"a\xff", "b", "a\xff", 5},
      {"a", "ab", "a", 5},       {"ab", "b", "ab", 5},     {"abc", "abd0", "abd", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.last) + " / " + c.next);
    auto [sep, seq] = index_separator(c.last, 5, c.next, true);
    EXPECT_EQ(sep, c.sep);
    EXPECT_EQ(seq, c.seq);
  }
  auto [sep, seq] = index_separator("abc", 5, "abe", false);
  EXPECT_EQ(sep, "abc");
  EXPECT_EQ(seq, 5u);
}

TEST_F(TableTest, LookupEdgeCases) {
  // Block 0 ends with ("b", 9), block 1 starts with ("b", 5); the separator keeps "b" with 9.
  WriterOptions o = plain_options();
  o.block_size = 1;
  const int64_t now = 1'000'000'000'000;
  const std::vector<Version> versions = {
      {"a", 20, "a20"},      {"b", 9, "b9"},       {"b", 5, "b5"},
      {"d", 7, "d7"},        {"e", 3, "exp", now}, {"f", 3, "live", now + 1'000'000'000},
      {"g", 5, "", 0, true},
  };
  const std::string path = write_table("edges.klog", versions, o);
  auto r = must_open(path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->index().size(), versions.size());
  EXPECT_EQ(r->index()[0].key, "a");  // "a" vs "b": no shorter key fits between them
  EXPECT_EQ(r->index()[0].seq, 20u);
  EXPECT_EQ(r->index()[1].key, "b");
  EXPECT_EQ(r->index()[1].seq, 9u);
  EXPECT_EQ(r->index()[2].key, "c");  // between "b" and "d"
  EXPECT_EQ(r->index()[2].seq, 0u);

  struct Case {
    const char* key;
    uint64_t seq;
    bool found;
    bool deleted;
    uint64_t got_seq;
    const char* value;
  };
  const Case cases[] = {
      {"b", 6, true, false, 5, "b5"},  // the index sends the lookup to block 2
      {"b", 9, true, false, 9, "b9"},     {"b", 4, false, false, 0, ""},
      {"b", 100, true, false, 9, "b9"},   {"a", 0, false, false, 0, ""},
      {"bb", 100, false, false, 0, ""},  // between "b" and the separator "c": not found
      {"c", 100, false, false, 0, ""},    {"e", 100, true, true, 3, ""},  // expires exactly now
      {"f", 100, true, false, 3, "live"}, {"g", 100, true, true, 5, ""},
      {"z", 100, false, false, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.key << "@" << c.seq);
    auto got = r->get_unfiltered(c.key, c.seq, now);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->found, c.found);
    EXPECT_EQ(got->deleted, c.deleted);
    EXPECT_EQ(got->seq, c.got_seq);
    EXPECT_EQ(got->value, c.value);
  }

  SstIterator it(r);
  it.seek("b", 6);
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.seq(), 5u);
  it.seek_for_prev("zz", 0);
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "g");
  it.seek_for_prev("0", 0);
  EXPECT_FALSE(it.valid());
  it.seek_for_prev("c", 0);
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "b");
  EXPECT_EQ(it.seq(), 5u);
  it.seek_for_prev("b", 7);
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.seq(), 9u);
  // prev from the first entry of block 3 lands on the last entry of block 2.
  it.seek("d", 100);
  ASSERT_TRUE(it.valid());
  ASSERT_EQ(it.block_index(), 3);
  it.prev();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.block_index(), 2);
  EXPECT_EQ(it.key(), "b");
  EXPECT_EQ(it.seq(), 5u);
}

// The index search narrows by 16 to 32 bytes after the prefix all index keys share before it
// compares whole keys: it must land where a plain walk of the index lands, for targets below,
// inside and above the shared prefix, proper prefixes of it, keys that tie on one window word and
// differ in the next or at its edge, and keys that tie on every word. Keys that differ early are
// searched on two words, keys alike for longer on three or four, so every width is taken; and an
// index of hundreds of entries in runs of tied windows.
TEST_F(TableTest, IndexSearchAgreesWithAWalkOfTheIndex) {
  WriterOptions o = plain_options();
  o.block_size = 1;  // one index entry per version
  const std::vector<std::string> short_tails = {"",
                                                "a",
                                                std::string("a\0", 2),
                                                "ab",
                                                "abcdefgh",
                                                "abcdefghi",
                                                "abcdefghz",
                                                "abcdefgi",
                                                std::string("abcdefgh\0", 9),
                                                "abcdefghijklmno",
                                                std::string("abcdefghijklmno\0", 16),
                                                "abcdefghijklmnop",
                                                "abcdefghijklmnoq",
                                                "abcdefghijklmnopa",
                                                "abcdefghijklmnopz",
                                                std::string("abcdefghijklmnop\0", 17),
                                                "abcdefghjjklmnop",
                                                "b",
                                                "\xff\xff",
                                                "zzzzzzzzzzzz"};
  std::vector<std::string> long_tails = {"abcdefghijklmnop", "b"};
  const std::string stem = "abcdefghijklmnopqrstuvwxyz012345";
  for (size_t at : {15u, 16u, 23u, 24u, 31u}) {
    for (char c : {'\0', '0', '~'}) {
      long_tails.push_back(stem.substr(0, at) + c);
      long_tails.push_back(stem.substr(0, at) + c + "tail");
    }
  }
  long_tails.push_back(stem);
  long_tails.push_back(stem + "6");
  long_tails.push_back(stem + std::string(1, '\0'));
  // Long keys that differ early: two words suffice.
  std::vector<std::string> spread_tails;
  for (int i = 0; i < 30; ++i) spread_tails.push_back(fmt::format("{:03}", i * 7) + stem);
  // Hundreds of entries: runs of keys that tie on their first bytes, as uuids of one kind do, and
  // between the runs keys that differ early.
  std::vector<std::string> many_tails;
  for (int i = 0; i < 300; ++i) {
    many_tails.push_back(fmt::format("{:04}", i / 40) + std::string(9, static_cast<char>(i % 3)) +
                         fmt::format("{:05}", (i * 7919) % 300));
  }
  std::sort(many_tails.begin(), many_tails.end());
  many_tails.erase(std::unique(many_tails.begin(), many_tails.end()), many_tails.end());
  // Random 16-byte ids, whose first words spread evenly (a search starts from the samples of the
  // key's bucket, a few of them), and ids crowded into a narrow stretch with a few far outside it
  // (most samples share a bucket; neighbouring buckets stay empty).
  std::vector<std::string> uuid_tails;
  std::vector<std::string> crowded_tails;
  uint64_t x = 0x9E3779B97F4A7C15ull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  auto id = [](uint64_t hi, uint64_t lo) {
    std::string t;
    for (int b = 7; b >= 0; --b) t.push_back(static_cast<char>(hi >> (8 * b)));
    for (int b = 7; b >= 0; --b) t.push_back(static_cast<char>(lo >> (8 * b)));
    return t;
  };
  for (int i = 0; i < 600; ++i) uuid_tails.push_back(id(next(), next()));
  for (int i = 0; i < 600; ++i) {
    const uint64_t hi = i % 100 == 0 ? next() : 0x7000000000000000ull + (next() >> 40);
    crowded_tails.push_back(id(hi, next()));
  }
  for (auto* tails : {&uuid_tails, &crowded_tails}) {
    std::sort(tails->begin(), tails->end());
    tails->erase(std::unique(tails->begin(), tails->end()), tails->end());
  }
  std::set<size_t> widths;
  for (const auto& [set, tails] :
       {std::pair{"short", short_tails}, std::pair{"long", long_tails},
        std::pair{"spread", spread_tails}, std::pair{"many", many_tails},
        std::pair{"uuids", uuid_tails}, std::pair{"crowded", crowded_tails}}) {
    for (const std::string prefix : {"", "k", "shared/prefix/"}) {
      SCOPED_TRACE(fmt::format("{} keys under {}", set, prefix));
      std::vector<Version> versions;
      for (const auto& t : tails) {
        for (uint64_t seq : {9u, 4u}) versions.push_back({prefix + t, seq, "v"});
      }
      std::sort(versions.begin(), versions.end(), internal_less);
      auto r = must_open(
          write_table(fmt::format("windows-{}-{}.klog", set, prefix.size()), versions, o));
      ASSERT_TRUE(r);
      widths.insert(r->index_window_words());
      std::vector<std::string> targets = {"", "a", "zzz", "\xff"};
      for (size_t cut = 0; cut <= prefix.size(); ++cut) targets.push_back(prefix.substr(0, cut));
      for (const auto& t : tails) {
        targets.push_back(prefix + t);
        targets.push_back(prefix + t + std::string(1, '\0'));
        targets.push_back(prefix + t + "m");
        if (!t.empty()) targets.push_back(prefix + t.substr(0, t.size() - 1));
      }
      if (!prefix.empty()) {
        targets.push_back(prefix.substr(0, prefix.size() - 1) + "~");
        targets.push_back(prefix.substr(0, prefix.size() - 1) + " ");
      }
      for (const auto& target : targets) {
        for (uint64_t seq : {0u, 4u, 6u, 9u, 100u}) {
          size_t walk = 0;
          while (walk < r->index().size() &&
                 r->before(r->index()[walk].key, r->index()[walk].seq, target, seq)) {
            ++walk;
          }
          EXPECT_EQ(r->find_block(target, seq), walk)
              << testing::PrintToString(target) << "@" << seq;
        }
      }
    }
  }
  EXPECT_EQ(widths, (std::set<size_t>{2, 3, 4}));
}

// A batch read takes its keys through each step of a lookup a group at a time, sharing blocks
// between neighbouring keys, across groups too. Every key must still answer as its own read:
// runs of keys that start and end at every offset around the group size (within one block,
// across adjacent blocks, past the last key), absent, deleted, expired and large values, repeats
// and shuffled order, at several read sequences; on a sound table, a table with a block whose
// checksum fails, one whose restart entry does not parse (every search through it stops there)
// and one with a broken entry inside a restart interval (only scans that reach it stop).
TEST_F(TableTest, BatchReadsAnswerAsSingleReads) {
  const std::vector<Version> versions = make_versions(700, 11);
  const std::string path = write_table("batch.klog", versions, plain_options());
  const std::string sound = read_file(path);
  auto probe = must_open(path);
  ASSERT_TRUE(probe);
  const auto& index = probe->index();
  ASSERT_GE(index.size(), 8u);
  // The payload of data block b starts 13 bytes into its frame; the restart count is its last
  // four bytes.
  auto payload_at = [&](size_t b) { return static_cast<size_t>(index[b].offset) + 13; };
  auto payload_len = [&](size_t b) { return static_cast<size_t>(index[b].size) - 13; };
  auto restart_at = [&](const std::string& file, size_t b, size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + payload_at(b));
    const uint32_t count = common::get_le32(p + payload_len(b) - 4);
    EXPECT_LT(i, count);
    return common::get_le32(p + payload_len(b) - 4 - 4 * (count - i));
  };
  auto restart_count = [&](const std::string& file, size_t b) {
    return common::get_le32(
        reinterpret_cast<const uint8_t*>(file.data() + payload_at(b) + payload_len(b) - 4));
  };
  // Sets the key length of the entry at `offset` of block b past the block, keeping the checksum.
  auto break_entry = [&](std::string& file, size_t b, size_t offset) {
    file[payload_at(b) + offset + 1] = static_cast<char>(0xff);
    file[payload_at(b) + offset + 2] = 0x7f;
    refresh_crc(file, static_cast<size_t>(index[b].offset));
  };
  struct Variant {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const size_t mid = index.size() / 2;
  const Variant variants[] = {
      {"sound", [](std::string&) {}},
      {"a block's checksum fails", [&](std::string& f) { f[payload_at(mid) + 20] ^= 0x01; }},
      {"the first restart every search of a block reads",
       [&](std::string& f) { break_entry(f, mid, restart_at(f, mid, restart_count(f, mid) / 2)); }},
      {"a restart only searches in the lower half read",
       [&](std::string& f) {
         break_entry(f, mid + 1, restart_at(f, mid + 1, restart_count(f, mid + 1) / 4));
       }},
      {"an entry inside a restart interval",
       [&](std::string& f) {
         const size_t start = restart_at(f, mid - 1, 1);
         auto e = decode_entry(
             std::string_view(f).substr(payload_at(mid - 1), payload_len(mid - 1)), start);
         ASSERT_TRUE(e);
         break_entry(f, mid - 1, static_cast<size_t>(e->next_offset));
       }},
  };

  // Every stored key, the absent keys between them, and keys before the first and past the last.
  std::vector<std::string> keys = {"a", "key-", "zzz"};
  for (const auto& v : versions) {
    if (keys.back() != v.key) keys.push_back(v.key);
    keys.push_back(v.key + "+");
  }
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  std::vector<std::vector<std::string>> batches = {keys};
  const size_t g = Reader::kBatchWidth;
  for (size_t start : {size_t{0}, g - 1, g, g + 1, 5 * g - 3, keys.size() / 2 - 7}) {
    for (size_t len : {size_t{1}, g - 1, g, g + 1, 2 * g + 1, 3 * g}) {
      if (start + len > keys.size()) continue;
      batches.emplace_back(keys.begin() + static_cast<std::ptrdiff_t>(start),
                           keys.begin() + static_cast<std::ptrdiff_t>(start + len));
    }
  }
  // Every third key twice, the last block's keys with those past the end, and everything shuffled.
  std::vector<std::string> repeats;
  for (size_t i = 0; i < keys.size(); ++i) {
    repeats.push_back(keys[i]);
    if (i % 3 == 0) repeats.push_back(keys[i]);
  }
  batches.push_back(repeats);
  batches.emplace_back(keys.end() - static_cast<std::ptrdiff_t>(2 * g + 5), keys.end());
  std::vector<std::string> shuffled = keys;
  std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(5));
  batches.push_back(shuffled);

  for (const Variant& variant : variants) {
    SCOPED_TRACE(variant.name);
    std::string file = sound;
    variant.damage(file);
    const std::string damaged = dir_.sub(fmt::format("batch-{}.klog", next_id_));
    write_file(damaged, file);
    std::filesystem::copy_file(vlog_path_for(path), vlog_path_for(damaged));
    // Each batch on a fresh cache, so that the first reads of blocks go through the batch too.
    size_t errors = 0;
    for (uint64_t seq : {uint64_t{2}, uint64_t{700}, ~uint64_t{0}}) {
      for (const auto& batch : batches) {
        auto r = open(damaged, std::make_shared<BlockCache>(1 << 20));
        ASSERT_TRUE(r.has_value()) << r.error().display();
        std::vector<std::string_view> views(batch.begin(), batch.end());
        std::vector<std::string> got(batch.size(), "unanswered");
        std::vector<size_t> order;
        (*r)->get_each_unfiltered(views, seq, 100, [&](size_t i, Result<MemLookup>&& a) {
          order.push_back(i);
          got[i] = answer_text(a);
        });
        ASSERT_EQ(order.size(), batch.size());
        for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
        // The same batch with the values as views, which last only through each answer.
        std::vector<std::string> viewed(batch.size(), "unanswered");
        std::string scratch;
        order.clear();
        (*r)->get_each_view(views, seq, 100, scratch, [&](size_t i, Result<LookupView>&& a) {
          order.push_back(i);
          viewed[i] = answer_text(a);
        });
        ASSERT_EQ(order.size(), batch.size());
        for (size_t i = 0; i < order.size(); ++i) ASSERT_EQ(order[i], i);
        for (size_t i = 0; i < batch.size(); ++i) {
          const std::string want = answer_text((*r)->get_unfiltered(batch[i], seq, 100));
          errors += want.starts_with("error");
          ASSERT_EQ(got[i], want) << batch[i] << " at " << seq << ", key " << i << " of "
                                  << batch.size();
          ASSERT_EQ(viewed[i], want)
              << batch[i] << " at " << seq << ", key " << i << " of " << batch.size();
        }
      }
    }
    // The damage must show, or the variant tests nothing.
    EXPECT_EQ(errors == 0, std::string(variant.name) == "sound") << errors;
  }
}

TEST_F(TableTest, RestartArraysAndCodecRules) {
  std::vector<Version> versions;
  for (int i = 0; i < 20; ++i) versions.push_back({fmt::format("k{:02}", i), 1, "v"});
  const std::string path = write_table("restarts.klog", versions, plain_options());
  const std::string file = read_file(path);
  auto block = read_block(file);
  ASSERT_TRUE(block);
  const std::string& p = block->payload;
  const auto* tail = reinterpret_cast<const uint8_t*>(p.data() + p.size() - 16);
  EXPECT_EQ(common::get_le32(tail + 12), 3u);
  EXPECT_EQ(common::get_le32(tail), 0u);
  auto e8 = decode_entry(p, common::get_le32(tail + 4));
  ASSERT_TRUE(e8);
  EXPECT_EQ(e8->key(p), "k08");
  auto e16 = decode_entry(p, common::get_le32(tail + 8));
  ASSERT_TRUE(e16);
  EXPECT_EQ(e16->key(p), "k16");

  // A key whose rule names another codec ends the block at once.
  WriterOptions o = plain_options();
  o.compression_rules = {{"k1", kCodecZstd}, {"k15", kCodecLz4}, {"k15", kCodecSnappy}};
  const std::string p2 = write_table("rules.klog", versions, o);
  auto r = must_open(p2);
  ASSERT_TRUE(r);
  // k00..k09 | k10..k14 | k15 | k16..k19
  ASSERT_EQ(r->index().size(), 4u);
  const std::string f2 = read_file(p2);
  const uint8_t want_codecs[] = {kCodecNone, kCodecZstd, kCodecNone, kCodecZstd};
  for (size_t i = 0; i < 4; ++i) {
    // Block 2 holds one entry: too small to shrink, so it is stored raw whatever its codec.
    EXPECT_EQ(static_cast<uint8_t>(f2[r->index()[i].offset]), want_codecs[i]) << i;
  }
  SstIterator it(r);
  int n = 0;
  for (it.seek_to_first(); it.valid(); it.next()) ++n;
  EXPECT_EQ(n, 20);
}

// A seek decodes only the restart interval that holds its target; walking back from there must
// still reach every earlier entry of the block (and of the blocks before it) in order, and walking
// on every later one, from every starting entry and target between entries.
TEST_F(TableTest, SeekThenWalkBothWaysAcrossRestartIntervals) {
  std::vector<Version> versions;
  for (int i = 0; i < 90; ++i) {
    for (uint64_t seq : {7u, 3u}) {
      if (i % 5 == 0 || seq == 7) versions.push_back({fmt::format("k{:03}", i * 2), seq, "v"});
    }
  }
  WriterOptions o = plain_options();
  o.block_size = 300;
  o.restart_interval = 4;
  auto r = must_open(write_table("walk.klog", versions, o));
  ASSERT_TRUE(r);
  ASSERT_GE(r->index().size(), 3u);
  for (size_t i = 0; i < versions.size(); ++i) {
    const Version& v = versions[i];
    // The version itself, and a target just before it (same key, newer sequence, or a key
    // between it and the one before).
    for (bool exact : {true, false}) {
      SCOPED_TRACE(testing::Message() << v.key << "@" << v.seq << (exact ? "" : " (just before)"));
      SstIterator it(r);
      std::string below = v.key;
      below.back() = static_cast<char>(below.back() - 1);  // between this key and the one before
      if (exact) {
        it.seek(v.key, v.seq);
      } else if (v.seq == 3) {
        it.seek(v.key, 5);
      } else {
        it.seek(below, 0);
      }
      ASSERT_TRUE(it.valid());
      ASSERT_EQ(it.key(), v.key);
      ASSERT_EQ(it.seq(), v.seq);
      SstIterator fwd(r);
      fwd.seek(v.key, v.seq);
      for (size_t j = i; j < versions.size(); ++j, fwd.next()) {
        ASSERT_TRUE(fwd.valid()) << j;
        ASSERT_EQ(fwd.key(), versions[j].key) << j;
        ASSERT_EQ(fwd.seq(), versions[j].seq) << j;
      }
      EXPECT_FALSE(fwd.valid());
      for (size_t j = i; j-- > 0;) {
        it.prev();
        ASSERT_TRUE(it.valid()) << j;
        ASSERT_EQ(it.key(), versions[j].key) << j;
        ASSERT_EQ(it.seq(), versions[j].seq) << j;
      }
      it.prev();
      EXPECT_FALSE(it.valid());
      EXPECT_FALSE(it.error().has_value());
    }
  }
}

// Runs of forward steps of every length, each followed by backward steps, from seeks and from
// either end, with and without restart arrays: the iterator stands where a model index over the
// written versions says, including at block boundaries in both directions.
TEST_F(TableTest, MixedForwardAndBackwardRunsMatchTheVersionList) {
  std::vector<Version> versions;
  for (int i = 0; i < 120; ++i) {
    versions.push_back({fmt::format("k{:03}", i), 9, fmt::format("v{}", i)});
    if (i % 3 == 0) versions.push_back({fmt::format("k{:03}", i), 4, "old"});
  }
  for (uint64_t restarts : {uint64_t{0}, uint64_t{1}, uint64_t{4}, uint64_t{16}}) {
    SCOPED_TRACE(testing::Message() << "restart interval " << restarts);
    WriterOptions o = plain_options();
    o.block_size = 256;
    o.restart_interval = restarts;
    auto r = must_open(write_table(fmt::format("mixed-{}.klog", restarts), versions, o));
    ASSERT_TRUE(r);
    ASSERT_GE(r->index().size(), 4u);
    std::mt19937 rng(restarts + 1);
    const int64_t n = static_cast<int64_t>(versions.size());
    for (int round = 0; round < 60; ++round) {
      SstIterator it(r);
      int64_t at = 0;
      switch (round % 3) {
        case 0:
          at = static_cast<int64_t>(rng() % versions.size());
          it.seek(versions[at].key, versions[at].seq);
          break;
        case 1:
          it.seek_to_first();
          break;
        default:
          at = n - 1;
          it.seek_to_last();
          break;
      }
      for (int move = 0; move < 12 && at >= 0 && at < n; ++move) {
        const int64_t steps = 1 + static_cast<int64_t>(rng() % 40);
        const bool forward = move % 2 == 0;
        for (int64_t s = 0; s < steps && at >= 0 && at < n; ++s) {
          if (forward) {
            it.next();
            ++at;
          } else {
            it.prev();
            --at;
          }
          SCOPED_TRACE(testing::Message() << "round " << round << " move " << move << " at " << at);
          if (at < 0 || at >= n) {
            ASSERT_FALSE(it.valid());
          } else {
            ASSERT_TRUE(it.valid());
            ASSERT_EQ(it.key(), versions[at].key);
            ASSERT_EQ(it.seq(), versions[at].seq);
            ASSERT_EQ(*it.value(), versions[at].value);
          }
        }
      }
      EXPECT_FALSE(it.error().has_value());
    }
  }
}

TEST_F(TableTest, VlogPathWithoutKlogSuffix) {
  const std::string path = write_table("plain-name", {{"k", 1, std::string(600, 'x')}}, {});
  EXPECT_TRUE(std::ifstream(path + ".vlog").good());
  auto r = must_open(path);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->has_vlog());
  EXPECT_EQ(r->get_unfiltered("k", 1, 0)->value, std::string(600, 'x'));
}

TEST_F(TableTest, WriteAndSyncFailuresAreReported) {
  struct Case {
    const char* name;
    std::function<void(FaultFileOps&)> arm;
  };
  const Case cases[] = {
      {"klog sync", [](FaultFileOps& f) { f.fail_syncs(".klog"); }},
      {"vlog sync", [](FaultFileOps& f) { f.fail_syncs(".vlog"); }},
      {"klog write", [](FaultFileOps& f) { f.fail_writes(".klog"); }},
      {"vlog write", [](FaultFileOps& f) { f.fail_writes(".vlog"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<FaultFileOps>();
    c.arm(*ops);
    WriterOptions o;
    o.file_ops = ops;
    auto w = Writer::create(dir_.sub(fmt::format("fault-{}.klog", next_id_++)), o);
    ASSERT_TRUE(w);
    Status s;
    for (int i = 0; i < 2000 && s; ++i) {
      s = w->add(fmt::format("k{:05}", i), std::string(i % 2 ? 600 : 50, 'v'), 1, 0, false, false);
    }
    Result<FileMeta> meta = s ? w->finish() : Result<FileMeta>(fail(s.error()));
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().kind(), TulmError::Kind::Io);
  }
}

TEST_F(TableTest, WriterRefusesUseAfterFinish) {
  auto w = Writer::create(dir_.sub("done.klog"), {});
  ASSERT_TRUE(w);
  ASSERT_TRUE(w->finish());
  EXPECT_FALSE(w->add("a", "b", 1, 0, false, false));
  EXPECT_FALSE(w->finish());
}

// Lengths are stored in 32 bits: what does not fit is refused, never written truncated.
TEST_F(TableTest, OversizedEntriesAreRefusedNotTruncated) {
  const size_t huge = (size_t{1} << 32) + 1;
  // Untouched zero pages: nothing of this is ever really allocated.
  void* mem = mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (mem == MAP_FAILED) GTEST_SKIP() << "cannot reserve 4 GiB of address space";
  const std::string_view big(static_cast<const char*>(mem), huge);

  std::string out;
  auto framed = write_block(out, kCodecNone, big);
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error().kind(), TulmError::Kind::TooLarge);
  EXPECT_TRUE(out.empty());

  auto to_vlog = Writer::create(dir_.sub("huge-v.klog"), plain_options());
  ASSERT_TRUE(to_vlog);
  auto s = to_vlog->add("k", big, 1, 0, false, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge);

  WriterOptions inline_opts = plain_options();
  inline_opts.value_log_threshold = ~uint64_t{0};
  auto inl = Writer::create(dir_.sub("huge-i.klog"), inline_opts);
  ASSERT_TRUE(inl);
  s = inl->add("k", big, 1, 0, false, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge);
  s = inl->add(big, "v", 1, 0, false, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge);
  // A key that fits a block but not the index, which holds it twice, is refused when it is
  // added, not once the table is all but written.
  auto long_key = Writer::create(dir_.sub("huge-k.klog"), plain_options());
  ASSERT_TRUE(long_key);
  s = long_key->add(big.substr(0, kMaxTableKeyLen + 1), "v", 1, 0, false, false);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), TulmError::Kind::TooLarge);
  munmap(mem, huge);
}

TEST_F(TableTest, CodecsReadersRefuseAreNotWritten) {
  std::string out;
  auto framed = write_block(out, 6, "payload");
  ASSERT_FALSE(framed);
  EXPECT_EQ(framed.error().kind(), TulmError::Kind::InvalidArgs);
  EXPECT_TRUE(out.empty());

  WriterOptions bad_default;
  bad_default.default_codec = 6;
  auto w = Writer::create(dir_.sub("codec6.klog"), bad_default);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind(), TulmError::Kind::InvalidArgs);
  EXPECT_FALSE(std::ifstream(dir_.sub("codec6.klog")).good());

  WriterOptions bad_rule;
  bad_rule.compression_rules = {{"a", kCodecZstd}, {"b", 9}};
  auto w2 = Writer::create(dir_.sub("codec9.klog"), bad_rule);
  ASSERT_FALSE(w2);
  EXPECT_EQ(w2.error().kind(), TulmError::Kind::InvalidArgs);
}

// Compaction hands over far more keys than its hint; the filter must still be sized for them.
TEST_F(TableTest, FilterIsSizedFromTheKeysTheTableHolds) {
  std::vector<Version> versions;
  const int keys = 20000;
  for (int i = 0; i < keys; ++i) {
    versions.push_back({fmt::format("user-{:08}", i), 5, "x"});
    versions.push_back({fmt::format("user-{:08}", i), 3, "y"});  // versions share a filter slot
  }
  WriterOptions o;
  o.expected_keys = 4096;
  o.filter_fp_rate = 0.01;
  const std::string path = write_table("filter.klog", versions, o);
  auto r = must_open(path);
  ASSERT_TRUE(r && r->filter());
  const Bloom want = Bloom::sized(keys, 0.01);
  EXPECT_EQ(r->filter()->bit_count(), want.bit_count());
  EXPECT_EQ(r->filter()->probe_count(), want.probe_count());
  EXPECT_EQ(r->filter()->hash_id(), Bloom::kHashXxh3);
  for (int i = 0; i < keys; ++i)
    ASSERT_TRUE(r->filter()->may_contain(fmt::format("user-{:08}", i)));
  int fp = 0;
  for (int i = 0; i < 20000; ++i) fp += r->filter()->may_contain(fmt::format("other-{:08}", i));
  EXPECT_LT(fp, 20000 * 0.02);

  // A small table still gets the filter of 1024 keys.
  const std::string small = write_table("filter-small.klog", {{"a", 1, "b"}}, WriterOptions{});
  auto rs = must_open(small);
  ASSERT_TRUE(rs && rs->filter());
  EXPECT_EQ(rs->filter()->bit_count(), 9816u);
}

// The writer reports what a merge of the table on its own would drop: at the bottom, once no
// snapshot lies below the newest version hiding another (or a tombstone), the hidden versions and
// tombstones; above it the hidden versions alone; and the newest versions that expire, with the
// last expiry among them. Key and value bytes are counted beside those of every entry.
TEST_F(TableTest, TheWriterCountsTheVersionsAMergeAtTheBottomWouldDrop) {
  struct Case {
    const char* name;
    std::vector<Version> versions;
    Reclaimable want;
    // The family's comparator: one key is what it calls equal. Empty: "memcmp".
    const char* comparator = "";
  };
  const Case cases[] = {
      {"one version of every key", {{"a", 4, "xx"}, {"b", 9, "y"}}, {.of_bytes = 3 + 2}},
      {"keys of other bytes are other keys bytewise",
       {{"Ab", 9, "new"}, {"ab", 6, "old"}},
       {.of_bytes = 5 + 5}},
      {"keys of other bytes a case-insensitive family calls one",
       {{"Ab", 9, "new"}, {"aB", 6, "old"}, {"ab", 2, "oldest"}, {"b", 7, "z"}},
       {.seq = 9,
        .bytes = 5 + 8,
        .of_bytes = 5 + 5 + 8 + 2,
        .versions = 2,
        .hidden = 2,
        .hidden_seq = 9,
        .hidden_bytes = 5 + 8},
       "case_insensitive"},
      {"an overwritten key",
       {{"a", 4, "xx"}, {"b", 9, "new"}, {"b", 6, "old"}, {"b", 2, "oldest"}, {"c", 7, "z"}},
       {.seq = 9,
        .bytes = 1 + 3 + 1 + 6,
        .of_bytes = 1 + 2 + 1 + 3 + 1 + 3 + 1 + 6 + 1 + 1,
        .versions = 2,
        .hidden = 2,
        .hidden_seq = 9,
        .hidden_bytes = 1 + 3 + 1 + 6}},
      {"a lone tombstone",
       {{"gone", 5, "", 0, true}},
       {.seq = 5, .bytes = 4, .of_bytes = 4, .versions = 1}},
      {"a tombstone over a value and a newer overwrite elsewhere",
       {{"a", 3, "", 0, true}, {"a", 1, "v"}, {"b", 8, "new"}, {"b", 7, "old"}},
       {.seq = 8,
        .bytes = 1 + 1 + 1 + 1 + 3,
        .of_bytes = 1 + 1 + 1 + 1 + 3 + 1 + 3,
        .versions = 3,
        .hidden = 2,
        .hidden_seq = 8,
        .hidden_bytes = 1 + 1 + 1 + 3}},
      {"a hidden tombstone counts once",
       {{"a", 6, "v"}, {"a", 5, "", 0, true}},
       {.seq = 6,
        .bytes = 1,
        .of_bytes = 1 + 1 + 1,
        .versions = 1,
        .hidden = 1,
        .hidden_seq = 6,
        .hidden_bytes = 1}},
      {"expiring newest versions, not hidden ones or tombstones",
       {{"a", 9, "new", 100},
        {"a", 4, "old", 50},
        {"b", 7, "bb", 200},
        {"c", 8, "", 300, true},
        {"d", 5, "dd"}},
       {.seq = 9,
        .bytes = 1 + 3 + 1,
        .of_bytes = 1 + 3 + 1 + 3 + 1 + 2 + 1 + 1 + 2,
        .versions = 2,
        .hidden = 1,
        .hidden_seq = 9,
        .hidden_bytes = 1 + 3,
        .expiring = 2,
        .expires_by = 200,
        .expiring_seq = 9,
        .expiring_bytes = 1 + 3 + 1 + 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileMeta meta;
    WriterOptions o = plain_options();
    o.comparator = comparator_by_name(c.comparator);
    write_table(fmt::format("reclaim-{}.klog", &c - cases), c.versions, std::move(o), &meta);
    EXPECT_EQ(meta.reclaimable, c.want);
    EXPECT_EQ(meta.to_sst_meta(1, 2).reclaimable, c.want);
  }
}

// A reader keeps its files: once open, unlinking them, dropping the cached handles and emptying
// the block cache must not stop it reading everything.
TEST_F(TableTest, ReaderSurvivesUnlinkAndCacheEviction) {
  const std::vector<Version> versions = make_versions(300, 9);
  WriterOptions o;
  o.default_codec = kCodecLz4;
  o.block_size = 256;
  const std::string path = write_table("doomed.klog", versions, o);
  auto tiny_cache = std::make_shared<BlockCache>(0);  // every block read is a miss
  auto r = open(path, tiny_cache);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_TRUE((*r)->has_vlog());

  ASSERT_EQ(std::remove(path.c_str()), 0);
  ASSERT_EQ(std::remove(vlog_path_for(path).c_str()), 0);
  storage_->release(path);
  storage_->release(vlog_path_for(path));
  EXPECT_FALSE(file_cache_->contains(path));

  for (const auto& v : versions) {
    auto got = (*r)->get_unfiltered(v.key, v.seq, 0);
    ASSERT_TRUE(got) << got.error().display();
    MemLookup want = model_get(versions, v.key, v.seq, 0);
    EXPECT_EQ(got->value, want.value);
  }
  SstIterator it(*r);
  size_t n = 0;
  for (it.seek_to_first(); it.valid(); it.next(), ++n) ASSERT_EQ(*it.value(), versions[n].value);
  EXPECT_EQ(n, versions.size());
  EXPECT_FALSE(it.error().has_value());
  // A fresh open of the deleted table fails as the missing file it is.
  auto again = open(path);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is_io_not_found());
}

TEST_F(TableTest, CorruptVlogRecordFailsOnlyItsValue) {
  const std::vector<Version> versions = {
      {"a", 1, std::string(600, 'a')}, {"b", 1, std::string(600, 'b')}, {"c", 1, "small"}};
  const std::string path = write_table("badvlog.klog", versions, plain_options());
  std::string vlog = read_file(vlog_path_for(path));
  vlog[20] ^= 0x01;  // inside the first record's payload
  write_file(vlog_path_for(path), vlog);
  auto r = must_open(path);
  ASSERT_TRUE(r);
  auto bad = r->get_unfiltered("a", 1, 0);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), TulmError::Kind::Corruption);
  EXPECT_EQ(bad.error().text(), "sst: corruption detected");
  SstIterator it(r);
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(it.key(), "a");
  EXPECT_FALSE(it.value());
  it.next();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(*it.value(), std::string(600, 'b'));
  it.next();
  ASSERT_TRUE(it.valid());
  EXPECT_EQ(*it.value(), "small");
}

TEST_F(TableTest, LegacyValueRecordsAreRead) {
  const std::string value(700, 'L');
  const std::string path = write_table("legacy.klog", {{"k", 4, value}}, plain_options());
  // Rewrite as the older form: CRC-32 then the raw bytes, and footer flags bit 3 clear.
  std::string vlog;
  common::put_le32(vlog, common::crc32(value));
  vlog += value;
  write_file(vlog_path_for(path), vlog);
  std::string klog = read_file(path);
  klog[klog.size() - 16] = static_cast<char>(klog[klog.size() - 16] & ~kFooterValueHeader);
  write_file(path, klog);
  auto r = must_open(path);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->value_record_header());
  auto got = r->get_unfiltered("k", 4, 0);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->value, value);

  vlog[10] ^= 1;
  write_file(vlog_path_for(path), vlog);
  file_cache_->evict(vlog_path_for(path));
  auto r2 = must_open(path);
  std::string out = "keep";
  auto s = r2->read_vlog_into(0, value.size(), out);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "sst: corruption detected");
  EXPECT_EQ(out, "keep");
}

// Each kind of damage is reported with the right error, never a crash or a huge allocation.
TEST_F(TableTest, CorruptionTable) {
  // The 115-byte golden table: data block at 0 (28 bytes), index block at 28 (23), footer at 51.
  const std::string golden = read_file(write_table("base.klog", {{"k1", 7, "v"}}, plain_options()));
  ASSERT_EQ(golden.size(), 115u);
  const std::string big(700, 'B');
  const std::string with_vlog_path = write_table("basev.klog", {{"k1", 7, big}}, plain_options());
  const std::string with_vlog = read_file(with_vlog_path);
  const std::string vlog = read_file(vlog_path_for(with_vlog_path));

  struct Case {
    const char* name;
    std::function<void(std::string& klog, std::string& vlog)> damage;
    bool at_open;  // fails in Reader::open, else in the lookup of k1
    TulmError::Kind kind;
    const char* text;
  };
  const Case cases[] = {
      {"flipped data crc byte", [](std::string& k, std::string&) { k[10] ^= 0x40; }, false,
       TulmError::Kind::Corruption, "block: checksum mismatch"},
      {"flipped index crc byte", [](std::string& k, std::string&) { k[28 + 11] ^= 0x01; }, true,
       TulmError::Kind::Corruption, "block: checksum mismatch"},
      {"flipped data payload byte", [](std::string& k, std::string&) { k[18] ^= 0x01; }, false,
       TulmError::Kind::Corruption, "block: checksum mismatch"},
      {"footer cut short", [](std::string& k, std::string&) { k.resize(60); }, true,
       TulmError::Kind::Corruption, "sst: corruption detected"},
      {"last footer bytes cut", [](std::string& k, std::string&) { k.resize(k.size() - 5); }, true,
       TulmError::Kind::Corruption, "sst: corruption detected"},
      {"empty file", [](std::string& k, std::string&) { k.clear(); }, true,
       TulmError::Kind::Corruption, "sst: corruption detected"},
      {"wrong magic", [](std::string& k, std::string&) { k[k.size() - 1] = 'X'; }, true,
       TulmError::Kind::Corruption, "sst: corruption detected"},
      {"index size past end of file",
       [](std::string& k, std::string&) { set_u64(k, k.size() - 56, 1ull << 40); }, true,
       TulmError::Kind::Corruption, "sst: corruption detected"},
      {"index offset past end of file",
       [](std::string& k, std::string&) { set_u64(k, k.size() - 64, ~0ull - 3); }, true,
       TulmError::Kind::Corruption, "sst: corruption detected"},
      {"filter handle past end of file",
       [](std::string& k, std::string&) {
         set_u64(k, k.size() - 48, 0);
         set_u64(k, k.size() - 40, 1ull << 33);
         k[k.size() - 16] |= kFooterHasFilter;
       },
       true, TulmError::Kind::Corruption, "sst: corruption detected"},
      {"index stored length oversized",
       [](std::string& k, std::string&) { set_u32(k, 28 + 1, 0xFFFFFFF0u); }, true,
       TulmError::Kind::Corruption, "block: truncated payload"},
      {"data stored length oversized",
       [](std::string& k, std::string&) { set_u32(k, 1, 0x7FFFFFFFu); }, false,
       TulmError::Kind::Corruption, "block: truncated payload"},
      {"data raw length oversized",
       [](std::string& k, std::string&) { set_u32(k, 5, 0xFFFFFFFFu); }, false,
       TulmError::Kind::Corruption, "block: raw length mismatch"},
      {"index entry count oversized",
       [](std::string& k, std::string&) {
         k[28 + 13 + 3] = 0x7f;
         refresh_crc(k, 28);
       },
       true, TulmError::Kind::Corruption, "sst: corruption detected"},
      {"index block size oversized",
       [](std::string& k, std::string&) {
         k[28 + 13 + 9] = 0x7f;  // framed size of data block 0: 28 -> 127, past the data region
         refresh_crc(k, 28);
       },
       true, TulmError::Kind::Corruption, "sst: corruption detected"},
      {"restart count oversized",
       [](std::string& k, std::string&) {
         set_u32(k, 24, 0x40000000u);
         refresh_crc(k, 0);
       },
       false, TulmError::Kind::Corruption, "sst: corruption detected"},
      {"restart offset outside the block",
       [](std::string& k, std::string&) {
         // Two restarts, the second pointing far away.
         set_u32(k, 20, 0x01000000u);
         set_u32(k, 24, 2);
         refresh_crc(k, 0);
       },
       false, TulmError::Kind::Corruption, "sst: malformed entry"},
      {"entry key length oversized",
       [](std::string& k, std::string&) {
         k[14] = 0x7f;
         refresh_crc(k, 0);
       },
       false, TulmError::Kind::Corruption, "sst: malformed entry"},
      {"codec byte 6", [](std::string& k, std::string&) { k[0] = 6; }, false,
       TulmError::Kind::Corruption, "block: bad algorithm 6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string klog = golden;
    std::string v;
    c.damage(klog, v);
    const std::string path = dir_.sub(fmt::format("bad-{}.klog", next_id_));
    write_file(path, klog);
    auto r = open(path);
    TulmError err = TulmError::unknown("none");
    if (c.at_open) {
      ASSERT_FALSE(r.has_value());
      err = r.error();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().display();
      auto got = (*r)->get_unfiltered("k1", 7, 0);
      ASSERT_FALSE(got.has_value());
      err = got.error();
      SstIterator it(*r);
      it.seek_to_first();
      EXPECT_FALSE(it.valid());
      ASSERT_TRUE(it.error().has_value());
    }
    EXPECT_EQ(err.kind(), c.kind) << err.display();
    EXPECT_EQ(err.text(), c.text);
  }

  // Value records: stored length past the end of the vlog file, codec above 5, wrong length.
  const std::vector<std::pair<const char*, std::function<void(std::string&)>>> vlog_cases = {
      {"stored length oversized", [](std::string& v) { set_u32(v, 5, 0xFFFFFFF0u); }},
      {"codec 9", [](std::string& v) { v[4] = 9; }},
      {"record shorter than its entry says", [](std::string& v) { set_u32(v, 5, 10); }},
      {"flipped crc byte", [](std::string& v) { v[1] ^= 0x10; }},
      {"offset past end", [](std::string& v) { v.resize(5); }},
  };
  for (const auto& [name, damage] : vlog_cases) {
    SCOPED_TRACE(name);
    const std::string path = dir_.sub(fmt::format("badv-{}.klog", next_id_));
    std::string v = vlog;
    damage(v);
    write_file(path, with_vlog);
    write_file(vlog_path_for(path), v);
    auto r = open(path);
    ASSERT_TRUE(r);
    auto got = (*r)->get_unfiltered("k1", 7, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), TulmError::Kind::Corruption);
    EXPECT_EQ(got.error().text(), "sst: corruption detected");
  }

  // A missing klog file is the back-end's own error.
  auto missing = open(dir_.sub("nope.klog"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io_not_found());
}

// B-tree nodes that point back at an ancestor or share a child are refused, not followed.
TEST_F(TableTest, BtreeCyclesAreRefused) {
  std::vector<Version> versions;
  for (int i = 0; i < 3; ++i) versions.push_back({fmt::format("k{}", i), 1, "v"});
  WriterOptions o = plain_options();
  o.btree_index = true;
  const std::string path = write_table("cycle.klog", versions, o);
  std::string file = read_file(path);
  const uint64_t root_off =
      common::get_le64(reinterpret_cast<const uint8_t*>(file.data()) + file.size() - 64);
  const uint64_t root_size =
      common::get_le64(reinterpret_cast<const uint8_t*>(file.data()) + file.size() - 56);
  // Rebuild the root with two children: itself, then the real leaf.
  auto root = read_block(std::string_view(file).substr(root_off));
  ASSERT_TRUE(root);
  std::span<const uint8_t> in = as_bytes(root->payload).subspan(1);
  const uint64_t flen = *common::get_varint64(&in);
  in = in.subspan(flen);
  ASSERT_EQ(*common::get_varint64(&in), 1u);
  const uint64_t klen = *common::get_varint64(&in);
  in = in.subspan(klen);
  const uint64_t leaf_off = *common::get_varint64(&in);
  const uint64_t leaf_size = *common::get_varint64(&in);
  for (auto [first_off, first_size] :
       {std::pair{root_off, root_size}, std::pair{leaf_off, leaf_size}}) {
    std::string node("\x00", 1);
    common::put_varint64(node, 0);
    common::put_varint64(node, 2);
    for (auto [off, size] : {std::pair{first_off, first_size}, std::pair{leaf_off, leaf_size}}) {
      common::put_varint64(node, 0);
      common::put_varint64(node, off);
      common::put_varint64(node, size);
    }
    std::string damaged = file.substr(0, root_off);
    ASSERT_TRUE(write_block(damaged, kCodecNone, node));
    Footer f = *Footer::decode(std::string_view(file).substr(file.size() - 64));
    f.index_offset = root_off;
    f.index_size = damaged.size() - root_off;
    f.encode_to(damaged);
    const std::string p = dir_.sub(fmt::format("cycle-{}.klog", next_id_));
    write_file(p, damaged);
    auto r = open(p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "sst: corruption detected");
  }
}

// Random damage to a table's bytes: the reader must answer or fail cleanly, never crash.
// KELVARIN_SST_FUZZ_ITERS raises the number of rounds.
TEST_F(TableTest, FuzzedTablesNeverCrashTheReader) {
  int iters = 300;
  if (const char* env = std::getenv("KELVARIN_SST_FUZZ_ITERS")) iters = std::atoi(env);
  const std::vector<Version> versions = make_versions(60, 5);
  std::vector<std::pair<std::string, std::string>> bases;
  for (auto [codec, btree] : {std::pair<uint8_t, bool>{kCodecNone, false},
                              {kCodecLz4, true},
                              {kCodecZstd, false},
                              {kCodecSnappy, true},
                              {kCodecDeflate, false}}) {
    WriterOptions o;
    o.default_codec = codec;
    o.btree_index = btree;
    o.block_size = 200;
    const std::string p = write_table(fmt::format("fz-{}.klog", codec), versions, o);
    bases.emplace_back(read_file(p), read_file(vlog_path_for(p)));
  }
  std::mt19937_64 rng(20261217);
  const std::string path = dir_.sub("fuzz.klog");
  for (int round = 0; round < iters; ++round) {
    auto [klog, vlog] = bases[rng() % bases.size()];
    std::string& target = rng() % 4 == 0 ? vlog : klog;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits && !target.empty(); ++e) {
      const size_t at = rng() % target.size();
      switch (rng() % 4) {
        case 0:
          target[at] = static_cast<char>(target[at] ^ (1 << (rng() % 8)));
          break;
        case 1:
          target[at] = static_cast<char>(rng());
          break;
        case 2:
          target.resize(at);
          break;
        default:
          target[at] = static_cast<char>(0xff);
          break;
      }
    }
    write_file(path, klog);
    write_file(vlog_path_for(path), vlog);
    file_cache_->evict(path);
    file_cache_->evict(vlog_path_for(path));
    auto r = open(path);
    if (!r) continue;
    for (size_t i = 0; i < versions.size(); i += 3) {
      (void)(*r)->get_unfiltered(versions[i].key, versions[i].seq, 0);
    }
    SstIterator it(*r);
    int steps = 0;
    for (it.seek_to_first(); it.valid() && steps < 1000; it.next(), ++steps) (void)it.value();
    for (it.seek_to_last(); it.valid() && steps < 2000; it.prev(), ++steps) (void)it.value();
    it.seek(versions[versions.size() / 2].key, 3);
    it.seek_for_prev(versions[versions.size() / 3].key, 3);
  }
}

// Crafted tables whose lengths claim far more than a writer produces: zstd and DEFLATE would
// expand a few kilobytes into whatever the header states. Each codec's claim beyond what the writer
// can write must be Corruption, and what the writer does write must read back.
TEST_F(TableTest, DecompressionIsBoundedByWhatTheWriterProduces) {
  // A zero run compresses to almost nothing under every codec: the bomb an attacker would use.
  const std::string zeros(kMaxCompressedBlockRaw + 1000, '\0');
  for (uint8_t codec : {kCodecSnappy, kCodecLz4, kCodecZstd, kCodecLz4Alt, kCodecDeflate}) {
    SCOPED_TRACE(testing::Message() << "codec " << int(codec));
    // One entry larger than the ceiling: the writer must store its block uncompressed.
    WriterOptions o = plain_options();
    o.default_codec = codec;
    o.value_log_threshold = ~uint64_t{0};
    const std::string path = write_table(fmt::format("big-{}.klog", codec), {{"k", 3, zeros}}, o);
    std::string klog = read_file(path);
    ASSERT_EQ(klog[0], kCodecNone);
    auto r = must_open(path);
    ASSERT_TRUE(r);
    auto got = r->get_unfiltered("k", 3, 0);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(got->value, zeros);

    // The same block rewritten compressed in place (the handle's size still covers the frame):
    // now it claims a raw length no writer stores compressed.
    const uint32_t raw_len = common::get_le32(klog.data() + 5);
    auto bomb = compress(codec, std::string_view(klog).substr(kBlockHeaderSize, raw_len));
    ASSERT_TRUE(bomb);
    ASSERT_LT(bomb->size(), raw_len);
    klog[0] = static_cast<char>(codec);
    set_u32(klog, 1, static_cast<uint32_t>(bomb->size()));
    set_u32(klog, 9, common::crc32(*bomb));
    klog.replace(kBlockHeaderSize, bomb->size(), *bomb);
    write_file(path, klog);
    file_cache_->evict(path);
    auto crafted = must_open(path);
    ASSERT_TRUE(crafted);
    auto bad = crafted->get_unfiltered("k", 3, 0);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), TulmError::Kind::Corruption);
    EXPECT_EQ(bad.error().text(), fmt::format("block: compressed raw length {} exceeds {}", raw_len,
                                              kMaxCompressedBlockRaw));

    // A value record whose entry claims more than 32 bits of length, or exactly its bomb's size
    // beyond that: refused before any buffer is sized from the claim.
    const std::string vpath = write_table(fmt::format("vbomb-{}.klog", codec),
                                          {{"v", 1, std::string(600, 'x')}}, plain_options());
    auto vz = compress(codec, zeros);
    ASSERT_TRUE(vz);
    std::string vlog;
    common::put_le32(vlog, common::crc32(*vz));
    vlog.push_back(static_cast<char>(codec));
    common::put_le32(vlog, static_cast<uint32_t>(vz->size()));
    vlog += *vz;
    write_file(vlog_path_for(vpath), vlog);
    auto vr = must_open(vpath);
    ASSERT_TRUE(vr);
    for (uint64_t claim : {kMaxValueRaw + 1, uint64_t{1} << 40, ~uint64_t{0}}) {
      SCOPED_TRACE(claim);
      std::string out = "keep";
      auto s = vr->read_vlog_into(0, claim, out);
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().text(), "sst: corruption detected");
      EXPECT_EQ(out, "keep");
    }
    // Large values are legitimate: the real length reads back.
    std::string out;
    auto ok = vr->read_vlog_into(0, zeros.size(), out);
    ASSERT_TRUE(ok) << ok.error().display();
    EXPECT_EQ(out, zeros);
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
