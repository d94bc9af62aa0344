#include "tulmdb/storage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <sstream>
#include <thread>

#include "common/temp_dir.h"
#include "common/testutil/file_bytes.h"
#include "tulmdb/cache/file_cache.h"
#include "tulmdb/config.h"
#include "tulmdb/testutil/held_syncs.h"

namespace kelvarin::tulmdb {
namespace {

using common::testutil::read_file;
using common::testutil::write_file;

bool is_dir(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

class StorageTest : public testing::Test {
 protected:
  common::TempDir dir_{"storage"};
  std::shared_ptr<FaultFileOps> ops_ = std::make_shared<FaultFileOps>();
  std::shared_ptr<FileCache> cache_ = std::make_shared<FileCache>(8, ops_);
  LocalStorage storage_{cache_, true, ops_};

  std::string path(std::string_view name) const { return dir_.sub(name); }

  void create_with(const std::string& p, std::string_view data) {
    auto w = storage_.create(p);
    ASSERT_TRUE(w.has_value()) << w.error().display();
    ASSERT_TRUE((*w)->write(data).has_value());
    ASSERT_TRUE((*w)->finish().has_value());
  }
};

TEST_F(StorageTest, CreateMakesParentsAndTruncates) {
  std::string p = path("a/b/c.klog");
  create_with(p, "first contents");
  EXPECT_TRUE(is_dir(path("a")));
  EXPECT_TRUE(is_dir(path("a/b")));
  EXPECT_EQ(read_file(p), "first contents");
  create_with(p, "2nd");
  EXPECT_EQ(read_file(p), "2nd");
  // finish synced the file and then its directory.
  EXPECT_GE(ops_->syncs(), 4u);
}

TEST_F(StorageTest, WriterAfterFinishRefuses) {
  auto w = storage_.create(path("x"));
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->finish().has_value());
  EXPECT_FALSE((*w)->write("more").has_value());
  EXPECT_FALSE((*w)->finish().has_value());
}

// A file is durable only with its directory entry: a failed sync of either fails the finish.
TEST_F(StorageTest, FinishReportsAFailedFileSyncAndAFailedDirectorySync) {
  struct Case {
    const char* file;
    bool dir;  // the directory's sync fails, else the file's
  };
  for (const Case& c : {Case{"t1.klog", false}, Case{"t2.klog", true}}) {
    SCOPED_TRACE(c.file);
    if (c.dir) {
      ops_->fail_dir_syncs(dir_.path());
    } else {
      ops_->fail_syncs(c.file);
    }
    auto w = storage_.create(path(c.file));
    ASSERT_TRUE(w.has_value());
    ASSERT_TRUE((*w)->write("abc").has_value());
    auto r = (*w)->finish();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
    EXPECT_NE(r.error().display().find("injected sync failure"), std::string::npos);
    EXPECT_FALSE((*w)->write("more").has_value());
  }
  EXPECT_EQ(ops_->failed_syncs(), 2u);
  auto w = storage_.create(path("t3.klog"));
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE((*w)->finish().has_value());
}

// Fails the syncs of one directory, named exactly (the fault rules match any path containing the
// text, which would take its subdirectories along).
class FailSyncOfOneDirectory final : public ForwardingFileOps {
 public:
  explicit FailSyncOfOneDirectory(std::string dir) : dir_(std::move(dir)) {}
  Status sync_dir(const std::string& dir) override {
    if (dir == dir_) return fail(TulmError::io_errno(EIO, dir));
    synced_.push_back(dir);
    return ForwardingFileOps::sync_dir(dir);
  }
  const std::vector<std::string>& synced() const { return synced_; }

 private:
  std::string dir_;
  std::vector<std::string> synced_;
};

// A new directory is durable only once its parent is synced: every directory a storage creates,
// for a file or on its own, is, and a failed sync of any of those parents fails the call.
TEST_F(StorageTest, NewDirectoriesAreSyncedIntoTheirParents) {
  struct Case {
    const char* failing;  // the parent whose sync fails, under the test's directory
    bool file;            // through create, else ensure_dir
  };
  const Case cases[] = {{"", true}, {"n", true}, {"", false}, {"n", false}};
  int round = 0;
  for (const Case& c : cases) {
    const std::string top = path(fmt::format("r{}", round++));
    const std::string failing = c.failing[0] == '\0' ? top : top + "/" + c.failing;
    SCOPED_TRACE(failing + (c.file ? " create" : " ensure_dir"));
    auto ops = std::make_shared<FailSyncOfOneDirectory>(failing);
    LocalStorage storage(cache_, true, ops);
    ASSERT_TRUE(storage.ensure_dir(top));  // the directory itself exists; below it is new
    const std::string leaf = top + "/n/m";
    Status r;
    if (c.file) {
      auto w = storage.create(leaf + "/t.klog");
      if (!w) r = fail(std::move(w.error()));
    } else {
      r = storage.ensure_dir(leaf);
    }
    ASSERT_FALSE(r) << "a new directory not known to be durable";
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
  }
  // Without a failure: each new directory's parent, outermost first.
  const std::string top = path("ok");
  auto ops = std::make_shared<FailSyncOfOneDirectory>("");
  LocalStorage storage(cache_, true, ops);
  ASSERT_TRUE(storage.ensure_dir(top + "/n/m"));
  EXPECT_EQ(ops->synced(), (std::vector<std::string>{dir_.path(), top, top + "/n"}));
  EXPECT_TRUE(storage.ensure_dir(top + "/n/m"));
  EXPECT_EQ(ops->synced().size(), 3u) << "nothing new, nothing synced";
}

TEST_F(StorageTest, RemoveIsIdempotentAndListReportsMissingDirectories) {
  create_with(path("d/one"), "1");
  create_with(path("d/two"), "2");
  auto names = storage_.list(path("d"));
  ASSERT_TRUE(names.has_value());
  std::sort(names->begin(), names->end());
  EXPECT_EQ(*names, (std::vector<std::string>{"one", "two"}));
  EXPECT_TRUE(storage_.remove(path("d/one")).has_value());
  EXPECT_TRUE(storage_.remove(path("d/one")).has_value());
  auto missing = storage_.list(path("nope"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), TulmError::Kind::Io);
  // Removing a directory that is not empty is a real failure, not "already gone".
  EXPECT_FALSE(storage_.remove(path("d")).has_value());
}

TEST_F(StorageTest, RenameReplacesTheTarget) {
  create_with(path("from"), "new");
  create_with(path("to"), "old");
  ASSERT_TRUE(storage_.rename(path("from"), path("to")).has_value());
  EXPECT_EQ(read_file(path("to")), "new");
  EXPECT_FALSE(ops_->exists(path("from")));
}

TEST_F(StorageTest, ReadsArePositionalAndExact) {
  create_with(path("f"), "0123456789");
  auto h = storage_.open_read(path("f"));
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ((*h)->size(), 10u);
  char buf[4];
  ASSERT_TRUE((*h)->read_exact_at(3, buf, 4).has_value());
  EXPECT_EQ(std::string_view(buf, 4), "3456");
  auto past = (*h)->read_exact_at(8, buf, 4);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().io_error().kind, IoError::Kind::UnexpectedEof);

  auto missing = storage_.open_read(path("absent"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is_io_not_found());
  EXPECT_FALSE(cache_->contains(path("absent")));
}

// A table reader keeps its handles for its whole life: neither eviction from the file cache nor
// the file's deletion by a compaction may break it, and it never needs to reopen by name.
TEST_F(StorageTest, HandlesOutliveReleaseEvictionAndUnlink) {
  create_with(path("t.klog"), "table bytes");
  auto h = storage_.open_read(path("t.klog"));
  ASSERT_TRUE(h.has_value());
  EXPECT_TRUE(cache_->contains(path("t.klog")));

  storage_.release(path("t.klog"));
  EXPECT_FALSE(cache_->contains(path("t.klog")));
  for (int i = 0; i < 20; ++i) {  // push far past the cache's capacity of 8
    create_with(path(fmt::format("other{}", i)), "x");
    ASSERT_TRUE(storage_.open_read(path(fmt::format("other{}", i))).has_value());
  }
  ASSERT_TRUE(storage_.remove(path("t.klog")).has_value());

  char buf[5];
  ASSERT_TRUE((*h)->read_exact_at(6, buf, 5).has_value());
  EXPECT_EQ(std::string_view(buf, 5), "bytes");
  EXPECT_EQ((*h)->size(), 11u);
  // The name is gone; only the held descriptor still reads.
  EXPECT_TRUE(storage_.open_read(path("t.klog")).error().is_io_not_found());
}

TEST_F(StorageTest, ReleaseMakesTheNextOpenUseAFreshDescriptor) {
  create_with(path("r"), "v1");
  auto h1 = storage_.open_read(path("r"));
  ASSERT_TRUE(h1.has_value());
  // Replace the file under the same name: the cached descriptor still sees the old inode.
  create_with(path("r.tmp"), "v2!");
  ASSERT_TRUE(storage_.rename(path("r.tmp"), path("r")).has_value());
  auto cached = storage_.open_read(path("r"));
  EXPECT_EQ((*cached)->size(), 2u);
  storage_.release(path("r"));
  auto fresh = storage_.open_read(path("r"));
  EXPECT_EQ((*fresh)->size(), 3u);
  EXPECT_EQ((*h1)->size(), 2u);
}

TEST_F(StorageTest, DebugForm) {
  EXPECT_EQ(storage_.debug(), "LocalStorage { mmap: true }");
  EXPECT_TRUE(storage_.supports_mmap());
  EXPECT_EQ(LocalStorage(cache_, false).debug(), "LocalStorage { mmap: false }");
}

TEST_F(StorageTest, TierRegistryFromOptions) {
  Options o(dir_.path());
  o.tiers.push_back({"ssd", path("ignored"), nullptr, false});
  o.tiers.push_back({"cold", path("tiers/cold"), nullptr, false});
  auto custom = std::make_shared<LocalStorage>(cache_, true);
  o.tiers.push_back({"archive", path("tiers/archive"), custom, false});
  auto reg = TierRegistry::from_options(o, cache_);
  ASSERT_TRUE(reg.has_value()) << reg.error().display();
  EXPECT_EQ(reg->root(), dir_.path());
  EXPECT_TRUE(reg->default_storage()->supports_mmap());
  ASSERT_EQ(reg->entries().size(), 2u);
  EXPECT_EQ(reg->find("ssd"), nullptr);
  EXPECT_FALSE(is_dir(path("ignored")));
  ASSERT_NE(reg->find("cold"), nullptr);
  EXPECT_FALSE(reg->find("cold")->storage->supports_mmap());
  EXPECT_TRUE(is_dir(path("tiers/cold")));
  EXPECT_EQ(reg->find("archive")->storage, custom);
  EXPECT_EQ(reg->find("Cold"), nullptr);
}

// Tiers over one local directory, the database's own included, however the path is spelt: each
// would take the other's tables for misplaced copies.
TEST_F(StorageTest, TiersSharingADirectoryAreRefused) {
  ASSERT_EQ(::symlink(path("tiers/a").c_str(), path("link").c_str()), 0);
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> tiers;  // (name, root)
    std::string error;                                       // empty: accepted
  };
  const Case cases[] = {
      {"distinct roots", {{"a", path("tiers/a")}, {"b", path("tiers/b")}}, ""},
      {"same root",
       {{"a", path("tiers/a")}, {"b", path("tiers/a")}},
       "tiers \"a\" and \"b\" share the directory " + path("tiers/a")},
      {"another spelling",
       {{"a", path("tiers/a")}, {"b", path("tiers/../tiers/a/")}},
       "tiers \"a\" and \"b\" share the directory " + path("tiers/../tiers/a/")},
      {"a symbolic link",
       {{"a", path("tiers/a")}, {"b", path("link")}},
       "tiers \"a\" and \"b\" share the directory " + path("link")},
      {"the database directory",
       {{"cold", dir_.path()}},
       "tiers \"ssd\" and \"cold\" share the directory " + dir_.path()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Options o(dir_.path());
    for (const auto& [name, root] : c.tiers) o.tiers.push_back({name, root, nullptr, false});
    auto reg = TierRegistry::from_options(o, cache_);
    if (c.error.empty()) {
      EXPECT_TRUE(reg.has_value()) << reg.error().display();
    } else {
      ASSERT_FALSE(reg.has_value());
      EXPECT_EQ(reg.error().display(), "invalid arguments: " + c.error);
    }
  }
}

TEST_F(StorageTest, TierRootThatCannotBeCreatedFailsTheRegistry) {
  write_file(path("plainfile"), "x");
  Options o(dir_.path());
  o.tiers.push_back({"cold", path("plainfile/sub"), nullptr, false});
  auto reg = TierRegistry::from_options(o, cache_);
  ASSERT_FALSE(reg.has_value());
  EXPECT_EQ(reg.error().kind(), TulmError::Kind::Io);
}

TEST_F(StorageTest, ParentDir) {
  EXPECT_EQ(parent_dir("a/b/c"), "a/b");
  EXPECT_EQ(parent_dir("c"), "");
  EXPECT_EQ(parent_dir("/c"), "/");
  EXPECT_EQ(parent_dir("a/b/"), "a");
}

// The fault-injecting file operations: failures on demand and a simulated power loss.
TEST_F(StorageTest, FaultOpsFailWritesAndSyncsOnDemand) {
  auto f = ops_->open_write(path("wal.log"), WriteMode::Append);
  ASSERT_TRUE(f.has_value());
  ops_->fail_writes("wal.log");
  EXPECT_FALSE((*f)->append("lost").has_value());
  EXPECT_TRUE((*f)->append("kept").has_value());
  ops_->fail_syncs("wal", -1);
  EXPECT_FALSE((*f)->sync_data().has_value());
  EXPECT_FALSE((*f)->sync().has_value());
  EXPECT_EQ(ops_->failed_syncs(), 2u);
  ops_->clear_faults();
  EXPECT_TRUE((*f)->sync_data().has_value());
  EXPECT_EQ(read_file(path("wal.log")), "kept");
}

TEST_F(StorageTest, FaultOpsCrashDropsUnsyncedBytes) {
  write_file(path("old.log"), "durable-before;");
  auto a = ops_->open_write(path("old.log"), WriteMode::Append);
  auto b = ops_->open_write(path("new.log"), WriteMode::Truncate);
  auto c = ops_->open_write(path("never.log"), WriteMode::Truncate);
  ASSERT_TRUE(a && b && c);
  ASSERT_TRUE((*a)->append("synced;").has_value());
  ASSERT_TRUE((*a)->sync_data().has_value());
  ASSERT_TRUE((*a)->append("unsynced").has_value());
  ASSERT_TRUE((*b)->append("frame1").has_value());
  ASSERT_TRUE((*b)->sync().has_value());
  ASSERT_TRUE((*b)->append("frame2").has_value());
  ASSERT_TRUE((*c)->append("nothing durable").has_value());
  ASSERT_TRUE(ops_->sync_dir(dir_.path()).has_value());

  ops_->crash();
  EXPECT_EQ(read_file(path("old.log")), "durable-before;synced;");
  EXPECT_EQ(read_file(path("new.log")), "frame1");
  EXPECT_EQ(read_file(path("never.log")), "");
  // Writers from before the crash are dead.
  EXPECT_FALSE((*a)->append("x").has_value());
  EXPECT_FALSE((*b)->sync().has_value());
}

// Positional writes: over existing bytes, past the end (the gap reads as zeros), and appends
// going on from the new end.
TEST_F(StorageTest, WritesInPlaceAndPastTheEnd) {
  auto f = posix_file_ops()->open_write(path("w.log"), WriteMode::Truncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->append("abcdef").has_value());
  ASSERT_TRUE((*f)->write_at(2, "XY").has_value());
  EXPECT_EQ((*f)->size(), 6u);
  ASSERT_TRUE((*f)->write_at(8, "Z").has_value());
  EXPECT_EQ((*f)->size(), 9u);
  ASSERT_TRUE((*f)->append("!").has_value());
  ASSERT_TRUE((*f)->close().has_value());
  EXPECT_EQ(read_file(path("w.log")), std::string("abXYef\0\0Z!", 10));
  // Reopened to append: writes go to the end, in place ones where they are told.
  auto g = posix_file_ops()->open_write(path("w.log"), WriteMode::Append);
  ASSERT_TRUE(g.has_value());
  ASSERT_TRUE((*g)->write_at(0, "A").has_value());
  ASSERT_TRUE((*g)->append("+").has_value());
  ASSERT_TRUE((*g)->close().has_value());
  EXPECT_EQ(read_file(path("w.log")), std::string("AbXYef\0\0Z!+", 11));
}

// A directory under /dev/shm (tmpfs), removed with everything in it after; empty path when there
// is no such file system.
class ShmDir {
 public:
  ShmDir() {
    std::string tmpl = "/dev/shm/kelvarin-storage-XXXXXX";
    if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
  }
  ~ShmDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The file layers a test of the POSIX file's bytes runs on: the file itself, and a layer over it
// (the fault-injecting one), which must leave the same bytes.
struct Layer {
  const char* name;
  std::shared_ptr<FileOps> ops;
};
std::vector<Layer> file_layers() {
  return {{"posix", posix_file_ops()}, {"file layer", std::make_shared<FaultFileOps>()}};
}

// The test's directory, and one on tmpfs where the machine has it, since file systems differ
// in whether they take direct writes.
std::vector<std::string> file_dirs(const common::TempDir& dir, const ShmDir& shm) {
  std::vector<std::string> dirs = {dir.path()};
  if (!shm.path().empty()) dirs.push_back(shm.path());
  return dirs;
}

// Durable in-place writes: the POSIX file writes them as the aligned blocks that cover them
// where the file system takes direct writes, and as a buffered write and a sync elsewhere; a file
// layer over it (here the fault-injecting one) always takes the write and the sync. Every script
// must leave the bytes a plain model of the file says, on each layer and in each directory, so
// that the two ways give the same file byte for byte.
TEST_F(StorageTest, DurableWritesLeaveTheBytesOfAWriteAndASync) {
  enum class Op { Durable, Buffered, Sync, ZerosTo, Fill, Truncate, Reopen };
  struct Step {
    Op op;
    uint64_t offset = 0;  // Durable, Buffered; the length for ZerosTo, Fill and Truncate
    size_t len = 0;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"frames packed into one block",
       {{Op::ZerosTo, 16384},
        {Op::Sync},
        {Op::Durable, 0, 180},
        {Op::Durable, 180, 180},
        {Op::Durable, 360, 180}}},
      {"frames across block boundaries",
       {{Op::ZerosTo, 16384},
        {Op::Sync},
        {Op::Durable, 0, 4000},
        {Op::Durable, 4000, 200},
        {Op::Durable, 4200, 100},
        {Op::Durable, 4300, 9000}}},
      {"a frame ending at the file's end, then one past it",
       {{Op::ZerosTo, 8192}, {Op::Sync}, {Op::Durable, 8000, 192}, {Op::Durable, 8192, 300}}},
      {"buffered writes before and inside the tail block",
       {{Op::ZerosTo, 16384},
        {Op::Sync},
        {Op::Durable, 0, 100},
        {Op::Buffered, 100, 50},
        {Op::Durable, 150, 100},
        {Op::Durable, 250, 100},
        {Op::Buffered, 4200, 10},
        {Op::Sync},
        {Op::Durable, 4100, 50},
        {Op::Durable, 4150, 20}}},
      {"cut back and written again",
       {{Op::ZerosTo, 8192},
        {Op::Sync},
        {Op::Durable, 0, 300},
        {Op::Truncate, 150},
        {Op::ZerosTo, 8192},
        {Op::Sync},
        {Op::Durable, 150, 200},
        {Op::Truncate, 4096},
        {Op::ZerosTo, 12288},
        {Op::Sync},
        {Op::Durable, 4000, 300}}},
      {"a frame starting mid-block after a reopen",
       {{Op::ZerosTo, 16384},
        {Op::Sync},
        {Op::Durable, 0, 300},
        {Op::Reopen},
        {Op::Durable, 300, 100},
        {Op::Durable, 400, 4000}}},
      {"bytes around the write that are not zeros",
       {{Op::Fill, 12288}, {Op::Sync}, {Op::Durable, 10, 20}, {Op::Durable, 4090, 20}}},
  };

  ShmDir shm;
  const std::vector<std::string> dirs = file_dirs(dir_, shm);
  const std::vector<Layer> layers = file_layers();

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string first_bytes;
    for (const auto& d : dirs) {
      for (const auto& layer : layers) {
        SCOPED_TRACE(fmt::format("{} in {}", layer.name, d));
        const std::string p = d + "/durable.log";
        auto f = layer.ops->open_write(p, WriteMode::Truncate);
        ASSERT_TRUE(f.has_value());
        std::string model;
        char next = 'a';
        auto put = [&](uint64_t at, std::string_view bytes) {
          if (model.size() < at + bytes.size()) model.resize(at + bytes.size(), '\0');
          model.replace(at, bytes.size(), bytes);
        };
        for (const auto& step : c.steps) {
          std::string data(step.len, '\0');
          for (auto& ch : data) ch = next = next == 'y' ? 'a' : static_cast<char>(next + 1);
          switch (step.op) {
            case Op::Durable:
              ASSERT_TRUE((*f)->write_durable_at(step.offset, data).has_value());
              put(step.offset, data);
              break;
            case Op::Buffered:
              ASSERT_TRUE((*f)->write_at(step.offset, data).has_value());
              put(step.offset, data);
              break;
            case Op::Sync:
              ASSERT_TRUE((*f)->sync_data().has_value());
              break;
            case Op::ZerosTo:
            case Op::Fill: {
              const std::string more(step.offset - model.size(), step.op == Op::Fill ? 'z' : '\0');
              ASSERT_TRUE((*f)->append(more).has_value());
              model += more;
              break;
            }
            case Op::Truncate:
              ASSERT_TRUE((*f)->truncate(step.offset).has_value());
              model.resize(step.offset);
              break;
            case Op::Reopen:
              ASSERT_TRUE((*f)->close().has_value());
              f = layer.ops->open_write(p, WriteMode::Append);
              ASSERT_TRUE(f.has_value());
              break;
          }
          EXPECT_EQ((*f)->size(), model.size());
        }
        ASSERT_TRUE((*f)->close().has_value());
        const std::string bytes = read_file(p);
        EXPECT_TRUE(bytes == model)
            << "file of " << bytes.size() << " bytes, model of " << model.size();
        if (first_bytes.empty()) first_bytes = bytes;
        EXPECT_TRUE(bytes == first_bytes);
        ASSERT_EQ(::unlink(p.c_str()), 0);
      }
    }
  }
}

// The default durable write is the file's own write and sync: a failure of either is reported,
// and says which of them failed.
TEST_F(StorageTest, DurableWriteThroughAFileLayerReportsWhichHalfFailed) {
  struct Case {
    const char* name;
    bool fail_write;
    bool want_sync_failed;
  };
  for (const Case& c : {Case{"write", true, false}, Case{"sync", false, true}}) {
    SCOPED_TRACE(c.name);
    auto ops = std::make_shared<FaultFileOps>();
    auto f = ops->open_write(path("fails.log"), WriteMode::Truncate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->append(std::string(8192, '\0')).has_value());
    ASSERT_TRUE((*f)->sync_data().has_value());
    if (c.fail_write) {
      ops->fail_writes("fails.log");
    } else {
      ops->fail_syncs("fails.log");
    }
    bool sync_failed = !c.want_sync_failed;
    auto r = (*f)->write_durable_at(100, "frame", &sync_failed);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), TulmError::Kind::Io);
    EXPECT_EQ(sync_failed, c.want_sync_failed);
    ASSERT_TRUE((*f)->close().has_value());
  }
}

// A power loss undoes writes over durable bytes that no sync covered, whole or torn, newest
// first, and keeps every write a sync covered.
TEST_F(StorageTest, FaultOpsCrashUndoesUnsyncedWritesOverDurableBytes) {
  struct Case {
    FaultFileOps::LostOverwrite lost;
    const char* after;
  };
  // Durable: "0123456789abcdef" then "--" appended in the same sync. Unsynced afterwards: "WXYZ"
  // at 2, "PQ" at 4 (over the first), "stuv" at 14 (half over the durable end, half past it), and
  // "tail" appended.
  const Case cases[] = {
      {FaultFileOps::LostOverwrite::Undo, "0123456789abcdef--"},
      // Each write leaves its first half: W X of the first, P of the second, s t of the third.
      {FaultFileOps::LostOverwrite::Tear, "01WXP56789abcdst--"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.after);
    auto ops = std::make_shared<FaultFileOps>();
    const std::string p = path("inplace.log");
    auto f = ops->open_write(p, WriteMode::Truncate);
    ASSERT_TRUE(f.has_value());
    ASSERT_TRUE((*f)->append("0123456789abcdef").has_value());
    ASSERT_TRUE((*f)->append("--").has_value());
    ASSERT_TRUE((*f)->sync_data().has_value());
    ASSERT_TRUE((*f)->write_at(2, "WXYZ").has_value());
    ASSERT_TRUE((*f)->write_at(4, "PQ").has_value());
    ASSERT_TRUE((*f)->write_at(14, "stuv").has_value());
    ASSERT_TRUE((*f)->append("tail").has_value());
    ops->crash(false, c.lost);
    EXPECT_EQ(read_file(p), c.after);
  }
  // What a sync covered stays; a later cut below the durable length is never undone.
  auto ops = std::make_shared<FaultFileOps>();
  const std::string p = path("synced.log");
  auto f = ops->open_write(p, WriteMode::Truncate);
  ASSERT_TRUE(f.has_value());
  ASSERT_TRUE((*f)->append(std::string(8, '\0')).has_value());
  ASSERT_TRUE((*f)->sync_data().has_value());
  ASSERT_TRUE((*f)->write_at(0, "kept").has_value());
  ASSERT_TRUE((*f)->sync_data().has_value());
  ASSERT_TRUE((*f)->write_at(4, "gone").has_value());
  ASSERT_TRUE((*f)->truncate(6).has_value());
  ASSERT_TRUE((*f)->write_at(6, "++").has_value());
  ops->crash();
  EXPECT_EQ(read_file(p), std::string("kept\0\0", 6));
}

// A sync made from another thread while the file's writer goes on makes durable what was written
// before it began and nothing written after: a power loss right after it keeps the first and
// loses the second, whether the later writes grow the file, rewrite bytes in place (over bytes
// synced before, or written before the sync but not yet synced) or cut it back and grow it again.
// What another sync made meanwhile covered stays durable when the first one ends after it.
TEST_F(StorageTest, FaultOpsCountOnlyWhatWasWrittenBeforeASyncAsSyncedByIt) {
  using Writes = std::function<void(WritableFile&)>;
  struct Case {
    const char* name;
    Writes before;  // then the sync begins
    Writes during;  // while it has not returned
    std::string after_crash;
  };
  const auto ok = [](const Status& s) { ASSERT_TRUE(s.has_value()) << s.error().display(); };
  const Case cases[] = {
      {"appends",
       [&](WritableFile& f) { ok(f.append("0123")); },
       [&](WritableFile& f) { ok(f.append("4567")); },
       "0123"},
      {"rewrites of bytes synced earlier",
       [&](WritableFile& f) {
         ok(f.append("0123456789"));
         ok(f.sync_data());
         ok(f.write_at(0, "AB"));
       },
       [&](WritableFile& f) { ok(f.write_at(2, "CD")); },
       "AB23456789"},
      {"rewrites of bytes written before the sync",
       [&](WritableFile& f) { ok(f.append("0123456789")); },
       [&](WritableFile& f) { ok(f.write_at(2, "XY")); },
       "0123456789"},
      {"a cut, then appends over the cut bytes",
       [&](WritableFile& f) { ok(f.append("0123456789")); },
       [&](WritableFile& f) {
         ok(f.truncate(4));
         ok(f.append("abcdef"));
       },
       "0123"},
      {"the writer's own sync, begun and done meanwhile: the earlier one ends after it",
       [&](WritableFile& f) { ok(f.append("0123")); },
       [&](WritableFile& f) {
         ok(f.append("4567"));
         ok(f.sync_data());
       },
       "01234567"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto held = std::make_shared<testutil::HeldSyncs>();
    auto ops = std::make_shared<FaultFileOps>(held);
    const std::string p = path("raced.log");
    auto f = ops->open_write(p, WriteMode::Truncate);
    ASSERT_TRUE(f.has_value());
    c.before(**f);
    held->hold();
    Status synced;
    std::thread syncer([&] { synced = (*f)->sync_data(); });
    ASSERT_TRUE(held->wait_reached());
    c.during(**f);
    held->release();
    syncer.join();
    ASSERT_TRUE(synced.has_value());
    ops->crash();
    EXPECT_EQ(read_file(p), c.after_crash);
  }
}

// Syncs made by another thread all along leave the writer's bytes as they would be without
// them, on the POSIX file (direct durable writes included, where the file system takes them) and
// on a file layer over it: appends, in-place writes, durable writes and cuts.
TEST_F(StorageTest, SyncsFromAnotherThreadLeaveTheWritersBytes) {
  ShmDir shm;
  const std::vector<std::string> dirs = file_dirs(dir_, shm);
  const std::vector<Layer> layers = file_layers();
  for (const auto& d : dirs) {
    for (const auto& layer : layers) {
      SCOPED_TRACE(fmt::format("{} in {}", layer.name, d));
      const std::string p = d + "/beside.log";
      auto f = layer.ops->open_write(p, WriteMode::Truncate);
      ASSERT_TRUE(f.has_value());
      std::atomic<bool> stop{false};
      std::atomic<bool> sync_failed{false};
      std::thread syncer([&] {
        while (!stop.load()) {
          if (!(*f)->sync_data()) sync_failed = true;
        }
      });
      std::string model;
      std::mt19937 rng(7);
      for (int i = 0; i < 600; ++i) {
        const std::string data(1 + rng() % 700, static_cast<char>('a' + i % 26));
        const uint64_t at = model.empty() ? 0 : rng() % model.size();
        const auto put = [&](uint64_t off) {
          if (model.size() < off + data.size()) model.resize(off + data.size(), '\0');
          model.replace(off, data.size(), data);
        };
        switch (rng() % 5) {
          case 0:
            ASSERT_TRUE((*f)->append(std::string(4096, '\0')).has_value());
            model += std::string(4096, '\0');
            break;
          case 1:
            ASSERT_TRUE((*f)->append(data).has_value());
            put(model.size());
            break;
          case 2:
            ASSERT_TRUE((*f)->write_at(at, data).has_value());
            put(at);
            break;
          case 3:
            ASSERT_TRUE((*f)->write_durable_at(at, data).has_value());
            put(at);
            break;
          case 4:
            if (model.size() > 20000) {
              ASSERT_TRUE((*f)->truncate(at).has_value());
              model.resize(at);
            }
            break;
        }
        ASSERT_EQ((*f)->size(), model.size());
      }
      stop = true;
      syncer.join();
      EXPECT_FALSE(sync_failed.load());
      ASSERT_TRUE((*f)->close().has_value());
      EXPECT_TRUE(read_file(p) == model);
      ASSERT_EQ(::unlink(p.c_str()), 0);
    }
  }
}

TEST_F(StorageTest, FaultOpsCrashCanDropCreationsWhoseDirectoryWasNotSynced) {
  ASSERT_TRUE(ops_->create_dirs(path("cf")).has_value());
  auto kept = ops_->open_write(path("cf/kept"), WriteMode::Truncate);
  ASSERT_TRUE((*kept)->append("k").has_value());
  ASSERT_TRUE((*kept)->sync().has_value());
  ASSERT_TRUE(ops_->sync_dir(path("cf")).has_value());
  auto lost = ops_->open_write(path("cf/lost"), WriteMode::Truncate);
  ASSERT_TRUE((*lost)->append("l").has_value());
  ASSERT_TRUE((*lost)->sync().has_value());
  ops_->crash(/*drop_unsynced_creations=*/true);
  EXPECT_EQ(read_file(path("cf/kept")), "k");
  EXPECT_FALSE(ops_->exists(path("cf/lost")));
}

TEST(OpenFileLimitTest, RaisesTheSoftLimitWithoutLoweringIt) {
  struct rlimit before;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  auto r = raise_open_file_limit();
  ASSERT_TRUE(r.has_value()) << r.error().display();
  struct rlimit after;
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(*r, after.rlim_cur == RLIM_INFINITY ? UINT64_MAX : after.rlim_cur);
  EXPECT_EQ(after.rlim_cur, after.rlim_max);
  EXPECT_GE(after.rlim_cur, before.rlim_cur);
  // Asking for less than is in force changes nothing.
  auto again = raise_open_file_limit(16);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *r);
}

}  // namespace
}  // namespace kelvarin::tulmdb
