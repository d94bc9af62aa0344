// apply_bench: the apply body on a real shard store, for episode-sized batches like those that
// ingesting one conversation turn and enriching it produce: one episode node, a few entity
// nodes, the episode's MENTIONS edges, RELATES_TO facts between the entities citing the episode,
// a 384-dimension embedding of the episode, an enrichment checkpoint, and a request id.
//
// Each batch is applied with `apply_committed` (one transaction, applied marker, commit) at the
// next raft index; batches are built before timing starts.
//
//   batches/s      batches applied per second
//   rows/batch     rows the batch left in the store (all families; rows overwritten in place, such
//                  as counters and statistics, are not counted again)
//
// BM_ApplyHubEdges applies one batch of n edges between the same two nodes (a hub), timing the
// whole batch.
//
// No peer library applies these batches, so there is no comparison column.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "graph/apply/dedup.h"
#include "graph/apply/frame.h"
#include "index/apply_indexes.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "storage/store.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"

namespace {

using namespace kelvarin;

constexpr uint32_t kShard = 1;

std::string uuid_bytes(uint64_t hi, uint64_t lo) {
  std::string b(16, '\0');
  for (int i = 0; i < 8; ++i) {
    b[i] = static_cast<char>(hi >> (56 - 8 * i));
    b[8 + i] = static_cast<char>(lo >> (56 - 8 * i));
  }
  return b;
}

std::string tag_bytes(std::string_view group) {
  const auto b = types::AclTag::group_for(group).to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

const char* kWords[] = {"alice",  "bob",     "carol",    "meeting", "paris",  "berlin",
                        "budget", "project", "deadline", "launch",  "review", "contract"};

v1::EffectsBatch episode_batch(uint64_t n, int entities) {
  const std::string group = "tenant-" + std::to_string(n % 4);
  const std::string tag = tag_bytes(group);
  v1::EffectsBatch b;
  b.set_shard_id(kShard);
  b.set_request_id(uuid_bytes(0xAA, n));
  b.set_created_at_us(1'700'000'000'000'000 + static_cast<int64_t>(n) * 1000);

  const std::string episode = uuid_bytes(1, n);
  auto* ep = b.add_effects()->mutable_put_node();
  ep->set_uuid(episode);
  ep->add_labels(1);
  ep->set_name("episode " + std::to_string(n));
  ep->set_group_id(group);
  ep->set_acl_tag(tag);
  ep->set_summary(fmt::format("{} met {} in {} to discuss the {} {}", kWords[n % 3],
                              kWords[(n + 1) % 3], kWords[4 + n % 2], kWords[6 + n % 3],
                              kWords[9 + n % 3]));

  std::vector<std::string> ids;
  for (int i = 0; i < entities; ++i) {
    ids.push_back(uuid_bytes(2, n * 64 + static_cast<uint64_t>(i)));
    auto* e = b.add_effects()->mutable_put_node();
    e->set_uuid(ids.back());
    e->add_labels(2);
    e->set_name(kWords[(n + static_cast<uint64_t>(i)) % 12]);
    e->set_group_id(group);
    e->set_acl_tag(tag);
  }
  auto edge = [&](uint64_t k, const std::string& src, const std::string& dst, uint32_t etype,
                  std::string fact) {
    auto* r = b.add_effects()->mutable_put_edge();
    r->set_edge_uuid(uuid_bytes(3, n * 256 + k));
    r->set_etype(etype);
    r->set_src(src);
    r->set_dst(dst);
    r->set_name(etype == 2 ? "MENTIONS" : "RELATES_TO");
    r->set_fact(std::move(fact));
    r->set_group_id(group);
    r->set_acl_tag(tag);
    r->set_t_created_us(b.created_at_us());
    r->add_episodes(episode);
  };
  uint64_t k = 0;
  for (const auto& id : ids) edge(k++, episode, id, 2, "");
  for (size_t i = 1; i < ids.size(); ++i) {
    edge(k++, ids[i - 1], ids[i], 1,
         fmt::format("{} works with {} on the {}", kWords[i % 12], kWords[(i + 1) % 12],
                     kWords[6 + i % 3]));
  }

  auto* v = b.add_effects()->mutable_set_vector();
  v->set_vkind(0);
  v->set_uuid(episode);
  for (int i = 0; i < 384; ++i) v->add_values(static_cast<float>((n * 31 + i) % 97) / 97.0f);

  auto* cp = b.add_effects()->mutable_put_enrichment();
  cp->set_episode_uuid(episode);
  cp->mutable_checkpoint()->set_state(v1::ENRICH_STATE_PENDING);
  cp->mutable_checkpoint()->set_group_id(group);
  cp->mutable_checkpoint()->set_session_uuid(uuid_bytes(4, n % 16));
  return b;
}

graph::apply::AppliedMarker marker(uint64_t index) {
  v1::StoredLogId id;
  id.set_term(1);
  id.set_index(index);
  return {index, proto::encode_canonical(id), std::nullopt};
}

// A store in `dir`, or null with the run marked skipped.
std::shared_ptr<storage::Store> open_store(benchmark::State& state, const common::TempDir& dir) {
  auto opened = storage::Store::open(dir.sub("data"));
  if (!opened) {
    state.SkipWithError(opened.error().display().c_str());
    return nullptr;
  }
  return *opened;
}

uint64_t count_rows(const storage::Store& store) {
  uint64_t rows = 0;
  auto txn = store.begin();
  for (const auto& cf : store.column_families()) {
    auto it = txn.new_iterator(cf);
    for (it.seek_to_first(); it.valid(); it.next()) ++rows;
  }
  return rows;
}

void BM_ApplyEpisodeBatch(benchmark::State& state) {
  const int entities = static_cast<int>(state.range(0));
  common::TempDir dir("apply-bench");
  const auto store = open_store(state, dir);
  if (store == nullptr) return;
  const index::ApplyIndexes indexes;
  constexpr uint64_t kPrebuilt = 2048;
  std::vector<v1::EffectsBatch> batches;
  for (uint64_t n = 0; n < kPrebuilt; ++n) batches.push_back(episode_batch(n, entities));

  uint64_t applied = 0;
  for (auto _ : state) {
    if (applied > 0 && applied % kPrebuilt == 0) {
      // The next batches, with fresh uuids, built outside the timing.
      state.PauseTiming();
      for (uint64_t n = 0; n < kPrebuilt; ++n) batches[n] = episode_batch(applied + n, entities);
      state.ResumeTiming();
    }
    const auto& b = batches[applied % kPrebuilt];
    auto reply = graph::apply::apply_committed(*store, kShard, marker(applied + 1), b, indexes);
    if (!reply) {
      state.SkipWithError(reply.error().display().c_str());
      return;
    }
    ++applied;
  }
  state.counters["batches/s"] =
      benchmark::Counter(static_cast<double>(applied), benchmark::Counter::kIsRate);
  state.counters["rows/batch"] =
      static_cast<double>(count_rows(*store)) / static_cast<double>(applied ? applied : 1);
  state.counters["effects/batch"] = static_cast<double>(batches[0].effects_size());
}

BENCHMARK(BM_ApplyEpisodeBatch)
    ->Arg(3)
    ->Arg(8)
    ->Arg(16)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One batch of `n` new named Entity nodes, as an UNWIND of n rows under a CREATE (n:Entity ...)
// produces: an Entity's name is its full-text field, and each name is a term of its own, so every
// node takes a doc id and changes its own term's frequency.
v1::EffectsBatch node_batch(uint64_t first, uint64_t n) {
  const std::string tag = tag_bytes("g");
  v1::EffectsBatch b;
  b.set_shard_id(kShard);
  b.set_request_id(uuid_bytes(0xAC, first));
  b.set_created_at_us(1'700'000'000'000'000);
  for (uint64_t k = first; k < first + n; ++k) {
    auto* node = b.add_effects()->mutable_put_node();
    node->set_uuid(uuid_bytes(7, k));
    // Entity (built-in label 1): an Episodic node's field is its content, so its name would not be
    // indexed at all.
    node->add_labels(1);
    node->set_name("w" + std::to_string(k));
    node->set_group_id("g");
    node->set_acl_tag(tag);
  }
  return b;
}

// Batches of `n` such nodes applied one after another to one growing store, timing each batch.
void BM_ApplyNodeBatch(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  common::TempDir dir("apply-bench-nodes");
  const auto store = open_store(state, dir);
  if (store == nullptr) return;
  const index::ApplyIndexes indexes;
  uint64_t applied = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const v1::EffectsBatch batch = node_batch(applied * n, n);
    state.ResumeTiming();
    auto reply = graph::apply::apply_committed(*store, kShard, marker(applied + 1), batch, indexes);
    if (!reply) {
      state.SkipWithError(reply.error().display().c_str());
      return;
    }
    ++applied;
  }
  state.counters["nodes/s"] = benchmark::Counter(static_cast<double>(n * applied),
                                                 benchmark::Counter::kIsRate);
}

// A fixed number of batches: later batches read a larger store, so runs compare alike only over
// the same count.
BENCHMARK(BM_ApplyNodeBatch)
    ->Arg(1000)
    ->Iterations(300)
    ->UseRealTime()
    ->Unit(benchmark::kMicrosecond);

// One batch of `n` edges that all run from one hub node to one other node, as an UNWIND of n
// rows under a MERGE or CREATE of the edge produces: each iteration applies it to a fresh store.
v1::EffectsBatch hub_batch(uint64_t n) {
  const std::string group = "tenant-hub";
  const std::string tag = tag_bytes(group);
  v1::EffectsBatch b;
  b.set_shard_id(kShard);
  b.set_request_id(uuid_bytes(0xAB, n));
  b.set_created_at_us(1'700'000'000'000'000);
  const std::string hub = uuid_bytes(5, 1);
  const std::string other = uuid_bytes(5, 2);
  for (const std::string& id : {hub, other}) {
    auto* node = b.add_effects()->mutable_put_node();
    node->set_uuid(id);
    node->add_labels(1);
    node->set_group_id(group);
    node->set_acl_tag(tag);
  }
  for (uint64_t k = 0; k < n; ++k) {
    auto* r = b.add_effects()->mutable_put_edge();
    r->set_edge_uuid(uuid_bytes(6, k));
    r->set_etype(1);
    r->set_src(hub);
    r->set_dst(other);
    r->set_name("T");
    r->set_group_id(group);
    r->set_acl_tag(tag);
    r->set_t_created_us(b.created_at_us());
  }
  return b;
}

void BM_ApplyHubEdges(benchmark::State& state) {
  const uint64_t n = static_cast<uint64_t>(state.range(0));
  const v1::EffectsBatch batch = hub_batch(n);
  const index::ApplyIndexes indexes;
  for (auto _ : state) {
    state.PauseTiming();
    {
      common::TempDir dir("apply-bench-hub");
      const auto store = open_store(state, dir);
      if (store == nullptr) return;
      state.ResumeTiming();
      auto reply = graph::apply::apply_committed(*store, kShard, marker(1), batch, indexes);
      state.PauseTiming();
      if (!reply) {
        state.SkipWithError(reply.error().display().c_str());
        return;
      }
    }
    state.ResumeTiming();
  }
  state.counters["edges/s"] =
      benchmark::Counter(static_cast<double>(n) * state.iterations(), benchmark::Counter::kIsRate);
}

BENCHMARK(BM_ApplyHubEdges)
    ->Arg(1000)
    ->Arg(2000)
    ->Arg(4000)
    ->Arg(8000)
    ->Arg(16000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  fmt::print(
      "apply_bench: episode-sized effects batches applied to a real shard store (Arg = entity "
      "nodes per batch).\nNo peer library exists for this workload: no comparison column.\n");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
