#include "server/query_service.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/impl/rpc_service_method.h>
#include <grpcpp/support/method_handler.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/text.h"
#include "cypher/lower.h"
#include "exec/engine.h"
#include "exec/row.h"
#include "kelvarin/v1/query.pb.h"
#include "proto/canonical.h"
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

// The stock protobuf decoders (the C++, Java and Python runtimes) refuse a message nested more
// than 100 levels below the outermost one. An answer nested deeper is serialized here without
// complaint but reaches the client as bytes it cannot decode, with no word on why, so such an
// answer is refused before it is sent.
constexpr int kClientDecodeDepth = 100;

// Whether `v`, which sits `depth` messages below the response, nests past what a stock client
// decodes.
bool too_deep(const v1::PValue& v, int depth) {
  if (depth > kClientDecodeDepth) return true;
  switch (v.kind_case()) {
    case v1::PValue::kListValue:
      // PValue > PList > PValue.
      if (depth + 1 > kClientDecodeDepth) return true;
      for (const v1::PValue& item : v.list_value().items()) {
        if (too_deep(item, depth + 2)) return true;
      }
      return false;
    case v1::PValue::kMapValue:
      // PValue > PMap > entry > PValue.
      if (depth + 1 > kClientDecodeDepth) return true;
      for (const auto& [key, item] : v.map_value().entries()) {
        if (depth + 2 > kClientDecodeDepth || too_deep(item, depth + 3)) return true;
      }
      return false;
    default:
      return false;
  }
}

// An answer that is not given: why, and, when the script's writes were applied, that they were.
// The text is bounded like every error text the service sends (see `bounded_message`).
grpc::Status answer_refused(const exec::ExecOutcome& out, grpc::StatusCode code,
                            const std::string& why, std::string_view advice) {
  if (out.write_summary && out.write_summary->batches_applied > 0) {
    return {code,
            bounded_message(fmt::format("the script's writes were applied at raft index {}, but "
                                        "{}; {}",
                                        out.write_summary->applied_index, why, advice))};
  }
  return {code, bounded_message(fmt::format("{}; {}", why, advice))};
}

// A column name as an error text quotes it: a name may be as long as the script, so only its
// start is shown, and the rest of the text still fits a status.
constexpr size_t kQuotedColumnBytes = 200;

// Fills the response, or gives the status that refuses it: an answer whose encoded size passes
// `max_bytes`, or one holding a value nested deeper than a stock client decodes; what is built of
// it is then of no use. Sizes are summed as the rows are converted, so that an answer too large is
// given up once it passes the bound, not after all of it was built.
std::optional<grpc::Status> fill_response(exec::ExecOutcome& out, v1::CypherResponse* resp,
                                          uint64_t max_bytes) {
  uint64_t bytes = 0;
  auto too_large = [&] {
    const bool applied = out.write_summary && out.write_summary->batches_applied > 0;
    return answer_refused(
        out, grpc::StatusCode::RESOURCE_EXHAUSTED,
        fmt::format("the answer is larger than the {} bytes one response may carry (over {} bytes "
                    "at its last row counted)",
                    max_bytes, bytes),
        applied ? "return fewer or smaller rows"
                : "return fewer or smaller rows (LIMIT, or fewer properties)");
  };
  for (auto& c : out.columns) {
    bytes += field_bytes(c.size());
    resp->add_columns(std::move(c));
  }
  if (out.write_summary) {
    *resp->mutable_summary() = summary_to_proto(*out.write_summary);
    bytes += field_bytes(resp->summary().ByteSizeLong());
  }
  if (bytes > max_bytes) return too_large();
  resp->mutable_rows()->Reserve(static_cast<int>(out.rows.size()));
  for (const auto& row : out.rows) {
    auto* prow = resp->add_rows();
    for (const auto& [_, value] : row.bindings()) {
      const v1::PValue& cell =
          (*prow->add_values() = proto::pvalue_from(runtime_value_to_value(value)));
      // CypherResponse > PRow > PValue.
      if (!too_deep(cell, 2)) continue;
      const int column = prow->values_size() - 1;
      const std::string where = fmt::format(
          "row {}, column {}", resp->rows_size(),
          column < resp->columns_size()
              ? common::quote(bounded_message(resp->columns(column), kQuotedColumnBytes))
              : std::to_string(column + 1));
      return answer_refused(
          out, grpc::StatusCode::RESOURCE_EXHAUSTED,
          fmt::format("the value at {} nests lists and maps deeper than protobuf clients decode "
                      "(at most {} messages inside one another: 49 nested lists or 32 nested "
                      "maps)",
                      where, kClientDecodeDepth),
          "return a flatter value");
    }
    bytes += field_bytes(prow->ByteSizeLong());
    if (bytes > max_bytes) return too_large();
  }
  return std::nullopt;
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

// Why request bytes did not decode as a CypherRequest, for the caller: gRPC's own answer to a
// request it cannot decode is INTERNAL with no message at all.
std::string undecodable_request(const grpc::ByteBuffer& request) {
  std::vector<grpc::Slice> slices;
  std::string bytes;
  if (request.Dump(&slices).ok()) {
    for (const grpc::Slice& s : slices) {
      bytes.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
  }
  v1::CypherRequest scratch;
  auto decoded = proto::decode_canonical(bytes, &scratch);
  if (decoded) return "the request is not a CypherRequest message";
  const proto::CodecError& e = decoded.error();
  // The path runs innermost first; the outermost field tells the caller where to look.
  const std::string where = e.path().empty() ? "CypherRequest" : e.path().back();
  switch (e.kind()) {
    case proto::CodecError::Kind::InvalidUtf8:
      return fmt::format(
          "the request holds text that is not valid UTF-8 (under {}); protobuf "
          "strings must be UTF-8",
          where);
    case proto::CodecError::Kind::RecursionLimit:
      return fmt::format(
          "the request nests more than {} messages inside one another (under {}); "
          "a parameter value may hold at most 48 nested lists or 32 nested maps",
          proto::kDecodeRecursionBudget, where);
    default:
      return fmt::format("the request is not a CypherRequest message: {}", e.display());
  }
}

// The query service, registered by hand rather than through the generated base class so that
// ExecuteCypher receives its request as bytes: a request that does not decode is answered
// INVALID_ARGUMENT saying why, where the generated handler would answer INTERNAL with an empty
// message before any of this code ran. Search and Generate take bytes too and never decode them:
// a method this node does not serve is UNIMPLEMENTED whatever the request holds.
class QueryServiceImpl final : public grpc::Service {
 public:
  QueryServiceImpl(std::shared_ptr<Coordinator> coordinator, uint64_t max_answer_bytes)
      : coordinator_(std::move(coordinator)), max_answer_bytes_(max_answer_bytes) {
    using grpc::internal::RpcMethod;
    using grpc::internal::RpcMethodHandler;
    using grpc::internal::RpcServiceMethod;
    AddMethod(new RpcServiceMethod(
        "/kelvarin.v1.QueryService/ExecuteCypher", RpcMethod::NORMAL_RPC,
        new RpcMethodHandler<QueryServiceImpl, grpc::ByteBuffer, v1::CypherResponse,
                             grpc::ByteBuffer, grpc::protobuf::MessageLite>(
            [](QueryServiceImpl* self, grpc::ServerContext* ctx, const grpc::ByteBuffer* req,
               v1::CypherResponse* resp) { return self->ExecuteCypher(ctx, req, resp); },
            this)));
    AddMethod(new RpcServiceMethod(
        "/kelvarin.v1.QueryService/Search", RpcMethod::NORMAL_RPC,
        new RpcMethodHandler<QueryServiceImpl, grpc::ByteBuffer, v1::SearchResponse,
                             grpc::ByteBuffer, grpc::protobuf::MessageLite>(
            [](QueryServiceImpl*, grpc::ServerContext*, const grpc::ByteBuffer*,
               v1::SearchResponse*) {
              return grpc::Status(grpc::StatusCode::UNIMPLEMENTED,
                                  unimplemented_message(kService, "Search", "hybrid search"));
            },
            this)));
    AddMethod(new RpcServiceMethod(
        "/kelvarin.v1.QueryService/Generate", RpcMethod::NORMAL_RPC,
        new RpcMethodHandler<QueryServiceImpl, grpc::ByteBuffer, v1::GenerateResponse,
                             grpc::ByteBuffer, grpc::protobuf::MessageLite>(
            [](QueryServiceImpl*, grpc::ServerContext*, const grpc::ByteBuffer*,
               v1::GenerateResponse*) {
              return grpc::Status(
                  grpc::StatusCode::UNIMPLEMENTED,
                  unimplemented_message(kService, "Generate", "language-model inference"));
            },
            this)));
  }

 private:
  grpc::Status ExecuteCypher(grpc::ServerContext* ctx, const grpc::ByteBuffer* raw,
                             v1::CypherResponse* response) {
    // A call whose client ended its side without sending a message has no request at all,
    // which is not the empty request.
    if (!raw->Valid()) {
      return {grpc::StatusCode::INVALID_ARGUMENT, "the call carried no request message"};
    }
    v1::CypherRequest request;
    {
      // The decoder gRPC itself would use, with its nesting limit; only a failure takes the
      // slower walk that says what is wrong.
      grpc::ByteBuffer copy(*raw);
      grpc::ProtoBufferReader reader(&copy);
      if (!request.ParseFromZeroCopyStream(&reader)) {
        return {grpc::StatusCode::INVALID_ARGUMENT, undecodable_request(*raw)};
      }
    }
    return execute_cypher(*coordinator_, request, response, call_bounds(*ctx), max_answer_bytes_);
  }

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
  // refused here instead, and so is one that a client could not decode.
  if (auto refused = fill_response(**out, response, max_answer_bytes)) {
    response->Clear();
    return *refused;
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
