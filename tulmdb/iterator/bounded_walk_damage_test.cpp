// Bounded walks over tables with a damaged data block next to the bounds: a block that the table's
// index places wholly outside the bounds is never read, so its damage cannot fail the walk; damage
// in a block holding a key within the bounds fails it as it always did.
//
// The index key of block i separates it from block i + 1. The keys here are written with gaps
// ("row-00410", "row-00420", ...), so that a bytewise table's separators are shortened between two
// blocks' keys ("row-0042" between "row-00410" and "row-00420"); a case-insensitive table keeps the
// last key of each block as its separator.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "tulmdb/cache/block_cache.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/column_family/column_family.h"
#include "tulmdb/comparator.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/iterator/iterator.h"
#include "tulmdb/memtable/memtable.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/sst/table_writer.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;
using common::testutil::read_file;
using common::testutil::write_file;

constexpr uint64_t kAll = std::numeric_limits<uint64_t>::max();

using KV = std::pair<std::string, std::string>;

std::string row_key(int i) { return fmt::format("row-{:05}", i * 10); }
std::string row_value(int i) { return fmt::format("value-{}-{}", i, std::string(i % 7, 'x')); }

std::string upper_case(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

bool within(const Comparator& cmp, std::string_view k, const Bound& lower, const Bound& upper) {
  const int l = lower.kind == Bound::Kind::Unbounded ? 1 : cmp.compare(k, lower.key);
  const int u = upper.kind == Bound::Kind::Unbounded ? -1 : cmp.compare(k, upper.key);
  return (lower.kind == Bound::Kind::Excluded ? l > 0 : l >= 0) &&
         (upper.kind == Bound::Kind::Excluded ? u < 0 : u <= 0);
}

// Flips a byte of the framed block at `e`: reading it fails its checksum.
void damage_block(const std::string& path, const IndexEntry& e) {
  std::string bytes = read_file(path);
  bytes[e.offset + e.size - 1] ^= 0x40;
  write_file(path, bytes);
}

// Where the damaged block lies: past the upper bound (the walk's last rows end the block before
// it) or before the lower bound (the walk's first rows start the block after it).
enum class Side { Upper, Lower };
// Which key the bound sits at, around the separator between the damaged block and its in-bound
// neighbour: the separator itself, the last key before it, or the first key after it.
enum class At { Separator, LastBefore, FirstAfter, BeforeLastBefore, PastFirstAfter };

struct BoundCase {
  const char* name;
  Side side;
  Bound::Kind kind;
  At at;
  // Whether the damaged block holds a key within the bounds: then the walk must fail.
  bool damage_within;
  // The case needs separators that lie strictly between two blocks' keys (a bytewise table):
  // with the last key of the block as separator, the index cannot tell that the next block holds
  // no older version of that key.
  bool shortened_only = false;
};

const BoundCase kBoundCases[] = {
    {"excluded upper bound at the separator", Side::Upper, Bound::Kind::Excluded, At::Separator,
     false},
    {"included upper bound at the separator", Side::Upper, Bound::Kind::Included, At::Separator,
     false, true},
    {"excluded upper bound at the last key below the separator", Side::Upper, Bound::Kind::Excluded,
     At::LastBefore, false},
    {"included upper bound at the last key below the separator", Side::Upper, Bound::Kind::Included,
     At::LastBefore, false, true},
    {"excluded upper bound at the key before that", Side::Upper, Bound::Kind::Excluded,
     At::BeforeLastBefore, false},
    {"included upper bound at the first key above the separator", Side::Upper,
     Bound::Kind::Included, At::FirstAfter, true},
    {"excluded upper bound just past the first key above the separator", Side::Upper,
     Bound::Kind::Excluded, At::PastFirstAfter, true},
    {"excluded lower bound at the separator", Side::Lower, Bound::Kind::Excluded, At::Separator,
     false},
    {"included lower bound at the first key above the separator", Side::Lower,
     Bound::Kind::Included, At::FirstAfter, false},
    {"excluded lower bound at the first key above the separator", Side::Lower,
     Bound::Kind::Excluded, At::FirstAfter, false},
    {"included lower bound at the last key below the separator", Side::Lower, Bound::Kind::Included,
     At::LastBefore, true},
    {"excluded lower bound at the key before that", Side::Lower, Bound::Kind::Excluded,
     At::BeforeLastBefore, true},
};

// The walks every case makes over an iterator: whole scans both ways, a seek that lands in the
// in-bound block next to the damage and walks towards it, and direction changes there.
struct Walks {
  std::vector<KV> forward, backward, from_seek, turned;
  bool forward_ok = false, backward_ok = false, seek_ok = false, turned_ok = false;
  std::string error;
};

template <typename MakeIterator>
Walks walk_all(const MakeIterator& make, Side side, const std::string& seek_key) {
  Walks w;
  {
    Iterator it = make();
    for (it.seek_to_first(); it.valid(); it.next()) w.forward.emplace_back(it.key(), it.value());
    w.forward_ok = it.ok();
    if (!it.ok()) w.error = it.status().error().display();
  }
  {
    Iterator it = make();
    for (it.seek_to_last(); it.valid(); it.prev()) w.backward.emplace_back(it.key(), it.value());
    std::reverse(w.backward.begin(), w.backward.end());
    w.backward_ok = it.ok();
  }
  {
    Iterator it = make();
    if (side == Side::Upper) {
      for (it.seek(seek_key); it.valid(); it.next()) w.from_seek.emplace_back(it.key(), it.value());
    } else {
      for (it.seek_for_prev(seek_key); it.valid(); it.prev()) {
        w.from_seek.emplace_back(it.key(), it.value());
      }
      std::reverse(w.from_seek.begin(), w.from_seek.end());
    }
    w.seek_ok = it.ok();
  }
  {
    // Towards the damage, one step back, then on past the last row.
    Iterator it = make();
    const bool up = side == Side::Upper;
    up ? it.seek(seek_key) : it.seek_for_prev(seek_key);
    auto toward = [&] { up ? it.next() : it.prev(); };
    auto away = [&] { up ? it.prev() : it.next(); };
    if (it.valid()) toward();
    if (it.valid()) away();
    for (; it.valid(); toward()) w.turned.emplace_back(it.key(), it.value());
    if (!up) std::reverse(w.turned.begin(), w.turned.end());
    w.turned_ok = it.ok();
  }
  return w;
}

// Checks a set of walks: all of `want` and success, or, with `fail`, a checksum error after part
// of it (the rows on the far side of the damage never shown).
void check_walks(const Walks& w, const std::vector<KV>& want, const std::vector<KV>& from_seek,
                 bool fail) {
  if (!fail) {
    EXPECT_TRUE(w.forward_ok) << w.error;
    EXPECT_TRUE(w.backward_ok);
    EXPECT_TRUE(w.seek_ok);
    EXPECT_TRUE(w.turned_ok);
    EXPECT_EQ(w.forward, want);
    EXPECT_EQ(w.backward, want);
    EXPECT_EQ(w.from_seek, from_seek);
    EXPECT_EQ(w.turned, from_seek);
    return;
  }
  // Walking towards the damage fails; walking away from it from the far end reads it first.
  EXPECT_FALSE(w.forward_ok);
  EXPECT_FALSE(w.backward_ok);
  EXPECT_FALSE(w.seek_ok);
  EXPECT_FALSE(w.turned_ok);
  EXPECT_NE(w.error.find("checksum mismatch"), std::string::npos) << w.error;
  EXPECT_LT(w.forward.size(), want.size());
  EXPECT_LT(w.backward.size(), want.size());
}

// ---------------------------------------------------------------------------------------------
// One table, alone, beside a memtable, or in a level with a table past the bounds.

struct Layout {
  const char* name;
  bool case_insensitive;
  uint64_t restart_interval;
  bool btree_index;
  int rows;
};

const Layout kLayouts[] = {
    {"bytewise, restart arrays", false, 8, false, 600},
    {"bytewise, no restart arrays", false, 0, false, 600},
    {"bytewise, partitioned index", false, 8, true, 2400},
    {"case-insensitive, bounds in upper case", true, 8, false, 600},
};

enum class Children { Alone, WithMemtable, InLevel };

class BoundedWalkDamage : public testing::Test {
 protected:
  std::string write(const Layout& l, const std::shared_ptr<const Comparator>& cmp,
                    const std::vector<KV>& rows, uint64_t first_seq) {
    const uint64_t id = next_id_++;
    const std::string path = dir_.sub(std::to_string(id) + ".klog");
    WriterOptions o;
    o.comparator = cmp;
    o.block_size = 128;
    o.restart_interval = l.restart_interval;
    o.btree_index = l.btree_index;
    auto w = Writer::create(path, o);
    EXPECT_TRUE(w);
    uint64_t seq = first_seq;
    for (const auto& [k, v] : rows) EXPECT_TRUE(w->add(k, v, seq++, 0, false, false));
    EXPECT_TRUE(w->finish());
    ids_[path] = id;
    return path;
  }
  // A fresh reader and block cache, so that damage made to the file is seen.
  std::shared_ptr<const Reader> open(const std::string& path,
                                     const std::shared_ptr<const Comparator>& cmp) {
    auto r = Reader::open(path, storage_, std::make_shared<BlockCache>(1 << 20), ids_[path], cmp);
    EXPECT_TRUE(r);
    return r ? *r : nullptr;
  }

  common::TempDir dir_{"tulm-bounded"};
  std::shared_ptr<Storage> storage_ =
      std::make_shared<LocalStorage>(std::make_shared<FileCache>(64), false);
  std::map<std::string, uint64_t> ids_;
  uint64_t next_id_ = 1;
};

TEST_F(BoundedWalkDamage, BlocksTheIndexPlacesOutsideTheBoundsAreNeverRead) {
  for (const Layout& layout : kLayouts) {
    SCOPED_TRACE(layout.name);
    const std::shared_ptr<const Comparator> cmp =
        layout.case_insensitive
            ? std::shared_ptr<const Comparator>(std::make_shared<CaseInsensitive>())
            : std::make_shared<Bytewise>();
    std::vector<KV> rows;
    for (int i = 0; i < layout.rows; ++i) rows.emplace_back(row_key(i), row_value(i));
    const std::string path = write(layout, cmp, rows, 1);
    // Tables wholly before and past every row, each a single damaged block: a level that walked
    // into them would fail.
    const std::string before = write(layout, cmp, {{"aaa-1", "x"}, {"aaa-2", "y"}}, 10000);
    const std::string past = write(layout, cmp, {{"zzz-1", "x"}, {"zzz-2", "y"}}, 10000);
    for (const std::string* p : {&before, &past}) {
      const auto r = open(*p, cmp);
      ASSERT_EQ(r->index().size(), 1u);
      damage_block(*p, r->index()[0]);
    }

    const auto sound = open(path, cmp);
    ASSERT_TRUE(sound);
    const std::vector<IndexEntry> index = sound->index();
    const size_t blocks = index.size();
    ASSERT_GT(blocks, 20u);
    if (layout.btree_index) {
      ASSERT_GT(blocks, kBtreeFanout);
    }
    // The rows of each block.
    std::vector<std::vector<size_t>> in_block(blocks);
    {
      SstIterator it(sound);
      size_t n = 0;
      for (it.seek_to_first(); it.valid(); it.next(), ++n) {
        in_block[static_cast<size_t>(it.block_index())].push_back(n);
      }
      ASSERT_EQ(n, rows.size());
    }
    const std::string original = read_file(path);

    for (const BoundCase& c : kBoundCases) {
      if (c.shortened_only && layout.case_insensitive) continue;
      SCOPED_TRACE(c.name);
      // The separator between blocks sb and sb + 1; the damaged one is the block on the far
      // side of the bound. A block in the middle of the table, and one where an index leaf ends.
      for (const size_t sb : {blocks / 2, std::min(blocks - 3, kBtreeFanout - 1)}) {
        SCOPED_TRACE(fmt::format("separator of block {}", sb));
        const size_t damaged = c.side == Side::Upper ? sb + 1 : sb;
        const std::string& last_before = rows[in_block[sb].back()].first;
        const std::string& before_that = rows[in_block[sb].back() - 1].first;
        const std::string& first_after = rows[in_block[sb + 1].front()].first;
        std::string at;
        switch (c.at) {
          case At::Separator:
            at = index[sb].key;
            break;
          case At::LastBefore:
            at = last_before;
            break;
          case At::BeforeLastBefore:
            at = before_that;
            break;
          case At::FirstAfter:
            at = first_after;
            break;
          case At::PastFirstAfter:
            at = first_after + "0";
            break;
        }
        if (layout.case_insensitive) at = upper_case(at);
        // The other bound well inside the rows, some blocks away.
        Bound lower, upper;
        if (c.side == Side::Upper) {
          upper = Bound{c.kind, at};
          lower = Bound::included(rows[in_block[sb - 4].front()].first);
        } else {
          lower = Bound{c.kind, at};
          upper = Bound::excluded(rows[in_block[std::min(sb + 5, blocks - 1)].back()].first);
        }
        std::vector<KV> want;
        for (const KV& kv : rows) {
          if (within(*cmp, kv.first, lower, upper)) want.push_back(kv);
        }
        ASSERT_FALSE(want.empty());
        bool holds = false;
        for (const size_t n : in_block[damaged])
          holds = holds || within(*cmp, rows[n].first, lower, upper);
        ASSERT_EQ(holds, c.damage_within);
        // The seek lands in the in-bound block next to the damage, on its first row within the
        // bounds (or its last, walking back).
        const auto near = std::find_if(want.begin(), want.end(), [&](const KV& kv) {
          return c.side == Side::Upper ? kv.first == rows[in_block[sb].front()].first
                                       : kv.first == rows[in_block[sb + 1].back()].first;
        });
        ASSERT_NE(near, want.end());
        const std::vector<KV> from_seek = c.side == Side::Upper
                                              ? std::vector<KV>(near, want.end())
                                              : std::vector<KV>(want.begin(), near + 1);

        std::string bytes = original;
        bytes[index[damaged].offset + index[damaged].size - 1] ^= 0x40;
        write_file(path, bytes);
        for (const Children kids : {Children::Alone, Children::WithMemtable, Children::InLevel}) {
          SCOPED_TRACE(kids == Children::Alone          ? "alone"
                       : kids == Children::WithMemtable ? "beside a memtable"
                                                        : "in a level");
          const auto damaged_table = open(path, cmp);
          ASSERT_FALSE(damaged_table->read_data_block(damaged));
          const auto first = open(before, cmp);
          const auto last = open(past, cmp);
          auto make = [&] {
            std::vector<std::unique_ptr<ChildIter>> children;
            if (kids == Children::WithMemtable) {
              // Keys outside the bounds on both sides, which a bounded walk never shows.
              auto m = Memtable::make(cmp);
              m->put("aaa-0", "m", 20000, 0, false, false);
              m->put("zzz-0", "m", 20001, 0, false, false);
              children.push_back(mem_child(std::move(m)));
            }
            if (kids == Children::InLevel) {
              children.push_back(level_child({first, damaged_table, last}));
            } else {
              children.push_back(table_child(damaged_table));
            }
            return Iterator(cmp, std::move(children), kAll, 0, lower, upper);
          };
          const std::string seek_key =
              layout.case_insensitive ? upper_case(near->first) : near->first;
          check_walks(walk_all(make, c.side, seek_key), want, from_seek, c.damage_within);
        }
      }
    }
    write_file(path, original);
  }
}

// ---------------------------------------------------------------------------------------------
// A column family: a level of several tables, a level below it, a level-0 table and the memtable.

using testutil::wait_flushed;

class BoundedWalkDamageCf : public testutil::OneFamilyDb {
 protected:
  BoundedWalkDamageCf() : OneFamilyDb("tulm-bounded-cf") {}

  static std::string big_value(std::string_view from, int i) {
    return fmt::format("{}-{}-{}", from, i, std::string(200, static_cast<char>('a' + i % 26)));
  }

  SstHandleRef build(const std::vector<int>& keys, std::string_view from, uint64_t seq) {
    std::vector<Entry> entries;
    for (const int i : keys)
      entries.push_back(Entry{row_key(i), big_value(from, i), seq, 0, false, false});
    auto table = cf_->build_l0(entries, db_->inner()->next_file.fetch_add(1));
    EXPECT_TRUE(table && *table);
    return *table;
  }

  // A copy of `t` under a new number (no block of it cached) with data block `block` damaged.
  SstHandleRef damaged_copy(const SstHandleRef& t, size_t block) {
    auto r = t->reader();
    EXPECT_TRUE(r);
    const IndexEntry e = (*r)->index()[block];
    SstMeta m = t->meta();
    m.id = db_->inner()->next_file.fetch_add(1);
    const std::string to = cf_->klog_path_for(m);
    fs::copy_file(cf_->klog_path_for(t->meta()), to);
    damage_block(to, e);
    return cf_->handle_for(m);
  }

};

TEST_F(BoundedWalkDamageCf, WalksOverLevelsSkipTheDamagedBlocksPastTheirBounds) {
  // Level 2: every key, oldest. Level 1: three tables of 200 keys each, every other key.
  std::vector<int> all, odd[3];
  for (int i = 0; i < 600; ++i) {
    all.push_back(i);
    if (i % 2 == 1) odd[i / 200].push_back(i);
  }
  const SstHandleRef l2 = build(all, "l2", 5);
  std::vector<SstHandleRef> l1;
  for (const auto& keys : odd) l1.push_back(build(keys, "l1", 10));

  // The upper bound at the separator after a middle block of level 1's middle table; the
  // damaged blocks: the block after it there, and in level 2 the first block the index places
  // wholly past it (and in level 1's last table, its first block).
  auto mid = *l1[1]->reader();
  const size_t sb = mid->index().size() / 2;
  const std::string sep = mid->index()[sb].key;
  auto bottom = *l2->reader();
  size_t l2_past = 1;
  while (bottom->index()[l2_past - 1].key < sep) ++l2_past;
  // The lower bound mirrored: the separator before a middle block of level 1's first table's.
  auto head = *l1[0]->reader();
  const size_t lb = head->index().size() / 2;
  const std::string lower_sep = head->index()[lb].key;
  size_t l2_before = l2_past;
  while (l2_before > 0 && bottom->index()[l2_before].key > lower_sep) --l2_before;
  // The first key after that separator.
  std::string after_lower_sep;
  {
    SstIterator it(head);
    it.seek(lower_sep, kAll);
    ASSERT_TRUE(it.valid());
    after_lower_sep = it.key();
  }

  struct Case {
    const char* name;
    Bound lower, upper;
    bool fail;
  };
  const Case cases[] = {
      {"bounds at the separators", Bound::excluded(lower_sep), Bound::excluded(sep), false},
      {"included bounds at the first key after the separator and at the separator",
       Bound::included(after_lower_sep), Bound::included(sep), false},
      {"an upper bound taking in the damaged block's first key", Bound::excluded(lower_sep),
       Bound::included(row_key(599)), true},
      {"a lower bound taking in the damaged block's last key", Bound::unbounded(),
       Bound::excluded(sep), true},
  };

  const SstHandleRef l1_mid = damaged_copy(l1[1], sb + 1);
  const SstHandleRef l1_last = damaged_copy(l1[2], 0);
  const SstHandleRef l1_head = damaged_copy(l1[0], lb);
  SstHandleRef l2_damaged = damaged_copy(l2, l2_past);
  {
    // Both of level 2's damaged blocks in one copy.
    auto r = *l2->reader();
    damage_block(cf_->klog_path_for(l2_damaged->meta()), r->index()[l2_before]);
    l2_damaged = cf_->handle_for(l2_damaged->meta());
  }
  cf_->edit_levels([&](const std::vector<std::vector<SstHandleRef>>& levels) {
    auto next = levels;
    next.resize(std::max<size_t>(next.size(), 3));
    next[1] = {l1_head, l1_mid, l1_last};
    next[2] = {l2_damaged};
    return next;
  });
  // Newer versions above the levels, inside the bounds and outside them.
  auto& inner = *db_->inner();
  inner.next_seq.store(100);
  auto apply = [&](int i, std::string_view from) {
    const uint64_t seq = inner.next_seq.fetch_add(1);
    const std::string k = row_key(i), v = big_value(from, i);
    RecordRef r{k, v, seq, 0, 0, 0};
    ASSERT_TRUE(cf_->apply_commit(std::span<RecordRef>(&r, 1)));
    inner.publish_range(seq, seq + 1);
  };
  for (int i = 0; i < 600; i += 37) apply(i, "l0");
  cf_->rotate_memtable(true);
  wait_flushed(*db_);
  for (int i = 5; i < 600; i += 41) apply(i, "mem");

  // The newest value of every key, as the levels and the sources above them hold it.
  std::map<std::string, std::string> model;
  for (const int i : all) model[row_key(i)] = big_value("l2", i);
  for (const auto& keys : odd)
    for (const int i : keys) model[row_key(i)] = big_value("l1", i);
  for (int i = 0; i < 600; i += 37) model[row_key(i)] = big_value("l0", i);
  for (int i = 5; i < 600; i += 41) model[row_key(i)] = big_value("mem", i);

  const Bytewise bytewise;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<KV> want;
    for (const auto& [k, v] : model) {
      if (within(bytewise, k, c.lower, c.upper)) want.emplace_back(k, v);
    }
    ASSERT_FALSE(want.empty());
    auto make = [&] { return cf_->new_iterator(kAll, nullptr, c.lower, c.upper); };
    // Seeks into the middle of the bounds, walking to each end.
    const Walks up = walk_all(make, Side::Upper, want[want.size() / 2].first);
    const Walks down = walk_all(make, Side::Lower, want[want.size() / 2].first);
    if (!c.fail) {
      EXPECT_TRUE(up.forward_ok) << up.error;
      EXPECT_TRUE(up.backward_ok);
      EXPECT_EQ(up.forward, want);
      EXPECT_EQ(up.backward, want);
      EXPECT_TRUE(up.seek_ok && up.turned_ok && down.seek_ok && down.turned_ok);
      EXPECT_EQ(up.from_seek, std::vector<KV>(want.begin() + want.size() / 2, want.end()));
      EXPECT_EQ(down.from_seek, std::vector<KV>(want.begin(), want.begin() + want.size() / 2 + 1));
      EXPECT_EQ(up.turned, up.from_seek);
      EXPECT_EQ(down.turned, down.from_seek);
    } else {
      EXPECT_FALSE(up.forward_ok);
      EXPECT_FALSE(up.backward_ok);
      EXPECT_NE(up.error.find("checksum mismatch"), std::string::npos) << up.error;
      EXPECT_LT(up.forward.size(), want.size());
      EXPECT_LT(up.backward.size(), want.size());
    }
  }
}

}  // namespace
}  // namespace kelvarin::tulmdb
