#include "server/rpc_metrics.h"

#include <bit>
#include <cmath>
#include <limits>
#include <mutex>

namespace kelvarin::server {

namespace {

constexpr std::string_view kPackagePrefix = "/kelvarin.v1.";
// 2^28 µs in milliseconds: the upper bound of the last bucket.
constexpr double kLastUpperBoundMs = 268435.456;

}  // namespace

bool is_recordable(std::string_view path) { return path.starts_with(kPackagePrefix); }

uint64_t duration_micros(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  uint64_t ns = static_cast<uint64_t>(d.count());
  uint64_t secs = ns / 1'000'000'000;
  uint64_t sub_us = (ns % 1'000'000'000) / 1000;
  uint64_t us;
  if (__builtin_mul_overflow(secs, uint64_t{1'000'000}, &us) ||
      __builtin_add_overflow(us, sub_us, &us)) {
    return std::numeric_limits<uint64_t>::max();
  }
  return us;
}

size_t latency_bucket(uint64_t us) {
  if (us == 0) return 0;
  size_t log2 = 63 - static_cast<size_t>(std::countl_zero(us));
  return log2 < kLatencyBuckets - 1 ? log2 : kLatencyBuckets - 1;
}

double MethodSnapshot::percentile_ms(double q) const {
  if (count == 0) return 0;
  uint64_t rank = static_cast<uint64_t>(std::ceil(q * static_cast<double>(count)));
  if (rank < 1) rank = 1;
  if (rank > count) rank = count;
  uint64_t running = 0;
  for (size_t i = 0; i < kLatencyBuckets; ++i) {
    running += buckets[i];
    if (running >= rank) return static_cast<double>(uint64_t{1} << (i + 1)) / 1000.0;
  }
  return kLastUpperBoundMs;
}

RpcMetrics::RpcMetrics() : boot_(std::chrono::steady_clock::now()) {}

void RpcMetrics::set_served_methods(std::vector<std::string> paths) {
  std::unique_lock lock(mu_);
  served_.clear();
  for (std::string& p : paths) served_.insert(std::move(p));
}

MethodMetrics& RpcMetrics::entry(std::string_view key) {
  std::unique_lock lock(mu_);
  auto [it, inserted] = methods_.try_emplace(std::string(key), nullptr);
  if (inserted) it->second = std::make_shared<MethodMetrics>();
  // Entries are never removed, so the reference outlives the lock.
  return *it->second;
}

namespace {

void add(MethodMetrics& m, uint64_t us) {
  m.sum_us.fetch_add(us, std::memory_order_relaxed);
  m.buckets[latency_bucket(us)].fetch_add(1, std::memory_order_relaxed);
}

}  // namespace

void RpcMetrics::record(std::string_view path, std::chrono::nanoseconds elapsed) {
  if (!is_recordable(path)) return;
  uint64_t us = duration_micros(elapsed);
  std::string_view key;
  {
    // The common case: one shared lock, one lookup of each map, two relaxed additions.
    std::shared_lock lock(mu_);
    key = served_.contains(path) ? path : kUnservedMethod;
    auto it = methods_.find(key);
    if (it != methods_.end()) {
      add(*it->second, us);
      return;
    }
  }
  add(entry(key), us);
}

RpcMetricsSnapshot RpcMetrics::snapshot() const {
  RpcMetricsSnapshot out;
  auto uptime =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - boot_);
  out.uptime_secs = static_cast<uint64_t>(std::max<int64_t>(uptime.count(), 0));
  // Within the first two seconds a rate over the real fraction would overstate it wildly.
  double divisor = out.uptime_secs <= 1 ? 1.0 : static_cast<double>(out.uptime_secs);
  std::shared_lock lock(mu_);
  out.methods.reserve(methods_.size());
  for (const auto& [path, m] : methods_) {
    MethodSnapshot snap;
    // The count is the buckets' sum as read, not the counter: calls go on being recorded while
    // the buckets are read, and a counter read after them would hold calls they lack, which sends
    // a high percentile's rank past every bucket to the last bucket's bound.
    for (size_t i = 0; i < kLatencyBuckets; ++i) {
      snap.buckets[i] = m->buckets[i].load(std::memory_order_relaxed);
      snap.count += snap.buckets[i];
    }
    uint64_t sum_us = m->sum_us.load(std::memory_order_relaxed);
    MethodStat stat;
    stat.method = path;
    stat.count = snap.count;
    stat.qps = static_cast<double>(snap.count) / divisor;
    stat.p50_ms = snap.percentile_ms(0.5);
    stat.p95_ms = snap.percentile_ms(0.95);
    stat.p99_ms = snap.percentile_ms(0.99);
    stat.mean_ms = snap.count == 0
                       ? 0.0
                       : static_cast<double>(sum_us) / static_cast<double>(snap.count) / 1000.0;
    out.total_requests += snap.count;
    out.methods.push_back(std::move(stat));
  }
  out.qps = static_cast<double>(out.total_requests) / divisor;
  return out;
}

}  // namespace kelvarin::server
