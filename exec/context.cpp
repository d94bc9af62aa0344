#include "exec/context.h"

#include <absl/container/flat_hash_map.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <unordered_map>

#include "common/coding.h"
#include "exec/overlay.h"
#include "exec/row.h"
#include "graph/expand_cache.h"
#include "graph/read.h"
#include "storage/keys.h"

namespace kelvarin::exec {

bool AclScope::admits_restricted(std::string_view acl_tag_bytes) const {
  switch (kind) {
    case Kind::All:
      return true;
    case Kind::Tags:
      return graph::read::acl_admits_tag(std::span<const types::AclTag>(tags), acl_tag_bytes);
    case Kind::NonPack: {
      if (acl_tag_bytes.size() != types::AclTag::kEncodedSize) return false;
      auto tag = types::AclTag::from_bytes(std::span<const uint8_t, types::AclTag::kEncodedSize>(
          reinterpret_cast<const uint8_t*>(acl_tag_bytes.data()), types::AclTag::kEncodedSize));
      return tag && tag->kind() != types::AclTag::Kind::Pack;
    }
  }
  return false;
}

// Node-based: a kept value stays where it is while later ones are added.
struct ExecContext::ParamValues {
  std::unordered_map<std::string, RuntimeValue> by_name;
};

const RuntimeValue* ExecContext::param_value(const std::string& name) {
  if (param_values_ == nullptr) param_values_ = std::make_shared<ParamValues>();
  auto& kept = param_values_->by_name;
  if (auto it = kept.find(name); it != kept.end()) return &it->second;
  auto given = params_->find(name);
  if (given == params_->end()) return nullptr;
  return &kept.emplace(name, RuntimeValue::from_value(given->second)).first->second;
}

ExecResult<RuntimeValue> ExecContext::param_copy(const std::string& name) {
  if (param_values_ != nullptr) {
    const auto& kept = param_values_->by_name;
    if (auto it = kept.find(name); it != kept.end()) return it->second;
  }
  auto given = params_->find(name);
  if (given == params_->end()) return exec_fail(ExecError::missing_parameter(name));
  if (given->second.is_list() || given->second.is_map()) return *param_value(name);
  return RuntimeValue::from_value(given->second);
}

// Served from the kept record only where a second read is sure to give the same record: a write
// script, whose transaction holds no writes of its own (its writes wait in the overlay, which is
// asked first), reading at the snapshot taken at its begin. Kept only by a seek: a scan loads many
// nodes once each, and keeping every record for a load that never comes would cost more than the
// read it saves.
bool ExecContext::serves_last_node(const types::Uuid16& uuid,
                                   const graph::NodeFields& fields) const {
  return overlay_ != nullptr && fields.all &&
         txn_->isolation() >= tulmdb::Isolation::RepeatableRead && last_node_.record != nullptr &&
         last_node_.uuid == uuid && last_node_.txn == txn_ &&
         last_node_.snapshot == txn_->snapshot();
}

ExecResult<std::optional<v1::NodeRecord>> ExecContext::load_node(const types::Uuid16& uuid,
                                                                 const graph::NodeFields& fields) {
  if (overlay_ != nullptr) {
    // Each answer is built where it is returned: moving a record costs what building an empty
    // one and swapping every field does.
    using Loaded = ExecResult<std::optional<v1::NodeRecord>>;
    if (const auto* state = overlay_->node(uuid)) {
      if (const auto* put = std::get_if<v1::NodeRecord>(state)) return Loaded(std::in_place, *put);
      return std::optional<v1::NodeRecord>();
    }
    // Handed over rather than kept: the next load of the node is most often the write that
    // stages it, after which the overlay answers.
    if (serves_last_node(uuid, fields)) {
      std::shared_ptr<const v1::NodeRecord> kept = std::move(last_node_.record);
      // Nothing else holds the record (the context made it, not const): taken, not copied.
      if (kept.use_count() == 1) {
        return Loaded(std::in_place, std::move(const_cast<v1::NodeRecord&>(*kept)));
      }
      return Loaded(std::in_place, *kept);
    }
  }
  auto r = graph::read::get_node(*txn_, store_, shard_, uuid, fields);
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  if (!r->has_value() || !scope_.admits((*r)->acl_tag())) return std::optional<v1::NodeRecord>();
  return std::move(*r);
}

ExecResult<std::shared_ptr<const v1::NodeRecord>> ExecContext::seek_node(
    const types::Uuid16& uuid, const graph::NodeFields& fields) {
  if (overlay_ != nullptr) {
    if (const auto* state = overlay_->node(uuid)) {
      if (const auto* put = std::get_if<v1::NodeRecord>(state)) {
        return std::make_shared<const v1::NodeRecord>(*put);
      }
      return nullptr;
    }
    if (serves_last_node(uuid, fields)) return last_node_.record;
  }
  // Decoded in place into the record the row shares. A write script keeps it, with the row's
  // bytes, for the write that follows.
  auto read = std::make_shared<v1::NodeRecord>();
  const bool keep =
      overlay_ != nullptr && fields.all && txn_->isolation() >= tulmdb::Isolation::RepeatableRead;
  std::string row;
  auto found = graph::read::get_node_into(*txn_, store_, shard_, uuid, fields, read.get(),
                                          keep ? &row : nullptr);
  if (!found) return exec_fail(ExecError::graph(std::move(found.error())));
  if (!*found || !scope_.admits(read->acl_tag())) return nullptr;
  if (keep) last_node_ = LastNode{uuid, txn_, txn_->snapshot(), read, std::move(row)};
  return read;
}

std::string ExecContext::take_kept_node_row(const types::Uuid16& uuid) {
  if (last_node_.uuid != uuid || last_node_.txn != txn_ ||
      last_node_.snapshot != txn_->snapshot()) {
    return {};
  }
  return std::move(last_node_.row);
}

ExecResult<bool> ExecContext::node_visible(const types::Uuid16& uuid) {
  if (overlay_ != nullptr) {
    if (const auto* state = overlay_->node(uuid)) {
      return std::holds_alternative<v1::NodeRecord>(*state);
    }
  }
  // As `load_node` serves a kept record: the script's writes wait in the overlay, asked first,
  // so a stored node found at this snapshot is found again at it.
  const bool keep = overlay_ != nullptr && txn_->isolation() >= tulmdb::Isolation::RepeatableRead;
  const bool same = seen_nodes_.txn == txn_ && seen_nodes_.snapshot == txn_->snapshot();
  if (keep && same && seen_nodes_.nodes.contains(uuid)) return true;
  // The fixed fields alone: the tag is among them, and the bytes are checked as a whole decode
  // checks them.
  auto r = graph::read::get_node(*txn_, store_, shard_, uuid, graph::NodeFields::only_fixed());
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  const bool visible = r->has_value() && scope_.admits((*r)->acl_tag());
  if (visible && keep) {
    if (!same || seen_nodes_.nodes.size() >= kMaxSeenNodes) {
      seen_nodes_.nodes.clear();
      seen_nodes_.txn = txn_;
      seen_nodes_.snapshot = txn_->snapshot();
    }
    seen_nodes_.nodes.insert(uuid);
  }
  return visible;
}

ExecResult<std::shared_ptr<const v1::NodeRecord>> ExecContext::load_node_shared(
    const types::Uuid16& uuid) {
  if (overlay_ == nullptr) {
    auto r = graph::ExpandCache::shared().node(*txn_, store_, shard_, uuid);
    if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
    if (*r == nullptr || !scope_.admits((*r)->acl_tag())) return nullptr;
    return std::move(*r);
  }
  // A stored record is the same for every load at one snapshot (the script's writes wait in the
  // overlay, asked first), as `load_node` serves it.
  const bool stored =
      overlay_->node(uuid) == nullptr && txn_->isolation() >= tulmdb::Isolation::RepeatableRead;
  if (stored && last_shared_.record && last_shared_.uuid == uuid && last_shared_.txn == txn_ &&
      last_shared_.snapshot == txn_->snapshot()) {
    return last_shared_.record;
  }
  auto r = load_node(uuid);
  if (!r) return exec_fail(std::move(r.error()));
  if (!*r) return nullptr;
  auto record = std::make_shared<const v1::NodeRecord>(std::move(**r));
  if (stored) last_shared_ = LastShared{uuid, txn_, txn_->snapshot(), record};
  return record;
}

struct ExecContext::IteratorLoan::Kept {
  Kept(storage::Cf f, tulmdb::Iterator i) : family(f), it(std::move(i)) {}
  storage::Cf family;
  bool lent = true;
  tulmdb::Iterator it;
};

namespace {

// Kept answers this thread has already taken at one snapshot of one database, handed out again
// without touching the kept answers: every pointer handed out shares the count of the holder,
// which only this thread's statements copy. Statements on many threads serving the same few
// records (the newest items of a label) would otherwise all raise and lower the same shared
// counts. A kept answer never changes within its snapshot, so a pinned one is what the kept
// answers would give; a statement at another snapshot or database starts a new holder.
struct Pins {
  // Records and heads of index walks: a few hundred per thread at most.
  static constexpr size_t kMaxNodes = 256;
  static constexpr size_t kMaxHeads = 16;
  struct Key {
    uint32_t shard;
    types::Uuid16 uuid;
    bool operator==(const Key&) const = default;
  };
  struct KeyHash {
    size_t operator()(const Key& k) const {
      uint64_t a;
      uint64_t b;
      std::memcpy(&a, k.uuid.bytes().data(), 8);
      std::memcpy(&b, k.uuid.bytes().data() + 8, 8);
      // Mixed so that the low bits (the tag open addressing compares first) depend on every
      // byte too: uuids made in sequence differ in a few bytes only, and with tags all alike a
      // lookup compared its key with every entry it passed.
      uint64_t h = (a * 0x9E3779B97F4A7C15ull) ^ (b * 0xC2B2AE3D27D4EB4Full) ^ k.shard;
      h ^= h >> 32;
      h *= 0xBF58476D1CE4E5B9ull;
      return static_cast<size_t>(h ^ (h >> 29));
    }
  };
  // Identifies the database by its shared state's owner, so that one opened later at the same
  // address is never taken for it.
  std::weak_ptr<tulmdb::DbInner> db;
  uint64_t snapshot = 0;
  // Null for a node the kept answers hold as absent. Open addressing: a seek asks here for its
  // one node before the kept answers, and mostly finds none, which a map of nodes learned only
  // after chasing a bucket's pointer to records spread over the heap.
  absl::flat_hash_map<Key, std::shared_ptr<const v1::NodeRecord>, KeyHash> nodes;
  // By shard and index id.
  std::unordered_map<uint64_t, std::shared_ptr<const IndexHead>> heads;
  // Iterators read statements keep at the snapshot, one per family at most, each where the
  // loans reach it. An iterator holds the memtables and tables it was built over (files a
  // compaction deleted stay open) until the pins are let go, as the records are. The graph store
  // writes nothing with a time to live, so the time an iterator judges expiry against does not
  // age its answers.
  std::vector<std::unique_ptr<ExecContext::IteratorLoan::Kept>> iterators;
};

thread_local std::shared_ptr<Pins> t_pins;

// The thread's pins for the transaction's snapshot; where they were taken at another one, new
// pins when `start` (what was pinned before is let go), else null. Null too where the
// transaction's reads do not all see the snapshot taken at its begin.
Pins* pins_for(const tulmdb::Txn& txn, const storage::Store& store, bool start) {
  if (txn.isolation() < tulmdb::Isolation::RepeatableRead) return nullptr;
  const auto& db = store.database().inner();
  Pins* p = t_pins.get();
  if (p != nullptr && p->snapshot == txn.snapshot() && !p->db.owner_before(db) &&
      !db.owner_before(p->db)) {
    return p;
  }
  if (!start) return nullptr;
  t_pins = std::make_shared<Pins>();
  t_pins->db = db;
  t_pins->snapshot = txn.snapshot();
  return t_pins.get();
}

// `answer`, counted with the thread's pins.
template <typename T>
std::shared_ptr<const T> pinned(const std::shared_ptr<const T>& answer) {
  if (answer == nullptr) return nullptr;
  return std::shared_ptr<const T>(t_pins, answer.get());
}

}  // namespace

std::vector<std::optional<std::shared_ptr<const v1::NodeRecord>>> ExecContext::held_nodes_shared(
    std::span<const types::Uuid16> uuids) {
  std::vector<std::optional<std::shared_ptr<const v1::NodeRecord>>> out(uuids.size());
  if (overlay_ != nullptr) return out;
  auto admitted = [&](std::shared_ptr<const v1::NodeRecord> rec) {
    if (rec != nullptr && !scope_.admits(rec->acl_tag())) rec = nullptr;
    return rec;
  };
  // New pins are started only for answers found kept: a statement at a snapshot nothing is kept
  // for (an older one, or one no statement has read at yet) lets the thread's pins be.
  Pins* pins = pins_for(*txn_, store_, false);
  const bool looked_up = pins != nullptr;
  size_t pinned_count = 0;
  if (looked_up) {
    for (size_t i = 0; i < uuids.size(); ++i) {
      if (auto at = pins->nodes.find(Pins::Key{shard_, uuids[i]}); at != pins->nodes.end()) {
        out[i] = admitted(pinned(at->second));
        ++pinned_count;
      }
    }
    if (pinned_count == uuids.size()) return out;
  }
  // The nodes the pins lack, by position in `uuids`. Where none was pinned (a seek's one node,
  // mostly) `uuids` is looked up as it is, without building the lists.
  const bool all_missing = pinned_count == 0;
  std::vector<types::Uuid16> missing;
  std::vector<size_t> missing_at;
  if (!all_missing) {
    for (size_t i = 0; i < uuids.size(); ++i) {
      if (out[i]) continue;
      missing.push_back(uuids[i]);
      missing_at.push_back(i);
    }
  }
  auto held = graph::ExpandCache::shared().held_nodes(
      *txn_, store_, shard_, all_missing ? uuids : std::span<const types::Uuid16>(missing));
  for (size_t j = 0; j < held.size(); ++j) {
    if (!held[j]) continue;
    const size_t i = all_missing ? j : missing_at[j];
    if (pins == nullptr) pins = pins_for(*txn_, store_, true);
    auto& rec = *held[j];
    if (pins != nullptr && pins->nodes.size() < Pins::kMaxNodes) {
      pins->nodes.emplace(Pins::Key{shard_, uuids[i]}, rec);
      rec = pinned(rec);
    }
    out[i] = admitted(std::move(rec));
  }
  return out;
}

ExecResult<std::shared_ptr<const v1::NodeRecord>> ExecContext::peek_node_shared(
    const types::Uuid16& uuid) {
  if (overlay_ != nullptr) return load_node_shared(uuid);
  auto r = graph::ExpandCache::shared().node_if_free(*txn_, store_, shard_, uuid);
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  if (*r == nullptr || !scope_.admits((*r)->acl_tag())) return nullptr;
  return std::move(*r);
}

namespace {
// The kept answers' key of an index's head: the index id in a node id's place.
constexpr uint8_t kIndexHeadKind = 'h';
types::Uuid16 index_head_id(uint16_t index_id) {
  types::Uuid16::Bytes b{};
  b[0] = static_cast<uint8_t>(index_id >> 8);
  b[1] = static_cast<uint8_t>(index_id & 0xFF);
  return types::Uuid16(b);
}
}  // namespace

std::shared_ptr<const IndexHead> ExecContext::held_index_head(uint16_t index_id) {
  if (overlay_ != nullptr) return nullptr;
  const uint64_t head_key = uint64_t{shard_} << 16 | index_id;
  Pins* pins = pins_for(*txn_, store_, false);
  if (pins != nullptr) {
    if (auto at = pins->heads.find(head_key); at != pins->heads.end()) return pinned(at->second);
  }
  auto head = std::static_pointer_cast<const IndexHead>(graph::ExpandCache::shared().held_other(
      *txn_, store_, kIndexHeadKind, shard_, index_head_id(index_id)));
  if (head == nullptr) return head;
  if (pins == nullptr) pins = pins_for(*txn_, store_, true);
  if (pins == nullptr || pins->heads.size() >= Pins::kMaxHeads) return head;
  pins->heads.emplace(head_key, head);
  return pinned(head);
}

ExecContext::IteratorLoan ExecContext::lend_iterator(storage::Cf family) {
  IteratorLoan loan;
  // A write script's reads see its own writes.
  Pins* pins = overlay_ == nullptr ? pins_for(*txn_, store_, true) : nullptr;
  if (pins != nullptr) {
    bool any = false;
    for (const auto& k : pins->iterators) {
      if (k->family != family) continue;
      any = true;
      if (k->lent) break;
      k->lent = true;
      loan.keeper_ = t_pins;
      loan.kept_ = k.get();
      loan.it_ = &k->it;
      return loan;
    }
    if (!any) {
      pins->iterators.push_back(
          std::make_unique<IteratorLoan::Kept>(family, txn_->new_iterator(store_.cf(family))));
      loan.keeper_ = t_pins;
      loan.kept_ = pins->iterators.back().get();
      loan.it_ = &loan.kept_->it;
      return loan;
    }
  }
  loan.own_.emplace(txn_->new_iterator(store_.cf(family)));
  loan.it_ = &*loan.own_;
  return loan;
}

ExecContext::IteratorLoan::IteratorLoan(IteratorLoan&& o) noexcept
    : keeper_(std::move(o.keeper_)),
      kept_(std::exchange(o.kept_, nullptr)),
      own_(std::move(o.own_)),
      it_(kept_ != nullptr ? &kept_->it
          : own_           ? &*own_
                           : nullptr) {
  o.own_.reset();
  o.it_ = nullptr;
}

ExecContext::IteratorLoan::~IteratorLoan() {
  if (kept_ == nullptr) return;
  kept_->lent = false;
  // An iterator that met an error keeps it: the next statement gets a new one.
  if (kept_->it.ok()) return;
  auto& kept = static_cast<Pins*>(keeper_.get())->iterators;
  std::erase_if(kept, [&](const auto& k) { return k.get() == kept_; });
}

void ExecContext::keep_index_head(uint16_t index_id, std::shared_ptr<const IndexHead> head) {
  if (overlay_ != nullptr) return;
  const size_t cost = sizeof(IndexHead) + head->entries.size() * sizeof(IndexHead::Entry);
  graph::ExpandCache::shared().keep_other(*txn_, store_, kIndexHeadKind, shard_,
                                          index_head_id(index_id), std::move(head), cost);
}

ExecResult<std::optional<v1::EdgeRecord>> ExecContext::load_edge(const types::Uuid16& uuid) {
  if (overlay_ != nullptr) {
    if (const auto* state = overlay_->edge(uuid)) {
      if (const auto* put = std::get_if<v1::EdgeRecord>(state)) {
        return std::optional<v1::EdgeRecord>(*put);
      }
      return std::optional<v1::EdgeRecord>();
    }
  }
  auto r = graph::read::get_edge(*txn_, store_, shard_, uuid);
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  if (!r->has_value() || !scope_.admits((*r)->acl_tag())) return std::optional<v1::EdgeRecord>();
  if (overlay_ != nullptr) {
    // A stored edge goes with an endpoint the script deleted (a detaching delete removes it when
    // applied; a plain one was refused while the edge stood).
    for (const std::string* end : {&(*r)->src(), &(*r)->dst()}) {
      if (end->size() != types::Uuid16::kSize) continue;
      types::Uuid16::Bytes b;
      std::copy(end->begin(), end->end(), b.begin());
      const auto* state = overlay_->node(types::Uuid16(b));
      if (state != nullptr && std::holds_alternative<Overlay::DeletedNode>(*state)) {
        return std::optional<v1::EdgeRecord>();
      }
    }
  }
  return std::move(*r);
}

ExecResult<std::optional<std::vector<float>>> ExecContext::load_vector(uint32_t vector_kind,
                                                                       const types::Uuid16& uuid) {
  // A write script reads the vectors it has set, and not the stored ones its batch removes.
  if (overlay_ != nullptr) {
    bool cleared = false;
    if (const v1::SetVector* set = overlay_->pending_vector(vector_kind, uuid, cleared)) {
      return std::optional<std::vector<float>>(
          std::vector<float>(set->values().begin(), set->values().end()));
    }
    if (cleared) return std::optional<std::vector<float>>();
  }
  auto raw = graph::read::get_optional(
      *txn_, store_.cf(storage::Cf::v_vec),
      storage::keys::vec_key(shard_, static_cast<uint8_t>(vector_kind), uuid));
  if (!raw) return exec_fail(ExecError::graph(std::move(raw.error())));
  if (!raw->has_value()) return std::optional<std::vector<float>>();
  const std::string& bytes = **raw;
  if (bytes.size() % 4 != 0) {
    return exec_fail(
        ExecError::graph(graph::GraphError::malformed("v_vec embedding is not a whole f32 blob")));
  }
  std::vector<float> out(bytes.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) {
    uint32_t bits = common::get_le32(bytes.data() + 4 * i);
    std::memcpy(&out[i], &bits, 4);
  }
  return std::optional<std::vector<float>>(std::move(out));
}

}  // namespace kelvarin::exec
