// The canonical codec on the write path: the effects batch of one SET (one created node with a few
// attributes) and of a bulk creation (1000 nodes), encoded and decoded by the canonical codec and,
// as the peer, by protobuf's own SerializeToString and ParseFromString on the same message.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cstdlib>
#include <string>

#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"

namespace {

namespace v1 = kelvarin::v1;
using kelvarin::proto::decode_canonical;
using kelvarin::proto::encode_canonical;

void add_node(v1::EffectsBatch* batch, int i) {
  v1::NodeRecord* n = batch->add_effects()->mutable_put_node();
  n->set_uuid(fmt::format("{:016x}", 0x9E3779B97F4A7C15ULL * static_cast<uint64_t>(i + 1)));
  n->add_labels(7);
  n->set_name(fmt::format("person {}", i));
  n->set_group_id("tenant-a");
  n->set_acl_tag(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x02", 9));
  n->set_created_at_us(1'700'000'000'000'000 + i);
  auto& attrs = *n->mutable_attributes();
  attrs["age"].set_int_value(20 + i % 50);
  attrs["name"].set_string_value(fmt::format("person {}", i));
  attrs["score"].set_float_value(0.5 + i);
}

v1::EffectsBatch batch_of(int nodes) {
  v1::EffectsBatch batch;
  batch.set_shard_id(3);
  batch.set_request_id(std::string(16, 'r'));
  batch.set_created_at_us(1'700'000'000'000'000);
  (*batch.mutable_interned())["Person"] = 7;
  for (int i = 0; i < nodes; ++i) add_node(&batch, i);
  return batch;
}

void BM_EncodeCanonical(benchmark::State& state) {
  const v1::EffectsBatch batch = batch_of(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out = encode_canonical(batch);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_EncodePeer(benchmark::State& state) {
  const v1::EffectsBatch batch = batch_of(static_cast<int>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    std::string out;
    batch.SerializeToString(&out);
    bytes += out.size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DecodeCanonical(benchmark::State& state) {
  const std::string bytes = encode_canonical(batch_of(static_cast<int>(state.range(0))));
  v1::EffectsBatch batch;
  for (auto _ : state) {
    auto st = decode_canonical(bytes, &batch);
    if (!st) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_DecodePeer(benchmark::State& state) {
  const std::string bytes = encode_canonical(batch_of(static_cast<int>(state.range(0))));
  v1::EffectsBatch batch;
  for (auto _ : state) {
    if (!batch.ParseFromString(bytes)) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(batch);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

}  // namespace

// CODEC_BENCH_ITERATIONS=N runs every case exactly N times, so that two instruction counts
// (callgrind, perf stat) at different N give the cost of one call without the setup.
int main(int argc, char** argv) {
  const char* fixed = std::getenv("CODEC_BENCH_ITERATIONS");
  const auto add = [&](const char* name, void (*fn)(benchmark::State&)) {
    for (int nodes : {1, 1000}) {
      auto* b = benchmark::RegisterBenchmark(name, fn)->Arg(nodes);
      if (fixed != nullptr) b->Iterations(std::atoll(fixed));
    }
  };
  add("BM_EncodeCanonical", BM_EncodeCanonical);
  add("BM_EncodePeer", BM_EncodePeer);
  add("BM_DecodeCanonical", BM_DecodeCanonical);
  add("BM_DecodePeer", BM_DecodePeer);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
