// Memory for cached blocks, taken from the system in 2 MiB regions that the kernel may back with
// huge pages.
//
// Every block a miss reads into the cache used to come from malloc, and while the cache was still
// filling each new block landed on pages never touched before: one page fault per 4 KiB block. On
// the virtual machines we run on a fault costs 10-20 us, several times the read itself (measured
// by bench/cold_read_bench), so first reads were mostly faults. A 2 MiB region asked for huge
// pages is faulted in once for about 500 blocks; without huge pages it still works, page by page.
//
// Sizes from 512 bytes to 32 KiB come in classes 1/16 of a power of two apart (at most 6.25%
// rounding). A region is cut into 64 KiB spans, each span into slots of one class; freed slots are
// reused first, a span that empties goes back to its region for any class (one empty span per
// class is kept, so that one block coming and going does not take a span each time), and a
// region with no span in use is returned to the system (one is kept). Other sizes go to the
// global allocator.
//
// Readers missing the cache allocate at once, nearly all in the same class, so the regions are
// split among a few independent arenas with their own locks: a thread takes from the arena it was
// dealt, a free goes back to the arena whose region holds the slot, and what is kept empty is
// kept per arena.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kelvarin::tulmdb::block_memory {

// `n` bytes aligned to 16; throws std::bad_alloc when the system has no memory left.
void* allocate(size_t n);
// Frees memory from allocate(n) with the same `n`; any thread may free it.
void deallocate(void* p, size_t n) noexcept;

// Whether allocate(n) takes memory from the regions (otherwise from the global allocator).
bool in_regions(size_t n);
// Bytes of the slot allocate(n) gives (n itself outside the regions).
size_t slot_size(size_t n);

// The regions held from the system and the spans in use, for tests and statistics.
struct Usage {
  size_t regions = 0;
  size_t spans = 0;
};
Usage usage();

// A standard allocator over block memory, for std::allocate_shared.
template <typename T>
struct Allocator {
  using value_type = T;
  Allocator() = default;
  template <typename U>
  Allocator(const Allocator<U>&) noexcept {}  // NOLINT: rebinding, as allocators convert
  T* allocate(size_t n) { return static_cast<T*>(block_memory::allocate(n * sizeof(T))); }
  void deallocate(T* p, size_t n) noexcept { block_memory::deallocate(p, n * sizeof(T)); }
  template <typename U>
  friend bool operator==(const Allocator&, const Allocator<U>&) noexcept {
    return true;
  }
};

}  // namespace kelvarin::tulmdb::block_memory
