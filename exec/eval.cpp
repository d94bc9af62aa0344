/*
 * Computes the value of a Cypher expression for one row, by recursion over the expression tree.
 * eval returns a value the caller owns, while eval_operand lends a variable's, parameter's or
 * constant literal's value where the caller merely reads it. Both pass the first error straight
 * up. Literals made of constants and the hashed lists of IN are kept in the ExecContext, so later
 * rows reuse them. Property reads go through current_record, which prefers a record written in the
 * overlay to the one the value carries. The list builders, index, slice, uuid and vector helpers
 * are shared by these paths.
 */
#include "exec/eval.h"

#include <fmt/core.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <vector>

#include "common/hex.h"
#include "exec/aggregate.h"
#include "exec/functions.h"
#include "exec/ops.h"
#include "exec/overlay.h"
#include "exec/value_ops.h"
#include "proto/value_convert.h"

namespace kelvarin::exec {

using cypher::Expr;

// What the evaluator keeps for one statement. A literal is kept by the identity its copies share,
// held here so that no other literal takes its address while the statement runs (the operators of
// an optional pattern, rebuilt per row, copy theirs again and again).
struct ExecContext::EvalKept {
  // An entry without a value is still useful: it records that the literal was found to read its
  // row, so the tree is not walked again to learn that.
  struct Literal {
    Expr::Written pin;
    // None for a literal that reads its row.
    std::optional<RuntimeValue> value;
  };
  // The key is the pointer that pin holds. Rehashing an unordered_map leaves its elements where
  // they are, so the value pointers kept_literal lends out survive later insertions.
  std::unordered_map<const void*, Literal> literals;
  // The hashed elements of lists `IN` looks in row after row, by the kept value's address.
  std::unordered_map<const RuntimeValue*, std::unique_ptr<MemberSet>> members;
};

// The store is made at the first request, so a statement that keeps nothing allocates nothing.
ExecContext::EvalKept& ExecContext::eval_kept() {
  if (eval_kept_ == nullptr) eval_kept_ = std::make_shared<EvalKept>();
  return *eval_kept_;
}

namespace {

RuntimeValue ts(int64_t us) { return RuntimeValue::scalar(Value::timestamp(us)); }
RuntimeValue str(const std::string& s) { return RuntimeValue::scalar(Value(s)); }

ExecResult<RuntimeValue> uuid_text(std::string_view bytes) {
  auto v = uuid_value(bytes);
  if (!v) return exec_fail(v.error());
  return RuntimeValue::scalar(std::move(*v));
}

// The property value a map entry holds as its map-literal value.
ExecResult<Value> map_entry_value(const RuntimeValue& v) {
  // A null entry is stored as an empty Value. A list that to_value cannot convert leaves the
  // switch and ends in the same type error as a node or an edge.
  switch (v.kind()) {
    case RuntimeValue::Kind::Scalar:
      return *v.if_scalar();
    case RuntimeValue::Kind::Null:
      return Value();
    case RuntimeValue::Kind::List:
      if (auto x = v.to_value()) return std::move(*x);
      break;
    default:
      break;
  }
  return exec_fail(ExecError::type("map value must be a scalar"));
}

// Callers test a nested item against kMaxValueNesting - 1, because the list or map being built
// around it adds one level itself.
ExecError too_deep() {
  return ExecError::type(
      fmt::format("lists and maps nest at most {} levels deep", kMaxValueNesting));
}

// Nodes and edges come first, then map scalars, then null, whose properties are all null. Any
// other base is a type error that names the key.
ExecResult<RuntimeValue> property(const RuntimeValue& base, const std::string& key,
                                  ExecContext& ctx) {
  const NodeValue* n = base.if_node();
  const EdgeValue* e = base.if_edge();
  if (n != nullptr || e != nullptr) {
    // The number is the vector kind handed to load_embedding: "fact_embedding" gives 1. These
    // names are taken before the record is consulted, so an attribute of the same name cannot be
    // read this way. With -1 the key goes on to the record.
    int kind = key == "name_embedding"     ? 0
               : key == "fact_embedding"   ? 1
               : key == "review_embedding" ? 2
                                           : -1;
    if (kind >= 0) {
      return load_embedding(ctx, static_cast<uint32_t>(kind), n ? n->uuid : e->uuid);
    }
    return n ? node_property(current_record(*n, ctx), key)
             : edge_property(current_record(*e, ctx), key);
  }
  if (const Value* s = base.if_scalar(); s != nullptr && s->is_map()) {
    auto it = s->as_map().find(key);
    // A key the map does not have reads as null, not as an error.
    if (it == s->as_map().end()) return RuntimeValue::null();
    return RuntimeValue::from_value(it->second);
  }
  if (base.is_null_variant()) return RuntimeValue::null();
  return exec_fail(
      ExecError::type(fmt::format("cannot read property .{} of {}", key, base.display())));
}

// The subject must carry all the listed labels: the first one missing answers false, and an empty
// list answers true. A null subject gives null.
ExecResult<RuntimeValue> label_check(const RuntimeValue& subject,
                                     const std::vector<std::string>& labels, ExecContext& ctx) {
  if (subject.is_null_variant()) return RuntimeValue::null();
  const NodeValue* n = subject.if_node();
  if (n == nullptr) {
    return exec_fail(ExecError::type(fmt::format("label check on non-node {}", subject.display())));
  }
  for (const auto& name : labels) {
    auto id = ctx.registry().label_id(name);
    bool found = false;
    // A name the registry has no id for, or an id above 0xFFFF, leaves found false. An unknown
    // label therefore makes the check false and raises no error.
    if (id && *id <= 0xFFFF) {
      for (uint32_t l : current_record(*n, ctx).labels()) found = found || l == *id;
    }
    if (!found) return RuntimeValue::scalar(Value(false));
  }
  return RuntimeValue::scalar(Value(true));
}

// `needle IN hay`, counted under the statement's bounds unless it would never reach a check.
ExecResult<RuntimeValue> member_of(const RuntimeValue& needle, const RuntimeValue& hay,
                                   const ExecContext& ctx) {
  const QueryEnv* env = ctx.query_env();
  if (env == nullptr || membership_within(needle, hay, DeadlineWork::kPerCheck)) {
    return membership(needle, hay);
  }
  return counted_compare(*env, [&](CompareWork& w) { return membership(needle, hay, w); });
}

const Expr::Written* written_of(const Expr& e);
ExecResult<Operand> literal_operand(const Expr& e, const Row& row, ExecContext& ctx);

// The hashed elements of a long list that stays the same for every row of the statement (a
// parameter's, a literal's made of constants), built at its first use; null for any other list.
const MemberSet* kept_members(const Expr& hay_expr, const Operand& hay, ExecContext& ctx) {
  // borrowed() is null when the operand owns its value; such a value dies with the operand, so its
  // address could not serve as a key. A variable's value is refused too, since another row may
  // bind a different list.
  const RuntimeValue* kept = hay.borrowed();
  if (kept == nullptr || (!hay_expr.is<Expr::Param>() && written_of(hay_expr) == nullptr)) {
    return nullptr;
  }
  const ListValue* list = kept->if_list();
  if (list == nullptr || list->items.size() < kHashedMembers) return nullptr;
  auto& sets = ctx.eval_kept().members;
  auto it = sets.find(kept);
  if (it == sets.end()) it = sets.emplace(kept, std::make_unique<MemberSet>(*list)).first;
  return it->second.get();
}

// IN. It only reads its operands: a variable's or a parameter's value is not copied (a list
// parameter is converted once for the statement, not once per row, and a literal made of
// constants evaluated once); a long list of either is hashed once, and each row looks its value
// up instead of comparing it with every element.
[[gnu::noinline]] ExecResult<RuntimeValue> eval_in(const Expr::Binary& x, const Row& row,
                                                   ExecContext& ctx) {
  // The right side is a parameter or an identified literal here, so its list may be hashed. The
  // left side is still evaluated first, and its error wins when both sides fail.
  if (x.rhs->is<Expr::Param>() || written_of(*x.rhs) != nullptr) {
    auto l = eval_operand(*x.lhs, row, ctx);
    if (!l) return exec_fail(std::move(l.error()));
    auto r = eval_operand(*x.rhs, row, ctx);
    if (!r) return exec_fail(std::move(r.error()));
    if (const MemberSet* set = kept_members(*x.rhs, *r, ctx)) {
      const QueryEnv* env = ctx.query_env();
      // A needle for which hashed() holds is looked up without a work counter. Any other needle is
      // compared under the statement's bounds, if there are any.
      if (env == nullptr || set->hashed(**l)) return set->find(**l);
      return counted_compare(*env, [&](CompareWork& w) { return set->find(**l, &w); });
    }
    return member_of(**l, **r, ctx);
  }
  if (x.lhs->as<Expr::Ident>() == nullptr && x.lhs->as<Expr::Param>() == nullptr &&
      x.rhs->as<Expr::Ident>() == nullptr) {
    // Values computed for this row alone: nothing to borrow.
    auto l = eval(*x.lhs, row, ctx);
    if (!l) return l;
    auto r = eval(*x.rhs, row, ctx);
    if (!r) return r;
    return member_of(*l, *r, ctx);
  }
  auto l = eval_operand(*x.lhs, row, ctx);
  if (!l) return exec_fail(std::move(l.error()));
  auto r = eval_operand(*x.rhs, row, ctx);
  if (!r) return exec_fail(std::move(r.error()));
  return member_of(**l, **r, ctx);
}

// Whether comparing the value may spend counted work: a list, a list or map scalar, or a string
// of 4 KiB or more (the counting goes by 64 KiB of strings; a shorter one compares in less than
// the counting's set-up).
bool may_compare_long(const RuntimeValue& v) {
  if (v.kind() == RuntimeValue::Kind::List) return true;
  if (const Value* s = v.if_scalar(); s != nullptr && (s->is_list() || s->is_map())) return true;
  const std::string* s = v.if_string();
  return s != nullptr && s->size() >= 4096;
}

// A comparison that counts its work under the statement's bounds. Out of line: its frame stays
// out of `eval`, which every sub-expression recurses through.
[[gnu::noinline]] ExecResult<RuntimeValue> counted_comparison(cypher::BinOp op,
                                                              const RuntimeValue& l,
                                                              const RuntimeValue& r,
                                                              const QueryEnv& env) {
  return counted_compare(env, [&](CompareWork& w) { return apply_comparison(op, l, r, w); });
}

// Accepts four spellings: 36 characters with hyphens, the same in braces (38), the same after
// "urn:uuid:" (9 + 36 = 45), and 32 bare hex digits. The prefix is matched in lower case exactly.
std::optional<types::Uuid16> parse_uuid_text(std::string_view s) {
  if (s.size() == 38 && s.front() == '{' && s.back() == '}') {
    s = s.substr(1, 36);
  } else if (s.size() == 45 && s.starts_with("urn:uuid:")) {
    s = s.substr(9);
  } else if (s.size() != 36 && s.size() != 32) {
    return std::nullopt;
  }
  // Taken after the braces or prefix are cut off, so those forms must have their hyphens as well.
  // Just the 32-digit form goes without.
  const bool hyphenated = s.size() == 36;
  types::Uuid16::Bytes b{};
  size_t at = 0;
  for (size_t i = 0; i < 16; ++i) {
    // Hyphens are met between bytes. Four bytes use places 0 to 7, so byte 4 finds at == 8, steps
    // over the hyphen and reads places 9 and 10. The loop ends exactly at the end of the text, at
    // 36 or 32.
    if (hyphenated && (at == 8 || at == 13 || at == 18 || at == 23)) {
      if (s[at] != '-') return std::nullopt;
      ++at;
    }
    const uint8_t hi = common::hex_nibble(s[at]);
    const uint8_t lo = common::hex_nibble(s[at + 1]);
    // Or-ing the two tests both at once: the result exceeds 15 exactly when one of them does. For
    // the digits "a3", hi is 10 and lo is 3, giving 10 * 16 + 3 = 163.
    if ((hi | lo) > 15) return std::nullopt;
    b[i] = static_cast<uint8_t>(hi << 4 | lo);
    at += 2;
  }
  return types::Uuid16(b);
}

// Items are evaluated in order, and the first failed evaluation or push ends the list. The builder
// checks nesting and size at each push, so an oversized literal stops early instead of being built
// whole.
ExecResult<RuntimeValue> build_list(const Expr::List& x, const Row& row, ExecContext& ctx) {
  ListBuilder items;
  items.reserve(x.items.size());
  for (const auto& item : x.items) {
    auto v = eval(item, row, ctx);
    if (!v) return v;
    if (auto p = items.push(std::move(*v)); !p) return exec_fail(std::move(p.error()));
  }
  return std::move(items).finish();
}

ExecResult<RuntimeValue> build_map(const Expr::Map& m, const Row& row, ExecContext& ctx) {
  types::ValueMap out;
  // The running size starts with the map's own share. Each entry adds its key and value before it
  // is converted and stored, so the limit is met before the map grows past it.
  uint64_t size = kValueBytes;
  for (const auto& [k, ve] : m.entries) {
    auto v = eval(ve, row, ctx);
    if (!v) return v;
    if (nests_deeper_than(*v, kMaxValueNesting - 1)) return exec_fail(too_deep());
    size += kMapEntryBytes + k.size() + value_size(*v, kMaxValueBytes);
    if (size > kMaxValueBytes) return exec_fail(value_too_large());
    auto pv = map_entry_value(*v);
    if (!pv) return exec_fail(pv.error());
    // When a key is written twice the later value replaces the earlier one, though both have been
    // counted in size.
    out.insert_or_assign(k, std::move(*pv));
  }
  return RuntimeValue::scalar(Value(std::move(out)));
}

// Whether the expression reads nothing of its row: literals and parameters, and operators,
// lists and maps over them.
bool made_of_constants(const Expr& e) {
  // An explicit stack replaces recursion, so a deeply nested literal does not deepen the call
  // stack.
  std::vector<const Expr*> work{&e};
  while (!work.empty()) {
    const Expr* x = work.back();
    work.pop_back();
    if (x->is<Expr::Literal>() || x->is<Expr::Param>()) continue;
    // This is a closed list: a form not named here counts as reading its row. [1, $p + 2] is made
    // of constants, while [1, x] and [foo()] are not, so a function call is run again for each
    // row.
    if (!x->is<Expr::Unary>() && !x->is<Expr::Binary>() && !x->is<Expr::IsNull>() &&
        !x->is<Expr::List>() && !x->is<Expr::Map>()) {
      return false;
    }
    for_each_child(*x, [&](const Expr& c) { work.push_back(&c); });
  }
  return true;
}

// Null for other expressions and for a list or map with no written identity; those are evaluated
// afresh at each use. The pointer leads into the expression itself and is good for as long as that
// lives.
const Expr::Written* written_of(const Expr& e) {
  if (const auto* l = e.as<Expr::List>(); l != nullptr && l->written) return &l->written;
  if (const auto* m = e.as<Expr::Map>(); m != nullptr && m->written) return &m->written;
  return nullptr;
}

}  // namespace

namespace {

// The value of a list or map literal made of constants, evaluated at its first use in the
// statement and lent to every row after; null for a literal that reads its row. A failed
// evaluation is not kept: it fails again, row after row, as it would without keeping.
ExecResult<const RuntimeValue*> kept_literal(const Expr& e, const Expr::Written& written,
                                             const Row& row, ExecContext& ctx) {
  auto& kept = ctx.eval_kept().literals;
  // Finding an entry without a value returns a null pointer, which is no failure: it tells
  // literal_operand to build the literal from the current row.
  if (auto it = kept.find(written.get()); it != kept.end()) {
    return it->second.value ? &*it->second.value : nullptr;
  }
  if (!made_of_constants(e)) {
    kept.emplace(written.get(), ExecContext::EvalKept::Literal{written, std::nullopt});
    return nullptr;
  }
  const auto* list = e.as<Expr::List>();
  // Building may come back here for literals nested inside this one and add their entries to the
  // same map. The new entry is therefore made after the build, with no iterator held across it.
  auto v = list != nullptr ? build_list(*list, row, ctx) : build_map(*e.as<Expr::Map>(), row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  auto at = kept.emplace(written.get(), ExecContext::EvalKept::Literal{written, std::move(*v)});
  return &*at.first->second.value;
}

// A list or map literal's value: the kept one where it is made of constants.
ExecResult<Operand> literal_operand(const Expr& e, const Row& row, ExecContext& ctx) {
  // A kept value is lent. A null pointer falls through to a fresh build that the operand owns;
  // within it, nested constant literals can still be kept. In [x, [1, 2]] the outer list is
  // rebuilt per row and the inner one is evaluated once.
  if (const Expr::Written* w = written_of(e)) {
    auto k = kept_literal(e, *w, row, ctx);
    if (!k) return exec_fail(std::move(k.error()));
    if (*k != nullptr) return Operand(*k);
  }
  const auto* list = e.as<Expr::List>();
  auto v = list != nullptr ? build_list(*list, row, ctx) : build_map(*e.as<Expr::Map>(), row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  return Operand(std::move(*v));
}

}  // namespace

// A lent operand points into the row, the context or the kept literals, so it must not outlive
// them or be held while the row's variable is rebound. Values computed here are owned by the
// operand.
ExecResult<Operand> eval_operand(const Expr& e, const Row& row, ExecContext& ctx) {
  if (auto* x = e.as<Expr::Ident>()) {
    const RuntimeValue* v = row.get(x->name);
    if (v == nullptr) return exec_fail(ExecError::unbound_variable(x->name));
    return Operand(v);
  }
  if (auto* x = e.as<Expr::Param>()) {
    const RuntimeValue* v = ctx.param_value(x->name);
    if (v == nullptr) return exec_fail(ExecError::missing_parameter(x->name));
    return Operand(v);
  }
  if (e.is<Expr::List>() || e.is<Expr::Map>()) return literal_operand(e, row, ctx);
  auto v = eval(e, row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  return Operand(std::move(*v));
}

// Tests the expression's form case by case and evaluates its parts left to right. Sub-expressions
// recurse through this function, so large locals added here cost stack at each level of nesting.
ExecResult<RuntimeValue> eval(const Expr& e, const Row& row, ExecContext& ctx) {
  if (auto* x = e.as<Expr::Literal>()) {
    return std::visit(
        [](const auto& l) -> RuntimeValue {
          using T = std::decay_t<decltype(l)>;
          if constexpr (std::is_same_v<T, cypher::LitNull>) {
            return RuntimeValue::null();
          } else {
            return RuntimeValue::scalar(Value(l));
          }
        },
        x->value);
  }
  if (auto* x = e.as<Expr::Param>()) return ctx.param_copy(x->name);
  if (auto* x = e.as<Expr::Ident>()) {
    const RuntimeValue* v = row.get(x->name);
    if (v == nullptr) return exec_fail(ExecError::unbound_variable(x->name));
    return *v;
  }
  if (auto* x = e.as<Expr::Property>()) {
    auto base = eval_operand(*x->base, row, ctx);
    if (!base) return exec_fail(std::move(base.error()));
    return property(**base, x->key, ctx);
  }
  if (auto* x = e.as<Expr::FnCall>()) {
    // Tested before the arguments, so a misplaced aggregate is reported as such even if its
    // arguments would fail too.
    if (is_aggregate_name(x->name)) return exec_fail(ExecError::aggregate_outside_aggregation());
    return call_function(x->name, x->args, row, ctx);
  }
  if (auto* x = e.as<Expr::Unary>()) {
    auto v = eval(*x->operand, row, ctx);
    if (!v) return v;
    return apply_unary(x->op, std::move(*v));
  }
  if (auto* x = e.as<Expr::Binary>()) {
    if (is_comparison(x->op)) {
      // Comparisons only read their operands: a variable's or a parameter's value is not copied.
      auto l = eval_operand(*x->lhs, row, ctx);
      if (!l) return exec_fail(std::move(l.error()));
      auto r = eval_operand(*x->rhs, row, ctx);
      if (!r) return exec_fail(std::move(r.error()));
      // Long values compare under the statement's deadline; short ones as they are.
      if (const QueryEnv* env = ctx.query_env();
          env != nullptr && (may_compare_long(**l) || may_compare_long(**r))) {
        return counted_comparison(x->op, **l, **r, *env);
      }
      return apply_comparison(x->op, **l, **r);
    }
    if (x->op == cypher::BinOp::In) return eval_in(*x, row, ctx);
    // Both sides are evaluated before the operator is applied, so nothing short-circuits: an error
    // on the right fails the expression whatever the left side is.
    auto l = eval(*x->lhs, row, ctx);
    if (!l) return l;
    auto r = eval(*x->rhs, row, ctx);
    if (!r) return r;
    return apply_binary(x->op, std::move(*l), std::move(*r));
  }
  if (auto* x = e.as<Expr::IsNull>()) {
    auto v = eval_operand(*x->operand, row, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    // The inequality flips the answer for the negated form: for a null operand, IS NULL gives true
    // != false, which is true, and IS NOT NULL gives true != true, which is false.
    return RuntimeValue::scalar(Value((*v)->is_null() != x->negated));
  }
  if (auto* x = e.as<Expr::LabelCheck>()) {
    auto v = eval_operand(*x->operand, row, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    return label_check(**v, x->labels, ctx);
  }
  if (e.is<Expr::List>() || e.is<Expr::Map>()) {
    auto v = literal_operand(e, row, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    return std::move(*v).take();
  }
  if (auto* x = e.as<Expr::Index>()) {
    // The base is evaluated as an owned value, not lent, because apply_index moves the chosen
    // element out of it. apply_slice does the same with its range.
    auto b = eval(*x->base, row, ctx);
    if (!b) return b;
    auto i = eval(*x->index, row, ctx);
    if (!i) return i;
    return apply_index(std::move(*b), std::move(*i));
  }
  if (auto* x = e.as<Expr::Slice>()) {
    auto b = eval(*x->expr, row, ctx);
    if (!b) return b;
    // An omitted bound stays empty and gets its default in apply_slice. A bound that is written
    // but evaluates to null is not the same thing: for a list it is a type error there.
    std::optional<RuntimeValue> from;
    std::optional<RuntimeValue> to;
    if (x->from) {
      auto v = eval(*x->from, row, ctx);
      if (!v) return v;
      from = std::move(*v);
    }
    if (x->to) {
      auto v = eval(*x->to, row, ctx);
      if (!v) return v;
      to = std::move(*v);
    }
    return apply_slice(std::move(*b), std::move(from), std::move(to));
  }
  if (auto* x = e.as<Expr::ListComprehension>()) {
    return list_comprehension(x->var, *x->source, x->filter.get(), x->map.get(), row, ctx);
  }
  return exec_fail(ExecError::unsupported("unknown expression form"));
}

// With filter x > 1 and map x * 10, the source [1, 2, 3] gives [20, 30]. Both filter and map may
// be null: without a filter all elements pass, and without a map the elements themselves are kept.
// A null source gives null.
ExecResult<RuntimeValue> list_comprehension(std::string_view var, const Expr& source,
                                            const Expr* filter, const Expr* map, const Row& row,
                                            ExecContext& ctx) {
  auto src = eval(source, row, ctx);
  if (!src) return src;
  if (src->is_null_variant()) return RuntimeValue::null();
  ListValue* list = src->if_list();
  if (list == nullptr) {
    return exec_fail(
        ExecError::type(fmt::format("list comprehension over non-list {}", src->display())));
  }
  ListBuilder out;
  // One copy of the row for the whole list: each element rebinds the variable in place.
  Row inner = row;
  for (auto& element : list->items) {
    // A comprehension inside a comprehension makes no row between the operators' checks.
    if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
    // The element is bound without being moved, because the branch without a map still pushes it
    // below. The binding also hides an outer variable of the same name, in this copy of the row
    // alone.
    inner.bind(std::string(var), element);
    if (filter != nullptr) {
      auto keep = eval(*filter, inner, ctx);
      if (!keep) return keep;
      const bool* b = keep->if_bool();
      // A filter that yields null or a non-boolean drops the element; it is not an error.
      if (b == nullptr || !*b) continue;
    }
    ExecResult<void> kept;
    if (map != nullptr) {
      auto v = eval(*map, inner, ctx);
      if (!v) return v;
      kept = out.push(std::move(*v));
    } else {
      kept = out.push(std::move(element));
    }
    if (!kept) return exec_fail(std::move(kept.error()));
  }
  return std::move(out).finish();
}

namespace {

// One more element of a list under the nesting and size bounds; `size` is what the list counts
// so far.
ExecResult<void> check_element(const RuntimeValue& item, uint64_t& size) {
  if (nests_deeper_than(item, kMaxValueNesting - 1)) return exec_fail(too_deep());
  // On entry size must not exceed kMaxValueBytes, or the unsigned subtraction wraps round. The
  // callers here keep to this by stopping at the first failure.
  size += value_size(item, kMaxValueBytes - size);
  if (size > kMaxValueBytes) return exec_fail(value_too_large());
  return {};
}

}  // namespace

// Applies the builder's bounds to a vector that already exists, starting from the list's own share
// of the size. An empty vector passes and gives an empty list.
ExecResult<RuntimeValue> built_list(std::vector<RuntimeValue> items) {
  uint64_t size = kValueBytes;
  for (const auto& item : items) {
    if (auto c = check_element(item, size); !c) return exec_fail(std::move(c.error()));
  }
  return RuntimeValue::list(std::move(items));
}

// The check comes before the store, so a refused item is not added. The byte count may already
// include it, so the builder should be dropped after a failure.
ExecResult<void> ListBuilder::push(RuntimeValue item) {
  if (auto c = check_element(item, bytes_); !c) return c;
  items_.push_back(std::move(item));
  return {};
}

ExecResult<RuntimeValue> apply_index(RuntimeValue base, RuntimeValue index) {
  if (base.is_null() || index.is_null()) return RuntimeValue::null();
  if (ListValue* l = base.if_list(); l != nullptr && index.if_int() != nullptr) {
    int64_t i = *index.if_int();
    const auto n = static_cast<int64_t>(l->items.size());
    // Negative positions count from the end. In a list of three, -1 becomes 2, the last element,
    // while -4 becomes -1 and gives null, as does 3.
    if (i < 0) i += n;
    if (i < 0 || i >= n) return RuntimeValue::null();
    // base is this function's own copy, so the element can be moved out without touching the
    // caller's list.
    return std::move(l->items[static_cast<size_t>(i)]);
  }
  const Value* s = base.if_scalar();
  if (s != nullptr && s->is_map() && index.if_string() != nullptr) {
    auto it = s->as_map().find(*index.if_string());
    if (it == s->as_map().end()) return RuntimeValue::null();
    return RuntimeValue::from_value(it->second);
  }
  return exec_fail(ExecError::type("invalid index expression"));
}

ExecResult<RuntimeValue> apply_slice(RuntimeValue base, std::optional<RuntimeValue> from,
                                     std::optional<RuntimeValue> to) {
  if (base.is_null()) return RuntimeValue::null();
  ListValue* l = base.if_list();
  if (l == nullptr)
    return exec_fail(ExecError::type(fmt::format("cannot slice {}", base.display())));
  const auto n = static_cast<int64_t>(l->items.size());
  // Resolves one bound to a position from 0 to n. With n = 5, -1 becomes 4, -9 becomes 0 and 8
  // becomes 5, so [1..-1] takes positions 1, 2 and 3. The end position is not included.
  auto bound = [&](const std::optional<RuntimeValue>& b, int64_t absent) -> ExecResult<int64_t> {
    if (!b) return absent;
    const int64_t* i = b->if_int();
    if (i == nullptr) {
      return exec_fail(
          ExecError::type(fmt::format("slice bound must be an integer, got {}", b->display())));
    }
    int64_t v = *i;
    if (v < 0) {
      v = v < -n ? 0 : v + n;
    } else if (v > n) {
      v = n;
    }
    return v;
  };
  auto lo = bound(from, 0);
  if (!lo) return exec_fail(lo.error());
  auto hi = bound(to, n);
  if (!hi) return exec_fail(hi.error());
  std::vector<RuntimeValue> out;
  // Equal or crossed bounds give an empty list. The test also keeps a reversed iterator range from
  // reaching assign, which would be undefined behaviour.
  if (*hi > *lo) {
    out.assign(std::make_move_iterator(l->items.begin() + *lo),
               std::make_move_iterator(l->items.begin() + *hi));
  }
  return RuntimeValue::list(std::move(out));
}

// An attribute that is absent reads as null, while one that is stored but cannot be converted is
// an error, so damaged data is not mistaken for a missing value.
ExecResult<RuntimeValue> attribute(const google::protobuf::Map<std::string, v1::PValue>& attrs,
                                   std::string_view key) {
  auto it = attrs.find(std::string(key));
  if (it == attrs.end()) return RuntimeValue::null();
  auto v = proto::value_try_from(it->second);
  if (!v) return exec_fail(ExecError::value_conversion(v.error()));
  return RuntimeValue::from_value(std::move(*v));
}

// An overlay entry that holds something other than a record falls back to the record the value
// carries. The reference points into the overlay or into n, so it should be used before either
// changes.
const v1::NodeRecord& current_record(const NodeValue& n, const ExecContext& ctx) {
  if (const Overlay* o = ctx.overlay(); o != nullptr) {
    if (const auto* state = o->node(n.uuid)) {
      if (const auto* put = std::get_if<v1::NodeRecord>(state)) return *put;
    }
  }
  return n.record();
}

const v1::EdgeRecord& current_record(const EdgeValue& e, const ExecContext& ctx) {
  if (const Overlay* o = ctx.overlay(); o != nullptr) {
    if (const auto* state = o->edge(e.uuid)) {
      if (const auto* put = std::get_if<v1::EdgeRecord>(state)) return *put;
    }
  }
  return e.record();
}

// The fixed names are tested before the attributes, so an attribute called "name" or "summary" is
// hidden by the record's own field.
ExecResult<RuntimeValue> node_property(const v1::NodeRecord& r, std::string_view key) {
  if (key == "uuid") return uuid_text(r.uuid());
  if (key == "name") return str(r.name());
  if (key == "group_id") return str(r.group_id());
  if (key == "summary") return str(r.summary());
  if (key == "created_at" || key == "created_at_us") return ts(r.created_at_us());
  return attribute(r.attributes(), key);
}

ExecResult<RuntimeValue> edge_property(const v1::EdgeRecord& r, std::string_view key) {
  if (key == "uuid") return uuid_text(r.edge_uuid());
  if (key == "name") return str(r.name());
  if (key == "fact") return str(r.fact());
  if (key == "group_id") return str(r.group_id());
  if (key == "created_at" || key == "t_created_us") return ts(r.t_created_us());
  // Presence is asked of the field, not judged by its value: an unset time reads as null, while a
  // time set to 0 is a real timestamp.
  if (key == "valid_at") return r.has_t_valid_us() ? ts(r.t_valid_us()) : RuntimeValue::null();
  if (key == "invalid_at") {
    return r.has_t_invalid_us() ? ts(r.t_invalid_us()) : RuntimeValue::null();
  }
  if (key == "expired_at") {
    return r.has_t_expired_us() ? ts(r.t_expired_us()) : RuntimeValue::null();
  }
  if (key == "episodes") {
    std::vector<RuntimeValue> out;
    out.reserve(static_cast<size_t>(r.episodes_size()));
    for (const auto& ep : r.episodes()) {
      // One episode id of the wrong length fails the whole property, not just that element.
      auto v = uuid_text(ep);
      if (!v) return v;
      out.push_back(std::move(*v));
    }
    return RuntimeValue::list(std::move(out));
  }
  return attribute(r.attributes(), key);
}

ExecResult<RuntimeValue> load_embedding(ExecContext& ctx, uint32_t vector_kind,
                                        const types::Uuid16& uuid) {
  // The result has two layers: an error when loading failed, and an empty optional when there is
  // no vector, which reads as null. Widening each float to double is exact.
  auto v = ctx.load_vector(vector_kind, uuid);
  if (!v) return exec_fail(v.error());
  if (!v->has_value()) return RuntimeValue::null();
  std::vector<RuntimeValue> out;
  out.reserve((*v)->size());
  for (float f : **v) out.push_back(RuntimeValue::scalar(Value(static_cast<double>(f))));
  return RuntimeValue::list(std::move(out));
}

// Reads 16 bytes without checking the length, so the caller must have done so, as uuid_value does.
std::string uuid_hex_text(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Written straight into its 36 places: 8-4-4-4-12 hex digits.
  std::string out(36, '-');
  char* at = out.data();
  for (size_t i = 0; i < 16; ++i) {
    // The string was filled with hyphens, so stepping over a place leaves one there. Byte 4 lands
    // in places 9 and 10, and place 8 keeps its hyphen.
    if (i == 4 || i == 6 || i == 8 || i == 10) ++at;
    const auto b = static_cast<uint8_t>(bytes[i]);
    at[0] = kHex[b >> 4];
    at[1] = kHex[b & 15];
    at += 2;
  }
  return out;
}

ExecResult<Value> uuid_value(std::string_view bytes) {
  if (bytes.size() != 16) return exec_fail(ExecError::invalid_uuid("stored uuid is not 16 bytes"));
  return Value(uuid_hex_text(bytes));
}

ExecResult<types::Uuid16> bytes_to_uuid(std::string_view bytes) {
  if (bytes.size() != 16) return exec_fail(ExecError::invalid_uuid("stored uuid is not 16 bytes"));
  types::Uuid16::Bytes b{};
  std::memcpy(b.data(), bytes.data(), 16);
  return types::Uuid16(b);
}

// A non-string value is reported as an invalid uuid carrying its displayed form, not as a type
// error.
ExecResult<types::Uuid16> value_to_uuid16(const RuntimeValue& v) {
  const std::string* s = v.if_string();
  if (s == nullptr) return exec_fail(ExecError::invalid_uuid(v.display()));
  return text_to_uuid16(*s);
}

ExecResult<types::Uuid16> text_to_uuid16(std::string_view text) {
  auto u = parse_uuid_text(text);
  if (!u) return exec_fail(ExecError::invalid_uuid(std::string(text)));
  return *u;
}

ExecResult<std::vector<float>> as_f32_vector(const RuntimeValue& v) {
  const ListValue* l = v.if_list();
  if (l == nullptr) {
    return exec_fail(
        ExecError::type(fmt::format("expected a vector (list of numbers), got {}", v.display())));
  }
  std::vector<float> out;
  out.reserve(l->items.size());
  for (const auto& e : l->items) {
    if (!e.is_number()) return exec_fail(ExecError::type("vector elements must be numbers"));
    // A query vector holding a NaN or an infinity (a double beyond the float range becomes one)
    // scores every candidate NaN: a search would answer in no meaningful order. Stored vectors
    // are refused the same elements.
    const auto f = static_cast<float>(e.number_as_f64());
    // Tested after the narrowing, because 1e39 is finite as a double and infinite as a float.
    if (!std::isfinite(f)) {
      return exec_fail(ExecError::type(fmt::format(
          "vector element must be a finite number within the 32-bit float range, got {}",
          e.display())));
    }
    out.push_back(f);
  }
  return out;
}

// Builds a short name by following property bases: a.b.c gives "a.b.c" and $p.x gives "$p.x". A
// call gives its name without arguments, and other forms give "expr", so different expressions can
// share a name.
std::string render_name(const Expr& e) {
  if (auto* x = e.as<Expr::Ident>()) return x->name;
  if (auto* x = e.as<Expr::Param>()) return "$" + x->name;
  if (auto* x = e.as<Expr::Property>()) return render_name(*x->base) + "." + x->key;
  if (auto* x = e.as<Expr::FnCall>()) return x->name;
  return "expr";
}

}  // namespace kelvarin::exec
