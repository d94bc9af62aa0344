// Seeded random histories (commits of puts and deletes, flushes, compactions, family creations,
// reopens, snapshots and iterators held across all of them) with a file-system failure injected
// at a random point (now and then a second one): a failed or short write, a failed sync, rename,
// directory sync or open, once or for good, of the logs, the tables, the MANIFEST or any file.
// After the failure the database must report it (the operation fails, or the database poisons
// and refuses commits from then on), keep answering reads as its acknowledged commits say, and
// after a close or a power loss reopen as exactly a prefix of its acknowledged commits that holds
// every one known to be durable: in Full mode every acknowledged commit, in the other modes those
// before the last flush or sync that succeeded, and after a close that reported success all of
// them. A commit that was reported failed never comes back.
//
// KELVARIN_FAULT_HISTORY_SEEDS (seeds per case) and KELVARIN_FAULT_HISTORY_STEPS make the run
// longer; KELVARIN_FAULT_HISTORY_SEED=<n> replays one seed.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "tulmdb/compaction/runner.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/model.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/unified/unified_store.h"

namespace kelvarin::tulmdb {
namespace {

using testutil::env_number;
using View = std::map<std::string, std::string>;

constexpr int kKeys = 32;

struct HistoryCase {
  const char* name;
  bool unified;
  SyncMode mode;
};

// One acknowledged commit: the family and key of each write, and its value (none: a delete).
struct Write {
  size_t fam;
  std::string key;
  std::optional<std::string> value;
};
using Commit = std::vector<Write>;

enum class FaultKind { Write, ShortWrite, Sync, Rename, DirSync, Open };

std::string show(const View& v) {
  std::string out = "{";
  for (const auto& [k, val] : v) out += fmt::format("{}={} ", k, val);
  return out + "}";
}

class History {
 public:
  History(const HistoryCase& c, uint64_t seed, std::string dir)
      : case_(c),
        seed_(seed),
        dir_(std::move(dir)),
        rng_(seed * 0x9e3779b97f4a7c15ull + c.unified) {
    write_buffer_ = 1024u << pick(3);
  }

  ~History() {
    held_.clear();
    db_.reset();
  }

  // Empty on success, else what went wrong and where.
  std::string run(int steps) {
    if (auto e = open(); !e.empty()) return where("open") + e;
    for (const char* name : {"f0", "f1"}) {
      if (auto e = create(name); !e.empty()) return where("create") + e;
    }
    // Mostly one failure, sometimes a second one later.
    std::vector<int> arm_at = {static_cast<int>(pick(static_cast<uint64_t>(steps) / 2 + 1))};
    if (pick(3) == 0) arm_at.push_back(arm_at[0] + static_cast<int>(pick(steps / 2 + 1)));
    for (step_ = 0; step_ < steps; ++step_) {
      if (std::find(arm_at.begin(), arm_at.end(), step_) != arm_at.end()) arm();
      if (auto e = one_step(); !e.empty()) return where(op_) + e;
    }
    op_ = "close and reopen";
    const uint64_t injected = ops_->injected();
    const bool was_poisoned = poisoned();
    if (auto e = reopen(); !e.empty()) return where(op_) + e;
    if (std::getenv("KELVARIN_FAULT_HISTORY_TRACE") != nullptr) {
      fmt::print(stderr, "{}injected {} poisoned {} refused {} acked {} close {}\n", where("end"),
                 injected, was_poisoned, failed_commits_, acked_.size(), closed_ok_);
    }
    // The database goes on taking commits.
    const std::vector<size_t> fams = usable();
    auto t = db_->begin();
    if (auto s = t.put(cfs_[fams[0]], "after", "reopen"); !s) return s.error().display();
    if (auto s = t.commit(); !s)
      return where("end") + "commit after reopen: " + s.error().display();
    return {};
  }

 private:
  uint64_t pick(uint64_t n) { return rng_() % n; }
  std::string random_key() { return fmt::format("k{:02}", pick(kKeys)); }

  std::string where(std::string_view op) const {
    return fmt::format("seed {} ({}, buffer {}, fault {}) step {} [{}]: ", seed_, case_.name,
                       write_buffer_, fault_, step_, op);
  }

  Options options() const {
    Options o(dir_);
    o.unified_memtable = case_.unified;
    o.unified_sync_mode = case_.mode;
    o.unified_sync_interval = Duration::from_millis(2);
    o.unified_write_buffer_size = write_buffer_ * 2;
    o.flush_threads = 2;
    o.block_cache_bytes = 64 << 10;
    return o;
  }

  ColumnFamilyConfig family_config() const {
    ColumnFamilyConfig c;
    c.write_buffer_size = write_buffer_;
    c.sync_mode = case_.mode;
    c.sync_interval = Duration::from_millis(2);
    c.l0_compaction_trigger = 2;
    c.level_size_multiplier = 2;
    c.value_log_threshold = 48;
    return c;
  }

  bool poisoned() const { return db_->inner()->poison->is_poisoned(); }

  void wait_for_flushes() const {
    while (db_->inner()->pending_flushes->load() != 0) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  }

  std::string open() {
    auto db = DB::open(options(), ops_);
    if (!db) return "open: " + db.error().display();
    db_.emplace(std::move(*db));
    cfs_.clear();
    for (const auto& name : names_) cfs_.push_back(db_->get_column_family(name));
    return {};
  }

  // One injected failure, of a kind, a file and a count the seed picks.
  void arm() {
    static constexpr const char* kParts[] = {"wal-", ".klog", ".vlog", "MANIFEST", ""};
    const auto kind = static_cast<FaultKind>(pick(6));
    const int count = pick(3) == 0 ? -1 : 1;
    // Often not the next matching call: a later one, inside a flush or a compaction at work.
    const int skip = pick(2) == 0 ? 0 : static_cast<int>(pick(12));
    std::string part = kParts[pick(5)];
    switch (kind) {
      case FaultKind::Write:
        ops_->fail_writes(part, count, skip);
        break;
      case FaultKind::ShortWrite:
        ops_->short_writes(part, count, skip);
        break;
      case FaultKind::Sync:
        ops_->fail_syncs(part, count, skip);
        break;
      case FaultKind::Rename:
        part = pick(2) == 0 ? "MANIFEST" : "";
        ops_->fail_renames(part, count, skip);
        break;
      case FaultKind::DirSync:
        part = pick(2) == 0 ? "cf-" : "";
        ops_->fail_dir_syncs(part, count, skip);
        break;
      case FaultKind::Open:
        ops_->fail_opens(part, count, skip);
        break;
    }
    static constexpr const char* kKinds[] = {"write",  "short write", "sync",
                                             "rename", "dir sync",    "open"};
    fault_ += fmt::format("; {} of '{}' x{} after {} at step {}", kKinds[static_cast<int>(kind)],
                          part, count, skip, step_);
  }

  std::string one_step() {
    const uint64_t r = pick(100);
    if (r < 50) {
      op_ = "commit";
      return commit();
    }
    if (r < 60) {
      op_ = "flush";
      return flush();
    }
    if (r < 67) {
      op_ = "compact";
      // A failed compaction leaves its inputs in place; the reads below tell.
      const ColumnFamilyRef& cf = cfs_[pick(cfs_.size())];
      if (cf) (void)compaction::run(*db_->inner(), cf);
      return check_latest();
    }
    if (r < 71) {
      op_ = "create family";
      return create(fmt::format("f{}", names_.size()));
    }
    if (r < 78) {
      op_ = "hold";
      return hold();
    }
    if (r < 88) {
      op_ = "check held";
      return check_held();
    }
    if (r < 92) {
      op_ = "release held";
      if (!held_.empty()) held_.erase(held_.begin() + static_cast<long>(pick(held_.size())));
      return {};
    }
    if (r < 95 && case_.unified) {
      op_ = "sync";
      if (db_->sync_wal()) durable_.assign(durable_.size(), acked_.size());
      return {};
    }
    if (r < 97) {
      op_ = "reopen";
      return reopen();
    }
    op_ = "read latest";
    return check_latest();
  }

  // ---- the model

  // The newest value of every key of family `fam` after the first `n` acknowledged commits.
  View view(size_t fam, size_t n) const {
    View out;
    for (size_t i = 0; i < n; ++i) {
      for (const auto& w : acked_[i]) {
        if (w.fam != fam) continue;
        if (w.value) {
          out[w.key] = *w.value;
        } else {
          out.erase(w.key);
        }
      }
    }
    return out;
  }

  std::string scan(Iterator& it, View& got) const {
    for (it.seek_to_first(); it.valid(); it.next()) got.emplace(it.key(), it.value());
    if (!it.status()) return "scan: " + it.status().error().display();
    return {};
  }

  // ---- operations

  std::string create(const std::string& name) {
    // A poisoned database may still create a family (its MANIFEST write is what decides): the
    // family must then be there after the reopen, and every commit to it is refused.
    auto made = db_->create_column_families({{name, family_config()}});
    names_.push_back(name);
    if (made) {
      cfs_.push_back((*made)[0]);
      created_.push_back(true);
    } else {
      // Whether the MANIFEST that records it reached the disk is unknown; it is never used.
      cfs_.push_back(nullptr);
      created_.push_back(false);
    }
    durable_.push_back(acked_.size());
    return {};
  }

  // The families writes may go to.
  std::vector<size_t> usable() const {
    std::vector<size_t> out;
    for (size_t f = 0; f < cfs_.size(); ++f) {
      if (cfs_[f]) out.push_back(f);
    }
    return out;
  }

  std::string commit() {
    const std::vector<size_t> fams = usable();
    const size_t home = fams[pick(fams.size())];
    auto txn = db_->begin();
    Commit c;
    const int n = 1 + static_cast<int>(pick(4));
    for (int i = 0; i < n; ++i) {
      size_t fam = home;
      if (case_.unified && pick(3) == 0) fam = fams[pick(fams.size())];
      Write w{fam, random_key(), std::nullopt};
      Status s;
      if (pick(5) == 0) {
        s = txn.del(cfs_[fam], w.key);
      } else {
        w.value = fmt::format("v{}-", ++counter_);
        w.value->append(pick(3) == 0 ? 60 : pick(12), 'x');
        s = txn.put(cfs_[fam], w.key, *w.value);
      }
      if (!s) return "buffer a write: " + s.error().display();
      c.push_back(std::move(w));
    }
    const bool was_poisoned = poisoned();
    auto done = txn.commit();
    if (!done) {
      ++failed_commits_;
      for (const auto& w : c) {
        if (w.value) refused_.push_back(*w.value);
      }
      return check_latest();
    }
    if (was_poisoned) return "a commit was acknowledged by a poisoned database";
    acked_.push_back(std::move(c));
    if (case_.mode == SyncMode::Full) {
      for (size_t f = 0; f < durable_.size(); ++f) durable_[f] = acked_.size();
    }
    return check_latest();
  }

  std::string flush() {
    std::vector<size_t> fams;
    if (case_.unified) {
      db_->inner()->unified->rotate(true);
      fams = usable();
    } else {
      const std::vector<size_t> all = usable();
      const size_t fam = all[pick(all.size())];
      cfs_[fam]->rotate_memtable(true);
      fams = {fam};
    }
    wait_for_flushes();
    // Only a flush that went through makes the commits before it durable.
    if (poisoned()) return check_latest();
    bool pending = case_.unified && db_->inner()->unified->immutable_count() != 0;
    for (size_t f : fams) pending |= cfs_[f]->immutable_count() != 0;
    if (!pending) {
      for (size_t f : fams) durable_[f] = acked_.size();
    }
    return check_latest();
  }

  // A read transaction (at a snapshot) and an iterator of it, both kept across later steps.
  struct Held {
    std::unique_ptr<Txn> txn;
    size_t fam;
    size_t cut;  // acknowledged commits it sees
    std::optional<Iterator> it;
  };

  std::string hold() {
    if (held_.size() >= 4) return {};
    const std::vector<size_t> fams = usable();
    Held h;
    h.txn = std::make_unique<Txn>(db_->begin_with_isolation(2 + pick(3)));
    h.fam = fams[pick(fams.size())];
    h.cut = acked_.size();
    h.it.emplace(h.txn->new_iterator(cfs_[h.fam]));
    held_.push_back(std::move(h));
    return {};
  }

  std::string check_held() {
    if (held_.empty()) return {};
    Held& h = held_[pick(held_.size())];
    const View expect = view(h.fam, h.cut);
    View got;
    if (auto e = scan(*h.it, got); !e.empty()) return "held iterator " + e;
    if (got != expect) {
      return fmt::format("held iterator of family {} at commit {}: database {} model {}", h.fam,
                         h.cut, show(got), show(expect));
    }
    for (int i = 0; i < 4; ++i) {
      const std::string k = random_key();
      auto r = h.txn->get(cfs_[h.fam], k);
      auto want = expect.find(k);
      if (want == expect.end() ? r.has_value() || r.error().kind() != TulmError::Kind::NotFound
                               : !r || *r != want->second) {
        return fmt::format("held get {} of family {}: {}", k, h.fam, r ? *r : r.error().display());
      }
    }
    return {};
  }

  std::string check_latest() {
    const std::vector<size_t> fams = usable();
    const size_t fam = fams[pick(fams.size())];
    auto txn = db_->begin_with_isolation(1);
    auto it = txn.new_iterator(cfs_[fam]);
    View got;
    if (auto e = scan(it, got); !e.empty()) return e;
    const View expect = view(fam, acked_.size());
    if (got != expect) {
      return fmt::format("family {}: database {} model {}", fam, show(got), show(expect));
    }
    return {};
  }

  // ---- a close (or a power loss) and the state the next open finds; the model keeps the
  // commits the database kept

  std::string reopen() {
    held_.clear();
    ops_->clear_faults();
    const bool crash = pick(2) == 0;
    auto closed = db_->close();
    if (closed) {
      // A close that succeeds stands for every acknowledged commit, poisoned database or not: it
      // has put them all into recorded tables.
      durable_.assign(durable_.size(), acked_.size());
    }
    closed_ok_ = closed.has_value();
    if (crash) {
      ops_->crash(pick(2) == 0, pick(2) == 0 ? FaultFileOps::LostOverwrite::Undo
                                             : FaultFileOps::LostOverwrite::Tear);
    }
    cfs_.clear();
    db_.reset();
    ops_ = std::make_shared<FaultFileOps>();
    if (pick(4) == 0) {
      // An open that meets a failure of its own: it may fail, and then the next one must not.
      arm();
      const std::string e = open();
      ops_->clear_faults();
      if (!e.empty()) db_.reset();
    }
    if (!db_) {
      if (auto e = open(); !e.empty()) return e;
    }
    for (size_t f = 0; f < names_.size(); ++f) {
      if (created_[f] && !cfs_[f]) return fmt::format("family {} is gone", names_[f]);
    }
    std::vector<View> got(names_.size());
    auto txn = db_->begin_with_isolation(1);
    for (size_t f = 0; f < names_.size(); ++f) {
      if (!cfs_[f]) continue;
      auto it = txn.new_iterator(cfs_[f]);
      if (auto e = scan(it, got[f]); !e.empty()) return e;
      if (!created_[f] && !got[f].empty()) {
        return fmt::format("family {}, whose creation failed, holds {}", names_[f], show(got[f]));
      }
    }
    for (const auto& refused : refused_) {
      for (const auto& v : got) {
        for (const auto& [k, val] : v) {
          if (val == refused) return fmt::format("the refused write {}={} came back", k, val);
        }
      }
    }
    // The unified layout keeps one prefix of all commits; the per-family layout one per family,
    // each family's commits having their own log.
    const size_t groups = case_.unified ? 1 : names_.size();
    std::vector<size_t> kept(groups, 0);
    for (size_t g = 0; g < groups; ++g) {
      auto matches = [&](size_t n) {
        for (size_t f = 0; f < names_.size(); ++f) {
          if (!created_[f] || (!case_.unified && f != g)) continue;
          if (view(f, n) != got[f]) return false;
        }
        return true;
      };
      size_t from = acked_.size();
      for (size_t f = 0; f < names_.size(); ++f) {
        if (case_.unified || f == g) from = std::min(from, durable_[f]);
      }
      bool found = false;
      for (size_t n = from; n <= acked_.size() && !found; ++n) {
        found = matches(n);
        if (found) kept[g] = n;
      }
      if (!found) {
        std::string want;
        for (size_t f = 0; f < names_.size(); ++f) {
          if (!created_[f] || (!case_.unified && f != g)) continue;
          want += fmt::format(" family {}: database {} model {}", names_[f], show(got[f]),
                              show(view(f, acked_.size())));
        }
        return fmt::format(
            "{} close, {}: no prefix from the {} durable of {} acknowledged commits ({} "
            "refused) matches:{}",
            closed_ok_ ? "after a successful" : "after a failed", crash ? "power lost" : "no crash",
            from, acked_.size(), failed_commits_, want);
      }
    }
    // The model keeps what the database kept (per family in the per-family layout, whose
    // commits write one family each), and a family whose creation failed but which is there is
    // now a family like any other.
    std::vector<Commit> still;
    for (size_t i = 0; i < acked_.size(); ++i) {
      if (i < kept[case_.unified ? 0 : acked_[i].front().fam])
        still.push_back(std::move(acked_[i]));
    }
    acked_ = std::move(still);
    for (size_t f = 0; f < names_.size(); ++f) created_[f] = cfs_[f] != nullptr;
    durable_.assign(durable_.size(), acked_.size());
    return {};
  }

  HistoryCase case_;
  uint64_t seed_;
  std::string dir_;
  std::mt19937_64 rng_;
  uint64_t write_buffer_ = 1024;
  std::shared_ptr<FaultFileOps> ops_ = std::make_shared<FaultFileOps>();
  std::optional<DB> db_;
  std::vector<std::string> names_;
  std::vector<bool> created_;
  std::vector<ColumnFamilyRef> cfs_;
  std::vector<Held> held_;
  std::vector<Commit> acked_;
  // Per family: how many of the acknowledged commits are known to be durable.
  std::vector<size_t> durable_;
  std::vector<std::string> refused_;
  size_t failed_commits_ = 0;
  bool closed_ok_ = false;
  uint64_t counter_ = 0;
  int step_ = 0;
  const char* op_ = "";
  std::string fault_;
};

class FaultHistoryTest : public ::testing::TestWithParam<HistoryCase> {};

TEST_P(FaultHistoryTest, EveryInjectedFailureLeavesAPrefixOfTheAcknowledgedCommits) {
  const int steps = static_cast<int>(env_number("KELVARIN_FAULT_HISTORY_STEPS", 80));
  std::vector<uint64_t> seeds;
  if (const char* one = std::getenv("KELVARIN_FAULT_HISTORY_SEED")) {
    seeds.push_back(std::strtoull(one, nullptr, 10));
  } else {
    const uint64_t n = env_number("KELVARIN_FAULT_HISTORY_SEEDS", 8);
    for (uint64_t s = 1; s <= n; ++s) seeds.push_back(s);
  }
  for (uint64_t seed : seeds) {
    common::TempDir dir("fault-history");
    History h(GetParam(), seed, dir.path() + "/db");
    const std::string failure = h.run(steps);
    ASSERT_TRUE(failure.empty()) << failure;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Layouts, FaultHistoryTest,
    ::testing::Values(HistoryCase{"PerFamilyFull", false, SyncMode::Full},
                      HistoryCase{"PerFamilyNone", false, SyncMode::None},
                      HistoryCase{"PerFamilyInterval", false, SyncMode::Interval},
                      HistoryCase{"UnifiedFull", true, SyncMode::Full},
                      HistoryCase{"UnifiedNone", true, SyncMode::None},
                      HistoryCase{"UnifiedInterval", true, SyncMode::Interval}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvarin::tulmdb
