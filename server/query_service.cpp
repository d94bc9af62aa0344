#include "server/query_service.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <variant>

#include "cypher/lower.h"
#include "exec/engine.h"
#include "exec/row.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "proto/value_convert.h"
#include "server/coordinator.h"
#include "server/status_map.h"
#include "server/unimplemented.h"
#include "server/value_render.h"

namespace kelvarin::server {

namespace {

constexpr const char* kService = "kelvarin.v1.QueryService";

exec::ReadConsistency read_consistency(int consistency) {
  switch (consistency) {
    case v1::STALE_OK:
      return exec::ReadConsistency::Stale;
    case v1::LINEARIZABLE:
      return exec::ReadConsistency::Linearizable;
    default:
      // LEADER, unspecified and every number outside the enum.
      return exec::ReadConsistency::Leader;
  }
}

// The encoded length of a field holding `n` bytes of a message, tag and length prefix included
// (every field of the response has a number below 16: one tag byte).
uint64_t field_bytes(uint64_t n) {
  uint64_t len = 1;
  for (uint64_t v = n; v >= 0x80; v >>= 7) ++len;
  return 1 + len + n;
}

// Fills the response, or gives the encoded size it reached when that passed `max_bytes`: what
// is built of it is then of no use. Sizes are summed as the rows are converted, so that an answer
// too large is given up once it passes the bound, not after all of it was built.
std::optional<uint64_t> fill_response(exec::ExecOutcome& out, v1::CypherResponse* resp,
                                      uint64_t max_bytes) {
  uint64_t bytes = 0;
  for (auto& c : out.columns) {
    bytes += field_bytes(c.size());
    resp->add_columns(std::move(c));
  }
  if (out.write_summary) {
    *resp->mutable_summary() = summary_to_proto(*out.write_summary);
    bytes += field_bytes(resp->summary().ByteSizeLong());
  }
  if (bytes > max_bytes) return bytes;
  resp->mutable_rows()->Reserve(static_cast<int>(out.rows.size()));
  for (const auto& row : out.rows) {
    auto* prow = resp->add_rows();
    for (const auto& [_, value] : row.bindings()) {
      *prow->add_values() = proto::pvalue_from(runtime_value_to_value(value));
    }
    bytes += field_bytes(prow->ByteSizeLong());
    if (bytes > max_bytes) return bytes;
  }
  return std::nullopt;
}

grpc::Status answer_too_large(const exec::ExecOutcome& out, uint64_t bytes, uint64_t max_bytes) {
  const std::string what = fmt::format(
      "the answer is larger than the {} bytes one response may carry (over {} bytes at its "
      "last row counted)",
      max_bytes, bytes);
  if (out.write_summary && out.write_summary->batches_applied > 0) {
    return {grpc::StatusCode::RESOURCE_EXHAUSTED,
            fmt::format("the script's writes were applied at raft index {}, but {}; return "
                        "fewer or smaller rows",
                        out.write_summary->applied_index, what)};
  }
  return {grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("{}; return fewer or smaller rows (LIMIT, or fewer properties)", what)};
}

exec::CallBounds call_bounds(grpc::ServerContext& ctx) {
  exec::CallBounds bounds;
  // The call's deadline, moved onto the steady clock the engine measures with; none when the
  // client set none (gRPC then reports the farthest instant it can).
  const auto now = std::chrono::system_clock::now();
  const auto deadline = ctx.deadline();
  if (deadline < now + std::chrono::hours(24 * 365)) {
    bounds.deadline = std::chrono::steady_clock::now() +
                      std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                          std::max(deadline - now, std::chrono::system_clock::duration::zero()));
  }
  bounds.gone = [&ctx] { return ctx.IsCancelled(); };
  return bounds;
}

class QueryServiceImpl final : public v1::QueryService::Service {
 public:
  QueryServiceImpl(std::shared_ptr<Coordinator> coordinator, uint64_t max_answer_bytes)
      : coordinator_(std::move(coordinator)), max_answer_bytes_(max_answer_bytes) {}

  grpc::Status ExecuteCypher(grpc::ServerContext* ctx, const v1::CypherRequest* request,
                             v1::CypherResponse* response) override {
    return execute_cypher(*coordinator_, *request, response, call_bounds(*ctx), max_answer_bytes_);
  }

  grpc::Status Search(grpc::ServerContext*, const v1::SearchRequest*,
                      v1::SearchResponse*) override {
    return {grpc::StatusCode::UNIMPLEMENTED,
            unimplemented_message(kService, "Search", "hybrid search")};
  }

  grpc::Status Generate(grpc::ServerContext*, const v1::GenerateRequest*,
                        v1::GenerateResponse*) override {
    return {grpc::StatusCode::UNIMPLEMENTED,
            unimplemented_message(kService, "Generate", "language-model inference")};
  }

 private:
  std::shared_ptr<Coordinator> coordinator_;
  uint64_t max_answer_bytes_;
};

}  // namespace

grpc::Status execute_cypher(const Coordinator& coordinator, const v1::CypherRequest& request,
                            v1::CypherResponse* response, const exec::CallBounds& bounds,
                            uint64_t max_answer_bytes) {
  const std::string& script = request.query();
  types::ValueMap params =
      request.has_params() ? struct_to_params(request.params()) : types::ValueMap();
  const exec::ReadConsistency consistency = read_consistency(request.consistency());
  // Text that does not parse counts as a write: it is planned as one, never fanned out, and the
  // engine then answers its parse error.
  const bool write = cypher::query_is_write(script);

  CypherPlan plan = coordinator.plan_cypher(params, write, request.routing_epoch());
  if (auto* nl = std::get_if<NotLeader>(&plan)) {
    return not_leader_status(nl->leader_node, nl->leader_addr);
  }
  if (auto* st = std::get_if<RoutingStale>(&plan)) return routing_stale_status(st->current_epoch);
  if (std::holds_alternative<CypherFanOut>(plan)) {
    return {grpc::StatusCode::UNIMPLEMENTED,
            unimplemented_message(kService, "ExecuteCypher", "cross-shard Cypher fan-out")};
  }

  const auto& engine = std::get<CypherSingle>(plan).engine;
  std::optional<exec::EngineResult<exec::ExecOutcome>> out;
  try {
    out.emplace(engine->execute_consistent(script, params, request.request_id(), consistency,
                                           request.stale_max_lag_ms(), bounds));
  } catch (const std::exception& e) {
    // Nothing the engine throws may end the process or reach the client as a transport error.
    return {grpc::StatusCode::INTERNAL, fmt::format("engine task failed: {}", e.what())};
  }
  // A call that set a deadline is told the deadline passed. The server learns of that deadline a
  // little before the client does, and may see the call cancelled a moment before its own copy
  // of the deadline passes, so the answer can still reach the client; a client that cancelled
  // itself never reads it.
  auto ended = [&](const exec::EngineError& e) {
    return bounds.deadline != std::chrono::steady_clock::time_point::max()
               ? grpc::Status(grpc::StatusCode::DEADLINE_EXCEEDED, e.display())
               : engine_error_to_status(script, e);
  };
  if (!*out) {
    if (out->error().kind() == exec::EngineError::Kind::CallEnded) return ended(out->error());
    return engine_error_to_status(script, out->error());
  }
  // Shaping a large answer costs more than reading it: none for a caller that has gone. A write
  // that was applied is answered as applied whatever its caller did meanwhile.
  if (!(*out)->write_summary && bounds.ended()) return ended(exec::EngineError::call_ended());
  // A retry of a request id whose first call was applied changed nothing, and the rows it
  // computed over the first call's result (an increment read back one higher, say) were never
  // stored: answering them would report a change that did not happen. The first answer itself is
  // not kept, so the caller learns only that its request stands applied, and where.
  if ((*out)->write_summary && (*out)->write_summary->repeated) {
    return {grpc::StatusCode::ALREADY_EXISTS,
            fmt::format("request already applied at raft index {}: this retry changed nothing, "
                        "and the first call's answer is not kept",
                        (*out)->write_summary->applied_index)};
  }
  // gRPC aborts the process on an answer it cannot serialize, so one that is too large is
  // refused here instead.
  if (auto over = fill_response(**out, response, max_answer_bytes)) {
    response->Clear();
    return answer_too_large(**out, *over, max_answer_bytes);
  }
  return grpc::Status::OK;
}

grpc::Status execute_cypher(const Coordinator& coordinator, const v1::CypherRequest& request,
                            v1::CypherResponse* response) {
  return execute_cypher(coordinator, request, response, exec::CallBounds{});
}

std::unique_ptr<grpc::Service> make_query_service(std::shared_ptr<Coordinator> coordinator,
                                                  uint64_t max_answer_bytes) {
  return std::make_unique<QueryServiceImpl>(std::move(coordinator), max_answer_bytes);
}

}  // namespace kelvarin::server
