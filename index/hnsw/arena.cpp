#include "index/hnsw/arena.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

namespace kelvarin::index::hnsw {
namespace {

constexpr size_t kHugePage = size_t{1} << 21;

size_t round_up(size_t x, size_t to) { return (x + to - 1) / to * to; }

bool is_mapping(size_t capacity_lines) { return capacity_lines * sizeof(Line) >= kHugePage; }

// A 2 MiB-aligned range of `bytes` (a multiple of 2 MiB) mapped with `prot`: one huge page more is
// mapped, then both ends are trimmed.
void* map_aligned(size_t bytes, int prot) {
  // A range only reserved (PROT_NONE) is not counted against the memory it may later hold.
  const int flags = MAP_PRIVATE | MAP_ANONYMOUS | (prot == PROT_NONE ? MAP_NORESERVE : 0);
  void* raw = mmap(nullptr, bytes + kHugePage, prot, flags, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<uintptr_t>(raw);
  const uintptr_t aligned = round_up(start, kHugePage);
  if (aligned > start) munmap(raw, aligned - start);
  const uintptr_t end = start + bytes + kHugePage;
  if (end > aligned + bytes)
    munmap(reinterpret_cast<void*>(aligned + bytes), end - aligned - bytes);
  return reinterpret_cast<void*>(aligned);
}

}  // namespace

LineArena::LineArena(const LineArena& other) {
  reserve(other.size_);
  if (other.size_ != 0) std::memcpy(data_, other.data_, other.size_ * sizeof(Line));
  size_ = other.size_;
}

LineArena& LineArena::operator=(const LineArena& other) {
  if (this != &other) {
    LineArena copy(other);
    *this = std::move(copy);
  }
  return *this;
}

LineArena::LineArena(LineArena&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)) {}

LineArena& LineArena::operator=(LineArena&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
  }
  return *this;
}

LineArena::~LineArena() { release(); }

void LineArena::release() noexcept {
  if (data_ == nullptr) return;
  if (is_mapping(capacity_)) {
    munmap(data_, capacity_ * sizeof(Line));
  } else {
    ::operator delete (data_, std::align_val_t{sizeof(Line)});
  }
  data_ = nullptr;
  capacity_ = 0;
}

void LineArena::reserve(size_t lines) {
  if (lines <= capacity_) return;
  if (!is_mapping(lines)) {
    auto* p =
        static_cast<Line*>(::operator new (lines * sizeof(Line), std::align_val_t{sizeof(Line)}));
    if (size_ != 0) std::memcpy(p, data_, size_ * sizeof(Line));
    const size_t size = size_;
    release();
    data_ = p;
    size_ = size;
    capacity_ = lines;
    return;
  }
  const size_t bytes = round_up(lines * sizeof(Line), kHugePage);
  void* p;
  if (data_ != nullptr && is_mapping(capacity_)) {
    // Move the pages into a larger aligned range: the kernel carries them over (huge pages
    // included, both ranges being aligned) and adds zeroed pages behind them.
    void* target = map_aligned(bytes, PROT_NONE);
    p = mremap(data_, capacity_ * sizeof(Line), bytes, MREMAP_MAYMOVE | MREMAP_FIXED, target);
    if (p == MAP_FAILED) {
      munmap(target, bytes);
      throw std::bad_alloc();
    }
  } else {
    p = map_aligned(bytes, PROT_READ | PROT_WRITE);
    if (size_ != 0) std::memcpy(p, data_, size_ * sizeof(Line));
    const size_t size = size_;
    release();
    size_ = size;
  }
  // Advice only: without transparent huge pages the mapping keeps small pages.
  madvise(p, bytes, MADV_HUGEPAGE);
  data_ = static_cast<Line*>(p);
  capacity_ = bytes / sizeof(Line);
}

void LineArena::grow_by(size_t n) {
  if (size_ + n > capacity_) reserve(std::max(size_ + n, capacity_ * 2));
  std::memset(data_ + size_, 0, n * sizeof(Line));
  size_ += n;
}

}  // namespace kelvarin::index::hnsw
