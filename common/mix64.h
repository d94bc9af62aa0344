// The 64-bit mixing step that several parts of the system use to spread a word's bits (hash
// slots, reproducible random draws). Kept in one place so that every user draws the same
// sequence from the same seed: raft's election jitter and the vector index's levels are
// reproduced from seeds in tests.
#pragma once

#include <cstdint>

namespace kelvarin::common {

// Every input bit affects every output bit, and distinct inputs give distinct outputs.
constexpr uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
  return z ^ (z >> 31);
}

// The next draw of a generator whose whole state is one word.
constexpr uint64_t next_draw(uint64_t& state) {
  state += 0x9E3779B97F4A7C15ULL;
  return mix64(state);
}

}  // namespace kelvarin::common
