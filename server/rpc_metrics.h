// Per-method call counts and latencies of the node's gRPC calls, for the life of the process.
//
// One store per process, shared by the listener's metrics layer (which records every finished
// call of the node's own package) and the inspection service (which reads snapshots). Latencies go
// into a logarithmic histogram of 28 buckets, so every percentile is an upper bound within a factor
// of two of the true quantile.
//
// Only methods the node serves get their own row: the listener names them once its services are
// known, and every other path of the node's package is counted under `kUnservedMethod`. A client
// that invents method names therefore cannot grow the map.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::server {

inline constexpr size_t kLatencyBuckets = 28;

// The one row under which calls of paths the node does not serve are counted.
inline constexpr std::string_view kUnservedMethod = "(unserved)";

// True for a path of the node's own gRPC package ("/kelvarin.v1." and more); reflection and every
// other path are not recorded.
bool is_recordable(std::string_view path);

// Whole microseconds of a duration, saturating at the largest u64 (negative durations give 0).
uint64_t duration_micros(std::chrono::nanoseconds d);
// 0 for 0 µs, else floor(log2(us)) capped at 27.
size_t latency_bucket(uint64_t us);

// A method's calls: how many fell in each latency bucket (their sum is the call count) and their
// summed latency.
struct MethodMetrics {
  std::array<std::atomic<uint64_t>, kLatencyBuckets> buckets{};
  std::atomic<uint64_t> sum_us{0};
};

struct MethodSnapshot {
  std::array<uint64_t, kLatencyBuckets> buckets{};
  uint64_t count = 0;

  // The upper bound, in milliseconds, of the bucket that holds quantile q.
  double percentile_ms(double q) const;
};

struct MethodStat {
  std::string method;
  uint64_t count = 0;
  double qps = 0;
  double p50_ms = 0;
  double p95_ms = 0;
  double p99_ms = 0;
  double mean_ms = 0;
};

struct RpcMetricsSnapshot {
  std::vector<MethodStat> methods;  // ascending method path
  uint64_t uptime_secs = 0;
  uint64_t total_requests = 0;
  double qps = 0;
};

class RpcMetrics {
 public:
  RpcMetrics();

  // The full method paths ("/kelvarin.v1.QueryService/ExecuteCypher") that get rows of their own.
  // Until this is called every recordable call counts under `kUnservedMethod`.
  void set_served_methods(std::vector<std::string> paths);

  // Counts one finished call of `path` that took `elapsed`; paths that are not recordable are
  // ignored.
  void record(std::string_view path, std::chrono::nanoseconds elapsed);

  RpcMetricsSnapshot snapshot() const;

 private:
  MethodMetrics& entry(std::string_view key);

  std::chrono::steady_clock::time_point boot_;
  mutable std::shared_mutex mu_;
  std::set<std::string, std::less<>> served_;
  std::map<std::string, std::shared_ptr<MethodMetrics>, std::less<>> methods_;
};

}  // namespace kelvarin::server
