#include "index/hnsw/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>

namespace kelvarin::index::hnsw {
namespace {

// Line i holds i in its first and last eight bytes, so a lost, shifted or stale line shows.
void stamp(Line& line, uint64_t i) {
  std::memcpy(line.bytes, &i, sizeof(i));
  std::memcpy(line.bytes + 56, &i, sizeof(i));
}
bool holds(const Line& line, uint64_t i) {
  uint64_t a, b;
  std::memcpy(&a, line.bytes, sizeof(a));
  std::memcpy(&b, line.bytes + 56, sizeof(b));
  return a == i && b == i;
}
bool zeroed(const Line& line) {
  for (unsigned char c : line.bytes) {
    if (c != 0) return false;
  }
  return true;
}

// Growth passes through ordinary allocations, the first mapping and several moves of the mapping
// (up to 12 MiB); after each step every earlier line keeps its contents, appended lines are zero,
// and the lines stay 64-byte aligned. Node blocks grow 27 lines at a time at 384 dimensions.
TEST(LineArena, GrowingKeepsEveryLineAndZeroesNewOnes) {
  for (const size_t step : {size_t{1}, size_t{27}, size_t{5000}}) {
    SCOPED_TRACE(step);
    LineArena arena;
    size_t checked_at_capacity = 0;
    while (arena.size() < (size_t{12} << 20) / sizeof(Line)) {
      const size_t old = arena.size();
      arena.grow_by(step);
      ASSERT_EQ(arena.size(), old + step);
      ASSERT_EQ(reinterpret_cast<uintptr_t>(arena.data()) % 64, 0u);
      for (size_t i = old; i < arena.size(); ++i) {
        ASSERT_TRUE(zeroed(arena.data()[i])) << i;
        stamp(arena.data()[i], i);
      }
      if (arena.capacity() != checked_at_capacity) {  // it moved: check everything once
        checked_at_capacity = arena.capacity();
        for (size_t i = 0; i < arena.size(); ++i) ASSERT_TRUE(holds(arena.data()[i], i)) << i;
      }
    }
    for (size_t i = 0; i < arena.size(); ++i) ASSERT_TRUE(holds(arena.data()[i], i)) << i;
  }
}

// Copies are deep, moves hand the lines over, and reserving ahead (as loading a stored graph does)
// keeps the lines where they are.
TEST(LineArena, CopiesMovesAndReservation) {
  for (const size_t lines : {size_t{3}, size_t{40000}, size_t{100000}}) {  // small and mapped
    SCOPED_TRACE(lines);
    LineArena a;
    a.reserve(lines);
    const Line* before = a.data();
    a.grow_by(lines);
    EXPECT_EQ(a.data(), before);
    for (size_t i = 0; i < lines; ++i) stamp(a.data()[i], i);

    LineArena b(a);
    ASSERT_EQ(b.size(), lines);
    ASSERT_NE(b.data(), a.data());
    stamp(b.data()[0], 999999);
    EXPECT_TRUE(holds(a.data()[0], 0));  // the copy owns its lines
    for (size_t i = 1; i < lines; ++i) ASSERT_TRUE(holds(b.data()[i], i)) << i;

    LineArena c(std::move(a));
    EXPECT_EQ(a.size(), 0u);  // NOLINT: the moved-from arena is empty
    for (size_t i = 0; i < lines; ++i) ASSERT_TRUE(holds(c.data()[i], i)) << i;

    LineArena d;
    d.grow_by(5);
    d = c;
    for (size_t i = 0; i < lines; ++i) ASSERT_TRUE(holds(d.data()[i], i)) << i;
    d = std::move(b);
    EXPECT_TRUE(holds(d.data()[0], 999999));
    d.grow_by(lines);  // grows after all that
    for (size_t i = 1; i < lines; ++i) ASSERT_TRUE(holds(d.data()[i], i)) << i;
    for (size_t i = lines; i < 2 * lines; ++i) ASSERT_TRUE(zeroed(d.data()[i])) << i;
  }
}

}  // namespace
}  // namespace kelvarin::index::hnsw
