// The query service: `ExecuteCypher` runs one Cypher script on the engine its plan names and
// shapes the outcome into columns, rows of property values and an optional write summary.
// `Search` and `Generate` are not built on this node yet and answer UNIMPLEMENTED.
//
// The service object is built once and shared read-only by every call; each call runs its script
// on the gRPC handler thread that carries it (the synchronous server's threads may block).
#pragma once

#include <cstdint>
#include <memory>

namespace grpc {
class Service;
class Status;
}  // namespace grpc
namespace kelvarin::exec {
struct CallBounds;
}
namespace kelvarin::v1 {
class CypherRequest;
class CypherResponse;
}  // namespace kelvarin::v1

namespace kelvarin::server {

class Coordinator;

// The largest answer the service gives: what gRPC can serialize into one message (it aborts the
// process on a larger one).
inline constexpr uint64_t kMaxAnswerBytes = 2'147'483'647;

// One ExecuteCypher call, as the service runs it. A caller that ends its call (it cancels, or its
// deadline passes) stops the script where the engine can stop it (see `exec::CallBounds`), and
// its answer is not shaped. An answer whose encoding would pass `max_answer_bytes` is
// RESOURCE_EXHAUSTED (saying so when the script's writes were applied), with no rows.
grpc::Status execute_cypher(const Coordinator& coordinator, const v1::CypherRequest& request,
                            v1::CypherResponse* response, const exec::CallBounds& bounds,
                            uint64_t max_answer_bytes = kMaxAnswerBytes);
// The same for a caller that never goes.
grpc::Status execute_cypher(const Coordinator& coordinator, const v1::CypherRequest& request,
                            v1::CypherResponse* response);

// The QueryService over the coordinator. A request that does not decode is INVALID_ARGUMENT
// saying why; an answer a stock protobuf client could not decode (a value nested past 100
// messages) is refused with no rows, like one too large. Answer text is not checked for UTF-8 on
// the way out: every text the engine holds came in through a decoded request.
std::unique_ptr<grpc::Service> make_query_service(std::shared_ptr<Coordinator> coordinator,
                                                  uint64_t max_answer_bytes = kMaxAnswerBytes);

}  // namespace kelvarin::server
