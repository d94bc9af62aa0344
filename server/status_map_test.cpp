#include "server/status_map.h"

#include <grpcpp/support/status.h>
#include <gtest/gtest.h>

#include <string>

#include "kelvarin/v1/query.pb.h"

namespace kelvarin::server {
namespace {

TEST(RoutingRejections, CodesMessagesAndDetailBytes) {
  struct Case {
    const char* name;
    grpc::Status status;
    grpc::StatusCode code;
    std::string message;
    std::string details;  // exact bytes of the RoutingError
  };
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
    EXPECT_NE(back.detail_case(), v1::RoutingError::DETAIL_NOT_SET);
  }
}

}  // namespace
}  // namespace kelvarin::server
