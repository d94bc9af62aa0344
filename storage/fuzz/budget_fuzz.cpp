// Fuzz target (libFuzzer): budget detection over arbitrary variable values and arbitrary contents
// of the cgroup and meminfo files it reads. The input is split at zero bytes into the values of
// the six variables and the contents of the four files, in that order; an empty field leaves the
// variable unset or the file missing. Detection must never fail, and what it finds must stay
// within its own rules: the pool is part of the budget, write buffers within their bounds, at
// least one core, and a source text from the fixed list.
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>

#include "common/temp_dir.h"
#include "common/scratch_dir.h"
#include "storage/budget.h"

namespace {

using namespace kelvarin::storage;

void check(bool ok) {
  if (!ok) std::abort();
}

constexpr std::array<std::string_view, 6> kVariables = {
    "KELVARIN_MEMORY_BUDGET_BYTES", "MEM_LIMIT", "KELVARIN_MEMORY_BUDGET_FRACTION",
    "KELVARIN_CPU_BUDGET_MILLIS",   "CPU_LIMIT", "CPU_REQUEST"};

constexpr std::array<std::string_view, 6> kMemorySources = {
    "env KELVARIN_MEMORY_BUDGET_BYTES", "downward API MEM_LIMIT", "cgroup v2 memory.max",
    "cgroup v1 limit_in_bytes",         "/proc/meminfo MemTotal", "fallback"};

constexpr std::array<std::string_view, 5> kCpuSources = {
    "env KELVARIN_CPU_BUDGET_MILLIS", "downward API CPU_LIMIT", "cgroup v2 cpu.max",
    "downward API CPU_REQUEST", "available_parallelism"};

template <size_t N>
bool one_of(std::string_view s, const std::array<std::string_view, N>& list) {
  for (auto x : list) {
    if (x == s) return true;
  }
  return false;
}

const std::string& scratch_dir() {
  static const kelvarin::common::TempDir dir("budget-fuzz");
  return dir.path();
}

void place(const std::string& path, std::string_view text) {
  if (text.empty()) {
    unlink(path.c_str());
    return;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(text.data(), text.size());
}

}  // namespace

// The four files are rewritten for every input: in memory, not on a disk.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kelvarin::common::use_scratch_parent();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::array<std::string_view, 10> fields{};
  for (size_t i = 0; i < fields.size() && !in.empty(); ++i) {
    const size_t cut = in.find('\0');
    fields[i] = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }

  BudgetSources s;
  s.env = [&](std::string_view name) -> std::optional<std::string> {
    for (size_t i = 0; i < kVariables.size(); ++i) {
      if (kVariables[i] == name && !fields[i].empty()) return std::string(fields[i]);
    }
    return std::nullopt;
  };
  const std::string& dir = scratch_dir();
  s.cgroup_v2_memory_max = dir + "/memory.max";
  s.cgroup_v1_memory_limit = dir + "/limit_in_bytes";
  s.meminfo = dir + "/meminfo";
  s.cgroup_v2_cpu_max = dir + "/cpu.max";
  place(s.cgroup_v2_memory_max, fields[6]);
  place(s.cgroup_v1_memory_limit, fields[7]);
  place(s.meminfo, fields[8]);
  place(s.cgroup_v2_cpu_max, fields[9]);
  s.available_parallelism = [&]() -> std::optional<uint64_t> {
    if (size == 0) return std::nullopt;
    return data[0];
  };

  const MemoryBudget m = MemoryBudget::detect(s);
  check(one_of(m.source, kMemorySources));
  check(m.memtable_pool_bytes <= m.budget_bytes);
  for (auto k : {WorkloadClass::Heavy, WorkloadClass::Medium, WorkloadClass::Light}) {
    const uint64_t w = MemoryBudget::write_buffer_for(m, k, 306);
    check(w >= (uint64_t{2} << 20) && w <= (uint64_t{128} << 20));
  }

  const CpuBudget c = CpuBudget::detect(s);
  check(one_of(c.source, kCpuSources));
  check(CpuBudget::cores(c) >= 1);
  return 0;
}
