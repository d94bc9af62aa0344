// Readers that stay open while the engine moves under them. A seeded history of commits (puts,
// overwrites, deletes, expiring puts, values in the value log) runs on one thread together with
// flushes, compactions of every level (the compaction thread's and forced ones), part moves to
// another tier, a column family created half way, and caches so small that every read evicts.
// Long-lived readers are opened at random moments: transactions reading at their snapshot (single
// and batched point reads), forward and reverse iterators, bounded and prefix iterators, and
// iterators whose transaction is already gone. Each is stepped between the writer's steps and
// must show exactly the state it opened on (a copy of the model taken then), with expiry judged
// against its own clock reading. Once every reader is gone the run checks that their files and
// memtables are let go and that the directory holds what a full compaction leaves.
//
// KELVARIN_LONGSNAP_SEED=<n> replays one seed; KELVARIN_LONGSNAP_SEEDS and KELVARIN_LONGSNAP_STEPS
// make the run longer.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/model.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/memtable/epoch.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb {
namespace {

namespace fs = std::filesystem;
using testutil::env_number;

constexpr int64_t kMs = 1'000'000;

// The newest committed version of a key that is not a deletion.
struct Version {
  std::string value;
  int64_t expire_at = 0;
  bool visible_at(int64_t now) const { return expire_at == 0 || expire_at > now; }
};
using State = std::map<std::string, Version, std::less<>>;

// Files under `root` this process holds open, or has mapped, although they were deleted.
std::vector<std::string> deleted_but_held(const std::string& root) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string t = fs::read_symlink(e.path(), ec).string();
    if (!ec && t.starts_with(root) && t.ends_with(" (deleted)")) out.insert(t);
  }
  FILE* maps = std::fopen("/proc/self/maps", "r");
  if (maps != nullptr) {
    char line[4096];
    while (std::fgets(line, sizeof line, maps) != nullptr) {
      std::string l(line);
      if (!l.empty() && l.back() == '\n') l.pop_back();
      const auto at = l.find(root);
      if (at != std::string::npos && l.ends_with(" (deleted)")) out.insert(l.substr(at));
    }
    std::fclose(maps);
  }
  return {out.begin(), out.end()};
}

// Waits (a few seconds at most) until nothing deleted under `root` is held any more; what is
// still held then.
std::vector<std::string> settle_deleted(const std::string& root) {
  std::vector<std::string> held;
  for (int i = 0; i < 300; ++i) {
    held = deleted_but_held(root);
    if (held.empty()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return held;
}

void wait_flushes(const DB& db) {
  while (db.inner()->pending_flushes->load() != 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Rotates every memtable that holds something and waits for the flushes.
void flush_all(const DB& db, const std::vector<ColumnFamilyRef>& cfs) {
  if (db.inner()->unified) db.inner()->unified->rotate(true);
  for (const auto& cf : cfs) cf->rotate_memtable(true);
  wait_flushes(db);
}

// The table files a column family's levels name, each with its path for its tier.
std::set<std::string> listed_files(const ColumnFamily& cf) {
  std::set<std::string> out;
  for (const auto& m : cf.snapshot_ssts()) {
    const std::string klog = cf.klog_path_for(m);
    out.insert(klog);
    out.insert(klog.substr(0, klog.size() - 5) + ".vlog");
  }
  return out;
}

// The table files on disk for a column family, in every tier.
std::set<std::string> table_files_on_disk(const std::vector<std::string>& dirs) {
  std::set<std::string> out;
  for (const auto& d : dirs) {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(d, ec)) {
      const std::string p = e.path().string();
      if (p.ends_with(".klog") || p.ends_with(".vlog")) out.insert(p);
    }
  }
  return out;
}

bool in_lower(const Bound& b, std::string_view k) {
  return b.kind == Bound::Kind::Unbounded || (b.kind == Bound::Kind::Included && k >= b.key) ||
         (b.kind == Bound::Kind::Excluded && k > b.key);
}
bool in_upper(const Bound& b, std::string_view k) {
  return b.kind == Bound::Kind::Unbounded || (b.kind == Bound::Kind::Included && k <= b.key) ||
         (b.kind == Bound::Kind::Excluded && k < b.key);
}

// One long-lived reader with the state it must keep seeing.
struct LongReader {
  enum class Kind { Gets, Batch, Forward, Reverse, Bounded, Prefix, Orphan };
  Kind kind = Kind::Gets;
  size_t cf = 0;
  uint64_t opened_at = 0;  // the writer's step
  State model;
  std::optional<Txn> txn;
  std::optional<Iterator> it;
  Bound lower, upper;
  // Where the iterator must stand (none: not valid).
  std::optional<std::string> pos;

  bool shows(const std::string& k, const Version& v) const {
    return v.visible_at(it->now()) && in_lower(lower, k) && in_upper(upper, k);
  }
  std::optional<std::string> first_from(State::const_iterator at) const {
    for (; at != model.end(); ++at) {
      if (shows(at->first, at->second)) return at->first;
    }
    return std::nullopt;
  }
  std::optional<std::string> last_before(State::const_iterator at) const {
    while (at != model.begin()) {
      --at;
      if (shows(at->first, at->second)) return at->first;
    }
    return std::nullopt;
  }
  std::optional<std::string> seek(std::string_view t) const {
    return first_from(model.lower_bound(t));
  }
  std::optional<std::string> seek_for_prev(std::string_view t) const {
    return last_before(model.upper_bound(t));
  }
  std::optional<std::string> next(const std::string& k) const {
    return first_from(model.upper_bound(k));
  }
  std::optional<std::string> prev(const std::string& k) const {
    return last_before(model.lower_bound(k));
  }
  std::string name() const {
    static const char* names[] = {"gets",    "batch",  "forward", "reverse",
                                  "bounded", "prefix", "orphan"};
    return fmt::format("{} reader of family {} opened at step {}", names[static_cast<int>(kind)],
                       cf, opened_at);
  }
};

class LongReaderRun {
 public:
  LongReaderRun(bool unified, uint64_t seed, const std::string& root)
      : unified_(unified), seed_(seed), rng_(seed), root_(root) {}

  // Empty when the run agreed with the model throughout; else where it did not.
  void run(int steps) {
    open_db();
    if (HasFatalFailure()) return;
    start_churn();
    for (step_ = 0; step_ < static_cast<uint64_t>(steps); ++step_) {
      writer_step();
      if (HasFatalFailure()) return;
      // Every step also moves a few readers on.
      for (int i = 0, n = pick(0, 2); i < n && !readers_.empty(); ++i) {
        step_reader(*readers_[pick(0, readers_.size() - 1)]);
        if (HasFatalFailure()) return;
      }
    }
    stop_churn();
    settle();
  }

  ~LongReaderRun() { stop_churn(); }

 private:
  static bool HasFatalFailure() { return ::testing::Test::HasFatalFailure(); }
  std::string where() const {
    return fmt::format("seed {} ({}), step {}", seed_, unified_ ? "unified" : "per family", step_);
  }
  uint64_t pick(uint64_t lo, uint64_t hi) {
    return std::uniform_int_distribution<uint64_t>(lo, hi)(rng_);
  }
  bool chance(int percent) { return pick(0, 99) < static_cast<uint64_t>(percent); }
  int64_t now() const { return clock_->load(); }

  std::string random_key() {
    static const char letters[] = {'a', 'b', 'c'};
    return fmt::format("{}{:03}", letters[pick(0, 2)], pick(0, 59));
  }
  std::string random_value() {
    const size_t len = chance(35) ? pick(100, 700) : pick(0, 40);
    std::string v = fmt::format("s{}-", step_);
    while (v.size() < len) v.push_back(static_cast<char>('a' + pick(0, 25)));
    return v;
  }

  void open_db() {
    Options o(root_ + "/db");
    o.tiers.push_back(TierDef{"cold", root_ + "/cold", nullptr, false});
    o.part_mover_interval = {};
    o.unified_memtable = unified_;
    o.unified_write_buffer_size = 16 << 10;
    o.flush_threads = 2;
    // Odd seeds evict at every read; even seeds keep every table open.
    const bool tiny = seed_ % 2 == 1;
    o.table_cache_capacity = tiny ? 1 : 512;
    o.file_cache_capacity = tiny ? 1 : 256;
    o.block_cache_bytes = tiny ? 16 << 10 : 8 << 20;
    // And the seed picks how compactions go: one range or several at once, with or without the
    // tighter space bounds, and flushed blocks put into the cache or not.
    o.compaction_threads = seed_ % 3 + 1;
    o.bounded_space = seed_ % 4 >= 2;
    o.fill_cache_on_flush = seed_ % 5 == 0;
    auto clock = clock_;
    o.clock = [clock] { return clock->load(); };
    auto db = DB::open(o);
    ASSERT_TRUE(db) << where() << ": " << db.error().display();
    db_.emplace(std::move(*db));
    if (cfs_.empty()) {
      ColumnFamilyConfig c;
      c.write_buffer_size = 8 << 10;
      c.l0_compaction_trigger = 3;
      c.level_size_multiplier = 2;
      c.value_log_threshold = 64;
      c.partition_rules = {{"a", "pa"}, {"b", "pb"}};
      auto cfs = db_->create_column_families({{"c", c}});
      ASSERT_TRUE(cfs) << cfs.error().display();
      cfs_.push_back((*cfs)[0]);
      models_.emplace_back();
    } else {
      for (auto& cf : cfs_) {
        cf = db_->get_column_family(cf->name());
        ASSERT_TRUE(cf);
      }
    }
  }

  // Reads of the latest state on another thread throughout, so that reads also land in the
  // middle of the maintenance the writer thread runs (a part move between its swap and its
  // deletions, a compaction between its publication and its deletions). Only errors count:
  // what they see is checked by the readers above.
  void start_churn() {
    churn_ = std::thread([this, db = &*db_, cf = cfs_[0]] {
      std::mt19937_64 rng(seed_);
      auto key = [&] { return fmt::format("{}{:03}", "abc"[rng() % 3], rng() % 60); };
      while (!churn_stop_.load()) {
        auto txn = db->begin_with_isolation(uint8_t{1});
        for (int i = 0; i < 8; ++i) {
          auto v = txn.get(cf, key());
          if (!v && v.error().kind() != TulmError::Kind::NotFound) churn_error(v.error());
        }
        auto it = txn.new_iterator_bounded(cf, Bound::included(key()), Bound::unbounded());
        it.seek_to_first();
        for (int i = 0; i < 20 && it.valid(); ++i) it.next();
        if (!it.ok()) churn_error(it.status().error());
      }
    });
  }
  void churn_error(const TulmError& e) {
    std::lock_guard lock(churn_mu_);
    if (churn_failure_.empty()) churn_failure_ = e.display();
  }
  void stop_churn() {
    if (!churn_.joinable()) return;
    churn_stop_.store(true);
    churn_.join();
    std::lock_guard lock(churn_mu_);
    EXPECT_EQ(churn_failure_, "") << where() << ": a read on the other thread failed";
  }

  void create_second_family() {
    ColumnFamilyConfig c;
    c.write_buffer_size = 4 << 10;
    c.l0_compaction_trigger = 2;
    c.value_log_threshold = 200;
    auto cfs = db_->create_column_families({{"d", c}});
    ASSERT_TRUE(cfs) << where() << ": " << cfs.error().display();
    cfs_.push_back((*cfs)[0]);
    models_.emplace_back();
  }

  void commit_some() {
    const size_t f = pick(0, cfs_.size() - 1);
    auto txn = db_->begin();
    State next = models_[f];
    for (int i = 0, n = pick(1, 6); i < n; ++i) {
      const std::string k = random_key();
      if (chance(30)) {
        ASSERT_TRUE(txn.del(cfs_[f], k));
        next.erase(k);
      } else {
        const std::string v = random_value();
        Duration ttl{};
        if (chance(15)) ttl = Duration::from_millis(pick(1, 6000));
        ASSERT_TRUE(txn.put(cfs_[f], k, v, ttl));
        next[k] =
            Version{v, ttl.is_zero() ? 0 : now() + static_cast<int64_t>(ttl.as_nanos_saturating())};
      }
    }
    auto s = txn.commit();
    ASSERT_TRUE(s) << where() << ": commit: " << s.error().display();
    models_[f] = std::move(next);
  }

  // A forced compaction of one level into the next, as a manual compaction of a key space does.
  void compact_one_level(const ColumnFamilyRef& cf) {
    std::lock_guard lock(cf->compaction_lock);
    const auto levels = cf->level_summary();
    const size_t s = pick(0, levels.size() - 1);
    auto r = compaction::compact_into(*db_->inner(), cf, s, s + 1);
    ASSERT_TRUE(r) << where() << ": compact " << s << ": " << r.error().display();
  }

  void move_part(const ColumnFamilyRef& cf) {
    auto parts = cf->bottom_parts();
    if (parts.empty()) return;
    const auto& p = parts[pick(0, parts.size() - 1)];
    auto r = db_->inner()->relocate_part(cf, p.name, "cold");
    ASSERT_TRUE(r || r.error().kind() == TulmError::Kind::NotFound)
        << where() << ": move " << p.name << ": " << r.error().display();
  }

  void open_reader() {
    auto r = std::make_unique<LongReader>();
    r->kind = static_cast<LongReader::Kind>(pick(0, 6));
    r->cf = pick(0, cfs_.size() - 1);
    r->opened_at = step_;
    r->model = models_[r->cf];
    const ColumnFamilyRef& cf = cfs_[r->cf];
    r->txn.emplace(db_->begin_with_isolation(static_cast<uint8_t>(pick(2, 4))));
    // Memtables holding versions it may read: they must go once it and the flushes are done.
    if (db_->inner()->unified) {
      for (auto& m : db_->inner()->unified->memtables()) {
        if (m->entries() != 0) memtables_.push_back(m);
      }
    } else if (auto m = cf->active_memtable(); m && m->entries() != 0) {
      memtables_.push_back(m);
    }
    switch (r->kind) {
      case LongReader::Kind::Gets:
      case LongReader::Kind::Batch:
        break;
      case LongReader::Kind::Bounded: {
        std::string a = random_key(), b = random_key();
        if (b < a) std::swap(a, b);
        r->lower = chance(50) ? Bound::included(a) : Bound::excluded(a);
        r->upper = chance(50) ? Bound::included(b) : Bound::excluded(b);
        break;
      }
      case LongReader::Kind::Prefix: {
        static const char* prefixes[][2] = {{"a", "b"}, {"b", "c"}, {"c", "d"}};
        const auto& p = prefixes[pick(0, 2)];
        r->lower = Bound::included(p[0]);
        r->upper = Bound::excluded(p[1]);
        break;
      }
      default:
        break;
    }
    if (r->kind != LongReader::Kind::Gets && r->kind != LongReader::Kind::Batch) {
      r->it.emplace(r->txn->new_iterator_bounded(cf, r->lower, r->upper));
      if (r->kind == LongReader::Kind::Reverse) {
        r->it->seek_to_last();
        r->pos = r->last_before(r->model.end());
      } else {
        r->it->seek_to_first();
        r->pos = r->first_from(r->model.begin());
      }
      // The iterator keeps its state after its transaction (and its snapshot) is gone.
      if (r->kind == LongReader::Kind::Orphan) r->txn.reset();
      check_position(*r, "first position");
      if (HasFatalFailure()) return;
    }
    readers_.push_back(std::move(r));
  }

  void check_position(const LongReader& r, const char* op) {
    ASSERT_TRUE(r.it->ok()) << where() << ": " << r.name() << ", " << op << ": "
                            << r.it->status().error().display();
    ASSERT_EQ(r.it->valid(), r.pos.has_value())
        << where() << ": " << r.name() << ", " << op << ": at "
        << (r.it->valid() ? std::string(r.it->key()) : "the end") << ", model at "
        << r.pos.value_or("the end");
    if (!r.pos) return;
    ASSERT_EQ(r.it->key(), *r.pos) << where() << ": " << r.name() << ", " << op;
    ASSERT_EQ(r.it->value(), r.model.at(*r.pos).value)
        << where() << ": " << r.name() << ", " << op << " on " << *r.pos;
  }

  void check_get(LongReader& r, const std::string& k, const Result<std::string>& got) {
    const auto want = r.model.find(k);
    if (want != r.model.end() && want->second.visible_at(now())) {
      ASSERT_TRUE(got) << where() << ": " << r.name() << ", get " << k << ": "
                       << got.error().display();
      ASSERT_EQ(*got, want->second.value) << where() << ": " << r.name() << ", get " << k;
    } else {
      ASSERT_FALSE(got) << where() << ": " << r.name() << ", get " << k << " found " << *got;
      ASSERT_EQ(got.error().kind(), TulmError::Kind::NotFound)
          << where() << ": " << r.name() << ", get " << k << ": " << got.error().display();
    }
  }

  // A target within the iterator's bounds (a seek ignores the bound behind it).
  std::optional<std::string> target_within(const LongReader& r) {
    for (int i = 0; i < 8; ++i) {
      std::string t = random_key();
      if (chance(30)) t.push_back('5');  // between two keys
      if (in_lower(r.lower, t) && in_upper(r.upper, t)) return t;
    }
    return std::nullopt;
  }

  void step_reader(LongReader& r) {
    const ColumnFamilyRef& cf = cfs_[r.cf];
    if (!r.it) {
      if (r.kind == LongReader::Kind::Gets) {
        for (int i = 0, n = pick(1, 4); i < n; ++i) {
          const std::string k = random_key();
          check_get(r, k, r.txn->get(cf, k));
          if (HasFatalFailure()) return;
        }
      } else {
        std::vector<std::string> keys;
        for (int i = 0, n = pick(1, 24); i < n; ++i) keys.push_back(random_key());
        if (!keys.empty() && chance(30)) keys.push_back(keys.front());
        std::vector<std::string_view> views(keys.begin(), keys.end());
        std::vector<Result<std::string>> out;
        r.txn->get_many(cf, views, out);
        ASSERT_EQ(out.size(), keys.size());
        for (size_t i = 0; i < keys.size(); ++i) {
          check_get(r, keys[i], out[i]);
          if (HasFatalFailure()) return;
        }
      }
      return;
    }
    const bool forward = r.kind != LongReader::Kind::Reverse;
    for (int i = 0, n = pick(1, 6); i < n; ++i) {
      const uint64_t op = pick(0, 99);
      if (r.pos && op < 70) {
        // Mostly in the reader's own direction, sometimes back.
        if ((op < 55) == forward) {
          r.it->next();
          r.pos = r.next(*r.pos);
          check_position(r, "next");
        } else {
          r.it->prev();
          r.pos = r.prev(*r.pos);
          check_position(r, "prev");
        }
      } else if (op < 80) {
        auto t = target_within(r);
        if (!t) continue;
        r.it->seek(*t);
        r.pos = r.seek(*t);
        check_position(r, "seek");
      } else if (op < 90) {
        auto t = target_within(r);
        if (!t) continue;
        r.it->seek_for_prev(*t);
        r.pos = r.seek_for_prev(*t);
        check_position(r, "seek_for_prev");
      } else if (op < 95) {
        r.it->seek_to_first();
        r.pos = r.first_from(r.model.begin());
        check_position(r, "seek_to_first");
      } else {
        r.it->seek_to_last();
        r.pos = r.last_before(r.model.end());
        check_position(r, "seek_to_last");
      }
      if (HasFatalFailure()) return;
    }
  }

  void writer_step() {
    const ColumnFamilyRef cf = cfs_[pick(0, cfs_.size() - 1)];
    const uint64_t op = pick(0, 99);
    if (op < 45) {
      commit_some();
    } else if (op < 53) {
      clock_->fetch_add(static_cast<int64_t>(pick(0, 2500)) * kMs);
    } else if (op < 59) {
      if (db_->inner()->unified) {
        db_->inner()->unified->rotate(true);
      } else {
        cf->rotate_memtable(true);
      }
      if (chance(50)) wait_flushes(*db_);
    } else if (op < 64) {
      auto r = compaction::run(*db_->inner(), cf);
      ASSERT_TRUE(r) << where() << ": compaction: " << r.error().display();
    } else if (op < 68) {
      compact_one_level(cf);
    } else if (op < 71) {
      move_part(cf);
    } else if (op < 72) {
      if (cfs_.size() == 1 && step_ > 20) create_second_family();
    } else if (op < 82) {
      if (readers_.size() < 8) open_reader();
    } else if (op < 88) {
      if (!readers_.empty()) {
        const size_t i = pick(0, readers_.size() - 1);
        // Sometimes the transaction goes first and its iterator lives on a while.
        if (readers_[i]->it && readers_[i]->txn && chance(30)) {
          readers_[i]->txn.reset();
        } else {
          readers_.erase(readers_.begin() + static_cast<ptrdiff_t>(i));
        }
      }
    }
  }

  // Every reader gone: their files and memtables are let go, a full compaction leaves one version
  // per live key and nothing else, and the directory holds the listed tables only.
  void settle() {
    readers_.clear();
    flush_all(*db_, cfs_);
    // Before the full compaction replaces every table: what the run left must already be let go.
    EXPECT_EQ(settle_deleted(root_), std::vector<std::string>{}) << where() << ", readers gone";
    // Every level into the last one, then the last one into a new one below it: a bottom table
    // that overlapped nothing above it, written while readers held old versions, is rewritten
    // too.
    for (const auto& cf : cfs_) {
      std::lock_guard lock(cf->compaction_lock);
      const size_t last = std::max<size_t>(cf->level_summary().size() - 1, 1);
      auto r = compaction::compact_into(*db_->inner(), cf, 0, last);
      ASSERT_TRUE(r) << where() << ": full compaction: " << r.error().display();
      r = compaction::compact_into(*db_->inner(), cf, last, last + 1);
      ASSERT_TRUE(r) << where() << ": bottom compaction: " << r.error().display();
    }
    EXPECT_EQ(settle_deleted(root_), std::vector<std::string>{}) << where();
    epoch::drain();
    for (const auto& m : memtables_) {
      EXPECT_TRUE(m.expired()) << where() << ": a flushed memtable a reader held is still alive";
    }
    for (size_t f = 0; f < cfs_.size(); ++f) {
      const ColumnFamilyRef& cf = cfs_[f];
      const std::set<std::string> listed = listed_files(*cf);
      for (const auto& p : table_files_on_disk({cf->dir(), root_ + "/cold/cf-" + cf->name()})) {
        EXPECT_TRUE(listed.contains(p)) << where() << ": " << p << " is no table of " << cf->name();
      }
      for (const auto& m : cf->snapshot_ssts()) {
        EXPECT_TRUE(fs::exists(cf->klog_path_for(m))) << where() << ": table " << m.id << " lost";
      }
      uint64_t live = 0;
      for (const auto& [k, v] : models_[f]) live += v.visible_at(now()) ? 1 : 0;
      // The family with partitions is rewritten at the bottom, never moved there as it is: one
      // version per live key, no deletion and nothing expired.
      if (cf->partitions_bottom()) {
        uint64_t entries = 0;
        for (const auto& m : cf->snapshot_ssts()) entries += m.entries;
        EXPECT_EQ(entries, live) << where() << ": versions left in " << cf->name();
      }
    }
    check_latest("after the readers");
    (void)db_->close();
    db_.reset();
    open_db();
    if (HasFatalFailure()) return;
    check_latest("after reopening");
    ASSERT_TRUE(db_->close());
  }

  void check_latest(const char* when) {
    for (size_t f = 0; f < cfs_.size(); ++f) {
      LongReader r;
      r.cf = f;
      r.model = models_[f];
      r.txn.emplace(db_->begin());
      r.it.emplace(r.txn->new_iterator(cfs_[f]));
      r.it->seek_to_first();
      r.pos = r.first_from(r.model.begin());
      check_position(r, when);
      while (r.pos && !HasFatalFailure()) {
        r.it->next();
        r.pos = r.next(*r.pos);
        check_position(r, when);
      }
    }
  }

  const bool unified_;
  const uint64_t seed_;
  std::mt19937_64 rng_;
  const std::string root_;
  uint64_t step_ = 0;
  std::shared_ptr<std::atomic<int64_t>> clock_ =
      std::make_shared<std::atomic<int64_t>>(1'700'000'000LL * 1'000'000'000LL);
  std::optional<DB> db_;
  std::vector<ColumnFamilyRef> cfs_;
  std::vector<State> models_;
  std::vector<std::unique_ptr<LongReader>> readers_;
  std::vector<std::weak_ptr<Memtable>> memtables_;
  std::thread churn_;
  std::atomic<bool> churn_stop_{false};
  std::mutex churn_mu_;
  std::string churn_failure_;
};

class LongReaderTest : public ::testing::TestWithParam<bool> {};

TEST_P(LongReaderTest, ReadersKeepTheirStateWhileTheEngineMovesAndLetGoOfItAfter) {
  const int steps = static_cast<int>(env_number("KELVARIN_LONGSNAP_STEPS", 600));
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("KELVARIN_LONGSNAP_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    for (uint64_t s = 1; s <= env_number("KELVARIN_LONGSNAP_SEEDS", 3); ++s) seeds.push_back(s);
  }
  for (uint64_t seed : seeds) {
    common::TempDir dir("long-reader");
    LongReaderRun run(GetParam(), seed, fs::canonical(dir.path()).string());
    run.run(steps);
    if (HasFatalFailure() || HasFailure()) return;
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, LongReaderTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

// ---------------------------------------------------------------------------------------------
// Readers at the edges: the database closed under them, a table compacted away under a parked
// iterator.

// A database of one family "c" whose values past 64 bytes go to the value log, with keys
// k00..k(n-1) written in `tables` flushed tables.
struct SmallDb {
  explicit SmallDb(bool unified, uint64_t table_cache = 512, uint64_t block_cache = 8 << 20) {
    Options o(root + "/db");
    o.unified_memtable = unified;
    o.part_mover_interval = {};
    o.table_cache_capacity = table_cache;
    o.file_cache_capacity = table_cache;
    o.block_cache_bytes = block_cache;
    auto opened = DB::open(o);
    EXPECT_TRUE(opened) << opened.error().display();
    db.emplace(std::move(*opened));
    ColumnFamilyConfig c;
    c.value_log_threshold = 64;
    c.l0_compaction_trigger = 100;  // compactions only when the test asks
    cf = (*db->create_column_families({{"c", c}}))[0];
  }
  static std::string key(int i) { return fmt::format("k{:02}", i); }
  static std::string value(int i, int round) {
    return fmt::format("{}-{}-", i, round) + std::string(i % 2 == 0 ? 100 : 5, 'x');
  }
  // Writes every key once per table, flushing after each.
  void fill(int n, int tables) {
    for (int round = 0; round < tables; ++round) {
      auto t = db->begin();
      for (int i = 0; i < n; ++i) EXPECT_TRUE(t.put(cf, key(i), value(i, round)));
      EXPECT_TRUE(t.commit());
      flush_all(*db, {cf});
    }
  }
  void compact_all() {
    std::lock_guard lock(cf->compaction_lock);
    auto r = compaction::compact_into(*db->inner(), cf, 0, 1);
    EXPECT_TRUE(r) << r.error().display();
  }

  common::TempDir dir{"long-reader-edge"};
  std::string root = fs::canonical(dir.path()).string();
  std::optional<DB> db;
  ColumnFamilyRef cf;
};

// The walk a parked iterator must go on with: from key i on, forward or backward.
void expect_walk(Iterator& it, int from, int n, int round, bool forward, const std::string& what) {
  for (int i = from; forward ? i < n : i >= 0; i += forward ? 1 : -1) {
    ASSERT_TRUE(it.valid()) << what << ": ended before " << SmallDb::key(i) << ": "
                            << (it.ok() ? "" : it.status().error().display());
    ASSERT_EQ(it.key(), SmallDb::key(i)) << what;
    ASSERT_EQ(it.value(), SmallDb::value(i, round)) << what;
    if (forward) {
      it.next();
    } else {
      it.prev();
    }
  }
  EXPECT_FALSE(it.valid()) << what;
  EXPECT_TRUE(it.ok()) << what;
}

TEST(LongReaderEdges, AnIteratorParkedOnACompactedTableWalksOnThroughIt) {
  struct Case {
    const char* what;
    bool unified;
    uint64_t table_cache, block_cache;
  };
  const Case cases[] = {
      {"caches kept", false, 512, 8 << 20},
      {"no block cache, one table open", false, 1, 0},
      {"unified layout, no block cache", true, 1, 0},
  };
  constexpr int n = 40;
  for (const auto& c : cases) {
    SmallDb s(c.unified, c.table_cache, c.block_cache);
    s.fill(n, 3);
    auto txn = s.db->begin();
    auto fwd = txn.new_iterator(s.cf);
    auto back = txn.new_iterator_bounded(s.cf, Bound::unbounded(), Bound::excluded("k30"));
    fwd.seek(SmallDb::key(10));
    back.seek_to_last();
    ASSERT_TRUE(fwd.valid() && back.valid()) << c.what;
    // Newer versions, then every table merged into one and the old files deleted.
    {
      auto t = s.db->begin();
      for (int i = 0; i < n; ++i) ASSERT_TRUE(t.put(s.cf, SmallDb::key(i), "newer"));
      ASSERT_TRUE(t.commit());
    }
    flush_all(*s.db, {s.cf});
    s.compact_all();
    ASSERT_EQ(s.cf->level_summary().at(0).first, 0u) << c.what;
    EXPECT_EQ(fwd.value(), SmallDb::value(10, 2)) << c.what << ": parked value";
    expect_walk(fwd, 10, n, 2, true, std::string(c.what) + ", forward");
    expect_walk(back, 29, n, 2, false, std::string(c.what) + ", backward");
    fwd.seek_for_prev(SmallDb::key(5));
    expect_walk(fwd, 5, n, 2, false, std::string(c.what) + ", back again");
    auto got = txn.get(s.cf, SmallDb::key(4));
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, SmallDb::value(4, 2)) << c.what;
  }
}

// Closing the database does not wait for its readers and does not take their state away: what
// they read afterwards is still what they opened on, and their files go when they do. A commit
// after the close is refused.
TEST(LongReaderEdges, ReadersOutliveTheClose) {
  for (bool unified : {false, true}) {
    const std::string what = unified ? "unified" : "per family";
    constexpr int n = 30;
    SmallDb s(unified, 1, 0);
    s.fill(n, 2);
    {
      auto reader = s.db->begin();
      auto it = reader.new_iterator(s.cf);
      it.seek(SmallDb::key(3));
      // An iterator whose transaction is gone before the close: it holds no part of the database
      // state, only its memtables and tables.
      std::optional<Iterator> orphan;
      {
        auto t = s.db->begin();
        orphan.emplace(t.new_iterator(s.cf));
      }
      orphan->seek_to_last();
      auto late = s.db->begin();
      ASSERT_TRUE(late.put(s.cf, "late", "never committed"));
      // Newer versions in the memtable and in a table, all hidden from the reader.
      {
        auto t = s.db->begin();
        for (int i = 0; i < n; i += 2) ASSERT_TRUE(t.put(s.cf, SmallDb::key(i), "newer"));
        ASSERT_TRUE(t.commit());
      }
      flush_all(*s.db, {s.cf});
      s.compact_all();
      ASSERT_TRUE(s.db->close()) << what;
      // The handle itself goes too: the transactions keep what they need.
      s.db.reset();

      expect_walk(it, 3, n, 1, true, what + ", iterator after close");
      expect_walk(*orphan, n - 1, n, 1, false, what + ", orphaned iterator after close");
      for (int i : {0, 1, n - 1}) {
        auto got = reader.get(s.cf, SmallDb::key(i));
        ASSERT_TRUE(got) << what << ": " << got.error().display();
        EXPECT_EQ(*got, SmallDb::value(i, 1)) << what;
      }
      auto it2 = reader.new_iterator(s.cf);
      it2.seek_to_first();
      expect_walk(it2, 0, n, 1, true, what + ", iterator made after close");
      EXPECT_FALSE(late.commit()) << what << ": a commit after close was taken";
    }
    EXPECT_EQ(settle_deleted(s.root), std::vector<std::string>{}) << what;

    // Nothing acknowledged before the close is lost, and nothing refused after it appears.
    Options o(s.root + "/db");
    o.unified_memtable = unified;
    auto db = DB::open(o);
    ASSERT_TRUE(db) << what << ": " << db.error().display();
    auto cf = db->get_column_family("c");
    auto t = db->begin();
    for (int i = 0; i < n; ++i) {
      auto got = t.get(cf, SmallDb::key(i));
      ASSERT_TRUE(got) << what << ": " << got.error().display();
      EXPECT_EQ(*got, i % 2 == 0 ? "newer" : SmallDb::value(i, 1)) << what << " " << i;
    }
    EXPECT_FALSE(t.get(cf, "late")) << what;
  }
}

// Runs a hook when a table file is about to be deleted.
class RemoveHookOps final : public ForwardingFileOps {
 public:
  std::function<void(const std::string&)> before_remove;
  Status remove(const std::string& path) override {
    if (before_remove) before_remove(path);
    return ForwardingFileOps::remove(path);
  }
};

// A read that took a table from the level list before a compaction replaced it, and opens the
// table only once the compaction has retired it, just before its files are deleted: the reader
// serves that read and nothing keeps it (nor the deleted files) afterwards.
TEST(LongReaderEdges, ATableOpenedAfterItsRetirementIsNotKept) {
  common::TempDir dir("long-reader-retired");
  const std::string root = fs::canonical(dir.path()).string();
  auto ops = std::make_shared<RemoveHookOps>();
  Options o(root + "/db");
  o.part_mover_interval = {};
  auto opened_db = DB::open(o, ops);
  ASSERT_TRUE(opened_db) << opened_db.error().display();
  std::optional<DB> db(std::move(*opened_db));
  ColumnFamilyConfig c;
  c.value_log_threshold = 64;
  c.l0_compaction_trigger = 100;
  auto cf = (*db->create_column_families({{"c", c}}))[0];
  for (int round = 0; round < 2; ++round) {
    auto t = db->begin();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(t.put(cf, SmallDb::key(i), SmallDb::value(i, round)));
    ASSERT_TRUE(t.commit());
    flush_all(*db, {cf});
  }
  // After a reopen no table is open until its first read.
  ASSERT_TRUE(db->close());
  db.reset();
  db.emplace(*DB::open(o, ops));
  cf = db->get_column_family("c");
  std::vector<SstHandleRef> old;
  cf->with_levels([&](const auto& levels) { old = levels.at(0); });
  ASSERT_EQ(old.size(), 2u);
  ASSERT_EQ(old.front()->pinned(), nullptr);
  const SstHandleRef late = old.front();
  const std::string klog = cf->klog_path_for(late->meta());
  std::optional<Result<std::shared_ptr<const Reader>>> opened;
  ops->before_remove = [&](const std::string& path) {
    if (path == klog && !opened) opened = late->reader();
  };
  {
    std::lock_guard lock(cf->compaction_lock);
    ASSERT_TRUE(compaction::compact_into(*db->inner(), cf, 0, 1));
  }
  ops->before_remove = nullptr;
  ASSERT_TRUE(opened.has_value()) << "the table was not deleted";
  ASSERT_TRUE(*opened) << opened->error().display();
  EXPECT_EQ((**opened)->klog_path(), klog);
  opened.reset();
  EXPECT_FALSE(db->inner()->ctx->table_cache->contains(late->meta().id));
  EXPECT_EQ(late->pinned(), nullptr);
  EXPECT_EQ(settle_deleted(root), std::vector<std::string>{});
  ASSERT_TRUE(db->close());
}

// A read that opens a retired table after its value log is gone (a compaction deleted the files
// between the opening of the two) is refused, and keeps no file of the table open: the table file
// it did open is deleted next, and must not stay held.
TEST(LongReaderEdges, ATableRefusedForItsMissingValueLogKeepsNoFileOpen) {
  common::TempDir dir("long-reader-vlog-gone");
  const std::string root = fs::canonical(dir.path()).string();
  Options o(root + "/db");
  o.part_mover_interval = {};
  auto db = DB::open(o);
  ASSERT_TRUE(db) << db.error().display();
  ColumnFamilyConfig c;
  c.value_log_threshold = 8;
  auto cf = (*db->create_column_families({{"c", c}}))[0];
  auto t = db->begin();
  ASSERT_TRUE(t.put(cf, "k", std::string(100, 'v')));
  ASSERT_TRUE(t.commit());
  flush_all(*db, {cf});
  SstHandleRef table;
  cf->with_levels([&](const auto& levels) { table = levels.at(0).at(0); });
  ASSERT_GT(table->meta().vlog_bytes, 0u);
  const std::string klog = cf->klog_path_for(table->meta());
  const std::string vlog = klog.substr(0, klog.size() - 5) + ".vlog";
  table->close();
  fs::remove(vlog);
  auto opened = table->reader();
  ASSERT_FALSE(opened) << "opened without its value log";
  EXPECT_TRUE(opened.error().is_io_not_found()) << opened.error().display();
  fs::remove(klog);
  EXPECT_EQ(settle_deleted(root), std::vector<std::string>{});
}

}  // namespace
}  // namespace kelvarin::tulmdb
