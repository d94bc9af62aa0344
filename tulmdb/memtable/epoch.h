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
// There are two independent domains, so that a pin in one never holds back the other. Memtable
// versions are read by cursors, which may stay pinned for as long as their iterator lives. The
// sources of point reads (a column family's published read view, with the memtables and tables
// that only it may still hold) are pinned only for the length of one read, so that what they
// retire (whole memtables, tables whose files are deleted) is freed soon.
#pragma once

#include <atomic>
#include <cstdint>

namespace kelvarin::tulmdb::epoch {

struct Slot;

enum class Domain : uint8_t { Memtable = 0, Sources = 1 };

class Guard {
 public:
  explicit Guard(Domain d = Domain::Memtable);
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

 private:
  Domain d_;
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
void retire(void* p, void (*deleter)(void*), Domain d = Domain::Memtable);

// Tries to advance the epoch and frees what has become safe. Returns the number of objects freed.
// Runs by itself every few retirements; exposed for tests and for quiet moments.
uint64_t collect(Domain d = Domain::Memtable);

// Objects retired and not yet freed (approximate, for tests and statistics).
uint64_t pending(Domain d = Domain::Memtable);

}  // namespace kelvarin::tulmdb::epoch
