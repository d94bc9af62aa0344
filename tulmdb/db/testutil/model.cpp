#include "tulmdb/db/testutil/model.h"

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/sst/table_reader.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::tulmdb::testutil {
namespace {

namespace fs = std::filesystem;

constexpr size_t kFamilies = 3;
constexpr int kKeys = 48;
// Keys at the corners of the byte order besides the kNN ones: the empty key, keys of 0x00 and of
// 0xff bytes, and keys that are prefixes of others (a bound or seek target there is prefix-like).
constexpr std::string_view kCornerKeys[] = {
    "", std::string_view("\0", 1), "k", "k0", "k05\xff", "\xff", "\xff\xff"};
constexpr int kAllKeys = kKeys + static_cast<int>(std::size(kCornerKeys));
// Far from zero, so that expiry times look like real ones.
constexpr int64_t kStartClock = 1'700'000'000'000'000'000;
constexpr int64_t kMaxTime = std::numeric_limits<int64_t>::max();

std::string family_name(size_t f) { return fmt::format("f{}", f); }

// ---------------------------------------------------------------------------------------------
// The model

struct Write {
  size_t fam = 0;
  std::string key;
  bool tombstone = false;
  std::string value;
  int64_t expire_at = 0;
};

// One acknowledged commit: its last sequence number and the last write of each key it made.
struct Commit {
  uint64_t seq = 0;
  std::vector<Write> writes;
};

using View = std::map<std::string, std::string>;

bool expired(int64_t expire_at, int64_t now) { return expire_at != 0 && expire_at <= now; }

class Model {
 public:
  void apply(Commit c) {
    for (const auto& w : c.writes) versions_[{w.fam, w.key}].push_back({c.seq, w});
    commits_.push_back(std::move(c));
  }
  const std::vector<Commit>& commits() const { return commits_; }

  // Keeps the commits for which `keep(index)` holds.
  template <typename Keep>
  void retain(Keep keep) {
    std::vector<Commit> old = std::move(commits_);
    commits_.clear();
    versions_.clear();
    for (size_t i = 0; i < old.size(); ++i) {
      if (keep(i)) apply(std::move(old[i]));
    }
  }

  // The value a read at sequence `seq` and clock `now` sees.
  std::optional<std::string> get(size_t fam, const std::string& key, uint64_t seq,
                                 int64_t now) const {
    auto it = versions_.find({fam, key});
    if (it == versions_.end()) return std::nullopt;
    return visible(it->second, seq, now);
  }

  View view(size_t fam, uint64_t seq, int64_t now) const {
    View out;
    for (auto it = versions_.lower_bound({fam, std::string()});
         it != versions_.end() && it->first.first == fam; ++it) {
      if (auto v = visible(it->second, seq, now)) out.emplace(it->first.second, std::move(*v));
    }
    return out;
  }

 private:
  struct Version {
    uint64_t seq;
    Write w;
  };
  static std::optional<std::string> visible(const std::vector<Version>& vs, uint64_t seq,
                                            int64_t now) {
    for (auto it = vs.rbegin(); it != vs.rend(); ++it) {
      if (it->seq > seq) continue;
      if (it->w.tombstone || expired(it->w.expire_at, now)) return std::nullopt;
      return it->w.value;
    }
    return std::nullopt;
  }

  std::vector<Commit> commits_;
  std::map<std::pair<size_t, std::string>, std::vector<Version>> versions_;
};

// The newest write per key of the first commits of a sequence, to find how many of them a crash
// kept: what a read sees only depends on the newest version of each key.
class PrefixState {
 public:
  void apply(const Commit& c, std::optional<size_t> only_fam) {
    for (const auto& w : c.writes) {
      if (!only_fam || w.fam == *only_fam) newest_[{w.fam, w.key}] = w;
    }
  }
  bool matches(const std::vector<View>& db, std::optional<size_t> only_fam, int64_t now) const {
    std::vector<View> expect(db.size());
    for (const auto& [k, w] : newest_) {
      if (!w.tombstone && !expired(w.expire_at, now)) expect[k.first].emplace(k.second, w.value);
    }
    for (size_t f = 0; f < db.size(); ++f) {
      if (only_fam && f != *only_fam) continue;
      if (expect[f] != db[f]) return false;
    }
    return true;
  }

 private:
  std::map<std::pair<size_t, std::string>, Write> newest_;
};

std::string show(const View& v) {
  std::string out = "{";
  for (const auto& [k, val] : v) out += fmt::format("{}={} ", k, val.substr(0, 12));
  return out + "}";
}

// ---------------------------------------------------------------------------------------------
// The run

using RunConfig = ModelRunConfig;

class ModelRun {
 public:
  ModelRun(RunConfig cfg, std::string dir)
      : cfg_(cfg), dir_(std::move(dir)), rng_(cfg.seed * 0x9e3779b97f4a7c15ull + cfg.unified) {
    static constexpr SyncMode kModes[] = {SyncMode::None, SyncMode::Full, SyncMode::Interval};
    mode_ = kModes[rng_() % 3];
    write_buffer_ = 1024u << (rng_() % 3);
    value_log_threshold_ = rng_() % 2 ? 64 : 512;
    codec_ = rng_() % 2 ? 0 : 3;
    btree_ = rng_() % 4 == 0;
    filter_ = rng_() % 3 != 0;
    durable_.assign(kFamilies, 0);
  }

  ~ModelRun() { drop_db(); }

  // Empty on success, else what went wrong and where.
  std::string run() {
    if (auto e = open(true); !e.empty()) return e;
    for (step_ = 0; step_ < cfg_.steps; ++step_) {
      if (auto e = one_step(); !e.empty()) {
        if (const char* keep = std::getenv("KELVARIN_MODEL_KEEP")) {
          std::error_code ec;
          fs::copy(dir_, fmt::format("{}/seed-{}-{}", keep, cfg_.seed, cfg_.unified),
                   fs::copy_options::recursive, ec);
        }
        return fmt::format("seed {} ({} layout, sync {}, buffer {}) step {} [{}]: {}", cfg_.seed,
                           cfg_.unified ? "unified" : "per-family", sync_mode_name(mode_),
                           write_buffer_, step_, op_, e);
      }
    }
    if (trace_) {
      for (const auto& [op, ms] : op_ms_) fmt::print(stderr, "time {}: {:.0f} ms\n", op, ms);
    }
    return {};
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  int64_t now() const { return clock_->load(); }
  std::string key(int i) const {
    if (i >= kKeys) return std::string(kCornerKeys[i - kKeys]);
    return fmt::format("k{:02}", i);
  }
  std::string random_key() { return key(static_cast<int>(pick(kAllKeys))); }
  size_t random_fam() { return pick(kFamilies); }
  uint64_t visible_seq() const { return db_->inner()->visible_seq.load(); }

  Options options() const {
    Options o(dir_);
    o.unified_memtable = cfg_.unified;
    o.unified_sync_mode = mode_;
    o.unified_sync_interval = Duration::from_millis(2);
    o.unified_write_buffer_size = write_buffer_ * 2;
    o.flush_threads = 2;
    o.block_cache_bytes = 64 << 10;
    auto clock = clock_;
    o.clock = [clock] { return clock->load(); };
    return o;
  }

  ColumnFamilyConfig family_config(size_t f) const {
    ColumnFamilyConfig c;
    // The last family orders its keys through a comparator that is not bytewise, but orders the
    // model's keys (none of them eight bytes long) as bytes do: its memtables, flushes and merges
    // take the comparator's paths while the model's order still holds.
    if (f + 1 == kFamilies) c.comparator = "uint64";
    c.write_buffer_size = write_buffer_;
    c.sync_mode = mode_;
    c.sync_interval = Duration::from_millis(2);
    c.l0_compaction_trigger = 2;
    c.level_size_multiplier = 2;
    c.value_log_threshold = value_log_threshold_;
    c.default_codec = codec_;
    c.btree_index = btree_;
    c.filter_enabled = filter_;
    return c;
  }

  std::string open(bool create) {
    auto db = DB::open(options(), ops_);
    if (!db) return "open: " + db.error().display();
    db_.emplace(std::move(*db));
    cfs_.clear();
    if (create) {
      std::vector<std::pair<std::string, ColumnFamilyConfig>> list;
      for (size_t f = 0; f < kFamilies; ++f) list.emplace_back(family_name(f), family_config(f));
      auto made = db_->create_column_families(list);
      if (!made) return "create families: " + made.error().display();
    }
    for (size_t f = 0; f < kFamilies; ++f) {
      auto cf = db_->get_column_family(family_name(f));
      if (!cf) return "missing family " + family_name(f);
      cfs_.push_back(std::move(cf));
    }
    // Everything on disk at open is as durable as it will ever be.
    durable_.assign(kFamilies, model_.commits().size());
    return {};
  }

  void drop_db() {
    held_.clear();
    cfs_.clear();
    db_.reset();
  }

  void wait_for_flushes() const {
    while (db_->inner()->pending_flushes->load() != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::string one_step() {
    // Weights out of 200; reopens and crashes are rare because each costs a close and an open.
    const uint64_t r = pick(200);
    std::string e;
    const auto started = std::chrono::steady_clock::now();
    if (trace_) fmt::print(stderr, "step {} r {} clock {}\n", step_, r, now() - kStartClock);
    if (r < 80) {
      op_ = "write";
      e = write_txn();
    } else if (r < 94) {
      op_ = "take snapshot";
      e = take_snapshot();
    } else if (r < 106) {
      op_ = "release snapshot";
      if (!held_.empty()) held_.erase(held_.begin() + static_cast<long>(pick(held_.size())));
    } else if (r < 126) {
      op_ = "check snapshot";
      e = check_snapshot();
    } else if (r < 142) {
      op_ = "point reads";
      e = point_reads();
    } else if (r < 162) {
      op_ = "scan";
      e = scan_latest();
    } else if (r < 176) {
      op_ = "clock";
      advance_clock();
    } else if (r < 186) {
      op_ = "flush";
      e = flush();
    } else if (r < 194) {
      op_ = "compact";
      e = compact();
    } else if (r < 197) {
      op_ = "reopen";
      e = reopen();
    } else {
      op_ = "crash";
      e = crash();
    }
    if (!e.empty()) return e;
    e = check_all_latest();
    if (trace_) {
      op_ms_[op_] +=
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started)
              .count();
    }
    return e;
  }

  // ---- writes

  std::string write_txn() {
    const auto level = static_cast<uint8_t>(pick(6));
    auto txn = db_->begin_with_isolation(level == 5 ? 7 : level);
    const size_t home = random_fam();
    const int n = 1 + static_cast<int>(pick(5));
    std::map<std::pair<size_t, std::string>, Write> own;
    std::vector<std::pair<size_t, std::string>> order;
    for (int i = 0; i < n; ++i) {
      size_t fam = home;
      if (pick(4) == 0) {
        const size_t other = random_fam();
        if (!cfg_.unified && other != home && !own.empty()) {
          // Commits of the per-family layout are atomic within one family only.
          auto refused = txn.put(cfs_[other], random_key(), "x");
          if (refused || refused.error().kind() != TulmError::Kind::InvalidArgs) {
            return "a second family in one per-family transaction was not refused";
          }
          continue;
        }
        if (!cfg_.unified) continue;
        fam = other;
      }
      Write w;
      w.fam = fam;
      w.key = random_key();
      const uint64_t kind = pick(10);
      Status s;
      if (kind < 7) {
        w.value = fmt::format("v{}.", ++counter_);
        w.value.append(pick(4) == 0 ? 80 + pick(300) : pick(24), static_cast<char>('a' + pick(26)));
        Duration ttl;
        if (kind >= 5) {
          // Now and then a time to live so long that now plus it saturates at the largest time.
          ttl = pick(16) == 0 ? Duration::from_nanos(static_cast<uint64_t>(kMaxTime) - pick(1000))
                              : Duration::from_micros(1000 + pick(30'000));
          const auto ttl_ns = static_cast<int64_t>(ttl.as_nanos_saturating());
          w.expire_at = now() > kMaxTime - ttl_ns ? kMaxTime : now() + ttl_ns;
        }
        s = txn.put(cfs_[fam], w.key, w.value, ttl);
      } else {
        w.tombstone = true;
        s = txn.del(cfs_[fam], w.key);
      }
      if (!s) return "buffer a write: " + s.error().display();
      const auto id = std::make_pair(fam, w.key);
      if (!own.contains(id)) order.push_back(id);
      own[id] = std::move(w);
      // The clock also moves while a transaction is open, past some of its own writes' times.
      if (pick(8) == 0) advance_clock();
      if (pick(3) == 0) {
        if (auto e = check_own_get(txn, own); !e.empty()) return e;
      }
    }
    if (pick(5) == 0) {
      if (auto e = check_own_scan(txn, own); !e.empty()) return e;
    }
    if (pick(12) == 0) return {};  // dropped: a rollback
    auto c = txn.commit();
    if (!c) return "commit: " + c.error().display();
    if (own.empty()) return {};
    Commit commit;
    commit.seq = visible_seq();
    for (const auto& id : order) commit.writes.push_back(own[id]);
    if (trace_) {
      std::string t =
          fmt::format("commit {} level {}:", commit.seq, static_cast<int>(txn.isolation()));
      for (const auto& w : commit.writes) {
        t += fmt::format(" {}/{}={}{}", w.fam, w.key, w.tombstone ? "DEL" : w.value.substr(0, 8),
                         w.expire_at ? fmt::format("@{}", w.expire_at - kStartClock) : "");
      }
      fmt::print(stderr, "{}\n", t);
    }
    model_.apply(std::move(commit));
    if (mode_ == SyncMode::Full) {
      for (const auto& id : order) durable_[id.first] = model_.commits().size();
    }
    return {};
  }

  // A transaction's get sees its own last write of the key (even when that write has expired
  // meanwhile), else the committed state at its read sequence.
  std::string check_own_get(Txn& txn, const std::map<std::pair<size_t, std::string>, Write>& own) {
    const size_t fam = random_fam();
    const std::string k = random_key();
    std::optional<std::string> expect;
    if (auto it = own.find({fam, k}); it != own.end()) {
      if (!it->second.tombstone) expect = it->second.value;
    } else {
      expect = model_.get(fam, k, txn.read_seq(), now());
    }
    if (auto e = compare_get(txn.get(cfs_[fam], k), expect, fmt::format("own get {}/{}", fam, k));
        !e.empty()) {
      return e;
    }
    // A batch mixing keys this transaction wrote (in either family) with others.
    std::vector<std::string> batch = random_keys();
    for (const auto& [id, w] : own) {
      if (pick(2) == 0) batch.push_back(id.second);
    }
    return check_get_many(
        txn, fam, batch,
        [&](const std::string& key) -> std::optional<std::string> {
          if (auto it = own.find({fam, key}); it != own.end()) {
            if (it->second.tombstone) return std::nullopt;
            return it->second.value;
          }
          return model_.get(fam, key, txn.read_seq(), now());
        },
        "own get_many");
  }

  // 1 to 24 random keys, repeats likely.
  std::vector<std::string> random_keys() {
    std::vector<std::string> keys(1 + pick(24));
    for (auto& k : keys) k = random_key();
    return keys;
  }

  // `get_many` answers every key of `keys` as `expect` gives it, in the order asked.
  template <typename Expect>
  std::string check_get_many(Txn& txn, size_t fam, const std::vector<std::string>& keys,
                             Expect expect, std::string_view what) {
    const std::vector<std::string_view> views(keys.begin(), keys.end());
    std::vector<Result<std::string>> got;
    txn.get_many(cfs_[fam], views, got);
    if (got.size() != keys.size()) {
      return fmt::format("{}: {} answers for {} keys", what, got.size(), keys.size());
    }
    for (size_t i = 0; i < keys.size(); ++i) {
      auto e = compare_get(got[i], expect(keys[i]), fmt::format("{} {}/{}", what, fam, keys[i]));
      if (!e.empty()) return e;
    }
    return {};
  }

  // A transaction's iterator shows its own writes over the committed state, expired ones hidden.
  std::string check_own_scan(Txn& txn, const std::map<std::pair<size_t, std::string>, Write>& own) {
    const size_t fam = random_fam();
    View expect = model_.view(fam, txn.read_seq(), now());
    for (const auto& [id, w] : own) {
      if (id.first != fam) continue;
      if (w.tombstone || expired(w.expire_at, now())) {
        expect.erase(w.key);
      } else {
        expect[w.key] = w.value;
      }
    }
    return check_iterator(txn, fam, expect, "own scan");
  }

  // ---- reads

  static std::string compare_get(const Result<std::string>& got,
                                 const std::optional<std::string>& expect,
                                 const std::string& what) {
    if (!got) {
      if (got.error().kind() != TulmError::Kind::NotFound) {
        return fmt::format("{}: {}", what, got.error().display());
      }
      if (expect) return fmt::format("{}: not found, expected {}", what, *expect);
      return {};
    }
    if (!expect) return fmt::format("{}: found {}, expected nothing", what, *got);
    if (*got != *expect) return fmt::format("{}: found {}, expected {}", what, *got, *expect);
    return {};
  }

  std::string point_reads() {
    auto txn = db_->begin_with_isolation(static_cast<uint8_t>(pick(5)));
    for (int i = 0; i < 8; ++i) {
      const size_t fam = random_fam();
      const std::string k = random_key();
      auto e = compare_get(txn.get(cfs_[fam], k), model_.get(fam, k, txn.read_seq(), now()),
                           fmt::format("get {}/{} at {}", fam, k, txn.read_seq()));
      if (!e.empty()) return e;
    }
    const size_t fam = random_fam();
    return check_get_many(
        txn, fam, random_keys(),
        [&](const std::string& key) { return model_.get(fam, key, txn.read_seq(), now()); },
        fmt::format("get_many at {}", txn.read_seq()));
  }

  std::string scan_latest() {
    auto txn = db_->begin_with_isolation(static_cast<uint8_t>(pick(5)));
    const size_t fam = random_fam();
    return check_iterator(txn, fam, model_.view(fam, txn.read_seq(), now()), "scan");
  }

  Bound random_bound() {
    switch (pick(3)) {
      case 0:
        return Bound::unbounded();
      case 1:
        return Bound::included(random_key());
      default:
        return Bound::excluded(random_key());
    }
  }

  // A seek target: a key, or something between two keys.
  std::string random_target() {
    std::string t = random_key();
    if (pick(3) == 0) t += "!";
    if (pick(8) == 0) t = t.substr(0, 2);
    return t;
  }

  // Walks an iterator of `txn` over family `fam` in a random way and compares every position with
  // `visible` (every visible key, bounds not applied).
  std::string check_iterator(Txn& txn, size_t fam, const View& visible, const std::string& what) {
    Bound lower = pick(2) ? random_bound() : Bound::unbounded();
    Bound upper = pick(2) ? random_bound() : Bound::unbounded();
    const std::vector<std::pair<std::string, std::string>> all(visible.begin(), visible.end());
    auto above_lower = [&](const std::string& k) {
      return lower.kind == Bound::Kind::Unbounded ||
             (lower.kind == Bound::Kind::Included ? k >= lower.key : k > lower.key);
    };
    auto below_upper = [&](const std::string& k) {
      return upper.kind == Bound::Kind::Unbounded ||
             (upper.kind == Bound::Kind::Included ? k <= upper.key : k < upper.key);
    };
    const std::string where = fmt::format("{} of family {} at {} bounds [{}{}, {}{}]", what, fam,
                                          txn.read_seq(), static_cast<int>(lower.kind), lower.key,
                                          static_cast<int>(upper.kind), upper.key);
    auto it = txn.new_iterator_bounded(cfs_[fam], lower, upper);
    // The model's position: an index into `all`, and the direction of the last move, which names
    // the bound that is tested.
    long pos = 0;
    bool forward = true;
    auto model_valid = [&] {
      if (pos < 0 || pos >= static_cast<long>(all.size())) return false;
      const auto& k = all[static_cast<size_t>(pos)].first;
      return forward ? below_upper(k) : above_lower(k);
    };
    std::string trace;
    auto compare = [&]() -> std::string {
      if (!it.status())
        return fmt::format("{}: {} error {}", where, trace, it.status().error().display());
      const bool mv = model_valid();
      if (it.valid() != mv) {
        return fmt::format("{}: after {} valid {} (key {}), expected {} (key {}); visible {}",
                           where, trace, it.valid(), it.valid() ? std::string(it.key()) : "-", mv,
                           mv ? all[static_cast<size_t>(pos)].first : "-", show(visible));
      }
      if (!mv) return {};
      const auto& [k, v] = all[static_cast<size_t>(pos)];
      if (it.key() != k || it.value() != v) {
        return fmt::format("{}: after {} at {}={}, expected {}={}", where, trace, it.key(),
                           it.value(), k, v);
      }
      return {};
    };
    auto first_at_or_after = [&](const std::string& t, bool strictly) {
      long i = 0;
      while (i < static_cast<long>(all.size()) &&
             (strictly ? all[static_cast<size_t>(i)].first <= t
                       : all[static_cast<size_t>(i)].first < t)) {
        ++i;
      }
      return i;
    };
    for (int round = 0; round < 2; ++round) {
      switch (pick(4)) {
        case 0:
          trace = "seek_to_first";
          it.seek_to_first();
          forward = true;
          if (lower.kind == Bound::Kind::Unbounded) {
            pos = 0;
          } else {
            pos = first_at_or_after(lower.key, lower.kind == Bound::Kind::Excluded);
          }
          break;
        case 1:
          trace = "seek_to_last";
          it.seek_to_last();
          forward = false;
          if (upper.kind == Bound::Kind::Unbounded) {
            pos = static_cast<long>(all.size()) - 1;
          } else {
            pos = first_at_or_after(upper.key, upper.kind == Bound::Kind::Included) - 1;
          }
          break;
        case 2: {
          const std::string t = random_target();
          trace = "seek " + t;
          it.seek(t);
          forward = true;
          // A target outside the bounds starts at the bound.
          pos = first_at_or_after(t, false);
          while (pos < static_cast<long>(all.size()) &&
                 !above_lower(all[static_cast<size_t>(pos)].first)) {
            ++pos;
          }
          break;
        }
        default: {
          const std::string t = random_target();
          trace = "seek_for_prev " + t;
          it.seek_for_prev(t);
          forward = false;
          pos = first_at_or_after(t, true) - 1;
          while (pos >= 0 && !below_upper(all[static_cast<size_t>(pos)].first)) --pos;
          break;
        }
      }
      if (auto e = compare(); !e.empty()) return e;
      // A walk in one direction to the end, or a random walk.
      const bool straight = pick(2) == 0;
      bool go_forward = forward;
      for (int n = 0; n < 2 * kAllKeys + 2 && it.valid(); ++n) {
        if (!straight) go_forward = pick(2) == 0;
        if (go_forward) {
          it.next();
          ++pos;
          forward = true;
          trace += " next";
        } else {
          it.prev();
          --pos;
          forward = false;
          trace += " prev";
        }
        if (auto e = compare(); !e.empty()) return e;
      }
    }
    return {};
  }

  std::string check_all_latest() {
    auto txn = db_->begin_with_isolation(0);
    for (size_t fam = 0; fam < kFamilies; ++fam) {
      auto it = txn.new_iterator(cfs_[fam]);
      View got;
      for (it.seek_to_first(); it.valid(); it.next()) got.emplace(it.key(), it.value());
      if (!it.status()) {
        // Whether a second scan at once sees the same fault tells a damaged table from a race.
        auto again = txn.new_iterator(cfs_[fam]);
        for (again.seek_to_first(); again.valid(); again.next()) {
        }
        return fmt::format("full scan of family {}: {} (a second scan: {})", fam,
                           it.status().error().display(),
                           again.status() ? "no error" : again.status().error().display());
      }
      const View expect = model_.view(fam, txn.read_seq(), now());
      if (got != expect) {
        // Whether the difference lasts tells a lost write from a race in assembling the view.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        auto again = txn.new_iterator(cfs_[fam]);
        View later;
        for (again.seek_to_first(); again.valid(); again.next())
          later.emplace(again.key(), again.value());
        return fmt::format("family {} at {}: database {} model {} (a second scan {})", fam,
                           txn.read_seq(), show(got), show(expect),
                           later == expect ? "agrees" : "differs too");
      }
    }
    return {};
  }

  // ---- snapshots

  std::string take_snapshot() {
    if (held_.size() >= 4) return {};
    held_.push_back(std::make_unique<Txn>(db_->begin_with_isolation(2 + pick(3))));
    return {};
  }

  std::string check_snapshot() {
    if (held_.empty()) return {};
    Txn& txn = *held_[pick(held_.size())];
    const size_t fam = random_fam();
    if (pick(2) == 0) {
      return check_iterator(txn, fam, model_.view(fam, txn.snapshot(), now()), "snapshot scan");
    }
    for (int i = 0; i < 6; ++i) {
      const std::string k = random_key();
      auto e = compare_get(txn.get(cfs_[fam], k), model_.get(fam, k, txn.snapshot(), now()),
                           fmt::format("snapshot get {}/{} at {}", fam, k, txn.snapshot()));
      if (!e.empty()) return e;
    }
    return check_get_many(
        txn, fam, random_keys(),
        [&](const std::string& key) { return model_.get(fam, key, txn.snapshot(), now()); },
        fmt::format("snapshot get_many at {}", txn.snapshot()));
  }

  // ---- flushes, reopens, crashes

  std::string flush() {
    if (cfg_.unified) {
      db_->inner()->unified->rotate(true);
      wait_for_flushes();
      durable_.assign(kFamilies, model_.commits().size());
    } else {
      const size_t fam = random_fam();
      cfs_[fam]->rotate_memtable(true);
      wait_for_flushes();
      durable_[fam] = model_.commits().size();
    }
    return {};
  }

  // A forced compaction pass over one family, besides those the level-0 trigger starts.
  std::string compact() {
    const size_t fam = random_fam();
    if (auto c = compaction::run(*db_->inner(), cfs_[fam]); !c) {
      return "compaction: " + c.error().display();
    }
    if (trace_) {
      std::string levels;
      for (const auto& [n, bytes] : cfs_[fam]->level_summary()) levels += fmt::format(" {}", n);
      fmt::print(stderr, "family {} tables per level:{}\n", fam, levels);
    }
    return {};
  }

  // Mostly small steps, sometimes past every short time to live in use.
  void advance_clock() {
    clock_->fetch_add(pick(4) == 0 ? 50'000'000 : static_cast<int64_t>(pick(8'000'000)));
  }

  // Time also passes while the database is closed: what expired meanwhile must stay hidden once
  // the logs are read back and flushed at the open.
  std::string reopen() {
    drop_db();
    if (pick(2) == 0) advance_clock();
    return open(false);
  }

  // A power loss: what was synced survives, the rest may go. The database must come back as the
  // model cut at a commit boundary at or after the last point known to be durable (per family in
  // the per-family layout, whose families have separate logs).
  std::string crash() {
    held_.clear();
    wait_for_flushes();
    const std::string copy = dir_ + "-crashed";
    {
      // Keep a compaction from replacing files while the disk image is taken.
      std::vector<std::unique_lock<std::mutex>> locks;
      for (const auto& cf : cfs_) locks.emplace_back(cf->compaction_lock);
      const bool drop = pick(2) == 0;
      if (trace_) fmt::print(stderr, "crash drop={}\n", drop);
      ops_->crash(drop);
      std::error_code ec;
      fs::remove_all(copy, ec);
      fs::copy(dir_, copy, fs::copy_options::recursive, ec);
      if (ec) return "copy the crashed directory: " + ec.message();
    }
    // The abandoned database may still write while it goes away; none of that counts.
    drop_db();
    fs::remove_all(dir_);
    fs::rename(copy, dir_);
    ops_ = std::make_shared<FaultFileOps>();
    if (pick(2) == 0) advance_clock();
    const std::vector<size_t> lo = durable_;
    auto db = DB::open(options(), ops_);
    if (!db) return "open after crash: " + db.error().display();
    db_.emplace(std::move(*db));
    cfs_.clear();
    for (size_t f = 0; f < kFamilies; ++f) cfs_.push_back(db_->get_column_family(family_name(f)));

    std::vector<View> got(kFamilies);
    auto txn = db_->begin_with_isolation(0);
    for (size_t f = 0; f < kFamilies; ++f) {
      auto it = txn.new_iterator(cfs_[f]);
      for (it.seek_to_first(); it.valid(); it.next()) got[f].emplace(it.key(), it.value());
      if (!it.status()) return "scan after crash: " + it.status().error().display();
    }
    const auto& commits = model_.commits();
    // No commit numbered above the highest sequence the database recovered survived, whatever
    // the views say: the database numbers its next commits from there, and a lost commit kept in
    // the model with a higher number would hide those new commits from reads below its number.
    const uint64_t recovered = visible_seq();
    // keep[f]: how many of the commits survived for family f (all of them share one number in the
    // unified layout).
    std::vector<size_t> keep(kFamilies, 0);
    const size_t groups = cfg_.unified ? 1 : kFamilies;
    for (size_t g = 0; g < groups; ++g) {
      const std::optional<size_t> only = cfg_.unified ? std::nullopt : std::optional<size_t>(g);
      const size_t from = cfg_.unified ? *std::min_element(lo.begin(), lo.end()) : lo[g];
      PrefixState state;
      for (size_t i = 0; i < from; ++i) {
        if (commits[i].seq > recovered && (!only || commits[i].writes.front().fam == *only)) {
          return fmt::format(
              "after a crash the database recovered up to sequence {}, but the "
              "durable commit {} lies above it",
              recovered, commits[i].seq);
        }
        state.apply(commits[i], only);
      }
      std::optional<size_t> best;
      if (state.matches(got, only, now())) best = from;
      for (size_t i = from; i < commits.size() && commits[i].seq <= recovered; ++i) {
        state.apply(commits[i], only);
        if (state.matches(got, only, now())) best = i + 1;
      }
      if (!best) {
        std::string want;
        for (size_t f = 0; f < kFamilies; ++f) {
          if (only && f != *only) continue;
          want += fmt::format(" family {}: database {} latest model {}", f, show(got[f]),
                              show(model_.view(f, ~0ull, now())));
        }
        return fmt::format("after a crash no prefix of the commits from {} of {} matches:{}", from,
                           commits.size(), want);
      }
      for (size_t f = 0; f < kFamilies; ++f) {
        if (!only || f == *only) keep[f] = *best;
      }
    }
    // Commits of the per-family layout write one family.
    std::vector<size_t> fam_of;
    for (const auto& c : commits) fam_of.push_back(c.writes.front().fam);
    model_.retain([&](size_t i) { return i < keep[fam_of[i]]; });
    durable_.assign(kFamilies, model_.commits().size());
    return {};
  }

  RunConfig cfg_;
  std::string dir_;
  std::mt19937_64 rng_;
  SyncMode mode_ = SyncMode::None;
  uint64_t write_buffer_ = 1024;
  uint64_t value_log_threshold_ = 512;
  uint8_t codec_ = 0;
  bool btree_ = false;
  bool filter_ = true;
  std::shared_ptr<std::atomic<int64_t>> clock_ =
      std::make_shared<std::atomic<int64_t>>(kStartClock);
  std::shared_ptr<FaultFileOps> ops_ = std::make_shared<FaultFileOps>();
  std::optional<DB> db_;
  std::vector<ColumnFamilyRef> cfs_;
  std::vector<std::unique_ptr<Txn>> held_;
  Model model_;
  // Per family: how many of the model's commits are known to be durable.
  std::vector<size_t> durable_;
  uint64_t counter_ = 0;
  int step_ = 0;
  const char* op_ = "";
  const bool trace_ = std::getenv("KELVARIN_MODEL_TRACE") != nullptr;
  std::map<std::string, double> op_ms_;
};

}  // namespace

std::string run_model(const ModelRunConfig& cfg, const std::string& dir) {
  ModelRun run(cfg, dir);
  return run.run();
}

uint64_t env_number(const char* name, uint64_t fallback) {
  if (const char* v = std::getenv(name)) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(v, &end, 10);
    if (end != v && n > 0) return n;
  }
  return fallback;
}

}  // namespace kelvarin::tulmdb::testutil
