// Durability failures injected through the file-operations seam: the database poisons itself,
// refuses writes with the first failure's reason, and keeps serving reads; what a restart finds
// matches what the commits were told.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "common/temp_dir.h"
#include "tulmdb/db/db.h"
#include "tulmdb/db/db_inner.h"
#include "tulmdb/db/testutil/one_family.h"
#include "tulmdb/db/txn.h"
#include "tulmdb/unified/unified_store.h"
#include "tulmdb/wal/log_chain.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::tulmdb {
namespace {

constexpr std::string_view kPoisoned = "poisoned (fail-stop after durability failure): ";

Status commit_one(DB& db, const ColumnFamilyRef& cf, std::string_view k, std::string_view v) {
  auto t = db.begin();
  if (auto r = t.put(cf, k, v); !r) return r;
  return t.commit();
}

struct FaultCase {
  const char* name;
  bool unified;
  SyncMode mode;
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {
 protected:
  Options options() const {
    Options o(dir_.path());
    o.unified_memtable = GetParam().unified;
    o.unified_sync_mode = GetParam().mode;
    o.flush_threads = 1;
    return o;
  }
  ColumnFamilyConfig config() const {
    ColumnFamilyConfig c;
    c.sync_mode = GetParam().mode;
    return c;
  }
  const char* log_part() const { return GetParam().unified ? "unified-wal-" : "/wal-"; }

  common::TempDir dir_{"fault"};
  std::shared_ptr<FaultFileOps> ops_ = std::make_shared<FaultFileOps>();
};

// A failed sync of a Full-mode log: the commit fails, the database poisons, reads go on, and the
// failed commit does not come back after a restart.
// Only Full-mode commits wait for the sync of their frame.
class FullModeFaultTest : public FaultTest {};

TEST_P(FullModeFaultTest, FailedLogSyncPoisonsAndTheFailedCommitStaysGone) {
  {
    auto db = DB::open(options(), ops_);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", config()}}))[0];
    ASSERT_TRUE(commit_one(*db, cf, "before", "1"));
    ops_->fail_syncs(log_part(), 1);
    auto failed = commit_one(*db, cf, "failed", "2");
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), TulmError::Kind::Io);
    auto refused = commit_one(*db, cf, "after", "3");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), TulmError::Kind::Poisoned);
    EXPECT_TRUE(refused.error().display().starts_with(std::string(kPoisoned) +
                                                      "wal group-commit fsync failed: "))
        << refused.error().display();
    auto reader = db->begin();
    EXPECT_EQ(reader.get(cf, "before").value_or("?"), "1");
    EXPECT_FALSE(reader.get(cf, "failed"));
    ASSERT_TRUE(db->close());
  }
  auto db = DB::open(options());
  ASSERT_TRUE(db) << db.error().display();
  auto reader = db->begin();
  auto cf = db->get_column_family("a");
  EXPECT_EQ(reader.get(cf, "before").value_or("?"), "1");
  EXPECT_EQ(reader.get(cf, "failed").error().kind(), TulmError::Kind::NotFound);
  EXPECT_FALSE(reader.get(cf, "after"));
}

// A power loss just before a sync of a log (a commit's, a prepared log's or a retired log's), at
// points before and after rotations, with the unsynced in-place writes undone or torn: every
// acknowledged commit is there after a restart, and the first refused one is not.
TEST_P(FullModeFaultTest, PowerLossBeforeALogSyncKeepsEveryAcknowledgedCommit) {
  using Lost = FaultFileOps::LostOverwrite;
  for (Lost lost : {Lost::Undo, Lost::Tear}) {
    for (int nth : {1, 20, 70}) {
      SCOPED_TRACE(fmt::format("{} at sync {}", lost == Lost::Undo ? "undone" : "torn", nth));
      common::TempDir dir("fault-power");
      Options o = options();
      o.path = dir.path();
      o.unified_write_buffer_size = 48 << 10;
      ColumnFamilyConfig c = config();
      c.write_buffer_size = 16 << 10;
      auto ops = std::make_shared<FaultFileOps>();
      const std::string value(1000, 'v');
      uint64_t acked = 0;
      {
        auto db = DB::open(o, ops);
        ASSERT_TRUE(db) << db.error().display();
        auto cf = (*db->create_column_families({{"a", c}}))[0];
        ops->crash_at_sync(log_part(), nth, lost);
        while (acked < 400 && commit_one(*db, cf, fmt::format("k{:04}", acked), value)) ++acked;
        ASSERT_LT(acked, 400u) << "the power never went";
        (void)db->close();
      }
      auto db = DB::open(o);
      ASSERT_TRUE(db) << db.error().display();
      auto reader = db->begin();
      auto cf = db->get_column_family("a");
      for (uint64_t i = 0; i < acked; ++i) {
        ASSERT_EQ(reader.get(cf, fmt::format("k{:04}", i)).value_or("?"), value) << i;
      }
      EXPECT_FALSE(reader.get(cf, fmt::format("k{:04}", acked)));
    }
  }
}

// A failed write leaves no torn frame for later frames to sit behind: the commits after it are
// found again after a restart.
TEST_P(FaultTest, FailedLogWriteLeavesLaterCommitsReplayable) {
  {
    auto db = DB::open(options(), ops_);
    ASSERT_TRUE(db);
    auto cf = (*db->create_column_families({{"a", config()}}))[0];
    ASSERT_TRUE(commit_one(*db, cf, "before", "1"));
    ops_->fail_writes(log_part(), 1);
    auto failed = commit_one(*db, cf, "failed", "2");
    ASSERT_FALSE(failed);
    auto after = commit_one(*db, cf, "after", "3");
    if (!after) {
      // The log could not be cut back: then the database must have stopped taking commits.
      EXPECT_EQ(after.error().kind(), TulmError::Kind::Poisoned);
    }
    // Leave without close: the restart must find everything in the logs.
    std::filesystem::copy(dir_.path(), dir_.path() + "-copy",
                          std::filesystem::copy_options::recursive);
    const bool after_ok = static_cast<bool>(after);
    db->close();
    Options o = options();
    o.path = dir_.path() + "-copy";
    auto re = DB::open(o);
    ASSERT_TRUE(re) << re.error().display();
    auto reader = re->begin();
    auto rcf = re->get_column_family("a");
    EXPECT_EQ(reader.get(rcf, "before").value_or("?"), "1");
    EXPECT_FALSE(reader.get(rcf, "failed"));
    if (after_ok) {
      EXPECT_EQ(reader.get(rcf, "after").value_or("?"), "3");
    }
  }
  std::filesystem::remove_all(dir_.path() + "-copy");
}

// A flush that cannot write its table poisons the database; the memtable's contents stay readable
// and close still returns.
TEST_P(FaultTest, FailedFlushPoisonsAndReadsGoOn) {
  auto db = DB::open(options(), ops_);
  ASSERT_TRUE(db);
  auto cf = (*db->create_column_families({{"a", config()}}))[0];
  ASSERT_TRUE(commit_one(*db, cf, "k", "v"));
  ops_->fail_writes(".klog", -1);
  testutil::flush_and_wait(*db, cf, GetParam().unified);
  auto refused = commit_one(*db, cf, "k2", "v");
  ASSERT_FALSE(refused);
  const std::string reason =
      GetParam().unified ? "unified flush failed: " : "background flush failed: ";
  EXPECT_TRUE(refused.error().display().starts_with(std::string(kPoisoned) + reason))
      << refused.error().display();
  auto reader = db->begin();
  EXPECT_EQ(reader.get(cf, "k").value_or("?"), "v");
  ops_->clear_faults();
  EXPECT_TRUE(db->close());
}

TEST_P(FaultTest, FailedManifestWritePoisons) {
  auto db = DB::open(options(), ops_);
  ASSERT_TRUE(db);
  ops_->fail_syncs("MANIFEST", 1);
  auto r = db->create_column_families({{"a", config()}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
  auto cf = db->get_column_family("a");
  ASSERT_TRUE(cf);
  auto refused = commit_one(*db, cf, "k", "v");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(
      refused.error().display().starts_with(std::string(kPoisoned) + "manifest persist failed: "))
      << refused.error().display();
}

// Close reports a failed final MANIFEST write (once: the database is closed all the same), and the
// logs it kept bring every commit back at the next open.
TEST_P(FaultTest, CloseReportsAFailedManifestWrite) {
  {
    auto db = DB::open(options(), ops_);
    ASSERT_TRUE(db);
    auto cf = (*db->create_column_families({{"a", config()}}))[0];
    ASSERT_TRUE(commit_one(*db, cf, "k", "v"));
    ops_->fail_syncs("MANIFEST", -1);
    auto closed = db->close();
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().kind(), TulmError::Kind::Io);
    EXPECT_TRUE(db->close());
    ops_->clear_faults();
  }
  auto db = DB::open(options(), ops_);
  ASSERT_TRUE(db) << db.error().display();
  auto cf = db->get_column_family("a");
  ASSERT_TRUE(cf);
  EXPECT_EQ(db->begin().get(cf, "k").value_or("?"), "v");
  EXPECT_TRUE(db->close());
}

// Close reports a flush it could not finish: the commits it was to put into tables rest on the logs
// alone, and where the logs cannot be synced either a power loss takes them. Only what Full mode
// synced at its commit is sure to come back.
TEST_P(FaultTest, CloseReportsAFlushItCouldNotFinish) {
  {
    auto db = DB::open(options(), ops_);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", config()}}))[0];
    ASSERT_TRUE(commit_one(*db, cf, "k", "v"));
    ops_->fail_writes(".klog", -1);
    ops_->fail_syncs(log_part(), -1);
    auto closed = db->close();
    ASSERT_FALSE(closed) << "a close whose flush failed was reported as a clean one";
    EXPECT_EQ(closed.error().kind(), TulmError::Kind::Poisoned);
    EXPECT_NE(closed.error().display().find("flush failed"), std::string::npos)
        << closed.error().display();
    EXPECT_TRUE(db->close());
    ops_->crash();
  }
  auto db = DB::open(options());
  ASSERT_TRUE(db) << db.error().display();
  auto cf = db->get_column_family("a");
  ASSERT_TRUE(cf);
  if (GetParam().mode == SyncMode::Full) {
    EXPECT_EQ(db->begin().get(cf, "k").value_or("?"), "v");
  }
  EXPECT_TRUE(db->close());
}

// After a log sync failed, a later sync of the same file may succeed without the bytes the failed
// one was to write ever reaching the disk (the system can drop the pages it could not write): an
// explicit sync of the log in a database poisoned that way must fail, not vouch for the commits
// before it. Which of the log syncs failed (the interval thread's, or the explicit one itself)
// makes no difference.
TEST(SyncWalFault, AnExplicitSyncAfterAFailedLogSyncFails) {
  struct Case {
    const char* name;
    bool interval_thread_fails;
  };
  for (const Case& c : {Case{"interval sync failed", true}, Case{"own sync failed", false}}) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("fault-sync");
    auto ops = std::make_shared<FaultFileOps>();
    Options o(dir.path());
    o.unified_memtable = true;
    o.unified_sync_mode = SyncMode::Interval;
    o.unified_sync_interval = Duration::from_millis(c.interval_thread_fails ? 1 : 3600'000);
    auto db = DB::open(o, ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", {}}}))[0];
    ops->fail_syncs("unified-wal-", 1);
    ASSERT_TRUE(commit_one(*db, cf, "k", "v"));
    if (c.interval_thread_fails) {
      while (!db->inner()->poison->is_poisoned()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      ASSERT_EQ(ops->failed_syncs(), 1u);
    } else {
      ASSERT_FALSE(db->sync_wal());
    }
    auto synced = db->sync_wal();
    ASSERT_FALSE(synced) << "a sync after a failed one vouched for the commits before it";
    EXPECT_EQ(synced.error().kind(), TulmError::Kind::Poisoned);
    EXPECT_NE(synced.error().display().find("fsync failed"), std::string::npos)
        << synced.error().display();
  }
}

// The real file system, except that while armed, the sync of a MANIFEST's directory that follows
// its rename into place fails (EIO), on the thread that renamed it.
class ManifestDirSyncOps final : public ForwardingFileOps {
 public:
  void arm(bool on) {
    std::lock_guard lock(mu_);
    armed_ = on;
    pending_.reset();
  }
  Status rename(const std::string& from, const std::string& to) override {
    auto r = ForwardingFileOps::rename(from, to);
    std::lock_guard lock(mu_);
    if (r && armed_ && to.ends_with("/MANIFEST")) {
      pending_ = Pending{parent_dir(to), std::this_thread::get_id()};
    }
    return r;
  }
  Status sync_dir(const std::string& dir) override {
    {
      std::lock_guard lock(mu_);
      if (pending_ && pending_->dir == dir && pending_->thread == std::this_thread::get_id()) {
        pending_.reset();
        return fail(TulmError::io_errno(EIO, dir));
      }
    }
    return ForwardingFileOps::sync_dir(dir);
  }

 private:
  struct Pending {
    std::string dir;
    std::thread::id thread;
  };
  std::mutex mu_;
  bool armed_ = false;
  std::optional<Pending> pending_;
};

// Whether a log of the database at `dir` still holds a record whose key ends in `key`.
bool logs_hold(const std::string& dir, bool unified, std::string_view key) {
  const std::string log_dir = unified ? dir : dir + "/cf-a";
  const LogKind kind = unified ? LogKind::Unified : LogKind::ColumnFamily;
  auto numbers = list_log_numbers(log_dir, kind, posix_file_ops());
  if (!numbers) return false;
  bool found = false;
  for (uint64_t n : *numbers) {
    auto replayed = Wal::replay(log_file_path(log_dir, kind, n), [&](const ReplayedFrame& f) {
      for (const auto& r : f.records) found |= std::string_view(r.key).ends_with(key);
    });
    if (!replayed) return false;
  }
  return found;
}

// A MANIFEST whose directory could not be synced may be lost at a power loss, its rename with it,
// and the old one come back: the flush that wrote it fails and keeps the logs it would have made
// redundant, and close reports the failure. The next open finds every commit.
TEST_P(FaultTest, FailedManifestDirectorySyncFailsTheFlushAndKeepsItsLogs) {
  auto ops = std::make_shared<ManifestDirSyncOps>();
  {
    auto db = DB::open(options(), ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", config()}}))[0];
    ASSERT_TRUE(commit_one(*db, cf, "kept-in-the-log", "v"));
    ops->arm(true);
    auto closed = db->close();
    ASSERT_FALSE(closed) << "a MANIFEST not known to be durable was taken as written";
    EXPECT_EQ(closed.error().kind(), TulmError::Kind::Io);
    ops->arm(false);
  }
  EXPECT_TRUE(logs_hold(dir_.path(), GetParam().unified, "kept-in-the-log"));
  auto db = DB::open(options());
  ASSERT_TRUE(db) << db.error().display();
  auto cf = db->get_column_family("a");
  ASSERT_TRUE(cf);
  EXPECT_EQ(db->begin().get(cf, "kept-in-the-log").value_or("?"), "v");
  EXPECT_TRUE(db->close());
}

// File operations whose syncs of the files matching a part of their path wait until released.
class HeldSyncOps final : public ForwardingFileOps {
 public:
  void hold(std::string part) {
    std::lock_guard lock(mu_);
    part_ = std::move(part);
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      part_.clear();
    }
    cv_.notify_all();
  }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override {
    auto f = ForwardingFileOps::open_write(path, mode);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(new File(std::move(*f), *this));
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, HeldSyncOps& ops)
        : ForwardingWritableFile(std::move(f)), ops_(ops) {}
    Status sync_data() override {
      ops_.wait_while_held(path());
      return ForwardingWritableFile::sync_data();
    }

   private:
    HeldSyncOps& ops_;
  };

  void wait_while_held(const std::string& path) {
    std::unique_lock lock(mu_);
    if (part_.empty() || path.find(part_) == std::string::npos) return;
    cv_.wait(lock, [&] { return part_.empty(); });
  }

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::string part_;
};

// A rotation does not wait for the log it retires to reach the disk: commits go on into the new
// log while every sync of the old one would be held up, and every commit is there after a
// restart.
TEST_P(FaultTest, CommitsGoOnWhileTheRetiredLogCannotSync) {
  auto ops = std::make_shared<HeldSyncOps>();
  {
    auto db = DB::open(options(), ops);
    ASSERT_TRUE(db) << db.error().display();
    auto cf = (*db->create_column_families({{"a", config()}}))[0];
    ASSERT_TRUE(commit_one(*db, cf, "before", "1"));
    ops->hold("wal-0.log");
    if (GetParam().unified) {
      db->inner()->unified->rotate(true);
    } else {
      cf->rotate_memtable(true);
    }
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(commit_one(*db, cf, fmt::format("after{}", i), "2"));
    auto reader = db->begin();
    EXPECT_EQ(reader.get(cf, "before").value_or("?"), "1");
    EXPECT_EQ(reader.get(cf, "after19").value_or("?"), "2");
    ops->release();
    testutil::wait_flushed(*db);
    ASSERT_TRUE(db->close());
  }
  auto db = DB::open(options());
  ASSERT_TRUE(db) << db.error().display();
  auto cf = db->get_column_family("a");
  auto reader = db->begin();
  EXPECT_EQ(reader.get(cf, "before").value_or("?"), "1");
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(reader.get(cf, fmt::format("after{}", i)).value_or("?"), "2") << i;
  }
}

// File operations whose renames onto a MANIFEST wait, once held, until released; `reached` says
// that one is waiting.
class HeldManifestOps final : public ForwardingFileOps {
 public:
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void wait_reached() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reached_; });
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (to.find("MANIFEST") != std::string::npos) {
      std::unique_lock lock(mu_);
      if (held_) {
        reached_ = true;
        cv_.notify_all();
        cv_.wait(lock, [&] { return !held_; });
      }
    }
    return ForwardingFileOps::rename(from, to);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool reached_ = false;
};

// A new family is found by name only once the MANIFEST that records it is written: a commit to it
// before then could be acknowledged and, at a crash, lost with the family the disk never knew.
TEST_P(FaultTest, NewFamilyIsFoundByNameOnlyOnceTheManifestRecordsIt) {
  auto ops = std::make_shared<HeldManifestOps>();
  auto db = DB::open(options(), ops);
  ASSERT_TRUE(db) << db.error().display();
  ASSERT_TRUE(db->create_column_families({{"a", config()}}));
  ops->hold();
  Result<std::vector<ColumnFamilyRef>> made = std::vector<ColumnFamilyRef>{};
  std::thread creator([&] { made = db->create_column_families({{"late", config()}}); });
  ops->wait_reached();
  EXPECT_EQ(db->get_column_family("late"), nullptr);
  EXPECT_NE(db->get_column_family("a"), nullptr);
  // Its name is taken all the same: a second creation is refused rather than made twice.
  EXPECT_FALSE(db->create_column_families({{"late", config()}}));
  ops->release();
  creator.join();
  ASSERT_TRUE(made) << made.error().display();
  const ColumnFamilyRef late = db->get_column_family("late");
  ASSERT_NE(late, nullptr);
  EXPECT_EQ(late, (*made)[0]);
  ASSERT_TRUE(commit_one(*db, late, "k", "v"));
  ASSERT_TRUE(db->close());
  auto again = DB::open(options());
  ASSERT_TRUE(again) << again.error().display();
  auto cf = again->get_column_family("late");
  ASSERT_NE(cf, nullptr);
  EXPECT_EQ(again->begin().get(cf, "k").value_or("?"), "v");
}

INSTANTIATE_TEST_SUITE_P(Layouts, FaultTest,
                         ::testing::Values(FaultCase{"PerFamilyFull", false, SyncMode::Full},
                                           FaultCase{"PerFamilyNone", false, SyncMode::None},
                                           FaultCase{"UnifiedFull", true, SyncMode::Full},
                                           FaultCase{"UnifiedNone", true, SyncMode::None}),
                         [](const auto& info) { return info.param.name; });
INSTANTIATE_TEST_SUITE_P(Layouts, FullModeFaultTest,
                         ::testing::Values(FaultCase{"PerFamilyFull", false, SyncMode::Full},
                                           FaultCase{"UnifiedFull", true, SyncMode::Full}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace kelvarin::tulmdb
