// What the apply body tells on standard error (the refused merges, the edges a merge skips, the
// refused enrichment compare-and-sets with their count), told once for the run of a batch that
// stands.
//
// The body of one committed batch may run more than once: ahead of its turn, in a preparation
// that the state machine throws away when the entry has to be applied afresh, and again after a
// commit that met another writer. A run thrown away must leave no trace, so while a holder is
// installed on the thread (`HoldDiagnostics`) what the body tells goes into it instead, and only
// the run whose outcome stands releases it. With no holder installed, lines go out at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kelvarin::graph::apply {

class HeldDiagnostics {
 public:
  HeldDiagnostics() = default;
  HeldDiagnostics(HeldDiagnostics&&) = default;
  HeldDiagnostics& operator=(HeldDiagnostics&&) = default;
  HeldDiagnostics(const HeldDiagnostics&) = delete;
  HeldDiagnostics& operator=(const HeldDiagnostics&) = delete;

  // Tells what was held, in the order it was told, and forgets it.
  void release();

 private:
  friend void tell_line(std::string line);
  friend void tell_cas_refusal(std::string rest);
  struct Told {
    // A refused compare-and-set, counted when released; `text` is its line after the count.
    bool cas_refusal = false;
    std::string text;
  };
  std::vector<Told> told_;
};

// Installs `held` on this thread for the scope's lifetime, and the previous holder again after.
class HoldDiagnostics {
 public:
  explicit HoldDiagnostics(HeldDiagnostics& held);
  ~HoldDiagnostics();
  HoldDiagnostics(const HoldDiagnostics&) = delete;
  HoldDiagnostics& operator=(const HoldDiagnostics&) = delete;

 private:
  HeldDiagnostics* previous_;
};

// One whole line, its newline included, for standard error.
void tell_line(std::string line);

// A refused enrichment compare-and-set: counted, and told as "enrichment write REJECTED
// (occurrence {n}): " followed by `rest` when the count n is a power of two or a multiple of
// 1024.
void tell_cas_refusal(std::string rest);

// The compare-and-set refusals told so far in this process.
uint64_t cas_refusals_told();

}  // namespace kelvarin::graph::apply
