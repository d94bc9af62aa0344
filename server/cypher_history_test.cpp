// Concurrent clients of one node on 127.0.0.1 (a real engine in a temporary directory behind the
// query service and a real listener), each calling the way a client library does: increments of
// a few hot counters under request ids, sent again after a short deadline, after a cancel and
// after an answer; increments inside CALL ... IN TRANSACTIONS; creates and deletes sent again;
// reads at every consistency the service accepts. The history they record must be one that a
// single, durable, deduplicating store could have produced.
#include "server/testutil/cypher_history.h"

#include <fmt/core.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "server/coordinator.h"
#include "server/listener.h"
#include "server/query_service.h"

namespace kelvarin::server {
namespace {

using std::chrono::milliseconds;
using testing::CallOptions;
using testing::HistoryCall;
using testing::outcome_unknown;
using testing::run_call;

constexpr const char* kIncrement = "MATCH (n {uuid: $u}) SET n.c = n.c + 1 RETURN n.c AS c";
// Three increments, one committed batch each, then the value they left.
constexpr const char* kChunkedIncrement =
    "UNWIND [1, 2, 3] AS k CALL (k) { MATCH (n {uuid: $u}) SET n.c = n.c + 1 } "
    "IN TRANSACTIONS OF 1 ROWS; MATCH (n {uuid: $u}) RETURN n.c AS c";
constexpr const char* kRead = "MATCH (n {uuid: $u}) RETURN n.c AS c";
constexpr const char* kCreateItem = "CREATE (n:Item {uuid: $u})";
constexpr const char* kDeleteItem = "MATCH (n {uuid: $u}) DETACH DELETE n";
constexpr const char* kCountItem = "MATCH (n {uuid: $u}) RETURN count(n) AS c";

std::string counter_uuid(int i) { return fmt::format("6f1c2b1e-0000-4000-8000-c0{:010x}", i); }
std::string item_uuid(int client, int n) {
  return fmt::format("6f1c2b1e-0000-4000-8000-{:04x}{:08x}", client, n);
}

struct ReadLevel {
  v1::Consistency consistency;
  uint32_t lag_ms;
};
// Every level the service reads at, and a number outside the enum (read as LEADER).
const ReadLevel kReadLevels[] = {
    {v1::CONSISTENCY_UNSPECIFIED, 0},
    {v1::LINEARIZABLE, 0},
    {v1::LEADER, 0},
    {v1::STALE_OK, 0},
    {v1::STALE_OK, 100},
    {static_cast<v1::Consistency>(7), 0},
};

class CypherHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = exec::Engine::open(dir_.sub("node"));
    ASSERT_TRUE(engine) << engine.error().display();
    coordinator_ = Coordinator::single_engine(std::move(*engine), 0);
    service_ = make_query_service(coordinator_);
    ListenerOptions lo;
    lo.listen = "127.0.0.1:0";
    listener_ = std::make_unique<Listener>(std::move(lo));
    listener_->add_service(service_.get());
    ASSERT_TRUE(listener_->start());
  }
  void TearDown() override {
    if (listener_) listener_->shutdown();
  }

  std::unique_ptr<v1::QueryService::Stub> client() const {
    // A channel of its own per client, so that the calls travel on several connections.
    grpc::ChannelArguments args;
    args.SetInt("kelvarin.test.client", next_channel_++);
    // A connection attempt can fail on a loaded machine, and every call made during the reconnect
    // backoff then fails at once: the history would count that as the node refusing calls. The
    // client starts connected, and a lost connection is tried again soon.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MIN_RECONNECT_BACKOFF_MS, 50);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 200);
    auto channel = grpc::CreateCustomChannel(listener_->local_address(),
                                             grpc::InsecureChannelCredentials(), args);
    EXPECT_TRUE(
        channel->WaitForConnected(std::chrono::system_clock::now() + std::chrono::seconds(30)))
        << "client " << next_channel_ - 1 << " never connected";
    return v1::QueryService::NewStub(channel);
  }

  common::TempDir dir_{"cypher-history"};
  std::shared_ptr<Coordinator> coordinator_;
  std::unique_ptr<grpc::Service> service_;
  std::unique_ptr<Listener> listener_;
  mutable int next_channel_ = 0;
};

// One client's part of the workload; what it finds wrong outside the shared history (its own
// items) goes into `findings`.
void client_loop(v1::QueryService::Stub& stub, int client, int operations, int counters,
                 testing::History& history, std::vector<std::string>& findings) {
  std::mt19937 rng(static_cast<uint32_t>(client) * 7919u + 1u);
  auto chance = [&](double p) { return std::uniform_real_distribution<double>(0, 1)(rng) < p; };
  int ids = 0, items = 0;
  auto fresh_id = [&] { return fmt::format("client-{}-call-{}", client, ids++); };

  // A counter increment, sent again under its id while its outcome is unknown; `first` shapes
  // the first attempt (a short deadline, a cancel).
  auto increment = [&](const char* script, int64_t weight, CallOptions first, bool again) {
    HistoryCall call;
    call.client = client;
    call.kind = HistoryCall::Kind::Increment;
    call.counter = std::uniform_int_distribution<int>(0, counters - 1)(rng);
    call.weight = weight;
    const std::vector<std::pair<std::string, std::string>> params{
        {"u", counter_uuid(call.counter)}};
    first.request_id = fresh_id();
    CallOptions retry;
    retry.request_id = first.request_id;
    HistoryCall done = run_call(stub, call, script, params, first);
    history.add(done);
    for (int attempt = 0; attempt < 5 && outcome_unknown(done.code); ++attempt) {
      done = run_call(stub, call, script, params, retry);
      history.add(done);
    }
    // Sent again after it was answered, as a client whose answer was lost would.
    if (again) history.add(run_call(stub, call, script, params, retry));
  };

  // An item of this client's own: created, deleted, each sent again afterwards; a repeated
  // create must not bring the deleted item back, and the client reads its own writes.
  auto item = [&] {
    const std::vector<std::pair<std::string, std::string>> params{
        {"u", item_uuid(client, items++)}};
    auto expect = [&](const char* script, const std::string& id, grpc::StatusCode want,
                      const char* what) {
      CallOptions o;
      o.request_id = id;
      HistoryCall c = run_call(stub, HistoryCall{}, script, params, o);
      if (c.code != want) {
        findings.push_back(fmt::format("client {} {}: code {} '{}'", client, what,
                                       static_cast<int>(c.code), c.message));
      }
    };
    auto count = [&](int64_t want, const char* when) {
      CallOptions o;
      o.consistency =
          kReadLevels[std::uniform_int_distribution<size_t>(0, std::size(kReadLevels) - 1)(rng)]
              .consistency;
      HistoryCall c = run_call(stub, HistoryCall{}, kCountItem, params, o);
      if (c.code != grpc::StatusCode::OK || c.value != want) {
        findings.push_back(fmt::format("client {} reads its item {}: code {} '{}', count {}",
                                       client, when, static_cast<int>(c.code), c.message,
                                       c.value ? *c.value : -1));
      }
    };
    const std::string create = fresh_id(), remove = fresh_id();
    expect(kCreateItem, create, grpc::StatusCode::OK, "creates its item");
    count(1, "after creating it");
    expect(kCreateItem, create, grpc::StatusCode::ALREADY_EXISTS, "repeats the create");
    count(1, "after repeating the create");
    expect(kDeleteItem, remove, grpc::StatusCode::OK, "deletes its item");
    count(0, "after deleting it");
    expect(kCreateItem, create, grpc::StatusCode::ALREADY_EXISTS,
           "repeats the create after the delete");
    expect(kDeleteItem, remove, grpc::StatusCode::ALREADY_EXISTS, "repeats the delete");
    count(0, "after repeating the create and the delete");
  };

  for (int op = 0; op < operations; ++op) {
    const double pick = std::uniform_real_distribution<double>(0, 1)(rng);
    if (pick < 0.40) {
      increment(kIncrement, 1, CallOptions{}, chance(0.25));
    } else if (pick < 0.48) {
      CallOptions first;
      first.deadline = milliseconds(std::uniform_int_distribution<int>(1, 8)(rng));
      increment(kIncrement, 1, first, false);
    } else if (pick < 0.54) {
      CallOptions first;
      first.cancel_after = milliseconds(std::uniform_int_distribution<int>(0, 4)(rng));
      increment(kIncrement, 1, first, false);
    } else if (pick < 0.60) {
      increment(kChunkedIncrement, 3, CallOptions{}, chance(0.3));
    } else if (pick < 0.64) {
      item();
    } else {
      HistoryCall call;
      call.client = client;
      call.kind = HistoryCall::Kind::Read;
      call.counter = std::uniform_int_distribution<int>(0, counters - 1)(rng);
      const ReadLevel& level =
          kReadLevels[std::uniform_int_distribution<size_t>(0, std::size(kReadLevels) - 1)(rng)];
      CallOptions o;
      o.consistency = level.consistency;
      o.stale_max_lag_ms = level.lag_ms;
      history.add(run_call(stub, call, kRead, {{"u", counter_uuid(call.counter)}}, o));
    }
  }
}

TEST_F(CypherHistory, ConcurrentClientsWithRetriesLeaveAHistoryOfOneDeduplicatingStore) {
  constexpr int kClients = 12, kOperations = 60, kCounters = 3;
  auto setup = client();
  for (int i = 0; i < kCounters; ++i) {
    HistoryCall c = run_call(*setup, HistoryCall{}, "CREATE (n:Counter {uuid: $u, c: 0})",
                             {{"u", counter_uuid(i)}}, CallOptions{});
    ASSERT_EQ(c.code, grpc::StatusCode::OK) << c.message;
  }
  testing::History history;
  std::vector<std::vector<std::string>> client_findings(kClients);
  {
    std::vector<std::jthread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c, stub = client()] {
        client_loop(*stub, c, kOperations, kCounters, history, client_findings[c]);
      });
    }
  }
  std::vector<int64_t> finals;
  for (int i = 0; i < kCounters; ++i) {
    CallOptions o;
    o.consistency = v1::LINEARIZABLE;
    HistoryCall c = run_call(*setup, HistoryCall{}, kRead, {{"u", counter_uuid(i)}}, o);
    ASSERT_EQ(c.code, grpc::StatusCode::OK) << c.message;
    ASSERT_TRUE(c.value);
    finals.push_back(*c.value);
  }
  std::vector<std::string> findings = testing::check_history(history.calls(), finals);
  for (const auto& f : client_findings) findings.insert(findings.end(), f.begin(), f.end());
  for (size_t i = 0; i < findings.size() && i < 20; ++i) ADD_FAILURE() << findings[i];
  EXPECT_TRUE(findings.empty()) << findings.size() << " findings";
}

}  // namespace
}  // namespace kelvarin::server
