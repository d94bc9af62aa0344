// The error type of the consensus core.
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "raft/core/storage.h"

namespace kelvarin::raft::core {

struct RaftError {
  enum class Kind : uint8_t {
    Storage,          // a storage read failed (payload: the storage error)
    ConfigInvalid,    // the configuration was refused (payload: the reason)
    ProposalDropped,  // not leader, or a leadership transfer is in progress
    PeerNotFound,     // a response from a node that is not in the configuration
    ConfChange,       // a membership change was refused (payload: the reason)
  };
  Kind kind = Kind::Storage;
  std::string text;
  StorageError storage;

  static RaftError from_storage(StorageError e) {
    return RaftError{Kind::Storage, {}, std::move(e)};
  }
  static RaftError config_invalid(std::string reason) {
    return RaftError{Kind::ConfigInvalid, std::move(reason), {}};
  }
  static RaftError proposal_dropped() { return RaftError{Kind::ProposalDropped, {}, {}}; }
  static RaftError peer_not_found() { return RaftError{Kind::PeerNotFound, {}, {}}; }
  static RaftError conf_change(std::string reason) {
    return RaftError{Kind::ConfChange, std::move(reason), {}};
  }

  std::string display() const;
};

}  // namespace kelvarin::raft::core

KELVARIN_DISPLAY_FORMATTER(kelvarin::raft::core::RaftError);
