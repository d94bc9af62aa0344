#include "tulmdb/memtable/memtable.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <random>
#include <thread>

namespace kelvarin::tulmdb {
namespace {

std::shared_ptr<Memtable> bytewise_mem() { return Memtable::make(comparator_by_name("memcmp")); }

struct Write {
  std::string key;
  std::string value;
  uint64_t seq;
  int64_t expire_at = 0;
  bool tombstone = false;
};

struct Want {
  bool found;
  bool deleted;
  uint64_t seq;
  std::string value;
};

TEST(MemtableTest, EmptyMemtableFindsNothing) {
  auto m = bytewise_mem();
  MemLookup r = m->get("k", UINT64_MAX, 0);
  EXPECT_FALSE(r.found);
  EXPECT_EQ(r.seq, 0u);
  EXPECT_EQ(m->entries(), 0u);
  EXPECT_EQ(m->max_seq(), 0u);
  EXPECT_TRUE(m->snapshot().empty());
  auto it = Memtable::iter(m);
  it.seek_to_first();
  EXPECT_FALSE(it.valid());
}

// Which version a read at a sequence and a clock sees.
TEST(MemtableTest, VersionAtSequence) {
  struct Case {
    std::string name;
    std::vector<Write> writes;
    uint64_t read_seq;
    int64_t now;
    Want want;
  };
  const std::vector<Write> two = {{"k", "v5", 5}, {"k", "v9", 9}};
  const std::vector<Write> tomb = {{"k", "v5", 5}, {"k", "", 9, 0, true}};
  const std::vector<Write> ttl = {{"k", "old", 3}, {"k", "ttl", 5, 1000}};
  const std::vector<Case> cases = {
      {"between versions", two, 7, 0, {true, false, 5, "v5"}},
      {"at the newer", two, 9, 0, {true, false, 9, "v9"}},
      {"above all", two, 100, 0, {true, false, 9, "v9"}},
      {"largest read sequence", two, UINT64_MAX, 0, {true, false, 9, "v9"}},
      {"below all", two, 4, 0, {false, false, 0, ""}},
      {"at the older", two, 5, 0, {true, false, 5, "v5"}},
      {"tombstone visible", tomb, 9, 0, {true, true, 9, ""}},
      {"under the tombstone", tomb, 8, 0, {true, false, 5, "v5"}},
      {"expired at its instant", ttl, 10, 1000, {true, true, 5, ""}},
      {"alive just before", ttl, 10, 999, {true, false, 5, "ttl"}},
      {"expiry hides older versions", ttl, 10, 5000, {true, true, 5, ""}},
      {"older version before the expiring one", ttl, 4, 5000, {true, false, 3, "old"}},
      {"never expires", {{"k", "v", 1, 0}}, 1, INT64_MAX, {true, false, 1, "v"}},
      {"negative clock", {{"k", "v", 1, 5}}, 1, -1, {true, false, 1, "v"}},
      {"other key only", {{"j", "v", 1}}, 10, 0, {false, false, 0, ""}},
      {"prefix key only", {{"kk", "v", 1}}, 10, 0, {false, false, 0, ""}},
      {"empty key", {{"", "e", 2}}, 10, 0, {false, false, 0, ""}},  // looked up as "k"
  };
  // A memtable without a key filter answers the same.
  for (const bool filtered : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (filtered ? "" : ", no filter"));
      auto m = Memtable::make(comparator_by_name("memcmp"), filtered);
      for (const auto& w : c.writes) {
        m->put(w.key, w.value, w.seq, w.expire_at, w.tombstone, false);
      }
      MemLookup r = m->get("k", c.read_seq, c.now);
      EXPECT_EQ(r.found, c.want.found);
      EXPECT_EQ(r.deleted, c.want.deleted);
      EXPECT_EQ(r.seq, c.want.seq);
      EXPECT_EQ(r.value, c.want.value);
    }
  }
}

TEST(MemtableTest, EmptyUserKeyIsAKey) {
  auto m = bytewise_mem();
  m->put("", "empty", 3, 0, false, true);
  MemLookup r = m->get("", 3, 0);
  EXPECT_TRUE(r.found);
  EXPECT_EQ(r.value, "empty");
  auto snap = m->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0], (Entry{"", "empty", 3, 0, false, true}));
}

TEST(MemtableTest, SameKeyAndSequenceReplaces) {
  auto m = bytewise_mem();
  m->put("key", "first", 7, 0, false, false);
  m->put("key", "second!", 7, 0, false, false);
  EXPECT_EQ(m->get("key", 7, 0).value, "second!");
  EXPECT_EQ(m->entries(), 2u);
  EXPECT_EQ(m->approximate_size(), (3 + 5 + 64) + (3 + 7 + 64));
  auto snap = m->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].value, "second!");
  EXPECT_EQ(m->max_seq(), 7u);
}

TEST(MemtableTest, SnapshotKeepsEveryVersionInInternalKeyOrder) {
  auto m = bytewise_mem();
  m->put("b", "b1", 1, 0, false, false);
  m->put("a", "", 4, 0, true, false);
  m->put("a", "a2", 2, 0, false, false);
  m->put("c", "c9", 9, 10, false, true);  // expired long ago: still returned
  m->put("b", "b3", 3, 0, false, false);
  m->put("ab", "x", 5, 0, false, false);
  const std::vector<Entry> want = {
      {"a", "", 4, 0, true, false},    {"a", "a2", 2, 0, false, false},
      {"ab", "x", 5, 0, false, false}, {"b", "b3", 3, 0, false, false},
      {"b", "b1", 1, 0, false, false}, {"c", "c9", 9, 10, false, true},
  };
  EXPECT_EQ(m->snapshot(), want);
  EXPECT_EQ(m->max_seq(), 9u);
}

// Keys that share long prefixes (as the keys of one column family in the unified memtable do),
// that end in zero bytes, and that are prefixes of one another, spread over the shards: the
// snapshot still orders them as bytes, then newest first.
TEST(MemtableTest, SnapshotOrdersKeysSharingLongPrefixesAsBytes) {
  const std::string zeros(40, '\0');
  std::vector<std::string> keys;
  for (const std::string& base :
       {std::string(), std::string("\0\0\0\x01", 4), zeros.substr(0, 7), zeros.substr(0, 8),
        zeros.substr(0, 31), zeros.substr(0, 32), std::string(33, 'p'), zeros}) {
    for (const std::string& tail :
         {std::string(), std::string(1, '\0'), std::string(2, '\0'), std::string("a"),
          std::string("\xff"), std::string("\0a", 2), std::string(9, '\xff')}) {
      keys.push_back(base + tail);
    }
  }
  auto m = bytewise_mem();
  std::vector<Entry> want;
  uint64_t seq = 1;
  for (int round = 0; round < 2; ++round) {
    for (const std::string& k : keys) {
      const std::string value = fmt::format("v{}", seq);
      m->put(k, value, seq, 0, false, false);
      want.push_back(Entry{k, value, seq, 0, false, false});
      ++seq;
    }
  }
  // Some keys come more than once (eight zeros are seven and one more): each put has its own
  // sequence, so every version stays.
  std::sort(want.begin(), want.end(), [](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    return a.seq > b.seq;
  });
  EXPECT_EQ(m->snapshot(), want);
}

// The flush writes from the nodes through for_each; a failed table write stops it at once.
TEST(MemtableTest, ForEachHandsOverTheSnapshotInOrderAndStopsWhenAsked) {
  auto m = bytewise_mem();
  for (uint64_t i = 0; i < 40; ++i)
    m->put(fmt::format("k{:02}", i % 20), "v", i + 1, 0, false, false);
  std::vector<Entry> seen;
  EXPECT_TRUE(m->for_each([&](const Memtable::VersionView& v) {
    seen.push_back(
        Entry{std::string(v.key), std::string(v.value), v.seq, v.expire_at, v.tombstone, v.aux});
    return true;
  }));
  EXPECT_EQ(seen, m->snapshot());
  size_t calls = 0;
  EXPECT_FALSE(m->for_each([&](const Memtable::VersionView&) { return ++calls < 5; }));
  EXPECT_EQ(calls, 5u);
}

std::vector<RecordRef> refs(const std::vector<Write>& ws) {
  std::vector<RecordRef> out;
  for (const auto& w : ws) {
    out.push_back({w.key, w.value, w.seq, w.expire_at, static_cast<uint8_t>(w.tombstone), 0});
  }
  return out;
}

TEST(MemtableTest, BatchEqualsOneByOne) {
  std::vector<Write> ws;
  for (int i = 0; i < 100; ++i)
    ws.push_back(
        {fmt::format("key{}", i % 37), fmt::format("v{}", i), static_cast<uint64_t>(100 + i % 50)});
  ws.push_back({"key3", "dup-last-wins", static_cast<uint64_t>(100 + 3)});
  auto batch = bytewise_mem();
  auto one = bytewise_mem();
  batch->put_batch(refs(ws));
  for (const auto& w : ws) one->put_ref(w.key, w.value, w.seq, w.expire_at, w.tombstone, false);
  EXPECT_EQ(batch->snapshot(), one->snapshot());
  EXPECT_EQ(batch->entries(), one->entries());
  EXPECT_EQ(batch->approximate_size(), one->approximate_size());
  EXPECT_EQ(batch->max_seq(), one->max_seq());
  EXPECT_EQ(batch->get("key3", 103, 0).value, "dup-last-wins");

  auto empty = bytewise_mem();
  empty->put_batch({});
  EXPECT_EQ(empty->entries(), 0u);
  empty->put_batch(refs({{"solo", "s", 4}}));
  EXPECT_EQ(empty->get("solo", 4, 0).value, "s");
}

// Eight threads committing batches at once build the same memtable as the same records inserted
// one by one: small batches of scattered keys, large ones whose keys come in three interleaved
// ascending runs, as a bulk load's do, and batches large enough to have their shards filled by
// several threads (one batch at a time gets them, the others fill alone).
TEST(MemtableTest, ConcurrentBatchesFromEightThreadsEqualOneByOne) {
  struct Shape {
    int batches;
    int per_batch;
    bool runs;
  };
  for (const Shape shape :
       {Shape{150, 12, false}, Shape{8, 240, true}, Shape{3, 3000, false}, Shape{3, 3000, true}}) {
    SCOPED_TRACE(fmt::format("{} records per batch", shape.per_batch));
    constexpr int kThreads = 8;
    const int kBatches = shape.batches, kPerBatch = shape.per_batch;
    std::vector<std::vector<std::vector<Write>>> plan(kThreads);
    std::mt19937_64 rng(42);
    uint64_t seq = 1;
    for (int t = 0; t < kThreads; ++t) {
      for (int b = 0; b < kBatches; ++b) {
        std::vector<Write> batch;
        for (int r = 0; r < kPerBatch; ++r) {
          const uint64_t k = shape.runs ? (r % 3) * 100 + (r / 3 + b * 7 + t) % 100 : rng() % 300;
          Write w{fmt::format("user{:04}", k), fmt::format("t{}b{}r{}", t, b, r), seq++};
          w.tombstone = rng() % 10 == 0;
          if (w.tombstone) w.value.clear();
          if (rng() % 7 == 0) w.expire_at = static_cast<int64_t>(rng() % 1000);
          batch.push_back(w);
        }
        batch.push_back(batch[0]);  // same key and sequence inside one batch: the later wins
        batch.back().value = "replaced";
        plan[t].push_back(std::move(batch));
      }
    }
    auto concurrent = bytewise_mem();
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (const auto& batch : plan[t]) concurrent->put_batch(refs(batch));
      });
    }
    go = true;
    for (auto& th : threads) th.join();

    auto serial = bytewise_mem();
    for (const auto& per_thread : plan) {
      for (const auto& batch : per_thread) {
        for (const auto& w : batch) {
          serial->put_ref(w.key, w.value, w.seq, w.expire_at, w.tombstone, false);
        }
      }
    }
    auto a = concurrent->snapshot();
    EXPECT_EQ(a.size(), static_cast<size_t>(kThreads * kBatches * kPerBatch));
    EXPECT_EQ(a, serial->snapshot());
    EXPECT_EQ(concurrent->entries(), serial->entries());
    EXPECT_EQ(concurrent->approximate_size(), serial->approximate_size());
    EXPECT_EQ(concurrent->max_seq(), seq - 1);
    for (int k = 0; k < 300; k += 7) {
      std::string key = fmt::format("user{:04}", k);
      for (uint64_t s : {uint64_t{1}, seq / 2, UINT64_MAX}) {
        MemLookup x = concurrent->get(key, s, 500), y = serial->get(key, s, 500);
        EXPECT_EQ(std::tie(x.found, x.deleted, x.seq, x.value),
                  std::tie(y.found, y.deleted, y.seq, y.value));
      }
    }
  }
}

// A small memtable with several versions per key, for the cursor tests.
class CursorTest : public testing::Test {
 protected:
  void SetUp() override {
    mem_ = bytewise_mem();
    for (int k = 0; k < 40; ++k) {
      for (uint64_t s : {3u, 1u, 2u}) {
        mem_->put(fmt::format("k{:02}", k), fmt::format("{}@{}", k, s), s + 10 * k, 0, false,
                  false);
      }
    }
    expected_ = mem_->snapshot();
  }

  static std::pair<std::string, uint64_t> at(const LazyMemIter& it) {
    return {std::string(it.user_key()), it.seq()};
  }
  std::pair<std::string, uint64_t> want(size_t i) const {
    return {expected_[i].key, expected_[i].seq};
  }

  std::shared_ptr<Memtable> mem_;
  std::vector<Entry> expected_;
};

TEST_F(CursorTest, ForwardAndBackwardWalksMatchTheSnapshot) {
  auto it = Memtable::iter(mem_);
  EXPECT_FALSE(it.valid());
  it.next();  // no effect when not valid
  EXPECT_FALSE(it.valid());
  it.seek_to_first();
  for (size_t i = 0; i < expected_.size(); ++i, it.next()) {
    ASSERT_TRUE(it.valid());
    ASSERT_EQ(at(it), want(i));
    ASSERT_EQ(it.val().value, expected_[i].value);
  }
  EXPECT_FALSE(it.valid());
  it.seek_to_last();
  for (size_t i = expected_.size(); i-- > 0; it.prev()) {
    ASSERT_TRUE(it.valid());
    ASSERT_EQ(at(it), want(i));  // equal user keys: oldest first going backward
  }
  EXPECT_FALSE(it.valid());
}

TEST_F(CursorTest, DirectionChangesReturnToTheSameEntry) {
  auto it = Memtable::iter(mem_);
  it.seek_to_first();
  for (int i = 0; i < 50; ++i) it.next();
  auto here = at(it);
  EXPECT_EQ(here, want(50));
  it.prev();
  EXPECT_EQ(at(it), want(49));
  it.prev();
  EXPECT_EQ(at(it), want(48));
  it.next();
  EXPECT_EQ(at(it), want(49));
  it.next();
  EXPECT_EQ(at(it), here);
  // Alternating steps many times stays consistent.
  for (int i = 0; i < 20; ++i) {
    it.prev();
    it.next();
  }
  EXPECT_EQ(at(it), here);
}

TEST_F(CursorTest, Seeks) {
  auto it = Memtable::iter(mem_);
  it.seek_ge("k05", UINT64_MAX);  // the first (newest) version of k05
  EXPECT_EQ(at(it), (std::pair<std::string, uint64_t>{"k05", 53}));
  it.seek_ge("k05", 52);
  EXPECT_EQ(at(it), (std::pair<std::string, uint64_t>{"k05", 52}));
  it.seek_le("k05", 0);  // the last (oldest) version of k05
  EXPECT_EQ(at(it), (std::pair<std::string, uint64_t>{"k05", 51}));
  it.next();
  EXPECT_EQ(at(it), (std::pair<std::string, uint64_t>{"k06", 63}));
  it.seek_le("k05", UINT64_MAX);  // before k05 entirely
  EXPECT_EQ(at(it), (std::pair<std::string, uint64_t>{"k04", 41}));
  it.seek_ge("k99", UINT64_MAX);
  EXPECT_FALSE(it.valid());
  it.seek_le("a", 0);
  EXPECT_FALSE(it.valid());
  it.seek_ge("k05a", UINT64_MAX);
  EXPECT_EQ(at(it).first, "k06");
}

// The merge orders its sources by the first two 8-byte words of each key before it compares the
// rest: keys that tie on one or both words, end inside a word, share long prefixes, or hold zero
// bytes where another key ends must still come out in the snapshot's order, in both directions
// and after a seek to each version.
TEST(MemtableMergeOrderTest, KeysTiedOnTheirLeadingWordsMergeInSnapshotOrder) {
  const std::string z(1, '\0');
  const std::vector<std::string> keys = {
      "",
      z,
      "abcdefg",
      "abcdefgh",
      "abcdefgh" + z,
      "abcdefgh" + z + z,
      "abcdefgh" + z + "a",
      "abcdefghi",
      "abcdefghijklmno",
      "abcdefghijklmnop",
      "abcdefghijklmnop" + z,
      "abcdefghijklmnopq",
      "abcdefghijklmnoq",
      "abcdefghijklmnopqrstuvwx",
      "abcdefghijklmnopqrstuvwy",
      "abcdefghijklmnopqrstuvw",
      "abcdefgi",
      "0000000000000001",
      "0000000000000010",
      "00000000000000011",
      std::string(16, '\xff'),
      std::string(15, '\xff'),
      "abcdefghijklmnopqrstuvwxyz01234",
      "abcdefghijklmnopqrstuvwxyz012345",
      "abcdefghijklmnopqrstuvwxyz012345" + z,
      "abcdefghijklmnopqrstuvwxyz012345" + z + "a",
      "abcdefghijklmnopqrstuvwxyz0123456",
      "abcdefghijklmnopqrstuvwxyz0123457",
      "abcdefghijklmnopqrstuvwxyz012346",
      std::string(33, '\0'),
      std::string(32, '\0'),
  };
  auto mem = bytewise_mem();
  uint64_t seq = 1;
  for (int round = 0; round < 3; ++round) {
    for (const auto& k : keys) {
      mem->put(k, fmt::format("{}", seq), seq, 0, round == 1 && k.size() % 2 == 0, false);
      ++seq;
    }
  }
  const std::vector<Entry> want = mem->snapshot();
  auto pos = [](const LazyMemIter& it) { return std::pair{std::string(it.user_key()), it.seq()}; };
  auto entry = [](const Entry& e) { return std::pair{e.key, e.seq}; };
  auto it = Memtable::iter(mem);
  it.seek_to_first();
  for (const Entry& e : want) {
    ASSERT_TRUE(it.valid());
    ASSERT_EQ(pos(it), entry(e));
    ASSERT_EQ(it.val().value, e.value);
    it.next();
  }
  EXPECT_FALSE(it.valid());
  it.seek_to_last();
  for (size_t i = want.size(); i-- > 0;) {
    ASSERT_TRUE(it.valid());
    ASSERT_EQ(pos(it), entry(want[i]));
    it.prev();
  }
  EXPECT_FALSE(it.valid());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    it.seek_ge(want[i].key, want[i].seq);
    ASSERT_EQ(pos(it), entry(want[i]));
    it.next();
    if (i + 1 < want.size()) {
      ASSERT_EQ(pos(it), entry(want[i + 1]));
      it.prev();
      ASSERT_EQ(pos(it), entry(want[i]));
    } else {
      ASSERT_FALSE(it.valid());
    }
    it.seek_le(want[i].key, want[i].seq);
    ASSERT_EQ(pos(it), entry(want[i]));
    if (i > 0) {
      it.prev();
      ASSERT_EQ(pos(it), entry(want[i - 1]));
      it.next();
      ASSERT_EQ(pos(it), entry(want[i]));
    }
  }
}

// A cursor limited to the shards that may hold an 8-byte prefix walks exactly the versions with
// that prefix (among others it may show), in every direction and after every kind of seek. Keys
// shorter than 8 bytes count as zero-padded.
TEST(MemtablePrefixShardsTest, LimitedCursorKeepsEveryVersionOfThePrefix) {
  auto mem = bytewise_mem();
  EXPECT_EQ(mem->shards_with_prefix(0), 0u);  // nothing inserted: no shard
  auto be8 = [](uint64_t v) {
    std::string k(8, '\0');
    for (int i = 7; i >= 0; --i, v >>= 8) k[i] = static_cast<char>(v & 0xFF);
    return k;
  };
  // Prefix 1 gets a few keys (so most shards lack it), prefix 2 many, "ab" (short) and the empty
  // key fall under their zero-padded prefixes.
  uint64_t seq = 1;
  for (int i = 0; i < 3; ++i) mem->put(be8(1) + fmt::format("{}", i), "v", seq++, 0, false, false);
  for (int i = 0; i < 400; ++i)
    mem->put(be8(2) + fmt::format("{:03}", i), "v", seq++, 0, false, false);
  for (const char* k : {"ab", "", "ab\0"}) mem->put(k, "v", seq++, 0, false, false);
  struct Case {
    uint64_t prefix;
    size_t versions;
  };
  const uint64_t ab = uint64_t{'a'} << 56 | uint64_t{'b'} << 48;
  for (const Case& c : {Case{1, 3}, Case{2, 400}, Case{ab, 2}, Case{0, 1}, Case{7, 0}}) {
    const uint32_t set = mem->shards_with_prefix(c.prefix);
    std::vector<Entry> want;
    for (const Entry& e : mem->snapshot()) {
      std::string padded = e.key.substr(0, 8);
      padded.resize(8, '\0');
      if (padded != be8(c.prefix)) continue;
      // Every shard holding a version of the prefix is in the set.
      EXPECT_NE(set & (1u << Memtable::shard_of_hash(mem->hash_key(e.key))), 0u) << e.key;
      want.push_back(e);
    }
    ASSERT_EQ(want.size(), c.versions) << c.prefix;
    if (c.versions == 0) continue;
    if (c.prefix == 1) {
      EXPECT_NE(set, MemMerge::kAllShards);  // 3 keys: at most 6 shards with the short ones
    }
    auto it = Memtable::iter(mem);
    it.limit_shards(set);
    auto in_prefix = [&] {
      std::string padded(it.user_key().substr(0, 8));
      padded.resize(8, '\0');
      return padded == be8(c.prefix);
    };
    std::vector<std::string> fwd, back;
    const std::string start = c.prefix == ab || c.prefix == 0 ? std::string() : be8(c.prefix);
    for (it.seek_ge(start, UINT64_MAX); it.valid(); it.next()) {
      if (in_prefix()) fwd.emplace_back(it.user_key());
    }
    for (it.seek_to_last(); it.valid(); it.prev()) {
      if (in_prefix()) back.emplace_back(it.user_key());
    }
    std::reverse(back.begin(), back.end());
    std::vector<std::string> keys;
    for (const Entry& e : want) keys.push_back(e.key);
    EXPECT_EQ(fwd, keys) << c.prefix;
    EXPECT_EQ(back, keys) << c.prefix;
    // Direction changes reposition only the shards in the set, and land on the same entries.
    it.seek_le(want.back().key, 0);
    ASSERT_TRUE(it.valid());
    EXPECT_EQ(it.user_key(), want.back().key);
    if (want.size() >= 2) {
      it.prev();
      ASSERT_TRUE(it.valid());
      EXPECT_EQ(it.user_key(), want[want.size() - 2].key);
      it.next();
      ASSERT_TRUE(it.valid());
      EXPECT_EQ(it.user_key(), want.back().key);
    }
  }
  // An empty set: every seek finds nothing, also after the cursor stood somewhere.
  auto it = Memtable::iter(mem);
  it.seek_to_first();
  ASSERT_TRUE(it.valid());
  it.limit_shards(0);
  for (int op = 0; op < 4; ++op) {
    if (op == 0) it.seek_to_first();
    if (op == 1) it.seek_to_last();
    if (op == 2) it.seek_ge("", UINT64_MAX);
    if (op == 3) it.seek_le("\xff", 0);
    EXPECT_FALSE(it.valid()) << op;
  }
}

// A prefix's bit is set before its version is reachable: a reader that limits itself to the
// prefix's shards still finds every version published to it, while the writer keeps bringing the
// prefix into new shards (a fresh memtable each round, so that shards keep joining).
TEST(MemtablePrefixShardsTest, ConcurrentInsertsNeverHideAPublishedVersion) {
  const std::string fam = "famprefx";
  uint64_t prefix = 0;
  for (char c : fam) prefix = prefix << 8 | static_cast<uint8_t>(c);
  for (int round = 0; round < 50; ++round) {
    auto mem = bytewise_mem();
    for (int i = 0; i < 200; ++i) mem->put(fmt::format("other{:05}", i), "v", 1, 0, false, false);
    std::atomic<bool> done{false};
    std::atomic<uint64_t> published{0};
    std::thread writer([&] {
      for (uint64_t i = 1; i <= 48; ++i) {
        mem->put(fmt::format("{}/{:04}", fam, i * 37 % 101), "v", 1 + i, 0, false, false);
        published.store(i, std::memory_order_release);
      }
      done = true;
    });
    bool last = false;
    while (!last) {
      last = done.load();
      const uint64_t upto = published.load(std::memory_order_acquire);
      auto it = Memtable::iter(mem);
      it.limit_shards(mem->shards_with_prefix(prefix));
      uint64_t seen = 0;
      for (it.seek_ge(fam, UINT64_MAX); it.valid() && it.user_key().starts_with(fam); it.next()) {
        if (it.seq() <= 1 + upto) ++seen;
      }
      ASSERT_EQ(seen, upto) << round;
    }
    writer.join();
  }
}

TEST(MemtableOrderTest, ComparatorsOrderUserKeys) {
  struct Case {
    std::string comparator;
    std::vector<std::string> keys;  // in the comparator's order
  };
  std::string neg1(8, '\xff'), one = std::string(7, '\0') + "\x01";
  const std::vector<Case> cases = {
      {"reverse", {"b", "abc", "ab", "a", ""}},
      {"int64", {"", neg1, one, std::string(9, '\x80'), "\x90"}},
      {"case_insensitive", {"_", "abc", "Abd", "z"}},
      {"memcmp", {"", "Abd", "Z", "_", "abc"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.comparator);
    auto m = Memtable::make(comparator_by_name(c.comparator));
    for (size_t i = c.keys.size(); i-- > 0;) {
      m->put(c.keys[i], "old", 1, 0, false, false);
      m->put(c.keys[i], "new", 2, 0, false, false);
    }
    auto snap = m->snapshot();
    ASSERT_EQ(snap.size(), 2 * c.keys.size());
    auto it = Memtable::iter(m);
    it.seek_to_first();
    for (size_t i = 0; i < snap.size(); ++i, it.next()) {
      EXPECT_EQ(snap[i].key, c.keys[i / 2]);
      EXPECT_EQ(snap[i].seq, i % 2 == 0 ? 2u : 1u);  // sequences stay descending within a key
      ASSERT_TRUE(it.valid());
      EXPECT_EQ(it.user_key(), snap[i].key);
      EXPECT_EQ(it.seq(), snap[i].seq);
    }
  }
}

// Under the case-insensitive comparator, keys that differ only in case are the same key: a read
// with either spelling finds it, and a write at the same sequence replaces it.
TEST(MemtableOrderTest, CaseInsensitiveKeysMeetInOneShard) {
  auto m = Memtable::make(comparator_by_name("case_insensitive"));
  m->put("Hello", "v1", 1, 0, false, false);
  EXPECT_EQ(m->get("hELLO", 1, 0).value, "v1");
  m->put("HELLO", "v2", 1, 0, false, false);
  auto snap = m->snapshot();
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].key, "HELLO");
  EXPECT_EQ(snap[0].value, "v2");
  auto it = Memtable::iter(m);
  it.seek_to_first();
  EXPECT_EQ(it.user_key(), "HELLO");
}

// Writers, point readers and cursors at once. Replacements of one (key, sequence) race with readers
// of it: a reader must always see one whole value (the sanitizer build catches a freed one).
TEST(MemtableConcurrencyTest, ReadersWritersAndReplacementsTogether) {
  auto m = bytewise_mem();
  constexpr int kWriters = 4, kPerWriter = 3000;
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int i = 0; i < kPerWriter; ++i) {
        m->put(fmt::format("key{:05}", i * kWriters + w), fmt::format("v{}", i), 10 + i, 0, false,
               false);
        // Everyone keeps replacing the same version with values of varying length.
        m->put("hot", std::string(1 + (i + w) % 200, static_cast<char>('a' + w)), 5, 0, false,
               false);
      }
    });
  }
  threads.emplace_back([&] {  // point reader
    while (!done.load()) {
      MemLookup r = m->get("hot", 5, 0);
      if (r.found) {
        char c = r.value[0];
        if (r.value.find_first_not_of(c) != std::string::npos || c < 'a' || c > 'd') ++bad;
      }
    }
  });
  threads.emplace_back([&] {  // cursor: ordered while inserts land
    while (!done.load()) {
      auto it = Memtable::iter(m);
      std::string prev;
      for (it.seek_to_first(); it.valid(); it.next()) {
        std::string cur(it.user_key());
        if (!prev.empty() && cur < prev) ++bad;
        if (cur == "hot") {
          std::string_view v = it.val().value;
          if (v.find_first_not_of(v[0]) != std::string_view::npos) ++bad;
        }
        prev = std::move(cur);
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(m->snapshot().size(), static_cast<size_t>(kWriters * kPerWriter + 1));
}

// Batch writers whose records come in interleaved ascending runs (so each shard's inserts start
// from the writer's fingers) racing one another, point readers and cursors: every record of a
// batch that has returned is found with its value, cursors stay ordered while the links change
// under them, and in the end every record is there once.
TEST(MemtableConcurrencyTest, FingeredBatchWritersWithReadersAndCursors) {
  auto m = bytewise_mem();
  constexpr int kWriters = 4, kBatches = 30, kPerBatch = 240, kRuns = 3;
  auto key_of = [](int w, int b, int r) {
    // Run r % kRuns ascends through the batches; the writers' keys interleave within a run.
    const int at = (b * kPerBatch + r) / kRuns;
    return fmt::format("run{}:{:07}", r % kRuns, at * kWriters + w);
  };
  auto value_of = [](int w, int b, int r) { return fmt::format("w{}b{}r{}", w, b, r); };
  std::array<std::atomic<int>, kWriters> published{};  // batches each writer has finished
  std::atomic<bool> done{false};
  std::atomic<uint64_t> bad{0};
  std::vector<std::thread> threads;
  uint64_t next_seq = 1;
  std::vector<std::vector<std::vector<Write>>> plan(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    for (int b = 0; b < kBatches; ++b) {
      std::vector<Write> batch;
      for (int r = 0; r < kPerBatch; ++r)
        batch.push_back({key_of(w, b, r), value_of(w, b, r), next_seq++});
      plan[w].push_back(std::move(batch));
    }
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&, w] {
      for (int b = 0; b < kBatches; ++b) {
        m->put_batch(refs(plan[w][b]));
        published[w].store(b + 1, std::memory_order_release);
      }
    });
  }
  threads.emplace_back([&] {  // point reader of records already committed
    std::mt19937 rng(5);
    while (!done.load()) {
      const int w = static_cast<int>(rng() % kWriters);
      const int have = published[w].load(std::memory_order_acquire);
      if (have == 0) continue;
      const int b = static_cast<int>(rng() % have), r = static_cast<int>(rng() % kPerBatch);
      const MemLookup x = m->get(key_of(w, b, r), UINT64_MAX, 0);
      if (!x.found || x.deleted || x.value != value_of(w, b, r)) ++bad;
    }
  });
  threads.emplace_back([&] {  // cursor: ordered while batches land
    while (!done.load()) {
      auto it = Memtable::iter(m);
      std::string prev;
      for (it.seek_to_first(); it.valid(); it.next()) {
        std::string cur(it.user_key());
        if (!prev.empty() && cur <= prev) ++bad;
        prev = std::move(cur);
      }
    }
  });
  for (int w = 0; w < kWriters; ++w) threads[w].join();
  done = true;
  for (size_t i = kWriters; i < threads.size(); ++i) threads[i].join();
  EXPECT_EQ(bad.load(), 0u);
  EXPECT_EQ(m->snapshot().size(), static_cast<size_t>(kWriters * kBatches * kPerBatch));
  for (int w = 0; w < kWriters; ++w) {
    for (int b = 0; b < kBatches; b += 7) {
      for (int r = 0; r < kPerBatch; r += 13) {
        EXPECT_EQ(m->get(key_of(w, b, r), UINT64_MAX, 0).value, value_of(w, b, r));
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
