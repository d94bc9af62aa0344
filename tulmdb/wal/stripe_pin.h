// Which stripe file a thread's commits go to in the striped log modes (None, Interval).
//
// A striped log replays each stripe file on its own, and a power loss cuts each one back to its
// own last sync, so what one thread committed after another thread's commit can survive while
// the earlier commit does not. An owner whose commits depend on each other's order (a state
// machine writing its rows and its applied marker) pins its commits to one stripe, whatever thread
// makes them: within one file a power loss keeps a prefix.
#pragma once

#include <cstdint>
#include <optional>

namespace kelvarin::tulmdb {

// While it lives, the calling thread's commits to a striped log go to the stripe of `slot`
// (taken modulo the log's stripe count); the thread's own stripe comes back at its end. Pins nest.
class WalStripePin {
 public:
  explicit WalStripePin(uint64_t slot);
  ~WalStripePin();
  WalStripePin(const WalStripePin&) = delete;
  WalStripePin& operator=(const WalStripePin&) = delete;

 private:
  std::optional<uint64_t> outer_;
};

}  // namespace kelvarin::tulmdb
