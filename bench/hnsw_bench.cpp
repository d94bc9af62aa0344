// hnsw_bench: our vector index against the peer HNSW library on the same generated clustered data.
//
// One run builds both indexes single-threaded over the same normalized vectors (the peer with inner
// product, M 16, ef_construction 200; ours with cosine and its fixed parameters), computes exact
// ground truth for held-out queries, and prints build time, peak memory of each build, and
// recall@10 against queries per second (one thread) for ef 16 to 400; then our filtered search
// with 1%, 10% and 50% of the ids allowed (the peer version packaged here has no filtered search).
// Each timing is the best of --reps passes, ours and the peer's taken in turn, so that a burst of
// load on a shared machine does not decide a ratio.
//
//   hnsw_bench [--n N] [--dim D] [--queries Q] [--reps R] [--cache DIR] [--large]
//
// --large: 1,000,000 vectors. --cache DIR: both built indexes and the unfiltered ground truth are
// written to DIR, and a later run with the same sizes reads them back instead of computing them
// (it then prints no build figures), so that search changes can be measured without waiting for
// two builds.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/hnsw_bench_peer.h"
#include "index/hnsw/cosine.h"
#include "index/hnsw/hnsw.h"

namespace {

using kelvarin::index::hnsw::Hnsw;
using kelvarin::types::Uuid16;
using Clock = std::chrono::steady_clock;

constexpr size_t kK = 10;
constexpr size_t kClusters = 1000;
// The small values bracket recall 0.95 on both sides, so that the equal-recall ratio is read
// between measured points rather than at whichever ef first passes it.
const size_t kEfs[] = {10, 12, 14, 16, 20, 24, 32, 48, 64, 96, 128, 200, 300, 400};

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Resident and peak resident memory in KiB, from /proc/self/status.
size_t status_kib(const char* field) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(field, 0) == 0)
      return std::strtoull(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}
// The 1, 5 and 15 minute load averages: the ratios of a run on a loaded machine are read with them.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string a, b, c;
  f >> a >> b >> c;
  return a + " " + b + " " + c;
}
// Resets the peak so that the next build's own peak can be read.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

Uuid16 uuid_of(uint32_t i) {
  Uuid16::Bytes b{};
  for (int j = 0; j < 4; ++j) b[12 + j] = uint8_t(i >> (24 - 8 * j));
  return Uuid16(b);
}
uint32_t id_of(const Uuid16& u) {
  uint32_t i = 0;
  for (int j = 0; j < 4; ++j) i = i << 8 | u.bytes()[12 + j];
  return i;
}

// The graph of `index` (levels, links, entry point) and its level generator's state; the vectors
// and uuids are the generated ones, so they are not written.
void save_ours(const std::string& path, const Hnsw& index) {
  std::ofstream f(path, std::ios::binary);
  const auto& g = *index.graph;
  auto put = [&](uint32_t v) { f.write(reinterpret_cast<const char*>(&v), sizeof v); };
  put(static_cast<uint32_t>(g.size()));
  put(*g.entry());
  put(g.max_level());
  f.write(reinterpret_cast<const char*>(&index.level_state), sizeof index.level_state);
  for (uint32_t id = 0; id < g.size(); ++id) {
    const auto layers = g.links(id);
    put(static_cast<uint32_t>(layers.size()));
    for (const auto& l : layers) {
      put(static_cast<uint32_t>(l.size()));
      f.write(reinterpret_cast<const char*>(l.data()),
              std::streamsize(l.size() * sizeof(uint32_t)));
    }
  }
}

bool load_ours(const std::string& path, const std::vector<float>& base, size_t dim, Hnsw& index) {
  std::ifstream f(path, std::ios::binary);
  auto get = [&] {
    uint32_t v = 0;
    f.read(reinterpret_cast<char*>(&v), sizeof v);
    return v;
  };
  const uint32_t n = get(), entry = get(), top = get();
  f.read(reinterpret_cast<char*>(&index.level_state), sizeof index.level_state);
  if (!f || size_t{n} * dim != base.size()) return false;
  std::vector<std::pair<std::vector<float>, kelvarin::index::hnsw::Graph::Layers>> parts(n);
  for (uint32_t id = 0; id < n; ++id) {
    parts[id].first.assign(base.begin() + std::ptrdiff_t(id * dim),
                           base.begin() + std::ptrdiff_t((id + 1) * dim));
    parts[id].second.resize(get());
    for (auto& l : parts[id].second) {
      l.resize(get());
      f.read(reinterpret_cast<char*>(l.data()), std::streamsize(l.size() * sizeof(uint32_t)));
    }
    index.ids.add({false, uuid_of(id)});
    index.ids.by_uuid[uuid_of(id)] = id;
  }
  if (!f) return false;
  index.graph.emplace(kelvarin::index::hnsw::Graph::from_parts(
      static_cast<uint32_t>(dim), index.params, entry, top, std::move(parts)));
  return true;
}

// Clustered unit vectors: a random centre per cluster plus Gaussian noise, normalized.
std::vector<float> generate(size_t count, size_t dim, const std::vector<float>& centres,
                            uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::uniform_int_distribution<size_t> pick(0, kClusters - 1);
  std::normal_distribution<float> noise(0.0f, 1.0f);
  std::vector<float> out(count * dim);
  for (size_t i = 0; i < count; ++i) {
    const float* c = centres.data() + pick(rng) * dim;
    float* v = out.data() + i * dim;
    double norm = 0;
    for (size_t j = 0; j < dim; ++j) v[j] = c[j] + noise(rng), norm += double(v[j]) * v[j];
    const float inv = float(1.0 / std::sqrt(norm));
    for (size_t j = 0; j < dim; ++j) v[j] *= inv;
  }
  return out;
}

// Exact top k by inner product among the ids `allowed` admits (all when null), on all cores.
std::vector<std::vector<uint32_t>> ground_truth(const std::vector<float>& base,
                                                const std::vector<float>& queries, size_t dim,
                                                const std::vector<char>* allowed) {
  const size_t n = base.size() / dim, q = queries.size() / dim;
  std::vector<std::vector<uint32_t>> truth(q);
  const unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::vector<std::thread> pool;
  for (unsigned t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      std::vector<std::pair<float, uint32_t>> scored;
      for (size_t qi = t; qi < q; qi += threads) {
        scored.clear();
        const float* qv = queries.data() + qi * dim;
        for (uint32_t i = 0; i < n; ++i) {
          if (allowed && !(*allowed)[i]) continue;
          const float* v = base.data() + i * dim;
          float s = 0;
          for (size_t j = 0; j < dim; ++j) s += qv[j] * v[j];
          scored.push_back({s, i});
        }
        const size_t k = std::min(kK, scored.size());
        std::partial_sort(scored.begin(), scored.begin() + k, scored.end(), std::greater<>());
        for (size_t j = 0; j < k; ++j) truth[qi].push_back(scored[j].second);
      }
    });
  }
  for (auto& th : pool) th.join();
  return truth;
}

double recall(const std::vector<std::vector<uint32_t>>& got,
              const std::vector<std::vector<uint32_t>>& truth) {
  size_t hit = 0, total = 0;
  for (size_t i = 0; i < truth.size(); ++i) {
    for (uint32_t t : truth[i]) hit += std::count(got[i].begin(), got[i].end(), t);
    total += truth[i].size();
  }
  return total ? double(hit) / double(total) : 1.0;
}

struct Point {
  size_t ef;
  double recall, qps;
};

// The queries per second at the first ef whose recall reaches `target`, or 0.
double qps_at(const std::vector<Point>& pts, double target) {
  for (const Point& p : pts) {
    if (p.recall >= target) return p.qps;
  }
  return 0;
}

// The queries per second at recall exactly `target`, read on the straight line between the two
// neighbouring ef points whose recalls bracket it; 0 when no pair of points brackets it.
double qps_interpolated(const std::vector<Point>& pts, double target) {
  for (size_t i = 1; i < pts.size(); ++i) {
    const Point& a = pts[i - 1];
    const Point& b = pts[i];
    if (a.recall < target && b.recall >= target) {
      return a.qps + (b.qps - a.qps) * (target - a.recall) / (b.recall - a.recall);
    }
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  size_t n = 100000, dim = 384, nq = 1000, reps = 3;
  std::string cache;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--large")
      n = 1000000;
    else if (a == "--n" && i + 1 < argc)
      n = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--dim" && i + 1 < argc)
      dim = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--queries" && i + 1 < argc)
      nq = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--cache" && i + 1 < argc)
      cache = argv[++i];
    else if (a == "--reps" && i + 1 < argc)
      reps = std::max<size_t>(1, std::strtoull(argv[++i], nullptr, 10));
    else {
      std::fprintf(stderr,
                   "usage: hnsw_bench [--n N] [--dim D] [--queries Q] [--reps R] [--cache DIR] "
                   "[--large]\n");
      return 2;
    }
  }
  fmt::print(
      "hnsw_bench: {} vectors x {} dims, {} clusters, {} held-out queries, k {}; kernel {}; best "
      "of "
      "{}; load average {}\n",
      n, dim, kClusters, nq, kK, kelvarin::index::hnsw::cosine_kernel_target(), reps,
      load_average());

  std::mt19937_64 rng(42);
  std::normal_distribution<float> g;
  std::vector<float> centres(kClusters * dim);
  for (float& c : centres) c = g(rng);
  const std::vector<float> base = generate(n, dim, centres, 1);
  const std::vector<float> queries = generate(nq, dim, centres, 2);
  auto t = Clock::now();
  std::vector<std::vector<uint32_t>> truth;
  const std::string truth_cache =
      cache.empty() ? "" : fmt::format("{}/truth-{}x{}x{}", cache, n, dim, nq);
  if (!cache.empty() && std::ifstream(truth_cache)) {
    truth.resize(nq);
    std::ifstream f(truth_cache, std::ios::binary);
    for (auto& row : truth) {
      row.resize(std::min(kK, n));
      f.read(reinterpret_cast<char*>(row.data()), std::streamsize(row.size() * sizeof(uint32_t)));
    }
    fmt::print("ground truth: read from {}\n", cache);
  } else {
    truth = ground_truth(base, queries, dim, nullptr);
    fmt::print("ground truth: {:.1f} s\n", seconds_since(t));
    if (!cache.empty()) {
      std::ofstream f(truth_cache, std::ios::binary);
      for (const auto& row : truth) {
        f.write(reinterpret_cast<const char*>(row.data()),
                std::streamsize(row.size() * sizeof(uint32_t)));
      }
    }
  }

  // ---- builds ----
  Hnsw ours;
  std::unique_ptr<kelvarin::bench::PeerHnsw> peer;
  const std::string ours_cache = cache.empty() ? "" : fmt::format("{}/ours-{}x{}", cache, n, dim);
  const std::string peer_cache = cache.empty() ? "" : fmt::format("{}/peer-{}x{}", cache, n, dim);
  if (!cache.empty() && std::ifstream(ours_cache) && std::ifstream(peer_cache)) {
    if (!load_ours(ours_cache, base, dim, ours)) {
      std::fprintf(stderr, "cannot read %s\n", ours_cache.c_str());
      return 1;
    }
    peer = kelvarin::bench::PeerHnsw::load(dim, peer_cache);
    fmt::print("\nbuild: both indexes read from {} (no build figures)\n", cache);
  } else {
    reset_peak();
    size_t rss0 = status_kib("VmRSS:");
    t = Clock::now();
    for (uint32_t i = 0; i < n; ++i) {
      if (!ours.insert(uuid_of(i), std::span<const float>(base.data() + size_t{i} * dim, dim))) {
        std::fprintf(stderr, "insert failed\n");
        return 1;
      }
    }
    const double ours_build = seconds_since(t);
    const double ours_mib = double(status_kib("VmHWM:") - rss0) / 1024;

    reset_peak();
    rss0 = status_kib("VmRSS:");
    t = Clock::now();
    peer = kelvarin::bench::PeerHnsw::create(dim, n);
    for (uint32_t i = 0; i < n; ++i) peer->add(base.data() + size_t{i} * dim, i);
    const double peer_build = seconds_since(t);
    const double peer_mib = double(status_kib("VmHWM:") - rss0) / 1024;

    fmt::print("\n{:<10} {:>12} {:>16}\n", "build", "seconds", "peak MiB");
    fmt::print("{:<10} {:>12.1f} {:>16.0f}\n", "kelvarin", ours_build, ours_mib);
    fmt::print("{:<10} {:>12.1f} {:>16.0f}\n", "hnswlib", peer_build, peer_mib);
    fmt::print("ratio     {:>12.2f} {:>16.2f}   (kelvarin / hnswlib)\n", ours_build / peer_build,
               ours_mib / peer_mib);
    if (!cache.empty()) {
      save_ours(ours_cache, ours);
      peer->save(peer_cache);
    }
  }

  // ---- unfiltered search, one thread ----
  Roaring all;
  all.addRange(0, n);
  const auto accept = [](const Uuid16&) { return true; };
  std::vector<Point> ours_pts, peer_pts;
  fmt::print("\n{:>5} | {:>10} {:>10} | {:>10} {:>10} | {:>9}\n", "ef", "kelv rec", "kelv qps",
             "hnsw rec", "hnsw qps", "qps ratio");
  for (size_t ef : kEfs) {
    std::vector<std::vector<uint32_t>> got(nq), peer_got(nq);
    Point o{ef, 0, 0}, p{ef, 0, 0};
    peer->set_ef(ef);
    for (size_t r = 0; r < reps; ++r) {
      t = Clock::now();
      for (size_t qi = 0; qi < nq; ++qi) {
        auto res = ours.search_filtered_by(std::span<const float>(queries.data() + qi * dim, dim),
                                           kK, ef, all, accept);
        got[qi].clear();
        for (const auto& s : *res) got[qi].push_back(id_of(s.uuid));
      }
      o.qps = std::max(o.qps, double(nq) / seconds_since(t));
      t = Clock::now();
      for (size_t qi = 0; qi < nq; ++qi) peer_got[qi] = peer->search(queries.data() + qi * dim, kK);
      p.qps = std::max(p.qps, double(nq) / seconds_since(t));
    }
    o.recall = recall(got, truth);
    p.recall = recall(peer_got, truth);
    ours_pts.push_back(o);
    peer_pts.push_back(p);
    fmt::print("{:>5} | {:>10.4f} {:>10.0f} | {:>10.4f} {:>10.0f} | {:>9.2f}\n", ef, o.recall,
               o.qps, p.recall, p.qps, o.qps / p.qps);
  }
  const double oq = qps_at(ours_pts, 0.95), pq = qps_at(peer_pts, 0.95);
  fmt::print("at recall@10 >= 0.95: kelvarin {:.0f} qps, hnswlib {:.0f} qps, ratio {:.2f}\n", oq,
             pq, pq > 0 ? oq / pq : 0.0);
  const double oi = qps_interpolated(ours_pts, 0.95), pi = qps_interpolated(peer_pts, 0.95);
  if (oi > 0 && pi > 0) {
    fmt::print(
        "at recall@10 = 0.95 (interpolated between neighbouring ef): kelvarin {:.0f} qps, hnswlib "
        "{:.0f} qps, ratio {:.2f}\n",
        oi, pi, oi / pi);
  } else {
    fmt::print("at recall@10 = 0.95: not bracketed by the measured ef values on both sides\n");
  }
  fmt::print("load average {}\n", load_average());

  // ---- filtered search (ours only) ----
  fmt::print("\nfiltered (kelvarin; allowed ids drawn at random)\n");
  fmt::print("{:>8} {:>5} | {:>10} {:>10}\n", "allowed", "ef", "recall", "qps");
  for (double frac : {0.01, 0.10, 0.50}) {
    std::mt19937_64 pick(7);
    std::bernoulli_distribution in(frac);
    std::vector<char> mask(n);
    Roaring allowed;
    for (uint32_t i = 0; i < n; ++i) {
      if ((mask[i] = in(pick))) allowed.add(i);
    }
    const auto ftruth = ground_truth(base, queries, dim, &mask);
    for (size_t ef : {16, 64, 200, 400}) {
      std::vector<std::vector<uint32_t>> got(nq);
      double qps = 0;
      for (size_t r = 0; r < reps; ++r) {
        t = Clock::now();
        for (size_t qi = 0; qi < nq; ++qi) {
          auto res = ours.search_filtered_by(std::span<const float>(queries.data() + qi * dim, dim),
                                             kK, ef, allowed, accept);
          got[qi].clear();
          for (const auto& s : *res) got[qi].push_back(id_of(s.uuid));
        }
        qps = std::max(qps, double(nq) / seconds_since(t));
      }
      fmt::print("{:>7.0f}% {:>5} | {:>10.4f} {:>10.0f}{}\n", frac * 100, ef, recall(got, ftruth),
                 qps,
                 kelvarin::index::hnsw::exact_scan_chosen(allowed.cardinality(), n, kK, ef)
                     ? "  (exact scan)"
                     : "");
    }
  }
  fmt::print("load average {}\n", load_average());
  return 0;
}
