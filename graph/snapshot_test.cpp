#include "graph/snapshot.h"

#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/coding.h"
#include "graph/read.h"
#include "graph/snapshot_frame.h"
#include "graph/testutil/store_fixture.h"
#include "storage/keys.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

using Rows = std::map<std::pair<size_t, std::string>, std::string>;

std::string compress(std::string_view frames) {
  std::string out(ZSTD_compressBound(frames.size()), '\0');
  const size_t n = ZSTD_compress(out.data(), out.size(), frames.data(), frames.size(), 0);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

std::string frame(uint8_t cf, std::string_view key, std::string_view value) {
  std::string out;
  snapshot::append_frame(out, cf, key, value);
  return out;
}

class SnapshotTest : public testing::StoreFixture {
 protected:
  static constexpr uint32_t kOther = 8;

  std::shared_ptr<storage::Store> open_store(const std::string& name) {
    ::testing::internal::CaptureStderr();
    auto s = storage::Store::open(dir_.sub(name), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
  }

  // Every row of the shard in every family, by (family index, key).
  static Rows rows_of(const storage::Store& store, uint32_t shard) {
    Rows out;
    const std::string prefix = keys::shard_prefix(shard);
    auto txn = store.begin();
    for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
      auto it = read::prefix_iterator(txn, store.column_families()[i], prefix);
      for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
        out[{i, std::string(it.key())}] = std::string(it.value());
      }
      EXPECT_TRUE(it.status());
    }
    return out;
  }
  static Rows carried(Rows rows) {
    std::erase_if(rows,
                  [](const auto& r) { return !storage::kDataFamilies[r.first.first].in_snapshot; });
    return rows;
  }

  // A few rows of the shard in carried and excluded families.
  void fill(storage::Store& s, uint32_t shard, const std::string& tag) {
    auto txn = s.begin();
    auto put = [&](Cf cf, const std::string& k, const std::string& v) {
      ASSERT_TRUE(txn.put(s.cf(cf), k, v));
    };
    put(Cf::g_node, keys::node_key(shard, U(1)), tag + "node1");
    put(Cf::g_node, keys::node_key(shard, U(2)), "");
    put(Cf::g_edge, keys::edge_key(shard, U(3)), tag + "edge3");
    put(Cf::s_meta, keys::meta_key(shard, 0), std::string("\x05\0\0\0\0\0\0\0", 8));
    put(Cf::pack_index, keys::pack_record_key(shard, 1, 0, U(4)), tag + "pack");
    put(Cf::stats, keys::stats_key(shard, U(1)), tag + "stats");
    put(Cf::v_log, keys::vlog_key(shard, 3, 0), tag + "vlog");
    put(Cf::enrich_pending, keys::enrich_pending_prefix(shard) + std::string(40, 'p'), "");
    ASSERT_TRUE(txn.commit());
  }

  std::vector<snapshot::Frame> frames_of(std::string_view stream, uint32_t shard) {
    std::vector<snapshot::Frame> out;
    auto in = snapshot::zstd_memory_source(stream);
    for (;;) {
      auto f = snapshot::read_frame(*in, shard);
      EXPECT_TRUE(f) << f.error().display();
      if (!f || !*f) return out;
      out.push_back(std::move(**f));
    }
  }
};

TEST_F(SnapshotTest, ExportCarriesOnlyTheShardsReplicatedRowsInOrder) {
  fill(*store_, kShard, "a");
  fill(*store_, kOther, "b");
  auto stream = snapshot::export_shard(store(), kShard);
  ASSERT_TRUE(stream) << stream.error().display();
  // read_frame refuses any key outside shard 7, so a shard-8 row would fail here.
  const auto frames = frames_of(*stream, kShard);
  Rows seen;
  std::pair<size_t, std::string> last{0, ""};
  for (const auto& f : frames) {
    const std::pair<size_t, std::string> at{f.cf, f.key};
    EXPECT_TRUE(storage::kDataFamilies[f.cf].in_snapshot) << int(f.cf);
    EXPECT_LT(last, at);
    last = at;
    seen[at] = f.value;
  }
  EXPECT_EQ(seen, carried(rows_of(store(), kShard)));
  EXPECT_EQ(seen.size(), 5u);
}

TEST_F(SnapshotTest, EmptyShardExportsAnEmptyStream) {
  fill(*store_, kOther, "b");
  auto stream = snapshot::export_shard(store(), kShard);
  ASSERT_TRUE(stream);
  ASSERT_FALSE(stream->empty());
  std::string plain(16, '\0');
  EXPECT_EQ(ZSTD_decompress(plain.data(), plain.size(), stream->data(), stream->size()), 0u);

  fill(*store_, kShard, "a");
  ASSERT_TRUE(snapshot::import_shard(store(), kShard, *stream));
  EXPECT_TRUE(rows_of(store(), kShard).empty());
  EXPECT_EQ(rows_of(store(), kOther).size(), 8u);
}

TEST_F(SnapshotTest, ImportReplacesTheShardAndEmptiesExcludedFamilies) {
  fill(*store_, kShard, "a");
  auto stream = snapshot::export_shard(store(), kShard);
  ASSERT_TRUE(stream);
  const Rows expected = carried(rows_of(store(), kShard));

  auto target = open_store("target");
  ASSERT_TRUE(target);
  fill(*target, kShard, "old");
  fill(*target, kOther, "b");
  {  // a stale row the image does not have must go too
    auto txn = target->begin();
    ASSERT_TRUE(txn.put(target->cf(Cf::g_node), keys::node_key(kShard, U(9)), "stale"));
    ASSERT_TRUE(txn.commit());
  }
  const Rows other_before = rows_of(*target, kOther);

  ASSERT_TRUE(snapshot::import_shard(*target, kShard, *stream));
  EXPECT_EQ(rows_of(*target, kShard), expected);  // no stats, v_log or enrich_pending row left
  EXPECT_EQ(rows_of(*target, kOther), other_before);
  EXPECT_EQ(*snapshot::is_installing(*target, kShard), false);
}

TEST_F(SnapshotTest, SpoolToFileAndStreamBack) {
  fill(*store_, kShard, "a");
  const std::string path = dir_.sub("image.zst");
  auto size = snapshot::spool_shard_to_file(store(), kShard, path);
  ASSERT_TRUE(size) << size.error().display();
  EXPECT_EQ(*size, std::filesystem::file_size(path));
  EXPECT_EQ(*size, snapshot::export_shard(store(), kShard)->size());

  auto target = open_store("target");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(snapshot::import_shard_streaming(*target, kShard, fd));
  EXPECT_EQ(rows_of(*target, kShard), carried(rows_of(store(), kShard)));

  auto closed = snapshot::import_shard_streaming(*target, kShard, -1);
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().kind(), SnapshotError::Kind::Io);
  EXPECT_EQ(rows_of(*target, kShard), carried(rows_of(store(), kShard)));

  auto bad = snapshot::spool_shard_to_file(store(), kShard, dir_.sub("no/such/dir/image"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), SnapshotError::Kind::Io);
}

TEST_F(SnapshotTest, HostileAndDamagedStreamsAreRefused) {
  const std::string good = frame(0, keys::node_key(kShard, U(1)), "v");
  const std::string key7 = keys::node_key(kShard, U(2));
  std::string huge_key = std::string(1, '\0') + std::string("\xff\xff\xff\xff", 4) + "abc";
  std::string huge_value = frame(0, key7, "");
  huge_value.resize(huge_value.size() - 4);
  huge_value += std::string("\xfe\xff\xff\xff", 4) + "xyz";
  struct Case {
    const char* what;
    std::string frames;
    std::string display;
    std::string debug;
  };
  const std::vector<Case> cases = {
      {"two of four key-length bytes", good + std::string("\x00\x14\x00", 3),
       "snapshot frame truncated: key", "Truncated(\"key\")"},
      {"cut inside a value", good + frame(1, key7, "value").substr(0, 30),
       "snapshot frame truncated: value", "Truncated(\"value\")"},
      {"a 4 GiB key length over three bytes", good + huge_key, "snapshot frame truncated: key",
       "Truncated(\"key\")"},
      {"a 4 GiB value length over three bytes", good + huge_value,
       "snapshot frame truncated: value", "Truncated(\"value\")"},
      {"family 34", good + frame(34, key7, "v"), "snapshot frame names unknown cf id 34",
       "UnknownCf(34)"},
      {"family 255", frame(255, key7, "v"), "snapshot frame names unknown cf id 255",
       "UnknownCf(255)"},
      {"a row of shard 8", good + frame(0, keys::node_key(kOther, U(1)), "v"),
       "snapshot frame key lies outside shard 7", "ForeignShard(7)"},
      {"a key shorter than a shard prefix", frame(0, "\0\0\0", "v"),
       "snapshot frame key lies outside shard 7", "ForeignShard(7)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    put(Cf::g_node, keys::node_key(kOther, U(5)), "shard 8");
    auto r = snapshot::import_shard(store(), kShard, compress(c.frames));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), c.display);
    EXPECT_EQ(r.error().debug(), c.debug);
    // Nothing was written outside the shard, and the shard reads as unfinished.
    EXPECT_EQ(rows_of(store(), kOther).size(), 1u);
    EXPECT_EQ(*snapshot::is_installing(store(), kShard), true);
  }

  std::string damaged = compress(good + good);
  damaged[damaged.size() / 2] ^= 0x5a;
  damaged.resize(damaged.size() - 1);
  auto r = snapshot::import_shard(store(), kShard, damaged);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), SnapshotError::Kind::Io);
  EXPECT_TRUE(r.error().display().starts_with("zstd: ")) << r.error().display();

  // A complete stream afterwards finishes the import and clears the flag.
  ASSERT_TRUE(snapshot::import_shard(store(), kShard, compress(good)));
  EXPECT_EQ(*snapshot::is_installing(store(), kShard), false);
}

// A stream refused before its first row (nothing at all, bytes that are not zstd, a first frame
// the importer refuses) fails, from memory and from a file alike, and the shard keeps its rows:
// an image cut to nothing is not an empty shard.
TEST_F(SnapshotTest, AStreamRefusedAtItsFirstFrameLeavesTheShard) {
  struct Case {
    const char* what;
    std::string stream;
    std::string display;
  };
  const std::vector<Case> cases = {
      {"no byte at all", "", "zstd: the stream holds no frame"},
      {"bytes that are not zstd", "not a shard image", "zstd: Unknown frame descriptor"},
      {"a first frame of family 34", compress(frame(34, keys::node_key(kShard, U(1)), "v")),
       "snapshot frame names unknown cf id 34"},
      {"a first frame of shard 8", compress(frame(0, keys::node_key(kOther, U(1)), "v")),
       "snapshot frame key lies outside shard 7"},
  };
  fill(*store_, kShard, "a");
  const Rows before = rows_of(store(), kShard);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto in_memory = snapshot::import_shard(store(), kShard, c.stream);
    ASSERT_FALSE(in_memory);
    EXPECT_EQ(in_memory.error().display(), c.display);

    const std::string path = dir_.sub("cut.zst");
    {
      std::ofstream f(path, std::ios::binary | std::ios::trunc);
      f << c.stream;
    }
    const int fd = ::open(path.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto from_file = snapshot::import_shard_streaming(store(), kShard, fd);
    ASSERT_FALSE(from_file);
    EXPECT_EQ(from_file.error().display(), c.display);

    // The flag says the shard is not to be served as it is, but nothing of it went.
    auto rows = rows_of(store(), kShard);
    rows.erase({storage::cf_index(Cf::s_meta), keys::meta_key(kShard, snapshot::kInstallFlagTag)});
    EXPECT_EQ(rows, before);
    EXPECT_EQ(*snapshot::is_installing(store(), kShard), true);
  }
  // An empty shard's own image still empties the shard.
  auto target = open_store("empty");
  auto empty = snapshot::export_shard(*target, kShard);
  ASSERT_TRUE(empty);
  ASSERT_TRUE(snapshot::import_shard(store(), kShard, *empty));
  EXPECT_TRUE(rows_of(store(), kShard).empty());
}

// Rows whose values lie around the sizes the writer and the reader work in (the file buffer of
// 8 KiB, the compressor's output of 32 KiB, the reader's pieces of 64 KiB) and far above them come
// back byte for byte, through a file and through memory.
TEST_F(SnapshotTest, LargeValuesRoundTrip) {
  const std::vector<size_t> sizes = {0,
                                     1,
                                     (8 << 10) - 1,
                                     8 << 10,
                                     (32 << 10) + 1,
                                     (64 << 10) - 1,
                                     64 << 10,
                                     (64 << 10) + 1,
                                     (3 << 20) + 7};
  {
    auto txn = store_->begin();
    uint8_t i = 1;
    for (size_t n : sizes) {
      std::string value(n, '\0');
      for (size_t k = 0; k < n; ++k) value[k] = static_cast<char>((k * 131 + i) & 0xFF);
      ASSERT_TRUE(txn.put(store_->cf(Cf::g_node), keys::node_key(kShard, U(i)), value));
      ASSERT_TRUE(txn.put(store_->cf(Cf::ord_tree), keys::node_key(kShard, U(i)) + value, "k"));
      ++i;
    }
    ASSERT_TRUE(txn.commit());
  }
  const Rows want = carried(rows_of(store(), kShard));
  ASSERT_EQ(want.size(), 2 * sizes.size());

  const std::string path = dir_.sub("large.zst");
  ASSERT_TRUE(snapshot::spool_shard_to_file(store(), kShard, path));
  auto from_file = open_store("from_file");
  const int fd = ::open(path.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(snapshot::import_shard_streaming(*from_file, kShard, fd));
  EXPECT_EQ(rows_of(*from_file, kShard), want);

  auto stream = snapshot::export_shard(store(), kShard);
  ASSERT_TRUE(stream);
  auto from_memory = open_store("from_memory");
  ASSERT_TRUE(snapshot::import_shard(*from_memory, kShard, *stream));
  EXPECT_EQ(rows_of(*from_memory, kShard), want);
}

// A stream cut short anywhere is refused, never taken for a shorter image: the frames read before
// the cut must not end the read as a clean end, with or without the compressor's checksum, read
// in one-byte and in large pieces.
TEST_F(SnapshotTest, AStreamCutAtAnyByteIsRefused) {
  std::string frames;
  // Values that do not compress, over several of the compressor's blocks (1 KiB with the smallest
  // window), so that a cut can fall between two whole blocks of the frame.
  uint32_t x = 1;
  for (uint8_t i = 1; i <= 40; ++i) {
    std::string value(i * 7, '\0');
    for (char& c : value) c = static_cast<char>((x = x * 1103515245u + 12345u) >> 24);
    snapshot::append_frame(frames, 0, keys::node_key(kShard, U(i)), value);
  }
  auto compress_with = [&](bool checksum) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 10);
    std::string out(ZSTD_compressBound(frames.size()), '\0');
    const size_t n = ZSTD_compress2(c, out.data(), out.size(), frames.data(), frames.size());
    ZSTD_freeCCtx(c);
    EXPECT_FALSE(ZSTD_isError(n));
    out.resize(ZSTD_isError(n) ? 0 : n);
    return out;
  };
  // The number of frames in the stream, or the reader's error.
  auto read_all = [&](std::string_view stream, bool from_fd) -> SnapshotResult<size_t> {
    std::unique_ptr<snapshot::ByteSource> in;
    if (from_fd) {
      // Through a pipe, as the file reader sees a file: refilled until read() gives 0.
      int p[2];
      EXPECT_EQ(::pipe(p), 0);
      EXPECT_EQ(::write(p[1], stream.data(), stream.size()), ssize_t(stream.size()));
      ::close(p[1]);
      in = snapshot::zstd_file_source(p[0]);
    } else {
      in = snapshot::zstd_memory_source(stream);
    }
    size_t n = 0;
    for (;;) {
      auto f = snapshot::read_frame(*in, kShard);
      if (!f) return std::unexpected(std::move(f.error()));
      if (!*f) return n;
      ++n;
    }
  };
  for (bool checksum : {false, true}) {
    SCOPED_TRACE(checksum ? "with checksum" : "without checksum");
    const std::string stream = compress_with(checksum);
    ASSERT_GT(stream.size(), 4096u);
    for (bool from_fd : {false, true}) {
      SCOPED_TRACE(from_fd ? "from a descriptor" : "from memory");
      auto whole = read_all(stream, from_fd);
      ASSERT_TRUE(whole) << whole.error().display();
      EXPECT_EQ(*whole, 40u);
      for (size_t cut = 0; cut < stream.size(); ++cut) {
        auto r = read_all(std::string_view(stream).substr(0, cut), from_fd);
        ASSERT_FALSE(r) << "a stream cut to " << cut << " of " << stream.size() << " bytes read as "
                        << *r << " frames";
      }
    }
    // The decompressed bytes handed out one at a time come to the same frames.
    auto in = snapshot::zstd_memory_source(stream);
    std::string out;
    char c = 0;
    for (;;) {
      auto k = in->read(&c, 1);
      ASSERT_TRUE(k) << k.error().display();
      if (*k == 0) break;
      out.push_back(c);
    }
    EXPECT_EQ(out, frames);
  }
}

TEST_F(SnapshotTest, FieldsOfLengthZero) {
  const std::string zero_len(4, '\0');
  auto zero = snapshot::plain_source(zero_len);
  EXPECT_EQ(*snapshot::read_len_prefixed(*zero, "key"), "");
  const std::string bytes = frame(3, keys::node_key(kShard, U(1)), "");
  auto in = snapshot::plain_source(bytes);
  auto f = snapshot::read_frame(*in, kShard);
  ASSERT_TRUE(f && *f);
  EXPECT_EQ(**f, (snapshot::Frame{3, keys::node_key(kShard, U(1)), ""}));
  EXPECT_EQ(*snapshot::read_frame(*in, kShard), std::nullopt);
}

TEST_F(SnapshotTest, TwentyFiveThousandRowsCommitInThreeSteps) {
  std::string frames;
  for (uint32_t i = 0; i < 25'000; ++i) {
    types::Uuid16::Bytes b{};
    common::store_be32(b.data(), i);
    frames += frame(0, keys::node_key(kShard, types::Uuid16(b)), "n");
  }
  std::vector<uint64_t> steps;
  ASSERT_TRUE(snapshot::import_shard(store(), kShard, compress(frames),
                                     [&](uint64_t puts) { steps.push_back(puts); }));
  EXPECT_EQ(steps, (std::vector<uint64_t>{10'000, 10'000, 5'000}));
  EXPECT_EQ(rows_of(store(), kShard).size(), 25'000u);

  // The deletions run in batches too, and leave the install flag for the importer to clear.
  put(Cf::s_meta, keys::meta_key(kShard, snapshot::kInstallFlagTag), "x");
  ASSERT_TRUE(snapshot::delete_shard(store(), kShard, 7'000));
  EXPECT_EQ(rows_of(store(), kShard).size(), 1u);
  // A batch of 0 still deletes, one row per transaction.
  put(Cf::stats, keys::stats_key(kShard, U(1)), "s");
  put(Cf::p_coact, keys::pcoact_key(kShard, U(1), U(2)), "c");
  put(Cf::stats, keys::stats_key(kOther, U(1)), "shard 8");
  ASSERT_TRUE(snapshot::delete_excluded_derived(store(), kShard, 0));
  EXPECT_EQ(rows_of(store(), kShard).size(), 1u);
  EXPECT_EQ(rows_of(store(), kOther).size(), 1u);
  EXPECT_EQ(*snapshot::is_installing(store(), kShard), true);
}

// An image whose rows fill its last transaction exactly: every commit the observers hear of
// holds rows, and none is announced empty.
TEST_F(SnapshotTest, RowsFillingTheLastTransactionMakeNoEmptyCommit) {
  std::string frames;
  for (uint32_t i = 0; i < 2 * snapshot::kImportBatch; ++i) {
    types::Uuid16::Bytes b{};
    common::store_be32(b.data(), i);
    frames += frame(0, keys::node_key(kShard, types::Uuid16(b)), "n");
  }
  std::vector<uint64_t> steps;
  std::vector<uint64_t> announced;
  ASSERT_TRUE(snapshot::import_shard(
      store(), kShard, compress(frames), [&](uint64_t puts) { steps.push_back(puts); },
      [&](uint64_t rows) { announced.push_back(rows); }));
  EXPECT_EQ(steps, (std::vector<uint64_t>{10'000, 10'000}));
  for (uint64_t rows : announced) EXPECT_GT(rows, 0u);
  EXPECT_EQ(rows_of(store(), kShard).size(), 20'000u);
  EXPECT_EQ(*snapshot::is_installing(store(), kShard), false);
}

// Rows of half a mebibyte each: a commit holds its puts until it is made, so an image of large
// records must not gather 10,000 of them (gigabytes) in one. The rows stored are the image's.
TEST_F(SnapshotTest, LargeRowsCommitInStepsBoundedByBytes) {
  constexpr uint32_t kRows = 300;
  constexpr size_t kValue = 512 << 10;
  auto key = [](uint32_t i) {
    types::Uuid16::Bytes b{};
    common::store_be32(b.data(), i);
    return keys::node_key(kShard, types::Uuid16(b));
  };
  auto value = [](uint32_t i) {
    std::string v(kValue, static_cast<char>('a' + i % 26));
    common::store_be32(reinterpret_cast<uint8_t*>(v.data()), i);
    return v;
  };
  const size_t row_bytes = key(0).size() + kValue;
  std::string stream;
  {
    std::string frames;
    for (uint32_t i = 0; i < kRows; ++i) frames += frame(0, key(i), value(i));
    stream = compress(frames);
  }
  std::vector<uint64_t> steps;
  // (true, n): n rows about to commit; (false, n): n puts just committed.
  std::vector<std::pair<bool, uint64_t>> told;
  ASSERT_TRUE(snapshot::import_shard(
      store(), kShard, stream,
      [&](uint64_t puts) {
        steps.push_back(puts);
        told.emplace_back(false, puts);
      },
      [&](uint64_t rows) { told.emplace_back(true, rows); }));
  uint64_t total = 0;
  for (uint64_t puts : steps) {
    SCOPED_TRACE(fmt::format("a commit of {} puts, {} bytes", puts, puts * row_bytes));
    EXPECT_GT(puts, 0u);
    EXPECT_LT(puts * row_bytes, snapshot::kImportBatchBytes + row_bytes);
    total += puts;
  }
  EXPECT_EQ(total, kRows);
  // Each commit of puts is announced with its row count just before it is made.
  for (size_t k = 0; k < told.size(); ++k) {
    if (told[k].first) continue;
    ASSERT_GT(k, 0u);
    EXPECT_EQ(told[k - 1], std::make_pair(true, told[k].second)) << k;
  }

  auto txn = store().begin();
  const std::string prefix = keys::shard_prefix(kShard);
  auto it = read::prefix_iterator(txn, store().cf(Cf::g_node), prefix);
  uint32_t i = 0;
  for (it.seek(prefix); it.valid(); it.next(), ++i) {
    ASSERT_LT(i, kRows);
    ASSERT_EQ(it.key(), key(i));
    ASSERT_TRUE(it.value() == value(i)) << "row " << i;
  }
  ASSERT_TRUE(it.status());
  EXPECT_EQ(i, kRows);
  EXPECT_EQ(*snapshot::is_installing(store(), kShard), false);
}

// The importer runs in a child process that is killed right after the second commit of puts: the
// reopened store still has the install flag, and a new import completes the shard.
TEST_F(SnapshotTest, CrashBetweenStepsLeavesTheFlagSet) {
  std::string frames;
  for (uint32_t i = 0; i < 25'000; ++i) {
    types::Uuid16::Bytes b{};
    common::store_be32(b.data(), i);
    frames += frame(1, keys::edge_key(kShard, types::Uuid16(b)), "e");
  }
  const std::string stream = compress(frames);
  fill(*store_, kShard, "old");
  store_.reset();

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    auto s =
        storage::Store::open(dir_.sub("data"), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    if (!s) _exit(3);
    uint64_t commits = 0;
    (void)snapshot::import_shard(**s, kShard, stream, [&](uint64_t) {
      if (++commits == 2) ::raise(SIGKILL);
    });
    _exit(4);  // the import should never get here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status)) << "child exited with " << WEXITSTATUS(status);

  open();
  EXPECT_EQ(*snapshot::is_installing(store(), kShard), true);
  const Rows partial = rows_of(store(), kShard);
  EXPECT_EQ(partial.count({storage::cf_index(Cf::g_node), keys::node_key(kShard, U(1))}), 0u);
  EXPECT_GE(partial.size(), 20'000u);
  EXPECT_LT(partial.size(), 25'000u + 4);

  ASSERT_TRUE(snapshot::import_shard(store(), kShard, stream));
  EXPECT_EQ(*snapshot::is_installing(store(), kShard), false);
  EXPECT_EQ(rows_of(store(), kShard).size(), 25'000u);
}

// Images spooled while a writer keeps committing (overwrites and values large enough for the
// engine's value log, so flushes run under the spool) each hold exactly the state after one of
// the writer's commits: the counter row names the commit, and every other row is what the
// writer had put by then.
TEST_F(SnapshotTest, AnImageSpooledWhileWritesContinueIsTheStateOfOneCommit) {
  constexpr uint32_t kCommits = 3000;
  const auto value_of = [](uint32_t row, uint32_t commit) {
    std::string v(2048, static_cast<char>('a' + commit % 26));
    common::store_be32(v.data(), row);
    common::store_be32(v.data() + 4, commit);
    return v;
  };
  const auto row_key = [](uint32_t row) {
    types::Uuid16::Bytes b{};
    common::store_be32(b.data(), row);
    return keys::node_key(kShard, types::Uuid16(b));
  };
  const std::string counter = keys::edge_key(kShard, U(0xEE));
  // Commit c puts row c and overwrites row c / 2, and names itself in the counter row.
  const auto state_after = [&](uint32_t c) {
    Rows want;
    for (uint32_t t = 0; t <= c; ++t) {
      want[{storage::cf_index(Cf::g_node), row_key(t)}] = value_of(t, t);
      want[{storage::cf_index(Cf::g_node), row_key(t / 2)}] = value_of(t / 2, t);
    }
    std::string n(4, '\0');
    common::store_be32(n.data(), c);
    want[{storage::cf_index(Cf::g_edge), counter}] = n;
    return want;
  };

  std::atomic<uint32_t> done{0};
  std::thread writer([&] {
    for (uint32_t c = 0; c < kCommits; ++c) {
      auto txn = store_->begin();
      ASSERT_TRUE(txn.put(store_->cf(Cf::g_node), row_key(c), value_of(c, c)));
      ASSERT_TRUE(txn.put(store_->cf(Cf::g_node), row_key(c / 2), value_of(c / 2, c)));
      std::string n(4, '\0');
      common::store_be32(n.data(), c);
      ASSERT_TRUE(txn.put(store_->cf(Cf::g_edge), counter, n));
      ASSERT_TRUE(txn.commit());
      done = c + 1;
    }
  });
  std::vector<std::string> images;
  for (int i = 0; done < kCommits; ++i) {
    if (done == 0) continue;
    const std::string path = dir_.sub(fmt::format("during-{}.zst", i));
    auto size = snapshot::spool_shard_to_file(store(), kShard, path);
    ASSERT_TRUE(size) << size.error().display();
    images.push_back(path);
  }
  writer.join();
  ASSERT_FALSE(images.empty());
  for (size_t i = 0; i < images.size(); ++i) {
    SCOPED_TRACE(images[i]);
    auto target = open_store(fmt::format("target-{}", i));
    const int fd = ::open(images[i].c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(snapshot::import_shard_streaming(*target, kShard, fd));
    const Rows got = rows_of(*target, kShard);
    auto c = got.find({storage::cf_index(Cf::g_edge), counter});
    ASSERT_NE(c, got.end());
    ASSERT_EQ(c->second.size(), 4u);
    const uint32_t at = common::get_be32(c->second);
    ASSERT_EQ(got, state_after(at)) << "image at commit " << at;
  }
}

TEST_F(SnapshotTest, StorageFaultsFailTheExport) {
  fill(*store_, kShard, "a");
  damage_family(Cf::g_edge);
  auto stream = snapshot::export_shard(store(), kShard);
  ASSERT_FALSE(stream);
  EXPECT_EQ(stream.error().kind(), SnapshotError::Kind::Scan);
  EXPECT_TRUE(stream.error().display().starts_with("snapshot scan failed: "));
  auto del = snapshot::delete_shard(store(), kShard, 10);
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().kind(), SnapshotError::Kind::Scan);
}

// Export, import and the deletions read only the shard's own rows: another shard's damaged
// table files, which a scan past the shard's last key would open, fail none of them.
TEST_F(SnapshotTest, AnotherShardsDamagedTablesAreNotRead) {
  fill(*store_, kOther, "b");
  for (Cf cf : {Cf::g_node, Cf::g_edge, Cf::s_meta, Cf::pack_index, Cf::stats, Cf::v_log,
                Cf::enrich_pending}) {
    damage_family(cf);
  }
  fill(*store_, kShard, "a");
  open();  // this shard's rows now lie in table files of their own
  const Rows expected = carried(rows_of(store(), kShard));
  auto stream = snapshot::export_shard(store(), kShard);
  ASSERT_TRUE(stream) << stream.error().display();
  EXPECT_EQ(frames_of(*stream, kShard).size(), expected.size());
  auto imported = snapshot::import_shard(store(), kShard, *stream);
  ASSERT_TRUE(imported) << imported.error().display();
  EXPECT_EQ(rows_of(store(), kShard), expected);
}

// A writer of this node beside an install: just before every commit of the import or of a
// deletion (each try included), another transaction writes the row back with the node's own value
// for as long as the row does not yet hold what the install gives it (`final`, none for a deleted
// row), the way the vector index persists its graph or the access statistics are flushed.
class RowWriterBeside {
 public:
  RowWriterBeside(const storage::Store& store, Cf family, std::string key,
                  std::optional<std::string> final)
      : store_(store), family_(family), key_(std::move(key)), final_(std::move(final)) {}

  snapshot::CommitObserver observer() {
    return [this](uint64_t) {
      auto txn = store_.begin();
      auto now = txn.get(store_.cf(family_), key_);
      const std::optional<std::string> held =
          now ? std::optional<std::string>(std::string(*now)) : std::nullopt;
      if (held == final_) return;
      EXPECT_TRUE(txn.put(store_.cf(family_), key_, "written by this node"));
      EXPECT_TRUE(txn.commit());
    };
  }

 private:
  const storage::Store& store_;
  Cf family_;
  std::string key_;
  std::optional<std::string> final_;
};

// The node's readers and index upkeep keep writing node-local rows (access statistics,
// counters, the persisted vector graph, the pending enrichment index, the vector dimension in
// `s_meta`) while an image is installed or an interrupted install is discarded, and both delete
// such rows. Neither may fail on those writes: a failed install stops the group, a failed cleanup
// its apply thread. The shard ends exactly as the image has it (or empty for the cleanup).
TEST_F(SnapshotTest, NodeLocalRowsRewrittenDuringAnInstallDoNotFailIt) {
  const std::string vmeta = keys::vmeta_key(kShard, 0);
  struct Case {
    const char* name;
    Cf family;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"access statistics", Cf::stats, keys::stats_key(kShard, U(1))},
      {"co-activation counters", Cf::p_coact, keys::pcoact_key(kShard, U(1), U(2))},
      {"transition counters", Cf::p_trans, keys::p_trans_key(kShard, U(1), U(2))},
      {"the persisted vector graph", Cf::v_hnsw, keys::vhnsw_key(kShard, 0, 0, "")},
      {"the pending enrichment index", Cf::enrich_pending,
       keys::enrich_pending_prefix(kShard) + std::string(40, 'p')},
      {"the vector dimension, a replicated row", Cf::s_meta, vmeta},
  };
  auto image_store = open_store("image");
  ASSERT_TRUE(image_store);
  fill(*image_store, kShard, "image");
  {
    auto txn = image_store->begin();
    ASSERT_TRUE(txn.put(image_store->cf(Cf::s_meta), vmeta, "image dim"));
    ASSERT_TRUE(txn.commit());
  }
  auto image = snapshot::export_shard(*image_store, kShard);
  ASSERT_TRUE(image) << image.error().display();
  const Rows image_rows = carried(rows_of(*image_store, kShard));
  const std::string flag = keys::meta_key(kShard, snapshot::kInstallFlagTag);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool cleanup : {false, true}) {
      SCOPED_TRACE(cleanup ? "discarding an interrupted install" : "installing an image");
      fill(*store_, kShard, "old");
      put(c.family, c.key, "written by this node");
      std::optional<std::string> final;
      if (!cleanup && storage::kDataFamilies[storage::cf_index(c.family)].in_snapshot) {
        final = image_rows.at({storage::cf_index(c.family), c.key});
      }
      RowWriterBeside writer(store(), c.family, c.key, final);
      if (cleanup) {
        put(Cf::s_meta, flag, "x");
        auto carried_gone =
            snapshot::delete_shard(store(), kShard, snapshot::kImportBatch, writer.observer());
        ASSERT_TRUE(carried_gone) << carried_gone.error().display();
        auto derived_gone = snapshot::delete_excluded_derived(
            store(), kShard, snapshot::kImportBatch, writer.observer());
        ASSERT_TRUE(derived_gone) << derived_gone.error().display();
        EXPECT_EQ(rows_of(store(), kShard), (Rows{{{storage::cf_index(Cf::s_meta), flag}, "x"}}));
        auto txn = store_->begin();
        ASSERT_TRUE(txn.del(store_->cf(Cf::s_meta), flag));
        ASSERT_TRUE(txn.commit());
      } else {
        auto r = snapshot::import_shard(store(), kShard, *image, {}, writer.observer());
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(rows_of(store(), kShard), image_rows);
        EXPECT_EQ(*snapshot::is_installing(store(), kShard), false);
      }
    }
  }
}

// A writer of access statistics that never pauses while an install (or the cleanup of an
// interrupted one) runs: before every commit of the install it adds one more row of a new element.
// Clearing a family must end with the rows one snapshot of it showed, not wait for a scan that
// meets none; what the writer adds later is its own. Every row the shard held before is gone.
TEST_F(SnapshotTest, AWriterThatNeverPausesDoesNotKeepAnInstallRunning) {
  auto image_store = open_store("image");
  ASSERT_TRUE(image_store);
  fill(*image_store, kShard, "image");
  auto image = snapshot::export_shard(*image_store, kShard);
  ASSERT_TRUE(image) << image.error().display();
  const Rows image_rows = carried(rows_of(*image_store, kShard));

  for (const bool cleanup : {false, true}) {
    SCOPED_TRACE(cleanup ? "discarding an interrupted install" : "installing an image");
    fill(*store_, kShard, "old");
    const Rows before = rows_of(store(), kShard);

    // The writer thread writes one row each time the install is about to commit, and keeps
    // doing so until the install has returned or a guard of minutes gave up on it.
    std::mutex mu;
    std::condition_variable cv;
    uint64_t asked = 0, written = 0;
    bool stop = false;
    std::set<std::string> writer_keys;
    std::thread writer([&] {
      std::unique_lock lock(mu);
      for (uint64_t n = 0;; ++n) {
        cv.wait(lock, [&] { return stop || asked > written; });
        if (stop) return;
        types::Uuid16::Bytes b{};
        b[0] = 0xEE;
        for (int i = 0; i < 8; ++i) b[8 + i] = static_cast<uint8_t>(n >> (8 * (7 - i)));
        const std::string key = keys::stats_key(kShard, types::Uuid16(b));
        auto txn = store_->begin();
        EXPECT_TRUE(txn.put(store_->cf(Cf::stats), key, "written by this node"));
        EXPECT_TRUE(txn.commit());
        writer_keys.insert(key);
        ++written;
        cv.notify_all();
      }
    });
    const snapshot::CommitObserver before_commit = [&](uint64_t) {
      std::unique_lock lock(mu);
      if (stop) return;
      const uint64_t mine = ++asked;
      cv.notify_all();
      cv.wait(lock, [&] { return stop || written >= mine; });
    };
    auto install = std::async(std::launch::async, [&]() -> SnapshotStatus {
      if (!cleanup) return snapshot::import_shard(store(), kShard, *image, {}, before_commit);
      if (auto r = snapshot::delete_shard(store(), kShard, 2, before_commit); !r) return r;
      return snapshot::delete_excluded_derived(store(), kShard, 2, before_commit);
    });
    const bool ended = install.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
    {
      std::lock_guard lock(mu);
      stop = true;
    }
    cv.notify_all();
    writer.join();
    EXPECT_TRUE(ended) << "the install kept running while the writer wrote";
    auto r = install.get();
    ASSERT_TRUE(r) << r.error().display();

    const Rows after = rows_of(store(), kShard);
    Rows rest = after;
    std::erase_if(rest, [&](const auto& row) {
      return row.first.first == storage::cf_index(Cf::stats) &&
             writer_keys.contains(row.first.second);
    });
    EXPECT_EQ(rest, cleanup ? Rows{} : image_rows);
    for (const auto& [at, value] : before) {
      if (!cleanup && image_rows.contains(at)) continue;
      EXPECT_FALSE(after.contains(at)) << "family " << at.first << " kept a row from before";
    }
    // The next round starts from a shard without the writer's rows.
    ASSERT_TRUE(snapshot::delete_excluded_derived(store(), kShard, snapshot::kImportBatch));
  }
}

// The outbox drain watermark says how far this node's drainer delivered the outbox, and only that
// drainer moves it: a node that comes to lead the shard goes on from its own. An install keeps the
// receiving node's watermark (or its absence) whatever the image holds, images that carry the
// sending node's watermark included; so does the cleanup of an interrupted install.
TEST_F(SnapshotTest, AnInstallKeepsThisNodesDrainWatermark) {
  auto le = [](uint64_t v) {
    std::string b;
    common::put_le64(b, v);
    return b;
  };
  struct Case {
    const char* name;
    std::optional<uint64_t> sender, receiver;
  };
  const std::vector<Case> cases = {
      {"both have one", 100, 5},
      {"only the receiver has one", std::nullopt, 5},
      {"only the sender has one", 100, std::nullopt},
  };
  const std::string watermark = keys::meta_key(kShard, 0x07);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sender = open_store(fmt::format("sender {}", c.name));
    ASSERT_TRUE(sender);
    fill(*sender, kShard, "image");
    if (c.sender) {
      auto txn = sender->begin();
      ASSERT_TRUE(txn.put(sender->cf(Cf::s_meta), watermark, le(*c.sender)));
      ASSERT_TRUE(txn.commit());
    }
    auto image = snapshot::export_shard(*sender, kShard);
    ASSERT_TRUE(image) << image.error().display();
    Rows want = carried(rows_of(*sender, kShard));
    want.erase({storage::cf_index(Cf::s_meta), watermark});
    if (c.receiver) want[{storage::cf_index(Cf::s_meta), watermark}] = le(*c.receiver);

    for (const bool cleanup : {false, true}) {
      SCOPED_TRACE(cleanup ? "discarding an interrupted install" : "installing an image");
      fill(*store_, kShard, "old");
      if (c.receiver) {
        put(Cf::s_meta, watermark, le(*c.receiver));
      } else {
        del(Cf::s_meta, watermark);
      }
      if (cleanup) {
        ASSERT_TRUE(snapshot::delete_shard(store(), kShard, snapshot::kImportBatch));
        ASSERT_TRUE(snapshot::delete_excluded_derived(store(), kShard, snapshot::kImportBatch));
        Rows left;
        if (c.receiver) left[{storage::cf_index(Cf::s_meta), watermark}] = le(*c.receiver);
        EXPECT_EQ(rows_of(store(), kShard), left);
      } else {
        auto r = snapshot::import_shard(store(), kShard, *image);
        ASSERT_TRUE(r) << r.error().display();
        EXPECT_EQ(rows_of(store(), kShard), want);
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::graph
