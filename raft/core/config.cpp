#include "raft/core/config.h"

namespace kelvarin::raft::core {

std::expected<void, RaftError> Config::validate() const {
  if (heartbeat_tick == 0) {
    return std::unexpected(RaftError::config_invalid("heartbeat tick must be greater than 0"));
  }
  if (election_tick <= heartbeat_tick) {
    return std::unexpected(
        RaftError::config_invalid("election tick must be greater than heartbeat tick"));
  }
  uint64_t lo = effective_min_election_tick();
  uint64_t hi = effective_max_election_tick();
  if (lo < election_tick) {
    return std::unexpected(
        RaftError::config_invalid("min election tick must not be less than election tick"));
  }
  if (hi <= lo) {
    return std::unexpected(
        RaftError::config_invalid("max election tick must be greater than min election tick"));
  }
  if (hi - lo < 2) {
    return std::unexpected(RaftError::config_invalid(
        "election timeout range must hold at least two values so that timeouts are randomized "
        "(max election tick must exceed min election tick by 2 or more)"));
  }
  if (max_inflight_msgs == 0) {
    return std::unexpected(
        RaftError::config_invalid("max inflight messages must be greater than 0"));
  }
  return {};
}

}  // namespace kelvarin::raft::core
