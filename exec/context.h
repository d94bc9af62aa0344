// `ExecContext`: what one Cypher statement runs against — the store and the one transaction
// (snapshot) every read of the statement goes through, the shard, its schema registry, the
// caller's visibility scope, the statement's parameters and its read statistics.
//
// The record loaders apply the scope: a record the scope does not admit reads as absent, never
// as an error; only storage and decoding failures are errors. In a write script the loaders look
// at the script's pending writes (`Overlay`) first: a staged record is always visible to the
// script that staged it, a staged delete hides the stored record.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "exec/error.h"
#include "graph/node_decode.h"
#include "graph/schema.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/store.h"
#include "types/acl_tag.h"
#include "types/uuid16.h"
#include "types/value.h"

namespace kelvarin::exec {

// Which records the loaders return.
struct AclScope {
  enum class Kind : uint8_t { All, NonPack, Tags };
  Kind kind = Kind::NonPack;
  std::vector<types::AclTag> tags;  // Tags only

  static AclScope all() { return {Kind::All, {}}; }
  static AclScope non_pack() { return {Kind::NonPack, {}}; }
  static AclScope of_tags(std::vector<types::AclTag> tags) { return {Kind::Tags, std::move(tags)}; }

  // Every record for the all-access scope, without a call: loaders and scans ask per record.
  bool admits(std::string_view acl_tag_bytes) const {
    return kind == Kind::All || admits_restricted(acl_tag_bytes);
  }

 private:
  bool admits_restricted(std::string_view acl_tag_bytes) const;
};

class Overlay;
class QueryEnv;
class RuntimeValue;

// The first entries of a range index walked from its end, as a walk at one snapshot read them:
// each entry's value (a timestamp's microseconds) and node.
struct IndexHead {
  struct Entry {
    int64_t us;
    types::Uuid16 uuid;
  };
  std::vector<Entry> entries;
  // The walk went on past the last of `entries` to the end of the index: nothing follows them.
  bool to_end = false;
};

// Where the far end of an edge lives: the owner shard of a group id under the node's current
// routing table, and that table's epoch. The request-routing layer implements it.
class ShardRouter {
 public:
  virtual ~ShardRouter() = default;
  virtual uint32_t owner_shard(std::string_view group_id) const = 0;
  virtual uint64_t routing_epoch() const = 0;
};

class ExecContext {
 public:
  // The parameters are read where the caller keeps them, which must outlive the context: a write
  // script's context is made per script, and copying its parameters each time costs more than the
  // statement's own use of them.
  ExecContext(const storage::Store& store, tulmdb::Txn& txn, uint32_t shard,
              graph::SchemaRegistry registry, const types::ValueMap& params, AclScope scope)
      : store_(store),
        txn_(&txn),
        shard_(shard),
        registry_(std::move(registry)),
        params_(&params),
        scope_(std::move(scope)) {}
  // The same, owning the parameters.
  ExecContext(const storage::Store& store, tulmdb::Txn& txn, uint32_t shard,
              graph::SchemaRegistry registry, types::ValueMap&& params, AclScope scope)
      : store_(store),
        txn_(&txn),
        shard_(shard),
        registry_(std::move(registry)),
        owned_params_(std::move(params)),
        params_(&owned_params_),
        scope_(std::move(scope)) {}
  // Never moved: the parameters may be its own.
  ExecContext(const ExecContext&) = delete;
  ExecContext& operator=(const ExecContext&) = delete;

  // `fields`: what of a stored record to decode (a staged record is given whole).
  ExecResult<std::optional<v1::NodeRecord>> load_node(
      const types::Uuid16& uuid, const graph::NodeFields& fields = graph::NodeFields::everything());
  // `load_node` for a seek to one node, shared as the row binds it (null for an absent node or
  // one the scope does not admit). In a write script the record read from the store is also kept
  // for the next load of the same node (the write clause that follows the match), which then
  // takes it instead of reading it again: the record itself once nothing else holds it (the row
  // has let its binding go), else a copy.
  ExecResult<std::shared_ptr<const v1::NodeRecord>> seek_node(const types::Uuid16& uuid,
                                                              const graph::NodeFields& fields);
  // The stored row the record kept by `seek_node` was decoded from, taken (empty when none is
  // kept for the node at this snapshot, or it was taken): the write of the node hands it to the
  // batch's pre-flight, which then need not read it again (`graph::apply::PreflightKnown`).
  std::string take_kept_node_row(const types::Uuid16& uuid);
  // What `load_node` gives, shared: null for an absent node or one the scope does not admit. A
  // read statement's snapshot never changes under it and holds no writes, so its records come
  // from the answers kept for that snapshot (read once by any statement of it); a write script
  // reads through its overlay, and gives the stored record it gave last again for the same node
  // at the same snapshot (the rows of UNWIND ... MERGE over one node each load it).
  ExecResult<std::shared_ptr<const v1::NodeRecord>> load_node_shared(const types::Uuid16& uuid);
  // What `load_node_shared` would give for each of `uuids`, in order, where the answers kept for
  // the snapshot hold it (looked up together, under one taking of their lock); none where they
  // hold nothing, and none at all in a write script. Never reads the store, never fails.
  std::vector<std::optional<std::shared_ptr<const v1::NodeRecord>>> held_nodes_shared(
      std::span<const types::Uuid16> uuids);
  // What `load_node_shared` gives, for reads seldom repeated within a snapshot (a seek to one
  // indexed value): a record read from the store is kept for later statements only when that
  // costs no wait, so that many threads reading different nodes never queue for the kept
  // answers' exclusive lock.
  ExecResult<std::shared_ptr<const v1::NodeRecord>> peek_node_shared(const types::Uuid16& uuid);
  // What an earlier walk of the range index at this snapshot kept of its head, or null (always
  // null in a write script, whose reads see its own writes).
  std::shared_ptr<const IndexHead> held_index_head(uint16_t index_id);
  // Keeps what a walk read of the index's head for later statements at the snapshot.
  void keep_index_head(uint16_t index_id, std::shared_ptr<const IndexHead> head);
  // An iterator over the family at the statement's snapshot, lent until the loan goes: the one
  // this thread keeps for the family at the same snapshot of the same database (the caller seeks
  // it first), else a new one, which the thread keeps from then on. Building an iterator
  // assembles every memtable and table of the family, which costs a point seek about a third of
  // its time; the kept one stays where it is kept instead of being moved out and back per
  // statement. A write script, an iterator already lent, or a transaction whose reads see more
  // than its snapshot get one of their own. A kept iterator that met an error is let go when
  // its loan ends; the others are let go with the thread's pins (see context.cpp).
  class IteratorLoan;
  IteratorLoan lend_iterator(storage::Cf family);
  ExecResult<std::optional<v1::EdgeRecord>> load_edge(const types::Uuid16& uuid);
  // Whether `load_node` would find the node, without the copy of its record a load gives: a
  // write's endpoint need only still exist (the rows of UNWIND ... MERGE (a)-[:T]->(b) each ask
  // it of the same a and b). A write script reading at its snapshot remembers the stored nodes it
  // found there.
  ExecResult<bool> node_visible(const types::Uuid16& uuid);
  // The stored vector of the kind (0 node name embedding, 1 edge fact embedding, ...), not
  // filtered by scope; in a write script, as its overlay leaves it.
  ExecResult<std::optional<std::vector<float>>> load_vector(uint32_t vector_kind,
                                                            const types::Uuid16& uuid);

  const storage::Store& store() const { return store_; }
  tulmdb::Txn& txn() { return *txn_; }
  // A new snapshot for the rest of the statement (a chunk of CALL { ... } IN TRANSACTIONS).
  void set_txn(tulmdb::Txn& txn) { txn_ = &txn; }
  uint32_t shard() const { return shard_; }
  const graph::SchemaRegistry& registry() const { return registry_; }
  // The write path interns new label and edge-type names here.
  graph::SchemaRegistry& registry_mut() { return registry_; }
  const types::ValueMap& params() const { return *params_; }
  // The parameter as a runtime value, converted at its first use and kept for the context's
  // life: an expression reading it row after row (`x IN $list`) borrows it instead of converting
  // and copying it per row. Null for a parameter the statement was not given.
  const RuntimeValue* param_value(const std::string& name);
  // The parameter as a value of the caller's own, what the evaluator gives for `$name`: a list or
  // map is taken from `param_value`'s kept value (copying it is cheaper than converting it
  // again), a scalar is converted where it is asked for without keeping anything (converting it
  // costs what copying a kept one would, and most parameters are read once). Fails with the
  // missing-parameter error for a parameter the statement was not given.
  ExecResult<RuntimeValue> param_copy(const std::string& name);
  const AclScope& scope() const { return scope_; }
  // What the evaluator keeps for the context's life (eval.cpp): the values of list and map
  // literals made of constants, and the hashed elements of the lists `IN` looks in row after row.
  struct EvalKept;
  EvalKept& eval_kept();

  // The pending writes of a write script; null on the read path.
  Overlay* overlay() const { return overlay_; }
  void set_overlay(Overlay* overlay) { overlay_ = overlay; }
  // While a chunk of CALL { ... } IN TRANSACTIONS runs: the script's pending writes, set aside
  // (the chunk neither reads nor commits them), so that a write meeting an element that exists
  // only there can say so; null otherwise.
  const Overlay* set_aside_overlay() const { return set_aside_; }
  void set_set_aside_overlay(const Overlay* overlay) { set_aside_ = overlay; }
  const ShardRouter* router() const { return router_; }
  void set_router(const ShardRouter* router) { router_ = router; }
  // The work bounds of the statement running in this context, for the loops that can run long
  // within the evaluation of one row (a list comprehension, an UNWIND that makes no row a filter
  // keeps); null where the statement runs without them.
  QueryEnv* query_env() const { return query_env_; }
  void set_query_env(QueryEnv* env) { query_env_ = env; }

  uint64_t rows_scanned = 0;
  uint64_t records_loaded = 0;

 private:
  const storage::Store& store_;
  tulmdb::Txn* txn_;
  uint32_t shard_;
  graph::SchemaRegistry registry_;
  types::ValueMap owned_params_;
  const types::ValueMap* params_;
  AclScope scope_;
  Overlay* overlay_ = nullptr;
  const Overlay* set_aside_ = nullptr;
  const ShardRouter* router_ = nullptr;
  QueryEnv* query_env_ = nullptr;
  // Shared only so that the inline constructors need not see it whole.
  struct ParamValues;
  std::shared_ptr<ParamValues> param_values_;
  std::shared_ptr<EvalKept> eval_kept_;
  // The last whole node a write script's seek read from the store (found and admitted), with
  // the transaction and snapshot it was read at: a write clause loads again the node its MATCH
  // has just loaded, and the same read at the same snapshot gives the same record. Kept for one
  // more load of it; shared with the row the seek bound, and made by the context (never const),
  // so that the load may take it whole once the row has let it go.
  struct LastNode {
    types::Uuid16 uuid;
    const tulmdb::Txn* txn = nullptr;
    uint64_t snapshot = 0;
    std::shared_ptr<const v1::NodeRecord> record;
    // The bytes of the node's stored row the record was decoded from.
    std::string row;
  };
  LastNode last_node_;
  // Whether a load of the node with `fields` may be served from `last_node_` (see
  // `load_node`).
  bool serves_last_node(const types::Uuid16& uuid, const graph::NodeFields& fields) const;
  // The stored record `load_node_shared` last gave in a write script, for its next load of the
  // same node at the same snapshot.
  struct LastShared {
    types::Uuid16 uuid;
    const tulmdb::Txn* txn = nullptr;
    uint64_t snapshot = 0;
    std::shared_ptr<const v1::NodeRecord> record;
  };
  LastShared last_shared_;
  // The stored nodes `node_visible` found visible at one snapshot of a write script; forgotten
  // when it reads at another, and emptied when full, so that it never grows with the rows.
  struct SeenNodes {
    const tulmdb::Txn* txn = nullptr;
    uint64_t snapshot = 0;
    std::unordered_set<types::Uuid16> nodes;
  };
  SeenNodes seen_nodes_;
  static constexpr size_t kMaxSeenNodes = 4096;
};

class ExecContext::IteratorLoan {
 public:
  struct Kept;  // an iterator the thread keeps (context.cpp)

  IteratorLoan(IteratorLoan&& o) noexcept;
  IteratorLoan& operator=(IteratorLoan&&) = delete;
  ~IteratorLoan();
  tulmdb::Iterator& operator*() { return *it_; }
  tulmdb::Iterator* operator->() { return it_; }

 private:
  friend class ExecContext;
  IteratorLoan() = default;
  // What the thread keeps at the snapshot, which the iterator is kept with (null for one of the
  // loan's own), and the kept iterator.
  std::shared_ptr<void> keeper_;
  Kept* kept_ = nullptr;
  std::optional<tulmdb::Iterator> own_;
  tulmdb::Iterator* it_ = nullptr;
};

}  // namespace kelvarin::exec
