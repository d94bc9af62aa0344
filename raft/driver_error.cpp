/*
 * Turns a raft host error into the text shown to callers, and wraps failures of the consensus core
 * or its storage as such errors. The wrappers keep only the source error's display text, so
 * afterwards the kind alone tells where it came from.
 */
#include "raft/driver_error.h"

#include <fmt/core.h>

#include "raft/core/error.h"
#include "raft/core/storage.h"

namespace kelvarin::raft {

std::string RaftHostError::display() const {
  switch (kind) {
    case Kind::Storage:
      return fmt::format("raft storage: {}", text);
    case Kind::Raft:
      return fmt::format("raft: {}", text);
    case Kind::NotLeader:
      return "not leader";
    case Kind::ProposalDropped:
      // The entry was appended while this node led: the next leader may still commit it.
      return "proposal dropped (leadership lost); outcome unknown, the next leader may still "
             "commit the entry";
    case Kind::Unsupported:
      return fmt::format("unsupported in Stage B: {}", text);
    case Kind::ConfChangeInFlight:
      return "a configuration change is already in flight";
    case Kind::GroupNotHosted:
      return fmt::format("group {} not hosted on this node", group);
    case Kind::Rejected:
      return fmt::format("proposal rejected before raft: {}", text);
    case Kind::Stopped:
      // stopped_in_flight() sets the text, giving "raft driver stopped; outcome unknown, the entry
      // may still be committed"; stopped() leaves it empty.
      if (!text.empty()) return fmt::format("raft driver stopped; {}", text);
      return "raft driver stopped";
    case Kind::ReadIndexTimeout:
      return "linearizable read-index barrier timed out";
  }
  // Reached only when kind holds none of the enumerators, since every case returns.
  return text;
}

RaftHostError store_err(const core::StorageError& e) { return RaftHostError::storage(e.display()); }

RaftHostError core_err(const core::RaftError& e) { return RaftHostError::raft(e.display()); }

}  // namespace kelvarin::raft
