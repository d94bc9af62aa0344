#include "tulmdb/cache/block_memory.h"

#include <sys/mman.h>

#include <atomic>
#include <bit>
#include <mutex>
#include <new>

namespace kelvarin::tulmdb::block_memory {

namespace {

constexpr size_t kRegion = size_t{2} << 20;
constexpr size_t kSpan = size_t{64} << 10;
constexpr size_t kSpans = kRegion / kSpan;  // span 0 holds the region's header
constexpr size_t kMinSize = 512;
constexpr size_t kMaxSize = size_t{32} << 10;
// Classes 1/16 of a power of two apart, from (256, 512] on: the smallest size taken, 512, is the
// last class of that first power.
constexpr int kFirstPower = 8;
constexpr size_t kSteps = 16;
constexpr size_t kClasses = (std::bit_width(kMaxSize - 1) - 1 - kFirstPower + 1) * kSteps;

constexpr int kFreeSpan = -1;
constexpr int kHeaderSpan = -2;

size_t class_of(size_t n) {
  const int power = std::bit_width(n - 1) - 1;  // n lies in (2^power, 2^(power + 1)]
  const size_t step = size_t{1} << (power - 4);
  const size_t j = (n - (size_t{1} << power) + step - 1) / step - 1;
  return static_cast<size_t>(power - kFirstPower) * kSteps + j;
}

size_t class_size(size_t c) {
  const int power = kFirstPower + static_cast<int>(c / kSteps);
  const size_t step = size_t{1} << (power - 4);
  return (size_t{1} << power) + (c % kSteps + 1) * step;
}

struct Span {
  void* free = nullptr;  // freed slots, linked through their first word
  uint32_t carved = 0;   // slots handed out from the span's start so far
  uint32_t live = 0;
  uint32_t capacity = 0;
  uint32_t size = 0;  // bytes per slot
  int cls = kFreeSpan;
  bool listed = false;  // in its class's list of spans with room
  Span* prev = nullptr;
  Span* next = nullptr;
};

struct Region {
  Span spans[kSpans];
  uint32_t shard = 0;       // the arena that mapped it, which a free from any thread goes back to
  uint32_t used = 0;        // spans given to a class
  bool listed = false;      // in the list of regions with a free span
  bool kept_empty = false;  // counted in Arena::empty_regions
  Region* prev = nullptr;
  Region* next = nullptr;
};
static_assert(sizeof(Region) <= kSpan);

Region* region_of(const void* p) {
  return reinterpret_cast<Region*>(reinterpret_cast<uintptr_t>(p) & ~(kRegion - 1));
}
char* span_start(Span* s) {
  Region* r = region_of(s);
  return reinterpret_cast<char*>(r) + static_cast<size_t>(s - r->spans) * kSpan;
}

template <typename T>
void push_front(T*& head, T* x) {
  x->prev = nullptr;
  x->next = head;
  if (head != nullptr) head->prev = x;
  head = x;
  x->listed = true;
}
template <typename T>
void unlink(T*& head, T* x) {
  if (x->prev != nullptr) {
    x->prev->next = x->next;
  } else {
    head = x->next;
  }
  if (x->next != nullptr) x->next->prev = x->prev;
  x->prev = x->next = nullptr;
  x->listed = false;
}

struct alignas(64) Class {
  std::mutex mu;
  Span* room = nullptr;  // spans of this class with a free slot
  size_t empty = 0;      // spans of this class with no slot in use, kept (at most one)
};

struct Arena {
  Class classes[kClasses];
  std::mutex mu;  // the regions
  Region* room = nullptr;
  size_t regions = 0;
  size_t spans = 0;
  size_t empty_regions = 0;  // kept with no span in use (at most one)
};

// Independent arenas, each with its own classes, regions and locks. Cached blocks are nearly all
// about 4 KiB, so with one arena every reader missing the cache queued on the same class lock
// (half of db_bench readrandom's futex calls at 8 threads). A thread allocates from the arena it
// was given first; a free goes to the arena that owns the region, whichever thread frees. What
// each arena keeps empty is bounded as before, so at most kShards times that stays mapped.
constexpr uint32_t kShards = 8;

// Never destroyed: blocks may be freed by static objects torn down after any other static.
Arena* arenas() {
  static Arena* a = new Arena[kShards];
  return a;
}

// Threads are dealt arenas in turn, so that a few busy threads do not share one.
uint32_t my_shard() {
  static std::atomic<uint32_t> next{0};
  thread_local const uint32_t shard = next.fetch_add(1, std::memory_order_relaxed) % kShards;
  return shard;
}

Region* map_region(uint32_t shard) {
  // Twice the size, so that an aligned region lies inside; the rest goes back at once.
  void* m = mmap(nullptr, 2 * kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (m == MAP_FAILED) throw std::bad_alloc();
  const auto at = reinterpret_cast<uintptr_t>(m);
  const uintptr_t start = (at + kRegion - 1) & ~(kRegion - 1);
  if (start > at) munmap(m, start - at);
  if (at + 2 * kRegion > start + kRegion) {
    munmap(reinterpret_cast<void*>(start + kRegion), at + 2 * kRegion - start - kRegion);
  }
  // Only a hint: without huge pages the region is faulted in page by page, as malloc's memory is.
  (void)madvise(reinterpret_cast<void*>(start), kRegion, MADV_HUGEPAGE);
  auto* r = new (reinterpret_cast<void*>(start)) Region();
  r->spans[0].cls = kHeaderSpan;
  r->shard = shard;
  return r;
}

// A span no class held, made a span of class `c`. Called with that class's lock held.
Span* take_span(Arena& a, uint32_t shard, size_t c) {
  std::lock_guard lock(a.mu);
  Region* r = a.room;
  if (r == nullptr) {
    r = map_region(shard);
    ++a.regions;
    push_front(a.room, r);
  }
  Span* s = nullptr;
  for (size_t i = 1; i < kSpans; ++i) {
    if (r->spans[i].cls == kFreeSpan) {
      s = &r->spans[i];
      break;
    }
  }
  if (r->kept_empty) {
    r->kept_empty = false;
    --a.empty_regions;
  }
  // Marked taken before the lock goes, or another class could take it too.
  s->cls = static_cast<int>(c);
  s->size = static_cast<uint32_t>(class_size(c));
  s->capacity = static_cast<uint32_t>(kSpan / s->size);
  ++r->used;
  ++a.spans;
  if (r->used == kSpans - 1) unlink(a.room, r);
  return s;
}

// Gives a span with no slot in use back to its region. Called with the class's lock held.
void release_span(Arena& a, Span* s) {
  std::lock_guard lock(a.mu);
  Region* r = region_of(s);
  *s = Span();
  --r->used;
  --a.spans;
  if (!r->listed) push_front(a.room, r);
  if (r->used == 0) {
    if (a.empty_regions > 0) {
      unlink(a.room, r);
      --a.regions;
      munmap(r, kRegion);
    } else {
      r->kept_empty = true;
      ++a.empty_regions;
    }
  }
}

}  // namespace

bool in_regions(size_t n) { return n >= kMinSize && n <= kMaxSize; }

size_t slot_size(size_t n) { return in_regions(n) ? class_size(class_of(n)) : n; }

void* allocate(size_t n) {
  if (!in_regions(n)) return ::operator new(n);
  const size_t c = class_of(n);
  const uint32_t shard = my_shard();
  Arena& a = arenas()[shard];
  Class& k = a.classes[c];
  std::lock_guard lock(k.mu);
  Span* s = k.room;
  if (s == nullptr) {
    s = take_span(a, shard, c);
    push_front(k.room, s);
  } else if (s->live == 0) {
    --k.empty;
  }
  void* p = nullptr;
  if (s->free != nullptr) {
    p = s->free;
    s->free = *static_cast<void**>(p);
  } else {
    p = span_start(s) + size_t{s->carved} * s->size;
    ++s->carved;
  }
  if (++s->live == s->capacity) unlink(k.room, s);
  return p;
}

void deallocate(void* p, size_t n) noexcept {
  if (!in_regions(n)) {
    ::operator delete(p);
    return;
  }
  Region* r = region_of(p);
  Span* s = &r->spans[(reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(r)) / kSpan];
  Arena& a = arenas()[r->shard];
  Class& k = a.classes[class_of(n)];
  std::lock_guard lock(k.mu);
  *static_cast<void**>(p) = s->free;
  s->free = p;
  if (!s->listed) push_front(k.room, s);
  if (--s->live == 0) {
    if (k.empty > 0) {
      unlink(k.room, s);
      release_span(a, s);
    } else {
      ++k.empty;
    }
  }
}

Usage usage() {
  Usage u;
  for (uint32_t i = 0; i < kShards; ++i) {
    Arena& a = arenas()[i];
    std::lock_guard lock(a.mu);
    u.regions += a.regions;
    u.spans += a.spans;
  }
  return u;
}

}  // namespace kelvarin::tulmdb::block_memory
