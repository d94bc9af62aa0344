// A whole node losing power: a self-contained engine (its data store, its embedded group's raft
// log, the vector indexes and full-text state kept in the store) runs random write scripts, and
// the power goes at a random moment, or just before a random sync, over both stores at once. The
// engine must open again and hold a state its answered writes explain:
//
// - with the raft log synced at every commit, every answered write is there exactly once, and the
//   write under way when the power went is there whole or not at all (a script of chunked
//   transactions: its committed chunks);
// - with the log synced on an interval, what is there is what some prefix of the writes left (a
//   power loss may take answered writes in this mode, never half of one, never one twice);
// - the derived indexes agree with the records, as the index agreement test checks them.
//
// The power also goes, now and then, while the engine opens again.
//
// Every script also counts itself on one node, so that a write applied twice shows. The cases
// cover both log sync modes, both ways a lost overwrite comes back, with and without dropping
// files created in directories never synced, and with snapshots made every few entries (log
// trimming, images staged). KELVARIN_POWER_LOSS_ROUNDS lengthens each case.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "exec/testutil/index_agreement.h"
#include "exec/testutil/power_cut.h"

namespace kelvarin::exec {
namespace {

using namespace testing::agreement;
using testing::PowerCut;
using LostOverwrite = PowerCut::LostOverwrite;

// The node every script counts itself on (outside the uuids the scripts touch).
const std::string kCounter = node_uuid(200);

int rounds_from_env() {
  const char* v = std::getenv("KELVARIN_POWER_LOSS_ROUNDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 4;
}

// What a store holds of the records themselves, byte for byte.
struct State {
  std::map<std::string, std::string> rows;
  int64_t count = 0;  // scripts applied
  bool operator==(const State&) const = default;
};

// What was seen after each script, in order, and whether the script after it was chunked (its
// chunks commit one by one, so the states between are not seen).
struct Seen {
  State state;
  bool next_chunked = false;
};

class PowerLoss : public IndexAgreementFixture {
 protected:
  // A new empty directory for the next case.
  void fresh_dir() {
    engine_.reset();
    tmpdir_.reset();
    dir_ = std::make_unique<common::TempDir>();
    tmpdir_ = std::make_unique<common::testutil::ScopedEnv>("TMPDIR", dir_->path());
  }

  State state_of(Engine& e) {
    State s;
    for (const auto& [cf, name] : {std::pair{storage::Cf::g_node, 'n'},
                                   {storage::Cf::g_edge, 'e'},
                                   {storage::Cf::v_vec, 'v'}}) {
      for (auto& r : rows_of(e, cf)) s.rows.emplace(name + r.key, std::move(r.value));
    }
    auto c = run_on(e, "MATCH (c {uuid: $c}) RETURN c.k AS k", {{"c", Value(kCounter)}});
    EXPECT_TRUE(c) << c.error().display();
    if (c && !c->rows.empty()) {
      if (auto v = c->rows.front().get("k")->to_value(); v && v->if_int()) s.count = *v->if_int();
    }
    return s;
  }

  // Opens the engine over `power`; null, with a failure, when it does not open.
  std::shared_ptr<Engine> open_over(const std::shared_ptr<PowerCut>& power) {
    ::testing::internal::CaptureStderr();
    auto e = Engine::open(dir_->path(), Engine::FileOpsOf{power, power});
    const std::string lines = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(e) << e.error().display() << "\n" << lines;
    return e ? *e : nullptr;
  }

  struct Case {
    const char* name;
    const char* log_sync;
    LostOverwrite lost;
    bool drop_unsynced_creations;
    const char* snapshot_every;  // log entries; null: the default policy
  };

  void run_case(const Case& c, uint32_t seed) {
    common::testutil::ScopedEnv sync_mode{"KELVARIN_RAFT_SYNC_MODE", c.log_sync};
    std::optional<common::testutil::ScopedEnv> snapshots;
    if (c.snapshot_every) snapshots.emplace("KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES", c.snapshot_every);
    const bool full = std::string(c.log_sync) == "full";
    Gen g(seed);
    std::vector<Seen> seen = {{State{}, false}};
    for (int round = 0; round < rounds_from_env(); ++round) {
      const std::string where = fmt::format("{}, seed {}, round {}", c.name, seed, round);
      SCOPED_TRACE(where);
      auto power = std::make_shared<PowerCut>();
      // Now and then the power goes again while the engine opens (replaying its logs, restoring
      // an image, continuing its log after the shard's marker): the next opening must cope.
      const bool cut_in_open = round > 0 && g.chance(25);
      if (cut_in_open) power->cut_at_sync(1 + g.pick(12), c.drop_unsynced_creations, c.lost);
      if (cut_in_open) {
        ::testing::internal::CaptureStderr();
        auto e = Engine::open(dir_->path(), Engine::FileOpsOf{power, power});
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(e || power->is_cut()) << e.error().display();
        if (e) engine_ = *e;
        if (power->is_cut()) {
          power->cut(c.drop_unsynced_creations, c.lost);
          ::testing::internal::CaptureStderr();
          engine_.reset();
          (void)::testing::internal::GetCapturedStderr();
          continue;
        }
      } else {
        engine_ = open_over(power);
      }
      ASSERT_NE(engine_, nullptr);
      if (round > 0) {
        expect_explained(state_of(*engine_), seen, full, where);
        check(where);
        if (HasFailure()) return;
        seen = {{state_of(*engine_), false}};
      }
      // The power goes before a random sync, or at a random moment from another thread.
      std::jthread timer = arm_random_cut(power, g, 100, c.drop_unsynced_creations, c.lost);
      for (int i = 0; i < 120 && !power->is_cut(); ++i) {
        Script s = random_script(g);
        const bool chunked = s.text.find("IN TRANSACTIONS") != std::string::npos;
        s.text += "; MERGE (c:Saga {uuid: $counter}) SET c.k = coalesce(c.k, 0) + 1";
        s.params.insert_or_assign("counter", Value(kCounter));
        seen.back().next_chunked = chunked;
        auto r = run(s.text, s.params);
        if (!r && power->is_cut()) break;  // under way when the power went
        // An answer that came after the cut counts as an answer all the same: in full sync mode
        // its entry was synced before it. The records read back are the ones still in memory.
        seen.push_back({state_of(*engine_), false});
        // Now and then a pause, so that background syncs, flushes and snapshots happen between
        // writes and the power goes in the middle of them.
        if (g.chance(20)) std::this_thread::sleep_for(std::chrono::milliseconds(g.pick(20)));
      }
      power->cut(c.drop_unsynced_creations, c.lost);
      timer = {};
      ::testing::internal::CaptureStderr();
      engine_.reset();
      (void)::testing::internal::GetCapturedStderr();
    }
  }

  // `got` must be a state some prefix of the seen scripts leaves; in full sync mode the last one
  // seen or the one after it (the write under way).
  void expect_explained(const State& got, const std::vector<Seen>& seen, bool full,
                        const std::string& where) {
    const Seen& last = seen.back();
    if (full) {
      EXPECT_GE(got.count, last.state.count) << where << ": an answered write was lost";
      EXPECT_LE(got.count, last.state.count + 1) << where << ": a write was applied twice";
      if (got.count == last.state.count && !last.next_chunked) {
        EXPECT_TRUE(got == last.state) << where << ": the records are not those last answered";
      }
      return;
    }
    EXPECT_LE(got.count, last.state.count + 1) << where << ": a write was applied twice";
    if (got.count == last.state.count + 1) return;  // the write under way, whole
    for (const Seen& s : seen) {
      if (s.state.count != got.count) continue;
      if (s.state == got || s.next_chunked) return;
    }
    ADD_FAILURE() << where << ": " << got.count
                  << " scripts applied, but the records are no state those scripts left";
  }
};

TEST_F(PowerLoss, EveryAnsweredWriteSurvivesOnceAndTheIndexesAgree) {
  const Case cases[] = {
      {"full sync, undone", "full", LostOverwrite::Undo, false, nullptr},
      {"full sync, torn, creations dropped", "full", LostOverwrite::Tear, true, nullptr},
      {"full sync, torn, snapshots", "full", LostOverwrite::Tear, false, "4"},
      {"full sync, undone, creations dropped, snapshots", "full", LostOverwrite::Undo, true, "4"},
      {"interval sync, torn", "interval", LostOverwrite::Tear, false, nullptr},
      {"interval sync, undone, creations dropped", "interval", LostOverwrite::Undo, true, nullptr},
      {"interval sync, undone, snapshots", "interval", LostOverwrite::Undo, false, "4"},
      {"interval sync, torn, creations dropped, snapshots", "interval", LostOverwrite::Tear, true,
       "4"},
  };
  uint32_t seed = 1;
  for (const Case& c : cases) {
    fresh_dir();
    run_case(c, seed++);
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelvarin::exec
