// Moving an ordered iterator forward to a sought key that lies ahead of where it stands: the
// record lookups of label scans ask for nodes in ascending order, mostly the iterator's next key.
#pragma once

#include <optional>

namespace kelvarin::graph {

// Steps `it` towards the sought key, a few steps first (a step only moves a merge, a seek probes
// every table), then seeks (`seek()`). `skip_first`: the iterator stands on a key known to sort
// below the sought one, so its first step needs no compare. `against(key)` orders a key against
// the sought one (0 when equal). Answers the order of the key it stopped on when it compared that
// key, and none when it stopped at the end or after the seek (the caller orders the key then).
template <typename It, typename Against, typename Seek>
[[gnu::always_inline]] inline std::optional<int> step_towards(It& it, bool skip_first,
                                                              Against&& against, Seek&& seek) {
  constexpr int kSteps = 8;
  int i = 0;
  if (skip_first && it.valid()) {
    it.next();
    ++i;
  }
  for (;; ++i) {
    if (!it.valid()) return std::nullopt;
    const int c = against(it.key());
    if (c >= 0) return c;
    if (i >= kSteps) {
      seek();
      return std::nullopt;
    }
    it.next();
  }
}

}  // namespace kelvarin::graph
