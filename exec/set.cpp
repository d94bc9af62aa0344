// SET of properties, of whole property maps and of labels (labels are only ever added), and the
// vector-setting procedure. Each change restages the element's whole record.
#include <fmt/format.h>

#include <cmath>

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
  // A seek: staging the changed node loads it once more.
  auto r = ctx.seek_node(uuid, graph::NodeFields::everything());
  if (!r) return exec_fail(std::move(r.error()));
  if (!*r) return exec_fail(missing_target(ctx, ElementKind::Node, uuid, "SET target node"));
  if (is_pack_tag((*r)->acl_tag())) return exec_fail(ExecError::pack_immutable());
  return std::move(**r);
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
                             bool bind) {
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
  // The property may be the group: staging compares with the group and tag as loaded.
  if (t->kind == ElemKind::Node) {
    auto rec = load_node(ctx, t->uuid);
    if (!rec) return exec_fail(std::move(rec.error()));
    const std::string group = rec->group_id();
    const std::string tag = rec->acl_tag();
    if (auto s = set_node_property(*rec, p->key, *value); !s) return s;
    if (!bind) return stage_loaded_node(ctx, t->uuid, std::move(*rec), StagingPrior{group, tag});
    if (auto s = stage_loaded_node(ctx, t->uuid, *rec, StagingPrior{group, tag}); !s) return s;
    row.bind(base->name, RuntimeValue::node(t->uuid, std::move(*rec)));
  } else {
    auto rec = load_edge(ctx, t->uuid);
    if (!rec) return exec_fail(std::move(rec.error()));
    const std::string group = rec->group_id();
    const std::string tag = rec->acl_tag();
    if (auto s = set_edge_property(*rec, p->key, *value); !s) return s;
    if (!bind) return stage_loaded_edge(ctx, t->uuid, std::move(*rec), StagingPrior{group, tag});
    if (auto s = stage_loaded_edge(ctx, t->uuid, *rec, StagingPrior{group, tag}); !s) return s;
    row.bind(base->name, RuntimeValue::edge(t->uuid, std::move(*rec)));
  }
  return {};
}

// SET n = map: everything but identity (and a node's labels, an edge's endpoints and type) is
// reset, then the map's entries are applied in key order.
ExecResult<void> assign_props(const cypher::SetItem::AssignProps& item, Row& row,
                              ExecContext& ctx) {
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
  if (t->kind == ElemKind::Node) {
    auto rec = load_node(ctx, t->uuid);
    if (!rec) return exec_fail(std::move(rec.error()));
    v1::NodeRecord fresh;
    fresh.set_uuid(rec->uuid());
    *fresh.mutable_labels() = rec->labels();
    for (const auto& [key, value] : map) {
      if (auto s = set_node_property(fresh, key, value); !s) return s;
    }
    if (auto s =
            stage_loaded_node(ctx, t->uuid, fresh, StagingPrior{rec->group_id(), rec->acl_tag()});
        !s) {
      return s;
    }
    row.bind(item.target, RuntimeValue::node(t->uuid, std::move(fresh)));
  } else {
    auto rec = load_edge(ctx, t->uuid);
    if (!rec) return exec_fail(std::move(rec.error()));
    v1::EdgeRecord fresh;
    fresh.set_edge_uuid(rec->edge_uuid());
    fresh.set_src(rec->src());
    fresh.set_dst(rec->dst());
    fresh.set_etype(rec->etype());
    for (const auto& [key, value] : map) {
      if (auto s = set_edge_property(fresh, key, value); !s) return s;
    }
    if (auto s =
            stage_loaded_edge(ctx, t->uuid, fresh, StagingPrior{rec->group_id(), rec->acl_tag()});
        !s) {
      return s;
    }
    row.bind(item.target, RuntimeValue::edge(t->uuid, std::move(fresh)));
  }
  return {};
}

ExecResult<void> add_labels(const std::string& var, const std::vector<std::string>& names, Row& row,
                            ExecContext& ctx, WriteRun& run) {
  auto t = target_elem(row, var);
  if (!t) return exec_fail(std::move(t.error()));
  if (t->kind == ElemKind::Edge) {
    return exec_fail(ExecError::type("cannot set labels on a relationship"));
  }
  if (auto c = check_label_names(names); !c) return c;
  auto rec = load_node(ctx, t->uuid);
  if (!rec) return exec_fail(std::move(rec.error()));
  // Labels only: the group and tag staging compares with stay as loaded.
  if (auto l = add_node_labels(*rec, names, ctx, run); !l) return l;
  if (auto s = stage_loaded_node(ctx, t->uuid, *rec, StagingPrior{rec->group_id(), rec->acl_tag()});
      !s) {
    return s;
  }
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

}  // namespace

ExecResult<Row> exec_set(const std::vector<cypher::SetItem>& items, Row row, ExecContext& ctx,
                         WriteRun& run) {
  Row out = std::move(row);
  for (const auto& item : items) {
    ExecResult<void> r = std::visit(
        [&](const auto& x) -> ExecResult<void> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, cypher::SetItem::AssignProp>) {
            return assign_prop(x, out, ctx, !run.set_row_unread || &item != &items.back());
          } else if constexpr (std::is_same_v<T, cypher::SetItem::AssignProps>) {
            return assign_props(x, out, ctx);
          } else if constexpr (std::is_same_v<T, cypher::SetItem::AddLabels>) {
            return add_labels(x.target, x.labels, out, ctx, run);
          } else {
            auto names = dynamic_labels(x.param_expr, out, ctx);
            if (!names) return exec_fail(std::move(names.error()));
            return add_labels(x.target, *names, out, ctx, run);
          }
        },
        item.v);
    if (!r) return exec_fail(std::move(r.error()));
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
  const bool is_node = bound->if_node() != nullptr;
  bool exists = false;
  if (is_node) {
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
