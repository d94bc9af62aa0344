/*
 * Two table-driven tests pin what the status builders produce. The first calls the routing
 * rejection functions and compares code, message text and the exact serialized detail bytes, which
 * clients read. The second passes constructed engine errors, with the script they came from,
 * through `engine_error_to_status` and compares code and text. Both tables are built before their
 * loop runs, so adding a case means adding one row.
 */
#include "server/status_map.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <string>

#include "exec/engine.h"
#include "kelvarin/v1/query.pb.h"

namespace kelvarin::server {
namespace {

// The details are compared as bytes first and then parsed back, so both a changed encoding and a
// detail without a set arm show up.
TEST(RoutingRejections, CodesMessagesAndDetailBytes) {
  struct Case {
    const char* name;
    grpc::Status status;
    grpc::StatusCode code;
    std::string message;
    std::string details;  // exact bytes of the RoutingError
  };
  // Expected bytes are given with an explicit length because some contain a zero byte: built from
  // the pointer alone, the two-byte string of the stale status at epoch 0 would end after its
  // first byte.
  const Case cases[] = {
      {"not leader", not_leader_status(7, "10.0.0.7:50051"), grpc::StatusCode::UNAVAILABLE,
       "not leader for the queried shard; leader is node 7 at 10.0.0.7:50051",
       std::string("\x0a\x12\x08\x07\x12\x0e", 6) + "10.0.0.7:50051"},
      // An unknown address leaves one blank after "at"; node 0 and "" still go out.
      {"not leader, no address", not_leader_status(3, ""), grpc::StatusCode::UNAVAILABLE,
       "not leader for the queried shard; leader is node 3 at ",
       std::string("\x0a\x02\x08\x03", 4)},
      {"not leader, nothing known", not_leader_status(0, ""), grpc::StatusCode::UNAVAILABLE,
       "not leader for the queried shard; leader is node 0 at ", std::string("\x0a\x00", 2)},
      {"stale", routing_stale_status(8), grpc::StatusCode::FAILED_PRECONDITION,
       "routing epoch stale; current routing epoch is 8", std::string("\x12\x02\x08\x08", 4)},
      // The arm is written even when it holds only defaults.
      {"stale at epoch 0", routing_stale_status(0), grpc::StatusCode::FAILED_PRECONDITION,
       "routing epoch stale; current routing epoch is 0", std::string("\x12\x00", 2)},
      {"exhausted", resource_exhausted_status(4294967295u), grpc::StatusCode::RESOURCE_EXHAUSTED,
       "shard write queue saturated; retry after 4294967295 ms",
       std::string("\x1a\x06\x08\xff\xff\xff\xff\x0f", 8)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.status.error_code(), c.code);
    EXPECT_EQ(c.status.error_message(), c.message);
    EXPECT_EQ(c.status.error_details(), c.details);
    v1::RoutingError back;
    ASSERT_TRUE(back.ParseFromString(c.status.error_details()));
    // Zero bytes also parse successfully, as a message with no arm set, so a successful parse
    // alone would not show that the rejection kind is present.
    EXPECT_NE(back.detail_case(), v1::RoutingError::DETAIL_NOT_SET);
  }
}

// Serves as both input and expectation of the plan case: the same error is wrapped once for the
// mapping and once for its `display()` text.
cypher::PlanError empty_statement() {
  cypher::PlanError e;
  e.kind = cypher::PlanError::Kind::EmptyStatement;
  return e;
}

// Checks the choice of code for each listed kind and that the text reaches the client unshortened;
// these messages are all far below the size limit.
TEST(EngineErrorStatus, CodesAndMessages) {
  using exec::EngineError;
  using exec::ExecError;
  struct Case {
    const char* name;
    // Read by the mapping for parse errors alone, to turn a byte offset into line and column;
    // cases of other kinds can leave it empty.
    std::string script;
    EngineError error;
    grpc::StatusCode code;
    std::string message;
  };
  const Case cases[] = {
      {"parse at byte 0", "RETURN", EngineError::parse(0, "unexpected end of input"),
       grpc::StatusCode::INVALID_ARGUMENT, "line 1, col 1: unexpected end of input"},
      {"parse on line 3", "MATCH (n)\nWHERE n.x = 1\nRETRUN n", EngineError::parse(24, "bad"),
       grpc::StatusCode::INVALID_ARGUMENT, "line 3, col 1: bad"},
      // A two-byte character before the error counts as one column.
      {"parse after multibyte", "RETURN 'é' +", EngineError::parse(12, "expected an expression"),
       grpc::StatusCode::INVALID_ARGUMENT, "line 1, col 12: expected an expression"},
      // A message that itself contains ": " keeps it.
      {"parse message with colon", "x", EngineError::parse(0, "expected one of: a, b"),
       grpc::StatusCode::INVALID_ARGUMENT, "line 1, col 1: expected one of: a, b"},
      {"plan", "MATCH ()", EngineError::plan(empty_statement()), grpc::StatusCode::INVALID_ARGUMENT,
       EngineError::plan(empty_statement()).display()},
      {"delete with relationships", "", EngineError::exec(ExecError::delete_with_relationships()),
       grpc::StatusCode::FAILED_PRECONDITION,
       "cannot delete node with existing relationships (use DETACH DELETE)"},
      {"other exec", "", EngineError::exec(ExecError::missing_parameter("p")),
       grpc::StatusCode::INTERNAL, ExecError::missing_parameter("p").display()},
      {"raft", "", EngineError::raft("group stopped"), grpc::StatusCode::INTERNAL, "group stopped"},
      {"barrier", "", EngineError::barrier("this node is no longer the leader of its raft group"),
       grpc::StatusCode::UNAVAILABLE,
       "linearizable read barrier failed: this node is no longer the leader of its raft group"},
      {"installing snapshot", "", EngineError::installing_snapshot(3),
       grpc::StatusCode::UNAVAILABLE,
       "shard 3 is installing a snapshot; a stale read cannot be served yet"},
      {"hnsw", "", EngineError::hnsw_maintenance("x"), grpc::StatusCode::INTERNAL,
       "hnsw maintenance failed: x"},
      // Refused recipes are the client's fault only on Search; here they are internal.
      {"search recipe", "", EngineError::search(EngineError::SearchKind::InvalidRecipe, "k=0"),
       grpc::StatusCode::INTERNAL, "invalid search recipe: k=0"},
      {"fan-out merge", "", EngineError::fanout_merge("avg of avg"), grpc::StatusCode::INTERNAL,
       "cross-shard aggregate cannot be merged from per-shard partials: avg of avg; scope the "
       "query with a group_id"},
      {"write gate busy", "", EngineError::write_gate_busy(0, std::chrono::milliseconds(5)),
       grpc::StatusCode::UNAVAILABLE,
       EngineError::write_gate_busy(0, std::chrono::milliseconds(5)).display()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = engine_error_to_status(c.script, c.error);
    EXPECT_EQ(st.error_code(), c.code);
    EXPECT_EQ(st.error_message(), c.message);
    // Engine failures share UNAVAILABLE and FAILED_PRECONDITION with the routing rejections; empty
    // details are what lets a client tell them apart.
    EXPECT_TRUE(st.error_details().empty());
  }
}

}  // namespace
}  // namespace kelvarin::server
