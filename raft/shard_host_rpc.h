// What the shard host answers to the node's internal calls: a gRPC status as a plain value (so
// that the raft library needs no gRPC header), the slot's interface for signing internal requests,
// and the argument and error rules of replicated Pack artifact reads.
#pragma once

#include <cstdint>
#include <expected>
#include <string>

#include "common/error.h"

namespace kelvarin::graph {
class GraphError;
}
namespace kelvarin::v1 {
class ClientWriteReq;
class PackArtifactReadReq;
class PackSourceReadReq;
}  // namespace kelvarin::v1

namespace kelvarin::raft {

// A gRPC status: the code keeps gRPC's number, the message is shown to the caller as is.
struct RpcStatus {
  enum class Code : uint8_t {
    Ok = 0,
    InvalidArgument = 3,
    ResourceExhausted = 8,
    FailedPrecondition = 9,
    Internal = 13,
    Unavailable = 14,
    DataLoss = 15,
  };
  Code code = Code::Ok;
  std::string message;

  static RpcStatus invalid_argument(std::string m) { return {Code::InvalidArgument, std::move(m)}; }
  static RpcStatus resource_exhausted(std::string m) {
    return {Code::ResourceExhausted, std::move(m)};
  }
  static RpcStatus failed_precondition(std::string m) {
    return {Code::FailedPrecondition, std::move(m)};
  }
  static RpcStatus internal(std::string m) { return {Code::Internal, std::move(m)}; }
  static RpcStatus unavailable(std::string m) { return {Code::Unavailable, std::move(m)}; }

  // "{CODE_NAME}: {message}", e.g. "UNAVAILABLE: remote Pack source reads require a live meta
  // keyring".
  std::string display() const;
  bool operator==(const RpcStatus&) const = default;
};

// The gRPC name of a code ("FAILED_PRECONDITION").
std::string_view rpc_code_name(RpcStatus::Code c);

using RpcOutcome = std::expected<void, RpcStatus>;

// Signs internal node-to-node requests for their target: fills the request's
// InternalRequestAuth, or answers the status that stops the call (a target outside the peer
// directory, a key ring without an active key, no nonce). Built over the replicated key ring and
// installed into the host's slot once the ring exists.
class InternalRpcAuthenticator {
 public:
  virtual ~InternalRpcAuthenticator() = default;
  virtual RpcOutcome sign(uint64_t target_node, v1::PackSourceReadReq& request) = 0;
  virtual RpcOutcome sign_client_write(uint64_t target_node, v1::ClientWriteReq& request) = 0;
  virtual RpcOutcome sign_pack_artifact(uint64_t target_node, v1::PackArtifactReadReq& request) = 0;
};

// The largest Pack artifact a read may ask for (512 MiB).
inline constexpr uint64_t kPackArtifactReadCeiling = 536'870'912;

// The arguments of a Pack artifact read: CID, scope and byte cap non-zero, the cap within the
// ceiling; INVALID_ARGUMENT otherwise.
RpcOutcome validate_pack_artifact_read(size_t pack_cid_len, uint64_t pack_scope_id,
                                       uint64_t max_bytes);
// The status of a failed copy of a stored artifact: an exhausted limit is RESOURCE_EXHAUSTED with
// the error's text, anything else INTERNAL.
RpcStatus pack_artifact_read_status(const graph::GraphError& e);

}  // namespace kelvarin::raft

KELVARIN_DISPLAY_FORMATTER(kelvarin::raft::RpcStatus);
