// Fuzz target (libFuzzer): arbitrary bytes as a committed effects batch, applied one after
// another to one shard store. Every batch must either apply or be refused as a deterministic
// rejection: no sequence of batches may leave the store in a state that a later batch finds
// malformed (that would stop the shard's group on every replica). The store is replaced every
// 1,000 inputs so that it stays small.
//
// Run it with -detect_leaks=0: the input that replaces the store starts its log's sync thread,
// which the per-input leak check does not yet know, so it reports that thread's first
// allocations (a std::function copy and the thread's state) now and then. The check at exit
// still runs and finds none; the reported input alone leaks nothing.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "common/temp_dir.h"
#include "graph/apply/dedup.h"
#include "graph/apply/frame.h"
#include "index/apply_indexes.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "storage/store.h"

namespace {

using namespace kelvarin;

constexpr uint32_t kShard = 3;

struct State {
  std::unique_ptr<common::TempDir> dir;
  std::shared_ptr<storage::Store> store;
  uint64_t index = 0;
  index::ApplyIndexes indexes;

  void reset() {
    store.reset();
    dir = std::make_unique<common::TempDir>("apply-fuzz");
    auto s =
        storage::Store::open(dir->sub("data"), storage::MemoryBudget{"fuzz", 0, 0, 64ull << 20});
    if (!s) std::abort();
    store = *s;
    index = 0;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static State* state = [] {
    auto* s = new State();
    s->reset();
    return s;
  }();
  v1::EffectsBatch batch;
  if (!proto::decode_canonical(std::string_view(reinterpret_cast<const char*>(data), size),
                               &batch)) {
    return 0;
  }
  batch.set_shard_id(kShard);
  if (state->index == 1000) state->reset();
  const graph::apply::AppliedMarker marker{++state->index, "log-id", std::nullopt};
  auto reply = graph::apply::apply_committed(*state->store, kShard, marker, batch, state->indexes);
  if (!reply) {
    if (!reply.error().is_deterministic_rejection()) {
      std::fprintf(stderr, "apply stopped: %s\n", reply.error().display().c_str());
      std::abort();
    }
    if (!graph::apply::advance_applied_marker(*state->store, kShard, marker)) std::abort();
  }
  return 0;
}
