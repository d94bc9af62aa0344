// Write latency of a bare engine's raft group: one writer submits batches one after another
// through the single-voter group's effects applier, over a real data store and a real raft log
// store (both syncing as configured), and waits for each to be applied.
//
//   us/write   wall time per acknowledged batch
//
// Argument: effects (nodes written) per batch.
#include <benchmark/benchmark.h>

#include <string>

#include "common/temp_dir.h"
#include "kelvarin/v1/effects.pb.h"
#include "raft/embedded.h"
#include "storage/store.h"

namespace {

using namespace kelvarin;

v1::EffectsBatch batch_of(uint64_t seq, int64_t effects) {
  v1::EffectsBatch b;
  b.set_shard_id(0);
  b.set_created_at_us(1'000'000 + static_cast<int64_t>(seq));
  for (int64_t e = 0; e < effects; ++e) {
    v1::NodeRecord* n = b.add_effects()->mutable_put_node();
    std::string uuid(16, '\0');
    for (int i = 0; i < 8; ++i) uuid[15 - i] = static_cast<char>((seq * 64 + e) >> (8 * i));
    n->set_uuid(uuid);
    n->set_name("node");
    n->set_group_id("g");
    n->set_acl_tag(std::string("\0\0\0\0\0\0\0\0\x01", 9));
    n->add_labels(1);
  }
  return b;
}

void BM_EmbeddedSerialWrites(benchmark::State& state) {
  common::TempDir dir("embedded-bench");
  ::setenv("TMPDIR", dir.path().c_str(), 1);
  auto store = storage::Store::open(dir.sub("data"));
  if (!store) {
    state.SkipWithError("open data store");
    return;
  }
  auto node = raft::EmbeddedRaftNode::open_single_voter(*store, dir.sub("raft"), 0);
  if (!node) {
    state.SkipWithError("open embedded group");
    return;
  }
  uint64_t seq = 0;
  for (auto _ : state) {
    auto r = (*node)->effects_applier()->apply(batch_of(++seq, state.range(0)));
    if (!r) {
      state.SkipWithError("write failed");
      break;
    }
  }
  state.counters["us/write"] =
      benchmark::Counter(static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

BENCHMARK(BM_EmbeddedSerialWrites)->Arg(1)->Arg(64)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
