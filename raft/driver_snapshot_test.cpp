// Making snapshots, compacting the log, and restoring a state machine from a staged image when a
// group starts.
#include "raft/driver_snapshot.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string_view>

#include "common/temp_dir.h"
#include "raft/driver_log_store.h"
#include "raft/handle.h"
#include "raft/storage.h"
#include "raft/testutil/driver_harness.h"

namespace kelvarin::raft {
namespace {

using namespace std::chrono_literals;
using testutil::Harness;
using testutil::wait_until;

HostResult<uint64_t> take_snapshot(RaftNode& n) {
  auto [tx, rx] = common::oneshot<HostResult<uint64_t>>();
  if (auto r = n.inbox().send(DriverMsg::TakeSnapshot{std::move(tx)}); !r) {
    return std::unexpected(r.error());
  }
  auto v = rx.recv();
  if (!v) return std::unexpected(RaftHostError::stopped());
  return std::move(*v);
}

void lead_alone(Harness& h) {
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(h.wait_leader());
}

void write_keys(Harness& h, uint64_t id, int from, int to) {
  for (int i = from; i < to; ++i) {
    auto a = h.node(id).propose_raw("k" + std::to_string(i) + "=" + std::to_string(i));
    ASSERT_TRUE(a) << a.error();
  }
}

size_t files_in(const std::string& dir) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

TEST(DescriptorCodec, RoundTripAndRefusals) {
  StagedImage d;
  d.id = "3-120-7";
  d.shard = 3;
  d.index = 120;
  d.term = 7;
  d.byte_len = 4096;
  d.digest.fill(0xab);
  d.serving_node = 9;
  auto back = decode_snapshot_descriptor(encode_snapshot_descriptor(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, d);

  EXPECT_EQ(decode_snapshot_descriptor("").error().kind, DescriptorError::MalformedDigest);
  EXPECT_EQ(decode_snapshot_descriptor("\xff\xff").error().kind, DescriptorError::Undecodable);
  // Field 6 (digest) with 31 and 33 bytes.
  for (size_t len : {31u, 33u}) {
    std::string bytes = "\x32";
    bytes.push_back(static_cast<char>(len));
    bytes.append(len, 'x');
    EXPECT_EQ(decode_snapshot_descriptor(bytes).error().kind, DescriptorError::MalformedDigest);
  }
}

TEST(MemDriverStorage, AStoredSnapshotWithoutAnImageIsNotServed) {
  MemDriverStorage s;
  auto none = s.snapshot(0);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().display(), kSnapshotTemporarilyUnavailable);
  ASSERT_TRUE(s.append({core::Entry{core::EntryType::Normal, 1, 1, "a", {}},
                        core::Entry{core::EntryType::Normal, 1, 2, "b", {}}}));
  core::Snapshot empty_data;
  empty_data.metadata.index = 2;
  empty_data.metadata.term = 1;
  ASSERT_TRUE(s.take_snapshot(empty_data));
  ASSERT_FALSE(s.snapshot(2));
  core::Snapshot real = empty_data;
  real.data = "descriptor";
  ASSERT_TRUE(s.take_snapshot(real));
  auto served = s.snapshot(2);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->data, "descriptor");
}

// The in-memory driver storage refuses and accepts snapshot records where the raft log store
// does, so a driver test over either means the same: a snapshot taken again at the compaction
// point (its image made again, or the one installed there) is recorded, one below it is out of
// date, one past the log is refused, and an installed snapshot must reach past the compaction
// point.
TEST(DriverStorages, SnapshotRecordsAreRefusedAndAcceptedAlike) {
  enum class Op { Take, Install, CheckInstall };
  // What a step comes to: "ok", "out of date" or another refusal, "refused".
  using Outcome = std::string_view;
  struct Step {
    const char* what;
    Op op;
    uint64_t index;
    Outcome want;
    uint64_t first_after;  // the log's first index afterwards
  };
  const Step steps[] = {
      {"take within the log", Op::Take, 4, "ok", 5},
      {"take again at the compaction point", Op::Take, 4, "ok", 5},
      {"take below the compaction point", Op::Take, 3, "out of date", 5},
      {"take past the log", Op::Take, 9, "refused", 5},
      {"install at the compaction point", Op::CheckInstall, 4, "out of date", 5},
      {"install at the compaction point, written", Op::Install, 4, "out of date", 5},
      {"install past it", Op::CheckInstall, 5, "ok", 5},
      {"install past the log", Op::Install, 12, "ok", 13},
      {"take again at the installed index", Op::Take, 12, "ok", 13},
  };
  common::TempDir dir("storages");
  auto log = RaftStorage::open(dir.sub("raft-log"), 1);
  ASSERT_TRUE(log) << log.error().display();
  const std::vector<std::pair<const char*, std::shared_ptr<DriverStorage>>> storages = {
      {"memory", std::make_shared<MemDriverStorage>()},
      {"raft log store",
       std::make_shared<LogStoreDriverStorage>(std::make_shared<RaftStorage>(std::move(*log)))},
  };
  auto outcome = [](const std::expected<void, core::StorageError>& r) -> Outcome {
    if (r) return "ok";
    return r.error().kind == core::StorageError::Kind::SnapshotOutOfDate ? "out of date"
                                                                         : "refused";
  };
  for (const auto& [name, st] : storages) {
    SCOPED_TRACE(name);
    std::vector<core::Entry> ents;
    for (uint64_t i = 1; i <= 8; ++i) ents.push_back({core::EntryType::Normal, 1, i, "e", {}});
    ASSERT_TRUE(st->append_and_hardstate(ents, core::HardState{1, 1, 8}));
    for (const auto& step : steps) {
      SCOPED_TRACE(step.what);
      core::Snapshot snap;
      snap.data = std::string(step.what);
      snap.metadata.conf_state.voters = {1};
      snap.metadata.index = step.index;
      snap.metadata.term = 1;
      const auto r = step.op == Op::Take      ? st->take_snapshot(snap)
                     : step.op == Op::Install ? st->apply_snapshot(snap)
                                              : st->check_apply_snapshot(step.index);
      EXPECT_EQ(outcome(r), step.want) << (r ? "" : r.error().display());
      EXPECT_EQ(st->first_index().value(), step.first_after);
      if (r && step.op != Op::CheckInstall) {
        auto stored = st->stored_snapshot();
        ASSERT_TRUE(stored && *stored);
        EXPECT_EQ((*stored)->data, step.what);
        EXPECT_EQ(st->term(step.index).value(), 1u);
      }
    }
  }
}

TEST(DriverSnapshot, NothingAppliedStagesNothing) {
  common::TempDir dir("snap");
  Harness h({1, 2}, dir.path());  // node 2 never runs: node 1 never leads, applies nothing
  ASSERT_TRUE(h.start(1));
  auto r = take_snapshot(h.node(1));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, 0u);
  EXPECT_EQ(files_in(h[1].staging->dir()), 0u);
  EXPECT_FALSE(*h[1].storage->stored_snapshot());
}

TEST(DriverSnapshot, WaitsForEveryCommittedBatchThenCompacts) {
  common::TempDir dir("snap");
  Harness h({1}, dir.path());
  lead_alone(h);
  write_keys(h, 1, 0, 3);
  const uint64_t written = h.node(1).committed_sync();
  h[1].kv->close_gate();
  auto pending = std::async(std::launch::async, [&] { return h.node(1).propose_raw("late=1"); });
  ASSERT_TRUE(wait_until([&] { return h.node(1).committed_sync() > written; }));
  const uint64_t committed = h.node(1).committed_sync();
  auto snap = std::async(std::launch::async, [&] { return take_snapshot(h.node(1)); });
  EXPECT_EQ(snap.wait_for(50ms), std::future_status::timeout);
  h[1].kv->open_gate();
  auto idx = snap.get();
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(*idx, committed);
  ASSERT_TRUE(pending.get());

  EXPECT_EQ(*h[1].storage->first_index(), *idx + 1);
  auto stored = *h[1].storage->stored_snapshot();
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->metadata.index, *idx);
  auto d = decode_snapshot_descriptor(stored->data);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->serving_node, 1u);
  EXPECT_EQ(d->index, *idx);
  EXPECT_EQ(d->id, fmt::format("1-{}-{}", *idx, stored->metadata.term));
  auto staged = h[1].staging->staged_digest(d->id);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->byte_len, d->byte_len);
  EXPECT_EQ(staged->digest, d->digest);
}

// A snapshot asked for at the index the stored one already holds needs no new image while the
// staged one is whole: the state machine is not asked to spool again (here it cannot), and the
// file a follower may be fetching stays as its descriptor names it. An image that no longer
// matches its descriptor is made again.
TEST(DriverSnapshot, TheSameIndexAgainSpoolsOnlyWhenTheHeldImageDiffers) {
  for (const auto logs : {Harness::Logs::RaftLogStore, Harness::Logs::Memory}) {
    SCOPED_TRACE(logs == Harness::Logs::Memory ? "logs in memory" : "logs in the raft log store");
    common::TempDir dir("snap");
    Harness h({1}, dir.path(), 1, logs);
    lead_alone(h);
    write_keys(h, 1, 0, 4);
    auto first = take_snapshot(h.node(1));
    ASSERT_TRUE(first) << first.error();
    const auto held = *decode_snapshot_descriptor((*h[1].storage->stored_snapshot())->data);
    const std::string path = h[1].staging->path_of(held.id);
    auto image_sum = [&] { return h[1].staging->staged_digest(held.id); };

    struct Case {
      const char* name;
      bool damage;       // the staged image is cut short before the request
      bool spool_fails;  // the state machine cannot write an image
      bool answered;     // the request answers the held index
    };
    const Case cases[] = {
        {"whole image, nothing to spool", false, true, true},
        {"damaged image, spool fails", true, true, false},
        {"damaged image, made again", true, false, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.damage) std::filesystem::resize_file(path, held.byte_len - 1);
      {
        std::lock_guard lk(h[1].kv->mu);
        h[1].kv->fail_snapshots = c.spool_fails;
      }
      auto again = take_snapshot(h.node(1));
      EXPECT_EQ(again.has_value(), c.answered) << (again ? "" : again.error().display());
      if (again) {
        EXPECT_EQ(*again, *first);
        auto stored = decode_snapshot_descriptor((*h[1].storage->stored_snapshot())->data);
        ASSERT_TRUE(stored);
        auto sum = image_sum();
        ASSERT_TRUE(sum) << sum.error();
        EXPECT_EQ(sum->byte_len, stored->byte_len);
        EXPECT_EQ(sum->digest, stored->digest);
      }
    }
  }
}

TEST(DriverSnapshot, TheLogIsCompactedOnceItOutgrowsThePolicy) {
  common::TempDir dir("snap");
  Harness h({1}, dir.path());
  h.policy = SnapshotPolicy{5, 0};
  lead_alone(h);
  write_keys(h, 1, 0, 12);
  ASSERT_TRUE(wait_until([&] { return *h[1].storage->first_index() > 6; }));
  auto stored = *h[1].storage->stored_snapshot();
  ASSERT_TRUE(stored);
  EXPECT_TRUE(decode_snapshot_descriptor(stored->data));
  // Old images are collected: one staged image remains.
  EXPECT_EQ(files_in(h[1].staging->dir()), 1u);

  Harness b({1}, dir.sub("bytes"));
  b.policy = SnapshotPolicy{0, 64};
  lead_alone(b);
  ASSERT_TRUE(b.node(1).propose_raw("big=" + std::string(100, 'x')));
  ASSERT_TRUE(wait_until([&] { return *b[1].storage->first_index() > 1; }));
}

// A state machine without storage of its own, behind a compacted log, is restored from the
// staged image at start and then replays the log after it.
TEST(DriverSnapshot, RestartRestoresFromTheStagedImage) {
  common::TempDir dir("snap");
  Harness h({1}, dir.path());
  lead_alone(h);
  write_keys(h, 1, 0, 5);
  ASSERT_TRUE(take_snapshot(h.node(1)));
  write_keys(h, 1, 5, 8);
  const auto before = h[1].kv->snapshot_state();
  h.kill(1);
  lead_alone(h);
  ASSERT_TRUE(wait_until([&] { return h[1].kv->snapshot_state().applied >= before.applied; }));
  const auto after = h[1].kv->snapshot_state();
  EXPECT_EQ(after.kv, before.kv);
  EXPECT_EQ(h[1].kv->restores, 1u);
}

// A state machine that keeps its own applied index is neither restored from an image it already
// holds nor handed entries it already applied.
TEST(DriverSnapshot, ADurableStateMachineResumesFromItsOwnIndex) {
  common::TempDir dir("snap");
  Harness h({1}, dir.path());
  h[1].kv->keeps_state = true;
  lead_alone(h);
  write_keys(h, 1, 0, 5);
  ASSERT_TRUE(take_snapshot(h.node(1)));
  h.kill(1);
  lead_alone(h);
  write_keys(h, 1, 5, 7);
  EXPECT_EQ(h[1].kv->restores, 0u);
  EXPECT_TRUE(h[1].kv->reapplied.empty());

  // Entries after the snapshot are not applied again either.
  write_keys(h, 1, 7, 10);
  h.kill(1);
  lead_alone(h);
  write_keys(h, 1, 10, 11);
  EXPECT_EQ(h[1].kv->restores, 0u);
  EXPECT_TRUE(h[1].kv->reapplied.empty());
  EXPECT_EQ(h[1].kv->snapshot_state().kv.size(), 11u);
}

TEST(DriverSnapshot, AMissingOrShortStagedImageStopsTheStart) {
  common::TempDir dir("snap");
  Harness h({1}, dir.path());
  lead_alone(h);
  write_keys(h, 1, 0, 4);
  auto idx = take_snapshot(h.node(1));
  ASSERT_TRUE(idx);
  h.kill(1);
  auto d = *decode_snapshot_descriptor((*h[1].storage->stored_snapshot())->data);
  const std::string path = h[1].staging->path_of(d.id);

  std::string image;
  {
    std::ifstream in(path, std::ios::binary);
    image.assign(std::istreambuf_iterator<char>(in), {});
  }
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(image.data(), static_cast<std::streamsize>(image.size() - 1));
  }
  auto short_start = h.start(1);
  ASSERT_FALSE(short_start);
  EXPECT_EQ(short_start.error().display(),
            fmt::format("raft: staged snapshot {} for group 1 does not match its descriptor ({} "
                        "bytes, want {}). Re-seed this node to recover.",
                        d.id, image.size() - 1, image.size()));

  std::filesystem::remove(path);
  auto missing = h.start(1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display().rfind(
                fmt::format("raft: staged snapshot {} for group 1 is unreadable (", d.id), 0),
            0u)
      << missing.error();
}

}  // namespace
}  // namespace kelvarin::raft
