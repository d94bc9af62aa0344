// Throughput and commit latency of the raft consensus core: an in-process group of three nodes
// over in-memory storage and an in-memory transport. Each iteration proposes a batch of entries
// at the leader and runs the ready cycle of every node until the leader has committed them all;
// a batch is persisted with one storage write per node and replicated in shared messages.
//
//   proposals/s        entries committed per second
//   commit_latency_us  time from proposing a batch to the leader committing all of it
//
// The "Encoded" variant also encodes and decodes every message with the protobuf codec, as a
// network transport would.
#include <benchmark/benchmark.h>

#include <chrono>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "raft/core/codec.h"
#include "raft/core/raw_node.h"
#include "raft/core/storage.h"

namespace {

using namespace kelvarin::raft::core;

class BenchCluster {
 public:
  explicit BenchCluster(bool encode) : encode_(encode) {
    ConfState cs;
    cs.voters = {0, 1, 2};
    for (uint64_t id = 0; id < 3; ++id) {
      Config c;
      c.id = id;
      c.heartbeat_tick = 2;
      c.election_tick = 20;
      c.max_size_per_msg = 1 << 20;
      c.max_inflight_msgs = 256;
      auto st = std::make_shared<MemStorage>(cs);
      storages_.push_back(st);
      nodes_.push_back(std::move(RawNode::create(c, st).value()));
    }
    nodes_[0]->campaign();
    settle();
  }

  RawNode& leader() { return *nodes_[0]; }

  void compact() {
    for (size_t i = 0; i < nodes_.size(); ++i) {
      uint64_t applied = nodes_[i]->applied();
      if (applied > storages_[i]->first_index().value()) (void)storages_[i]->compact(applied);
    }
  }

  void settle() {
    for (int round = 0; round < 10000; ++round) {
      for (size_t i = 0; i < nodes_.size(); ++i) process(i);
      if (queue_.empty()) return;
      deliver();
    }
  }

  // Runs until the leader has committed `index`.
  void run_until_committed(uint64_t index) {
    while (leader().committed() < index) {
      for (size_t i = 0; i < nodes_.size(); ++i) process(i);
      deliver();
    }
    settle();
  }

 private:
  void push(std::vector<Message>& ms) {
    for (auto& m : ms) {
      if (encode_) {
        std::string wire = encode_message(m);
        queue_.push_back(decode_message(wire).value());
      } else {
        queue_.push_back(std::move(m));
      }
    }
  }

  void process(size_t i) {
    RawNode& n = *nodes_[i];
    MemStorage& st = *storages_[i];
    while (n.has_ready()) {
      Ready rd = n.ready();
      push(rd.messages);
      if (!rd.entries.empty()) (void)st.append(rd.entries);
      if (rd.hard_state) st.set_hard_state(*rd.hard_state);
      push(rd.persisted_messages);
      uint64_t applied = n.applied();
      if (!rd.committed_entries.empty()) applied = rd.committed_entries.back().index;
      LightReady lr = n.advance(rd);
      if (lr.commit_index) {
        HardState hs = st.hard_state();
        hs.commit = *lr.commit_index;
        st.set_hard_state(hs);
      }
      push(lr.messages);
      if (!lr.committed_entries.empty()) applied = lr.committed_entries.back().index;
      n.advance_apply_to(applied);
    }
  }

  void deliver() {
    std::deque<Message> batch;
    batch.swap(queue_);
    for (auto& m : batch) (void)nodes_[m.to]->step(m);
  }

  bool encode_;
  std::vector<std::shared_ptr<MemStorage>> storages_;
  std::vector<std::unique_ptr<RawNode>> nodes_;
  std::deque<Message> queue_;
};

void run(benchmark::State& state, bool encode) {
  const auto batch = static_cast<size_t>(state.range(0));
  BenchCluster c(encode);
  const std::string payload(128, 'p');
  double latency_us = 0;
  uint64_t proposals = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < batch; ++i) {
      if (!c.leader().propose("", payload)) state.SkipWithError("proposal refused");
    }
    c.run_until_committed(c.leader().last_index());
    latency_us +=
        std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count();
    proposals += batch;
    // Memory stays bounded: the in-memory logs are compacted behind the applied index.
    if (proposals % 4096 < batch) {
      state.PauseTiming();
      c.compact();
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(proposals));
  state.counters["proposals/s"] =
      benchmark::Counter(static_cast<double>(proposals), benchmark::Counter::kIsRate);
  state.counters["commit_latency_us"] =
      benchmark::Counter(latency_us, benchmark::Counter::kAvgIterations);
}

void BM_Commit(benchmark::State& state) { run(state, false); }
void BM_CommitEncoded(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_Commit)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->UseRealTime();
BENCHMARK(BM_CommitEncoded)->Arg(1)->Arg(8)->Arg(64)->Arg(512)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
