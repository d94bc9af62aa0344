// Shorthands for the exec tests: runtime values, expressions, records, and an execution context
// over a real store in a temporary directory.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cypher/ast.h"
#include "cypher/parser.h"
#include "exec/context.h"
#include "exec/eval.h"
#include "exec/row.h"
#include "graph/testutil/store_fixture.h"
#include "proto/value_convert.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::exec::testing {

using cypher::BinOp;
using cypher::Expr;
using cypher::UnaryOp;
using types::Uuid16;
using types::Value;

// ---- runtime values ----
inline RuntimeValue Nul() { return RuntimeValue::null(); }
inline RuntimeValue I(int64_t v) { return RuntimeValue::scalar(Value(v)); }
inline RuntimeValue F(double v) { return RuntimeValue::scalar(Value(v)); }
inline RuntimeValue S(std::string v) { return RuntimeValue::scalar(Value(std::move(v))); }
inline RuntimeValue B(bool v) { return RuntimeValue::scalar(Value(v)); }
inline RuntimeValue T(int64_t us) { return RuntimeValue::scalar(Value::timestamp(us)); }
inline RuntimeValue SV(Value v) { return RuntimeValue::scalar(std::move(v)); }
inline RuntimeValue L(std::vector<RuntimeValue> items) {
  return RuntimeValue::list(std::move(items));
}

inline Uuid16 U(uint8_t last, uint8_t first = 0) { return graph::testing::U(last, first); }
inline std::string UB(const Uuid16& u) { return graph::testing::B(u); }

// The tag is derived from the same group "g" that group_id names. A test that moves the record to
// another group has to set both fields, the tag with `acl`, or the two disagree.
inline v1::NodeRecord node_record(const Uuid16& u, std::string name = "n",
                                  std::vector<uint32_t> labels = {1}) {
  v1::NodeRecord r;
  r.set_uuid(UB(u));
  for (auto l : labels) r.add_labels(l);
  r.set_name(std::move(name));
  r.set_group_id("g");
  auto tag = types::AclTag::group_for("g").to_bytes();
  r.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
  r.set_created_at_us(1000);
  r.set_summary("s");
  return r;
}

// The creation time is 2000 against 1000 in `node_record`, so an edge is later than its nodes
// unless a test changes it. Nothing here checks that nodes with the uuids `src` and `dst` exist.
inline v1::EdgeRecord edge_record(const Uuid16& e, const Uuid16& src, const Uuid16& dst) {
  v1::EdgeRecord r;
  r.set_edge_uuid(UB(e));
  r.set_src(UB(src));
  r.set_dst(UB(dst));
  r.set_etype(1);
  r.set_name("REL");
  r.set_fact("f");
  r.set_group_id("g");
  auto tag = types::AclTag::group_for("g").to_bytes();
  r.set_acl_tag(std::string(reinterpret_cast<const char*>(tag.data()), tag.size()));
  r.set_t_created_us(2000);
  return r;
}

// The map holds one value per key, so setting `k` again replaces the earlier value.
inline void set_attr(google::protobuf::Map<std::string, v1::PValue>* m, const std::string& k,
                     Value v) {
  (*m)[k] = proto::pvalue_from(std::move(v));
}

// The access tag of a group's records, as the bytes a record stores.
inline std::string acl(std::string_view group) {
  auto tag = types::AclTag::group_for(group).to_bytes();
  return std::string(reinterpret_cast<const char*>(tag.data()), tag.size());
}
// The uuid's text form, as a query parameter carries it.
inline std::string uuid_text(const Uuid16& u) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < Uuid16::kSize; ++i) {
    // Dashes go in front of bytes 4, 6, 8 and 10, so the 32 hex digits fall into groups of 8, 4,
    // 4, 4 and 12 and the text has 36 characters.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[u.bytes()[i] >> 4];
    s += hex[u.bytes()[i] & 15];
  }
  return s;
}
inline RuntimeValue Nd(const Uuid16& u, v1::NodeRecord r) { return RuntimeValue::node(u, r); }
inline RuntimeValue Nd(const Uuid16& u) { return RuntimeValue::node(u, node_record(u)); }
inline RuntimeValue Ed(const Uuid16& e, const Uuid16& s, const Uuid16& d) {
  return RuntimeValue::edge(e, edge_record(e, s, d));
}

// ---- expressions ----
inline Expr lit(std::int64_t v) { return cypher::lit_int(v); }
inline Expr litf(double v) { return Expr::Literal{cypher::Literal{v}}; }
inline Expr lits(std::string v) { return cypher::lit_str(std::move(v)); }
inline Expr litb(bool v) { return Expr::Literal{cypher::Literal{v}}; }
inline Expr litnull() { return Expr::Literal{cypher::Literal{cypher::LitNull{}}}; }
inline Expr var(std::string n) { return cypher::ident(std::move(n)); }
inline Expr par(std::string n) { return cypher::param(std::move(n)); }
inline Expr prop(Expr b, std::string k) { return cypher::property(std::move(b), std::move(k)); }
inline Expr bin(Expr l, BinOp op, Expr r) { return cypher::binary(std::move(l), op, std::move(r)); }
inline Expr list(std::vector<Expr> items) { return Expr::List{std::move(items)}; }
inline Expr call(std::string name, std::vector<Expr> args, bool distinct = false) {
  return Expr::FnCall{std::move(name), std::move(args), distinct};
}
inline Expr index(Expr b, Expr i) {
  return Expr::Index{cypher::Box<Expr>(std::move(b)), cypher::Box<Expr>(std::move(i))};
}
// A bound given as nullopt is not assigned, so that side of the slice keeps its default state.
// This is how a test writes an open-ended slice, as opposed to one whose bound is the literal
// null.
inline Expr slice(Expr b, std::optional<Expr> from, std::optional<Expr> to) {
  Expr::Slice s;
  s.expr = std::move(b);
  if (from) s.from = std::move(*from);
  if (to) s.to = std::move(*to);
  return s;
}
inline Expr map(std::vector<std::pair<std::string, Expr>> entries) {
  return Expr::Map{std::move(entries)};
}

// The expression of `RETURN <text>`.
inline Expr X(std::string_view text) {
  auto st = cypher::parse_script("RETURN " + std::string(text));
  if (!st) {
    // A text that does not parse fails the test without ending it. The caller goes on with an
    // empty expression, so later failures in the same test may follow from this one.
    ADD_FAILURE() << "parse " << text << ": " << st.error().display();
    return Expr();
  }
  // The first item of the first statement is taken and the rest is ignored: `X("1, 2")` gives the
  // expression 1. It is returned by value, since the parsed script ends with this call.
  const auto& q = std::get<cypher::Statement::Query>(st->at(0).v);
  return q.clauses.at(0).as<cypher::Clause::Return>()->items.at(0).expr;
}

// Equality of runtime values for assertions: same variant, scalars by their structural
// equality with NaN equal to NaN, nodes and edges by uuid, lists element-wise.
inline bool same(const RuntimeValue& a, const RuntimeValue& b) {
  // Comparing grouping keys lets the encoder deal with nested lists, so no walk is needed here.
  // The kinds are compared as well, so two values of different kinds are unequal even if their
  // keys should match.
  std::string ka;
  std::string kb;
  encode_key(a, ka);
  encode_key(b, kb);
  return a.kind() == b.kind() && ka == kb;
}

inline ::testing::AssertionResult rv_eq(const RuntimeValue& actual, const RuntimeValue& expected) {
  if (same(actual, expected)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "actual " << actual.display() << "\nexpected " << expected.display();
}

#define EXPECT_RV(actual, expected) \
  EXPECT_TRUE(::kelvarin::exec::testing::rv_eq((actual), (expected)))

// A real store, one read transaction and an execution context over it.
class ExecFixture : public graph::testing::StoreFixture {
 protected:
  // The base goes first because `reset_ctx` begins a transaction on the store that it sets up.
  void SetUp() override {
    graph::testing::StoreFixture::SetUp();
    reset_ctx();
  }

  void reset_ctx(AclScope scope = AclScope::non_pack(), types::ValueMap params = {}) {
    // The context is built over `*txn_`, so it has to go before the transaction it refers to.
    ctx_.reset();
    txn_.reset();
    txn_ = std::make_unique<tulmdb::Txn>(store().begin());
    auto reg = graph::SchemaRegistry::load(*txn_, store(), kShard);
    // A failed ASSERT_TRUE leaves this method, not the test body that called it, and `ctx_` is
    // null at that point. `ctx` and `ev` dereference it without a check.
    ASSERT_TRUE(reg) << reg.error().display();
    ctx_ = std::make_unique<ExecContext>(store(), *txn_, kShard, std::move(*reg), std::move(params),
                                         std::move(scope));
  }

  // The uuid is copied into a fixed array, so it must not be longer than that array. This method
  // asks for the g_node row alone; a test that needs label or other index rows has to write them
  // itself.
  void put_node(const v1::NodeRecord& r) {
    Uuid16::Bytes b{};
    std::copy(r.uuid().begin(), r.uuid().end(), b.begin());
    put_message(storage::Cf::g_node, storage::keys::node_key(kShard, Uuid16(b)), r);
  }

  ExecContext& ctx() { return *ctx_; }

  ExecResult<RuntimeValue> ev(const Expr& e, const Row& row = Row()) { return eval(e, row, *ctx_); }
  // After a recorded failure this returns null so that the test can go on; `err` returns an empty
  // string in the opposite case.
  RuntimeValue ok(const Expr& e, const Row& row = Row()) {
    auto r = ev(e, row);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : RuntimeValue::null();
  }
  std::string err(const Expr& e, const Row& row = Row()) {
    auto r = ev(e, row);
    EXPECT_FALSE(r) << "unexpected value " << r->display();
    return r ? std::string() : r.error().display();
  }

  // Members are destroyed in reverse order of declaration, so `ctx_` goes before the transaction
  // it refers to. Keep this order.
  std::unique_ptr<tulmdb::Txn> txn_;
  std::unique_ptr<ExecContext> ctx_;
};

}  // namespace kelvarin::exec::testing
