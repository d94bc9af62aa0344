// SET of properties, of whole property maps and of labels (labels are only ever added), and the
// vector-setting procedure. A change restages the element's whole record, or, when the overlay
// already holds the element's pending record and staging it again would keep its group and tag,
// is made where the overlay holds it: the many rows of one statement that change one element
// (UNWIND ... SET) then cost in proportion to their changes, not to the record each time.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <span>
#include <string_view>
#include <unordered_set>

#include "common/text.h"
#include "exec/eval.h"
#include "exec/overlay.h"
#include "exec/write_steps.h"

namespace kelvarin::exec {

namespace {

enum class ElemKind { Node, Edge };

struct Target {
  ElemKind kind;
  types::Uuid16 uuid;
};

ExecResult<Target> target_elem(const Row& row, const std::string& var) {
  const RuntimeValue* v = row.get(var);
  if (v == nullptr) return exec_fail(ExecError::unbound_variable(var));
  if (const NodeValue* n = v->if_node()) return Target{ElemKind::Node, n->uuid};
  if (const EdgeValue* e = v->if_edge()) return Target{ElemKind::Edge, e->uuid};
  return exec_fail(ExecError::type(
      fmt::format("SET target '{}' is not a node or relationship, got {}", var, v->display())));
}

// The element as the write path sees it: the overlay first, then the snapshot under the caller's
// scope. Gone or hidden is an error; Pack records are never changed.
ExecResult<v1::NodeRecord> load_node(ExecContext& ctx, const types::Uuid16& uuid) {
  Overlay* overlay = ctx.overlay();
  const bool stored = overlay != nullptr && overlay->node(uuid) == nullptr;
  auto r = ctx.load_node(uuid);
  if (!r) return exec_fail(std::move(r.error()));
  if (!*r) return exec_fail(missing_target(ctx, ElementKind::Node, uuid, "SET target node"));
  if (is_pack_tag((*r)->acl_tag())) return exec_fail(ExecError::pack_immutable());
  // The change is staged next: the row its match read goes to the batch's pre-flight.
  if (stored) {
    if (std::string row = ctx.take_kept_node_row(uuid); !row.empty()) {
      overlay->keep_stored_row({uuid, ctx.txn().snapshot(), std::move(row)});
    }
  }
  return std::move(**r);
}

// `load_node` for a change whose caller binds `var` in the row again afterwards, or whose row
// nothing reads after it: the row lets its binding of the node go first, so that the record a seek
// bound there, when nothing else holds it, is taken instead of copied.
ExecResult<v1::NodeRecord> load_node_rebinding(ExecContext& ctx, const types::Uuid16& uuid,
                                               Row& row, std::string_view var) {
  if (RuntimeValue* bound = row.get_mut(var); bound != nullptr) {
    if (const NodeValue* n = bound->if_node(); n != nullptr && n->uuid == uuid) {
      *bound = RuntimeValue::null();
    }
  }
  return load_node(ctx, uuid);
}

ExecResult<v1::EdgeRecord> load_edge(ExecContext& ctx, const types::Uuid16& uuid) {
  auto r = ctx.load_edge(uuid);
  if (!r) return exec_fail(std::move(r.error()));
  if (!*r) {
    return exec_fail(
        missing_target(ctx, ElementKind::Relationship, uuid, "SET target relationship"));
  }
  if (is_pack_tag((*r)->acl_tag())) return exec_fail(ExecError::pack_immutable());
  return std::move(**r);
}

// The pending record of an element that `stages_in_place`.
const v1::NodeRecord& staged_node(const ExecContext& ctx, const types::Uuid16& uuid) {
  return std::get<v1::NodeRecord>(*ctx.overlay()->node(uuid));
}
const v1::EdgeRecord& staged_edge(const ExecContext& ctx, const types::Uuid16& uuid) {
  return std::get<v1::EdgeRecord>(*ctx.overlay()->edge(uuid));
}

// The value of a SET item as a plain value; elements are refused.
ExecResult<Value> plain_value(const cypher::Expr& e, const Row& row, ExecContext& ctx,
                              RuntimeValue* evaluated = nullptr) {
  auto v = eval(e, row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  auto plain = v->to_value();
  if (evaluated != nullptr) *evaluated = *v;
  if (!plain) return exec_fail(ExecError::type("SET value must be a scalar"));
  return std::move(*plain);
}

// With `bind` false nothing reads the row after this item: the changed record is staged without
// the copy the row's binding would take.
ExecResult<void> assign_prop(const cypher::SetItem::AssignProp& item, Row& row, ExecContext& ctx,
                             const WriteRun& run, bool bind) {
  const auto* p = item.target.as<cypher::Expr::Property>();
  if (p == nullptr) {
    return exec_fail(ExecError::unsupported(fmt::format(
        "SET target must be a property access, got {}", cypher::debug_string(item.target))));
  }
  const auto* base = p->base->as<cypher::Expr::Ident>();
  if (base == nullptr) {
    return exec_fail(ExecError::unsupported(fmt::format(
        "SET target must be var.property, got base {}", cypher::debug_string(*p->base))));
  }
  auto value = plain_value(item.value, row, ctx);
  if (!value) return exec_fail(std::move(value.error()));
  auto t = target_elem(row, base->name);
  if (!t) return exec_fail(std::move(t.error()));
  if (auto r = refuse_vector_property("SET", p->key); !r) return r;
  // A change of the group gives the element its new group's tag: staged whole.
  if (p->key != "group_id" && t->kind == ElemKind::Node &&
      stages_in_place(ctx, ElementKind::Node, t->uuid)) {
    auto c = ctx.overlay()->change_staged_node(
        t->uuid, p->key, [&](v1::NodeRecord& r) { return set_node_property(r, p->key, *value); });
    if (!c) return c;
    if (bind) bind_staged(row, base->name, t->uuid, staged_node(ctx, t->uuid), run);
    return {};
  }
  if (p->key != "group_id" && t->kind == ElemKind::Edge &&
      stages_in_place(ctx, ElementKind::Relationship, t->uuid)) {
    auto c = ctx.overlay()->change_staged_edge(
        t->uuid, p->key, [&](v1::EdgeRecord& r) { return set_edge_property(r, p->key, *value); });
    if (!c) return c;
    if (auto s = restamp_staged_edge(ctx, t->uuid); !s) return s;
    if (bind) bind_staged(row, base->name, t->uuid, staged_edge(ctx, t->uuid), run);
    return {};
  }
  // The property may be the group: staging compares with the group and tag as loaded.
  if (t->kind == ElemKind::Node) {
    auto rec = load_node_rebinding(ctx, t->uuid, row, base->name);
    if (!rec) return exec_fail(std::move(rec.error()));
    const std::string group = rec->group_id();
    const std::string tag = rec->acl_tag();
    if (auto s = set_node_property(*rec, p->key, *value); !s) return s;
    const StagingPrior prior{group, tag};
    if (!bind) return stage_loaded_node(ctx, t->uuid, std::move(*rec), prior);
    if (auto s = stage_loaded_node(ctx, t->uuid, v1::NodeRecord(*rec), prior); !s) return s;
    row.bind(base->name, RuntimeValue::node(t->uuid, std::move(*rec)));
  } else {
    auto rec = load_edge(ctx, t->uuid);
    if (!rec) return exec_fail(std::move(rec.error()));
    const std::string group = rec->group_id();
    const std::string tag = rec->acl_tag();
    if (auto s = set_edge_property(*rec, p->key, *value); !s) return s;
    const StagingPrior prior{group, tag};
    if (!bind) return stage_loaded_edge(ctx, t->uuid, std::move(*rec), prior);
    if (auto s = stage_loaded_edge(ctx, t->uuid, v1::EdgeRecord(*rec), prior); !s) return s;
    row.bind(base->name, RuntimeValue::edge(t->uuid, std::move(*rec)));
  }
  return {};
}

// SET n = map: everything but identity (and a node's labels, an edge's endpoints and type) is
// reset, then the map's entries are applied in key order.
ExecResult<void> assign_props(const cypher::SetItem::AssignProps& item, Row& row, ExecContext& ctx,
                              const WriteRun& run, bool bind) {
  auto v = eval(item.value, row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  auto plain = v->to_value();
  if (!plain || !plain->is_map()) {
    return exec_fail(ExecError::type(fmt::format(
        "SET n = expects a map, got {}", plain ? "Some(" + plain->display() + ")" : "None")));
  }
  const types::ValueMap& map = *plain->if_map();
  auto t = target_elem(row, item.target);
  if (!t) return exec_fail(std::move(t.error()));
  for (const auto& entry : map) {
    if (auto r = refuse_vector_property("SET", entry.first); !r) return r;
  }
  if (t->kind == ElemKind::Node && stages_in_place(ctx, ElementKind::Node, t->uuid)) {
    // Made where the overlay holds the node: its labels, which the map keeps, are neither copied
    // nor staged again, so many rows setting one node's map cost in proportion to their maps.
    v1::NodeRecord fresh;
    fresh.set_uuid(staged_node(ctx, t->uuid).uuid());
    for (const auto& [key, value] : map) {
      if (auto s = set_node_property(fresh, key, value); !s) return s;
    }
    if (auto s = restage_node_fields(ctx, t->uuid, std::move(fresh)); !s) return s;
    if (!bind) return {};
    if (run.bound_records_unread) {
      bind_staged(row, item.target, t->uuid, staged_node(ctx, t->uuid), run);
      return {};
    }
    // The row shows the record as the map left it, before staging gave it its tag.
    v1::NodeRecord shown = staged_node(ctx, t->uuid);
    shown.clear_acl_tag();
    row.bind(item.target, RuntimeValue::node(t->uuid, std::move(shown)));
    return {};
  }
  if (t->kind == ElemKind::Node) {
    auto rec = load_node(ctx, t->uuid);
    if (!rec) return exec_fail(std::move(rec.error()));
    v1::NodeRecord fresh;
    fresh.set_uuid(rec->uuid());
    *fresh.mutable_labels() = rec->labels();
    for (const auto& [key, value] : map) {
      if (auto s = set_node_property(fresh, key, value); !s) return s;
    }
    const StagingPrior prior{rec->group_id(), rec->acl_tag()};
    if (!bind || run.bound_records_unread) {
      if (auto s = stage_loaded_node(ctx, t->uuid, std::move(fresh), prior); !s) return s;
      if (bind) bind_staged(row, item.target, t->uuid, staged_node(ctx, t->uuid), run);
      return {};
    }
    if (auto s = stage_loaded_node(ctx, t->uuid, v1::NodeRecord(fresh), prior); !s) return s;
    row.bind(item.target, RuntimeValue::node(t->uuid, std::move(fresh)));
  } else {
    // The edge the map keeps (identity, endpoints and type) and the group and tag staging
    // compares with, as the script sees the edge: where the overlay holds it, read there, without
    // the copy of its whole pending record a load gives.
    std::optional<v1::EdgeRecord> loaded;
    const v1::EdgeRecord* rec = nullptr;
    if (stages_in_place(ctx, ElementKind::Relationship, t->uuid)) {
      rec = &staged_edge(ctx, t->uuid);
    } else {
      auto l = load_edge(ctx, t->uuid);
      if (!l) return exec_fail(std::move(l.error()));
      rec = &loaded.emplace(std::move(*l));
    }
    v1::EdgeRecord fresh;
    fresh.set_edge_uuid(rec->edge_uuid());
    fresh.set_src(rec->src());
    fresh.set_dst(rec->dst());
    fresh.set_etype(rec->etype());
    for (const auto& [key, value] : map) {
      if (auto s = set_edge_property(fresh, key, value); !s) return s;
    }
    // Staging reads the prior group and tag before it puts the new record in the pending one's
    // place.
    const StagingPrior prior{rec->group_id(), rec->acl_tag()};
    if (!bind || run.bound_records_unread) {
      if (auto s = stage_loaded_edge(ctx, t->uuid, std::move(fresh), prior); !s) return s;
      if (bind) bind_staged(row, item.target, t->uuid, staged_edge(ctx, t->uuid), run);
      return {};
    }
    if (auto s = stage_loaded_edge(ctx, t->uuid, v1::EdgeRecord(fresh), prior); !s) return s;
    row.bind(item.target, RuntimeValue::edge(t->uuid, std::move(fresh)));
  }
  return {};
}

ExecResult<void> add_labels(const std::string& var, const std::vector<std::string>& names, Row& row,
                            ExecContext& ctx, WriteRun& run, bool bind) {
  auto t = target_elem(row, var);
  if (!t) return exec_fail(std::move(t.error()));
  if (t->kind == ElemKind::Edge) {
    return exec_fail(ExecError::type("cannot set labels on a relationship"));
  }
  if (auto c = check_label_names(names); !c) return c;
  if (stages_in_place(ctx, ElementKind::Node, t->uuid)) {
    if (auto l = add_staged_labels(t->uuid, names, ctx, run); !l) return l;
    if (bind) bind_staged(row, var, t->uuid, staged_node(ctx, t->uuid), run);
    return {};
  }
  auto rec = load_node(ctx, t->uuid);
  if (!rec) return exec_fail(std::move(rec.error()));
  if (auto l = add_node_labels(*rec, names, ctx, run); !l) return l;
  // Labels only: the group and tag staging compares with stay as loaded.
  const std::string group = rec->group_id();
  const std::string tag = rec->acl_tag();
  const StagingPrior prior{group, tag};
  if (!bind) return stage_loaded_node(ctx, t->uuid, std::move(*rec), prior);
  if (auto s = stage_loaded_node(ctx, t->uuid, v1::NodeRecord(*rec), prior); !s) return s;
  row.bind(var, RuntimeValue::node(t->uuid, std::move(*rec)));
  return {};
}

ExecResult<std::vector<std::string>> dynamic_labels(const cypher::Expr& e, const Row& row,
                                                    ExecContext& ctx) {
  auto v = eval(e, row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  std::vector<std::string> names;
  if (const std::string* s = v->if_string()) {
    names.push_back(*s);
  } else if (const ListValue* l = v->if_list()) {
    for (const auto& item : l->items) {
      const std::string* s = item.if_string();
      if (s == nullptr) {
        return exec_fail(
            ExecError::type(fmt::format("label must be a string, got {}", item.display())));
      }
      names.push_back(*s);
    }
  } else if (!v->is_null()) {
    return exec_fail(ExecError::type(
        fmt::format("dynamic labels expect a string or list of strings, got {}", v->display())));
  }
  return names;
}

// Whether `e` evaluates to the same value whatever the SET items before it changed: it reads
// only literals, parameters and variables bound to plain values (or to the items of a list
// comprehension over such values), so neither a bound element nor the overlay behind it.
bool reads_no_element(const cypher::Expr& e, const Row& row, std::vector<std::string_view>& inner) {
  if (const auto* id = e.as<cypher::Expr::Ident>()) {
    if (std::find(inner.begin(), inner.end(), id->name) != inner.end()) return true;
    const RuntimeValue* v = row.get(id->name);
    return v != nullptr && (v->if_scalar() != nullptr || v->is_null_variant());
  }
  if (const auto* lc = e.as<cypher::Expr::ListComprehension>()) {
    if (!reads_no_element(*lc->source, row, inner)) return false;
    inner.push_back(lc->var);
    const bool ok = (!lc->filter || reads_no_element(*lc->filter, row, inner)) &&
                    (!lc->map || reads_no_element(*lc->map, row, inner));
    inner.pop_back();
    return ok;
  }
  bool ok = true;
  cypher::for_each_child(e, [&](const cypher::Expr& child) {
    if (ok) ok = reads_no_element(child, row, inner);
  });
  return ok;
}

bool reads_no_element(const cypher::Expr& e, const Row& row) {
  std::vector<std::string_view> inner;
  return reads_no_element(e, row, inner);
}

// Whether `item` may join a run of items on the element bound to `var` (see `exec_set`): it
// changes that element's properties or, on a node, its labels; it keeps the group (so the tag and
// the scope check the element passed when the run began); and its value cannot see the items
// before it.
bool joins_run(const cypher::SetItem& item, std::string_view var, bool node, const Row& row) {
  if (const auto* a = std::get_if<cypher::SetItem::AssignProp>(&item.v)) {
    const auto* p = a->target.as<cypher::Expr::Property>();
    if (p == nullptr || p->key == "group_id") return false;
    const auto* base = p->base->as<cypher::Expr::Ident>();
    return base != nullptr && base->name == var && reads_no_element(a->value, row);
  }
  if (!node) return false;
  if (const auto* l = std::get_if<cypher::SetItem::AddLabels>(&item.v)) return l->target == var;
  if (const auto* d = std::get_if<cypher::SetItem::AddDynamicLabels>(&item.v)) {
    return d->target == var && reads_no_element(d->param_expr, row);
  }
  return false;
}

// The variable whose element `item` changes, when it is a plain variable.
const std::string* item_target(const cypher::SetItem& item) {
  if (const auto* a = std::get_if<cypher::SetItem::AssignProp>(&item.v)) {
    const auto* p = a->target.as<cypher::Expr::Property>();
    if (p == nullptr) return nullptr;
    const auto* base = p->base->as<cypher::Expr::Ident>();
    return base != nullptr ? &base->name : nullptr;
  }
  if (const auto* l = std::get_if<cypher::SetItem::AddLabels>(&item.v)) return &l->target;
  if (const auto* d = std::get_if<cypher::SetItem::AddDynamicLabels>(&item.v)) return &d->target;
  return nullptr;
}

// One item of a run, applied to the run's record.
// The ids a run's node holds, taken from its record at the run's first label item.
using HeldLabels = std::optional<std::unordered_set<uint32_t>>;

std::unordered_set<uint32_t>& held_labels(HeldLabels& held, const v1::NodeRecord& record) {
  if (!held) held.emplace(record.labels().begin(), record.labels().end());
  return *held;
}

ExecResult<void> run_item(const cypher::SetItem& item, v1::NodeRecord& record, const Row& row,
                          ExecContext& ctx, WriteRun& run, HeldLabels& held) {
  if (const auto* a = std::get_if<cypher::SetItem::AssignProp>(&item.v)) {
    const auto* p = a->target.as<cypher::Expr::Property>();
    auto value = plain_value(a->value, row, ctx);
    if (!value) return exec_fail(std::move(value.error()));
    if (auto r = refuse_vector_property("SET", p->key); !r) return r;
    return set_node_property(record, p->key, *value);
  }
  if (const auto* l = std::get_if<cypher::SetItem::AddLabels>(&item.v)) {
    return add_node_labels(record, l->labels, ctx, run, held_labels(held, record));
  }
  const auto& d = std::get<cypher::SetItem::AddDynamicLabels>(item.v);
  auto names = dynamic_labels(d.param_expr, row, ctx);
  if (!names) return exec_fail(std::move(names.error()));
  return add_node_labels(record, *names, ctx, run, held_labels(held, record));
}

ExecResult<void> run_item(const cypher::SetItem& item, v1::EdgeRecord& record, const Row& row,
                          ExecContext& ctx, WriteRun&, HeldLabels&) {
  const auto& a = std::get<cypher::SetItem::AssignProp>(item.v);
  const auto* p = a.target.as<cypher::Expr::Property>();
  auto value = plain_value(a.value, row, ctx);
  if (!value) return exec_fail(std::move(value.error()));
  if (auto r = refuse_vector_property("SET", p->key); !r) return r;
  return set_edge_property(record, p->key, *value);
}

// One item of a run, made where the overlay holds the element's pending record.
ExecResult<void> run_item_in_place(const cypher::SetItem& item, const types::Uuid16& uuid,
                                   bool node, const Row& row, ExecContext& ctx, WriteRun& run) {
  if (const auto* a = std::get_if<cypher::SetItem::AssignProp>(&item.v)) {
    const auto* p = a->target.as<cypher::Expr::Property>();
    auto value = plain_value(a->value, row, ctx);
    if (!value) return exec_fail(std::move(value.error()));
    if (auto r = refuse_vector_property("SET", p->key); !r) return r;
    if (node) {
      return ctx.overlay()->change_staged_node(
          uuid, p->key, [&](v1::NodeRecord& r) { return set_node_property(r, p->key, *value); });
    }
    return ctx.overlay()->change_staged_edge(
        uuid, p->key, [&](v1::EdgeRecord& r) { return set_edge_property(r, p->key, *value); });
  }
  if (const auto* l = std::get_if<cypher::SetItem::AddLabels>(&item.v)) {
    return add_staged_labels(uuid, l->labels, ctx, run);
  }
  const auto& d = std::get<cypher::SetItem::AddDynamicLabels>(item.v);
  auto names = dynamic_labels(d.param_expr, row, ctx);
  if (!names) return exec_fail(std::move(names.error()));
  return add_staged_labels(uuid, *names, ctx, run);
}

ExecResult<void> stage_run(ExecContext& ctx, const types::Uuid16& uuid, v1::NodeRecord&& record,
                           const StagingPrior& prior) {
  return stage_loaded_node(ctx, uuid, std::move(record), prior);
}
ExecResult<void> stage_run(ExecContext& ctx, const types::Uuid16& uuid, v1::EdgeRecord&& record,
                           const StagingPrior& prior) {
  return stage_loaded_edge(ctx, uuid, std::move(record), prior);
}
RuntimeValue bound_run(const types::Uuid16& uuid, v1::NodeRecord&& record) {
  return RuntimeValue::node(uuid, std::move(record));
}
RuntimeValue bound_run(const types::Uuid16& uuid, v1::EdgeRecord&& record) {
  return RuntimeValue::edge(uuid, std::move(record));
}

// The items of a run after its first, which staged the element: they change one loaded record,
// staged once at the end (and bound when `bind`). The outcome is the one of staging item by item:
// the items see nothing the others change, the tag and scope stay as the first item left them,
// and the record's size is checked when the batch is built.
template <typename Record, typename Load>
ExecResult<void> apply_run(std::span<const cypher::SetItem> rest, const std::string& var,
                           const types::Uuid16& uuid, Row& row, ExecContext& ctx, WriteRun& run,
                           bool bind, Load&& load) {
  constexpr bool node = std::is_same_v<Record, v1::NodeRecord>;
  if (stages_in_place(ctx, node ? ElementKind::Node : ElementKind::Relationship, uuid)) {
    for (const auto& item : rest) {
      if (auto r = run_item_in_place(item, uuid, node, row, ctx, run); !r) return r;
    }
    if constexpr (node) {
      if (bind) bind_staged(row, var, uuid, staged_node(ctx, uuid), run);
    } else {
      if (auto s = restamp_staged_edge(ctx, uuid); !s) return s;
      if (bind) bind_staged(row, var, uuid, staged_edge(ctx, uuid), run);
    }
    return {};
  }
  auto loaded = load(ctx, uuid);
  if (!loaded) return exec_fail(std::move(loaded.error()));
  Record record = std::move(*loaded);
  const StagingPrior prior{record.group_id(), record.acl_tag()};
  HeldLabels held;
  for (const auto& item : rest) {
    if (auto r = run_item(item, record, row, ctx, run, held); !r) return r;
  }
  if (!bind) return stage_run(ctx, uuid, std::move(record), prior);
  if (auto s = stage_run(ctx, uuid, Record(record), prior); !s) return s;
  row.bind(var, bound_run(uuid, std::move(record)));
  return {};
}

}  // namespace

ExecResult<Row> exec_set(const std::vector<cypher::SetItem>& items, Row row, ExecContext& ctx,
                         WriteRun& run) {
  Row out = std::move(row);
  for (size_t i = 0; i < items.size();) {
    const cypher::SetItem& item = items[i];
    // The items after this one that change the same element without seeing each other's changes
    // form a run, which stages the element once: staging the whole record again for every item
    // costs time in the record's size per item, quadratic in a long SET list. The item changes
    // nothing the run's membership depends on (it binds its element again, of the same kind).
    size_t end = i + 1;
    const std::string* var = item_target(item);
    const RuntimeValue* bound = var != nullptr ? out.get(*var) : nullptr;
    const NodeValue* node = bound != nullptr ? bound->if_node() : nullptr;
    const EdgeValue* edge = bound != nullptr ? bound->if_edge() : nullptr;
    if (node != nullptr || edge != nullptr) {
      while (end < items.size() && joins_run(items[end], *var, node != nullptr, out)) ++end;
    }
    const bool is_node = node != nullptr;
    const types::Uuid16 uuid = is_node           ? node->uuid
                               : edge != nullptr ? edge->uuid
                                                 : types::Uuid16();
    // The item's element is bound again only for what reads the row after it: a run after it
    // binds the element once it ends, and nothing reads the row the last item of a SET leaves
    // when nothing reads the rows of its node.
    const bool bind = end == i + 1 && (!run.set_row_unread || end < items.size());
    ExecResult<void> r = std::visit(
        [&](const auto& x) -> ExecResult<void> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, cypher::SetItem::AssignProp>) {
            return assign_prop(x, out, ctx, run, bind);
          } else if constexpr (std::is_same_v<T, cypher::SetItem::AssignProps>) {
            return assign_props(x, out, ctx, run, bind);
          } else if constexpr (std::is_same_v<T, cypher::SetItem::AddLabels>) {
            return add_labels(x.target, x.labels, out, ctx, run, bind);
          } else {
            auto names = dynamic_labels(x.param_expr, out, ctx);
            if (!names) return exec_fail(std::move(names.error()));
            return add_labels(x.target, *names, out, ctx, run, bind);
          }
        },
        item.v);
    if (!r) return exec_fail(std::move(r.error()));
    if (end == i + 1) {
      i = end;
      continue;
    }
    const std::span<const cypher::SetItem> rest(items.data() + i + 1, end - i - 1);
    const bool run_bind = !run.set_row_unread || end < items.size();
    const std::string name = *var;
    auto applied =
        is_node ? apply_run<v1::NodeRecord>(rest, name, uuid, out, ctx, run, run_bind, load_node)
                : apply_run<v1::EdgeRecord>(rest, name, uuid, out, ctx, run, run_bind, load_edge);
    if (!applied) return exec_fail(std::move(applied.error()));
    i = end;
  }
  return out;
}

ExecResult<Row> exec_set_vector(const std::string& target, const std::string& property,
                                const cypher::Expr& value, const Row& row, ExecContext& ctx) {
  const RuntimeValue* bound = row.get(target);
  std::optional<types::Uuid16> uuid;
  if (bound != nullptr) {
    if (const NodeValue* n = bound->if_node()) {
      if (is_pack_tag(n->record().acl_tag())) return exec_fail(ExecError::pack_immutable());
      uuid = n->uuid;
    } else if (const EdgeValue* e = bound->if_edge()) {
      if (is_pack_tag(e->record().acl_tag())) return exec_fail(ExecError::pack_immutable());
      uuid = e->uuid;
    }
  }
  if (!uuid) {
    return exec_fail(ExecError::type(
        fmt::format("setVectorProperty target '{}' is not a node or relationship", target)));
  }
  // A vector needs its element: one the script deleted would leave the vector behind.
  // Asked of the overlay first, as a load would be: a pending put exists and a pending delete
  // does not, without the copy of the record a load gives (one per row of UNWIND ... CALL).
  const bool is_node = bound->if_node() != nullptr;
  std::optional<bool> staged;
  if (const Overlay* o = ctx.overlay(); o != nullptr) {
    if (is_node) {
      if (const auto* state = o->node(*uuid))
        staged = std::holds_alternative<v1::NodeRecord>(*state);
    } else if (const auto* state = o->edge(*uuid)) {
      staged = std::holds_alternative<v1::EdgeRecord>(*state);
    }
  }
  bool exists = false;
  if (staged) {
    exists = *staged;
  } else if (is_node) {
    auto r = ctx.load_node(*uuid);
    if (!r) return exec_fail(std::move(r.error()));
    exists = r->has_value();
  } else {
    auto r = ctx.load_edge(*uuid);
    if (!r) return exec_fail(std::move(r.error()));
    exists = r->has_value();
  }
  if (!exists) {
    return exec_fail(missing_target(ctx, is_node ? ElementKind::Node : ElementKind::Relationship,
                                    *uuid, fmt::format("setVectorProperty target '{}'", target)));
  }
  uint32_t kind = 0;
  if (property == "name_embedding") {
    kind = 0;
  } else if (property == "fact_embedding") {
    kind = 1;
  } else {
    return exec_fail(ExecError::unsupported("unknown vector property " + common::quote(property)));
  }
  auto v = eval(value, row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  const ListValue* list = v->if_list();
  if (list == nullptr) {
    return exec_fail(ExecError::type(
        fmt::format("vector value must be a list of numbers, got {}", v->display())));
  }
  v1::SetVector sv;
  sv.set_vkind(kind);
  sv.set_uuid(uuid_bytes(*uuid));
  for (const auto& item : list->items) {
    if (const int64_t* i = item.if_int()) {
      sv.add_values(static_cast<float>(*i));
    } else if (const double* d = item.if_float()) {
      // Cosine search cannot score a vector holding a NaN or an infinity (a double beyond the
      // float range becomes one): it would rank above every real hit, in the exact scan and in
      // the graph index alike.
      const auto f = static_cast<float>(*d);
      if (!std::isfinite(f)) {
        return exec_fail(ExecError::type(fmt::format(
            "vector element must be a finite number within the 32-bit float range, got {}",
            item.display())));
      }
      sv.add_values(f);
    } else {
      return exec_fail(
          ExecError::type(fmt::format("vector element must be numeric, got {}", item.display())));
    }
  }
  ctx.overlay()->push_vector(std::move(sv));
  return row;
}

}  // namespace kelvarin::exec
