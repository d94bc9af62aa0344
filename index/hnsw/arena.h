// Memory for the vector graph's node blocks: one growing run of 64-byte lines.
#pragma once

#include <cstddef>

namespace kelvarin::index::hnsw {

// One cache line.
struct alignas(64) Line {
  unsigned char bytes[64];
};

// A growable array of lines; appended lines are zeroed. While small it is an ordinary allocation.
// From 2 MiB on it is one 2 MiB-aligned mapping that the kernel is asked to back with huge pages
// (a search touches a few hundred scattered nodes, and with 4 KiB pages nearly each of them costs
// a page-table walk too), and growing moves the mapping's pages to a larger range instead of
// copying them, so that the old and the new array never occupy memory together.
class LineArena {
 public:
  LineArena() = default;
  LineArena(const LineArena& other);
  LineArena& operator=(const LineArena& other);
  LineArena(LineArena&& other) noexcept;
  LineArena& operator=(LineArena&& other) noexcept;
  ~LineArena();

  Line* data() { return data_; }
  const Line* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  // Makes room for `lines` lines in all without moving them again.
  void reserve(size_t lines);
  // Appends n zeroed lines.
  void grow_by(size_t n);

 private:
  void release() noexcept;

  Line* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // in lines
};

}  // namespace kelvarin::index::hnsw
