#include "graph/schema.h"

#include <algorithm>

#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"
#include "proto/records_graph.h"
#include "storage/keys.h"

namespace kelvarin::graph {

namespace {

std::optional<std::string_view> name_of(const NameIds& builtin, const NameIds& custom,
                                        uint32_t id) {
  for (const auto* m : {&builtin, &custom}) {
    for (const auto& [name, v] : *m) {
      if (v == id) return std::string_view(name);
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> id_of(const NameIds& builtin, const NameIds& custom,
                              std::string_view name) {
  for (const auto* m : {&builtin, &custom}) {
    if (auto it = m->find(std::string(name)); it != m->end()) return it->second;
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

SchemaRegistry SchemaRegistry::seeded() { return SchemaRegistry(); }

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

SchemaRegistry SchemaRegistry::from_schema_map(const v1::SchemaMap& stored) {
  SchemaRegistry r = seeded();
  auto [labels, etypes] = schema::migrate_stored(stored);
  r.custom_labels_ = std::move(labels);
  r.custom_etypes_ = std::move(etypes);
  return r;
}

void SchemaRegistry::to_schema_map(v1::SchemaMap* out) const {
  out->Clear();
  for (const auto& [name, id] : custom_labels_) (*out->mutable_labels())[name] = id;
  for (const auto& [name, id] : custom_etypes_) (*out->mutable_etypes())[name] = id;
}

std::pair<uint32_t, bool> SchemaRegistry::intern(const NameIds& builtin, NameIds& custom,
                                                 std::string_view name) {
  if (auto it = builtin.find(std::string(name)); it != builtin.end()) return {it->second, false};
  if (auto it = custom.find(std::string(name)); it != custom.end()) return {it->second, false};
  const uint32_t id = next_custom_id();
  custom.emplace(std::string(name), id);
  return {id, true};
}

std::pair<uint32_t, bool> SchemaRegistry::intern_label(std::string_view name) {
  return intern(builtin_labels(), custom_labels_, name);
}

std::pair<uint32_t, bool> SchemaRegistry::intern_etype(std::string_view name) {
  return intern(builtin_etypes(), custom_etypes_, name);
}

uint32_t SchemaRegistry::next_custom_id() const {
  uint32_t max = 0;
  for (const auto* m : {&builtin_labels(), &builtin_etypes(), &custom_labels_, &custom_etypes_}) {
    for (const auto& [name, id] : *m) max = std::max(max, id);
  }
  return max + 1;
}

std::optional<uint32_t> SchemaRegistry::label_id(std::string_view name) const {
  return id_of(builtin_labels(), custom_labels_, name);
}
std::optional<uint32_t> SchemaRegistry::etype_id(std::string_view name) const {
  return id_of(builtin_etypes(), custom_etypes_, name);
}
std::optional<std::string_view> SchemaRegistry::label_name(uint32_t id) const {
  return name_of(builtin_labels(), custom_labels_, id);
}
std::optional<std::string_view> SchemaRegistry::etype_name(uint32_t id) const {
  return name_of(builtin_etypes(), custom_etypes_, id);
}

GraphStatus SchemaRegistry::persist_interned(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const NameIds& labels,
                                             const NameIds& etypes) {
  if (labels.empty() && etypes.empty()) return {};
  auto stored = read_stored(txn, store, shard);
  if (!stored) return graph_fail(std::move(stored.error()));
  auto [l, e] = schema::migrate_stored(*stored ? **stored : v1::SchemaMap());
  for (const auto& [name, id] : labels) l[name] = id;
  for (const auto& [name, id] : etypes) e[name] = id;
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
