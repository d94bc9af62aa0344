// Budget detection with every source injected: variables from a map, cgroup and meminfo contents
// from files in a temporary directory.
#include "storage/budget.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <map>
#include <string>

#include "common/temp_dir.h"

namespace kelvarin::storage {
namespace {

constexpr uint64_t MiB = 1ull << 20;

// Gives each test a BudgetSources whose lookups read the fixture's own members. A test changes
// env_, parallelism_ or a file and then calls memory() or cpu(), which run a fresh detection each
// time and bypass the process-wide values.
class BudgetTest : public ::testing::Test {
 protected:
  BudgetTest() {
    // Captures this rather than a copy of the map, so variables set after construction are seen by
    // the next detection.
    sources_.env = [this](std::string_view name) -> std::optional<std::string> {
      auto it = env_.find(std::string(name));
      if (it == env_.end()) return std::nullopt;
      return it->second;
    };
    // Replacing all four paths keeps the host's own limits out of the results. The constructor
    // writes no file, so a test that needs a source must create it.
    sources_.cgroup_v2_memory_max = dir_.sub("memory.max");
    sources_.cgroup_v1_memory_limit = dir_.sub("limit_in_bytes");
    sources_.meminfo = dir_.sub("meminfo");
    sources_.cgroup_v2_cpu_max = dir_.sub("cpu.max");
    sources_.available_parallelism = [this] { return parallelism_; };
  }
  void file(const std::string& path, const std::string& text) {
    // The temporary stream is closed at the end of the statement, so the text is on disk before
    // detection opens the file. Opening it also discards any earlier contents.
    std::ofstream(path, std::ios::binary) << text;
  }
  MemoryBudget memory() { return MemoryBudget::detect(sources_); }
  CpuBudget cpu() { return CpuBudget::detect(sources_); }

  common::TempDir dir_{"budget"};
  std::map<std::string, std::string> env_;
  std::optional<uint64_t> parallelism_ = 4;
  BudgetSources sources_;
};

TEST_F(BudgetTest, WorkedNumbersFromTheExplicitVariable) {
  // This is 10 GiB. With the fraction unset, 0.6 of it is 6442450944 bytes, and 0.45 of that is
  // 2899102924.8, cut to a whole byte.
  env_["KELVARIN_MEMORY_BUDGET_BYTES"] = "10737418240";
  auto b = memory();
  EXPECT_EQ(b.source, "env KELVARIN_MEMORY_BUDGET_BYTES");
  EXPECT_EQ(b.ceiling_bytes / MiB, 10240u);
  EXPECT_EQ(b.budget_bytes / MiB, 6144u);
  EXPECT_EQ(b.memtable_pool_bytes, 2'899'102'924u);
  // The share is 2899102924 / 306 = 9474192. Heavy is 16/7 of it, Medium 4/5 and Light 1/3, each
  // rounded down.
  EXPECT_EQ(MemoryBudget::write_buffer_for(b, WorkloadClass::Heavy, 306), 21'655'296u);
  EXPECT_EQ(MemoryBudget::write_buffer_for(b, WorkloadClass::Medium, 306), 7'579'353u);
  EXPECT_EQ(MemoryBudget::write_buffer_for(b, WorkloadClass::Light, 306), 3'158'064u);
  // Any class byte beyond Medium sizes like Light.
  EXPECT_EQ(MemoryBudget::write_buffer_for(b, static_cast<WorkloadClass>(9), 306), 3'158'064u);
}

TEST_F(BudgetTest, WriteBuffersAreClamped) {
  // The fields are source, ceiling, budget and pool. write_buffer_for reads just the pool, so the
  // zeros do not matter. The share here is 342671 bytes, and even Heavy's 783248 is below the
  // minimum.
  MemoryBudget small{"test", 0, 0, 100 * MiB};
  for (auto k : {WorkloadClass::Heavy, WorkloadClass::Medium, WorkloadClass::Light}) {
    EXPECT_EQ(MemoryBudget::write_buffer_for(small, k, 306), 2 * MiB);
  }
  MemoryBudget huge{"test", 0, 0, uint64_t{1} << 50};
  EXPECT_EQ(MemoryBudget::write_buffer_for(huge, WorkloadClass::Heavy, 306), 128 * MiB);
  // n = 0 counts as 1.
  MemoryBudget mid{"test", 0, 0, 30 * MiB};
  // The whole 30 MiB pool is one share, and Light takes a third of it, which lies inside the clamp
  // range.
  EXPECT_EQ(MemoryBudget::write_buffer_for(mid, WorkloadClass::Light, 0), 10 * MiB);
}

TEST_F(BudgetTest, MemorySourcesInOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::map<std::string, std::string> files;  // file name -> contents
    const char* source;
    uint64_t ceiling;
  };
  // The largest container limit that detection accepts; the cases try this value and the one just
  // above it.
  const uint64_t two60 = uint64_t{1} << 60;
  // Each row makes the earlier sources absent or unusable, so the expected source shows where the
  // search stopped. The row with two MemTotal lines has a valid second one, which proves that the
  // first line alone decides.
  const std::vector<Case> cases = {
      {"explicit 0 is ignored",
       {{"KELVARIN_MEMORY_BUDGET_BYTES", "0"}, {"MEM_LIMIT", "1000"}},
       {},
       "downward API MEM_LIMIT",
       1000},
      {"unit suffix is ignored",
       {{"KELVARIN_MEMORY_BUDGET_BYTES", "8G"}, {"MEM_LIMIT", "1000"}},
       {},
       "downward API MEM_LIMIT",
       1000},
      {"leading plus accepted",
       {{"KELVARIN_MEMORY_BUDGET_BYTES", "+42"}},
       {},
       "env KELVARIN_MEMORY_BUDGET_BYTES",
       42},
      {"variables are not trimmed",
       {{"KELVARIN_MEMORY_BUDGET_BYTES", " 42"}},
       {{"meminfo", "MemTotal: 1 kB\n"}},
       "/proc/meminfo MemTotal",
       1024},
      {"MEM_LIMIT above 2^60 ignored",
       {{"MEM_LIMIT", std::to_string(two60 + 1)}},
       {{"meminfo", "MemTotal: 2 kB\n"}},
       "/proc/meminfo MemTotal",
       2048},
      {"MEM_LIMIT of exactly 2^60 accepted",
       {{"MEM_LIMIT", std::to_string(two60)}},
       {},
       "downward API MEM_LIMIT",
       two60},
      {"cgroup v2 limit", {}, {{"memory.max", "536870912\n"}}, "cgroup v2 memory.max", 536870912},
      {"cgroup v2 max passes to v1",
       {},
       {{"memory.max", "max\n"}, {"limit_in_bytes", "1048576\n"}},
       "cgroup v1 limit_in_bytes",
       1048576},
      {"v1 no-limit value passes to meminfo",
       {},
       {{"limit_in_bytes", "9223372036854771712\n"},
        {"meminfo", "MemFree: 5 kB\nMemTotal:   16384 kB\n"}},
       "/proc/meminfo MemTotal",
       16384ull * 1024},
      {"meminfo with carriage returns",
       {},
       {{"meminfo", "MemTotal: 3 kB\r\n"}},
       "/proc/meminfo MemTotal",
       3072},
      {"meminfo of 0 kB", {}, {{"meminfo", "MemTotal: 0 kB\n"}}, "/proc/meminfo MemTotal", 0},
      {"unparsable MemTotal falls back",
       {},
       {{"meminfo", "MemTotal: lots kB\nMemTotal: 4 kB\n"}},
       "fallback",
       4096 * MiB},
      {"nothing readable falls back", {}, {}, "fallback", 4096 * MiB},
  };
  for (const auto& c : cases) {
    env_ = c.env;
    // Files left by the previous row would otherwise answer for this one. Removing a file that
    // does not exist just returns an error, which is ignored.
    for (const char* f : {"memory.max", "limit_in_bytes", "meminfo"})
      std::remove(dir_.sub(f).c_str());
    for (const auto& [name, text] : c.files) file(dir_.sub(name), text);
    ::testing::internal::CaptureStderr();
    auto b = memory();
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(b.source, c.source) << c.what;
    EXPECT_EQ(b.ceiling_bytes, c.ceiling) << c.what;
    // Detection from given sources writes to standard error on the fallback path alone; the
    // summary line belongs to memory_budget::global(). The other rows must therefore stay silent.
    if (std::string_view(c.source) == "fallback") {
      EXPECT_EQ(err,
                "memory budget: could not detect a memory ceiling — assuming 4096 MiB; set "
                "KELVARIN_MEMORY_BUDGET_BYTES to correct this\n")
          << c.what;
    } else {
      EXPECT_EQ(err, "") << c.what;
    }
  }
}

TEST_F(BudgetTest, ZeroCeilingGivesMinimumWriteBuffers) {
  // Unlike a zero in the explicit variable or a container limit, a zero MemTotal is accepted, so
  // the pool and the share are 0 and the lower clamp supplies the size.
  file(sources_.meminfo, "MemTotal: 0 kB\n");
  auto b = memory();
  EXPECT_EQ(b.memtable_pool_bytes, 0u);
  EXPECT_EQ(MemoryBudget::write_buffer_for(b, WorkloadClass::Heavy, 306), 2 * MiB);
}

TEST_F(BudgetTest, Fraction) {
  struct Case {
    std::optional<std::string> value;
    uint64_t budget;
  };
  const uint64_t ceiling = 1000 * MiB;
  // The default gives 600 MiB. The lower bound is exclusive, so 0.05 falls back to it, while the
  // upper bound is inclusive, so 1.0 yields the whole ceiling.
  const std::vector<Case> cases = {
      {std::nullopt, 600 * MiB}, {"0.05", 600 * MiB}, {"1.5", 600 * MiB}, {"nan", 600 * MiB},
      {"x", 600 * MiB},          {"1.0", 1000 * MiB}, {"0.5", 500 * MiB}, {"+0.25", 250 * MiB},
  };
  for (const auto& c : cases) {
    env_.clear();
    if (c.value) env_["KELVARIN_MEMORY_BUDGET_FRACTION"] = *c.value;
    // Calling from_ceiling directly fixes the ceiling, so the fraction is the one input that
    // varies.
    auto b = MemoryBudget::from_ceiling(ceiling, "test", sources_);
    EXPECT_EQ(b.budget_bytes, c.budget) << c.value.value_or("(unset)");
  }
}

TEST_F(BudgetTest, CpuSourcesInOrder) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    // An absent value means the file does not exist, which is a different case from a file that
    // holds "max".
    std::optional<std::string> cpu_max;
    std::optional<uint64_t> parallelism;
    const char* source;
    uint64_t millis;
    uint64_t cores;
  };
  // The quota of 0 yields 0 millis yet one core, because cores never returns less than 1. The row
  // with period 0 must reach the request instead of dividing.
  const std::vector<Case> cases = {
      {"explicit",
       {{"KELVARIN_CPU_BUDGET_MILLIS", "2500"}, {"CPU_LIMIT", "100"}},
       "150000 100000\n",
       4,
       "env KELVARIN_CPU_BUDGET_MILLIS",
       2500,
       3},
      {"explicit 0 passes to CPU_LIMIT",
       {{"KELVARIN_CPU_BUDGET_MILLIS", "0"}, {"CPU_LIMIT", "100"}},
       {},
       4,
       "downward API CPU_LIMIT",
       100,
       1},
      {"cgroup quota and period", {}, "150000 100000\n", 4, "cgroup v2 cpu.max", 1500, 2},
      {"cgroup quota alone", {}, "50000\n", 4, "cgroup v2 cpu.max", 500, 1},
      {"cgroup quota of 0", {}, "0 100000", 4, "cgroup v2 cpu.max", 0, 1},
      {"cgroup max passes to the request",
       {{"CPU_REQUEST", "750"}},
       "max 100000\n",
       4,
       "downward API CPU_REQUEST",
       750,
       1},
      {"period 0 passes to the request",
       {{"CPU_REQUEST", "750"}},
       "100000 0\n",
       4,
       "downward API CPU_REQUEST",
       750,
       1},
      {"unparsable period uses 100000", {}, "200000 soon\n", 4, "cgroup v2 cpu.max", 2000, 2},
      {"the host", {{"CPU_REQUEST", "x"}}, {}, 4, "available_parallelism", 4000, 4},
      {"the host cannot tell", {}, {}, std::nullopt, "available_parallelism", 2000, 2},
  };
  for (const auto& c : cases) {
    env_ = c.env;
    // Clears the previous row's quota, which would otherwise win over the request and the host in
    // rows without a file.
    std::remove(sources_.cgroup_v2_cpu_max.c_str());
    if (c.cpu_max) file(sources_.cgroup_v2_cpu_max, *c.cpu_max);
    // Takes effect although sources_ is already built, because its function reads this member on
    // each call.
    parallelism_ = c.parallelism;
    auto b = cpu();
    EXPECT_EQ(b.source, c.source) << c.what;
    EXPECT_EQ(b.millis, c.millis) << c.what;
    EXPECT_EQ(CpuBudget::cores(b), c.cores) << c.what;
  }
}

TEST_F(BudgetTest, RequestIsReportedWhateverDecides) {
  // CPU_LIMIT outranks CPU_REQUEST and sets millis, but the request must still appear in its own
  // field.
  env_ = {{"CPU_REQUEST", "300"}, {"CPU_LIMIT", "2000"}};
  auto b = cpu();
  EXPECT_EQ(b.millis, 2000u);
  EXPECT_EQ(b.request_millis, 300u);
}

TEST(CpuBudgetCores, RoundsUpAndNeverZero) {
  // The second value is millis. Both 0 and 1 give one core, 1000 is exactly one, and 2001 spills
  // into a third.
  EXPECT_EQ(CpuBudget::cores({"t", 0, 0}), 1u);
  EXPECT_EQ(CpuBudget::cores({"t", 1, 0}), 1u);
  EXPECT_EQ(CpuBudget::cores({"t", 1000, 0}), 1u);
  EXPECT_EQ(CpuBudget::cores({"t", 2001, 0}), 3u);
}

}  // namespace
}  // namespace kelvarin::storage

namespace kelvarin::storage {
namespace {

// The process-wide values read the real environment once; nothing else in this binary asks for
// them, so the first call here is the first in the process.
TEST(ProcessBudgets, DetectedOnceWithOneLineEach) {
  ::setenv("KELVARIN_MEMORY_BUDGET_BYTES", "10737418240", 1);
  ::unsetenv("KELVARIN_MEMORY_BUDGET_FRACTION");
  ::setenv("KELVARIN_CPU_BUDGET_MILLIS", "1500", 1);
  ::unsetenv("CPU_REQUEST");
  ::testing::internal::CaptureStderr();
  // These first calls trigger detection, so the variables must be set and the capture started
  // before them. Their order also fixes the order of the two lines expected below.
  const MemoryBudget& m = memory_budget::global();
  const CpuBudget& c = memory_budget::cpu();
  ::setenv("KELVARIN_MEMORY_BUDGET_BYTES", "1", 1);
  // The variable now says 1, so an unchanged address and ceiling show that nothing was detected
  // again.
  EXPECT_EQ(&memory_budget::global(), &m);
  EXPECT_EQ(memory_budget::global().ceiling_bytes, 10737418240u);
  EXPECT_EQ(&memory_budget::cpu(), &c);
  // Exactly one line for each budget proves that the repeated calls logged nothing. The pool of
  // 2899102924 bytes shows as 2764 MiB because the shift rounds down, while 1500m rounds up to 2
  // cores.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "memory budget: ceiling 10240 MiB (env KELVARIN_MEMORY_BUDGET_BYTES), budget 6144 MiB, "
            "memtable pool 2764 MiB\n"
            "cpu budget: 1500m (env KELVARIN_CPU_BUDGET_MILLIS, request 0m) → 2 worker core(s)\n");
  ::unsetenv("KELVARIN_MEMORY_BUDGET_BYTES");
  ::unsetenv("KELVARIN_CPU_BUDGET_MILLIS");
}

}  // namespace
}  // namespace kelvarin::storage
