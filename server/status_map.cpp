#include "server/status_map.h"

#include <fmt/core.h>
#include <grpcpp/support/status.h>

#include <utility>

#include "cypher/lexer.h"
#include "exec/engine.h"
#include "kelvarin/v1/query.pb.h"

namespace kelvarin::server {

namespace {

grpc::Status with_detail(grpc::StatusCode code, std::string message, const v1::RoutingError& e) {
  return grpc::Status(code, std::move(message), e.SerializeAsString());
}

grpc::Status error_status(grpc::StatusCode code, std::string message) {
  return grpc::Status(code, bounded_message(std::move(message)));
}

}  // namespace

// Error texts quote the values, names and script parts they are about, which may be of any
// length. The status travels as a header that gRPC sends percent-encoded (three bytes for each
// non-ASCII byte) and that clients refuse past 8 KiB, answering RESOURCE_EXHAUSTED "received
// initial metadata size exceeds limit" instead of the real code and text. Longer texts are cut at
// a character boundary and marked with an ellipsis.
std::string bounded_message(std::string message, size_t max_bytes) {
  if (message.size() <= max_bytes) return message;
  size_t cut = max_bytes > 3 ? max_bytes - 3 : 0;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  message.resize(cut);
  message += "\xE2\x80\xA6";  // U+2026
  return message;
}

grpc::Status not_leader_status(uint64_t leader_node, std::string_view leader_addr) {
  v1::RoutingError e;
  auto* nl = e.mutable_not_leader();
  nl->set_leader_node(leader_node);
  nl->set_leader_addr(std::string(leader_addr));
  return with_detail(grpc::StatusCode::UNAVAILABLE,
                     fmt::format("not leader for the queried shard; leader is node {} at {}",
                                 leader_node, leader_addr),
                     e);
}

grpc::Status routing_stale_status(uint64_t current_epoch) {
  v1::RoutingError e;
  e.mutable_routing_stale()->set_current_epoch(current_epoch);
  return with_detail(grpc::StatusCode::FAILED_PRECONDITION,
                     fmt::format("routing epoch stale; current routing epoch is {}", current_epoch),
                     e);
}

grpc::Status resource_exhausted_status(uint32_t retry_after_ms) {
  v1::RoutingError e;
  e.mutable_resource_exhausted()->set_retry_after_ms(retry_after_ms);
  return with_detail(grpc::StatusCode::RESOURCE_EXHAUSTED,
                     fmt::format("shard write queue saturated; retry after {} ms", retry_after_ms),
                     e);
}

grpc::Status engine_error_to_status(std::string_view script, const exec::EngineError& e) {
  using K = exec::EngineError::Kind;
  switch (e.kind()) {
    case K::Parse: {
      const std::string* message = e.parse_message();
      if (message == nullptr) return error_status(grpc::StatusCode::INVALID_ARGUMENT, e.display());
      auto [line, col] = cypher::line_col(script, e.parse_offset().value_or(0));
      return error_status(grpc::StatusCode::INVALID_ARGUMENT,
                          fmt::format("line {}, col {}: {}", line, col, *message));
    }
    case K::Plan:
      return error_status(grpc::StatusCode::INVALID_ARGUMENT, e.display());
    case K::Exec:
      if (e.exec_error() != nullptr &&
          e.exec_error()->kind() == exec::ExecError::Kind::DeleteWithRelationships) {
        return error_status(grpc::StatusCode::FAILED_PRECONDITION, e.display());
      }
      return error_status(grpc::StatusCode::INTERNAL, e.display());
    // A retry may succeed: the node may lead again, finish installing its snapshot, or find the
    // shard's write gate free.
    case K::Barrier:
    case K::InstallingSnapshot:
    case K::WriteGateBusy:
      return error_status(grpc::StatusCode::UNAVAILABLE, e.display());
    // Only a caller that cancelled (or whose deadline passed) gets this, and it is told by its
    // own side already; the code says the same.
    case K::CallEnded:
      return error_status(grpc::StatusCode::CANCELLED, e.display());
    case K::Storage:
    case K::Tulm:
    case K::Raft:
    case K::HnswMaintenance:
    case K::Search:
    case K::FanoutMerge:
      break;
  }
  return error_status(grpc::StatusCode::INTERNAL, e.display());
}

}  // namespace kelvarin::server
