// Typed data proposals through the group handle: what is refused before anything reaches the
// driver, and what an accepted proposal puts in the log.
#include "raft/handle.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "raft/driver.h"
#include "raft/testutil/driver_harness.h"

namespace kelvarin::raft {
namespace {

using namespace graph::apply::testing;
using graph::apply::kOriginNormal;
using graph::apply::kOriginPackCleanup;
using graph::apply::kOriginPackInstall;
using testutil::Harness;
using testutil::KvApplier;
using testutil::KvDurable;
using testutil::RecordingStorage;

// Serves both as the shard id of the batches and as the group number that the fixture below spawns
// with.
constexpr uint32_t kShard = 1;
constexpr uint64_t kScope = 5;

v1::EffectsBatch ordinary(int32_t origin) {
  v1::EffectsBatch b;
  b.set_shard_id(kShard);
  b.set_created_at_us(1'000'000);
  b.set_write_origin(static_cast<v1::WriteOrigin>(origin));
  *b.add_effects() = put_node_effect(node(U(1)));
  return b;
}

// Puts one node under the same pack group and scope that cleanup() wipes. It has the install
// origin and shape, so a case has to change just one thing to have it refused.
v1::EffectsBatch install() {
  return privileged_batch(kShard, kOriginPackInstall,
                          {put_node_effect(pack_node(U(1), kScope, pack_group("pack a")))});
}

v1::EffectsBatch cleanup() {
  return privileged_batch(kShard, kOriginPackCleanup,
                          {pack_wipe_effect(pack_group("pack a"), kScope)});
}

// Start comes first, then the campaign, then the wait, so a caller can propose as soon as this
// returns. It returns void because the fatal gtest assertions need that.
void lead_alone(Harness& h) {
  ASSERT_TRUE(h.start(1));
  ASSERT_TRUE(h.node(1).campaign());
  ASSERT_TRUE(h.wait_leader());
}

TEST(ProposeData, RefusalsReachNeitherTheDriverNorTheLog) {
  common::TempDir dir("handle");
  Harness data({1}, dir.sub("data"));
  lead_alone(data);
  Harness meta({1}, dir.sub("meta"), 0);
  // Set before lead_alone starts the node: RaftNode receives its kind through its constructor, so
  // the handle's group check works with the kind known at start.
  meta[1].kv->kind = RaftGroupKind::Meta;
  lead_alone(meta);

  v1::EffectsBatch install_without_request_id = install();
  // Five bytes where the check wants 16. The origin stays the install one, so the refusal comes
  // from the shape check and not from the origin check.
  install_without_request_id.set_request_id("short");
  v1::EffectsBatch cleanup_of_two = cleanup();
  *cleanup_of_two.add_effects() = pack_wipe_effect(pack_group("pack a"), kScope);

  // The text is what follows the common prefix "proposal rejected before raft: ", which the loop
  // puts in front before comparing.
  struct Case {
    const char* name;
    Harness* group;
    DataProposalKind kind;
    v1::EffectsBatch batch;
    std::string text;
  };
  // Each group of cases breaks one rule. The first three send batches whose origin fits their kind
  // to the meta group, so the group alone is at fault. The next five mismatch kind and origin on
  // the data group. The two shape cases have the right origin but a bad body. The last casts 3,
  // one past PackCleanup; the enum's fixed uint8_t base makes that value well defined.
  const std::vector<Case> cases = {
      {"effects to the meta group", &meta, DataProposalKind::Effects, ordinary(kOriginNormal),
       "Effects command cannot target a non-data group"},
      {"install to the meta group", &meta, DataProposalKind::PackInstall, install(),
       "Pack install command cannot target a non-data group"},
      {"cleanup to the meta group", &meta, DataProposalKind::PackCleanup, cleanup(),
       "Pack cleanup command cannot target a non-data group"},
      {"ordinary with install origin", &data, DataProposalKind::Effects, install(),
       "ordinary data proposal rejects privileged write origin"},
      {"ordinary with cleanup origin", &data, DataProposalKind::Effects, cleanup(),
       "ordinary data proposal rejects privileged write origin"},
      {"install with normal origin", &data, DataProposalKind::PackInstall, ordinary(kOriginNormal),
       "pack install proposal requires WRITE_ORIGIN_PACK_INSTALL"},
      {"install with cleanup origin", &data, DataProposalKind::PackInstall, cleanup(),
       "pack install proposal requires WRITE_ORIGIN_PACK_INSTALL"},
      {"cleanup with install origin", &data, DataProposalKind::PackCleanup, install(),
       "pack cleanup proposal requires WRITE_ORIGIN_PACK_CLEANUP"},
      {"install of the wrong shape", &data, DataProposalKind::PackInstall,
       install_without_request_id,
       "invalid effects batch: privileged Pack request_id must be 16 bytes"},
      {"cleanup of the wrong shape", &data, DataProposalKind::PackCleanup, cleanup_of_two,
       "invalid effects batch: Pack cleanup requires exactly one graph wipe"},
      {"a kind outside the three", &data, static_cast<DataProposalKind>(3), ordinary(kOriginNormal),
       "unknown data proposal kind"},
  };
  // Read once both groups have a leader and before the first refusal, so that any growth seen
  // after the loop would come from a refused proposal.
  const uint64_t data_last = *data[1].storage->last_index();
  const uint64_t meta_last = *meta[1].storage->last_index();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.group->node(1).propose_data(c.kind, c.batch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, RaftHostError::Kind::Rejected);
    EXPECT_EQ(r.error().display(), "proposal rejected before raft: " + c.text);
    // Given up, the batch is refused alike and, nothing posted, still the caller's.
    v1::EffectsBatch given = c.batch;
    // std::move is just a cast here: the batch is emptied only if the callee takes it. That is why
    // reading it again two lines down is meaningful and shows that a refusal left it whole.
    auto g = c.group->node(1).propose_data_giving_up(c.kind, std::move(given), nullptr);
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().display(), r.error().display());
    EXPECT_EQ(proto::encode_canonical(given), proto::encode_canonical(c.batch));
  }
  // Two views of the same promise: the log did not grow, and the state machine recorded no applied
  // entry.
  EXPECT_EQ(*data[1].storage->last_index(), data_last);
  EXPECT_EQ(*meta[1].storage->last_index(), meta_last);
  EXPECT_TRUE(data[1].kv->snapshot_state().order.empty());
  EXPECT_TRUE(meta[1].kv->snapshot_state().order.empty());
}

TEST(ProposeData, EachKindProposesTheBareBatchEncoding) {
  common::TempDir dir("handle");
  Harness h({1}, dir.path());
  lead_alone(h);
  // The order matters, since the applied data is compared with this list by position.
  const std::vector<std::pair<DataProposalKind, v1::EffectsBatch>> accepted = {
      {DataProposalKind::Effects, ordinary(kOriginNormal)},
      {DataProposalKind::PackInstall, install()},
      {DataProposalKind::PackCleanup, cleanup()},
  };
  for (const auto& [kind, batch] : accepted) {
    auto a = h.node(1).propose_data(kind, batch);
    ASSERT_TRUE(a) << a.error();
    // The test state machine puts the entry's index in its reply, so a reply handed to the wrong
    // proposal would show up here.
    EXPECT_EQ(a->reply, "ok " + std::to_string(a->index));
  }
  // A batch given up is proposed with the same bytes and answered the same way.
  for (const auto& [kind, batch] : accepted) {
    // Copied, because the original is still needed for the byte comparison at the end.
    v1::EffectsBatch given = batch;
    auto a = h.node(1).propose_data_giving_up(kind, std::move(given), nullptr);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->reply, "ok " + std::to_string(a->index));
  }
  // The group is still running, so the recorded data is read under the state machine's own mutex.
  std::lock_guard lk(h[1].kv->mu);
  ASSERT_EQ(h[1].kv->data.size(), 2 * accepted.size());
  // The three batches were proposed twice in the same order, which makes six entries. Entry 4, for
  // example, is compared with accepted[1], the install batch.
  for (size_t i = 0; i < 2 * accepted.size(); ++i) {
    EXPECT_EQ(h[1].kv->data[i], proto::encode_canonical(accepted[i % accepted.size()].second));
  }
}

TEST(ProposeData, AStoppedGroupAnswersStopped) {
  common::TempDir dir("handle");
  Harness h({1}, dir.path());
  lead_alone(h);
  h.node(1).stop_and_join();
  // Kind, origin and group all fit, so the refusal can only come from the stopped driver.
  auto r = h.node(1).propose_data(DataProposalKind::Effects, ordinary(kOriginNormal));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "raft driver stopped");
}

// A group without peers whose driver thread is waiting lets the proposer run the driver's pass:
// the proposer appends its own entry. Its answers and its log are those of the driver thread's
// own path, with and without a state machine that prepares entries ahead.
// The entries with the sequence half of each context counted from the log's first context: each
// run of a driver numbers its requests from a start of its own.
std::vector<core::Entry> numbered_from_first(std::vector<core::Entry> ents) {
  std::optional<uint64_t> first;
  for (core::Entry& e : ents) {
    // Entries whose context does not parse are kept as they are and do not set the starting point.
    auto ctx = parse_context(e.context);
    if (!ctx) continue;
    if (!first) first = ctx->second;
    // The first half of the context is kept and the sequence becomes a distance: 100, 101, 103
    // turn into 0, 1, 3. Gaps therefore still show in the comparison.
    e.context = make_context(ctx->first, ctx->second - *first);
  }
  return ents;
}

// The parameter decides whether the state machine prepares entries; whether proposers drive is the
// argument of start(), so one test can run both modes side by side.
class ProposerDrives : public ::testing::TestWithParam<bool> {
 protected:
  struct Group {
    std::shared_ptr<RecordingStorage> storage = std::make_shared<RecordingStorage>();
    std::shared_ptr<KvDurable> kv = std::make_shared<KvDurable>();
    std::unique_ptr<RaftNode> node;
    std::mutex mu;
    // The threads that appended entries with data.
    std::set<std::thread::id> appenders;
  };

  std::unique_ptr<Group> start(bool proposers_drive) {
    auto g = std::make_unique<Group>();
    // Set, like the storage hook below, before spawn starts the group's threads.
    g->kv->prepares = GetParam();
    // The hook runs on the thread that persists the entry, so its thread id tells who ran the
    // pass. It keeps a raw pointer to the group, which stays valid when the unique_ptr is returned
    // because the group itself does not move.
    g->storage->on_persist = [p = g.get()](uint64_t, uint64_t, uint64_t, const core::Entry& e) {
      // Entries without data do not come from a command, so they say nothing about who drove a
      // proposal.
      if (e.data.empty()) return;
      std::lock_guard lk(p->mu);
      p->appenders.insert(std::this_thread::get_id());
    };
    auto [inbox, rx] = mailbox();
    SpawnOptions opts;
    opts.staging_dir = dir_.sub(proposers_drive ? "on" : "off");
    opts.proposers_drive = proposers_drive;
    ::testing::internal::CaptureStderr();
    // Node 1 is the sole voter, which makes this a group without peers, as proposers_drive
    // requires. The applier shares kv with the group, so the tests can inspect the applied state.
    auto n = RaftNode::spawn(1, kShard, inbox, std::move(rx), g->storage,
                             std::make_unique<KvApplier>(g->kv), {1}, opts);
    EXPECT_TRUE(n) << n.error();
    // The capture has to end on this path too, since gtest allows one stderr capture at a time.
    // Callers must check for null.
    if (!n) {
      (void)::testing::internal::GetCapturedStderr();
      return nullptr;
    }
    g->node = std::move(*n);
    EXPECT_TRUE(g->node->campaign());
    EXPECT_TRUE(testutil::wait_until([&] { return g->node->is_leader_sync(); }));
    (void)::testing::internal::GetCapturedStderr();
    return g;
  }

  common::TempDir dir_{"handle"};
};

TEST_P(ProposerDrives, AnsweredAndLoggedAsByTheDriverThread) {
  auto on = start(true);
  auto off = start(false);
  ASSERT_TRUE(on && off);
  for (int i = 0; i < 40; ++i) {
    // Seven keys are overwritten in turn: i = 9 writes "k2=9" over "k2=2". The final map thus
    // depends on the order in which entries are applied.
    const std::string cmd = "k" + std::to_string(i % 7) + "=" + std::to_string(i);
    auto a = on->node->propose_raw(cmd);
    auto b = off->node->propose_raw(cmd);
    ASSERT_TRUE(a) << a.error();
    ASSERT_TRUE(b) << b.error();
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(a->reply, "ok " + std::to_string(a->index));
    // The answer follows the apply, so the published index must already cover this entry when the
    // call returns.
    EXPECT_GE(on->node->applied_sync(), a->index);
  }
  // An empty command is refused before either path.
  auto empty = on->node->propose_raw("");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, RaftHostError::Kind::Rejected);

  const auto last = on->storage->last_index();
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, *off->storage->last_index());
  // The upper bound is exclusive, hence the last index plus one to include the final entry.
  auto a = on->storage->entries(1, *last + 1, std::nullopt);
  auto b = off->storage->entries(1, *last + 1, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(numbered_from_first(*a), numbered_from_first(*b));
  const auto sa = on->kv->snapshot_state();
  const auto sb = off->kv->snapshot_state();
  EXPECT_EQ(sa.kv, sb.kv);
  EXPECT_EQ(sa.order, sb.order);

  // The driver thread may be busy with a tick now and then; the proposer appends otherwise.
  EXPECT_TRUE(on->appenders.contains(std::this_thread::get_id()));
  // With the option off, proposals go through the mailbox, so this thread must not have appended
  // any entry with data.
  EXPECT_FALSE(off->appenders.contains(std::this_thread::get_id()));
}

TEST_P(ProposerDrives, ConcurrentProposersReadersAndAStopAreAllAnswered) {
  auto g = start(true);
  ASSERT_TRUE(g);
  constexpr int kThreads = 6;
  constexpr int kEach = 40;
  std::atomic<bool> done{false};
  std::mutex mu;
  std::vector<Applied> answers;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The thread number is captured by value because the loop changes it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto a = g->node->propose_raw(fmt::format("t{}={}", t, i));
        ASSERT_TRUE(a) << a.error();
        std::lock_guard lk(mu);
        answers.push_back(*a);
      }
    });
  }
  // Status and read requests go through the mailbox meanwhile, and wake the driver thread.
  std::thread reader([&] {
    while (!done.load()) {
      ASSERT_TRUE(g->node->status());
      auto r = g->node->read_index(std::chrono::seconds(30));
      ASSERT_TRUE(r) << r.error();
      // The read index is returned after this node has applied through it, and the applied index
      // is read later still, so it cannot be behind.
      EXPECT_LE(*r, g->node->applied_sync());
    }
  });
  for (auto& t : threads) t.join();
  // Set after the proposers are joined, so that reads overlap the whole run of proposals. Once the
  // reader has ended too, the answers can be read without the lock.
  done = true;
  reader.join();

  ASSERT_EQ(answers.size(), size_t{kThreads * kEach});
  std::set<uint64_t> indexes;
  for (const Applied& a : answers) {
    EXPECT_EQ(a.reply, "ok " + std::to_string(a.index));
    indexes.insert(a.index);
  }
  // Fewer indexes than answers would mean that two proposals were told the same log position.
  EXPECT_EQ(indexes.size(), answers.size());
  const auto state = g->kv->snapshot_state();
  // Sorted order shows that entries were applied in log order, and the binary search below depends
  // on it.
  EXPECT_TRUE(std::is_sorted(state.order.begin(), state.order.end()));
  for (uint64_t i : indexes) {
    EXPECT_TRUE(std::binary_search(state.order.begin(), state.order.end(), i)) << i;
  }

  // Proposers racing a stop: each is answered, applied or stopped, and none waits for ever. A
  // stopped one was never proposed, or its entry was written and committed but not yet applied
  // (the outcome it is told is unknown).
  std::atomic<int> stopped{0};
  threads.clear();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // The loop has no end of its own: a thread leaves when it is refused, so a proposal left
      // unanswered by the stop would hang the join.
      for (int i = 0;; ++i) {
        auto a = g->node->propose_raw(fmt::format("s{}={}", t, i));
        if (!a) {
          EXPECT_TRUE(a.error() == RaftHostError::stopped() ||
                      a.error() == RaftHostError::stopped_in_flight())
              << a.error().display();
          ++stopped;
          return;
        }
        EXPECT_EQ(a->reply, "ok " + std::to_string(a->index));
      }
    });
  }
  // The first round left 240 applied entries, so passing 300 means that at least 61 of this round
  // are in and the stop meets proposers at work.
  ASSERT_TRUE(testutil::wait_until([&] { return g->kv->snapshot_state().order.size() > 300; }));
  ::testing::internal::CaptureStderr();
  g->node->stop_and_join();
  for (auto& t : threads) t.join();
  (void)::testing::internal::GetCapturedStderr();
  // Each thread counts one refusal and returns, so the total equals the number of threads.
  EXPECT_EQ(stopped.load(), kThreads);
}

INSTANTIATE_TEST_SUITE_P(Preparing, ProposerDrives, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "prepared" : "unprepared"; });

}  // namespace
}  // namespace kelvarin::raft
