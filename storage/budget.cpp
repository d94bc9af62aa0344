/*
 * Reduces a list of possible sources to one memory ceiling and one CPU figure, taking the first
 * source whose value passes its check. For memory, detect hands the ceiling to from_ceiling, which
 * scales it into the budget and then the memtable pool, and write_buffer_for later cuts a family's
 * buffer from that pool. The CPU figure stays in thousandths of a core until cores rounds it up.
 * The accessors at the end keep the first result, so later changes to the environment or files
 * have no effect on them.
 */
#include "storage/budget.h"

#include <fmt/format.h>
#include <sched.h>

#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <thread>
#include <vector>

#include "common/env.h"
#include "common/log.h"

namespace kelvarin::storage {

namespace {

constexpr double kDefaultFraction = 0.6;
constexpr double kPoolShare = 0.45;
// Bounds the container limits: cgroup v1 reports 9223372036854771712 when no limit is set, which
// is above 2^60 and so is passed over.
constexpr uint64_t kLargestLimit = uint64_t{1} << 60;
constexpr uint64_t kFallbackCeiling = 4096ull << 20;
constexpr uint64_t kMinWriteBuffer = 2ull << 20;
constexpr uint64_t kMaxWriteBuffer = 128ull << 20;
constexpr uint64_t kDefaultCpuPeriod = 100'000;
constexpr uint64_t kUnknownCpuMillis = 2'000;

std::optional<uint64_t> parse_u64(std::string_view s) {
  auto r = common::env::parse_u64(s);
  if (!r) return std::nullopt;
  return *r;
}

// Reads to the end of the stream without asking for a size, since files under /proc report a size
// of 0.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  return ss.str();
}

std::optional<uint64_t> env_u64(const BudgetSources& s, std::string_view name) {
  // Calling an empty std::function throws, so sources without a lookup count as having no
  // variables set.
  if (!s.env) return std::nullopt;
  auto v = s.env(name);
  if (!v) return std::nullopt;
  return parse_u64(*v);
}

bool within_limit(uint64_t v) { return v >= 1 && v <= kLargestLimit; }

uint64_t to_u64_saturating(double d) {
  // Negated so that NaN, for which d > 0 is false, also gives 0. The next check comes before the
  // cast because converting 2^64 or more to uint64_t is undefined.
  if (!(d > 0)) return 0;
  if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(d);
}

// A finite or infinite f64 as the text spells it, an optional "+" allowed; nothing else around it.
std::optional<double> parse_f64(std::string_view s) {
  // std::from_chars takes no leading plus, so one is removed first: "+0.25" gives 0.25.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  double v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<uint64_t> meminfo_ceiling(const std::string& text, bool* decided) {
  *decided = false;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // The first MemTotal line settles the result; if its number does not parse, no later line is
    // tried.
    if (line.substr(0, 9) == "MemTotal:") {
      *decided = true;
      std::string_view rest = common::env::trim(line.substr(9));
      if (rest.ends_with("kB")) rest.remove_suffix(2);
      rest = common::env::trim(rest);
      auto n = parse_u64(rest);
      if (!n) return std::nullopt;
      // Above 2^54 - 1 kB the product would wrap to a small ceiling, so it is pinned to the
      // maximum.
      if (*n > std::numeric_limits<uint64_t>::max() / 1024)
        return std::numeric_limits<uint64_t>::max();
      return *n * 1024;
    }
    if (end == text.size()) break;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<uint64_t> system_parallelism() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask comes first because it counts just the CPUs this process may run on;
  // hardware_concurrency may return 0 for unknown.
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<uint64_t>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  if (n > 0) return n;
  return std::nullopt;
}

}  // namespace

BudgetSources BudgetSources::system() {
  BudgetSources s;
  s.env = [](std::string_view name) { return common::env::text(name); };
  s.available_parallelism = system_parallelism;
  return s;
}

MemoryBudget MemoryBudget::detect() { return detect(BudgetSources::system()); }

MemoryBudget MemoryBudget::detect(const BudgetSources& s) {
  // The explicit variable skips the 2^60 bound; 0 or text that does not parse passes to the next
  // source.
  if (auto v = env_u64(s, "KELVARIN_MEMORY_BUDGET_BYTES"); v && *v != 0) {
    return from_ceiling(*v, "env KELVARIN_MEMORY_BUDGET_BYTES", s);
  }
  if (auto v = env_u64(s, "MEM_LIMIT"); v && within_limit(*v)) {
    return from_ceiling(*v, "downward API MEM_LIMIT", s);
  }
  if (auto text = read_file(s.cgroup_v2_memory_max)) {
    std::string_view t = common::env::trim(*text);
    if (t != "max") {
      if (auto v = parse_u64(t); v && within_limit(*v)) {
        return from_ceiling(*v, "cgroup v2 memory.max", s);
      }
    }
  }
  if (auto text = read_file(s.cgroup_v1_memory_limit)) {
    if (auto v = parse_u64(common::env::trim(*text)); v && within_limit(*v)) {
      return from_ceiling(*v, "cgroup v1 limit_in_bytes", s);
    }
  }
  if (auto text = read_file(s.meminfo)) {
    bool decided = false;
    // MemTotal is not range-checked, so 0 kB is accepted as a ceiling of 0 and leads to
    // minimum-size buffers.
    if (auto v = meminfo_ceiling(*text, &decided)) {
      return from_ceiling(*v, "/proc/meminfo MemTotal", s);
    }
  }
  common::write_stderr_line(
      fmt::format("memory budget: could not detect a memory ceiling — assuming {} MiB; set "
                  "KELVARIN_MEMORY_BUDGET_BYTES to correct this",
                  kFallbackCeiling >> 20));
  return from_ceiling(kFallbackCeiling, "fallback", s);
}

MemoryBudget MemoryBudget::from_ceiling(uint64_t ceiling, std::string_view source) {
  return from_ceiling(ceiling, source, BudgetSources::system());
}

MemoryBudget MemoryBudget::from_ceiling(uint64_t ceiling, std::string_view source,
                                        const BudgetSources& s) {
  double fraction = kDefaultFraction;
  if (s.env) {
    if (auto text = s.env("KELVARIN_MEMORY_BUDGET_FRACTION")) {
      // NaN fails these comparisons and keeps the default, as do 0.05 itself and values above 1.0.
      if (auto f = parse_f64(*text); f && *f > 0.05 && *f <= 1.0) fraction = *f;
    }
  }
  MemoryBudget b;
  // Stores a view, so the caller's text must outlive the budget; detect passes string literals.
  b.source = source;
  b.ceiling_bytes = ceiling;
  b.budget_bytes = to_u64_saturating(static_cast<double>(ceiling) * fraction);
  b.memtable_pool_bytes = to_u64_saturating(static_cast<double>(b.budget_bytes) * kPoolShare);
  return b;
}

uint64_t MemoryBudget::write_buffer_for(const MemoryBudget& budget, WorkloadClass klass,
                                        uint64_t n) {
  const uint64_t share = budget.memtable_pool_bytes / std::max<uint64_t>(n, 1);
  // Multiply first, then divide; the share is at most 2^64 / 1, so widen for the multiplication.
  unsigned __int128 size = 0;
  // With a pool of 2899102924 and n = 306 the share is 9474192, so Heavy gets 21655296, Medium
  // 7579353 and Light 3158064.
  switch (klass) {
    case WorkloadClass::Heavy:
      size = static_cast<unsigned __int128>(share) * 16 / 7;
      break;
    case WorkloadClass::Medium:
      size = static_cast<unsigned __int128>(share) * 4 / 5;
      break;
    default:
      size = share / 3;
      break;
  }
  // Clamps the 128-bit value before narrowing it, so an oversized product cannot wrap into the
  // range.
  if (size <= kMinWriteBuffer) return kMinWriteBuffer;
  if (size > kMaxWriteBuffer) return kMaxWriteBuffer;
  return static_cast<uint64_t>(size);
}

uint32_t stall_threshold_for(WorkloadClass klass) {
  switch (klass) {
    case WorkloadClass::Heavy:
      return 6;
    case WorkloadClass::Medium:
      return 4;
    default:
      return 2;
  }
}

CpuBudget CpuBudget::detect() { return detect(BudgetSources::system()); }

CpuBudget CpuBudget::detect(const BudgetSources& s) {
  CpuBudget b;
  // Read before a source is chosen, because the request is reported even when another source
  // decides.
  b.request_millis = env_u64(s, "CPU_REQUEST").value_or(0);
  if (auto v = env_u64(s, "KELVARIN_CPU_BUDGET_MILLIS"); v && *v != 0) {
    b.source = "env KELVARIN_CPU_BUDGET_MILLIS";
    b.millis = *v;
    return b;
  }
  if (auto v = env_u64(s, "CPU_LIMIT"); v && *v != 0) {
    b.source = "downward API CPU_LIMIT";
    b.millis = *v;
    return b;
  }
  if (auto text = read_file(s.cgroup_v2_cpu_max)) {
    std::istringstream in(*text);
    std::string first, second;
    in >> first >> second;
    if (!first.empty() && first != "max") {
      if (auto quota = parse_u64(first)) {
        // Kept when the period is missing or does not parse. A period of 0 instead abandons this
        // source, which also avoids a division by zero.
        uint64_t period = kDefaultCpuPeriod;
        if (!second.empty()) {
          if (auto p = parse_u64(second)) period = *p;
        }
        if (period != 0) {
          // A quota of 150000 over 100000 gives 1500. The product is widened because a large quota
          // times 1000 can exceed 64 bits.
          const unsigned __int128 m = static_cast<unsigned __int128>(*quota) * 1000 / period;
          b.source = "cgroup v2 cpu.max";
          b.millis = m > std::numeric_limits<uint64_t>::max() ? std::numeric_limits<uint64_t>::max()
                                                              : static_cast<uint64_t>(m);
          return b;
        }
      }
    }
  }
  if (b.request_millis != 0) {
    b.source = "downward API CPU_REQUEST";
    b.millis = b.request_millis;
    return b;
  }
  b.source = "available_parallelism";
  std::optional<uint64_t> p;
  if (s.available_parallelism) p = s.available_parallelism();
  b.millis = p ? *p * 1000 : kUnknownCpuMillis;
  return b;
}

uint64_t CpuBudget::cores(const CpuBudget& budget) {
  // Dividing first avoids the overflow that millis + 999 could cause; 2001 gives 2 + 1 = 3.
  const uint64_t c = budget.millis / 1000 + (budget.millis % 1000 != 0 ? 1 : 0);
  return std::max<uint64_t>(c, 1);
}

namespace memory_budget {

const MemoryBudget& global() {
  // A function-local static is initialised once even when threads race to the first call, so the
  // line is logged once. The object is never deleted, which keeps the reference valid while other
  // statics are destroyed at exit.
  static const MemoryBudget* const b = [] {
    auto* m = new MemoryBudget(MemoryBudget::detect());
    common::write_stderr_line(fmt::format(
        "memory budget: ceiling {} MiB ({}), budget {} MiB, memtable pool {} MiB",
        m->ceiling_bytes >> 20, m->source, m->budget_bytes >> 20, m->memtable_pool_bytes >> 20));
    return m;
  }();
  return *b;
}

const CpuBudget& cpu() {
  static const CpuBudget* const b = [] {
    auto* c = new CpuBudget(CpuBudget::detect());
    common::write_stderr_line(fmt::format("cpu budget: {}m ({}, request {}m) → {} worker core(s)",
                                          c->millis, c->source, c->request_millis,
                                          CpuBudget::cores(*c)));
    return c;
  }();
  return *b;
}

}  // namespace memory_budget

}  // namespace kelvarin::storage
