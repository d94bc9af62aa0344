// Epoch-based reclamation for objects that lock-free readers may still be looking at.
//
// A reader pins the current epoch for as long as it may hold pointers to shared objects. A writer
// that unlinks an object retires it; a retired object is freed once the global epoch has moved two
// steps past the epoch it was retired in, which can only happen after every reader that was pinned
// when it was unlinked has unpinned.
//
// `Guard` pins through a slot owned by the calling thread (cheap, nestable, must be released on the
// same thread); `OwnedGuard` claims a slot of its own and may move between threads, for cursors
// that live across calls.
//
// Its users are point reads, which pin for the length of one read the sources they look at (a
// column family's published read view, with the memtables and tables only it may still hold):
// pins are short, so what is retired (whole memtables, tables whose files are deleted) goes soon.
// A long-lived pin (an `OwnedGuard` kept across calls) holds all of that back.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvarin::tulmdb::epoch {

struct Slot;

class Guard {
 public:
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

class OwnedGuard {
 public:
  OwnedGuard();
  ~OwnedGuard();
  OwnedGuard(OwnedGuard&& o) noexcept : slot_(o.slot_) { o.slot_ = nullptr; }
  OwnedGuard& operator=(OwnedGuard&& o) noexcept;
  OwnedGuard(const OwnedGuard&) = delete;
  OwnedGuard& operator=(const OwnedGuard&) = delete;
  // Unpins and pins again at the current epoch, so that a long-lived cursor does not hold back
  // reclamation between its steps. Anything read before is unprotected afterwards.
  void repin();

 private:
  Slot* slot_;
};

// Hands `p` to the reclaimer; `deleter(p)` runs once no pinned reader can still reach it. The
// caller must already have made `p` unreachable for readers that pin from now on.
void retire(void* p, void (*deleter)(void*));

// Tries to advance the epoch and frees what has become safe. Returns the number of objects freed.
// Runs by itself every few retirements; exposed for tests and for quiet moments.
uint64_t collect();

// Frees everything retired before the call that no pinned reader can still reach: advances the
// epoch as far as the pins allow and waits for a collector at work instead of skipping. For a
// caller that needs what it retired gone now, such as a closing database whose retired table
// readers still hold its files open. Returns the number of objects freed.
uint64_t drain();

// Objects retired and not yet freed (approximate, for tests and statistics).
uint64_t pending();

}  // namespace kelvarin::tulmdb::epoch
