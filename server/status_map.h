// The gRPC statuses the query service answers with: the three routing rejections, which carry a
// typed `RoutingError` detail, and the mapping of an engine failure to a code and a message.
//
// A routing rejection's details (the grpc-status-details-bin trailer) are the encoded
// `RoutingError` itself, with its one arm always written, so that a client can tell the kind of
// rejection from the bytes alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace grpc {
class Status;
}
namespace kelvarin::exec {
class EngineError;
}

namespace kelvarin::server {

// UNAVAILABLE "not leader for the queried shard; leader is node {} at {}".
grpc::Status not_leader_status(uint64_t leader_node, std::string_view leader_addr);
// FAILED_PRECONDITION "routing epoch stale; current routing epoch is {}".
grpc::Status routing_stale_status(uint64_t current_epoch);
// RESOURCE_EXHAUSTED "shard write queue saturated; retry after {} ms".
grpc::Status resource_exhausted_status(uint32_t retry_after_ms);

// The most bytes of an error text `engine_error_to_status` puts in a status: even when every
// byte is percent-encoded, the status stays well within the 8 KiB of headers a client accepts.
inline constexpr size_t kMaxStatusMessageBytes = 2048;

// `message` itself when it has at most `max_bytes` bytes, else its start cut at a character
// boundary and ended with an ellipsis, `max_bytes` in all.
std::string bounded_message(std::string message, size_t max_bytes = kMaxStatusMessageBytes);

// The answer of ExecuteCypher to an engine failure of `script`: parse and planning errors are
// the client's (INVALID_ARGUMENT, a parse error with its line and column), deleting a node that
// still has relationships is FAILED_PRECONDITION, failures a retry may cure (a read barrier, a
// snapshot install, a busy write gate) are UNAVAILABLE, a script stopped because its caller
// ended the call is CANCELLED, everything else INTERNAL. No details. A text longer than
// `kMaxStatusMessageBytes` is cut there, at a character boundary, and ends in an ellipsis.
grpc::Status engine_error_to_status(std::string_view script, const exec::EngineError& e);

}  // namespace kelvarin::server
