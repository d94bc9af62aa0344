#include "tulmdb/memtable/epoch.h"

#include <mutex>

namespace kelvarin::tulmdb::epoch {

// Each slot has its lines to itself: every read stores into its thread's slot, and slots of
// threads reading at once were allocated next to each other, so their pins took the line from
// each other.
struct alignas(128) Slot {
  // 0: not pinned; otherwise the epoch the holder pinned.
  std::atomic<uint64_t> pinned{0};
  std::atomic<bool> owned{false};
  Slot* next = nullptr;  // immutable once the slot is published
};

namespace {

struct Garbage {
  void* p;
  void (*deleter)(void*);
  uint64_t epoch;
  Garbage* next;
};

// One process-wide domain, leaked on purpose: threads may still pin during static destruction.
struct DomainState {
  std::atomic<uint64_t> global{1};
  std::atomic<Slot*> slots{nullptr};
  std::atomic<Garbage*> garbage{nullptr};
  std::atomic<uint64_t> pending{0};
  std::atomic<uint64_t> retired_since_collect{0};
  std::mutex collect_mu;

  Slot* claim_slot() {
    for (Slot* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      bool expected = false;
      if (!s->owned.load(std::memory_order_relaxed) &&
          s->owned.compare_exchange_strong(expected, true, std::memory_order_acquire)) {
        return s;
      }
    }
    auto* s = new Slot;
    s->owned.store(true, std::memory_order_relaxed);
    Slot* head = slots.load(std::memory_order_relaxed);
    do {
      s->next = head;
    } while (!slots.compare_exchange_weak(head, s, std::memory_order_release,
                                          std::memory_order_relaxed));
    return s;
  }

  static void release_slot(Slot* s) {
    s->pinned.store(0, std::memory_order_release);
    s->owned.store(false, std::memory_order_release);
  }

  // The fence orders the store before every later load, as try_advance's fence orders its loads
  // of the slots after what it read before: a store with its own full barrier would add a second
  // one to every read.
  void pin(Slot* s) {
    s->pinned.store(global.load(std::memory_order_seq_cst), std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
  }

  static void unpin(Slot* s) { s->pinned.store(0, std::memory_order_release); }

  // Moves the global epoch forward when every pinned slot has seen the current one.
  bool try_advance() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    uint64_t e = global.load(std::memory_order_seq_cst);
    for (Slot* s = slots.load(std::memory_order_acquire); s != nullptr; s = s->next) {
      uint64_t p = s->pinned.load(std::memory_order_seq_cst);
      if (p != 0 && p != e) return false;
    }
    return global.compare_exchange_strong(e, e + 1, std::memory_order_seq_cst);
  }

  void push(Garbage* g) {
    Garbage* head = garbage.load(std::memory_order_relaxed);
    do {
      g->next = head;
    } while (!garbage.compare_exchange_weak(head, g, std::memory_order_release,
                                            std::memory_order_relaxed));
  }

  uint64_t collect() {
    std::unique_lock lock(collect_mu, std::try_to_lock);
    if (!lock.owns_lock()) return 0;  // someone else is collecting; never wait for it
    try_advance();
    return free_safe();
  }

  uint64_t drain() {
    std::lock_guard lock(collect_mu);
    // An object retired in the current epoch is safe two steps later.
    for (int step = 0; step < 2 && try_advance(); ++step) {
    }
    return free_safe();
  }

  // Frees what no reader can reach any more. The caller holds collect_mu.
  uint64_t free_safe() {
    uint64_t now = global.load(std::memory_order_seq_cst);
    Garbage* list = garbage.exchange(nullptr, std::memory_order_acquire);
    uint64_t freed = 0;
    while (list != nullptr) {
      Garbage* g = list;
      list = list->next;
      if (g->epoch + 2 <= now) {
        g->deleter(g->p);
        delete g;
        ++freed;
      } else {
        push(g);
      }
    }
    pending.fetch_sub(freed, std::memory_order_relaxed);
    return freed;
  }
};

DomainState& domain() {
  static auto* d = new DomainState;
  return *d;
}

// The calling thread's own slot, released when the thread ends.
struct ThreadSlot {
  Slot* slot = nullptr;
  int depth = 0;
  ~ThreadSlot() {
    if (slot != nullptr) DomainState::release_slot(slot);
  }
};

thread_local ThreadSlot t_slot;

}  // namespace

Guard::Guard() {
  ThreadSlot& t = t_slot;
  if (t.depth++ > 0) return;
  if (t.slot == nullptr) t.slot = domain().claim_slot();
  domain().pin(t.slot);
}

Guard::~Guard() {
  ThreadSlot& t = t_slot;
  if (--t.depth == 0) DomainState::unpin(t.slot);
}

OwnedGuard::OwnedGuard() : slot_(domain().claim_slot()) { domain().pin(slot_); }

OwnedGuard::~OwnedGuard() {
  if (slot_ != nullptr) DomainState::release_slot(slot_);
}

OwnedGuard& OwnedGuard::operator=(OwnedGuard&& o) noexcept {
  if (this != &o) {
    if (slot_ != nullptr) DomainState::release_slot(slot_);
    slot_ = o.slot_;
    o.slot_ = nullptr;
  }
  return *this;
}

void OwnedGuard::repin() {
  if (slot_ == nullptr) return;
  DomainState::unpin(slot_);
  domain().pin(slot_);
}

void retire(void* p, void (*deleter)(void*)) {
  DomainState& d = domain();
  auto* g = new Garbage{p, deleter, d.global.load(std::memory_order_seq_cst), nullptr};
  d.push(g);
  d.pending.fetch_add(1, std::memory_order_relaxed);
  if (d.retired_since_collect.fetch_add(1, std::memory_order_relaxed) % 64 == 63) d.collect();
}

uint64_t collect() { return domain().collect(); }

uint64_t drain() { return domain().drain(); }

uint64_t pending() { return domain().pending.load(std::memory_order_relaxed); }

}  // namespace kelvarin::tulmdb::epoch
