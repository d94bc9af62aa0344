#include "tulmdb/memtable/skip_map.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tulmdb/memtable/epoch.h"

namespace kelvarin::tulmdb {
namespace {

TEST(InternalKeyTest, TrailerIsTheComplementedBigEndianSequence) {
  std::string k = make_internal_key("ab", 1);
  EXPECT_EQ(k, std::string("ab") + "\xff\xff\xff\xff\xff\xff\xff\xfe");
  EXPECT_EQ(ikey_user_key(k), "ab");
  EXPECT_EQ(ikey_seq(k), 1u);
  EXPECT_EQ(ikey_seq(make_internal_key("", UINT64_MAX)), UINT64_MAX);
  // Same user key: the higher sequence is the smaller internal key.
  EXPECT_LT(compare_internal_keys(nullptr, make_internal_key("a", 9), make_internal_key("a", 5)),
            0);
  EXPECT_LT(compare_internal_keys(nullptr, make_internal_key("a", 1), make_internal_key("ab", 9)),
            0);
  EXPECT_EQ(compare_internal_keys(nullptr, make_internal_key("a", 4), make_internal_key("a", 4)),
            0);
  ReverseBytewise rev;
  EXPECT_GT(compare_internal_keys(&rev, make_internal_key("a", 1), make_internal_key("ab", 9)), 0);
}

// Searching several maps together answers exactly what one search per map answers, for maps of
// very different sizes (one empty), probes on and between keys, both bounds and both inclusions;
// with short keys, keys whose words tie up to the last one, and keys longer than the words the
// search splits off its key.
TEST(SkipMapTest, SearchingManyMapsAtOnceMatchesOneSearchEach) {
  epoch::Guard guard;
  const std::string stems[] = {"", "00000000000", "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMN"};
  for (const std::string& stem : stems) {
    SCOPED_TRACE("stem of " + std::to_string(stem.size()) + " bytes");
    auto key_of = [&](uint64_t k) { return stem + fmt::format("{:05}", k); };
    constexpr size_t kMaps = 5;
    std::vector<std::unique_ptr<SkipMap>> maps;
    for (size_t i = 0; i < kMaps; ++i) maps.push_back(std::make_unique<SkipMap>(nullptr));
    const size_t sizes[kMaps] = {0, 1, 7, 300, 2000};
    for (size_t i = 0; i < kMaps; ++i) {
      for (size_t j = 0; j < sizes[i]; ++j) {
        // Several versions of some keys, so that probes land between versions too.
        const uint64_t k = (j * 7919 + i) % 5000;
        maps[i]->insert(make_internal_key(key_of(k * 2), 1 + j % 3), "x", 0, 0);
      }
    }
    std::vector<const SkipMap*> ptrs;
    for (const auto& m : maps) ptrs.push_back(m.get());
    // Probes on and around each map's first entry (a lower-bound search may answer from the first
    // entry without walking), besides the grid below.
    std::vector<std::string> probes;
    for (const auto& m : maps) {
      if (m->first() == nullptr) continue;
      const std::string_view first = m->first()->ikey();
      const std::string user(ikey_user_key(first));
      const uint64_t seq = ikey_seq(first);
      for (uint64_t s : {seq - 1, seq, seq + 1}) probes.push_back(make_internal_key(user, s));
      probes.push_back(make_internal_key(user.substr(0, user.size() - 1), 0));
      probes.push_back(make_internal_key(user + '\0', ~0ull));
    }
    for (uint64_t p = 0; p <= 10001; p += 37) {
      for (uint64_t seq : {0ull, 2ull, ~0ull}) {
        probes.push_back(make_internal_key(key_of(p), seq));
      }
    }
    for (const std::string& probe : probes) {
      const std::string_view p = ikey_user_key(probe);
      for (bool inclusive : {true, false}) {
        const SkipMap::Node* lo[kMaps];
        const SkipMap::Node* hi[kMaps];
        SkipMap::lower_bound_many(ptrs.data(), kMaps, probe, inclusive, lo);
        SkipMap::upper_bound_many(ptrs.data(), kMaps, probe, inclusive, hi);
        for (size_t i = 0; i < kMaps; ++i) {
          ASSERT_EQ(lo[i], maps[i]->lower_bound(probe, inclusive)) << p << " map " << i;
          ASSERT_EQ(hi[i], maps[i]->upper_bound(probe, inclusive)) << p << " map " << i;
        }
      }
    }
  }
}

// Without a comparator, internal keys are compared by a word-at-a-time path; it must order every
// pair as the comparator's own bytewise order does: keys that share long prefixes, that are
// prefixes of each other, that differ only past the eighth byte, and bytes above 0x7F.
TEST(InternalKeyTest, FastBytewiseOrderMatchesTheComparator) {
  Bytewise bytewise;
  std::vector<std::string> keys = {"",
                                   "a",
                                   "ab",
                                   "abcdefgh",
                                   "abcdefgi",
                                   "abcdefgh\x01",
                                   "abcdefghabcdefgh",
                                   "abcdefghabcdefgi",
                                   "\xff",
                                   "\x80"
                                   "abc"};
  uint32_t x = 7;
  for (int i = 0; i < 60; ++i) {
    x = x * 1664525u + 1013904223u;
    std::string k = keys[x % keys.size()].substr(0, (x >> 8) % 12);
    for (uint32_t n = (x >> 16) % 14; n > 0; --n) {
      x = x * 1664525u + 1013904223u;
      k.push_back(static_cast<char>(x >> 24 & 0x83));  // few distinct bytes: many ties
    }
    keys.push_back(std::move(k));
  }
  const uint64_t seqs[] = {0, 1, 2, 255, 256, 1ull << 40, ~0ull - 1, ~0ull};
  auto sign = [](int c) { return (c > 0) - (c < 0); };
  for (const auto& ka : keys) {
    for (const auto& kb : keys) {
      for (uint64_t sa : seqs) {
        for (uint64_t sb : {seqs[1], seqs[4], seqs[7], sa}) {
          const std::string a = make_internal_key(ka, sa), b = make_internal_key(kb, sb);
          ASSERT_EQ(sign(compare_internal_keys(nullptr, a, b)),
                    sign(compare_internal_keys(&bytewise, a, b)))
              << testing::PrintToString(ka) << "@" << sa << " vs " << testing::PrintToString(kb)
              << "@" << sb;
        }
      }
    }
  }
}

TEST(SkipMapTest, BoundsAndSteps) {
  SkipMap m(nullptr);
  for (int i = 0; i < 100; i += 2) {
    EXPECT_FALSE(m.insert(make_internal_key(fmt::format("{:03}", i), 1), "x", 0, 0));
  }
  EXPECT_EQ(m.first()->user_key_bytes(), "000");
  EXPECT_EQ(m.last()->user_key_bytes(), "098");
  std::string k10 = make_internal_key("010", 1);
  EXPECT_EQ(m.lower_bound(k10, true)->user_key_bytes(), "010");
  EXPECT_EQ(m.lower_bound(k10, false)->user_key_bytes(), "012");
  EXPECT_EQ(m.upper_bound(k10, true)->user_key_bytes(), "010");
  EXPECT_EQ(m.upper_bound(k10, false)->user_key_bytes(), "008");
  EXPECT_EQ(m.lower_bound(make_internal_key("011", 1), true)->user_key_bytes(), "012");
  EXPECT_EQ(m.upper_bound(make_internal_key("011", 1), true)->user_key_bytes(), "010");
  EXPECT_EQ(m.lower_bound(make_internal_key("099", 1), true), nullptr);
  EXPECT_EQ(m.upper_bound(make_internal_key("", 1), true), nullptr);
  EXPECT_EQ(m.prev(m.first()), nullptr);
  EXPECT_EQ(m.prev(m.last())->user_key_bytes(), "096");
  EXPECT_EQ(m.first()->next()->user_key_bytes(), "002");

  // Keys of any size, including ones far larger than the arena's first chunk.
  std::string big(5000, 'z');
  EXPECT_FALSE(m.insert(make_internal_key(big, 1), "big", 0, 0));
  EXPECT_EQ(m.last()->user_key_bytes(), big);
  EXPECT_EQ(m.prev(m.last())->user_key_bytes(), "098");

  SkipMap empty(nullptr);
  EXPECT_EQ(empty.first(), nullptr);
  EXPECT_EQ(empty.last(), nullptr);
  EXPECT_EQ(empty.lower_bound(k10, true), nullptr);
}

// Inserts placed together, several into one map among them, leave every map as the same
// inserts made one by one do: keys new and already there, appends past the last key, a key
// placed twice in one group (the later version wins), and placements gone stale because other
// inserts landed around their keys before them.
// A bytewise map skips the words a search key shares with the nodes around it and compares the
// last partial word of a key as a whole word; a map given the bytewise comparator compares whole
// keys the plain way. Filled alike (one by one and placed in groups), over keys that share
// prefixes ending on and beside word boundaries, with suffixes of few distinct bytes (many ties,
// zero bytes among them), both must hold the same entries in the same order and answer every
// bound alike.
TEST(SkipMapTest, SearchesOverSharedPrefixesOrderAsTheComparator) {
  Bytewise bytewise;
  struct Case {
    size_t shared;  // bytes every key starts with
    size_t spread;  // further bytes, up to this many, mostly equal among keys
  };
  const Case cases[] = {{0, 20}, {7, 12}, {8, 12}, {9, 12}, {15, 10}, {16, 3}, {17, 16}, {24, 9},
                        {31, 20}};
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("shared {} spread {}", c.shared, c.spread));
    SkipMap fast(nullptr), plain(&bytewise);
    std::mt19937_64 rng(c.shared * 31 + c.spread);
    const std::string prefix(c.shared, '\x5a');
    auto random_key = [&] {
      std::string k = prefix;
      const size_t n = rng() % (c.spread + 1);
      for (size_t i = 0; i < n; ++i) {
        // Mostly one byte, so that keys tie for long stretches, and now and then 0, 1 or 0xff.
        const uint64_t r = rng() % 8;
        k.push_back(r < 5 ? '\x5a' : r == 5 ? '\0' : r == 6 ? '\x01' : '\xff');
      }
      return make_internal_key(k, 1 + rng() % 4);
    };
    std::vector<std::string> keys, values;
    for (int i = 0; i < 1500; ++i) {
      keys.push_back(random_key());
      values.push_back(fmt::format("v{}", i));
    }
    size_t at = 0;
    while (at < keys.size()) {
      const size_t n = std::min<size_t>(1 + rng() % 16, keys.size() - at);
      if (rng() % 2 == 0) {
        for (size_t j = at; j < at + n; ++j) {
          EXPECT_EQ(fast.insert(keys[j], values[j], 0, 0), plain.insert(keys[j], values[j], 0, 0));
        }
      } else {
        std::vector<SkipMap::PlacedInsert> inserts;
        for (size_t j = at; j < at + n; ++j) {
          inserts.push_back(SkipMap::PlacedInsert{&fast, keys[j], values[j], 0, 0});
          inserts.push_back(SkipMap::PlacedInsert{&plain, keys[j], values[j], 0, 0});
        }
        std::vector<SkipMap::Placement> places(inserts.size());
        SkipMap::place_many(inserts.data(), inserts.size(), places.data());
        for (size_t j = 0; j < inserts.size(); j += 2) {
          EXPECT_EQ(SkipMap::insert_placed(inserts[j], places[j]),
                    SkipMap::insert_placed(inserts[j + 1], places[j + 1]));
        }
      }
      at += n;
    }
    EXPECT_TRUE(fast.links_ascend());
    const SkipMap::Node* a = fast.first();
    const SkipMap::Node* b = plain.first();
    for (; a != nullptr && b != nullptr; a = a->next(), b = b->next()) {
      ASSERT_EQ(a->ikey(), b->ikey());
      ASSERT_EQ(a->val()->value(), b->val()->value());
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    for (int i = 0; i < 300; ++i) {
      const std::string probe = random_key();
      for (bool inclusive : {false, true}) {
        const SkipMap::Node* fl = fast.lower_bound(probe, inclusive);
        const SkipMap::Node* pl = plain.lower_bound(probe, inclusive);
        ASSERT_EQ(fl == nullptr, pl == nullptr);
        if (fl != nullptr) {
          EXPECT_EQ(fl->ikey(), pl->ikey());
        }
        const SkipMap::Node* fu = fast.upper_bound(probe, inclusive);
        const SkipMap::Node* pu = plain.upper_bound(probe, inclusive);
        ASSERT_EQ(fu == nullptr, pu == nullptr);
        if (fu != nullptr) {
          EXPECT_EQ(fu->ikey(), pu->ikey());
        }
      }
    }
  }
}

TEST(SkipMapTest, PlacedInsertsMatchInsertsMadeOneByOne) {
  constexpr size_t kMaps = 3;
  std::vector<std::unique_ptr<SkipMap>> placed_maps, plain_maps;
  for (size_t i = 0; i < kMaps; ++i) {
    placed_maps.push_back(std::make_unique<SkipMap>(nullptr));
    plain_maps.push_back(std::make_unique<SkipMap>(nullptr));
  }
  auto both = [&](size_t map, const std::string& ikey, const std::string& value) {
    EXPECT_EQ(placed_maps[map]->insert(ikey, value, 0, 0), plain_maps[map]->insert(ikey, value, 0, 0));
  };
  for (int k = 0; k < 3000; k += 3) both(k % kMaps, make_internal_key(fmt::format("{:05}", k), 1), "old");

  std::mt19937_64 rng(5);
  for (int round = 0; round < 300; ++round) {
    const size_t n = 1 + rng() % 12;
    std::vector<size_t> map_of(n);
    std::vector<std::string> keys(n), values(n);
    for (size_t j = 0; j < n; ++j) {
      map_of[j] = rng() % kMaps;
      const uint64_t k = rng() % 3200;  // past the last key now and then
      keys[j] = make_internal_key(fmt::format("{:05}", k), rng() % 3 == 0 ? 1 : 2 + rng() % 5);
      values[j] = fmt::format("r{}j{}", round, j);
    }
    if (n > 1 && rng() % 4 == 0) {
      map_of[n - 1] = map_of[0];
      keys[n - 1] = keys[0];
    }
    std::vector<SkipMap::PlacedInsert> inserts(n);
    for (size_t j = 0; j < n; ++j) {
      inserts[j] = SkipMap::PlacedInsert{placed_maps[map_of[j]].get(), keys[j], values[j], 0, 0};
    }
    std::vector<SkipMap::Placement> places(n);
    SkipMap::place_many(inserts.data(), n, places.data());
    if (rng() % 3 == 0) {
      // Neighbours of the placed keys, inserted after the search and before the inserts.
      for (size_t j = 0; j < n; j += 2) {
        const std::string near(ikey_user_key(keys[j]));
        both(map_of[j], make_internal_key(near + "+", 1), "between");
        both(map_of[j], make_internal_key(near, 99 + round), "newer");
      }
    }
    for (size_t j = 0; j < n; ++j) {
      EXPECT_EQ(SkipMap::insert_placed(inserts[j], places[j]),
                plain_maps[map_of[j]]->insert(keys[j], values[j], 0, 0));
    }
  }
  for (size_t i = 0; i < kMaps; ++i) {
    EXPECT_TRUE(placed_maps[i]->links_ascend());
    const SkipMap::Node* a = placed_maps[i]->first();
    const SkipMap::Node* b = plain_maps[i]->first();
    size_t count = 0;
    for (; a != nullptr && b != nullptr; a = a->next(), b = b->next(), ++count) {
      ASSERT_EQ(a->ikey(), b->ikey());
      ASSERT_EQ(a->val()->value(), b->val()->value());
    }
    EXPECT_EQ(a, nullptr);
    EXPECT_EQ(b, nullptr);
    EXPECT_GT(count, 600u);
  }
}

// Versions live in the map's arena, small ones packed into shared chunks and large ones in
// blocks of their own; each must read back whole, and a replacement must not disturb the bytes of
// the version it replaced (a reader may still hold it).
TEST(SkipMapTest, VersionsOfEverySizeReadBackFromTheArena) {
  SkipMap m(nullptr);
  const size_t sizes[] = {0, 1, 7, 1000, 4096, 20 * 1024, 33 * 1024, 300 * 1024};
  std::vector<std::string> values;
  for (size_t i = 0; i < std::size(sizes); ++i) {
    values.push_back(std::string(sizes[i], static_cast<char>('a' + i)));
    EXPECT_FALSE(m.insert(make_internal_key(fmt::format("k{}", i), 1), values.back(), 0, 0));
  }
  std::vector<const Val*> before;
  size_t i = 0;
  for (const auto* n = m.first(); n != nullptr; n = n->next(), ++i) {
    ASSERT_EQ(n->val()->value(), values[i]) << sizes[i];
    before.push_back(n->val());
  }
  ASSERT_EQ(i, values.size());
  // Replace every version with one of another size; the old ones stay as they were.
  for (size_t j = 0; j < values.size(); ++j) {
    const std::string next(sizes[values.size() - 1 - j], 'z');
    EXPECT_TRUE(m.insert(make_internal_key(fmt::format("k{}", j), 1), next, 42, kFlagExpire));
    const auto* n = m.lower_bound(make_internal_key(fmt::format("k{}", j), 1), true);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->val()->value(), next);
    EXPECT_EQ(n->val()->expire_at, 42);
    EXPECT_EQ(before[j]->value(), values[j]);
  }
}

TEST(SkipMapTest, ConcurrentInsertsKeepOneOrderedEntryPerKey) {
  SkipMap m(nullptr);
  constexpr int kThreads = 8, kKeys = 4000;
  std::atomic<int> replaced{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Every thread inserts every key, in a different order: each key ends up once, and all
      // but the first insertion of it are replacements.
      for (int i = 0; i < kKeys; ++i) {
        int k = (i * 7919 + t * 104729) % kKeys;
        if (m.insert(make_internal_key(fmt::format("{:05}", k), 3), fmt::format("{}", t), 0, 0)) {
          ++replaced;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(replaced.load(), (kThreads - 1) * kKeys);
  int n = 0;
  std::string prev;
  for (const auto* x = m.first(); x != nullptr; x = x->next(), ++n) {
    std::string cur(x->user_key_bytes());
    ASSERT_LT(prev, cur);
    prev = cur;
  }
  EXPECT_EQ(n, kKeys);
  // Every upper level agrees with level 0: each key is found by a search.
  for (int k = 0; k < kKeys; k += 13) {
    std::string ik = make_internal_key(fmt::format("{:05}", k), 3);
    const auto* x = m.lower_bound(ik, true);
    ASSERT_NE(x, nullptr);
    EXPECT_EQ(x->ikey(), ik);
  }
}

// Writers that fill the arena's current chunk together all need the next one at once; whatever
// the sizes, each version must get bytes of its own. Every thread writes its own keys with values
// whose bytes name their key, over many chunks, and every value must read back whole afterwards.
TEST(SkipMapTest, ConcurrentWritersAcrossChunksKeepEveryValueWhole) {
  const std::vector<std::vector<size_t>> cases = {
      {16},                  // many small values: chunks fill fast, writers meet at every end
      {1000, 3000, 100},     // mixed sizes leave uneven tails
      {30 * 1024, 7, 4096},  // near the size that gets a block of its own
  };
  for (const auto& sizes : cases) {
    SkipMap m(nullptr);
    constexpr int kThreads = 8;
    const int keys = static_cast<int>(std::max<size_t>(200, (512u << 10) / sizes.front()));
    auto value_of = [&](int t, int i) {
      return std::string(sizes[static_cast<size_t>(i) % sizes.size()],
                         static_cast<char>('a' + (t * 31 + i) % 26));
    };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < keys; ++i) {
          m.insert(make_internal_key(fmt::format("{}-{:06}", t, i), 1), value_of(t, i), 0, 0);
        }
      });
    }
    for (auto& th : threads) th.join();
    int n = 0;
    for (const auto* x = m.first(); x != nullptr; x = x->next(), ++n) {
      const std::string key(x->user_key_bytes());
      const int t = key[0] - '0';
      const int i = std::stoi(key.substr(2));
      ASSERT_EQ(x->val()->value(), value_of(t, i)) << key << " sizes[0] " << sizes.front();
    }
    EXPECT_EQ(n, kThreads * keys) << "sizes[0] " << sizes.front();
  }
}

// Inserts that mostly land after the last node appended (a sequential load) take a shortcut past
// the search; every mix of such loads with other insertion orders, from several threads at once,
// must still leave one ordered entry per key, reachable through every level.
TEST(SkipMapTest, AscendingLoadsMixedWithOtherOrdersKeepEveryLevelOrdered) {
  enum class Order {
    Ascending,
    Interleaved,
    Descending,
    Scattered,
    Repeated,
    Gapped,
    TwoRuns,
    FiveRuns,
    Revisited,
  };
  struct Case {
    const char* name;
    std::vector<Order> threads;
  };
  const std::vector<Case> cases = {
      {"one ascending writer", {Order::Ascending}},
      {"four writers taking turns at the tail",
       {Order::Interleaved, Order::Interleaved, Order::Interleaved, Order::Interleaved}},
      {"ascending beside descending and scattered",
       {Order::Ascending, Order::Descending, Order::Scattered, Order::Ascending}},
      {"each key twice in a row, ascending", {Order::Repeated, Order::Repeated}},
      // Keys inserted just behind the tail come between the tail and its predecessors on upper
      // levels, so the shortcut must notice the links it would jump over.
      {"an ascending writer filling gaps behind the tail", {Order::Gapped}},
      // Writers with fingers: one per run, or more runs than fingers.
      {"two ascending runs taking turns", {Order::TwoRuns}},
      {"five ascending runs taking turns beside a descending writer",
       {Order::FiveRuns, Order::Descending}},
      {"odd keys descending, then every key ascending over them", {Order::Revisited}},
  };
  constexpr int kKeys = 3000;
  ReverseBytewise reverse;
  // Key k in map order is the k-th smallest under either comparator.
  for (const Comparator* cmp :
       {static_cast<const Comparator*>(nullptr), static_cast<const Comparator*>(&reverse)}) {
    auto key_of = [&](int k) { return fmt::format("{:05}", cmp == nullptr ? k : 99999 - k); };
    for (const auto& c : cases) {
      // Each writer either searching from the head (or the tail) or keeping its own fingers.
      for (bool fingered : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}{}", c.name, cmp == nullptr ? "bytewise" : "reverse",
                                 fingered ? ", with fingers" : ""));
        SkipMap m(cmp);
        const int n = static_cast<int>(c.threads.size());
        std::vector<std::thread> threads;
        std::atomic<int> inserted{0};
        for (int t = 0; t < n; ++t) {
          threads.emplace_back([&, t] {
            SkipMap::Fingers fingers;
            auto put = [&](int k) {
              if (!m.insert(make_internal_key(key_of(k), 7), "v", 0, 0,
                            fingered ? &fingers : nullptr)) {
                ++inserted;
              }
            };
            for (int i = 0; i < kKeys; ++i) {
              switch (c.threads[t]) {
                case Order::Ascending:
                  put(i);
                  break;
                case Order::Interleaved:
                  if (i % n == t) put(i);
                  break;
                case Order::Descending:
                  put(kKeys - 1 - i);
                  break;
                case Order::Scattered:
                  put((i * 7919) % kKeys);
                  break;
                case Order::Repeated:
                  put(i);
                  put(i);
                  break;
                case Order::Gapped:
                  if (i < kKeys / 2) {
                    put(2 * i);
                    if (i >= 8) put(2 * (i - 8) + 1);
                  } else if (i < kKeys / 2 + 8) {
                    put(2 * (i - 8) + 1);
                  }
                  break;
                case Order::TwoRuns:
                  put(i % 2 == 0 ? i / 2 : kKeys / 2 + i / 2);
                  break;
                case Order::FiveRuns:
                  put((i % 5) * (kKeys / 5) + i / 5);
                  break;
                case Order::Revisited:
                  // Each odd key is there already when the even one below it is put.
                  if (i < kKeys / 2) {
                    put(kKeys - 1 - 2 * i);
                  } else {
                    put(2 * (i - kKeys / 2));
                    put(2 * (i - kKeys / 2) + 1);
                  }
                  break;
              }
            }
          });
        }
        for (auto& th : threads) th.join();
        EXPECT_EQ(inserted.load(), kKeys);
        int count = 0;
        for (const auto* x = m.first(); x != nullptr; x = x->next(), ++count) {
          ASSERT_EQ(x->user_key_bytes(), key_of(count));
        }
        EXPECT_EQ(count, kKeys);
        EXPECT_TRUE(m.links_ascend());
        for (int k = 0; k < kKeys; ++k) {
          const std::string ik = make_internal_key(key_of(k), 7);
          const auto* x = m.lower_bound(ik, true);
          ASSERT_NE(x, nullptr) << k;
          ASSERT_EQ(x->ikey(), ik) << k;
          const auto* before = m.upper_bound(ik, false);
          if (k == 0) {
            EXPECT_EQ(before, nullptr);
          } else {
            ASSERT_NE(before, nullptr) << k;
            EXPECT_EQ(before->user_key_bytes(), key_of(k - 1));
          }
        }
        ASSERT_NE(m.last(), nullptr);
        EXPECT_EQ(m.last()->user_key_bytes(), key_of(kKeys - 1));
      }
    }
  }
}

std::atomic<int> g_freed{0};
void count_free(void* p) {
  delete static_cast<int*>(p);
  ++g_freed;
}

TEST(EpochTest, RetiredObjectsWaitForPinnedReaders) {
  // Let anything retired earlier in the process drain first.
  for (int i = 0; i < 5; ++i) epoch::collect();
  g_freed = 0;
  {
    epoch::OwnedGuard reader;  // a cursor that was positioned before the retirement
    epoch::retire(new int(1), count_free);
    for (int i = 0; i < 5; ++i) epoch::collect();
    EXPECT_EQ(g_freed.load(), 0);
    reader.repin();  // it moved on: it can no longer hold the old object
    for (int i = 0; i < 5; ++i) epoch::collect();
    EXPECT_EQ(g_freed.load(), 1);
  }
  {
    epoch::Guard outer;
    {
      epoch::Guard nested;  // nesting keeps the outer pin
    }
    epoch::retire(new int(2), count_free);
    for (int i = 0; i < 5; ++i) epoch::collect();
    EXPECT_EQ(g_freed.load(), 1);
  }
  for (int i = 0; i < 5; ++i) epoch::collect();
  EXPECT_EQ(g_freed.load(), 2);
  // A guard moved to another thread keeps protecting.
  epoch::OwnedGuard moved;
  epoch::retire(new int(3), count_free);
  std::thread([g = std::move(moved)]() mutable {
    for (int i = 0; i < 5; ++i) epoch::collect();
    EXPECT_EQ(g_freed.load(), 2);
  }).join();
  for (int i = 0; i < 5; ++i) epoch::collect();
  EXPECT_EQ(g_freed.load(), 3);
}

// One drain frees what a single collect cannot (it needs the epoch moved twice), and never what a
// pinned reader may still hold.
TEST(EpochTest, DrainFreesEverythingNoPinnedReaderHoldsInOneCall) {
  epoch::drain();
  g_freed = 0;
  epoch::retire(new int(1), count_free);
  epoch::drain();
  EXPECT_EQ(g_freed.load(), 1);
  {
    epoch::OwnedGuard reader;
    epoch::retire(new int(2), count_free);
    epoch::drain();
    EXPECT_EQ(g_freed.load(), 1);
  }
  epoch::drain();
  EXPECT_EQ(g_freed.load(), 2);
}

}  // namespace
}  // namespace kelvarin::tulmdb
