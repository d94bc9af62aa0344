// Read queries end to end for the pipeline tests: a real store in a temporary directory, records
// written with every row the store keeps for them (node, label and range-index rows; edge record,
// incidence, history and adjacency rows), and a runner that parses, lowers and reads a query.
#pragma once

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "cypher/lower.h"
#include "cypher/parser.h"
#include "exec/ops.h"
#include "exec/testutil/exec_fixture.h"
#include "exec/value_ops.h"
#include "graph/apply/incidence.h"
#include "index/range/entries.h"

namespace kelvarin::exec::testing {

// The procedure call `CALL <q> YIELD ...` of a one-statement script, found in its plan.
inline const cypher::PlanNode::ProcedureCall* find_call(const cypher::PlanNode& node) {
  return std::visit(
      [](const auto& x) -> const cypher::PlanNode::ProcedureCall* {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, cypher::PlanNode::ProcedureCall>) {
          return &x;
        } else if constexpr (requires { x.input; }) {
          return x.input ? find_call(*x.input) : nullptr;
        } else {
          return nullptr;
        }
      },
      node.v);
}

// A vector as the store keeps it: consecutive little-endian 32-bit floats.
inline std::string f32_blob(const std::vector<float>& v) {
  std::string out;
  for (float f : v) {
    const auto bits = std::bit_cast<uint32_t>(f);
    for (int j = 0; j < 4; ++j) out.push_back(static_cast<char>((bits >> (8 * j)) & 0xFF));
  }
  return out;
}

// A compact text of a value for expected-row tables: a node by its name, an edge as
// name(fact), a path as node names joined by "-", scalars as their text, strings quoted.
inline std::string text_of(const RuntimeValue& v) {
  if (v.is_null()) return "null";
  if (const auto* n = v.if_node()) return n->record().name();
  if (const auto* e = v.if_edge()) return e->record().fact();
  if (const auto* p = v.if_path()) {
    std::string out;
    for (const auto& [u, r] : p->nodes) out += (out.empty() ? "" : "-") + r.name();
    return out;
  }
  if (const auto* l = v.if_list()) {
    std::string out = "[";
    for (size_t i = 0; i < l->items.size(); ++i) out += (i ? "," : "") + text_of(l->items[i]);
    return out + "]";
  }
  if (const auto* s = v.if_string()) return "'" + *s + "'";
  auto t = display_scalar(v);
  return t ? *t : v.display();
}

inline std::string text_of(const Row& r) {
  std::string out;
  for (const auto& [name, v] : r.bindings()) out += (out.empty() ? "" : " ") + text_of(v);
  return out;
}

inline std::vector<std::string> texts(const std::vector<Row>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(text_of(r));
  return out;
}

// A read's rows, one per line, or its error: what two routes through one query must agree on.
inline std::string outcome_text(const ExecResult<ReadResult>& r) {
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const auto& row : texts(r->rows)) out += row + "\n";
  return out;
}

class PipelineFixture : public ExecFixture {
 protected:
  // A node with its label rows and range-index rows.
  void add_node(const v1::NodeRecord& r) {
    put_node(r);
    Uuid16::Bytes b{};
    std::copy(r.uuid().begin(), r.uuid().end(), b.begin());
    for (uint32_t l : r.labels()) {
      put(storage::Cf::x_label,
          storage::keys::label_key(kShard, static_cast<uint16_t>(l), Uuid16(b)), "");
    }
    for (const auto& k : index::range::index_entries_for_node(kShard, r)) {
      put(storage::Cf::x_range, k, "");
    }
  }

  v1::NodeRecord node(uint8_t id, std::string name, uint32_t label = 1, int64_t created = 1000) {
    auto r = node_record(U(id), std::move(name), {label});
    r.set_created_at_us(created);
    return r;
  }

  // An edge with the rows the adjacency reads check.
  void add_edge(const v1::EdgeRecord& e) {
    auto uuid = [](const std::string& s) {
      Uuid16::Bytes b{};
      std::copy(s.begin(), s.end(), b.begin());
      return Uuid16(b);
    };
    const Uuid16 edge = uuid(e.edge_uuid());
    const graph::apply::EdgeTuple t{uuid(e.src()), static_cast<uint16_t>(e.etype()), uuid(e.dst())};
    auto txn = store().begin();
    ASSERT_TRUE(txn.put(store().cf(storage::Cf::g_edge), storage::keys::edge_key(kShard, edge),
                        proto::encode_canonical(e)));
    ASSERT_TRUE(graph::apply::put_edge_incidence_rows(txn, store(), kShard, edge, t,
                                                      graph::apply::kOwnBoth));
    ASSERT_TRUE(graph::apply::put_edge_history(
        txn, store(), kShard, edge, graph::apply::kHistoryActive, graph::apply::kOwnBoth, t));
    const auto adj = storage::keys::out_in_keys(kShard, t.source, t.etype, t.destination, edge);
    ASSERT_TRUE(txn.put(store().cf(storage::Cf::g_out), adj.out, ""));
    ASSERT_TRUE(txn.put(store().cf(storage::Cf::g_in), adj.in, ""));
    ASSERT_TRUE(txn.commit());
  }

  v1::EdgeRecord edge(uint8_t id, uint8_t src, uint8_t dst, std::string fact, uint32_t etype = 1) {
    auto e = edge_record(U(id, 0xEE), U(src), U(dst));
    e.set_fact(std::move(fact));
    e.set_etype(etype);
    return e;
  }

  ExecResult<ReadResult> read(std::string_view query, types::ValueMap params = {},
                              ReadMode mode = {}, QueryLimits limits = {},
                              AclScope scope = AclScope::non_pack(), bool fast_paths = true) {
    auto st = cypher::parse_script(query);
    if (!st) {
      ADD_FAILURE() << "parse " << query << ": " << st.error().display();
      return exec_fail(ExecError::unsupported("parse"));
    }
    auto plans = cypher::lower(*st);
    if (!plans) {
      ADD_FAILURE() << "lower " << query << ": " << plans.error().display();
      return exec_fail(ExecError::unsupported("lower"));
    }
    ReadRequest req;
    req.store = &store();
    req.shard = kShard;
    req.params = std::move(params);
    req.scope = std::move(scope);
    req.mode = mode;
    req.limits = limits;
    req.fast_paths = fast_paths;
    return execute_read_with_stats(plans->back(), std::move(req));
  }

  // The rows of a query that must succeed, as compact text.
  std::vector<std::string> rows(std::string_view query, types::ValueMap params = {},
                                ReadMode mode = {}) {
    auto r = read(query, std::move(params), mode);
    EXPECT_TRUE(r) << query << ": " << r.error().display();
    return r ? texts(r->rows) : std::vector<std::string>{"<error>"};
  }

  std::string error(std::string_view query, QueryLimits limits = {}) {
    auto r = read(query, {}, {}, limits);
    EXPECT_FALSE(r) << query << " succeeded";
    return r ? std::string() : r.error().display();
  }
};

}  // namespace kelvarin::exec::testing
