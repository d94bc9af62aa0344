// Several writers and readers on one database while its tables churn underneath them: memtables
// rotate and flush, compactions rewrite the levels, the part mover copies bottom parts to another
// tier, and between rounds the database is closed and opened again. Values are long enough to live
// in the value log, and the caches are small enough to evict under the readers.
//
// What snapshot isolation promises is checked against invariants that any correct interleaving
// keeps:
// - transfers between accounts keep the total: a lost update, a write-write conflict that went
//   undetected or a commit seen in part changes it;
// - every writer counts its own commits in a key of its own: a commit lost, or a count that a
//   read-committed read after the commit does not see, shows there;
// - a conflict names a key that a commit changed since the snapshot (its value differs);
// - a reader's snapshot answers the same at every read, through gets, batched gets and iterators
//   in both directions, also an iterator held across flushes, compactions and moves;
// - a transaction sees its own puts, overwrites and deletes through get and its iterator;
// - commits at the levels that take no lock become visible whole, though their numbers may be
//   published out of order;
// - at level 4 a commit fails when a key it read has changed, so a rule over two keys that each
//   commit only reads holds (no write skew).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb {
namespace {

constexpr int kAccounts = 24;
constexpr int64_t kStartBalance = 1000;
constexpr int kWriters = 4;
constexpr int kReaders = 3;
constexpr int kPairWriters = 2;
constexpr int kDutyWriters = 2;
constexpr int kTransfersPerWriter = 250;
constexpr int kRounds = 2;

// An account's value: its balance, then the tag of the write that set it, then padding that sends
// the value to the value log.
struct Account {
  int64_t balance = 0;
  std::string tag;
};

std::string account_value(int64_t balance, const std::string& tag, size_t pad) {
  return fmt::format("{}|{}|{}", balance, tag, std::string(pad, 'p'));
}

std::optional<Account> parse_account(std::string_view v) {
  const size_t a = v.find('|');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = v.find('|', a + 1);
  if (b == std::string_view::npos) return std::nullopt;
  Account out;
  out.balance = std::stoll(std::string(v.substr(0, a)));
  out.tag = std::string(v.substr(a + 1, b - a - 1));
  return out;
}

// Accounts a00.. and b00.. fall into the bottom partitions pa and pb.
std::string account_key(int i) { return fmt::format("{}{:02}", i % 2 ? 'b' : 'a', i); }
std::string counter_key(int w) { return fmt::format("c{}", w); }

class ConcurrentTxnTest : public ::testing::TestWithParam<bool> {
 protected:
  bool unified() const { return GetParam(); }

  void open(bool create) {
    Options o(dir_.path() + "/db");
    o.unified_memtable = unified();
    o.unified_write_buffer_size = 16 << 10;
    o.flush_threads = 2;
    o.block_cache_bytes = 8 << 10;
    o.table_cache_capacity = 3;
    o.file_cache_capacity = 4;
    o.part_mover_interval = Duration::from_millis(5);
    o.tiers.push_back(TierDef{"cold", dir_.path() + "/cold", nullptr, false});
    auto db = DB::open(o);
    ASSERT_TRUE(db) << db.error().display();
    db_.emplace(std::move(*db));
    if (create) {
      ColumnFamilyConfig c;
      c.write_buffer_size = 8 << 10;
      c.l0_compaction_trigger = 2;
      c.level_size_multiplier = 2;
      c.value_log_threshold = 64;
      c.partition_rules = {{"a", "pa"}, {"b", "pb"}};
      c.tier_rules = {{"a", "cold", Duration{}}};
      std::vector<std::pair<std::string, ColumnFamilyConfig>> list = {{"f0", c}};
      if (unified()) list.emplace_back("f1", c);
      ASSERT_TRUE(db_->create_column_families(list));
    }
    cfs_.clear();
    cfs_.push_back(db_->get_column_family("f0"));
    if (unified()) cfs_.push_back(db_->get_column_family("f1"));
    for (const auto& cf : cfs_) ASSERT_TRUE(cf);
  }

  // In the unified layout accounts alternate between the two families, so that a transfer is
  // often a commit across families; the other layout commits within one family only.
  const ColumnFamilyRef& family_of(int account) const {
    return cfs_[static_cast<size_t>(account) % cfs_.size()];
  }

  void fund() {
    auto t = db_->begin();
    for (int i = 0; i < kAccounts; ++i) {
      ASSERT_TRUE(t.put(family_of(i), account_key(i), account_value(kStartBalance, "init", 100)));
    }
    ASSERT_TRUE(t.commit());
  }

  // Every account as `txn` sees it by a get each, or a description of what is wrong.
  std::string read_by_gets(Txn& txn, std::map<std::string, Account>& out) {
    for (int i = 0; i < kAccounts; ++i) {
      auto v = txn.get(family_of(i), account_key(i));
      if (!v) return fmt::format("get {}: {}", account_key(i), v.error().display());
      auto a = parse_account(*v);
      if (!a) return fmt::format("get {}: malformed value", account_key(i));
      out[account_key(i)] = *a;
    }
    return {};
  }

  // The accounts of every family through one iterator each, forward or backward.
  std::string read_by_scan(Txn& txn, bool backward, std::map<std::string, Account>& out) {
    for (const auto& cf : cfs_) {
      // The accounts only: the counters sort after them.
      auto it = txn.new_iterator_bounded(cf, Bound::included("a"), Bound::excluded("c"));
      std::string last;
      for (backward ? it.seek_to_last() : it.seek_to_first(); it.valid();
           backward ? it.prev() : it.next()) {
        const std::string k(it.key());
        if (!last.empty() && (backward ? k >= last : k <= last)) {
          return fmt::format("scan out of order: {} after {}", k, last);
        }
        last = k;
        auto a = parse_account(it.value());
        if (!a) return fmt::format("scan {}: malformed value", k);
        out[k] = *a;
      }
      if (auto s = it.status(); !s) return "scan: " + s.error().display();
    }
    return {};
  }

  static std::string check_total(const std::map<std::string, Account>& accounts,
                                 std::string_view how) {
    if (accounts.size() != static_cast<size_t>(kAccounts)) {
      return fmt::format("{}: {} accounts", how, accounts.size());
    }
    int64_t total = 0;
    for (const auto& [k, a] : accounts) total += a.balance;
    if (total != kAccounts * kStartBalance) return fmt::format("{}: total {}", how, total);
    return {};
  }

  static std::string same_accounts(const std::map<std::string, Account>& a,
                                   const std::map<std::string, Account>& b, std::string_view how) {
    for (const auto& [k, x] : a) {
      auto it = b.find(k);
      if (it == b.end()) return fmt::format("{}: {} missing", how, k);
      if (it->second.tag != x.tag || it->second.balance != x.balance) {
        return fmt::format("{}: {} is {}/{}, was {}/{}", how, k, it->second.balance, it->second.tag,
                           x.balance, x.tag);
      }
    }
    if (a.size() != b.size())
      return fmt::format("{}: {} accounts, was {}", how, b.size(), a.size());
    return {};
  }

  // One writer: transfers at levels 3, 4 and 7, retried on conflict, and a count of its own
  // commits; now and then a transaction of scratch writes that checks read-your-writes and is
  // dropped.
  std::string writer(int w, uint64_t seed, int64_t& committed) {
    std::mt19937_64 rng(seed);
    for (int n = 0; n < kTransfersPerWriter; ++n) {
      if (rng() % 8 == 0) {
        if (auto e = own_writes(w, rng); !e.empty()) return e;
      }
      for (int attempt = 0;; ++attempt) {
        static constexpr uint8_t kLevels[] = {3, 4, 7};
        const uint8_t level = kLevels[rng() % 3];
        auto txn = db_->begin_with_isolation(level);
        const int from = static_cast<int>(rng() % kAccounts);
        int to = static_cast<int>(rng() % (kAccounts - 1));
        if (to >= from) ++to;
        // Each key read, with its family and the value read at the snapshot ("" when absent).
        std::map<std::string, std::pair<ColumnFamilyRef, std::string>> seen;
        std::optional<Account> af, at;
        for (int i : {from, to}) {
          auto v = txn.get(family_of(i), account_key(i));
          if (!v)
            return fmt::format("writer {} get {}: {}", w, account_key(i), v.error().display());
          auto a = parse_account(*v);
          if (!a) return "malformed account";
          seen[account_key(i)] = {family_of(i), *v};
          (i == from ? af : at) = a;
        }
        const int64_t amount = static_cast<int64_t>(rng() % 50);
        const std::string tag = fmt::format("w{}.{}.{}", w, n, attempt);
        const size_t pad = 60 + rng() % 300;
        if (!txn.put(family_of(from), account_key(from),
                     account_value(af->balance - amount, tag, pad)) ||
            !txn.put(family_of(to), account_key(to),
                     account_value(at->balance + amount, tag, pad))) {
          return "buffer a transfer";
        }
        // The count lives beside the first account.
        const ColumnFamilyRef& home = family_of(from);
        {
          auto c = txn.get(home, counter_key(w));
          int64_t count = 0;
          seen[counter_key(w)] = {home, c ? *c : std::string()};
          if (c) {
            count = std::stoll(*c);
          } else if (c.error().kind() != TulmError::Kind::NotFound) {
            return "get counter: " + c.error().display();
          }
          if (!txn.put(home, counter_key(w), std::to_string(count + 1))) return "buffer counter";
        }
        auto s = txn.commit();
        if (s) {
          ++committed;
          break;
        }
        if (s.error().kind() != TulmError::Kind::Conflict) {
          return fmt::format("writer {} commit: {}", w, s.error().display());
        }
        // A conflict must name a key that a commit after the snapshot changed.
        if (auto e = conflict_is_real(s.error().display(), seen, w); !e.empty()) return e;
      }
    }
    return {};
  }

  // Every value written is new (a unique tag, or a count that only grows), so a key that a commit
  // after the snapshot wrote reads differently once that commit is visible. A commit at a level
  // that takes no lock may hold back the publication of later ones (this writer's own last commit
  // among them) for a while: the check waits until every number taken before it is visible.
  std::string conflict_is_real(
      const std::string& text,
      const std::map<std::string, std::pair<ColumnFamilyRef, std::string>>& seen, int w) {
    const uint64_t taken = db_->inner()->next_seq.load() - 1;
    while (db_->inner()->visible_seq.load() < taken) std::this_thread::yield();
    if (text.find("read-set changed") != std::string::npos) {
      for (const auto& [k, read] : seen) {
        if (current_value(read.first, k) != read.second) return {};
      }
      return fmt::format("writer {}: read set reported changed, but {} all read the same", w,
                         seen.size());
    }
    for (const auto& [k, read] : seen) {
      std::string bytes;
      for (size_t i = 0; i < k.size(); ++i) {
        bytes += fmt::format("{}{}", i ? ", " : "", static_cast<unsigned>(k[i]));
      }
      if (text.find("[" + bytes + "]") != std::string::npos) {
        if (current_value(read.first, k) == read.second) {
          return fmt::format("writer {}: conflict on {} which nobody changed: {}", w, k, text);
        }
        return {};
      }
    }
    return fmt::format("writer {}: conflict on a key it did not write: {}", w, text);
  }

  std::string current_value(const ColumnFamilyRef& cf, const std::string& key) {
    auto t = db_->begin_with_isolation(1);
    auto v = t.get(cf, key);
    return v ? *v : std::string();
  }

  // Puts, overwrites and deletes of keys of this writer alone, checked through get and through
  // bounded iterators in both directions and with seeks, then dropped.
  std::string own_writes(int w, std::mt19937_64& rng) {
    const ColumnFamilyRef& cf = cfs_[rng() % cfs_.size()];
    auto txn = db_->begin_with_isolation(static_cast<uint8_t>(rng() % 5));
    const std::string prefix = fmt::format("s{}-", w);
    std::map<std::string, std::optional<std::string>> own;
    for (int i = 0; i < 12; ++i) {
      const std::string k = fmt::format("{}{}", prefix, rng() % 6);
      if (rng() % 3 == 0) {
        if (!txn.del(cf, k)) return "buffer a delete";
        own[k] = std::nullopt;
      } else {
        const std::string v = fmt::format("{}:{}", i, std::string(rng() % 200, 'q'));
        if (!txn.put(cf, k, v)) return "buffer a put";
        own[k] = v;
      }
    }
    for (const auto& [k, v] : own) {
      auto got = txn.get(cf, k);
      if (v ? (!got || *got != *v) : static_cast<bool>(got)) {
        return fmt::format("own get {} wrong", k);
      }
    }
    std::vector<std::pair<std::string, std::string>> live;
    for (const auto& [k, v] : own) {
      if (v) live.emplace_back(k, *v);
    }
    auto it = txn.new_iterator_bounded(cf, Bound::included(prefix), Bound::excluded(prefix + "~"));
    std::vector<std::pair<std::string, std::string>> fwd, bwd;
    for (it.seek_to_first(); it.valid(); it.next()) fwd.emplace_back(it.key(), it.value());
    for (it.seek_to_last(); it.valid(); it.prev()) bwd.emplace(bwd.begin(), it.key(), it.value());
    if (fwd != live)
      return fmt::format("own scan forward: {} keys, expected {}", fwd.size(), live.size());
    if (bwd != live)
      return fmt::format("own scan backward: {} keys, expected {}", bwd.size(), live.size());
    for (const auto& [k, v] : own) {
      it.seek(k);
      auto want = std::lower_bound(live.begin(), live.end(), std::make_pair(k, std::string()));
      if (want == live.end() ? it.valid() : (!it.valid() || it.key() != want->first)) {
        return fmt::format("own seek {} wrong", k);
      }
    }
    return {};
  }

  // One reader: snapshots read every way, held while the tables churn, and read again.
  std::string reader(uint64_t seed, const std::atomic<bool>& stop) {
    std::mt19937_64 rng(seed);
    while (!stop.load()) {
      const uint8_t level = static_cast<uint8_t>(2 + rng() % 3);
      auto txn = db_->begin_with_isolation(level);
      std::map<std::string, Account> by_get, fwd, bwd, again;
      if (auto e = read_by_gets(txn, by_get); !e.empty()) return e;
      if (auto e = check_total(by_get, "gets"); !e.empty()) return e;
      if (auto e = check_pair(txn); !e.empty()) return e;
      if (auto e = check_duties(txn); !e.empty()) return e;
      // An iterator started now and finished after the tables have moved on.
      const ColumnFamilyRef& cf = cfs_[rng() % cfs_.size()];
      auto held = txn.new_iterator_bounded(cf, Bound::included("a"), Bound::excluded("c"));
      std::map<std::string, Account> held_seen;
      held.seek_to_first();
      for (int i = 0; i < 3 && held.valid(); ++i, held.next()) {
        held_seen[std::string(held.key())] = *parse_account(held.value());
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 3000));
      std::string last;
      for (; held.valid(); held.next()) {
        const std::string k(held.key());
        if (held_seen.contains(k)) return fmt::format("held iterator repeated {}", k);
        auto a = parse_account(held.value());
        if (!a) return "held iterator: malformed value";
        held_seen[k] = *a;
      }
      if (auto s = held.status(); !s) return "held iterator: " + s.error().display();
      if (auto e = read_by_scan(txn, false, fwd); !e.empty()) return e;
      if (auto e = read_by_scan(txn, true, bwd); !e.empty()) return e;
      if (auto e = same_accounts(by_get, fwd, "forward scan"); !e.empty()) return e;
      if (auto e = same_accounts(by_get, bwd, "backward scan"); !e.empty()) return e;
      for (const auto& [k, a] : held_seen) {
        auto it = by_get.find(k);
        if (it == by_get.end() || it->second.tag != a.tag) {
          return fmt::format("held iterator: {} differs from the snapshot's get", k);
        }
      }
      size_t in_family = 0;
      for (int i = 0; i < kAccounts; ++i) in_family += family_of(i) == cf;
      if (held_seen.size() != in_family) {
        return fmt::format("held iterator: {} accounts, expected {}", held_seen.size(), in_family);
      }
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
      if (auto e = read_by_gets(txn, again); !e.empty()) return e;
      if (auto e = same_accounts(by_get, again, "gets again"); !e.empty()) return e;
      if (auto e = check_pair(txn); !e.empty()) return e;
      // A batched read at read committed: one read sequence for all keys, so the total holds.
      auto rc = db_->begin_with_isolation(static_cast<uint8_t>(rng() % 2));
      std::map<std::string, Account> batch;
      for (const auto& f : cfs_) {
        std::vector<std::string> keys;
        for (int i = 0; i < kAccounts; ++i) {
          if (family_of(i) == f) keys.push_back(account_key(i));
        }
        const std::vector<std::string_view> views(keys.begin(), keys.end());
        std::vector<Result<std::string>> got;
        if (cfs_.size() == 1) {
          rc.get_many(f, views, got);
        } else {
          // Across families one batch per family is two read sequences: read them at a snapshot.
          txn.get_many(f, views, got);
        }
        for (size_t j = 0; j < keys.size(); ++j) {
          if (!got[j]) return fmt::format("get_many {}: {}", keys[j], got[j].error().display());
          batch[keys[j]] = *parse_account(*got[j]);
        }
      }
      if (auto e = check_total(batch, "get_many"); !e.empty()) return e;
    }
    return {};
  }

  // Commits at the levels that take no commit lock, whose numbers may be published out of order:
  // each writes one tag to both halves of a pair (in the unified layout one half in each family).
  std::string pair_writer(int p, const std::atomic<bool>& stop) {
    std::mt19937_64 rng(static_cast<uint64_t>(500 + p));
    for (int n = 0; !stop.load(); ++n) {
      auto txn = db_->begin_with_isolation(static_cast<uint8_t>(rng() % 3));
      const std::string v = account_value(n, fmt::format("p{}.{}", p, n), rng() % 200);
      if (!txn.put(cfs_.front(), "pair-x", v) || !txn.put(cfs_.back(), "pair-y", v)) {
        return "buffer a pair";
      }
      if (auto s = txn.commit(); !s) return "pair commit: " + s.error().display();
    }
    return {};
  }

  // Two duties, each on or off, never both off: a transaction turns one off only when it reads both
  // on, and turns one back on otherwise. Two such transactions from one snapshot that turn off
  // different duties write different keys, so only the level-4 check of what they read keeps the
  // rule (at level 3 both commit).
  std::string duty_writer(int d, const std::atomic<bool>& stop) {
    std::mt19937_64 rng(static_cast<uint64_t>(700 + d));
    const char* keys[2] = {"duty-0", "duty-1"};
    while (!stop.load()) {
      auto txn = db_->begin_with_isolation(4);
      bool on[2];
      for (int i = 0; i < 2; ++i) {
        auto v = txn.get(i == 0 ? cfs_.front() : cfs_.back(), keys[i]);
        if (!v && v.error().kind() != TulmError::Kind::NotFound) {
          return "duty get: " + v.error().display();
        }
        on[i] = !v || *v == "on";
      }
      const int pick = static_cast<int>(rng() % 2);
      const int flip = on[0] && on[1] ? pick : (on[0] ? 1 : 0);
      const std::string to = on[0] && on[1] ? "off" : "on";
      if (!txn.put(flip == 0 ? cfs_.front() : cfs_.back(), keys[flip], to)) return "buffer a duty";
      auto s = txn.commit();
      if (!s && s.error().kind() != TulmError::Kind::Conflict) {
        return "duty commit: " + s.error().display();
      }
    }
    return {};
  }

  std::string check_duties(Txn& txn) {
    int off = 0;
    for (int i = 0; i < 2; ++i) {
      auto v = txn.get(i == 0 ? cfs_.front() : cfs_.back(), i == 0 ? "duty-0" : "duty-1");
      off += v && *v == "off";
    }
    if (off == 2) return fmt::format("both duties off at snapshot {}", txn.read_seq());
    return {};
  }

  // Both halves of the pair carry one tag at every snapshot, by get and by iterators.
  std::string check_pair(Txn& txn) {
    std::string got[2];
    const char* keys[2] = {"pair-x", "pair-y"};
    for (int i = 0; i < 2; ++i) {
      const ColumnFamilyRef& cf = i == 0 ? cfs_.front() : cfs_.back();
      auto v = txn.get(cf, keys[i]);
      if (v) {
        got[i] = *v;
      } else if (v.error().kind() != TulmError::Kind::NotFound) {
        return "pair get: " + v.error().display();
      }
      auto it = txn.new_iterator_bounded(cf, Bound::included("pair-"), Bound::excluded("pair."));
      for (int dir = 0; dir < 2; ++dir) {
        dir == 0 ? it.seek(keys[i]) : it.seek_for_prev(keys[i]);
        const bool here = it.valid() && it.key() == keys[i];
        if (here != !got[i].empty() || (here && it.value() != got[i])) {
          return fmt::format("pair {}: the iterator and get disagree", keys[i]);
        }
      }
    }
    if (got[0] != got[1]) {
      return fmt::format("pair halves differ at snapshot {}: {} / {}", txn.read_seq(),
                         got[0].substr(0, 20), got[1].substr(0, 20));
    }
    return {};
  }

  // Flushes and compactions beside the background workers' own, until `stop`.
  void churn(const std::atomic<bool>& stop, std::string& failure) {
    std::mt19937_64 rng(99);
    while (!stop.load()) {
      const ColumnFamilyRef& cf = cfs_[rng() % cfs_.size()];
      if (rng() % 2) {
        if (unified()) {
          db_->inner()->unified->rotate(true);
        } else {
          cf->rotate_memtable(true);
        }
      } else if (auto c = compaction::run(*db_->inner(), cf); !c) {
        failure = "compaction: " + c.error().display();
        return;
      } else if (auto m = db_->inner()->run_part_mover(); !m) {
        failure = "part mover: " + m.error().display();
        return;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(300 + rng() % 700));
    }
  }

  common::TempDir dir_{"concurrent-txn"};
  std::optional<DB> db_;
  std::vector<ColumnFamilyRef> cfs_;
};

TEST_P(ConcurrentTxnTest, SnapshotIsolationHoldsWhileTablesChurn) {
  open(true);
  fund();
  std::vector<int64_t> committed(kWriters, 0);
  for (int round = 0; round < kRounds; ++round) {
    std::atomic<bool> stop{false};
    std::vector<std::string> failures(kWriters + kReaders + kPairWriters + kDutyWriters + 1);
    std::vector<std::thread> writers, others;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        failures[static_cast<size_t>(w)] =
            writer(w, static_cast<uint64_t>(round * 100 + w), committed[static_cast<size_t>(w)]);
      });
    }
    for (int r = 0; r < kReaders; ++r) {
      others.emplace_back([&, r] {
        failures[static_cast<size_t>(kWriters + r)] =
            reader(static_cast<uint64_t>(1000 + round * 100 + r), stop);
      });
    }
    for (int p = 0; p < kPairWriters; ++p) {
      others.emplace_back([&, p] {
        failures[static_cast<size_t>(kWriters + kReaders + p)] = pair_writer(p, stop);
      });
    }
    for (int d = 0; d < kDutyWriters; ++d) {
      others.emplace_back([&, d] {
        failures[static_cast<size_t>(kWriters + kReaders + kPairWriters + d)] =
            duty_writer(d, stop);
      });
    }
    others.emplace_back([&] { churn(stop, failures.back()); });
    for (auto& t : writers) t.join();
    stop = true;
    for (auto& t : others) t.join();
    for (const auto& f : failures) ASSERT_TRUE(f.empty()) << "round " << round << ": " << f;

    // The state after the round, then again after a reopen.
    for (int pass = 0; pass < 2; ++pass) {
      auto txn = db_->begin();
      std::map<std::string, Account> accounts;
      auto e = read_by_gets(txn, accounts);
      ASSERT_TRUE(e.empty()) << e;
      e = check_total(accounts, "after the round");
      ASSERT_TRUE(e.empty()) << e;
      for (int w = 0; w < kWriters; ++w) {
        int64_t sum = 0;
        for (const auto& cf : cfs_) {
          auto c = txn.get(cf, counter_key(w));
          if (c) sum += std::stoll(*c);
        }
        // In the unified layout a writer's count lives in whichever family a transfer began.
        EXPECT_EQ(sum, committed[static_cast<size_t>(w)]) << "writer " << w;
      }
      if (pass == 0) {
        ASSERT_TRUE(db_->close());
        db_.reset();
        open(false);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, ConcurrentTxnTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Unified" : "PerFamily"; });

}  // namespace
}  // namespace kelvarin::tulmdb
