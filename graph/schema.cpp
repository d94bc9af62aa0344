#include "graph/schema.h"

#include <algorithm>
#include <limits>

#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/records_graph.h"
#include "storage/keys.h"

namespace kelvarin::graph {

namespace {

std::optional<std::string_view> name_of(const NameIds& builtin,
                                        const std::map<uint32_t, std::string>* custom,
                                        uint32_t id) {
  for (const auto& [name, v] : builtin) {
    if (v == id) return std::string_view(name);
  }
  if (custom == nullptr) return std::nullopt;
  if (auto it = custom->find(id); it != custom->end()) return std::string_view(it->second);
  return std::nullopt;
}

uint32_t largest_id(const NameIds& names) {
  uint32_t max = 0;
  for (const auto& [name, id] : names) max = std::max(max, id);
  return max;
}

// Each id's first name in name order.
std::map<uint32_t, std::string> names_by_id(const NameIds& names) {
  std::map<uint32_t, std::string> out;
  for (const auto& [name, id] : names) out.emplace(id, name);
  return out;
}

// Up to this many names are compared one by one, which builds no string for the lookup (the
// built-in maps, and the custom names of most shards).
constexpr size_t kScanNames = 16;

std::optional<uint32_t> id_of(const NameIds& builtin, const NameIds& custom,
                              std::string_view name) {
  for (const auto* m : {&builtin, &custom}) {
    if (m->size() <= kScanNames) {
      for (const auto& [n, id] : *m) {
        if (n == name) return id;
      }
    } else if (auto it = m->find(std::string(name)); it != m->end()) {
      return it->second;
    }
  }
  return std::nullopt;
}

// The stored map's bytes, or nothing when the row is absent.
GraphResult<std::optional<std::string>> read_stored_bytes(tulmdb::Txn& txn,
                                                          const storage::Store& store,
                                                          uint32_t shard) {
  auto v = txn.get(store.cf(storage::Cf::s_meta),
                   storage::keys::meta_key(shard, schema::kSchemaMetaTag));
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return graph_fail(GraphError::tulm(std::move(v.error())));
  }
  return std::optional<std::string>(std::move(*v));
}

GraphResult<v1::SchemaMap> decode_stored(std::string_view bytes) {
  v1::SchemaMap m;
  if (auto r = proto::decode_canonical(bytes, &m); !r) {
    return graph_fail(GraphError::decode(std::move(r.error())));
  }
  return m;
}

// The stored map, or an empty one when the row is absent.
GraphResult<std::optional<v1::SchemaMap>> read_stored(tulmdb::Txn& txn, const storage::Store& store,
                                                      uint32_t shard) {
  auto bytes = read_stored_bytes(txn, store, shard);
  if (!bytes) return graph_fail(std::move(bytes.error()));
  if (!*bytes) return std::nullopt;
  auto m = decode_stored(**bytes);
  if (!m) return graph_fail(std::move(m.error()));
  return std::optional<v1::SchemaMap>(std::move(*m));
}

// The registry of the last stored bytes this thread decoded (a row that decoded with an error is
// never kept).
struct LastDecoded {
  std::string bytes;
  std::optional<SchemaRegistry> registry;
};

LastDecoded& last_decoded() {
  static thread_local LastDecoded last;
  return last;
}

// The registry this thread last loaded for a transaction at a fixed snapshot, and where: the
// database (by its shared state's owner, so one opened later at the same address is never taken
// for it), the shard and the snapshot.
struct LastAtSnapshot {
  std::weak_ptr<tulmdb::DbInner> db;
  uint32_t shard = 0;
  uint64_t snapshot = 0;
  std::optional<SchemaRegistry> registry;
};

LastAtSnapshot& last_at_snapshot() {
  static thread_local LastAtSnapshot last;
  return last;
}

// Custom ids live between the built-in ids and the largest id that index keys hold (two bytes).
constexpr uint32_t kFirstCustomId = 6;
constexpr uint32_t kLastCustomId = 65'535;

GraphStatus refuse_assignments(const char* text) {
  return graph_fail(GraphError::invalid_batch(text));
}

// A batch's assignments, checked against the names they join (`stored`: the names before the
// batch; `merged`: the stored names with the batch's already set). Each id must name one thing
// for good: a wrapped, built-in or too-wide id, an empty name or an id that another name of the
// namespace holds would make records read back under the wrong name or none. A stored name's id
// stays taken even when the batch moves that name on, since records written with it remain.
// Only the batch and the stored names are read, so every replica refuses the same batches.
GraphStatus check_assignments(const NameIds& batch, const NameIds& stored, const NameIds& merged,
                              const char* repeated) {
  for (const auto& [name, id] : batch) {
    if (name.empty()) return refuse_assignments("interned name is empty");
    if (id < kFirstCustomId || id > kLastCustomId) {
      return refuse_assignments("interned id outside the custom range");
    }
  }
  std::map<uint32_t, uint32_t> names_per_id;
  for (const auto& [name, id] : merged) ++names_per_id[id];
  std::map<uint32_t, std::string_view> stored_by_id;
  for (const auto& [name, id] : stored) stored_by_id.emplace(id, name);
  for (const auto& [name, id] : batch) {
    if (names_per_id[id] > 1) return refuse_assignments(repeated);
    auto held = stored_by_id.find(id);
    if (held != stored_by_id.end() && held->second != name) return refuse_assignments(repeated);
  }
  return {};
}

bool same_db(const std::weak_ptr<tulmdb::DbInner>& a, const std::shared_ptr<tulmdb::DbInner>& b) {
  return !a.owner_before(b) && !b.owner_before(a);
}

}  // namespace

const NameIds& SchemaRegistry::builtin_labels() {
  static const auto* names =
      new NameIds{{"Entity", 1}, {"Episodic", 2}, {"Community", 3}, {"Saga", 4}, {"Review", 5}};
  return *names;
}

const NameIds& SchemaRegistry::builtin_etypes() {
  static const auto* names = new NameIds{{"RELATES_TO", 1},
                                         {"MENTIONS", 2},
                                         {"HAS_MEMBER", 3},
                                         {"HAS_EPISODE", 4},
                                         {"NEXT_EPISODE", 5}};
  return *names;
}

const NameIds& SchemaRegistry::no_names() {
  static const auto* names = new NameIds;
  return *names;
}

SchemaRegistry::Custom::Custom(NameIds l, NameIds e)
    : labels(std::move(l)),
      etypes(std::move(e)),
      max_id(std::max(largest_id(labels), largest_id(etypes))),
      label_names(names_by_id(labels)),
      etype_names(names_by_id(etypes)) {}

SchemaRegistry SchemaRegistry::seeded() { return SchemaRegistry(); }

SchemaRegistry::Custom& SchemaRegistry::custom_mut() {
  // Names no other registry holds are changed in place (every one is created non-const, and
  // only copies of this registry could share them). Others may hold shared names: this
  // registry takes a copy of its own first.
  if (custom_ && custom_.use_count() == 1) return const_cast<Custom&>(*custom_);
  auto own = custom_ ? std::make_shared<Custom>(*custom_) : std::make_shared<Custom>();
  Custom& out = *own;
  custom_ = std::move(own);
  return out;
}

GraphResult<SchemaRegistry> SchemaRegistry::load(tulmdb::Txn& txn, const storage::Store& store,
                                                 uint32_t shard) {
  auto bytes = read_stored_bytes(txn, store, shard);
  if (!bytes) return graph_fail(std::move(bytes.error()));
  if (!*bytes) return seeded();
  LastDecoded& last = last_decoded();
  if (last.registry && last.bytes == **bytes) return *last.registry;
  auto stored = decode_stored(**bytes);
  if (!stored) return graph_fail(std::move(stored.error()));
  SchemaRegistry r = from_schema_map(*stored);
  last.bytes = std::move(**bytes);
  last.registry = r;
  return r;
}

GraphResult<SchemaRegistry> SchemaRegistry::load_at_snapshot(tulmdb::Txn& txn,
                                                             const storage::Store& store,
                                                             uint32_t shard) {
  if (txn.isolation() < tulmdb::Isolation::RepeatableRead) return load(txn, store, shard);
  const auto& db = store.database().inner();
  LastAtSnapshot& last = last_at_snapshot();
  if (last.registry && last.shard == shard && last.snapshot == txn.snapshot() &&
      same_db(last.db, db)) {
    return *last.registry;
  }
  auto r = load(txn, store, shard);
  if (!r) return r;
  last.db = db;
  last.shard = shard;
  last.snapshot = txn.snapshot();
  last.registry = *r;
  return r;
}

SchemaRegistry SchemaRegistry::from_schema_map(const v1::SchemaMap& stored) {
  SchemaRegistry r = seeded();
  auto [labels, etypes] = schema::migrate_stored(stored);
  if (labels.empty() && etypes.empty()) return r;
  r.custom_ = std::make_shared<Custom>(Custom{std::move(labels), std::move(etypes)});
  return r;
}

void SchemaRegistry::to_schema_map(v1::SchemaMap* out) const {
  out->Clear();
  for (const auto& [name, id] : custom_labels()) (*out->mutable_labels())[name] = id;
  for (const auto& [name, id] : custom_etypes()) (*out->mutable_etypes())[name] = id;
}

std::pair<uint32_t, bool> SchemaRegistry::intern(bool label, std::string_view name) {
  const NameIds& builtin = label ? builtin_labels() : builtin_etypes();
  if (auto id = id_of(builtin, label ? custom_labels() : custom_etypes(), name)) {
    return {*id, false};
  }
  const uint32_t id = next_custom_id();
  Custom& custom = custom_mut();
  (label ? custom.labels : custom.etypes).emplace(std::string(name), id);
  custom.max_id = std::max(custom.max_id, id);
  (label ? custom.label_names : custom.etype_names).emplace(id, std::string(name));
  return {id, true};
}

std::pair<uint32_t, bool> SchemaRegistry::intern_label(std::string_view name) {
  return intern(true, name);
}

std::pair<uint32_t, bool> SchemaRegistry::intern_etype(std::string_view name) {
  return intern(false, name);
}

uint32_t SchemaRegistry::next_custom_id() const {
  uint32_t max = std::max(largest_id(builtin_labels()), largest_id(builtin_etypes()));
  if (custom_) max = std::max(max, custom_->max_id);
  // Saturates: a wrapped 0 would fall in the built-in range and go to every new name after it,
  // while the top id stays above the 16-bit range, so a batch that uses it is refused.
  return max == std::numeric_limits<uint32_t>::max() ? max : max + 1;
}

std::optional<uint32_t> SchemaRegistry::label_id(std::string_view name) const {
  return id_of(builtin_labels(), custom_labels(), name);
}
std::optional<uint32_t> SchemaRegistry::etype_id(std::string_view name) const {
  return id_of(builtin_etypes(), custom_etypes(), name);
}
std::optional<std::string_view> SchemaRegistry::label_name(uint32_t id) const {
  return name_of(builtin_labels(), custom_ ? &custom_->label_names : nullptr, id);
}
std::optional<std::string_view> SchemaRegistry::etype_name(uint32_t id) const {
  return name_of(builtin_etypes(), custom_ ? &custom_->etype_names : nullptr, id);
}

namespace {

// The stored names with the batch's assignments set, once both namespaces pass
// `check_assignments`.
GraphResult<std::pair<NameIds, NameIds>> merged_assignments(tulmdb::Txn& txn,
                                                            const storage::Store& store,
                                                            uint32_t shard, const NameIds& labels,
                                                            const NameIds& etypes) {
  auto stored = read_stored(txn, store, shard);
  if (!stored) return graph_fail(std::move(stored.error()));
  const auto [stored_labels, stored_etypes] =
      schema::migrate_stored(*stored ? **stored : v1::SchemaMap());
  NameIds l = stored_labels;
  NameIds e = stored_etypes;
  for (const auto& [name, id] : labels) l[name] = id;
  for (const auto& [name, id] : etypes) e[name] = id;
  if (auto c = check_assignments(labels, stored_labels, l, "interned id names two labels"); !c) {
    return graph_fail(std::move(c.error()));
  }
  if (auto c = check_assignments(etypes, stored_etypes, e, "interned id names two edge types");
      !c) {
    return graph_fail(std::move(c.error()));
  }
  return std::pair<NameIds, NameIds>(std::move(l), std::move(e));
}

}  // namespace

GraphStatus SchemaRegistry::check_interned(tulmdb::Txn& txn, const storage::Store& store,
                                           uint32_t shard, const NameIds& labels,
                                           const NameIds& etypes) {
  if (labels.empty() && etypes.empty()) return {};
  auto merged = merged_assignments(txn, store, shard, labels, etypes);
  if (!merged) return graph_fail(std::move(merged.error()));
  return {};
}

GraphStatus SchemaRegistry::persist_interned(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const NameIds& labels,
                                             const NameIds& etypes) {
  if (labels.empty() && etypes.empty()) return {};
  auto merged = merged_assignments(txn, store, shard, labels, etypes);
  if (!merged) return graph_fail(std::move(merged.error()));
  const auto& [l, e] = *merged;
  v1::SchemaMap out;
  for (const auto& [name, id] : l) (*out.mutable_labels())[name] = id;
  for (const auto& [name, id] : e) (*out.mutable_etypes())[name] = id;
  if (auto r = txn.put(store.cf(storage::Cf::s_meta),
                       storage::keys::meta_key(shard, schema::kSchemaMetaTag),
                       proto::encode_canonical(out));
      !r) {
    return graph_fail(GraphError::tulm(std::move(r.error())));
  }
  return {};
}

namespace schema {

std::pair<NameIds, NameIds> migrate_stored(const v1::SchemaMap& stored) {
  auto a = proto::load_schema_map(stored);
  return {std::move(a.labels), std::move(a.etypes)};
}

}  // namespace schema

}  // namespace kelvarin::graph
