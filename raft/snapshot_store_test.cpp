/*
 * Drives the snapshot staging store against real temporary directories and compares results with
 * sums computed from the same bytes in memory. Spools stand in for a group's apply thread: create
 * gives them the temporary path, then digests and renames what they wrote, and the tests look at
 * the directory to see which names remain. Collection is tried with kept, leased and foreign
 * files, and once with a lease taken in the middle of it. Two tests run the store over
 * fault-injecting file operations, crash them and then ask what survived. The remaining tests
 * cover the descriptor's encoding, image names and the fetch timeout, which need no store.
 */
#include "raft/snapshot_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/temp_dir.h"
#include "kelvarin/v1/raft.pb.h"
#include "tulmdb/storage.h"

namespace kelvarin::raft {
namespace {

namespace fs = std::filesystem;

// Writes straight to the file system, past the store's file operations and without a sync. The
// stream flushes when it goes out of scope, so the bytes are readable once this returns.
void write_file(const std::string& path, std::string_view bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that can't be opened reads as an empty string, so compare the result with non-empty
// content.
std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Reproducible bytes whose sequence repeats only after 896: the i / 7 term breaks the 256-byte
// cycle that i * 131 has alone. Byte 7 is 917 + 1 = 918, and 918 & 0xff = 150. Neither 8 KiB nor 1
// MiB is a multiple of 896, so a buffer that is lost, doubled or swapped changes the content.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
  return s;
}

// The expected sum, taken over the whole input in one call, so that it doesn't depend on how the
// store or the writer slices the data.
ImageSum sum_of(std::string_view bytes) { return {bytes.size(), common::blake3(bytes)}; }

class SnapshotStoreTest : public ::testing::Test {
 protected:
  // Must stay declared before store_: members are built in this order and destroyed in reverse, so
  // the directory is there before the store opens in it and outlasts it.
  common::TempDir tmp_{"snapstore"};
  SnapshotStore store_ = SnapshotStore::open(tmp_.sub("raft-log/snapshots")).value();

  // A spool that writes `bytes` where it is told, as an apply thread would.
  static SnapshotStore::ImageSpool spool_of(std::string bytes) {
    // Captures the bytes by copy, because the spool is called after the argument of spool_of has
    // gone.
    return [bytes](const std::string& path) -> std::expected<uint64_t, std::string> {
      write_file(path, bytes);
      return bytes.size();
    };
  }
  // Puts a file under a name without going through create, so a test can place older images,
  // temporaries and unrelated names at will.
  void stage(std::string_view name, std::string_view bytes = "x") {
    write_file(store_.path_for(name), bytes);
  }
  // Lists what is really in the directory, temporaries included, whereas the store's own list
  // leaves them out. Sorted because directory iteration has no defined order.
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(store_.dir())) out.push_back(e.path().filename());
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(SnapshotStoreTest, CreateSpoolsDigestsAndRenames) {
  EXPECT_EQ(SnapshotStore::id_for(3, 120, 7), "3-120-7");
  // 3 MiB, so the digest has to be carried across several 1 MiB reads.
  const std::string image = pattern(3 << 20);
  std::string spooled_to;
  // Wraps the spool to record the path it was given: the image must be written under the temporary
  // name, never directly under the id.
  auto d = store_.create(3, 120, 7, [&](const std::string& path) {
    spooled_to = path;
    return spool_of(image)(path);
  });
  ASSERT_TRUE(d.has_value()) << d.error().display();
  EXPECT_EQ(spooled_to, store_.path_for("3-120-7.tmp"));
  EXPECT_EQ(*d, (SnapshotDescriptor{"3-120-7", 3, 120, 7, image.size(), common::blake3(image)}));
  EXPECT_EQ(files(), (std::vector<std::string>{"3-120-7"}));
  EXPECT_EQ(read_file(store_.path_of("3-120-7")), image);
  EXPECT_EQ(store_.staged_digest("3-120-7").value(), d->sum());
  EXPECT_TRUE(store_.holds(*d));
  // The same snapshot made again keeps its id and replaces the file.
  auto again = store_.create(3, 120, 7, spool_of("other"));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(read_file(store_.path_of("3-120-7")), "other");
  // The id is unchanged, but the file is now 5 bytes long and the old descriptor asks for 3 MiB,
  // so a matching name alone doesn't count as holding the image.
  EXPECT_FALSE(store_.holds(*d));
}

TEST_F(SnapshotStoreTest, FailedSpoolLeavesNoImageAndItsTemporaryGoesAtTheNextGc) {
  auto d =
      store_.create(4, 9, 2, [](const std::string& path) -> std::expected<uint64_t, std::string> {
        // Leaves a partial file before failing, as an apply thread that dies half way would.
        write_file(path, "half an ima");
        return std::unexpected("apply thread gone (snapshot reply)");
      });
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().kind, SnapshotStoreError::Kind::Io);
  EXPECT_EQ(d.error().display(), "snapshot staging io: apply thread gone (snapshot reply)");
  EXPECT_EQ(files(), (std::vector<std::string>{"4-9-2.tmp"}));
  EXPECT_TRUE(store_.list().value().empty());
  // Shard 4 has no image at all, so the one removal counted is the temporary: gc counts those as
  // well as images.
  EXPECT_EQ(store_.gc(4, {}).value(), 1u);
  EXPECT_TRUE(files().empty());
}

TEST_F(SnapshotStoreTest, GcKeepsTheNewestOfEachShardLeasesKeepsAndOtherGroupsSpools) {
  for (const char* n :
       {"1-10-2", "1-12-1", "1-12-3", "2-5-1", "notes", "1-13-1.tmp", "2-6-1.tmp", "junk.tmp"}) {
    stage(n);
  }
  // Only the ".tmp" suffix hides a file from the list; "notes" is no image name and still appears.
  // Files stay here in the fixture's store, while each case below fills a directory of its own.
  EXPECT_EQ(store_.list().value(),
            (std::vector<std::string>{"1-10-2", "1-12-1", "1-12-3", "2-5-1", "notes"}));
  struct Case {
    const char* name;
    std::vector<std::string> keep;
    std::vector<std::string> leased;
    // The count covers images and temporaries together.
    uint64_t removed;
    std::vector<std::string> left;
  };
  // Each case collects shard 1. Its newest image is 1-12-3: the index decides first, then the
  // term, so it beats 1-12-1. The plain case removes 1-10-2, 1-12-1 and 1-13-1.tmp, hence 3; the
  // temporary doesn't count as newest despite its higher index. Keeping 1-12-1 or leasing 1-10-2
  // spares one file, hence 2. "junk.tmp" names no shard and "notes" is no image, so both stay.
  const Case cases[] = {
      {"plain", {}, {}, 3, {"1-12-3", "2-4-1", "2-5-1", "2-6-1.tmp", "junk.tmp", "notes"}},
      {"kept",
       {"1-12-1"},
       {},
       2,
       {"1-12-1", "1-12-3", "2-4-1", "2-5-1", "2-6-1.tmp", "junk.tmp", "notes"}},
      {"leased",
       {},
       {"1-10-2", "1-10-2"},
       2,
       {"1-10-2", "1-12-3", "2-4-1", "2-5-1", "2-6-1.tmp", "junk.tmp", "notes"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::TempDir dir("snapstore");
    auto store = SnapshotStore::open(dir.sub("s")).value();
    // 2-4-1 is another group's older image: that group's log may still name it.
    for (const char* n : {"1-10-2", "1-12-1", "1-12-3", "2-4-1", "2-5-1", "notes", "1-13-1.tmp",
                          "2-6-1.tmp", "junk.tmp"}) {
      write_file(store.path_for(n), "x");
    }
    // Holds the leases across the gc call; a lease dropped earlier would no longer protect its
    // image.
    std::vector<Lease> leases;
    for (const auto& id : c.leased) leases.push_back(store.begin_read(id).value());
    EXPECT_EQ(store.gc(1, c.keep).value(), c.removed);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(store.dir())) left.push_back(e.path().filename());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, c.left);
  }
}

TEST_F(SnapshotStoreTest, AnImageStaysUntilItsLastLeaseIsDropped) {
  stage("5-1-1");
  stage("5-2-1");
  // Wrapped in optional so that reset can end each lease at a chosen point. 5-1-1 is not the
  // newest of its shard, so only the leases keep it: two at the first collection, one at the
  // second, none at the third.
  auto first = std::make_optional(store_.begin_read("5-1-1").value());
  auto second = std::make_optional(store_.begin_read("5-1-1").value());
  EXPECT_EQ(store_.gc(5, {}).value(), 0u);
  first.reset();
  EXPECT_EQ(store_.gc(5, {}).value(), 0u);
  second.reset();
  EXPECT_EQ(store_.gc(5, {}).value(), 1u);
  EXPECT_EQ(store_.list().value(), (std::vector<std::string>{"5-2-1"}));
}

// The real file operations, with a call made once, at the next directory listing: what another
// thread does while a collection looks at the directory.
class ListingHook final : public tulmdb::FileOps {
 public:
  // Runs on the thread that called list, before the real listing, and is cleared when it fires.
  std::function<void()> at_next_list;

  tulmdb::Result<std::shared_ptr<tulmdb::RandomAccessFile>> open_read(
      const std::string& path) override {
    return base_->open_read(path);
  }
  tulmdb::Result<std::unique_ptr<tulmdb::WritableFile>> open_write(
      const std::string& path, tulmdb::WriteMode mode) override {
    return base_->open_write(path, mode);
  }
  tulmdb::Status rename(const std::string& from, const std::string& to) override {
    return base_->rename(from, to);
  }
  tulmdb::Status remove(const std::string& path) override { return base_->remove(path); }
  tulmdb::Result<std::vector<std::string>> list(const std::string& dir) override {
    // Takes the function out before calling it, so that a listing made by the hook itself, or a
    // later collection, doesn't run it again.
    if (auto f = std::exchange(at_next_list, nullptr)) f();
    return base_->list(dir);
  }
  tulmdb::Status sync_dir(const std::string& dir) override { return base_->sync_dir(dir); }
  tulmdb::Status create_dirs(const std::string& dir) override { return base_->create_dirs(dir); }
  bool exists(const std::string& path) override { return base_->exists(path); }

 private:
  std::shared_ptr<tulmdb::FileOps> base_ = tulmdb::posix_file_ops();
};

// A read that begins while a collection is under way (a follower's fetch arriving as the leader
// compacts) either finds the image gone or keeps it for as long as it is leased: never a lease
// on an image the collection then removes, whose fetch fails half way.
TEST(SnapshotStoreLeases, AReadBegunDuringACollectionKeepsItsImage) {
  common::TempDir tmp("snapstore-lease");
  auto ops = std::make_shared<ListingHook>();
  auto store = SnapshotStore::open(tmp.sub("snapshots"), ops).value();
  const std::string old_image = pattern(3 << 10);
  write_file(store.path_for("5-1-1"), old_image);
  write_file(store.path_for("5-2-1"), "newer");
  std::optional<Lease> lease;
  // The lease is taken inside gc, on the same thread, so begin_read must not need a lock that gc
  // holds while it lists the directory. The collection has started without this lease and must
  // still notice it before removing 5-1-1.
  ops->at_next_list = [&] { lease.emplace(store.begin_read("5-1-1").value()); };
  ASSERT_TRUE(store.gc(5, {}).has_value());
  // Shows that the hook fired, that is, that gc listed the directory through the given operations;
  // without it the test would prove nothing.
  ASSERT_TRUE(lease);
  std::string served;
  auto n =
      store.read_into("5-1-1", [&](std::string_view chunk) -> std::expected<void, std::string> {
        served.append(chunk);
        return {};
      });
  ASSERT_TRUE(n) << n.error().display();
  EXPECT_EQ(served, old_image);
  // Once the lease is gone the old image is ordinary garbage again, so the earlier collection
  // spared it only for the reader's sake.
  lease.reset();
  EXPECT_EQ(store.gc(5, {}).value(), 1u);
  EXPECT_EQ(store.list().value(), (std::vector<std::string>{"5-2-1"}));
}

TEST_F(SnapshotStoreTest, UnknownImagesAreNotStaged) {
  const std::string text = "snapshot \"9-9-9\" is not staged";
  EXPECT_EQ(store_.staged_digest("9-9-9").error().display(), text);
  EXPECT_EQ(store_.begin_read("9-9-9").error().display(), text);
  auto r = store_.read_into(
      "9-9-9", [](std::string_view) -> std::expected<void, std::string> { return {}; });
  EXPECT_EQ(r.error().kind, SnapshotStoreError::Kind::NotStaged);
  EXPECT_EQ(r.error().display(), text);
  // digest_file takes a path and knows no image id, so a missing file is an Io error here and not
  // NotStaged.
  EXPECT_EQ(store_.digest_file(store_.path_of("9-9-9")).error().kind, SnapshotStoreError::Kind::Io);
}

TEST_F(SnapshotStoreTest, ImagesAreServedInSlicesOfAtMostOneMebibyte) {
  struct Case {
    size_t len;
    std::vector<size_t> slices;
  };
  // An empty image gives no slice, so its sink is never called. The last length is 2.5 MiB: two
  // full slices of 1 MiB and a rest of 1 << 19 bytes.
  const Case cases[] = {
      {0, {}}, {1, {1}}, {1 << 20, {1 << 20}}, {(5 << 20) / 2, {1 << 20, 1 << 20, 1 << 19}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.len);
    const std::string image = pattern(c.len);
    stage("6-1-1", image);
    std::vector<size_t> slices;
    std::string got;
    auto n =
        store_.read_into("6-1-1", [&](std::string_view chunk) -> std::expected<void, std::string> {
          slices.push_back(chunk.size());
          got.append(chunk);
          return {};
        });
    ASSERT_TRUE(n.has_value());
    EXPECT_EQ(*n, c.len);
    EXPECT_EQ(slices, c.slices);
    EXPECT_EQ(got, image);
  }
  // Reads the 2.5 MiB image left by the last case, since an empty one would never reach the sink.
  // The sink's text comes back unchanged as the payload of an Io error.
  auto closed = store_.read_into("6-1-1", [](std::string_view) -> std::expected<void, std::string> {
    return std::unexpected("snapshot fetch stream closed");
  });
  EXPECT_EQ(closed.error().display(), "snapshot staging io: snapshot fetch stream closed");
}

TEST_F(SnapshotStoreTest, FetchWriterDigestsWhatItWritesAndAShortFetchIsCaught) {
  const std::string image = pattern(300 << 10);
  auto d = store_.create(7, 40, 3, spool_of(image)).value();
  const std::string target = tmp_.sub("fetched");
  // A stream that ends early: a shorter file whose digest does not match.
  {
    // The 1000 bytes fit in the 8 KiB buffer, so it takes the flush in finish to bring them to the
    // file. The writer itself reports success; only comparing its sum with the descriptor's
    // reveals the short fetch.
    auto w = FetchWriter::create(target).value();
    ASSERT_TRUE(w.write(std::string_view(image).substr(0, 1000)).has_value());
    auto sum = std::move(w).finish().value();
    EXPECT_EQ(sum, sum_of(image.substr(0, 1000)));
    EXPECT_NE(sum, d.sum());
  }
  // A second fetch of the same id replaces it entirely, whatever the chunk sizes.
  auto w = FetchWriter::create(target).value();
  size_t at = 0;
  // Sizes around the 8192-byte buffer: 1 + 8191 fills it exactly, 8193 is one more than it holds,
  // and 100000 spans it many times. They add up to 116388, and the write after the loop brings the
  // other 190812 of 307200 bytes.
  for (size_t len : {size_t{1}, size_t{8191}, size_t{8193}, size_t{100000}, size_t{3}}) {
    ASSERT_TRUE(w.write(std::string_view(image).substr(at, len)).has_value());
    at += len;
  }
  ASSERT_TRUE(w.write(std::string_view(image).substr(at)).has_value());
  auto sum = std::move(w).finish().value();
  EXPECT_EQ(sum, d.sum());
  EXPECT_EQ(snapshot_store::digest_of(target).value(), d.sum());
  EXPECT_EQ(read_file(target), image);
}

// A power loss after an image was staged or fetched keeps it whole under its name: the driver
// records the snapshot naming it and removes the older images as soon as the call returns. A
// power loss during the staging leaves no image under the id, only a temporary for the next
// collection. The store runs over fault-injecting file operations, and so does the spool of the
// state machine, which (like the default one) never syncs what it writes.
TEST(SnapshotStorePowerLoss, StagedAndFetchedImagesSurviveAndInterruptedOnesLeaveNoImage) {
  enum class Step : uint8_t { Staged, LostAtTheSpoolsSync, Fetched };
  struct Case {
    const char* name;
    Step step;
  };
  const std::string image = pattern(200 << 10);
  for (const Case& tc : {Case{"staged", Step::Staged},
                         Case{"power lost at the spool's sync", Step::LostAtTheSpoolsSync},
                         Case{"fetched", Step::Fetched}}) {
    SCOPED_TRACE(tc.name);
    common::TempDir tmp("snapstore-power");
    auto ops = std::make_shared<tulmdb::FaultFileOps>();
    auto store = SnapshotStore::open(tmp.sub("snapshots"), ops).value();
    // Writes through the same fault-injecting operations as the store, otherwise the simulated
    // crash couldn't reach these bytes. It closes without syncing, so durability is left to
    // create.
    auto unsynced_spool = [&](const std::string& path) -> std::expected<uint64_t, std::string> {
      auto f = ops->open_write(path, tulmdb::WriteMode::Truncate);
      if (!f || !(*f)->append(image) || !(*f)->close()) return std::unexpected("spool failed");
      return image.size();
    };
    const std::string id = SnapshotStore::id_for(5, 30, 2);
    const SnapshotDescriptor want{id, 5, 30, 2, image.size(), common::blake3(image)};
    switch (tc.step) {
      case Step::Staged:
        ASSERT_EQ(store.create(5, 30, 2, unsynced_spool).value(), want);
        break;
      case Step::LostAtTheSpoolsSync:
        // Power goes at the sync of the temporary, which comes before the rename, so no file may
        // appear under the id.
        ops->crash_at_sync(".tmp", 1);
        ASSERT_FALSE(store.create(5, 30, 2, unsynced_spool).has_value());
        break;
      case Step::Fetched: {
        // Fetches straight to the image's final name in the store's directory, so the checks after
        // the crash are the same as for a staged image.
        auto w = FetchWriter::create(store.path_of(id), ops).value();
        ASSERT_TRUE(w.write(image).has_value());
        ASSERT_EQ(std::move(w).finish().value(), want.sum());
        break;
      }
    }
    ops->crash(/*drop_unsynced_creations=*/true);

    if (tc.step == Step::LostAtTheSpoolsSync) {
      EXPECT_TRUE(store.list().value().empty());
      EXPECT_FALSE(store.holds(want));
      // Its temporary, if the crash left one, goes at the group's next collection.
      (void)store.gc(5, {}).value();
      EXPECT_TRUE(fs::is_empty(store.dir()));
    } else {
      EXPECT_EQ(store.list().value(), (std::vector<std::string>{id}));
      EXPECT_TRUE(store.holds(want));
    }
  }
}

// The image is renamed into place and then its directory is synced: a staging whose directory
// sync fails says so, since a power loss may take the image back while the snapshot record that
// names it (written once staging returns) stays and older images are removed.
TEST(SnapshotStorePowerLoss, AStagingWhoseDirectorySyncFailsIsRefused) {
  const std::string image = pattern(4 << 10);
  common::TempDir tmp("snapstore-power");
  auto ops = std::make_shared<tulmdb::FaultFileOps>();
  auto store = SnapshotStore::open(tmp.sub("snapshots"), ops).value();
  auto spool = [&](const std::string& path) -> std::expected<uint64_t, std::string> {
    auto f = ops->open_write(path, tulmdb::WriteMode::Truncate);
    if (!f || !(*f)->append(image) || !(*f)->close()) return std::unexpected("spool failed");
    return image.size();
  };
  const std::string id = SnapshotStore::id_for(5, 30, 2);
  const SnapshotDescriptor want{id, 5, 30, 2, image.size(), common::blake3(image)};
  // Armed only after open, so the failure falls on the staging and not on setting up the store.
  ops->fail_dir_syncs("snapshots");
  auto d = store.create(5, 30, 2, spool);
  // The crash comes before the checks, so holds sees only what outlived it.
  ops->crash(/*drop_unsynced_creations=*/true);
  // This states the outcome that must not happen, success reported for an image that is then gone.
  // The next check is stricter: staging must fail even if the image happened to survive.
  EXPECT_FALSE(d.has_value() && !store.holds(want)) << "staged, then lost to a power loss";
  EXPECT_FALSE(d.has_value());
}

TEST(SnapshotDescriptor, WireFormRoundTripsAndRefusesMalformedDigests) {
  SnapshotDescriptor d{"3-120-7", 3, 120, 7, 4096, common::blake3("img")};
  auto p = d.to_proto(42);
  EXPECT_EQ(p.serving_node(), 42u);
  EXPECT_EQ(p.digest().size(), 32u);
  auto back = SnapshotDescriptor::from_proto(p);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->first, d);
  EXPECT_EQ(back->second, 42u);
  // One byte short, one byte long and absent: the digest must be exactly 32 bytes, and is neither
  // padded nor cut.
  for (size_t len : {size_t{0}, size_t{31}, size_t{33}}) {
    auto bad = p;
    bad.set_digest(std::string(len, 'd'));
    EXPECT_FALSE(SnapshotDescriptor::from_proto(bad)) << len;
  }

  using E = SnapshotDescriptor::DecodeError;
  auto decoded = SnapshotDescriptor::decode(d.encode(42));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->first, d);
  EXPECT_EQ(decoded->second, 42u);
  // Empty data is a snapshot that names no image, told apart from a damaged descriptor.
  EXPECT_EQ(SnapshotDescriptor::decode("").error(), E::Empty);
  // Every byte has the continuation bit set, so protobuf reads a field tag that never ends and
  // parsing fails. The next case parses well as a record and fails only on its 31-byte digest,
  // which must give a different error.
  EXPECT_EQ(SnapshotDescriptor::decode("\xff\xff\xff").error(), E::Undecodable);
  auto short_digest = p;
  short_digest.set_digest(std::string(31, 'd'));
  EXPECT_EQ(SnapshotDescriptor::decode(short_digest.SerializeAsString()).error(),
            E::MalformedDigest);
}

TEST(SnapshotImageNames, ParseOnlyThreeDecimalParts) {
  struct Case {
    const char* name;
    std::optional<std::tuple<uint32_t, uint64_t, uint64_t>> want;
  };
  // The shard is limited to 32 bits, so 4294967295 parses and 4294967296 doesn't, while index and
  // term take the full 64 bits. A leading "+" is accepted in each part, so two different names can
  // give the same triple. An empty part, as in "3--7", is refused.
  const Case cases[] = {
      {"3-120-7", std::tuple{3u, 120ull, 7ull}},
      {"+3-+120-+7", std::tuple{3u, 120ull, 7ull}},
      {"4294967295-18446744073709551615-0", std::tuple{4294967295u, ~0ull, 0ull}},
      {"4294967296-1-1", std::nullopt},
      {"3-120", std::nullopt},
      {"3-120-7-1", std::nullopt},
      {"3--7", std::nullopt},
      {" 3-1-1", std::nullopt},
      {"notes", std::nullopt},
      {"3-120-7.tmp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = parse_image_name(c.name);
    // Comparing presence first, and stopping on a mismatch, makes the dereference of the wanted
    // value below valid.
    ASSERT_EQ(p.has_value(), c.want.has_value());
    if (p) {
      EXPECT_EQ(std::tuple(p->shard, p->index, p->term), *c.want);
    }
  }
}

TEST(SnapshotFetchTimeout, DefaultsToFiveMinutes) {
  struct Case {
    std::optional<std::string> value;
    int64_t secs;
  };
  // Whatever isn't a positive number in range falls back to 300, including the 20-digit value,
  // which exceeds 64 bits. "+60" is read as 60, but " 60" is refused for its space.
  const Case cases[] = {{std::nullopt, 300}, {"", 300},    {"0", 300},
                        {"-5", 300},         {"abc", 300}, {" 60", 300},
                        {"+60", 60},         {"60", 60},   {"99999999999999999999", 300},
                        {"86400", 86400}};
  const char* old = ::getenv("KELVARIN_RAFT_SNAPSHOT_FETCH_TIMEOUT_S");
  // Copied into a string because the pointer from getenv may not survive the setenv calls below.
  // The optional keeps an unset variable apart from an empty one.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    if (c.value) {
      ::setenv("KELVARIN_RAFT_SNAPSHOT_FETCH_TIMEOUT_S", c.value->c_str(), 1);
    } else {
      ::unsetenv("KELVARIN_RAFT_SNAPSHOT_FETCH_TIMEOUT_S");
    }
    // The variable changes from case to case within one process, so fetch_timeout has to read it
    // at each call. EXPECT rather than ASSERT lets a failing case go on to the restore below.
    EXPECT_EQ(snapshot_store::fetch_timeout().count(), c.secs);
  }
  // Puts the environment back for tests that run later in the same process.
  if (saved) {
    ::setenv("KELVARIN_RAFT_SNAPSHOT_FETCH_TIMEOUT_S", saved->c_str(), 1);
  } else {
    ::unsetenv("KELVARIN_RAFT_SNAPSHOT_FETCH_TIMEOUT_S");
  }
}

}  // namespace
}  // namespace kelvarin::raft
