// `PredecodedBatches`: effects batches decoded by their proposer while its entry is being
// appended and synced, so the state machine of the same process need not decode them again.
//
// The proposer sends the canonical bytes, then decodes those same bytes into a slot here and
// waits for its answer; the state machine takes the slot whose bytes equal the committed entry's
// (the decode is a function of the bytes alone, so the batch is exactly what its own decode would
// give) and decodes by itself when none is there yet. The log entry is never changed. A slot
// nobody took is dropped when its proposer is answered.
//
// A batch is worth decoding ahead only for an entry the state machine applies without a
// preparation: a prepared entry was decoded while its append synced, off every thread's critical
// path, so decoding it again on the proposer only costs processor time (and, when the driver was
// woken onto the proposer's processor, delays the driver). The state machine says how it applied
// its last entries (`note_applied`), and proposers offer only while one of them went unprepared.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::v1 {
class EffectsBatch;
}

namespace kelvarin::raft {

class PredecodedBatches {
 public:
  struct Slot;

  // Decodes `bytes` and offers the batch to the state machine; none when they do not decode.
  std::shared_ptr<Slot> offer(std::string_view bytes);
  // Drops the slot if the state machine did not take it.
  void withdraw(const std::shared_ptr<Slot>& slot);
  // The offered batch whose bytes equal `bytes`, taken out of the table; none when no proposer
  // of this process offered these bytes (or has not finished decoding them).
  std::shared_ptr<const v1::EffectsBatch> take(std::string_view bytes);
  size_t offered() const;

  // Whether a proposer should offer its batch: true while one of the last few entries the state
  // machine applied had no preparation (and before any was applied).
  bool wanted() const { return wanted_.load(std::memory_order_relaxed); }
  // Called by the state machine for each entry it applies, in apply order (one thread at a time).
  void note_applied(bool prepared);

 private:
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Slot>> slots_;
  // One bit per recently applied entry, newest lowest: set when it went unprepared.
  uint64_t unprepared_history_ = 1;
  std::atomic<bool> wanted_{true};
};

}  // namespace kelvarin::raft
