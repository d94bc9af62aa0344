// One seeded history of committed entries, applied by replicas whose nodes differ in their own
// settings and surroundings, must leave every replica with the same replicated rows and the same
// index answers: what a node is given for itself (its memory and CPU budgets, its sync switch,
// time zone and locale, the engine options its store was created or reopened with, how often its
// vector index folds the vector log and persists, how much its full-text searches keep) sizes and
// paces the node, and never decides a byte of replicated state or whether a batch is refused.
//
// Settings a node reads from its environment are varied in child processes of this binary, each
// started with its own environment; a replica may also be stopped between entries and carried on
// by a process with other settings. Engine options are varied in process, by opening the store
// with them, also for images taken from and installed into such stores. Rows and answers are
// compared with a replica applying the same history with the settings the other tests use, and
// all along the history a node's full-text searches through what it keeps must answer as searches
// that keep nothing. KELVARIN_ROUTES_SEED picks another history and KELVARIN_ROUTES_ENTRIES makes
// it longer.
#include <fcntl.h>
#include <fmt/core.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "graph/enrich_index.h"
#include "index/apply_indexes.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/hnsw/registry.h"
#include "proto/canonical.h"
#include "raft/data_applier.h"
#include "raft/embedded.h"
#include "raft/testutil/interval_store.h"
#include "raft/testutil/replica_compare.h"
#include "storage/store.h"

extern char** environ;

namespace kelvarin::raft {
namespace {

using testutil::answers;
using testutil::history;
using testutil::open_shaped_store;
using testutil::routes_entries;
using testutil::routes_seed;
using testutil::replicated_rows;
using testutil::row_difference;
using testutil::Rows;

constexpr uint32_t kShard = testutil::kReplicaShard;

// What a child replica is told: its store directory, the last entry to apply (it resumes after
// the store's marker), the file to leave its kept index answers in, and its vector index's
// persistence ("eager": after every batch; otherwise never within the run).
constexpr const char* kDirEnv = "KELVARIN_TEST_REPLICA_DIR";
constexpr const char* kUptoEnv = "KELVARIN_TEST_REPLICA_UPTO";
constexpr const char* kAnswersEnv = "KELVARIN_TEST_REPLICA_ANSWERS";
constexpr const char* kPersistEnv = "KELVARIN_TEST_REPLICA_PERSIST";
// For a replica that runs its own single-voter group: the first history entry it proposes, and
// "mailbox" when its proposers leave every pass of the driver to the driver thread.
constexpr const char* kFromEnv = "KELVARIN_TEST_REPLICA_FROM";
constexpr const char* kDriveEnv = "KELVARIN_TEST_REPLICA_DRIVE";

// The seeded history, then two entries far larger than a small node's memtable: many records
// with long texts and vectors, and a wipe of the group that most of them are in.
std::vector<core::Entry> settings_history() {
  using namespace graph::apply::testing;
  std::vector<core::Entry> out = history(routes_seed(), routes_entries());
  v1::EffectsBatch bulk;
  bulk.set_shard_id(kShard);
  for (uint32_t i = 0; i < 800; ++i) {
    const types::Uuid16 id =
        U(static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(0x30 + (i >> 8)));
    std::string text;
    for (uint32_t w = 0; w < 120; ++w) text += fmt::format("w{} ", (i * 7 + w * 13) % 997);
    *bulk.add_effects() = put_node_effect(node(id, text, i % 3 == 0 ? "h" : "g"));
    if (i % 4 == 0) {
      *bulk.add_effects() = set_vector_effect(
          id, 0, {static_cast<float>(i % 17), 1.0f, static_cast<float>(i % 5), 0.5f});
    }
  }
  v1::EffectsBatch wipe;
  wipe.set_shard_id(kShard);
  wipe.add_effects()->mutable_wipe_group()->set_group_id("g");
  for (const v1::EffectsBatch* b : {&bulk, &wipe}) {
    core::Entry e;
    e.index = out.size() + 1;
    e.term = out.back().term;
    e.data = proto::encode_canonical(*b);
    out.push_back(std::move(e));
  }
  return out;
}

std::string read_file(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

index::hnsw::PersistPolicy persist_policy(bool eager) {
  if (eager) return index::hnsw::PersistPolicy{0.0, 1, std::chrono::seconds(0)};
  return index::hnsw::PersistPolicy{1.0, uint64_t{1} << 40, std::chrono::hours(24)};
}

// One replica: a store, its vector index, its scope bitmaps and the state machine over them.
struct Replica {
  std::shared_ptr<storage::Store> store;
  std::shared_ptr<index::hnsw::HnswRegistry> registry;
  std::shared_ptr<index::bm25::Bm25LiveScopes> scopes;
  std::unique_ptr<DataApplier> applier;
  // What the node's engine keeps between full-text searches; the bound of its posting lists.
  testutil::TextSearchCaches text_caches;
  size_t posting_cache_bytes = size_t{64} << 20;

  // Takes over an opened store as an engine does: a fresh vector index hydrated from it, the
  // pending-enrichment index rebuilt, the scope bitmaps warmed.
  ::testing::AssertionResult open(std::shared_ptr<storage::Store> s, bool eager_persist = true) {
    applier.reset();
    store = std::move(s);
    if (!store) return ::testing::AssertionFailure() << "no store";
    registry = std::make_shared<index::hnsw::HnswRegistry>();
    registry->enable_persistence(persist_policy(eager_persist));
    scopes = std::make_shared<index::bm25::Bm25LiveScopes>(kShard);
    auto indexes = std::make_shared<index::ApplyIndexes>();
    indexes->with_vector_registry(registry);
    indexes->with_scope_listener(scopes);
    auto a = DataApplier::open(store, kShard, indexes);
    if (!a) return ::testing::AssertionFailure() << a.error().display();
    applier = std::move(*a);
    if (!registry->hydrate_shard(*store, kShard)) return ::testing::AssertionFailure() << "hydrate";
    if (!graph::enrich_index::rebuild_pending(*store, kShard)) {
      return ::testing::AssertionFailure() << "rebuild pending";
    }
    if (!scopes->warm(*store)) return ::testing::AssertionFailure() << "warm";
    text_caches = testutil::text_search_caches(scopes, posting_cache_bytes);
    return ::testing::AssertionSuccess();
  }

  // Hands the entries after the durable marker up to `upto` to the state machine as the apply
  // thread does, and folds the vector log into the vector index after every `fold_every`-th
  // commit and after the last.
  ::testing::AssertionResult apply_upto(const std::vector<core::Entry>& entries, uint64_t upto,
                                        uint64_t fold_every = 1) {
    return apply_range(entries, applier->durable_applied_index() + 1, upto, fold_every);
  }
  ::testing::AssertionResult apply_range(const std::vector<core::Entry>& entries, uint64_t from,
                                         uint64_t upto, uint64_t fold_every = 1) {
    for (uint64_t i = from; i <= upto; ++i) {
      const core::Entry& e = entries[i - 1];
      if (i % 2 == 0) applier->prepare(e);
      auto reply = applier->apply(e);
      if (!reply) return ::testing::AssertionFailure() << "entry " << i << ": " << reply.error();
      if ((i % fold_every == 0 || i == upto) &&
          !registry->maintain_after_commit(*store, kShard, i)) {
        return ::testing::AssertionFailure() << "vector fold of entry " << i;
      }
      // Searches now and then, as the node's engine makes them (which brings the kept scope
      // bitmaps forward), answer what searches with nothing kept answer.
      if (i % 4 == 0) {
        const std::string kept = testutil::text_answers(*store, &text_caches);
        const std::string cold = testutil::text_answers(*store);
        if (kept != cold) {
          return ::testing::AssertionFailure()
                 << "full-text answers after entry " << i << " through the kept caches:\n"
                 << kept << "without them:\n"
                 << cold;
        }
      }
    }
    return ::testing::AssertionSuccess();
  }

  std::string answer() { return answers(*store, *registry, *scopes); }

  void close() {
    applier.reset();
    text_caches = {};
    scopes.reset();
    registry.reset();
    store.reset();
  }
};

// The replica run by a child process: it opens its store as a node does, sized from the
// process's own budget, applies up to the entry it was told, and leaves its kept answers.
TEST(NodeSettingsChild, DISABLED_Apply) {
  const char* dir = std::getenv(kDirEnv);
  const char* upto = std::getenv(kUptoEnv);
  const char* answers_path = std::getenv(kAnswersEnv);
  if (dir == nullptr || upto == nullptr || answers_path == nullptr) {
    GTEST_SKIP() << "runs only as a replica process";
  }
  const char* persist = std::getenv(kPersistEnv);
  auto store = storage::Store::open(dir);
  if (!store) {
    fmt::print(stderr, "child: open failed: {}\n", store.error().display());
    std::_Exit(3);
  }
  Replica r;
  // Sized as the node's engine sizes it.
  r.posting_cache_bytes =
      index::bm25::Bm25PostingCache::bytes_for(storage::memory_budget::global());
  auto opened = r.open(*store, persist != nullptr && std::string_view(persist) == "eager");
  if (!opened) {
    fmt::print(stderr, "child: {}\n", opened.message());
    std::_Exit(4);
  }
  const auto entries = settings_history();
  auto applied = r.apply_upto(entries, std::strtoull(upto, nullptr, 10));
  if (!applied) {
    fmt::print(stderr, "child: {}\n", applied.message());
    std::_Exit(5);
  }
  std::ofstream(answers_path) << r.answer();
  r.close();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// The replica run by a child process as a bare engine runs its shard: a single-voter group over
// the store, whose driver and apply thread apply what is proposed to it. It proposes the history's
// entries from the one it was told up to the one it was told, one after another, and leaves each
// entry's applied index, term and reply, then its kept answers.
TEST(NodeSettingsChild, DISABLED_Propose) {
  const char* dir = std::getenv(kDirEnv);
  const char* from = std::getenv(kFromEnv);
  const char* upto = std::getenv(kUptoEnv);
  const char* answers_path = std::getenv(kAnswersEnv);
  if (dir == nullptr || from == nullptr || upto == nullptr || answers_path == nullptr) {
    GTEST_SKIP() << "runs only as a replica process";
  }
  const char* persist = std::getenv(kPersistEnv);
  const char* drive = std::getenv(kDriveEnv);
  auto store = storage::Store::open(std::string(dir) + "/data");
  if (!store) {
    fmt::print(stderr, "child: open failed: {}\n", store.error().display());
    std::_Exit(3);
  }
  auto registry = std::make_shared<index::hnsw::HnswRegistry>();
  registry->enable_persistence(
      persist_policy(persist != nullptr && std::string_view(persist) == "eager"));
  auto scopes = std::make_shared<index::bm25::Bm25LiveScopes>(kShard);
  auto indexes = std::make_shared<index::ApplyIndexes>();
  indexes->with_vector_registry(registry);
  indexes->with_scope_listener(scopes);
  if (!registry->hydrate_shard(**store, kShard) ||
      !graph::enrich_index::rebuild_pending(**store, kShard) || !scopes->warm(**store)) {
    fmt::print(stderr, "child: the indexes did not open\n");
    std::_Exit(4);
  }
  EmbeddedOptions options;
  options.indexes = indexes;
  options.spawn.staging_dir = std::string(dir) + "/staging";
  options.spawn.proposers_drive = drive == nullptr || std::string_view(drive) != "mailbox";
  auto node = EmbeddedRaftNode::open_single_voter(*store, std::string(dir) + "/raft", kShard,
                                                  std::move(options));
  if (!node) {
    fmt::print(stderr, "child: the group did not start: {}\n", node.error().display());
    std::_Exit(5);
  }
  const auto entries = settings_history();
  std::string out;
  for (uint64_t i = std::strtoull(from, nullptr, 10); i <= std::strtoull(upto, nullptr, 10); ++i) {
    auto applied = (*node)->node()->propose_raw(entries[i - 1].data);
    if (!applied) {
      fmt::print(stderr, "child: entry {}: {}\n", i, applied.error().display());
      std::_Exit(6);
    }
    out += fmt::format("entry {} applied at {} term {} reply {}\n", i, applied->index,
                       applied->term, testutil::hex(applied->reply));
    if (!registry->maintain_after_commit(**store, kShard, applied->index)) {
      fmt::print(stderr, "child: vector fold of entry {}\n", i);
      std::_Exit(7);
    }
  }
  out += answers(**store, *registry, *scopes);
  std::ofstream(answers_path) << out;
  node->reset();
  store->reset();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(0);
}

// One leg of a replica's run in a child process: the environment it adds to (or removes from)
// this process's own, the last entry it applies, and whether its vector index persists its graph
// after every fold or never within the leg.
struct Leg {
  std::vector<std::pair<std::string, std::string>> env;  // an empty value unsets the variable
  uint64_t upto = 0;
  bool eager_persist = true;
  // For the proposing child: the first entry it proposes, and whether its proposers leave every
  // pass of the driver to the driver thread.
  uint64_t from = 1;
  bool mailbox = false;
};

// Runs the legs one after another over the store in `dir`; returns the last leg's kept answers,
// or the failure with the child's output.
std::expected<std::string, std::string> run_legs(const std::string& dir, const std::string& work,
                                                 const std::vector<Leg>& legs,
                                                 std::string_view child = "Apply") {
  int n = 0;
  std::string kept;
  for (const Leg& leg : legs) {
    const std::string answers_path = fmt::format("{}/answers{}", work, n);
    const std::string log_path = fmt::format("{}/leg{}.log", work, n);
    ++n;
    std::vector<std::string> env_s;
    auto overridden = [&](std::string_view entry) {
      for (const auto& [k, v] : leg.env) {
        if (entry.starts_with(k + "=")) return true;
      }
      return entry.starts_with(std::string(kDirEnv) + "=") ||
             entry.starts_with(std::string(kUptoEnv) + "=") ||
             entry.starts_with(std::string(kAnswersEnv) + "=") ||
             entry.starts_with(std::string(kPersistEnv) + "=") ||
             entry.starts_with(std::string(kFromEnv) + "=") ||
             entry.starts_with(std::string(kDriveEnv) + "=");
    };
    for (char** e = environ; *e; ++e) {
      if (!overridden(*e)) env_s.emplace_back(*e);
    }
    for (const auto& [k, v] : leg.env) {
      if (!v.empty()) env_s.push_back(k + "=" + v);
    }
    env_s.push_back(fmt::format("{}={}", kDirEnv, dir));
    env_s.push_back(fmt::format("{}={}", kUptoEnv, leg.upto));
    env_s.push_back(fmt::format("{}={}", kAnswersEnv, answers_path));
    env_s.push_back(fmt::format("{}={}", kPersistEnv, leg.eager_persist ? "eager" : "lazy"));
    env_s.push_back(fmt::format("{}={}", kFromEnv, leg.from));
    env_s.push_back(fmt::format("{}={}", kDriveEnv, leg.mailbox ? "mailbox" : "proposers"));
    std::vector<char*> env;
    for (auto& s : env_s) env.push_back(s.data());
    env.push_back(nullptr);
    std::string self = "/proc/self/exe";
    std::string filter = fmt::format("--gtest_filter=NodeSettingsChild.DISABLED_{}", child);
    std::string disabled = "--gtest_also_run_disabled_tests";
    char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, log_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    pid_t pid = -1;
    const int rc = posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, env.data());
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) return std::unexpected(fmt::format("posix_spawn failed: {}", rc));
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return std::unexpected("waitpid failed");
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      return std::unexpected(
          fmt::format("leg {} ended with status {}:\n{}", n - 1, status, read_file(log_path)));
    }
    kept = read_file(answers_path);
  }
  return kept;
}

class NodeSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    entries_ = settings_history();
    ::testing::internal::CaptureStderr();
    Replica live;
    auto s = storage::Store::open(dir_.sub("reference"),
                                  storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    ASSERT_TRUE(s) << s.error().display();
    ASSERT_TRUE(live.open(*s));
    ASSERT_TRUE(live.apply_upto(entries_, n()));
    want_ = replicated_rows(*live.store);
    want_answers_ = live.answer();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(want_.empty());
  }

  uint64_t n() const { return entries_.size(); }

  // Compares the replica's store in `dir` with the reference: its rows, its kept answers (when
  // given), and the answers of indexes built afresh over it.
  void expect_same(const std::string& name, std::shared_ptr<storage::Store> store,
                   const std::optional<std::string>& kept) {
    ASSERT_TRUE(store);
    const Rows got = replicated_rows(*store);
    EXPECT_TRUE(got == want_) << name << " differs from the reference replica:\n"
                              << row_difference(want_, got);
    if (kept) {
      EXPECT_EQ(*kept, want_answers_) << name << ", indexes as kept";
    }
    ::testing::internal::CaptureStderr();
    Replica fresh;
    ASSERT_TRUE(fresh.open(std::move(store)));
    const std::string rebuilt = fresh.answer();
    (void)::testing::internal::GetCapturedStderr();
    EXPECT_EQ(rebuilt, want_answers_) << name << ", indexes rebuilt";
  }

  common::TempDir dir_{"node-settings"};
  std::vector<core::Entry> entries_;
  Rows want_;
  std::string want_answers_;
};

// Nodes that read other settings from their environment, each a process of its own; some stop
// between entries and are carried on by processes with other settings.
TEST_F(NodeSettingsTest, SettingsFromTheEnvironmentChangeNoReplicatedByte) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  // The smallest budgets a node accepts, with syncing off.
  const Env small = {{"KELVARIN_MEMORY_BUDGET_BYTES", "1"},
                     {"KELVARIN_MEMORY_BUDGET_FRACTION", "1.0"},
                     {"MEM_LIMIT", "1"},
                     {"KELVARIN_CPU_BUDGET_MILLIS", "1"},
                     {"CPU_LIMIT", "1"},
                     {"KELVARIN_UNSAFE_NO_FSYNC", "1"}};
  // A large machine.
  const Env large = {{"KELVARIN_MEMORY_BUDGET_BYTES", "68719476736"},
                     {"KELVARIN_MEMORY_BUDGET_FRACTION", "0.9"},
                     {"KELVARIN_CPU_BUDGET_MILLIS", "64000"}};
  // Another time zone and locale, and the variables a node's other parts read set to
  // their extremes.
  const Env elsewhere = {{"TZ", "Pacific/Kiritimati"},
                         {"LANG", "tr_TR.UTF-8"},
                         {"LC_ALL", "tr_TR.UTF-8"},
                         {"LC_NUMERIC", "de_DE.UTF-8"},
                         {"LC_CTYPE", "tr_TR.UTF-8"},
                         {"KELVARIN_MAX_WRITE_BATCH_EFFECTS", "1"},
                         {"KELVARIN_RAFT_SYNC_MODE", "interval"},
                         {"KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES", "1"},
                         {"KELVARIN_RAFT_MAX_MSG_MB", "1"},
                         {"KELVARIN_READ_BARRIER_TIMEOUT_MS", "1"}};
  // None of the node's own variables: the budgets detected from the host.
  const Env bare = {{"KELVARIN_MEMORY_BUDGET_BYTES", ""},
                    {"KELVARIN_MEMORY_BUDGET_FRACTION", ""},
                    {"KELVARIN_CPU_BUDGET_MILLIS", ""},
                    {"KELVARIN_UNSAFE_NO_FSYNC", ""},
                    {"MEM_LIMIT", ""},
                    {"CPU_LIMIT", ""},
                    {"TZ", ""},
                    {"LANG", ""},
                    {"LC_ALL", ""}};
  const uint64_t third = n() / 3;
  struct Case {
    const char* name;
    std::vector<Leg> legs;
  };
  const std::vector<Case> cases = {
      {"small budgets, no fsync", {{small, n(), true}}},
      {"large budgets", {{large, n(), true}}},
      {"other time zone and locale", {{elsewhere, n(), false}}},
      {"host-detected budgets", {{bare, n(), true}}},
      {"restarted twice under other settings",
       {{small, third, true}, {large, 2 * third + 1, false}, {elsewhere, n(), true}}},
      {"restarted at every tenth entry, settings alternating",
       [&] {
         std::vector<Leg> legs;
         for (uint64_t upto = 10; upto < n() + 10; upto += 10) {
           legs.push_back({(upto / 10) % 2 ? small : large, std::min(upto, n()), upto % 20 == 0});
         }
         return legs;
       }()},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir_.sub(fmt::format("work{}", i));
    const std::string store_dir = dir_.sub(fmt::format("replica{}", i));
    ++i;
    std::filesystem::create_directories(work);
    auto kept = run_legs(store_dir, work, c.legs);
    ASSERT_TRUE(kept) << kept.error();
    ::testing::internal::CaptureStderr();
    auto st = storage::Store::open(store_dir, storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().display();
    expect_same(c.name, *st, *kept);
  }
}

// Nodes that run the shard's single-voter group themselves, each a process of its own under its
// own settings (sync mode, how often the log is compacted into a snapshot, budgets, whether
// proposers drive the group), stopped and restarted at the same entries: each entry is applied at
// the same index with the same reply, and the stores end alike, rows and answers.
TEST_F(NodeSettingsTest, GroupsRunUnderOtherSettingsApplyAlike) {
  using Env = std::vector<std::pair<std::string, std::string>>;
  const Env small = {{"KELVARIN_MEMORY_BUDGET_BYTES", "1"},
                     {"KELVARIN_CPU_BUDGET_MILLIS", "1"},
                     {"KELVARIN_UNSAFE_NO_FSYNC", "1"},
                     {"KELVARIN_RAFT_SYNC_MODE", "interval"},
                     {"KELVARIN_RAFT_HEARTBEAT_MS", "1"}};
  const Env full_sync_snapshots = {{"KELVARIN_RAFT_SYNC_MODE", "full"},
                                   {"KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES", "1"}};
  const Env interval_snapshots = {{"KELVARIN_RAFT_SYNC_MODE", "interval"},
                                  {"KELVARIN_RAFT_SNAPSHOT_LOG_ENTRIES", "7"},
                                  {"KELVARIN_RAFT_SNAPSHOT_LOG_MB", "1"},
                                  {"KELVARIN_MEMORY_BUDGET_BYTES", "68719476736"},
                                  {"TZ", "Asia/Kathmandu"},
                                  {"LANG", "tr_TR.UTF-8"}};
  const Env none = {};
  const uint64_t third = n() / 3;
  // Every node stops after the same entries, so that every log has its terms at the same indexes.
  auto legs = [&](const Env& a, const Env& b, const Env& c, bool mailbox) {
    return std::vector<Leg>{{a, third, true, 1, mailbox},
                            {b, 2 * third, false, third + 1, !mailbox},
                            {c, n(), true, 2 * third + 1, mailbox}};
  };
  struct Case {
    const char* name;
    std::vector<Leg> legs;
  };
  const std::vector<Case> cases = {
      {"the test's own settings", legs(none, none, none, false)},
      {"every commit synced, a snapshot after every entry",
       legs(full_sync_snapshots, full_sync_snapshots, full_sync_snapshots, false)},
      {"interval sync, frequent snapshots, proposals through the mailbox",
       legs(interval_snapshots, interval_snapshots, interval_snapshots, true)},
      {"small budgets without fsync", legs(small, small, small, false)},
      {"settings changing at every restart",
       legs(small, full_sync_snapshots, interval_snapshots, true)},
  };
  std::optional<std::string> want_kept;
  std::optional<Rows> want_rows;
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string work = dir_.sub(fmt::format("group-work{}", i));
    const std::string node_dir = dir_.sub(fmt::format("group{}", i));
    ++i;
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(node_dir);
    std::string kept;
    for (const Leg& leg : c.legs) {
      auto k = run_legs(node_dir, work, {leg}, "Propose");
      ASSERT_TRUE(k) << k.error();
      kept += *k;
    }
    ::testing::internal::CaptureStderr();
    auto st =
        storage::Store::open(node_dir + "/data", storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(st) << st.error().display();
    const Rows got = replicated_rows(**st);
    st->reset();
    if (!want_kept) {
      want_kept = kept;
      want_rows = got;
      continue;
    }
    EXPECT_EQ(kept, *want_kept) << c.name << ": replies and answers differ";
    EXPECT_TRUE(got == *want_rows) << c.name << " differs from the first node:\n"
                                   << row_difference(*want_rows, got);
  }
}

// A node whose state machine runs the plain index upkeep, as a shard host's replicas do (no
// in-memory vector index and no kept scope bitmaps to tell), interleaved with restarts under the
// upkeep of an engine: the rows end alike, and indexes built over them answer alike.
TEST_F(NodeSettingsTest, ThePlainUpkeepOfAShardHostWritesTheSameRows) {
  const std::string path = dir_.sub("plain-upkeep");
  const uint64_t third = n() / 3;
  ::testing::internal::CaptureStderr();
  auto open_store = [&] {
    auto s = storage::Store::open(path, storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    EXPECT_TRUE(s) << s.error().display();
    return s ? *s : nullptr;
  };
  auto apply_plain = [&](uint64_t upto) {
    auto store = open_store();
    ASSERT_TRUE(store);
    auto applier = DataApplier::open(store, kShard);
    ASSERT_TRUE(applier) << applier.error().display();
    for (uint64_t i = (*applier)->durable_applied_index() + 1; i <= upto; ++i) {
      if (i % 3 == 0) (*applier)->prepare(entries_[i - 1]);
      auto reply = (*applier)->apply(entries_[i - 1]);
      ASSERT_TRUE(reply) << "entry " << i << ": " << reply.error();
    }
  };
  apply_plain(third);
  ASSERT_FALSE(HasFatalFailure());
  {
    Replica engine;
    ASSERT_TRUE(engine.open(open_store()));
    ASSERT_TRUE(engine.apply_upto(entries_, 2 * third));
  }
  apply_plain(n());
  ASSERT_FALSE(HasFatalFailure());
  auto st = open_store();
  (void)::testing::internal::GetCapturedStderr();
  expect_same("plain upkeep", st, std::nullopt);
}

// Stores created, or reopened, with other engine options: memtables small enough to flush and
// compact many times within the history, every value in the value log or none, other table
// formats and codecs, other worker counts.
TEST_F(NodeSettingsTest, StoreShapesChangeNoReplicatedByte) {
  using Family = std::function<void(tulmdb::ColumnFamilyConfig&)>;
  using Opts = std::function<void(tulmdb::Options&)>;
  const Family same = [](tulmdb::ColumnFamilyConfig&) {};
  const Opts plain = [](tulmdb::Options&) {};
  const Opts tiny_memtable = [](tulmdb::Options& o) {
    o.unified_write_buffer_size = 16 << 10;
    o.unified_max_immutable_memtables = 2;
    o.flush_threads = 1;
    o.block_cache_bytes = 1 << 16;
  };
  const Family eager_compaction = [](tulmdb::ColumnFamilyConfig& c) {
    c.write_buffer_size = 16 << 10;
    c.l0_compaction_trigger = 1;
    c.level_size_multiplier = 2;
    c.max_immutable_memtables = 1;
  };
  const Family all_in_value_log = [](tulmdb::ColumnFamilyConfig& c) {
    c.value_log_threshold = 0;
    c.write_buffer_size = 16 << 10;
  };
  const Family other_tables = [](tulmdb::ColumnFamilyConfig& c) {
    c.value_log_threshold = uint64_t{1} << 30;
    c.btree_index = true;
    c.filter_enabled = false;
    c.default_codec = 3;
    c.level_codecs = {0, 2, 5};
    c.write_buffer_size = 16 << 10;
    c.l0_compaction_trigger = 2;
  };
  const Opts many_workers = [](tulmdb::Options& o) {
    o.unified_write_buffer_size = 16 << 10;
    o.flush_threads = 8;
    o.compaction_threads = 8;
  };
  struct Step {
    Family family;
    Opts options;
    uint64_t upto;
    // How often the vector log is folded into the vector index, and whether the index persists
    // its graph after every fold or never within the run.
    uint64_t fold_every = 1;
    bool eager_persist = true;
    // The bound of the posting lists the node's full-text searches keep.
    size_t posting_cache_bytes = size_t{64} << 20;
    // When set: before applying, the store installs the image of a replica of the same shape
    // that applied the history up to this entry, and applies from the entry after it.
    std::optional<uint64_t> image_at = std::nullopt;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;  // each opens the store afresh and applies up to its entry
  };
  const uint64_t third = n() / 3;
  const std::vector<Case> cases = {
      {"tiny memtable, eager compaction", {{eager_compaction, tiny_memtable, n()}}},
      {"every value in the value log", {{all_in_value_log, tiny_memtable, n()}}},
      {"block-tree index, no filter, compressed levels", {{other_tables, tiny_memtable, n()}}},
      {"many flush and compaction workers", {{eager_compaction, many_workers, n()}}},
      {"reopened with other memtables and workers",
       {{same, plain, third},
        {same, tiny_memtable, 2 * third},
        {all_in_value_log, many_workers, 2 * third + 5},
        {same, plain, n()}}},
      {"vector log folded every seventh entry, graph never persisted",
       {{eager_compaction, tiny_memtable, n(), 7, false}}},
      {"vector log folded once at the end, after a restart",
       {{same, plain, third, n(), true}, {same, tiny_memtable, n(), n(), false}}},
      {"full-text posting lists kept within a few hundred bytes, then a few KiB",
       {{same, plain, 2 * third, 1, true, 512}, {same, tiny_memtable, n(), 1, true, 4096}}},
      {"image of a compacted store installed over one in the value log",
       {{all_in_value_log, tiny_memtable, third},
        {eager_compaction, tiny_memtable, n(), 1, true, size_t{64} << 20, 2 * third}}},
      {"image of a block-tree store installed over a plain one, the bulk entries applied after",
       {{same, plain, 2 * third}, {other_tables, many_workers, n(), 3, false, 4096, n() - 2}}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.sub(fmt::format("shaped{}", i++));
    ::testing::internal::CaptureStderr();
    std::string kept;
    for (const Step& step : c.steps) {
      Replica r;
      r.posting_cache_bytes = step.posting_cache_bytes;
      ASSERT_TRUE(
          r.open(open_shaped_store(path, tulmdb::posix_file_ops(), step.family, step.options),
                 step.eager_persist));
      if (step.image_at) {
        const std::string image = dir_.sub(fmt::format("image{}", i));
        {
          Replica source;
          ASSERT_TRUE(source.open(open_shaped_store(dir_.sub(fmt::format("source{}", i)),
                                                    tulmdb::posix_file_ops(), step.family,
                                                    step.options)));
          ASSERT_TRUE(source.apply_upto(entries_, *step.image_at));
          auto size = source.applier->snapshot_to_file(image);
          ASSERT_TRUE(size) << size.error();
        }
        auto installed = r.applier->restore_from_file(image);
        ASSERT_TRUE(installed) << installed.error();
        ASSERT_TRUE(graph::enrich_index::rebuild_pending(*r.store, kShard));
        ASSERT_TRUE(r.apply_range(entries_, *step.image_at + 1, step.upto, step.fold_every));
      } else {
        ASSERT_TRUE(r.apply_upto(entries_, step.upto, step.fold_every));
      }
      kept = r.answer();
      r.close();
    }
    auto st = open_shaped_store(path, tulmdb::posix_file_ops(), same, plain);
    (void)::testing::internal::GetCapturedStderr();
    expect_same(c.name, st, kept);
  }
}

}  // namespace
}  // namespace kelvarin::raft
