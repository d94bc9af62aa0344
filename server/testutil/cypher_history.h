// A history of Cypher calls made by concurrent clients of one node, and the checks every such
// history must pass: each client records when it called, when the answer came and what it was;
// the checker then looks for lost or doubled increments, counter values handed out twice, reads
// that go back in time, and retries of a request id answered as if they were the first call.
//
// The workload the checker understands: counters (nodes with an integer property) that scripts
// increment by a known weight and answer with the new value, and reads that answer a counter's
// value. Every increment carries a request id; a call sent again under the same id is a retry.
#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelvarin/v1/query.grpc.pb.h"

namespace kelvarin::server::testing {

using HistoryClock = std::chrono::steady_clock;

struct HistoryCall {
  enum class Kind { Increment, Read };
  int client = 0;
  Kind kind = Kind::Read;
  int counter = 0;
  // Increments: how much the script adds, and its request id.
  int64_t weight = 0;
  std::string request_id;
  HistoryClock::time_point called;
  HistoryClock::time_point replied;
  grpc::StatusCode code = grpc::StatusCode::UNKNOWN;
  std::string message;
  // The counter's value in the answer's first row, when it answered one.
  std::optional<int64_t> value;
};

// Calls recorded by many client threads.
class History {
 public:
  void add(HistoryCall call);
  std::vector<HistoryCall> calls() const;

 private:
  mutable std::mutex mu_;
  std::vector<HistoryCall> calls_;
};

struct CallOptions {
  std::string request_id;
  v1::Consistency consistency = v1::CONSISTENCY_UNSPECIFIED;
  uint32_t stale_max_lag_ms = 0;
  std::chrono::milliseconds deadline{30000};
  // The client cancels the call this long after sending it.
  std::optional<std::chrono::milliseconds> cancel_after;
};

// One ExecuteCypher call with string parameters, timed and recorded into `call` (whose client,
// kind, counter and weight the caller fills in).
HistoryCall run_call(v1::QueryService::Stub& stub, HistoryCall call, const std::string& query,
                     const std::vector<std::pair<std::string, std::string>>& params,
                     const CallOptions& options);

// Whether a failed call leaves its write's outcome unknown (the node may or may not have applied
// it): the call ended, or the node could not be reached or went away.
bool outcome_unknown(grpc::StatusCode code);

// What is wrong with the history, one line per finding; empty when it is sound. `finals` holds
// each counter's value read after every call had ended.
std::vector<std::string> check_history(const std::vector<HistoryCall>& calls,
                                       const std::vector<int64_t>& finals);

}  // namespace kelvarin::server::testing
