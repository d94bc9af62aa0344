/*
 * Writes diagnostic lines to standard error at once, or collects them while the calling thread has
 * a holder set. HoldDiagnostics sets that holder for its scope, and release later writes the
 * collected lines in the order they were told.
 */
#include "graph/apply/diagnostics.h"

#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <utility>

namespace kelvarin::graph::apply {

namespace {

thread_local HeldDiagnostics* t_holder = nullptr;

std::atomic<uint64_t> g_cas_refusals{0};

void write_line(const std::string& line) {
  // One write per line so lines of concurrent apply threads never interleave.
  [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
}

void tell_cas_refusal_now(const std::string& rest) {
  const uint64_t n = g_cas_refusals.fetch_add(1, std::memory_order_relaxed) + 1;
  // Occurrences 1, 2, 4, 8 and so on are written, and beyond 1024 also every further multiple of
  // it, such as 3072; the rest are only counted.
  if (std::has_single_bit(n) || n % 1024 == 0) {
    write_line(fmt::format("enrichment write REJECTED (occurrence {}): {}", n, rest));
  }
}

}  // namespace

void HeldDiagnostics::release() {
  // The list is emptied before writing, so a second release does not repeat the lines.
  std::vector<Told> told = std::exchange(told_, {});
  for (const Told& t : told) {
    if (t.cas_refusal) {
      tell_cas_refusal_now(t.text);
    } else {
      write_line(t.text);
    }
  }
}

// Keeping the previous holder lets scopes nest: the inner one collects until it ends, then the
// outer resumes. The holder is thread-local, so a scope must end on the thread that opened it.
HoldDiagnostics::HoldDiagnostics(HeldDiagnostics& held) : previous_(t_holder) { t_holder = &held; }

HoldDiagnostics::~HoldDiagnostics() { t_holder = previous_; }

void tell_line(std::string line) {
  if (t_holder == nullptr) {
    write_line(line);
    return;
  }
  t_holder->told_.push_back({false, std::move(line)});
}

void tell_cas_refusal(std::string rest) {
  if (t_holder == nullptr) {
    tell_cas_refusal_now(rest);
    return;
  }
  // A held refusal is counted and numbered only on release, so one that is never released does not
  // show in cas_refusals_told.
  t_holder->told_.push_back({true, std::move(rest)});
}

uint64_t cas_refusals_told() { return g_cas_refusals.load(std::memory_order_relaxed); }

}  // namespace kelvarin::graph::apply
