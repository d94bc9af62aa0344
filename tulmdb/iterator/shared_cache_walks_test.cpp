// Table walks on several threads through one small block cache, which other readers keep
// filling: each forward step into a new block takes it from a batch found in the cache, blocks
// the batch holds are evicted and read again by others meanwhile, and walks seek, turn back and
// go on. Keys of every length from one byte, so that some blocks end on keys shorter than the
// eight bytes a step loads its key prefix from. Every walk must read the table exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tulmdb/iterator/iterator.h"
#include "tulmdb/iterator/test_sources.h"

namespace kelvarin::tulmdb {
namespace {

using testing_sources::Sources;
using testing_sources::V;

constexpr uint64_t kAll = ~uint64_t{0};

// Keys of 1 to 14 bytes, distinct, with values inline and (every ninth) in the value log.
std::vector<V> versions() {
  std::mt19937 rng(17);
  std::set<std::string> keys;
  while (keys.size() < 1500) {
    std::string k(1 + rng() % 14, 'a');
    for (char& c : k) c = static_cast<char>('a' + rng() % 6);
    keys.insert(std::move(k));
  }
  std::vector<V> out;
  uint64_t seq = 1;
  for (const std::string& k : keys) {
    std::string v = k + "=" + std::to_string(seq);
    if (seq % 9 == 0) v.resize(700, 'v');
    out.push_back({k, seq++, std::move(v)});
  }
  return out;  // in key order: every key has one version
}

TEST(SharedCacheWalks, WalksOnManyThreadsReadTheTableExactlyWhileTheCacheTurnsOver) {
  Sources src;
  const std::vector<V> want = versions();
  // Tables of small blocks, read through one cache that holds a hundred or so of them.
  const std::string path = src.write_table(want, 96);
  std::vector<V> other_rows;
  for (int i = 0; i < 800; ++i) other_rows.push_back({"other" + std::to_string(i), 1, "x"});
  const std::string other_path = src.write_table(other_rows, 96);
  auto cache = std::make_shared<BlockCache>(160 * 128);
  const auto table = src.open(path, cache);
  const auto other = src.open(other_path, cache);
  ASSERT_TRUE(table && other);
  ASSERT_GT(table->index().size(), 300u);

  // The walks of one thread: from a seek or the first key, forward some way (to the end now and
  // then), back a little, and forward again; through the table's own iterator and through the
  // column-family iterator over it alone.
  auto walker = [&](unsigned seed, std::vector<std::string>& faults) {
    std::mt19937 rng(seed);
    auto fault = [&](std::string what) {
      if (faults.size() < 5) faults.push_back(std::move(what));
    };
    for (int walk = 0; walk < 60; ++walk) {
      size_t at = walk % 5 == 0 ? 0 : rng() % want.size();
      const size_t forward = walk % 7 == 0 ? want.size() : 1 + rng() % 400;
      if (walk % 2 == 0) {
        SstIterator it(table);
        if (at == 0) {
          it.seek_to_first();
        } else {
          it.seek(want[at].key, kAll);
        }
        for (int leg = 0; leg < 3 && it.valid(); ++leg) {
          const bool back = leg == 1;
          const size_t steps = back ? 1 + rng() % 60 : forward;
          for (size_t s = 0; s < steps && it.valid(); ++s) {
            if (it.key() != want[at].key || *it.value() != want[at].value) {
              fault("table walk at " + want[at].key + " read " + std::string(it.key()));
              return;
            }
            if (back) {
              if (at == 0) break;
              it.prev();
              --at;
            } else {
              it.next();
              ++at;
            }
          }
          if (!back && at == want.size() && it.valid()) fault("table walk went past the end");
        }
        if (it.error()) fault("table walk failed: " + it.error()->display());
      } else {
        std::vector<std::unique_ptr<ChildIter>> kids;
        kids.push_back(table_child(table));
        Iterator it(src.cmp(), std::move(kids), kAll, 0);
        it.seek(want[at].key);
        size_t s = 0;
        for (; s < forward && it.valid(); ++s, ++at) {
          if (at >= want.size() || it.key() != want[at].key || it.value() != want[at].value) {
            fault("merged walk at " + (at < want.size() ? want[at].key : "the end") + " read " +
                  std::string(it.key()));
            return;
          }
          it.next();
        }
        if (!it.status()) fault("merged walk failed: " + it.status().error().display());
        if (s < forward && at != want.size()) fault("merged walk stopped early at " + want[at].key);
      }
    }
  };
  // Readers that fill the cache with the other table's blocks and with blocks of this one out
  // of order, each put evicting others.
  auto crowder = [&](unsigned seed) {
    std::mt19937 rng(seed);
    for (int round = 0; round < 40; ++round) {
      for (size_t i = 0; i < other->index().size(); ++i) (void)other->read_data_block(i);
      for (int k = 0; k < 100; ++k) (void)table->read_data_block(rng() % table->index().size());
    }
  };

  constexpr unsigned kWalkers = 4;
  std::vector<std::vector<std::string>> faults(kWalkers);
  std::vector<std::thread> threads;
  for (unsigned t = 0; t < kWalkers; ++t) threads.emplace_back(walker, 100 + t, std::ref(faults[t]));
  for (unsigned t = 0; t < 2; ++t) threads.emplace_back(crowder, 200 + t);
  for (auto& th : threads) th.join();
  for (unsigned t = 0; t < kWalkers; ++t) {
    for (const std::string& f : faults[t]) ADD_FAILURE() << "walker " << t << ": " << f;
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
