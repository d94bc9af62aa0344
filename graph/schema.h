// `SchemaRegistry`: one shard's interned node labels and edge types.
//
// Records hold label and edge-type ids, never names. Ten names are built in with the same ids on
// every shard; every other name gets the next free id when a batch builder first uses it, and the
// assignment travels in the batch (`interned`, `interned_etypes`) until the apply path persists it
// into the shard's stored schema map (`s_meta` tag 4). Labels and edge types are separate
// namespaces drawing custom ids from one sequence.
//
// A registry is a plain value loaded from a read snapshot whenever it is needed. It is a pure
// function of the stored schema map's bytes, so each thread keeps the registry of the last bytes it
// decoded and hands out copies of it while the row it reads still holds those bytes: a schema
// change in any transaction, an installed snapshot or another store simply shows different bytes.
// The built-in names are shared by every registry, and copies of one registry share its custom
// names until one of them interns a name (a read statement's copy costs no map copy).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "graph/error.h"
#include "storage/store.h"

namespace kelvarin::v1 {
class SchemaMap;
}

namespace kelvarin::graph {

using NameIds = std::map<std::string, uint32_t>;

class SchemaRegistry {
 public:
  // The built-in names and no custom ones.
  static SchemaRegistry seeded();
  // The seeded registry merged with the shard's stored schema map, read through `txn`.
  static GraphResult<SchemaRegistry> load(tulmdb::Txn& txn, const storage::Store& store,
                                          uint32_t shard);
  // What `load` gives, for a transaction that holds no writes of its own (a read statement's):
  // where it reads a fixed snapshot, each thread keeps the registry it last loaded with the
  // database, shard and snapshot it was read at, and a later transaction at the same snapshot of
  // the same database gets it without reading the row. Any commit moves later snapshots on, so
  // the next statement reads the row again.
  static GraphResult<SchemaRegistry> load_at_snapshot(tulmdb::Txn& txn, const storage::Store& store,
                                                      uint32_t shard);
  static SchemaRegistry from_schema_map(const v1::SchemaMap& stored);
  // The custom names only, the legacy flat entries empty.
  void to_schema_map(v1::SchemaMap* out) const;

  // The id of the name, and whether this call assigned it.
  std::pair<uint32_t, bool> intern_label(std::string_view name);
  std::pair<uint32_t, bool> intern_etype(std::string_view name);
  // One more than the largest id of all four maps (1 if all were empty); the largest u32 stays.
  uint32_t next_custom_id() const;

  std::optional<uint32_t> label_id(std::string_view name) const;
  std::optional<uint32_t> etype_id(std::string_view name) const;
  std::optional<std::string_view> label_name(uint32_t id) const;
  std::optional<std::string_view> etype_name(uint32_t id) const;

  // Adds one batch's assignments to the stored schema map inside the apply transaction. A batch
  // with no assignments reads and writes nothing. An assignment that could misname records is
  // refused with `InvalidBatch` and nothing is written: an empty name, an id outside 6..65535, or
  // an id that another name of its namespace holds once the batch is added.
  static GraphStatus persist_interned(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                      const NameIds& labels, const NameIds& etypes);
  // The refusal `persist_interned` would give the assignments over the names stored at `txn`,
  // reading the stored map and writing nothing; a batch is judged with it before proposal.
  static GraphStatus check_interned(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                    const NameIds& labels, const NameIds& etypes);

  const NameIds& custom_labels() const { return custom_ ? custom_->labels : no_names(); }
  const NameIds& custom_etypes() const { return custom_ ? custom_->etypes : no_names(); }

 private:
  struct Custom {
    Custom() = default;
    Custom(NameIds l, NameIds e);
    NameIds labels;
    NameIds etypes;
    // Kept beside the names so that neither a new id nor a name costs a walk over all of them:
    // the largest id of both namespaces, and each id's first name in name order.
    uint32_t max_id = 0;
    std::map<uint32_t, std::string> label_names;
    std::map<uint32_t, std::string> etype_names;
  };
  std::pair<uint32_t, bool> intern(bool label, std::string_view name);
  // The custom names, this registry's own from here on.
  Custom& custom_mut();

  static const NameIds& builtin_labels();
  static const NameIds& builtin_etypes();
  static const NameIds& no_names();

  // Null while there are none; never changed once shared.
  std::shared_ptr<const Custom> custom_;
};

namespace schema {

// The custom (labels, edge types) of a stored map: legacy flat entries with a custom id join the
// labels unless the labels already name them; legacy entries with a built-in id are dropped.
std::pair<NameIds, NameIds> migrate_stored(const v1::SchemaMap& stored);

// The s_meta tag of the stored schema map.
inline constexpr uint8_t kSchemaMetaTag = 4;

}  // namespace schema

}  // namespace kelvarin::graph
