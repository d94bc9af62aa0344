#include "server/rpc_metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace kelvarin::server {
namespace {

using std::chrono::microseconds;
using std::chrono::nanoseconds;

TEST(RpcMetrics, LatencyBuckets) {
  struct Case {
    uint64_t us;
    size_t bucket;
  };
  const Case cases[] = {
      {0, 0},
      {1, 0},
      {2, 1},
      {3, 1},
      {4, 2},
      {1500, 10},
      {(1u << 26) - 1, 25},
      {1u << 26, 26},
      {(1u << 27) - 1, 26},
      {1u << 27, 27},
      {uint64_t{1} << 40, 27},
      {UINT64_MAX, 27},
  };
  for (const Case& c : cases) EXPECT_EQ(latency_bucket(c.us), c.bucket) << c.us;
}

TEST(RpcMetrics, DurationMicros) {
  EXPECT_EQ(duration_micros(nanoseconds(999)), 0u);
  EXPECT_EQ(duration_micros(nanoseconds(1999)), 1u);
  EXPECT_EQ(duration_micros(std::chrono::seconds(3) + nanoseconds(2500)), 3'000'002u);
  EXPECT_EQ(duration_micros(nanoseconds(-5)), 0u);
  EXPECT_EQ(duration_micros(nanoseconds::max()), 9'223'372'036'854'775u);
}

TEST(RpcMetrics, PercentilesAreBucketUpperBounds) {
  struct Case {
    std::vector<std::pair<size_t, uint64_t>> fill;  // bucket, calls
    double q;
    double want_ms;
  };
  const Case cases[] = {
      {{}, 0.5, 0.0},
      {{{10, 1}}, 0.5, 2.048},
      {{{10, 1}}, 0.99, 2.048},
      {{{0, 1}}, 0.5, 0.002},
      {{{27, 1}}, 0.5, 268435.456},
      // Nine calls in bucket 3 and one in bucket 12: ranks 5, 10 and 10.
      {{{3, 9}, {12, 1}}, 0.5, 0.016},
      {{{3, 9}, {12, 1}}, 0.95, 8.192},
      {{{3, 9}, {12, 1}}, 0.99, 8.192},
      // A rank below 1 is raised to 1.
      {{{3, 9}, {12, 1}}, 0.0, 0.016},
  };
  for (const Case& c : cases) {
    MethodSnapshot s;
    for (auto [b, n] : c.fill) {
      s.buckets[b] += n;
      s.count += n;
    }
    EXPECT_DOUBLE_EQ(s.percentile_ms(c.q), c.want_ms) << c.q;
  }
  // Counters read while calls were recorded can leave the buckets short of the count.
  MethodSnapshot torn;
  torn.buckets[2] = 1;
  torn.count = 3;
  EXPECT_DOUBLE_EQ(torn.percentile_ms(0.99), 268435.456);
}

TEST(RpcMetrics, OneCallRow) {
  RpcMetrics m;
  m.set_served_methods({"/kelvarin.v1.QueryService/ExecuteCypher"});
  m.record("/kelvarin.v1.QueryService/ExecuteCypher", microseconds(1500));
  RpcMetricsSnapshot s = m.snapshot();
  ASSERT_EQ(s.methods.size(), 1u);
  const MethodStat& row = s.methods[0];
  EXPECT_EQ(row.method, "/kelvarin.v1.QueryService/ExecuteCypher");
  EXPECT_EQ(row.count, 1u);
  EXPECT_DOUBLE_EQ(row.p50_ms, 2.048);
  EXPECT_DOUBLE_EQ(row.p95_ms, 2.048);
  EXPECT_DOUBLE_EQ(row.p99_ms, 2.048);
  EXPECT_DOUBLE_EQ(row.mean_ms, 1.5);
  // Within the first seconds the rate divides by one.
  EXPECT_DOUBLE_EQ(row.qps, 1.0);
  EXPECT_EQ(s.total_requests, 1u);
  EXPECT_DOUBLE_EQ(s.qps, 1.0);
  EXPECT_LE(s.uptime_secs, 1u);
}

TEST(RpcMetrics, OnlyServedMethodsGetRows) {
  RpcMetrics m;
  // Before the served set is known nothing gets a row of its own.
  m.record("/kelvarin.v1.QueryService/ExecuteCypher", microseconds(5));
  m.set_served_methods(
      {"/kelvarin.v1.QueryService/ExecuteCypher", "/kelvarin.v1.AdminService/Wipe"});
  m.record("/kelvarin.v1.QueryService/ExecuteCypher", microseconds(5));
  m.record("/kelvarin.v1.AdminService/Wipe", microseconds(5));
  // Invented names of the package, however many, share one row.
  for (int i = 0; i < 100; ++i) {
    m.record("/kelvarin.v1.Nope/M" + std::to_string(i), microseconds(5));
  }
  m.record("/kelvarin.v1.", microseconds(5));
  // Reflection and foreign paths are not recorded at all.
  m.record("/grpc.reflection.v1.ServerReflection/ServerReflectionInfo", microseconds(5));
  m.record("/kelvarin.v2.QueryService/ExecuteCypher", microseconds(5));
  m.record("/kelvarin.v1", microseconds(5));
  RpcMetricsSnapshot s = m.snapshot();
  ASSERT_EQ(s.methods.size(), 3u);
  // Rows come out in byte order of the path, whatever the order of first calls.
  EXPECT_EQ(s.methods[0].method, kUnservedMethod);
  EXPECT_EQ(s.methods[0].count, 102u);
  EXPECT_EQ(s.methods[1].method, "/kelvarin.v1.AdminService/Wipe");
  EXPECT_EQ(s.methods[2].method, "/kelvarin.v1.QueryService/ExecuteCypher");
  EXPECT_EQ(s.total_requests, 104u);
}

TEST(RpcMetrics, Recordable) {
  EXPECT_TRUE(is_recordable("/kelvarin.v1."));
  EXPECT_TRUE(is_recordable("/kelvarin.v1.RaftService/Send"));
  EXPECT_FALSE(is_recordable("/kelvarin.v1"));
  EXPECT_FALSE(is_recordable("/grpc.reflection.v1alpha.ServerReflection/ServerReflectionInfo"));
  EXPECT_FALSE(is_recordable(""));
}

TEST(RpcMetrics, ConcurrentRecordersLoseNothing) {
  RpcMetrics m;
  m.set_served_methods({"/kelvarin.v1.A/X", "/kelvarin.v1.B/Y"});
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&m, t] {
      for (int i = 0; i < 2000; ++i) {
        m.record(t % 2 ? "/kelvarin.v1.A/X" : "/kelvarin.v1.B/Y", microseconds(i));
      }
    });
  }
  for (auto& t : threads) t.join();
  RpcMetricsSnapshot s = m.snapshot();
  ASSERT_EQ(s.methods.size(), 2u);
  EXPECT_EQ(s.methods[0].count, 8000u);
  EXPECT_EQ(s.methods[1].count, 8000u);
  EXPECT_EQ(s.total_requests, 16000u);
}

// A snapshot taken while calls are being recorded: every percentile names a bucket that holds
// calls, never the last bucket's bound for calls that all took a microsecond. The recorders move
// to fresh metrics again and again, since a call missing from the buckets weighs the most while
// there are few.
TEST(RpcMetrics, SnapshotsDuringRecordingReportOnlyBucketsThatHoldCalls) {
  std::vector<std::unique_ptr<RpcMetrics>> rounds;
  auto fresh = [&rounds] {
    rounds.push_back(std::make_unique<RpcMetrics>());
    rounds.back()->set_served_methods({"/kelvarin.v1.A/X"});
    return rounds.back().get();
  };
  std::atomic<RpcMetrics*> current = fresh();
  std::atomic<bool> stop = false;
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&] {
      while (!stop.load(std::memory_order_relaxed)) {
        current.load()->record("/kelvarin.v1.A/X", microseconds(1));
      }
    });
  }
  double worst = 0;
  for (int round = 0; round < 5000; ++round) {
    RpcMetrics* m = fresh();
    current = m;
    for (int i = 0; i < 10; ++i) {
      for (const MethodStat& stat : m->snapshot().methods) {
        worst = std::max({worst, stat.p50_ms, stat.p95_ms, stat.p99_ms});
      }
    }
  }
  stop = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(worst, 0.002);
}

}  // namespace
}  // namespace kelvarin::server
