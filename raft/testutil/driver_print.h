// Lets GoogleTest print the raft host's error in failure messages.
#pragma once

#include <ostream>

#include "raft/driver_error.h"

namespace kelvarin::raft {

inline std::ostream& operator<<(std::ostream& o, const RaftHostError& e) {
  return o << e.display();
}

}  // namespace kelvarin::raft
