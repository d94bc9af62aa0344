// Requests whose cost could grow faster than their size: each workload runs at n, 2n, 4n and 8n
// through a self-contained engine in a temporary directory, and the table gives the time of one
// statement and its ratio to the size before (about 2 where the cost is linear, 4 where it is
// quadratic).
//
// Workloads: one SET clause of n property items on one node; one SET item adding n labels; one
// SET clause of n label items; a full-text query of n distinct terms over a node whose summary
// holds them. GROWTH_BENCH_SCALE multiplies every n (default 1); a shard holds at most 65,530
// custom labels, which the label workloads share.
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "exec/write.h"
#include "types/uuid16.h"
#include "types/value.h"

namespace kelvarin {
namespace {

using Clock = std::chrono::steady_clock;

std::string uuid_text(uint32_t n) {
  types::Uuid16::Bytes b{};
  b[6] = 0x40;
  b[8] = 0x80;
  b[12] = uint8_t(n >> 24), b[13] = uint8_t(n >> 16), b[14] = uint8_t(n >> 8), b[15] = uint8_t(n);
  return exec::uuid_to_string(types::Uuid16(b));
}

struct Workload {
  const char* name;
  int n0;
  // The statement at size n on node $a, and what must run before it (may be empty).
  std::function<std::string(int)> statement;
  std::function<std::string(int)> setup;
};

std::string terms(int n, const char* sep) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("{}w{}", i ? sep : "", i);
  return s;
}

int run() {
  const int scale =
      std::getenv("GROWTH_BENCH_SCALE") ? std::atoi(std::getenv("GROWTH_BENCH_SCALE")) : 1;
  common::TempDir dir;
  auto opened = exec::Engine::open(dir.sub("engine"));
  if (!opened) {
    std::fprintf(stderr, "engine open: %s\n", opened.error().display().c_str());
    return 1;
  }
  exec::Engine& engine = **opened;
  const Workload workloads[] = {
      {"SET a.p0 = 0, ..., a.p<n> = n", 2000,
       [](int n) {
         std::string s = "MATCH (a {uuid: $a}) SET a.p0 = 0";
         for (int i = 1; i < n; ++i) s += fmt::format(", a.p{} = {}", i, i);
         return s;
       },
       nullptr},
      {"SET a:L0:...:L<n>", 4000,
       [](int n) {
         std::string s = "MATCH (a {uuid: $a}) SET a";
         for (int i = 0; i < n; ++i) s += fmt::format(":M{}", i);
         return s;
       },
       nullptr},
      {"SET a:L0, ..., a:L<n>", 4000,
       [](int n) {
         std::string s = "MATCH (a {uuid: $a}) SET a:M0";
         for (int i = 1; i < n; ++i) s += fmt::format(", a:M{}", i);
         return s;
       },
       nullptr},
      {"full-text query of n terms", 8000,
       [](int n) {
         return "CALL db.index.fulltext.queryNodes('node_name_and_summary', '" + terms(n, " OR ") +
                "', {limit: 10}) YIELD node RETURN count(node) AS c";
       },
       [](int n) { return "MATCH (a {uuid: $a}) SET a.summary = '" + terms(n, " ") + "'"; }},
  };
  std::printf("%-32s %9s %10s %12s %8s\n", "workload", "n", "bytes", "ms", "ratio");
  uint32_t node = 1;
  for (const Workload& w : workloads) {
    double before = 0;
    for (int k = 0; k < 4; ++k) {
      const int n = (w.n0 * scale) << k;
      types::ValueMap params;
      params["a"] = types::Value(uuid_text(node++));
      if (auto c = engine.execute("CREATE (a:Entity {uuid: $a, group_id: 'g'})", params); !c) {
        std::fprintf(stderr, "create: %s\n", c.error().display().c_str());
        return 1;
      }
      if (w.setup) {
        if (auto s = engine.execute(w.setup(n), params); !s) {
          std::fprintf(stderr, "%s setup: %s\n", w.name, s.error().display().c_str());
          return 1;
        }
      }
      const std::string statement = w.statement(n);
      const auto t0 = Clock::now();
      auto r = engine.execute(statement, params);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      if (!r) {
        std::fprintf(stderr, "%s: %s\n", w.name, r.error().display().c_str());
        return 1;
      }
      std::printf("%-32s %9d %10zu %12.1f %8s\n", w.name, n, statement.size(), ms,
                  k == 0 ? "" : fmt::format("{:.1f}", ms / before).c_str());
      before = ms;
    }
  }
  return 0;
}

}  // namespace
}  // namespace kelvarin

int main() {
  const int rc = kelvarin::run();
  std::fflush(stdout);
  std::_Exit(rc);
}
