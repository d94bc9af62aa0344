// The vector index upkeep after commits, over a real store in a temporary directory: the rows
// effect application writes for vectors (`v_vec`, `v_log`, the applied index) are committed as a
// batch does, and `HnswRegistry::maintain_after_commit` folds them. Each workload runs at n, 2n,
// 4n and 8n; the table gives the time of the whole workload and its ratio to the size before
// (about 2 where the cost is linear, 4 where it is quadratic).
//
// Workloads:
// - re-sets in one batch: one uuid's vector set n times in one batch, among `others` vectors;
// - re-sets over commits: one uuid's vector set once per commit, n commits, among `others`
//   (with a new value each time, or the same one), or alone;
// - dimension changes: n vectors, then 20 commits that give the first uuid in key order a vector
//   of twice the dimension, then the first one again.
//
//   hnsw_upkeep_bench [--n N] [--dim D] [--others K]
#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/coding.h"
#include "common/temp_dir.h"
#include "index/hnsw/persist.h"
#include "index/hnsw/persist_rows.h"
#include "index/hnsw/registry.h"
#include "index/hnsw/testutil/sample_vectors.h"
#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::index::hnsw {
namespace {

using Clock = std::chrono::steady_clock;
using storage::Cf;
namespace keys = storage::keys;

constexpr uint32_t kShard = 1;

using testing::uid;
using testing::vec_of;

struct Put {
  uint32_t n;
  std::vector<float> vec;
};

// One batch as the apply path commits it: the vector rows, their log entries, the applied index.
void commit_batch(const storage::Store& store, uint64_t applied, const std::vector<Put>& puts) {
  auto txn = store.begin();
  uint16_t seq = 0;
  for (const Put& p : puts) {
    const Uuid16 u = uid(p.n);
    if (!txn.put(store.cf(Cf::v_vec), keys::vec_key(kShard, 0, u), encode_f32s(p.vec))) abort();
    v1::VecOp op;
    op.set_vkind(0);
    op.set_uuid(std::string(reinterpret_cast<const char*>(u.bytes().data()), 16));
    if (!txn.put(store.cf(Cf::v_log), keys::vlog_key(kShard, applied, seq++),
                 proto::encode_canonical(op))) {
      abort();
    }
  }
  std::string a;
  common::put_le64(a, applied);
  if (!txn.put(store.cf(Cf::s_meta), keys::meta_key(kShard, kAppliedIndexTag), a)) abort();
  if (!txn.commit()) abort();
}

void maintain(HnswRegistry& reg, const storage::Store& store, uint64_t applied) {
  if (!reg.maintain_after_commit(store, kShard, applied)) abort();
}

struct Setup {
  std::shared_ptr<storage::Store> store;
  HnswRegistry reg;
  uint64_t applied = 0;
};

// A fresh store holding `others` vectors of `dim` components, folded.
std::unique_ptr<Setup> fresh(const common::TempDir& dir, int run, uint32_t others, uint32_t dim) {
  auto s = std::make_unique<Setup>();
  auto opened = storage::Store::open(dir.sub(fmt::format("run{}", run)),
                                     storage::MemoryBudget{"bench", 0, 0, 256ull << 20});
  if (!opened) abort();
  s->store = *opened;
  std::vector<Put> puts;
  for (uint32_t i = 0; i < others; ++i) puts.push_back({1000 + i, vec_of(1000 + i, dim)});
  commit_batch(*s->store, ++s->applied, puts);
  maintain(s->reg, *s->store, s->applied);
  return s;
}

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

}  // namespace
}  // namespace kelvarin::index::hnsw

int main(int argc, char** argv) {
  using namespace kelvarin::index::hnsw;
  uint32_t n0 = 2000, dim = 64, others = 1000;
  for (int i = 1; i + 1 < argc; i += 2) {
    const uint32_t v = static_cast<uint32_t>(std::strtoul(argv[i + 1], nullptr, 10));
    if (std::strcmp(argv[i], "--n") == 0) n0 = v;
    if (std::strcmp(argv[i], "--dim") == 0) dim = v;
    if (std::strcmp(argv[i], "--others") == 0) others = v;
  }
  // The store's and the registry's lines on standard error are not the figures.
  if (std::freopen("/dev/null", "w", stderr) == nullptr) return 1;
  kelvarin::common::TempDir dir("hnsw-upkeep-bench");
  int run = 0;

  struct Workload {
    std::string name;
    std::function<void(Setup&, uint32_t n)> body;
    uint32_t others;
  };
  const std::vector<Workload> workloads = {
      {"re-sets in one batch",
       [&](Setup& s, uint32_t n) {
         std::vector<Put> puts;
         for (uint32_t i = 0; i < n; ++i) puts.push_back({1, vec_of(i, dim)});
         commit_batch(*s.store, ++s.applied, puts);
         maintain(s.reg, *s.store, s.applied);
       },
       others},
      {"re-sets over commits",
       [&](Setup& s, uint32_t n) {
         for (uint32_t i = 0; i < n; ++i) {
           commit_batch(*s.store, ++s.applied, {{1, vec_of(i, dim)}});
           maintain(s.reg, *s.store, s.applied);
         }
       },
       others},
      {"re-sets to one value over commits",
       [&](Setup& s, uint32_t n) {
         for (uint32_t i = 0; i < n; ++i) {
           commit_batch(*s.store, ++s.applied, {{1, vec_of(1, dim)}});
           maintain(s.reg, *s.store, s.applied);
         }
       },
       others},
      {"re-sets over commits, no other vector",
       [&](Setup& s, uint32_t n) {
         for (uint32_t i = 0; i < n; ++i) {
           commit_batch(*s.store, ++s.applied, {{1, vec_of(i, dim)}});
           maintain(s.reg, *s.store, s.applied);
         }
       },
       0},
      {"20 dimension changes over n vectors",
       [&](Setup& s, uint32_t) {
         for (uint32_t f = 0; f < 20; ++f) {
           commit_batch(*s.store, ++s.applied, {{1, vec_of(f, f % 2 == 0 ? 2 * dim : dim)}});
           maintain(s.reg, *s.store, s.applied);
         }
       },
       0},
  };
  fmt::print("dim {}, others {}\n{:<40} {:>8} {:>10} {:>7}\n", dim, others, "workload", "n",
             "seconds", "ratio");
  for (const Workload& w : workloads) {
    double before = 0;
    for (uint32_t n = n0; n <= 8 * n0; n *= 2) {
      // The dimension workload scales the vectors it changes among instead.
      const uint32_t among = w.name.starts_with("20 dimension") ? n : w.others;
      auto s = fresh(dir, run++, among, dim);
      const auto t = Clock::now();
      w.body(*s, n);
      const double secs = seconds_since(t);
      fmt::print("{:<40} {:>8} {:>10.3f} {:>7}\n", w.name, n, secs,
                 before > 0 ? fmt::format("{:.2f}", secs / before) : std::string("-"));
      std::fflush(stdout);
      before = secs;
    }
  }
  return 0;
}
