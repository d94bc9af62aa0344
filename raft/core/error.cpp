#include "raft/core/error.h"

namespace kelvarin::raft::core {

std::string RaftError::display() const {
  switch (kind) {
    case Kind::Storage:
      return "storage: " + storage.display();
    case Kind::ConfigInvalid:
      return text;
    case Kind::ProposalDropped:
      return "proposal dropped";
    case Kind::PeerNotFound:
      return "message from a node outside the configuration";
    case Kind::ConfChange:
      return text;
  }
  return text;
}

}  // namespace kelvarin::raft::core
