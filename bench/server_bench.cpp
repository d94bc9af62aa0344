// The cost of the front door: the same Cypher reads run through gRPC over loopback against the
// node's own listener and service composition, and in-process through the same ExecuteCypher
// code, at 1, 8 and 64 concurrent connections (threads in-process). Prints queries per second and
// p50/p99 latency per query, mode and concurrency, and the gRPC/in-process ratio.
//
// Sizes: SERVER_BENCH_NODES (default 2000 nodes, each with 3 outgoing edges),
// SERVER_BENCH_OPS (queries per connection and query, default 500).
#include <fmt/core.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "server/coordinator.h"
#include "server/listener.h"
#include "server/minimal_node.h"
#include "server/query_service.h"

namespace {

using namespace kelvarin;  // NOLINT
using Clock = std::chrono::steady_clock;

// Returns `dflt` only when the variable is unset. An empty or non-numeric value goes through
// strtoull and comes back as 0.
uint64_t env_or(const char* name, uint64_t dflt) {
  const char* v = std::getenv(name);
  return v ? std::strtoull(v, nullptr, 10) : dflt;
}

// `tag` keeps node uuids (0) and edge uuids (1) apart, and `i` fills the last twelve hex digits,
// so different numbers below 2^48 give different texts. For example, i = 10 with tag 1 ends in
// "-0100-4000-8000-00000000000a".
std::string uuid_text(uint64_t i, uint8_t tag) {
  return fmt::format("6f1c2b1e-{:02x}00-4000-8000-{:012x}", tag, i);
}

// A failure ends the whole process with status 1, also from a worker thread, so a run with a
// failed query never reaches the printed table.
void must(const grpc::Status& st, const std::string& what) {
  if (!st.ok()) {
    fmt::print(stderr, "{}: {}\n", what, st.error_message());
    std::exit(1);
  }
}

google::protobuf::Value string_value(std::string s) {
  google::protobuf::Value v;
  v.set_string_value(std::move(s));
  return v;
}

// Nodes in batches of one UNWIND each; then edge i -> i+1, i+7, i+31 (mod n).
void load(const server::Coordinator& c, uint64_t nodes) {
  constexpr uint64_t kBatch = 250;
  // The last batch may be shorter, hence the std::min below. The default 2000 nodes take 8
  // requests.
  for (uint64_t start = 0; start < nodes; start += kBatch) {
    v1::CypherRequest req;
    req.set_query("UNWIND $rows AS r CREATE (n:Entity {uuid: r.uuid, name: r.name})");
    auto* rows = (*req.mutable_params()->mutable_fields())["rows"].mutable_list_value();
    for (uint64_t i = start; i < std::min(nodes, start + kBatch); ++i) {
      auto* row = rows->add_values()->mutable_struct_value()->mutable_fields();
      (*row)["uuid"] = string_value(uuid_text(i, 0));
      (*row)["name"] = string_value(fmt::format("entity {}", i));
    }
    v1::CypherResponse resp;
    must(server::execute_cypher(c, req, &resp), "load nodes");
  }
  // The nodes have to be loaded first: the edge statement finds its endpoints with MATCH, and a
  // row whose MATCH finds nothing creates no edge and reports no error. The targets wrap around,
  // so with 2000 nodes, node 1999 points to 0, 6 and 30.
  const uint64_t steps[] = {1, 7, 31};
  for (uint64_t start = 0; start < nodes; start += kBatch) {
    v1::CypherRequest req;
    req.set_query(
        "UNWIND $rows AS r MATCH (a {uuid: r.a}), (b {uuid: r.b}) "
        "CREATE (a)-[:RELATES_TO {uuid: r.e}]->(b)");
    auto* rows = (*req.mutable_params()->mutable_fields())["rows"].mutable_list_value();
    for (uint64_t i = start; i < std::min(nodes, start + kBatch); ++i) {
      // A full batch sends 750 rows, three per node. The edge number i * 4 + k is unique because k
      // stays below 4; node 2 uses 8, 9 and 10.
      for (size_t k = 0; k < std::size(steps); ++k) {
        auto* row = rows->add_values()->mutable_struct_value()->mutable_fields();
        (*row)["a"] = string_value(uuid_text(i, 0));
        (*row)["b"] = string_value(uuid_text((i + steps[k]) % nodes, 0));
        (*row)["e"] = string_value(uuid_text(i * 4 + k, 1));
      }
    }
    v1::CypherResponse resp;
    must(server::execute_cypher(c, req, &resp), "load edges");
  }
}

struct Result {
  double qps = 0;
  double p50_us = 0;
  double p99_us = 0;
};

// `conns` threads each run `ops` queries with a random node uuid as $p through `call`.
template <typename Call>
Result run(int conns, uint64_t ops, uint64_t nodes, const std::string& query, Call make_call) {
  // Each thread writes only to its own inner vector, and the outer one is never resized while they
  // run, so the samples need no lock.
  std::vector<std::vector<double>> lat(static_cast<size_t>(conns));
  std::vector<std::thread> threads;
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  Clock::time_point start;
  for (int t = 0; t < conns; ++t) {
    threads.emplace_back([&, t] {
      // The call is built before the thread reports ready, which keeps creating the stub and
      // channel out of the timed span. gRPC channels connect lazily, so the first query on a
      // connection still pays for connecting.
      auto call = make_call(t);
      // The seed depends only on the thread number, so the gRPC run and the in-process run at the
      // same concurrency ask for the same sequence of uuids.
      std::mt19937_64 rng(static_cast<uint64_t>(t) * 7919 + 1);
      auto& mine = lat[static_cast<size_t>(t)];
      mine.reserve(ops);
      ++ready;
      while (!go.load()) std::this_thread::yield();
      for (uint64_t i = 0; i < ops; ++i) {
        v1::CypherRequest req;
        req.set_query(query);
        (*req.mutable_params()->mutable_fields())["p"].set_string_value(
            uuid_text(rng() % nodes, 0));
        v1::CypherResponse resp;
        // The latency covers the call alone. Building the request lies outside it but still counts
        // toward the wall time behind `qps`.
        auto t0 = Clock::now();
        must(call(req, &resp), query);
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  while (ready.load() < conns) std::this_thread::yield();
  // All threads are waiting at the gate by now. The clock is read before `go` is set, so no query
  // can run ahead of the measured span.
  start = Clock::now();
  go = true;
  // The wall time ends with the slowest thread. After the joins, `lat` can be read without further
  // synchronization.
  for (auto& th : threads) th.join();
  double secs = std::chrono::duration<double>(Clock::now() - start).count();
  std::vector<double> all;
  for (auto& l : lat) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  // Picks a sample by its truncated rank in the sorted list, without interpolation: of 50 samples,
  // p50 is index 25 and p99 is index 49 (from 49.5). The clamp keeps p = 1 inside the list.
  auto pct = [&](double p) {
    return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(p * all.size()))];
  };
  return Result{static_cast<double>(all.size()) / secs, pct(0.50), pct(0.99)};
}

}  // namespace

int main() {
  // Must be at least 1, because the workers draw a node number as rng() % nodes.
  const uint64_t nodes = env_or("SERVER_BENCH_NODES", 2000);
  const uint64_t ops = env_or("SERVER_BENCH_OPS", 500);
  // Declared before the coordinator and the listener, so it is destroyed after them.
  common::TempDir dir("server-bench");
  auto engine = exec::Engine::open(dir.sub("node"));
  if (!engine) {
    fmt::print(stderr, "open: {}\n", engine.error().display());
    return 1;
  }
  // Loading, the in-process queries and the gRPC services all use this one coordinator, so both
  // modes read the same data.
  auto coordinator = server::Coordinator::single_engine(std::move(*engine), 0);
  auto t0 = Clock::now();
  load(*coordinator, nodes);
  fmt::print("loaded {} nodes and {} edges in {:.1f} s\n", nodes, nodes * 3,
             std::chrono::duration<double>(Clock::now() - t0).count());

  // The listener is handed raw pointers, so `services` keeps ownership and has to outlive it.
  auto services = server::single_shard_services(coordinator);
  server::ListenerOptions lo;
  // Port 0 lets the system choose a free port, so the real address is known only after start() and
  // is read back below.
  lo.listen = "127.0.0.1:0";
  server::Listener listener(std::move(lo));
  for (auto& s : services) listener.add_service(s.get());
  if (auto r = listener.start(); !r) {
    fmt::print(stderr, "listen: {}\n", r.error().display());
    return 1;
  }
  const std::string addr = listener.local_address();

  struct Query {
    const char* name;
    const char* text;
  };
  const Query queries[] = {
      {"point lookup", "MATCH (n {uuid: $p}) RETURN n.name"},
      {"1-hop count", "MATCH (a {uuid: $p})-[:RELATES_TO]->(b) RETURN count(b)"},
  };
  fmt::print("{:<14} {:>5}  {:>10} {:>9} {:>9}  {:>10} {:>9} {:>9}  {:>7}\n", "query", "conns",
             "grpc qps", "p50 us", "p99 us", "inproc qps", "p50 us", "p99 us", "ratio");
  for (const auto& q : queries) {
    for (int conns : {1, 8, 64}) {
      Result g = run(conns, ops, nodes, q.text, [&](int t) {
        // A distinct channel argument per connection keeps gRPC from sharing one TCP connection.
        grpc::ChannelArguments args;
        args.SetInt("kelvarin.bench.connection", t);
        auto stub = std::shared_ptr<v1::QueryService::Stub>(v1::QueryService::NewStub(
            grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), args)));
        // The lambda holds the stub by shared_ptr, since it outlives the factory call that made
        // it. A ClientContext serves a single RPC, so each query gets a new one.
        return [stub](const v1::CypherRequest& req, v1::CypherResponse* resp) {
          grpc::ClientContext ctx;
          return stub->ExecuteCypher(&ctx, req, resp);
        };
      });
      // The thread number is ignored here: all threads call into the shared coordinator directly.
      Result p = run(conns, ops, nodes, q.text, [&](int) {
        return [&](const v1::CypherRequest& req, v1::CypherResponse* resp) {
          return server::execute_cypher(*coordinator, req, resp);
        };
      });
      // The ratio is gRPC throughput over in-process throughput, so 0.25 means that gRPC reaches a
      // quarter of the in-process rate.
      fmt::print(
          "{:<14} {:>5}  {:>10.0f} {:>9.0f} {:>9.0f}  {:>10.0f} {:>9.0f} {:>9.0f}  {:>7.2f}\n",
          q.name, conns, g.qps, g.p50_us, g.p99_us, p.qps, p.p50_us, p.p99_us,
          p.qps > 0 ? g.qps / p.qps : 0.0);
    }
  }
  // Stops serving while the services and the coordinator still exist.
  listener.shutdown();
  return 0;
}
