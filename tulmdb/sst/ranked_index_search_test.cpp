// The index search of tables whose keys come in a few kinds (a tag byte, then ids whose leading
// bytes are alike): the samples' first words then take few values, and the search ranks them.
// Whatever the kinds, a key shorter than a word, a kind of a single key, ids alike in their
// second words as well, the search must find the block a walk of the whole index finds, for
// every key of the table and the keys around them: between kinds, below and above a kind's ids,
// of a kind the table lacks.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/comparator.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {
namespace {

// Big-endian bytes of `v`, `n` of them from the most significant.
std::string be(uint64_t v, int n = 8) {
  std::string out;
  for (int b = 7; b >= 8 - n; --b) out.push_back(static_cast<char>(v >> (8 * b)));
  return out;
}

struct KeySet {
  const char* name;
  std::vector<std::string> keys;
};

std::vector<KeySet> key_sets() {
  uint64_t x = 0x2545F4914F6CDD1Dull;
  auto next = [&x] {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    return x;
  };
  std::vector<KeySet> out;
  // Three kinds, ids whose first seven bytes are zero: the second words spread.
  KeySet kinds{"three kinds of ids", {}};
  for (int i = 0; i < 3000; ++i) {
    const char kind = "\x01\x02\x05"[i % 3];
    kinds.keys.push_back(std::string(1, kind) + std::string(7, '\0') + be(next()));
  }
  out.push_back(std::move(kinds));
  // Two kinds whose ids share their next eight bytes too: the third word tells them apart.
  KeySet alike{"ids alike for two words", {}};
  for (int i = 0; i < 3000; ++i) {
    const char kind = i % 2 == 0 ? 'e' : 'n';
    alike.keys.push_back(std::string(1, kind) + std::string(7, '\0') + be(0x0123456789abcdefull) +
                         be(next()) + "tail");
  }
  out.push_back(std::move(alike));
  // A key shorter than a word beside many under one longer stem; a kind of one key; a kind of
  // ids that differ in their last byte only.
  KeySet edges{"short keys and lone kinds", {"k", "k\x01", "k\x03"}};
  for (int i = 0; i < 2000; ++i) edges.keys.push_back("k\x02" + std::string(7, '\0') + be(next()));
  for (int i = 0; i < 600; ++i) {
    edges.keys.push_back("k\x04" + std::string(14, '\0') + be(static_cast<uint64_t>(i), 2));
  }
  out.push_back(std::move(edges));
  for (auto& s : out) {
    std::sort(s.keys.begin(), s.keys.end());
    s.keys.erase(std::unique(s.keys.begin(), s.keys.end()), s.keys.end());
  }
  return out;
}

TEST(RankedIndexSearch, FindsTheBlockAWalkOfTheIndexFinds) {
  common::TempDir dir("tulm-ranked");
  auto storage = std::make_shared<LocalStorage>(std::make_shared<FileCache>(64), false);
  uint64_t id = 1;
  for (const auto& set : key_sets()) {
    SCOPED_TRACE(set.name);
    WriterOptions o;
    o.filter_enabled = false;
    o.block_size = 1;  // one index entry per version
    o.restart_interval = 8;
    const std::string path = dir.sub(fmt::format("t{}.klog", id));
    auto w = Writer::create(path, o);
    ASSERT_TRUE(w) << w.error().display();
    for (const auto& k : set.keys) {
      for (uint64_t seq : {9u, 4u}) ASSERT_TRUE(w->add(k, "v", seq, 0, false, false));
    }
    ASSERT_TRUE(w->finish());
    auto r = Reader::open(path, storage, std::make_shared<BlockCache>(1 << 20), id++,
                          std::make_shared<Bytewise>());
    ASSERT_TRUE(r) << r.error().display();
    const Reader& reader = **r;

    std::vector<std::string> targets = {"", std::string(1, '\0'), "\xff", "\xff\xff\xff\xff"};
    for (const auto& k : set.keys) {
      targets.push_back(k);
      targets.push_back(k + std::string(1, '\0'));
      targets.push_back(k + "\xff");
      targets.push_back(k.substr(0, k.size() - 1));
      for (size_t cut : {1u, 2u, 8u, 9u, 16u}) {
        if (cut < k.size()) targets.push_back(k.substr(0, cut));
      }
      // Below and above every id of the key's kind, and of a kind just past it.
      targets.push_back(k.substr(0, 1) + std::string(23, '\0'));
      targets.push_back(k.substr(0, 1) + std::string(23, '\xff'));
      targets.push_back(std::string(1, static_cast<char>(k[0] + 1)));
      targets.push_back(k.substr(0, 8) + std::string(16, '\xff'));
      targets.push_back(k.substr(0, 8) + std::string(1, '\0'));
    }
    std::sort(targets.begin(), targets.end());
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    const auto& index = reader.index();
    size_t walk = 0;
    for (const auto& target : targets) {
      for (uint64_t seq : {100u, 9u, 6u, 4u, 0u}) {
        // Targets ascend (by key, then by falling sequence), so the walk only moves on.
        while (walk < index.size() &&
               reader.before(index[walk].key, index[walk].seq, target, seq)) {
          ++walk;
        }
        ASSERT_EQ(reader.find_block(target, seq), walk)
            << testing::PrintToString(target) << "@" << seq;
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
