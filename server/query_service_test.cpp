// ExecuteCypher over a real engine in a temporary directory, called in-process the way the
// service calls it, and the service's other methods through a real server on 127.0.0.1.
#include "server/query_service.h"

#include <fmt/core.h>
#include <google/protobuf/struct.pb.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <memory>
#include <future>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "kelvarin/v1/query.grpc.pb.h"
#include "proto/value_convert.h"
#include "server/coordinator.h"
#include "server/listener.h"
#include "server/testutil/listener_fixture.h"
#include "storage/store.h"
#include "storage/store_seq.h"

namespace kelvarin::server {
namespace {

using testing::CommandResult;
using testing::read_file;
using testing::run_command;
using testing::shell_quote;
using testing::write_file;

class QueryServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto engine = exec::Engine::open(dir_.sub("node"));
    ASSERT_TRUE(engine) << engine.error().display();
    coordinator_ = Coordinator::single_engine(std::move(*engine), 0);
  }

  grpc::Status run(const std::string& query, v1::CypherResponse* out,
                   v1::Consistency consistency = v1::CONSISTENCY_UNSPECIFIED,
                   const google::protobuf::Struct* params = nullptr) {
    v1::CypherRequest req;
    req.set_query(query);
    req.set_consistency(consistency);
    if (params) *req.mutable_params() = *params;
    return execute_cypher(*coordinator_, req, out);
  }

  v1::CypherResponse ok(const std::string& query,
                        v1::Consistency consistency = v1::CONSISTENCY_UNSPECIFIED,
                        const google::protobuf::Struct* params = nullptr) {
    v1::CypherResponse out;
    grpc::Status st = run(query, &out, consistency, params);
    EXPECT_TRUE(st.ok()) << query << ": " << st.error_message();
    return out;
  }

  // The service on a listener of its own on a free port of 127.0.0.1; null when it cannot start.
  static std::unique_ptr<Listener> serve(grpc::Service& service) {
    ListenerOptions lo;
    lo.listen = "127.0.0.1:0";
    auto listener = std::make_unique<Listener>(std::move(lo));
    listener->add_service(&service);
    if (!listener->start()) return nullptr;
    return listener;
  }
  static std::unique_ptr<v1::QueryService::Stub> client_of(const Listener& listener) {
    return v1::QueryService::NewStub(
        grpc::CreateChannel(listener.local_address(), grpc::InsecureChannelCredentials()));
  }

  common::TempDir dir_{"query-service"};
  std::shared_ptr<Coordinator> coordinator_;
};

TEST_F(QueryServiceTest, WriteThenReadWithParametersAndEveryConsistency) {
  google::protobuf::Struct params;
  (*params.mutable_fields())["uuid"].set_string_value("6f1c2b1e-0000-4000-8000-000000000001");
  (*params.mutable_fields())["name"].set_string_value("Ada");
  (*params.mutable_fields())["age"].set_number_value(36);  // a whole number becomes an Int
  (*params.mutable_fields())["score"].set_number_value(0.5);
  v1::CypherResponse created =
      ok("CREATE (p:Person {uuid: $uuid, name: $name, age: $age, score: $score}) "
         "RETURN p.name AS name",
         v1::CONSISTENCY_UNSPECIFIED, &params);
  ASSERT_TRUE(created.has_summary());
  EXPECT_EQ(created.summary().created_uuids_size(), 1);
  EXPECT_EQ(created.summary().created_uuids(0), "6f1c2b1e-0000-4000-8000-000000000001");
  EXPECT_GE(created.summary().batches_applied(), 1u);
  ASSERT_EQ(created.rows_size(), 1);
  EXPECT_EQ(created.rows(0).values(0).string_value(), "Ada");

  // 7 is outside the enum: served like a leader-local read.
  for (int c : {0, 1, 2, 3, 7}) {
    SCOPED_TRACE(c);
    v1::CypherResponse out =
        ok("MATCH (p:Person) RETURN p.name AS name, p.age AS age, p.score AS s",
           static_cast<v1::Consistency>(c));
    EXPECT_FALSE(out.has_summary());
    ASSERT_EQ(out.columns_size(), 3);
    EXPECT_EQ(out.columns(1), "age");
    ASSERT_EQ(out.rows_size(), 1);
    EXPECT_EQ(out.rows(0).values(1).int_value(), 36);
    EXPECT_EQ(out.rows(0).values(2).float_value(), 0.5);
  }
}

TEST_F(QueryServiceTest, NodesComeBackAsMapsWithTheirUuid) {
  v1::CypherResponse created =
      ok("CREATE (p:Person {uuid: '6f1c2b1e-0000-4000-8000-00000000000b', name: 'Bo'})");
  ASSERT_EQ(created.summary().created_uuids_size(), 1);
  v1::CypherResponse out = ok("MATCH (p:Person) RETURN p");
  ASSERT_EQ(out.rows_size(), 1);
  const v1::PValue& p = out.rows(0).values(0);
  ASSERT_TRUE(p.has_map_value());
  const auto& entries = p.map_value().entries();
  EXPECT_EQ(entries.at("uuid").string_value(), created.summary().created_uuids(0));
  EXPECT_EQ(entries.at("name").string_value(), "Bo");
  EXPECT_TRUE(entries.at("created_at_us").has_timestamp_us());
}

TEST_F(QueryServiceTest, EngineFailuresBecomeStatuses) {
  ok("CREATE (a:P {uuid: '6f1c2b1e-0000-4000-8000-00000000000a', n: 1})"
     "-[:KNOWS {uuid: '6f1c2b1e-0000-4000-8000-0000000000ab'}]->"
     "(b:P {uuid: '6f1c2b1e-0000-4000-8000-00000000000b', n: 2})");
  struct Case {
    std::string query;
    grpc::StatusCode code;
    std::string message_prefix;
  };
  const Case cases[] = {
      {"MATCH (n:P)\nRETURN n.n AS x,,", grpc::StatusCode::INVALID_ARGUMENT, "line 2, col "},
      {"MATCH (n:P {n: 1}) DELETE n", grpc::StatusCode::FAILED_PRECONDITION,
       "cannot delete node with existing relationships (use DETACH DELETE)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    v1::CypherResponse out;
    grpc::Status st = run(c.query, &out);
    EXPECT_EQ(st.error_code(), c.code) << st.error_message();
    EXPECT_EQ(st.error_message().rfind(c.message_prefix, 0), 0u) << st.error_message();
  }
  // The failed delete left both nodes.
  EXPECT_EQ(ok("MATCH (n:P) RETURN count(n) AS c").rows(0).values(0).int_value(), 2);
}

// A write sent again under the request id of an applied call (its answer lost on the way) is
// not answered with rows of a change it did not make: the counter it would read back one higher
// was never stored. It is told that the request stands applied, and where.
TEST_F(QueryServiceTest, AWriteSentAgainUnderAnAppliedRequestIdIsAnsweredAlreadyExists) {
  ok("CREATE (:C {uuid: '6f1c2b1e-0000-4000-8000-0000000000c1', v: 0})");
  auto call = [&](const std::string& query, const std::string& request_id,
                  v1::CypherResponse* out) {
    v1::CypherRequest req;
    req.set_query(query);
    req.set_request_id(request_id);
    return execute_cypher(*coordinator_, req, out);
  };
  const std::string increment =
      "MATCH (n {uuid: '6f1c2b1e-0000-4000-8000-0000000000c1'}) SET n.v = n.v + 1 RETURN n.v";
  v1::CypherResponse first;
  ASSERT_TRUE(call(increment, "inc-1", &first).ok());
  ASSERT_EQ(first.rows_size(), 1);
  EXPECT_EQ(first.rows(0).values(0).int_value(), 1);
  for (int i = 0; i < 2; ++i) {
    v1::CypherResponse again;
    grpc::Status st = call(increment, "inc-1", &again);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::ALREADY_EXISTS) << st.error_message();
    EXPECT_EQ(st.error_message().rfind("request already applied at raft index ", 0), 0u)
        << st.error_message();
    EXPECT_EQ(again.rows_size(), 0);
  }
  EXPECT_EQ(ok("MATCH (n:C) RETURN n.v").rows(0).values(0).int_value(), 1);
  // A read under the same id is only a read; another id is another write.
  v1::CypherResponse read;
  ASSERT_TRUE(call("MATCH (n:C) RETURN n.v", "inc-1", &read).ok());
  EXPECT_EQ(read.rows(0).values(0).int_value(), 1);
  v1::CypherResponse second;
  ASSERT_TRUE(call(increment, "inc-2", &second).ok());
  EXPECT_EQ(second.rows(0).values(0).int_value(), 2);
}

// Search and Generate exist in the interface but are not served: whatever a client sends, even
// bytes that are no request of theirs, it learns that, not an empty INTERNAL.
TEST_F(QueryServiceTest, SearchAndGenerateNameWhatIsMissing) {
  auto service = make_query_service(coordinator_);
  auto server = serve(*service);
  ASSERT_TRUE(server);
  auto channel =
      grpc::CreateChannel(server->local_address(), grpc::InsecureChannelCredentials());
  grpc::GenericStub generic(channel);
  auto unary = [&](const std::string& path, const std::string& bytes) {
    grpc::ClientContext ctx;
    grpc::Slice slice(bytes);
    grpc::ByteBuffer in(&slice, 1);
    grpc::ByteBuffer out;
    std::promise<grpc::Status> done;
    generic.UnaryCall(&ctx, path, grpc::StubOptions(), &in, &out,
                      [&](grpc::Status st) { done.set_value(std::move(st)); });
    return done.get_future().get();
  };
  const std::string search_message =
      "kelvarin.v1.QueryService/Search is not implemented yet: this node has no hybrid search";
  const std::string generate_message =
      "kelvarin.v1.QueryService/Generate is not implemented yet: this node has no "
      "language-model inference";
  v1::SearchRequest search;
  search.add_group_ids("g");
  v1::GenerateRequest generate;
  generate.set_user("hello");
  struct Case {
    std::string name;
    std::string method;
    std::string bytes;
    std::string want;
  };
  const Case cases[] = {
      {"empty search", "Search", "", search_message},
      {"a search request", "Search", search.SerializeAsString(), search_message},
      {"search text not UTF-8", "Search", std::string("\x0a\x02\xff\xfe", 4), search_message},
      {"search bytes that are no message", "Search", "\xff\xff\xff", search_message},
      {"empty generate", "Generate", "", generate_message},
      {"a generate request", "Generate", generate.SerializeAsString(), generate_message},
      {"generate text not UTF-8", "Generate", std::string("\x12\x02\xff\xfe", 4),
       generate_message},
      {"generate bytes that are no message", "Generate", "\xff\xff\xff", generate_message},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    grpc::Status st = unary("/kelvarin.v1.QueryService/" + c.method, c.bytes);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
    EXPECT_EQ(st.error_message(), c.want);
  }
  {
    auto stub = client_of(*server);
    grpc::ClientContext ctx;
    v1::CypherRequest req;
    req.set_query("MATCH (n) RETURN count(n) AS c");
    v1::CypherResponse resp;
    grpc::Status st = stub->ExecuteCypher(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
    ASSERT_EQ(resp.rows_size(), 1);
    EXPECT_EQ(resp.rows(0).values(0).int_value(), 0);
  }
  server->shutdown();
}

// Parameter values at the edges of the number rule and the other kinds, sent by a real client as
// protobuf (so NaN and the infinities can travel) and read back both as returned directly and as
// stored on a node: nothing on the way may change a value's kind or payload.
TEST_F(QueryServiceTest, ParameterValuesComeBackUnchangedOverTheWire) {
  auto service = make_query_service(coordinator_);
  auto server = serve(*service);
  ASSERT_TRUE(server);
  auto stub = client_of(*server);
  auto call = [&](const std::string& query, const google::protobuf::Struct& params,
                  v1::CypherResponse* resp) {
    grpc::ClientContext ctx;
    v1::CypherRequest req;
    req.set_query(query);
    *req.mutable_params() = params;
    return stub->ExecuteCypher(&ctx, req, resp);
  };

  using types::Value;
  const double two63 = 9223372036854775808.0;
  const double inf = std::numeric_limits<double>::infinity();
  google::protobuf::Value list;
  list.mutable_list_value()->add_values()->set_null_value(google::protobuf::NULL_VALUE);
  list.mutable_list_value()->add_values()->set_number_value(1.5);
  list.mutable_list_value()->add_values();  // no kind: null
  google::protobuf::Value map;
  (*map.mutable_struct_value()->mutable_fields())["b"].set_number_value(1);
  (*map.mutable_struct_value()->mutable_fields())["a"].set_string_value("x");
  (*map.mutable_struct_value()->mutable_fields())[""].set_bool_value(true);
  auto number = [](double x) {
    google::protobuf::Value v;
    v.set_number_value(x);
    return v;
  };
  auto text = [](std::string s) {
    google::protobuf::Value v;
    v.set_string_value(std::move(s));
    return v;
  };
  struct Case {
    const char* name;
    google::protobuf::Value in;
    Value want;
  };
  const Case cases[] = {
      {"2^63 saturates", number(two63), Value(std::numeric_limits<int64_t>::max())},
      {"-2^63", number(-two63), Value(std::numeric_limits<int64_t>::min())},
      {"2^53", number(9007199254740992.0), Value(int64_t{9007199254740992})},
      {"-0.0", number(-0.0), Value(int64_t{0})},
      {"past 2^63", number(1e19), Value(1e19)},
      {"fraction", number(0.1), Value(0.1)},
      {"smallest subnormal", number(5e-324), Value(5e-324)},
      {"inf", number(inf), Value(inf)},
      {"-inf", number(-inf), Value(-inf)},
      {"nan", number(std::nan("")), Value(std::nan(""))},
      {"text with NUL", text(std::string("a\0b", 3)), Value(std::string("a\0b", 3))},
      {"empty text", text(""), Value("")},
      {"nulls in a list", list, Value(types::ValueList{Value(), Value(1.5), Value()})},
      {"map with an empty key", map,
       Value(types::ValueMap{{"", Value(true)}, {"a", Value("x")}, {"b", Value(int64_t{1})}})},
  };
  // NaN equals nothing: compared by kind and NaN-ness.
  auto same = [](const v1::PValue& got, const Value& want) {
    if (want.is_float() && std::isnan(want.as_float())) {
      return got.has_float_value() && std::isnan(got.float_value());
    }
    return proto::pvalue_eq(got, proto::pvalue_from(want));
  };

  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = fmt::format("6f1c2b1e-0000-4000-8000-{:012x}", 0x100 + i++);
    google::protobuf::Struct params;
    (*params.mutable_fields())["v"] = c.in;
    (*params.mutable_fields())["uuid"].set_string_value(uuid);
    v1::CypherResponse created;
    grpc::Status st =
        call("CREATE (n:Param {uuid: $uuid, v: $v}) RETURN $v AS v", params, &created);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(created.rows_size(), 1);
    EXPECT_TRUE(same(created.rows(0).values(0), c.want)) << created.rows(0).DebugString();

    v1::CypherResponse read;
    st = call("MATCH (n:Param {uuid: $uuid}) RETURN n.v AS v, n AS n", params, &read);
    ASSERT_TRUE(st.ok()) << st.error_message();
    ASSERT_EQ(read.rows_size(), 1);
    EXPECT_TRUE(same(read.rows(0).values(0), c.want)) << read.rows(0).DebugString();
    const auto& node = read.rows(0).values(1).map_value().entries();
    ASSERT_TRUE(node.contains("v"));
    EXPECT_TRUE(same(node.at("v"), c.want)) << read.rows(0).DebugString();
  }
  server->shutdown();
}

// Writes whose callers gave up while they waited for the shard's write gate: one let its deadline
// pass, one cancelled. Neither is applied once the gate frees, neither keeps waiting for it, and
// the next write gets the gate at once.
TEST_F(QueryServiceTest, WritesWhoseCallersGaveUpAtTheGateAreNeverApplied) {
  auto service = make_query_service(coordinator_);
  auto served = serve(*service);
  ASSERT_TRUE(served);
  Listener& listener = *served;
  auto stub = client_of(listener);
  auto create = [](const char* uuid) {
    v1::CypherRequest req;
    req.set_query(fmt::format("CREATE (n:W {{uuid: '{}'}})", uuid));
    return req;
  };
  exec::WriteGate& gate = coordinator_->default_engine()->gate();
  auto wait_for = [&](uint32_t foreground_waiting) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (gate.state().foreground_waiting != foreground_waiting &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return gate.state().foreground_waiting == foreground_waiting;
  };

  auto holder = gate.lock_background_exclusive();
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(300));
    v1::CypherResponse resp;
    grpc::Status st =
        stub->ExecuteCypher(&ctx, create("6f1c2b1e-0000-4000-8000-0000000000d1"), &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
  }
  {
    grpc::ClientContext ctx;
    v1::CypherResponse resp;
    grpc::Status st;
    std::thread call([&] {
      st = stub->ExecuteCypher(&ctx, create("6f1c2b1e-0000-4000-8000-0000000000d2"), &resp);
    });
    ASSERT_TRUE(wait_for(1));
    ctx.TryCancel();
    call.join();
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
  }
  // Both handlers stopped waiting while the gate was still held.
  EXPECT_TRUE(wait_for(0)) << gate.state().foreground_waiting << " writers still wait";
  holder.release();

  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(10));
  v1::CypherResponse resp;
  grpc::Status st =
      stub->ExecuteCypher(&ctx, create("6f1c2b1e-0000-4000-8000-0000000000d3"), &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  v1::CypherResponse all = ok("MATCH (n:W) RETURN n.uuid AS u");
  ASSERT_EQ(all.rows_size(), 1);
  EXPECT_EQ(all.rows(0).values(0).string_value(), "6f1c2b1e-0000-4000-8000-0000000000d3");
  EXPECT_EQ(gate.state(), exec::WriteGate::State{});
  listener.shutdown();
}

// A caller that goes once its write holds the gate still has the write applied, and is answered
// that it was, not that nothing was written; a read whose caller goes before its answer is shaped
// gets no answer.
TEST_F(QueryServiceTest, ACallerThatGoesAfterItsWriteBeganIsToldTheWriteWasApplied) {
  int asks = 0;
  exec::CallBounds goes_after_first_ask;
  goes_after_first_ask.gone = [&] { return ++asks > 1; };
  v1::CypherRequest req;
  req.set_query("CREATE (n:Late {uuid: '6f1c2b1e-0000-4000-8000-0000000000e1'})");
  v1::CypherResponse resp;
  grpc::Status st = execute_cypher(*coordinator_, req, &resp, goes_after_first_ask);
  ASSERT_TRUE(st.ok()) << st.error_code() << " " << st.error_message();
  EXPECT_TRUE(resp.has_summary());
  EXPECT_EQ(ok("MATCH (n:Late) RETURN count(n) AS c").rows(0).values(0).int_value(), 1);

  asks = 0;
  req.set_query("MATCH (n:Late) RETURN n");
  v1::CypherResponse read;
  st = execute_cypher(*coordinator_, req, &read, goes_after_first_ask);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
  EXPECT_EQ(read.rows_size(), 0);
}

// Many clients at once through the node's front door, mixing writes, reads, calls with deadlines
// too short to be served and calls cancelled in flight. Once they have all ended nothing is left
// behind: no transaction still pins an old snapshot of the store, the write gate is idle, a new
// write is served at once, and every write that was acknowledged is there.
TEST_F(QueryServiceTest, AStormOfClientsLeavesNoHoldsBehind) {
  auto service = make_query_service(coordinator_);
  auto served = serve(*service);
  ASSERT_TRUE(served);
  Listener& listener = *served;
  const storage::Store& store = *coordinator_->default_engine()->store();

  constexpr int kClients = 12;
  constexpr int kCallsEach = 24;
  std::mutex mu;
  std::set<std::string> acknowledged;
  std::vector<std::thread> clients;
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&, c] {
      auto stub = client_of(listener);
      for (int i = 0; i < kCallsEach; ++i) {
        const std::string uuid = fmt::format("6f1c2b1e-0000-4000-8000-{:06x}{:06x}", c, i);
        v1::CypherRequest req;
        const bool write = i % 2 == 0;
        req.set_query(write ? fmt::format("CREATE (n:Storm {{uuid: '{}', c: {}}})", uuid, c)
                            : "MATCH (n:Storm) RETURN n");
        grpc::ClientContext ctx;
        switch (i % 4) {
          case 1:  // a deadline that passes before or while it is served
            ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::microseconds(300));
            break;
          case 3:  // cancelled from another thread while in flight
            break;
          default:
            ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
        }
        v1::CypherResponse resp;
        grpc::Status st;
        if (i % 4 == 3) {
          std::thread call([&] { st = stub->ExecuteCypher(&ctx, req, &resp); });
          std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7)));
          ctx.TryCancel();
          call.join();
        } else {
          st = stub->ExecuteCypher(&ctx, req, &resp);
        }
        if (write && st.ok()) {
          std::lock_guard lock(mu);
          acknowledged.insert(uuid);
        }
        if (i % 4 == 0) {
          EXPECT_TRUE(st.ok()) << st.error_message();
        }
      }
    });
  }
  for (auto& t : clients) t.join();

  // Calls the clients gave up on may still be finishing on the server: wait for them to end.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (storage::oldest_read_seq(store) != storage::visible_seq(store) &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(storage::oldest_read_seq(store), storage::visible_seq(store));
  EXPECT_EQ(coordinator_->default_engine()->gate().state(), exec::WriteGate::State{});

  auto stub = client_of(listener);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  v1::CypherRequest req;
  req.set_query("CREATE (n:Storm {uuid: '6f1c2b1e-0000-4000-8000-ffffffffffff'})");
  v1::CypherResponse resp;
  grpc::Status st = stub->ExecuteCypher(&ctx, req, &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();

  std::set<std::string> stored;
  const v1::CypherResponse all = ok("MATCH (n:Storm) RETURN n.uuid AS u");
  for (const auto& row : all.rows()) {
    stored.insert(row.values(0).string_value());
  }
  for (const std::string& uuid : acknowledged) EXPECT_TRUE(stored.contains(uuid)) << uuid;
  EXPECT_EQ(storage::oldest_read_seq(store), storage::visible_seq(store));
  listener.shutdown();
}

// A read that reads no storage and makes no row (comprehensions inside comprehensions, some
// hundred bytes of text that would take days) stops once its client cancels: its handler ends and
// the snapshot it read at is let go. It used to run on with nobody waiting, pinning that snapshot.
TEST_F(QueryServiceTest, ACancelledReadThatMakesNoRowEnds) {
  auto service = make_query_service(coordinator_);
  auto served = serve(*service);
  ASSERT_TRUE(served);
  Listener& listener = *served;
  const storage::Store& store = *coordinator_->default_engine()->store();
  auto stub = client_of(listener);

  std::string filter = "false";
  for (int i = 0; i < 12; ++i) {
    filter = fmt::format("size([v{} IN l WHERE {}]) > 0", i, filter);
  }
  v1::CypherRequest req;
  req.set_query("UNWIND [1] AS x WITH x, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] AS l WHERE " + filter +
                " RETURN x");
  grpc::ClientContext ctx;
  v1::CypherResponse resp;
  grpc::Status st;
  std::thread call([&] { st = stub->ExecuteCypher(&ctx, req, &resp); });
  // Writes until the read is seen holding a snapshot older than the latest commit.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (int i = 0; storage::oldest_read_seq(store) == storage::visible_seq(store) &&
                  std::chrono::steady_clock::now() < until;
       ++i) {
    ok(fmt::format("CREATE (n:Tick {{uuid: '6f1c2b1e-0000-4000-8000-{:012x}'}})", i));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const bool in_flight = storage::oldest_read_seq(store) < storage::visible_seq(store);
  ctx.TryCancel();
  call.join();
  ASSERT_TRUE(in_flight) << st.error_message();
  EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();

  const auto gone = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (storage::oldest_read_seq(store) != storage::visible_seq(store) &&
         std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(storage::oldest_read_seq(store), storage::visible_seq(store));
  listener.shutdown();
}

// A shard holds at most 65,530 custom label and relationship-type names together. Through a real
// client on 127.0.0.1: a write that needs one more is answered with the refusal's text and
// applies nothing, and the node goes on serving writes of the names it holds.
TEST_F(QueryServiceTest, AWritePastTheLabelIdSpaceIsRefusedAndTheNodeGoesOn) {
  auto service = make_query_service(coordinator_);
  auto server = serve(*service);
  ASSERT_TRUE(server);
  auto stub = client_of(*server);
  auto call = [&](const std::string& query, int labels, const std::string& uuid,
                  v1::CypherResponse* out) {
    v1::CypherRequest req;
    req.set_query(query);
    auto& fields = *req.mutable_params()->mutable_fields();
    fields["u"].set_string_value(uuid);
    auto* list = fields["labels"].mutable_list_value();
    for (int k = 1; k <= labels; ++k) list->add_values()->set_string_value(fmt::format("L{}", k));
    grpc::ClientContext ctx;
    return stub->ExecuteCypher(&ctx, req, out);
  };
  const std::string set_labels = "CREATE (n {uuid: $u}) SET n:$($labels)";
  v1::CypherResponse out;
  grpc::Status st = call(set_labels, 65'531, "6f1c2b1e-0000-4000-8000-000000000001", &out);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(st.error_message(), "invalid effects batch: label/etype id exceeds u16");
  EXPECT_EQ(ok("MATCH (n) RETURN count(n) AS c").rows(0).values(0).int_value(), 0);

  st = call(set_labels, 65'530, "6f1c2b1e-0000-4000-8000-000000000002", &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  st = call("CREATE (n:Person {uuid: $u})", 0, "6f1c2b1e-0000-4000-8000-000000000003", &out);
  EXPECT_EQ(st.error_message(), "invalid effects batch: label/etype id exceeds u16");
  st = call("CREATE (n:L65530 {uuid: $u})", 0, "6f1c2b1e-0000-4000-8000-000000000004", &out);
  ASSERT_TRUE(st.ok()) << st.error_message();
  EXPECT_EQ(ok("MATCH (n:L65530) RETURN count(n) AS c").rows(0).values(0).int_value(), 2);
  server->shutdown();
}

// A write over a real server that works inside its SET (ten million comprehension elements)
// stops there once its deadline passes or its client cancels it: it is not applied, nothing is
// committed to the store, and its handler frees the write gate. It used to run on to its end
// holding the gate and then apply what its client had been told failed.
TEST_F(QueryServiceTest, AWriteBusyInsideItsClausesStopsAtItsDeadlineOrWhenCancelled) {
  auto service = make_query_service(coordinator_);
  auto served = serve(*service);
  ASSERT_TRUE(served);
  Listener& listener = *served;
  auto stub = client_of(listener);
  ok("CREATE (h:H {uuid: '6f1c2b1e-0000-4000-8000-0000000000f1'})");
  exec::Engine& engine = *coordinator_->default_engine();
  exec::WriteGate& gate = engine.gate();
  const storage::Store& store = *engine.store();
  const auto seq_before = storage::visible_seq(store);

  std::string busy = "false";
  for (int i = 0; i < 7; ++i) {
    busy = fmt::format("size([v{} IN [0, 1, 2, 3, 4, 5, 6, 7, 8, 9] WHERE {}]) > 0", i, busy);
  }
  v1::CypherRequest req;
  req.set_query("MATCH (h:H) SET h.p = size([w IN [1] WHERE " + busy + "])");
  auto gate_is = [&](auto wanted) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!wanted(gate.state()) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return wanted(gate.state());
  };
  auto idle = [](const exec::WriteGate::State& s) { return s == exec::WriteGate::State{}; };
  {
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
    v1::CypherResponse resp;
    grpc::Status st = stub->ExecuteCypher(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED) << st.error_message();
    EXPECT_TRUE(gate_is(idle));
  }
  {
    grpc::ClientContext ctx;
    v1::CypherResponse resp;
    grpc::Status st;
    std::thread call([&] { st = stub->ExecuteCypher(&ctx, req, &resp); });
    const bool held = gate_is([](const exec::WriteGate::State& s) { return s.exclusive; });
    ctx.TryCancel();
    call.join();
    EXPECT_TRUE(held);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::CANCELLED) << st.error_message();
    EXPECT_TRUE(gate_is(idle));
  }
  // Nothing was committed to the shard's store since the write before.
  EXPECT_EQ(storage::visible_seq(store), seq_before);
  v1::CypherResponse h = ok("MATCH (h:H) RETURN h.p AS p");
  ASSERT_EQ(h.rows_size(), 1);
  EXPECT_TRUE(h.rows(0).values(0).has_null_value()) << h.rows(0).values(0).DebugString();
  listener.shutdown();
}

// What a stock Python client gets back for requests and answers that protobuf decoders refuse:
// text that is not UTF-8 and values nested past the decoders' 100 message levels. The server must
// neither send an answer the client cannot decode nor answer INTERNAL with no message; at each
// bound the deepest value a client can still read goes through.
TEST_F(QueryServiceTest, AStockClientReadsEveryAnswerOrLearnsWhyNot) {
  CommandResult probe = run_command("/usr/bin/python3 -c 'import grpc, google.protobuf'");
  ASSERT_EQ(probe.exit_code, 0)
      << "/usr/bin/python3 lacks python3-grpcio or python3-protobuf (scripts/install-deps.sh "
         "installs them): "
      << probe.output;
  const std::string gen = dir_.sub("py");
  CommandResult gen_result =
      run_command("mkdir -p " + shell_quote(gen) + " && " + shell_quote(KELVARIN_PROTOC) + " -I" +
                  shell_quote(std::string(KELVARIN_SOURCE_DIR) + "/proto") +
                  " --python_out=" + shell_quote(gen) +
                  " kelvarin/v1/query.proto kelvarin/v1/records.proto kelvarin/v1/search.proto "
                  "kelvarin/v1/pack.proto");
  ASSERT_EQ(gen_result.exit_code, 0) << gen_result.output;

  auto service = make_query_service(coordinator_);
  auto server = serve(*service);
  ASSERT_TRUE(server);

  auto nested = [](int levels, std::string_view open, std::string_view inner,
                   std::string_view close) {
    std::string s;
    for (int i = 0; i < levels; ++i) s += open;
    s += inner;
    for (int i = 0; i < levels; ++i) s += close;
    return s;
  };
  auto lists = [&](int n) { return nested(n, "[", "1", "]"); };
  const std::string returning = "UNWIND [1] AS a RETURN ";
  const std::string deep_answer =
      "the value at row 1, column \"x\" nests lists and maps deeper than protobuf clients decode";
  struct Case {
    std::string name;
    std::string query;
    std::string params;  // JSON object, or empty for none
    std::string send;    // "" as written, "bad_utf8" (see query_client.py) or "nothing"
    std::string want;    // "OK", or the status code name and the start of the message
  };
  const Case cases[] = {
      {"49 nested lists in an answer", returning + lists(49) + " AS x", "", "", "OK"},
      {"50 nested lists in an answer", returning + lists(50) + " AS x", "", "",
       "RESOURCE_EXHAUSTED " + deep_answer},
      {"empty list inside 49 lists", returning + nested(49, "[", "[]", "]") + " AS x", "", "",
       "RESOURCE_EXHAUSTED " + deep_answer},
      {"32 nested maps in an answer", returning + nested(32, "{a: ", "1", "}") + " AS x", "", "",
       "OK"},
      {"33 nested maps in an answer", returning + nested(33, "{a: ", "1", "}") + " AS x", "", "",
       "RESOURCE_EXHAUSTED " + deep_answer},
      {"a write whose answer is too deep",
       "CREATE (n:Deep {uuid: '6f1c2b1e-0000-4000-8000-0000000000d1'}) RETURN " + lists(50) +
           " AS x",
       "", "", "RESOURCE_EXHAUSTED the script's writes were applied at raft index"},
      {"48 nested lists in a parameter", returning + "$p AS x", "{\"p\": " + lists(48) + "}", "",
       "OK"},
      // Stored on a node, the same value sits three levels deeper when the whole node is returned.
      {"storing 48 nested lists",
       "CREATE (n:Deep48 {uuid: '6f1c2b1e-0000-4000-8000-0000000000d2', v: $p})",
       "{\"p\": " + lists(48) + "}", "", "OK"},
      {"the stored value alone", "MATCH (n:Deep48) RETURN n.v AS x", "", "", "OK"},
      {"the node holding it", "MATCH (n:Deep48) RETURN n AS x", "", "",
       "RESOURCE_EXHAUSTED " + deep_answer},
      {"49 nested lists in a parameter", returning + "$p AS x", "{\"p\": " + lists(49) + "}", "",
       "INVALID_ARGUMENT the request nests more than 100 messages inside one another (under "
       "CypherRequest.params)"},
      {"parameter text that is not UTF-8", returning + "$p AS x", "{\"p\": \"a\u00a7b\"}",
       "bad_utf8",
       "INVALID_ARGUMENT the request holds text that is not valid UTF-8 (under "
       "CypherRequest.params)"},
      {"no request message at all", returning + "1 AS x", "", "nothing",
       "INVALID_ARGUMENT the call carried no request message"},
  };
  std::string json = "[";
  for (const Case& c : cases) {
    if (json.size() > 1) json += ",";
    json += "{\"query\": \"" + c.query +
            "\", \"params\": " + (c.params.empty() ? std::string("null") : c.params) +
            ", \"send\": \"" + c.send + "\"}";
  }
  json += "]";
  const std::string cases_file = dir_.sub("cases.json");
  const std::string out_file = dir_.sub("out.txt");
  write_file(cases_file, json);
  CommandResult r =
      run_command("/usr/bin/python3 " +
                  shell_quote(std::string(KELVARIN_SOURCE_DIR) + "/server/query_client.py") + " " +
                  shell_quote(server->local_address()) + " " + shell_quote(gen) + " < " +
                  shell_quote(cases_file) + " > " + shell_quote(out_file));
  ASSERT_EQ(r.exit_code, 0) << r.output;
  std::istringstream lines(read_file(out_file));
  for (const Case& c : cases) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << c.name << ": no answer line";
    EXPECT_TRUE(line.starts_with(c.want)) << c.name << ": " << line;
  }
  server->shutdown();
}

}  // namespace
}  // namespace kelvarin::server
