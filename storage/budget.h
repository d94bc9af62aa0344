// The node's memory and CPU budgets, detected once per process from explicit variables, container
// limits and the host, in a fixed order.
//
// The memory budget's memtable pool is divided among the write buffers of every column family the
// node creates; the CPU budget sets the worker count of the node's runtime. Detection never fails:
// every unreadable file or malformed value passes to the next source.
//
// `BudgetSources` names where detection looks. The process-wide values use the real environment
// and the real files; tests hand in their own files and variables.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kelvarin::storage {

// The write-buffer class of a column family. Stored as a byte; any byte other than Heavy and
// Medium sizes like Light.
enum class WorkloadClass : uint8_t { Heavy = 0, Medium = 1, Light = 2 };

struct BudgetSources {
  // Looks a variable up: absent when unset or not valid text.
  std::function<std::optional<std::string>(std::string_view)> env;
  std::string cgroup_v2_memory_max = "/sys/fs/cgroup/memory.max";
  std::string cgroup_v1_memory_limit = "/sys/fs/cgroup/memory/memory.limit_in_bytes";
  std::string meminfo = "/proc/meminfo";
  std::string cgroup_v2_cpu_max = "/sys/fs/cgroup/cpu.max";
  // The number of CPUs the process may use, or none when the system cannot tell.
  std::function<std::optional<uint64_t>()> available_parallelism;

  // The process environment, the real files and the scheduler's affinity mask.
  static BudgetSources system();
};

struct MemoryBudget {
  std::string_view source;  // static text naming where the ceiling came from
  uint64_t ceiling_bytes = 0;
  uint64_t budget_bytes = 0;         // ceiling x fraction
  uint64_t memtable_pool_bytes = 0;  // budget x 0.45

  static MemoryBudget detect();
  static MemoryBudget detect(const BudgetSources& sources);
  // Applies KELVARIN_MEMORY_BUDGET_FRACTION (0.6 unless 0.05 < value <= 1.0).
  static MemoryBudget from_ceiling(uint64_t ceiling, std::string_view source);
  static MemoryBudget from_ceiling(uint64_t ceiling, std::string_view source,
                                   const BudgetSources& sources);
  // The write buffer of one column family when n weights share the pool, within [2 MiB, 128 MiB].
  static uint64_t write_buffer_for(const MemoryBudget& budget, WorkloadClass klass, uint64_t n);
};

struct CpuBudget {
  std::string_view source;
  uint64_t millis = 0;
  uint64_t request_millis = 0;  // CPU_REQUEST, 0 when unset or invalid

  static CpuBudget detect();
  static CpuBudget detect(const BudgetSources& sources);
  // millis / 1000 rounded up, at least 1.
  static uint64_t cores(const CpuBudget& budget);
};

namespace memory_budget {

// Detected on first use (which prints one line on standard error), then the same for the life of
// the process.
const MemoryBudget& global();
const CpuBudget& cpu();
// The n every caller of write_buffer_for passes.
constexpr uint64_t workload_total_weight() { return 306; }

}  // namespace memory_budget

// The per-class stall threshold written beside each budgeted write buffer: one less than the
// class's divisor.
uint32_t stall_threshold_for(WorkloadClass klass);

}  // namespace kelvarin::storage
