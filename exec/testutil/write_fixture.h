// Write scripts end to end for the write-path tests: a real store in a temporary directory, a
// direct applier over it (preflight, apply in one transaction, reply), and a runner that parses,
// lowers and executes a script on the write path.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cypher/lower.h"
#include "cypher/parser.h"
#include "exec/testutil/direct_applier.h"
#include "exec/testutil/pipeline_fixture.h"
#include "exec/write.h"
#include "graph/read.h"

namespace kelvarin::exec::testing {

// The canonical text of U(last, first).
inline std::string US(uint8_t last, uint8_t first = 0) { return uuid_to_string(U(last, first)); }

class WriteFixture : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    applier_ = std::make_unique<DirectApplier>(store_, kShard);
  }

  // Each script gets its own request id unless one is given.
  ExecResult<WriteOutcome> write(std::string_view script, types::ValueMap params = {},
                                 std::string request_id = "", WriteOptions options = {},
                                 const ShardRouter* router = nullptr) {
    auto st = cypher::parse_script(script);
    if (!st) {
      ADD_FAILURE() << "parse " << script << ": " << st.error().display();
      return exec_fail(ExecError::unsupported("parse"));
    }
    auto plans = cypher::lower(*st);
    if (!plans) {
      ADD_FAILURE() << "lower " << script << ": " << plans.error().display();
      return exec_fail(ExecError::unsupported("lower"));
    }
    if (request_id.empty()) request_id = fmt::format("req-{}", ++scripts_);
    return execute_write(store(), kShard, *plans, params, request_id, *applier_, router, options);
  }

  // A script run under exactly this request id (empty: no deduplication).
  ExecResult<WriteOutcome> write_exact(std::string_view script, types::ValueMap params,
                                       std::string_view request_id, WriteOptions options = {}) {
    auto st = cypher::parse_script(script);
    if (!st) return exec_fail(ExecError::unsupported("parse: " + st.error().display()));
    auto plans = cypher::lower(*st);
    if (!plans) return exec_fail(ExecError::unsupported("lower: " + plans.error().display()));
    return execute_write(store(), kShard, *plans, params, request_id, *applier_, nullptr, options);
  }

  // A script that must succeed.
  WriteOutcome write_ok(std::string_view script, types::ValueMap params = {},
                        std::string request_id = "", WriteOptions options = {}) {
    auto r = write(script, std::move(params), std::move(request_id), std::move(options));
    EXPECT_TRUE(r) << script << ": " << r.error().display();
    return r ? std::move(*r) : WriteOutcome{};
  }

  // The error text of a script that must fail.
  std::string write_err(std::string_view script, types::ValueMap params = {},
                        WriteOptions options = {}) {
    auto r = write(script, std::move(params), "", std::move(options));
    EXPECT_FALSE(r) << script << " succeeded";
    return r ? std::string() : r.error().display();
  }

  // The node as stored now (any scope).
  std::optional<v1::NodeRecord> stored_node(const Uuid16& u) {
    auto txn = store().begin();
    auto r = graph::read::get_node(txn, store(), kShard, u);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }
  std::optional<v1::EdgeRecord> stored_edge(const Uuid16& u) {
    auto txn = store().begin();
    auto r = graph::read::get_edge(txn, store(), kShard, u);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::nullopt;
  }

  std::vector<v1::EffectsBatch> batches() const { return applier_->batches(); }

  // The parameters of a new run of a case, whose graph is written into the one store: alice -R r->
  // bob (alice with `alice_extra` properties, such as ", k: 1"), and the uuids d and e, which
  // nothing holds yet. Every uuid of a run starts with the run's number.
  types::ValueMap next_run(std::string_view alice_extra = "") {
    ++run_;
    types::ValueMap p = {{"a", types::Value(US(1, run_))}, {"b", types::Value(US(2, run_))},
                         {"r", types::Value(US(3, run_))}, {"d", types::Value(US(4, run_))},
                         {"e", types::Value(US(5, run_))}};
    write_ok(fmt::format("CREATE (a:Entity {{uuid: $a, name: 'alice'{}}})-[:R {{uuid: $r, fact: "
                         "'ab'}}]->(b:Entity {{uuid: $b, name: 'bob'}})",
                         alice_extra),
             p);
    return p;
  }

  std::unique_ptr<DirectApplier> applier_;
  int scripts_ = 0;
  uint8_t run_ = 0;
};

// A compact text of one effect: "+node <name>", "-node <last uuid byte> detach", "+edge
// <src>-><dst>" (by last uuid byte), "-edge <last byte>", "vec <kind> <last byte>".
inline std::string effect_text(const v1::Effect& e) {
  auto last = [](const std::string& b) { return b.empty() ? -1 : static_cast<uint8_t>(b.back()); };
  if (e.has_put_node()) return "+node " + e.put_node().name();
  if (e.has_delete_node()) {
    return fmt::format("-node {}{}", last(e.delete_node().uuid()),
                       e.delete_node().detach() ? " detach" : "");
  }
  if (e.has_put_edge()) {
    return fmt::format("+edge {}->{}", last(e.put_edge().src()), last(e.put_edge().dst()));
  }
  if (e.has_delete_edge()) return fmt::format("-edge {}", last(e.delete_edge().edge_uuid()));
  if (e.has_set_vector()) {
    return fmt::format("vec {} {}", e.set_vector().vkind(), last(e.set_vector().uuid()));
  }
  return "?";
}

inline std::vector<std::string> effect_texts(const v1::EffectsBatch& b) {
  std::vector<std::string> out;
  for (const auto& e : b.effects()) out.push_back(effect_text(e));
  return out;
}

}  // namespace kelvarin::exec::testing
