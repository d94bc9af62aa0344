// CREATE, and the staging machinery every write clause shares: property mapping, label and
// edge-type interning, the ACL and Pack rules of staging, and destination routing of edges.
#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>

#include "common/error.h"
#include "exec/eval.h"
#include "exec/overlay.h"
#include "exec/write_steps.h"
#include "graph/read.h"
#include "proto/canonical.h"
#include "proto/value_convert.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {

namespace {

std::string tag_bytes(const types::AclTag& tag) {
  const auto b = tag.to_bytes();
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

std::optional<types::AclTag> decode_tag(std::string_view bytes) {
  if (bytes.size() != types::AclTag::kEncodedSize) return std::nullopt;
  auto t = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
      reinterpret_cast<const uint8_t*>(bytes.data()), types::AclTag::kEncodedSize));
  if (!t) return std::nullopt;
  return *t;
}

ExecResult<std::string> want_string(const Value& v) {
  if (const std::string* s = v.if_string()) return *s;
  return exec_fail(ExecError::type("expected a string, got " + v.display()));
}

// The same from a value the caller gives up: its text moves out.
ExecResult<std::string> want_string(Value&& v) {
  if (std::string* s = v.if_string()) return std::move(*s);
  return want_string(std::as_const(v));
}

ExecResult<int64_t> want_time(const Value& v) {
  if (const int64_t* i = v.if_int()) return *i;
  if (const auto* t = v.if_timestamp()) return t->micros;
  return exec_fail(ExecError::type("expected a timestamp or integer, got " + v.display()));
}

// "uuid" may only restate the element's own identity: a record staged under one uuid and
// carrying another would be stored under a key that disagrees with its content.
ExecResult<void> same_uuid(const std::string& own, const Value& v) {
  auto u = value_to_uuid16(RuntimeValue::scalar(v));
  if (!u) return exec_fail(std::move(u.error()));
  if (own.size() == types::Uuid16::kSize && uuid_bytes(*u) == own) return {};
  return exec_fail(ExecError::type("SET cannot change the uuid of a node or relationship"));
}

// A pattern property value: scalars and lists of them, never an element.
ExecResult<Value> property_value(const cypher::Expr& e, const Row& row, ExecContext& ctx) {
  auto v = eval(e, row, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  // A scalar converts to itself: the evaluated one moves out instead of being copied.
  if (Value* scalar = v->if_scalar()) return std::move(*scalar);
  auto plain = v->to_value();
  if (!plain) return exec_fail(ExecError::type("pattern property must be a scalar"));
  return std::move(*plain);
}

template <typename V>
ExecResult<void> set_property(v1::NodeRecord& r, std::string_view name, V&& v);
template <typename V>
ExecResult<void> set_property(v1::EdgeRecord& r, std::string_view name, V&& v);

// The entry `r.key` names when `r` is a map the row binds and the entry is a plain scalar, read
// where the row holds it. Evaluating the expression gives a copy of that same value, taken through
// a runtime value first; a bulk create (UNWIND $rows AS r CREATE ...) reads every property so.
const Value* bound_map_scalar(const cypher::Expr& e, const Row& row) {
  const auto* p = e.as<cypher::Expr::Property>();
  if (p == nullptr) return nullptr;
  const auto* ident = p->base->as<cypher::Expr::Ident>();
  if (ident == nullptr) return nullptr;
  const RuntimeValue* bound = row.get(ident->name);
  const Value* base = bound != nullptr ? bound->if_scalar() : nullptr;
  if (base == nullptr || !base->is_map()) return nullptr;
  const auto it = base->as_map().find(p->key);
  if (it == base->as_map().end()) return nullptr;
  const Value& v = it->second;
  const bool plain = v.is_string() || v.is_int() || v.is_float() || v.is_bool() || v.is_timestamp();
  return plain ? &v : nullptr;
}

// The value a literal other than null evaluates to, built straight from it: the same scalar
// `property_value` gives, without the evaluation's runtime value around it. A constant property
// of a bulk create (group_id: 'g') is read so for every row.
std::optional<Value> literal_scalar(const cypher::Expr& e) {
  const auto* lit = e.as<cypher::Expr::Literal>();
  if (lit == nullptr || std::holds_alternative<cypher::LitNull>(lit->value)) return std::nullopt;
  return std::visit(
      [](const auto& l) -> std::optional<Value> {
        if constexpr (std::is_same_v<std::decay_t<decltype(l)>, cypher::LitNull>) {
          return std::nullopt;
        } else {
          return Value(l);
        }
      },
      lit->value);
}

template <typename Record>
ExecResult<void> apply_props(const std::optional<cypher::Expr>& props, const Row& row,
                             ExecContext& ctx, Record& record) {
  if (!props) return {};
  const auto* map = props->as<cypher::Expr::Map>();
  if (map == nullptr) return {};
  for (const auto& [key, expr] : map->entries) {
    if (key == "uuid") continue;
    if (auto r = refuse_vector_property("a pattern", key); !r) return r;
    if (const Value* in_row = bound_map_scalar(expr, row)) {
      if (auto r = set_property(record, key, *in_row); !r) return r;
      continue;
    }
    if (auto literal = literal_scalar(expr)) {
      if (auto r = set_property(record, key, std::move(*literal)); !r) return r;
      continue;
    }
    auto v = property_value(expr, row, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    if (auto r = set_property(record, key, std::move(*v)); !r) return r;
  }
  return {};
}

// The tag a staged record carries: the one the element already has while its group stays the
// same (content and other tags survive a SET), else the Group tag of its group id.
template <typename Record>
std::string staged_tag(const Record& record, const StagingPrior* prior) {
  if (prior != nullptr && prior->group_id == record.group_id() && decode_tag(prior->acl_tag)) {
    return std::string(prior->acl_tag);
  }
  return tag_bytes(types::AclTag::group_for(record.group_id()));
}

ExecError out_of_scope(std::string_view what, const types::Uuid16& uuid) {
  return ExecError::unsupported(
      fmt::format("{} {} is outside the caller's access scope", what, uuid_to_string(uuid)));
}

// The Pack and scope checks shared by nodes and edges. `prior` is the element as the script sees
// it; `stored_tag` the tag of the stored record whatever the scope (none when nothing is stored).
template <typename Record>
ExecResult<void> check_staging(const ExecContext& ctx, std::string_view what,
                               const types::Uuid16& uuid, const Record& record,
                               const StagingPrior* prior,
                               const std::optional<std::string>& stored_tag) {
  if (is_pack_tag(record.acl_tag())) return exec_fail(ExecError::pack_immutable());
  if (prior != nullptr && is_pack_tag(prior->acl_tag)) {
    return exec_fail(ExecError::pack_immutable());
  }
  if (prior == nullptr && stored_tag && !ctx.scope().admits(*stored_tag)) {
    // A stored element the caller cannot see: never replaced behind the caller's back.
    if (is_pack_tag(*stored_tag)) return exec_fail(ExecError::pack_immutable());
    if (ctx.scope().kind == AclScope::Kind::Tags) return exec_fail(out_of_scope(what, uuid));
  }
  return {};
}

}  // namespace

std::string uuid_bytes(const types::Uuid16& uuid) {
  return {reinterpret_cast<const char*>(uuid.bytes().data()), types::Uuid16::kSize};
}

ExecError missing_target(const ExecContext& ctx, ElementKind kind, const types::Uuid16& uuid,
                         std::string_view what) {
  // Touched by the chunk itself (deleted there): gone for the chunk, whatever the script holds.
  const Overlay* here = ctx.overlay();
  const bool touched = here != nullptr && (kind == ElementKind::Node ? here->node(uuid) != nullptr
                                                                     : here->edge(uuid) != nullptr);
  bool pending = false;
  if (const Overlay* aside = ctx.set_aside_overlay(); aside != nullptr && !touched) {
    if (kind == ElementKind::Node) {
      const auto* s = aside->node(uuid);
      pending = s != nullptr && std::holds_alternative<v1::NodeRecord>(*s);
    } else {
      const auto* s = aside->edge(uuid);
      pending = s != nullptr && std::holds_alternative<v1::EdgeRecord>(*s);
    }
  }
  if (!pending) return ExecError::type(fmt::format("{} no longer exists", what));
  return ExecError::type(fmt::format(
      "{} is not committed yet: a chunk of CALL {{ ... }} IN TRANSACTIONS sees only committed "
      "state, not what this script wrote before it; commit the {} first, in an earlier script or "
      "an earlier CALL {{ ... }} IN TRANSACTIONS",
      what, kind == ElementKind::Node ? "node" : "relationship"));
}

bool is_pack_tag(std::string_view acl_tag) {
  auto t = decode_tag(acl_tag);
  return t && t->kind() == types::AclTag::Kind::Pack;
}

namespace {

// A committed batch is decoded with the codec's nesting budget, and an attribute's PValue sits
// below the effect, its record and the attribute's map entry. A value whose PValue tree enters
// more sub-messages than the rest of the budget would be committed to the log and then refused by
// every replica's apply, so staging refuses it instead.
constexpr int kAttributeValueBudget = proto::kDecodeRecursionBudget - 3;

// Whether v's PValue tree fits in `budget` nested sub-messages, its own PValue included: a list
// level costs its PList and each item's PValue, a map level its PMap and, per entry, the entry and
// its PValue. Stops as soon as the budget is spent, so a deep value costs no deep recursion.
bool fits_nesting(const Value& v, int budget) {
  if (--budget < 0) return false;
  if (const auto* list = v.if_list()) {
    if (list->empty()) return budget >= 1;
    for (const auto& item : *list) {
      if (!fits_nesting(item, budget - 1)) return false;
    }
  } else if (const auto* map = v.if_map()) {
    if (map->empty()) return budget >= 1;
    for (const auto& [key, item] : *map) {
      if (!fits_nesting(item, budget - 2)) return false;
    }
  }
  return true;
}

ExecResult<void> check_attribute_nesting(std::string_view name, const Value& v) {
  if (fits_nesting(v, kAttributeValueBudget)) return {};
  return exec_fail(ExecError::type(
      fmt::format("property {} nests lists and maps too deeply to be stored", name)));
}

// `set_node_property` and `set_edge_property` for a value held (`const Value&`) or given up
// (`Value&&`, whose text then moves into the record).
template <typename V>
ExecResult<void> set_property(v1::NodeRecord& r, std::string_view name, V&& v) {
  if (name == "uuid") return same_uuid(r.uuid(), v);
  if (name == "name" || name == "summary" || name == "group_id") {
    auto s = want_string(std::forward<V>(v));
    if (!s) return exec_fail(std::move(s.error()));
    if (name == "name") {
      r.set_name(std::move(*s));
    } else if (name == "summary") {
      r.set_summary(std::move(*s));
    } else {
      r.set_group_id(std::move(*s));
    }
    return {};
  }
  if (name == "created_at" || name == "created_at_us") {
    auto t = want_time(v);
    if (!t) return exec_fail(std::move(t.error()));
    r.set_created_at_us(*t);
    return {};
  }
  if (auto c = check_attribute_nesting(name, v); !c) return c;
  (*r.mutable_attributes())[std::string(name)] = proto::pvalue_from(v);
  return {};
}

template <typename V>
ExecResult<void> set_property(v1::EdgeRecord& r, std::string_view name, V&& v) {
  if (name == "uuid") return same_uuid(r.edge_uuid(), v);
  // Reading "episodes" gives the record's list of episodes, never an attribute: what a write
  // stored under that name could not be read back.
  if (name == "episodes") {
    return exec_fail(ExecError::type("a write cannot set the episodes of a relationship"));
  }
  if (name == "name" || name == "fact" || name == "group_id") {
    auto s = want_string(std::forward<V>(v));
    if (!s) return exec_fail(std::move(s.error()));
    if (name == "name") {
      r.set_name(std::move(*s));
    } else if (name == "fact") {
      r.set_fact(std::move(*s));
    } else {
      r.set_group_id(std::move(*s));
    }
    return {};
  }
  if (name == "created_at" || name == "t_created_us" || name == "valid_at" ||
      name == "invalid_at" || name == "expired_at") {
    auto t = want_time(v);
    if (!t) return exec_fail(std::move(t.error()));
    if (name == "valid_at") {
      r.set_t_valid_us(*t);
    } else if (name == "invalid_at") {
      r.set_t_invalid_us(*t);
    } else if (name == "expired_at") {
      r.set_t_expired_us(*t);
    } else {
      r.set_t_created_us(*t);
    }
    return {};
  }
  if (auto c = check_attribute_nesting(name, v); !c) return c;
  (*r.mutable_attributes())[std::string(name)] = proto::pvalue_from(v);
  return {};
}

}  // namespace

ExecResult<void> set_node_property(v1::NodeRecord& r, std::string_view name, const Value& v) {
  return set_property(r, name, v);
}

ExecResult<void> set_edge_property(v1::EdgeRecord& r, std::string_view name, const Value& v) {
  return set_property(r, name, v);
}

ExecResult<void> apply_pattern_props(const std::optional<cypher::Expr>& props, const Row& row,
                                     ExecContext& ctx, v1::NodeRecord& record) {
  return apply_props(props, row, ctx, record);
}
ExecResult<void> apply_pattern_props(const std::optional<cypher::Expr>& props, const Row& row,
                                     ExecContext& ctx, v1::EdgeRecord& record) {
  return apply_props(props, row, ctx, record);
}

ExecResult<std::optional<types::Uuid16>> pattern_uuid(const std::optional<cypher::Expr>& props,
                                                      const Row& row, ExecContext& ctx) {
  if (!props) return std::optional<types::Uuid16>();
  const auto* map = props->as<cypher::Expr::Map>();
  if (map == nullptr) return std::optional<types::Uuid16>();
  for (const auto& [key, expr] : map->entries) {
    if (key != "uuid") continue;
    if (const Value* in_row = bound_map_scalar(expr, row)) {
      // A text is parsed where the row holds it; another scalar fails as its evaluation would.
      auto u = in_row->is_string() ? text_to_uuid16(in_row->as_string())
                                   : value_to_uuid16(RuntimeValue::scalar(*in_row));
      if (!u) return exec_fail(std::move(u.error()));
      return std::optional<types::Uuid16>(*u);
    }
    auto v = eval(expr, row, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    auto u = value_to_uuid16(*v);
    if (!u) return exec_fail(std::move(u.error()));
    return std::optional<types::Uuid16>(*u);
  }
  return std::optional<types::Uuid16>();
}

ExecResult<void> check_label_names(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    if (name.empty()) return exec_fail(ExecError::type("label name must not be empty"));
  }
  return {};
}

ExecResult<void> refuse_vector_property(std::string_view clause, std::string_view key) {
  if (key == "name_embedding" || key == "fact_embedding" || key == "review_embedding") {
    return exec_fail(
        ExecError::type(fmt::format("{} cannot write the vector property {}", clause, key)));
  }
  return {};
}

ExecResult<void> add_node_labels(v1::NodeRecord& record, const std::vector<std::string>& names,
                                 ExecContext& ctx, WriteRun& run) {
  if (names.size() <= 1) {
    if (auto c = check_label_names(names); !c) return c;
    for (const auto& name : names) {
      auto [id, is_new] = ctx.registry_mut().intern_label(name);
      if (is_new) run.interned_labels.emplace(name, id);
      if (std::find(record.labels().begin(), record.labels().end(), id) == record.labels().end()) {
        record.add_labels(id);
      }
    }
    return {};
  }
  // The labels held, looked up by hash: a search of the record's list for every name would cost
  // time quadratic in a long label list.
  std::unordered_set<uint32_t> held(record.labels().begin(), record.labels().end());
  return add_node_labels(record, names, ctx, run, held);
}

ExecResult<void> add_node_labels(v1::NodeRecord& record, const std::vector<std::string>& names,
                                 ExecContext& ctx, WriteRun& run,
                                 std::unordered_set<uint32_t>& held) {
  if (auto c = check_label_names(names); !c) return c;
  for (const auto& name : names) {
    auto [id, is_new] = ctx.registry_mut().intern_label(name);
    if (is_new) run.interned_labels.emplace(name, id);
    if (held.insert(id).second) record.add_labels(id);
  }
  return {};
}

ExecResult<uint32_t> intern_etype(ExecContext& ctx, WriteRun& run, std::string_view name) {
  if (name.empty()) return exec_fail(ExecError::type("relationship type must not be empty"));
  auto [id, is_new] = ctx.registry_mut().intern_etype(name);
  if (is_new) run.interned_etypes.emplace(std::string(name), id);
  return id;
}

namespace {

// What staging stamps on a relationship with a router: the owner shard of its destination's group
// (its own group when the destination has none or is not stored) and the routing epoch.
struct DestinationStamp {
  uint32_t shard;
  uint64_t epoch;
};
ExecResult<std::optional<DestinationStamp>> destination_stamp(ExecContext& ctx,
                                                              const v1::EdgeRecord& record) {
  const ShardRouter* router = ctx.router();
  if (router == nullptr) return std::optional<DestinationStamp>();
  if (record.dst().size() != types::Uuid16::kSize) {
    return exec_fail(ExecError::invalid_uuid("edge dst is not 16 bytes"));
  }
  types::Uuid16::Bytes b;
  std::copy(record.dst().begin(), record.dst().end(), b.begin());
  // The destination's group alone, read where the overlay holds it or decoded alone from the
  // store: every relationship created to one hub would otherwise copy the hub's whole record.
  // Read whatever the caller's scope: a relationship the caller may change keeps the shard of
  // a destination it cannot see.
  const types::Uuid16 dst(b);
  const Overlay::NodeState* state = ctx.overlay() != nullptr ? ctx.overlay()->node(dst) : nullptr;
  std::optional<std::string> dst_group;
  if (state != nullptr) {
    if (const auto* put = std::get_if<v1::NodeRecord>(state)) dst_group = put->group_id();
  } else {
    graph::NodeFields fields = graph::NodeFields::only_fixed();
    fields.group_id = true;
    auto found = graph::read::get_node(ctx.txn(), ctx.store(), ctx.shard(), dst, fields);
    if (!found) return exec_fail(ExecError::graph(std::move(found.error())));
    if (*found) dst_group = std::move(*(*found)->mutable_group_id());
  }
  const std::string& group =
      (dst_group && !dst_group->empty()) ? *dst_group : record.group_id();
  return std::optional<DestinationStamp>(
      DestinationStamp{router->owner_shard(group), router->routing_epoch()});
}

ExecResult<void> put_staged_node(ExecContext& ctx, const types::Uuid16& uuid,
                                 v1::NodeRecord&& record, const StagingPrior* prior,
                                 const std::optional<std::string>& stored_tag) {
  if (auto c = check_staging(ctx, "node", uuid, record, prior, stored_tag); !c) return c;
  record.set_acl_tag(staged_tag(record, prior));
  if (ctx.scope().kind == AclScope::Kind::Tags && !ctx.scope().admits(record.acl_tag())) {
    return exec_fail(out_of_scope("node", uuid));
  }
  ctx.overlay()->put_node(uuid, std::move(record));
  return {};
}

ExecResult<void> put_staged_edge(ExecContext& ctx, const types::Uuid16& uuid,
                                 v1::EdgeRecord&& record, const StagingPrior* prior,
                                 const std::optional<std::string>& stored_tag) {
  if (auto c = check_staging(ctx, "relationship", uuid, record, prior, stored_tag); !c) return c;
  record.set_acl_tag(staged_tag(record, prior));
  if (ctx.scope().kind == AclScope::Kind::Tags && !ctx.scope().admits(record.acl_tag())) {
    return exec_fail(out_of_scope("relationship", uuid));
  }
  auto stamp = destination_stamp(ctx, record);
  if (!stamp) return exec_fail(std::move(stamp.error()));
  if (*stamp) {
    record.set_dst_shard((*stamp)->shard);
    record.set_routing_epoch((*stamp)->epoch);
  }
  ctx.overlay()->put_edge(uuid, std::move(record));
  return {};
}

}  // namespace

bool stages_in_place(const ExecContext& ctx, ElementKind kind, const types::Uuid16& uuid) {
  const Overlay* o = ctx.overlay();
  if (o == nullptr) return false;
  const std::string* tag = nullptr;
  if (kind == ElementKind::Node) {
    const auto* state = o->node(uuid);
    const auto* put = state != nullptr ? std::get_if<v1::NodeRecord>(state) : nullptr;
    if (put != nullptr) tag = &put->acl_tag();
  } else {
    const auto* state = o->edge(uuid);
    const auto* put = state != nullptr ? std::get_if<v1::EdgeRecord>(state) : nullptr;
    if (put != nullptr) tag = &put->acl_tag();
  }
  // Staged again with its group unchanged, the record keeps a tag that decodes (one that does not
  // is replaced by its group's); a Pack tag and a tag the caller's scope does not admit are
  // refused.
  if (tag == nullptr || !decode_tag(*tag) || is_pack_tag(*tag)) return false;
  return ctx.scope().kind != AclScope::Kind::Tags || ctx.scope().admits(*tag);
}

void bind_staged(Row& row, const std::string& var, const types::Uuid16& uuid,
                 const v1::NodeRecord& put, const WriteRun& run) {
  if (!run.bound_records_unread) {
    row.bind(var, RuntimeValue::node(uuid, put));
    return;
  }
  const RuntimeValue* bound = row.get(var);
  const NodeValue* n = bound != nullptr ? bound->if_node() : nullptr;
  if (n != nullptr && n->uuid == uuid && n->record().acl_tag() == put.acl_tag()) return;
  v1::NodeRecord identity;
  identity.set_uuid(put.uuid());
  identity.set_group_id(put.group_id());
  identity.set_acl_tag(put.acl_tag());
  row.bind(var, RuntimeValue::node(uuid, std::move(identity)));
}

void bind_staged(Row& row, const std::string& var, const types::Uuid16& uuid,
                 const v1::EdgeRecord& put, const WriteRun& run) {
  if (!run.bound_records_unread) {
    row.bind(var, RuntimeValue::edge(uuid, put));
    return;
  }
  const RuntimeValue* bound = row.get(var);
  const EdgeValue* e = bound != nullptr ? bound->if_edge() : nullptr;
  if (e != nullptr && e->uuid == uuid && e->record().acl_tag() == put.acl_tag()) return;
  v1::EdgeRecord identity;
  identity.set_edge_uuid(put.edge_uuid());
  identity.set_src(put.src());
  identity.set_dst(put.dst());
  identity.set_etype(put.etype());
  identity.set_group_id(put.group_id());
  identity.set_acl_tag(put.acl_tag());
  row.bind(var, RuntimeValue::edge(uuid, std::move(identity)));
}

ExecResult<void> add_staged_labels(const types::Uuid16& node, const std::vector<std::string>& names,
                                   ExecContext& ctx, WriteRun& run) {
  if (auto c = check_label_names(names); !c) return c;
  for (const auto& name : names) {
    auto [id, is_new] = ctx.registry_mut().intern_label(name);
    if (is_new) run.interned_labels.emplace(name, id);
    ctx.overlay()->add_staged_label(node, id);
  }
  return {};
}

ExecResult<void> restage_node_fields(ExecContext& ctx, const types::Uuid16& uuid,
                                     v1::NodeRecord&& fields) {
  const auto& put = std::get<v1::NodeRecord>(*ctx.overlay()->node(uuid));
  {
    const StagingPrior prior{put.group_id(), put.acl_tag()};
    if (auto c = check_staging(ctx, "node", uuid, fields, &prior, std::nullopt); !c) return c;
    fields.set_acl_tag(staged_tag(fields, &prior));
  }
  if (ctx.scope().kind == AclScope::Kind::Tags && !ctx.scope().admits(fields.acl_tag())) {
    return exec_fail(out_of_scope("node", uuid));
  }
  ctx.overlay()->replace_staged_node_fields(uuid, std::move(fields));
  return {};
}

ExecResult<void> restamp_staged_edge(ExecContext& ctx, const types::Uuid16& edge) {
  if (ctx.router() == nullptr) return {};
  const auto& staged = std::get<v1::EdgeRecord>(*ctx.overlay()->edge(edge));
  auto stamp = destination_stamp(ctx, staged);
  if (!stamp) return exec_fail(std::move(stamp.error()));
  return ctx.overlay()->change_staged_edge(edge, std::nullopt, [&](v1::EdgeRecord& r) {
    r.set_dst_shard((*stamp)->shard);
    r.set_routing_epoch((*stamp)->epoch);
    return ExecResult<void>();
  });
}

ExecResult<void> stage_node(ExecContext& ctx, const types::Uuid16& uuid, v1::NodeRecord&& record) {
  // The element as the script sees it (what `load_node` gives) and the stored record whatever the
  // scope come from one read of the store: a node the overlay has not touched is seen exactly
  // when it is stored and the scope admits its tag.
  const Overlay::NodeState* staged = ctx.overlay()->node(uuid);
  if (staged != nullptr) {
    if (const auto* put = std::get_if<v1::NodeRecord>(staged)) {
      const StagingPrior seen{put->group_id(), put->acl_tag()};
      return put_staged_node(ctx, uuid, std::move(record), &seen, std::nullopt);
    }
    if (std::get<Overlay::DeletedNode>(*staged).detach) {
      if (auto d = delete_detached_edges(ctx, uuid); !d) return d;
    }
  }
  auto raw = graph::read::get_node(ctx.txn(), ctx.store(), ctx.shard(), uuid);
  if (!raw) return exec_fail(ExecError::graph(std::move(raw.error())));
  if (staged == nullptr && *raw && ctx.scope().admits((*raw)->acl_tag())) {
    const StagingPrior seen{(*raw)->group_id(), (*raw)->acl_tag()};
    return put_staged_node(ctx, uuid, std::move(record), &seen, std::nullopt);
  }
  std::optional<std::string> stored_tag;
  if (*raw) stored_tag = (*raw)->acl_tag();
  return put_staged_node(ctx, uuid, std::move(record), nullptr, stored_tag);
}

ExecResult<void> stage_loaded_node(ExecContext& ctx, const types::Uuid16& uuid,
                                   v1::NodeRecord&& record, const StagingPrior& prior) {
  return put_staged_node(ctx, uuid, std::move(record), &prior, std::nullopt);
}

ExecResult<void> stage_edge(ExecContext& ctx, const types::Uuid16& uuid, v1::EdgeRecord&& record) {
  auto prior = ctx.load_edge(uuid);
  if (!prior) return exec_fail(std::move(prior.error()));
  if (*prior) {
    const StagingPrior seen{(*prior)->group_id(), (*prior)->acl_tag()};
    return put_staged_edge(ctx, uuid, std::move(record), &seen, std::nullopt);
  }
  auto raw = graph::read::get_edge(ctx.txn(), ctx.store(), ctx.shard(), uuid);
  if (!raw) return exec_fail(ExecError::graph(std::move(raw.error())));
  std::optional<std::string> stored_tag;
  if (*raw) stored_tag = (*raw)->acl_tag();
  return put_staged_edge(ctx, uuid, std::move(record), nullptr, stored_tag);
}

ExecResult<void> stage_loaded_edge(ExecContext& ctx, const types::Uuid16& uuid,
                                   v1::EdgeRecord&& record, const StagingPrior& prior) {
  return put_staged_edge(ctx, uuid, std::move(record), &prior, std::nullopt);
}

ExecResult<Row> exec_create(const std::vector<cypher::PathPattern>& patterns, Row row,
                            ExecContext& ctx, WriteRun& run, bool row_read_after) {
  Row out = std::move(row);
  for (const auto& pattern : patterns) {
    std::optional<types::Uuid16> prev;
    const cypher::RelPattern* pending = nullptr;
    // The walk a named pattern (p = ...) binds: its nodes and edges as this clause left them.
    PathValue path;
    // Whether anything reads what this pattern's last element binds (the pattern's own path
    // included): a later pattern of the clause may, and the rest of the statement may.
    const bool last_read = row_read_after || &pattern != &patterns.back();
    for (const auto& element : pattern.elements) {
      const bool read = last_read || &element != &pattern.elements.back();
      if (const auto* rel = std::get_if<cypher::RelPattern>(&element)) {
        if (!prev) KV_FATAL("CREATE relationship without a node before it");
        pending = rel;
        continue;
      }
      const auto& np = std::get<cypher::NodePattern>(element);
      types::Uuid16 uuid;
      const RuntimeValue* bound = np.var ? out.get(*np.var) : nullptr;
      if (bound != nullptr) {
        // A variable bound before (by MATCH, MERGE or earlier in this clause) names the existing
        // node, used as it is: linking nodes never rewrites them.
        const NodeValue* n = bound->if_node();
        if (n == nullptr) {
          return exec_fail(ExecError::type(fmt::format(
              "CREATE endpoint '{}' is not a bound node, got {}", *np.var, bound->display())));
        }
        const auto* map = np.props ? np.props->as<cypher::Expr::Map>() : nullptr;
        if (!np.labels.empty() || (np.props && (map == nullptr || !map->entries.empty()))) {
          return exec_fail(ExecError::unsupported(
              fmt::format("CREATE cannot add labels or properties to the bound variable '{}'; "
                          "use SET",
                          *np.var)));
        }
        // Only a named path holds the node's record; otherwise it need only still exist.
        std::optional<v1::NodeRecord> record;
        bool still_there = false;
        if (pattern.name) {
          auto still = ctx.load_node(n->uuid);
          if (!still) return exec_fail(std::move(still.error()));
          still_there = still->has_value();
          record = std::move(*still);
        } else {
          auto still = ctx.node_visible(n->uuid);
          if (!still) return exec_fail(std::move(still.error()));
          still_there = *still;
        }
        if (!still_there) {
          return exec_fail(missing_target(ctx, ElementKind::Node, n->uuid,
                                          fmt::format("CREATE endpoint '{}'", *np.var)));
        }
        uuid = n->uuid;
        if (record) path.nodes.emplace_back(uuid, std::move(*record));
      } else {
        auto u = pattern_uuid(np.props, out, ctx);
        if (!u) return exec_fail(std::move(u.error()));
        if (!*u) {
          return exec_fail(ExecError::unsupported("CREATE node requires a uuid property in M1"));
        }
        uuid = **u;
        v1::NodeRecord record;
        record.set_uuid(uuid_bytes(uuid));
        if (auto l = add_node_labels(record, np.labels, ctx, run); !l) {
          return exec_fail(std::move(l.error()));
        }
        if (auto p = apply_pattern_props(np.props, out, ctx, record); !p) {
          return exec_fail(std::move(p.error()));
        }
        // Unread, the record moves into the overlay uncopied; a relationship ending here may
        // still read the node in its properties.
        if (!read && pending == nullptr) {
          if (auto s = stage_node(ctx, uuid, std::move(record)); !s) {
            return exec_fail(std::move(s.error()));
          }
          run.created_uuids.push_back(uuid_to_string(uuid));
        } else {
          if (auto s = stage_node(ctx, uuid, v1::NodeRecord(record)); !s) {
            return exec_fail(std::move(s.error()));
          }
          run.created_uuids.push_back(uuid_to_string(uuid));
          if (pattern.name) path.nodes.emplace_back(uuid, record);
          if (np.var) out.bind(*np.var, RuntimeValue::node(uuid, std::move(record)));
        }
      }
      if (pending != nullptr) {
        // A relationship is always new: a name the row already binds would be rebound to it
        // behind the clauses after this one, which read the name as the element bound first.
        if (pending->var && out.get(*pending->var) != nullptr) {
          return exec_fail(ExecError::unsupported(fmt::format(
              "CREATE cannot bind the already bound variable '{}' again", *pending->var)));
        }
        auto eu = pattern_uuid(pending->props, out, ctx);
        if (!eu) return exec_fail(std::move(eu.error()));
        if (!*eu) {
          return exec_fail(ExecError::unsupported("CREATE edge requires a uuid property in M1"));
        }
        if (pending->types.empty()) {
          return exec_fail(ExecError::unsupported("CREATE edge requires a relationship type"));
        }
        v1::EdgeRecord edge;
        edge.set_edge_uuid(uuid_bytes(**eu));
        auto etype = intern_etype(ctx, run, pending->types.front());
        if (!etype) return exec_fail(std::move(etype.error()));
        edge.set_etype(*etype);
        // Stored in the direction written: (a)<-[r]-(b) runs from b to a.
        const bool reversed = pending->direction == cypher::Direction::In;
        edge.set_src(uuid_bytes(reversed ? uuid : *prev));
        edge.set_dst(uuid_bytes(reversed ? *prev : uuid));
        if (auto p = apply_pattern_props(pending->props, out, ctx, edge); !p) {
          return exec_fail(std::move(p.error()));
        }
        if (!read) {
          if (auto s = stage_edge(ctx, **eu, std::move(edge)); !s) {
            return exec_fail(std::move(s.error()));
          }
          run.created_uuids.push_back(uuid_to_string(**eu));
        } else {
          if (auto s = stage_edge(ctx, **eu, v1::EdgeRecord(edge)); !s) {
            return exec_fail(std::move(s.error()));
          }
          run.created_uuids.push_back(uuid_to_string(**eu));
          if (pattern.name) path.edges.emplace_back(**eu, edge);
          if (pending->var) out.bind(*pending->var, RuntimeValue::edge(**eu, std::move(edge)));
        }
        pending = nullptr;
      }
      prev = uuid;
    }
    if (pattern.name && last_read) out.bind(*pattern.name, RuntimeValue::path(std::move(path)));
  }
  return out;
}

}  // namespace kelvarin::exec
