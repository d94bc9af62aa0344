// The leaf operators that read the shard: the scan of every node, the label scan, the node and
// edge seeks by uuid and the range-index equality seek; and the fact-edge read-mode filter.
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "cypher/lower_match.h"
#include "exec/eval.h"
#include "exec/ops.h"
#include "exec/ops_impl.h"
#include "exec/overlay.h"
#include "exec/value_ops.h"
#include "graph/read.h"
#include "index/range/entries.h"
#include "proto/canonical.h"
#include "storage/keys.h"
#include "types/ordval.h"

namespace kelvarin::exec {

bool fact_edge_hidden(const ReadMode& mode, const graph::SchemaRegistry& registry,
                      const v1::EdgeRecord& e) {
  const auto fact = registry.etype_id("RELATES_TO");
  if (!fact || *fact > 0xFFFF || e.etype() != *fact) return false;
  const int64_t t = mode.at_us;
  switch (mode.kind) {
    case ReadMode::Kind::AllVersions:
      return false;
    case ReadMode::Kind::Current:
      return (e.has_t_expired_us() && e.t_expired_us() <= t) ||
             (e.has_t_invalid_us() && e.t_invalid_us() <= t);
    case ReadMode::Kind::AsOf:
      return (e.has_t_valid_us() && e.t_valid_us() > t) ||
             (e.has_t_invalid_us() && e.t_invalid_us() <= t);
    case ReadMode::Kind::TxAt:
      return e.t_created_us() > t || (e.has_t_expired_us() && e.t_expired_us() <= t);
  }
  return false;
}

namespace ops {
namespace {

using Pull = ExecResult<std::optional<Row>>;
constexpr size_t kChunk = 256;

// A resumable prefix scan read 256 keys per storage call. A storage failure is the scan's error,
// never its end.
class ChunkedScan {
 public:
  ChunkedScan(storage::Cf cf, std::string prefix) : cf_(cf), prefix_(std::move(prefix)) {}

  ExecResult<std::optional<graph::Row>> next_row(ExecContext& ctx, QueryEnv& env) {
    if (pos_ < chunk_.size()) return std::optional<graph::Row>(std::move(chunk_[pos_++]));
    if (finished_) return std::optional<graph::Row>();
    if (auto d = env.check_deadline(); !d) return exec_fail(std::move(d.error()));
    ++env.chunk_reads;
    if (ctx.overlay() == nullptr) {
      // A read statement's snapshot never changes under it, so one iterator serves every chunk,
      // each one going on where the last stopped: the rows a new iterator would find after the
      // last key, without building and seeking one per chunk.
      if (!it_) {
        it_.emplace(ctx.txn().new_iterator(ctx.store().cf(cf_)));
        it_->seek(prefix_);
      }
      auto chunk = graph::read::next_prefix_chunk(*it_, prefix_, kChunk);
      if (!chunk) return exec_fail(ExecError::graph(std::move(chunk.error())));
      chunk_ = std::move(*chunk);
    } else {
      auto chunk = graph::read::scan_prefix_chunk(
          ctx.txn(), ctx.store().cf(cf_), prefix_,
          resume_ ? std::optional<std::string_view>(*resume_) : std::nullopt, kChunk);
      if (!chunk) return exec_fail(ExecError::graph(std::move(chunk.error())));
      chunk_ = std::move(*chunk);
    }
    pos_ = 0;
    if (chunk_.empty()) {
      finished_ = true;
      return std::optional<graph::Row>();
    }
    resume_ = chunk_.back().key;
    ctx.rows_scanned += chunk_.size();
    return std::optional<graph::Row>(std::move(chunk_[pos_++]));
  }

 private:
  storage::Cf cf_;
  std::string prefix_;
  std::optional<std::string> resume_;
  std::optional<tulmdb::Iterator> it_;
  std::vector<graph::Row> chunk_;
  size_t pos_ = 0;
  bool finished_ = false;
};

types::Uuid16 tail_uuid(std::string_view key) {
  types::Uuid16::Bytes b;
  std::copy(key.end() - 16, key.end(), b.begin());
  return types::Uuid16(b);
}

// A key under a scan's prefix of another length than prefix and uuid is damaged: its last 16
// bytes are no element's uuid, so the statement fails rather than list them.
ExecError malformed_key(std::string_view shape) {
  return ExecError::graph(graph::GraphError::malformed(std::string(shape)));
}

Row with(const Row& base, const std::string& var, const types::Uuid16& u, v1::NodeRecord r) {
  Row row = base;
  row.bind(var, RuntimeValue::node(u, std::move(r)));
  return row;
}

// Read-your-writes inside a write script. A scan first walks the snapshot, where a node the
// overlay touched is judged by its staged state (a staged delete hides it, a staged record
// replaces the stored one and must still match the scan); then it offers the staged records
// the snapshot did not list. The overlay does not change while a scan runs: the write path
// pulls every read to its end before it stages anything.
class OverlayView {
 public:
  // The staged state of a node the snapshot listed: none when the overlay has not touched it,
  // else the staged record (null for a staged delete). Remembers it as met.
  std::optional<const v1::NodeRecord*> staged(const ExecContext& ctx, const types::Uuid16& u) {
    const Overlay* o = ctx.overlay();
    if (o == nullptr) return std::nullopt;
    const auto* state = o->node(u);
    if (state == nullptr) return std::nullopt;
    met_.insert(u);
    return std::get_if<v1::NodeRecord>(state);
  }

  // The next staged record not met in the snapshot that `wanted` accepts.
  template <typename Pred>
  std::optional<std::pair<types::Uuid16, v1::NodeRecord>> next_extra(const ExecContext& ctx,
                                                                     Pred&& wanted) {
    const Overlay* o = ctx.overlay();
    if (o == nullptr) return std::nullopt;
    const auto& order = o->node_order();
    while (pos_ < order.size()) {
      const types::Uuid16& u = order[pos_++];
      if (met_.contains(u)) continue;
      const auto* put = std::get_if<v1::NodeRecord>(o->node(u));
      if (put != nullptr && wanted(*put)) return std::pair{u, *put};
    }
    return std::nullopt;
  }

 private:
  std::set<types::Uuid16> met_;
  size_t pos_ = 0;
};

class AllNodesScanOp final : public Operator {
 public:
  AllNodesScanOp(Row base, std::string var, QueryEnv& env, graph::NodeFields fields)
      : base_(std::move(base)), var_(std::move(var)), env_(env), fields_(std::move(fields)) {}
  Pull next(ExecContext& ctx) override {
    if (!scan_) {
      std::string prefix = storage::keys::node_prefix(ctx.shard());
      key_size_ = prefix.size() + types::Uuid16::kSize;
      scan_.emplace(storage::Cf::g_node, std::move(prefix));
    }
    while (!scan_done_) {
      auto kv = scan_->next_row(ctx, env_);
      if (!kv) return exec_fail(std::move(kv.error()));
      if (!*kv) {
        scan_done_ = true;
        break;
      }
      if ((*kv)->key.size() != key_size_) return exec_fail(malformed_key(graph::read::kNodeKeyShape));
      const auto uuid = tail_uuid((*kv)->key);
      if (auto staged = overlay_.staged(ctx, uuid)) {
        if (*staged == nullptr) continue;
        return std::optional<Row>(with(base_, var_, uuid, **staged));
      }
      auto rec = graph::decode_node_record((*kv)->value, fields_);
      if (!rec) return exec_fail(ExecError::graph(std::move(rec.error())));
      ++ctx.records_loaded;
      if (!ctx.scope().admits(rec->acl_tag())) continue;
      return std::optional<Row>(with(base_, var_, uuid, std::move(*rec)));
    }
    auto extra = overlay_.next_extra(ctx, [](const v1::NodeRecord&) { return true; });
    if (!extra) return std::optional<Row>();
    return std::optional<Row>(with(base_, var_, extra->first, std::move(extra->second)));
  }

 private:
  Row base_;
  std::string var_;
  QueryEnv& env_;
  graph::NodeFields fields_;
  std::optional<ChunkedScan> scan_;
  size_t key_size_ = 0;
  bool scan_done_ = false;
  OverlayView overlay_;
};

class LabelScanOp final : public Operator {
 public:
  LabelScanOp(Row base, std::string var, std::vector<std::string> labels, QueryEnv& env,
              graph::NodeFields fields)
      : base_(std::move(base)),
        var_(std::move(var)),
        labels_(std::move(labels)),
        env_(env),
        held_(env),
        fields_(std::move(fields)) {}
  Pull next(ExecContext& ctx) override {
    if (!started_) {
      started_ = true;
      for (const auto& name : labels_) {
        auto id = ctx.registry().label_id(name);
        if (!id || *id > 0xFFFF) continue;
        std::string prefix = storage::keys::label_prefix(ctx.shard(), static_cast<uint16_t>(*id));
        key_size_ = prefix.size() + types::Uuid16::kSize;
        scans_.emplace_back(storage::Cf::x_label, std::move(prefix));
      }
    }
    while (current_ < scans_.size()) {
      auto kv = scans_[current_].next_row(ctx, env_);
      if (!kv) return exec_fail(std::move(kv.error()));
      if (!*kv) {
        ++current_;
        continue;
      }
      if ((*kv)->key.size() != key_size_) {
        return exec_fail(malformed_key(graph::read::kLabelKeyShape));
      }
      const auto uuid = tail_uuid((*kv)->key);
      // One label alone cannot list a node twice; the set is needed only across labels.
      if (scans_.size() > 1) {
        if (!met_.insert(uuid).second) continue;
        if (auto h = held_.add(); !h) return exec_fail(std::move(h.error()));
      }
      if (auto staged = overlay_.staged(ctx, uuid)) {
        if (*staged == nullptr || !labels_match(labels_, **staged, ctx.registry())) continue;
        return std::optional<Row>(with(base_, var_, uuid, **staged));
      }
      if (ctx.overlay() == nullptr) {
        // The record is decoded in place into the one the row shares.
        auto rec = std::make_shared<v1::NodeRecord>();
        if (!nodes_) nodes_.emplace(ctx.txn(), ctx.store(), ctx.shard());
        auto found = nodes_->get_into(uuid, fields_, rec.get());
        if (!found) return exec_fail(ExecError::graph(std::move(found.error())));
        if (!*found || !ctx.scope().admits(rec->acl_tag())) continue;
        ++ctx.records_loaded;
        Row row = base_;
        row.bind(var_,
                 RuntimeValue::node(uuid, std::shared_ptr<const v1::NodeRecord>(std::move(rec))));
        return std::optional<Row>(std::move(row));
      }
      auto rec = ctx.load_node(uuid);
      if (!rec) return exec_fail(std::move(rec.error()));
      if (!*rec) continue;
      ++ctx.records_loaded;
      return std::optional<Row>(with(base_, var_, uuid, std::move(**rec)));
    }
    auto extra = overlay_.next_extra(
        ctx, [&](const v1::NodeRecord& r) { return labels_match(labels_, r, ctx.registry()); });
    if (!extra) return std::optional<Row>();
    return std::optional<Row>(with(base_, var_, extra->first, std::move(extra->second)));
  }

 private:
  Row base_;
  std::string var_;
  std::vector<std::string> labels_;
  OverlayView overlay_;
  QueryEnv& env_;
  HeldRows held_;
  graph::NodeFields fields_;
  bool started_ = false;
  std::vector<ChunkedScan> scans_;
  // Every label's prefix has the same length.
  size_t key_size_ = 0;
  size_t current_ = 0;
  std::set<types::Uuid16> met_;
  // On the read path the label lists its nodes in uuid order, so one forward cursor over the
  // node records replaces a point read per node; a write script's pending writes (and the fresh
  // snapshots of its chunked subqueries) leave it to the context's loader.
  std::optional<graph::NodeCursor> nodes_;
};

// Steps 1-4 of both seeks: the uuid of the expression's value.
ExecResult<types::Uuid16> seek_uuid(const cypher::Expr& e, const Row& base, ExecContext& ctx) {
  auto v = eval(e, base, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  if (v->if_string() == nullptr) return exec_fail(ExecError::invalid_uuid(v->display()));
  return value_to_uuid16(*v);
}

class UuidSeekOp final : public Operator {
 public:
  // `seek` is a part of the plan, which outlives the operators built from it.
  UuidSeekOp(Row base, const cypher::PlanNode::UuidSeek& seek, const graph::NodeFields& fields)
      : base_(std::move(base)), seek_(seek), fields_(fields) {}
  Pull next(ExecContext& ctx) override {
    if (done_) return std::optional<Row>();
    done_ = true;
    auto u = seek_uuid(seek_.uuid, base_, ctx);
    if (!u) return exec_fail(std::move(u.error()));
    std::shared_ptr<const v1::NodeRecord> held;
    if (ctx.overlay() == nullptr) {
      // Often a neighbour an earlier expansion at this snapshot read: then its whole record is
      // kept, and holds every field a narrowed read would give (a record that fails to decode is
      // never kept, and fails narrowed as well).
      auto kept = ctx.held_nodes_shared(std::span<const types::Uuid16>(&*u, 1));
      if (kept[0]) {
        if (*kept[0] == nullptr) return std::optional<Row>();  // absent, or not admitted
        held = std::move(*kept[0]);
      } else {
        // Decoded in place into the record the row shares.
        auto read = std::make_shared<v1::NodeRecord>();
        auto found = graph::read::get_node_into(ctx.txn(), ctx.store(), ctx.shard(), *u, fields_,
                                                read.get());
        if (!found) return exec_fail(ExecError::graph(std::move(found.error())));
        if (!*found || !ctx.scope().admits(read->acl_tag())) return std::optional<Row>();
        held = std::move(read);
      }
    } else {
      auto rec = ctx.seek_node(*u, fields_);
      if (!rec) return exec_fail(std::move(rec.error()));
      if (*rec == nullptr) return std::optional<Row>();
      held = std::move(*rec);
    }
    if (!labels_match(seek_.labels, *held, ctx.registry())) return std::optional<Row>();
    Row row = std::move(base_);
    row.bind(seek_.var, RuntimeValue::node(*u, std::move(held)));
    return std::optional<Row>(std::move(row));
  }

 private:
  Row base_;
  const cypher::PlanNode::UuidSeek& seek_;
  // What of the record the statement reads: the whole record unless the statement narrowed it.
  graph::NodeFields fields_;
  bool done_ = false;
};

class EdgeUuidSeekOp final : public Operator {
 public:
  EdgeUuidSeekOp(Row base, cypher::PlanNode::EdgeUuidSeek seek, QueryEnv& env)
      : base_(std::move(base)), seek_(std::move(seek)), env_(env) {}
  Pull next(ExecContext& ctx) override {
    if (done_) return std::optional<Row>();
    done_ = true;
    auto u = seek_uuid(seek_.uuid, base_, ctx);
    if (!u) return exec_fail(std::move(u.error()));
    auto rec = ctx.load_edge(*u);
    if (!rec) return exec_fail(std::move(rec.error()));
    if (!*rec) return std::optional<Row>();
    const v1::EdgeRecord& e = **rec;
    if (fact_edge_hidden(env_.read_mode(), ctx.registry(), e)) return std::optional<Row>();
    if (!seek_.etypes.empty()) {
      bool found = false;
      for (const auto& name : seek_.etypes) {
        auto id = ctx.registry().etype_id(name);
        found = found || (id && *id <= 0xFFFF && *id == e.etype());
      }
      if (!found) return std::optional<Row>();
    }
    auto src = uuid_from_bytes(e.src());
    if (!src) return exec_fail(std::move(src.error()));
    auto dst = uuid_from_bytes(e.dst());
    if (!dst) return exec_fail(std::move(dst.error()));
    Row row = base_;
    if (seek_.edge_var) row.bind(*seek_.edge_var, RuntimeValue::edge(*u, e));
    // An end the scope hides (or the store lacks) is null, as an optional match leaves it: the
    // edge still comes, and a condition on that end or a read of it gives null instead of
    // failing on a name the row never bound.
    for (auto [var, id] : {std::pair{&seek_.src_var, *src}, std::pair{&seek_.dst_var, *dst}}) {
      if (!*var) continue;
      auto n = ctx.load_node(id);
      if (!n) return exec_fail(std::move(n.error()));
      row.bind(**var, *n ? RuntimeValue::node(id, std::move(**n)) : RuntimeValue::null());
    }
    return std::optional<Row>(std::move(row));
  }

 private:
  Row base_;
  cypher::PlanNode::EdgeUuidSeek seek_;
  QueryEnv& env_;
  bool done_ = false;
};

// What the built-in range indexes hold, per id: the property and how the store indexes it.
enum class Indexed { Text, Time, Any };
struct IndexedProperty {
  const char* property;
  Indexed kind;
};

std::optional<IndexedProperty> indexed_property(uint16_t id) {
  if (id >= 1 && id <= 12) {
    switch ((id - 1) % 3) {
      case 0:
        return IndexedProperty{"group_id", Indexed::Text};
      case 1:
        return IndexedProperty{"name", Indexed::Text};
      default:
        return IndexedProperty{"created_at", Indexed::Time};
    }
  }
  if (id == 13) return IndexedProperty{"valid_at", Indexed::Any};
  return std::nullopt;
}

// The one value whose index entries are exactly the nodes `n.property = v` holds for, or none
// when the index could lack some of them. Text properties skip the empty string; times are stored
// as timestamps (never 0), while `=` also matches an integer or a float of the same value; a
// property of any kind may hold 1 where 1.0 is asked for. Numbers from 2^53 on are left to the
// scan, which compares them by their exact values; this seek reads them through a double.
std::optional<Value> exact_seek_value(const IndexedProperty& p, const RuntimeValue& v) {
  constexpr double kExact = 9007199254740992.0;  // 2^53
  const std::string* s = v.if_string();
  switch (p.kind) {
    case Indexed::Text:
      if (s != nullptr && !s->empty()) return *v.if_scalar();
      return std::nullopt;
    case Indexed::Any:
      if (s != nullptr) return *v.if_scalar();
      return std::nullopt;
    case Indexed::Time: {
      if (!v.is_number()) return std::nullopt;
      const double d = v.number_as_f64();
      if (!(std::fabs(d) < kExact) || d == 0 || d != std::trunc(d)) return std::nullopt;
      return Value::timestamp(static_cast<int64_t>(d));
    }
  }
  return std::nullopt;
}

// The keys under one prefix, read as `ChunkedScan` reads its rows (the same chunks, rows scanned,
// chunk reads and deadline checks), for a seek to one indexed value, which finds one entry or a
// few. Of each key a read statement keeps only what the seek reads, the entry kind and the node
// (the last 17 bytes), side by side in one buffer the size of what it found, where a scan's chunk
// reserves room for a whole chunk of rows and a heap copy of every key. A write script reads
// through `ChunkedScan`, with a snapshot of its own per chunk.
class SeekKeys {
 public:
  // Bytes kept of each key: its kind byte and uuid.
  static constexpr size_t kTail = 17;

  SeekKeys(storage::Cf cf, std::string prefix) : cf_(cf), prefix_(std::move(prefix)) {}

  // The next key (a read statement's: its last 17 bytes, all of a shorter one), valid until the
  // next call; none past the prefix's last.
  ExecResult<std::optional<std::string_view>> next_key(ExecContext& ctx, QueryEnv& env) {
    if (ctx.overlay() != nullptr) {
      if (!chunked_) chunked_.emplace(cf_, prefix_);
      auto kv = chunked_->next_row(ctx, env);
      if (!kv) return exec_fail(std::move(kv.error()));
      if (!*kv) return std::optional<std::string_view>();
      staged_key_ = std::move((*kv)->key);
      return std::optional<std::string_view>(staged_key_);
    }
    if (pos_ < tails_.size()) return std::optional<std::string_view>(tail(pos_++));
    if (finished_) return std::optional<std::string_view>();
    if (auto d = env.check_deadline(); !d) return exec_fail(std::move(d.error()));
    ++env.chunk_reads;
    if (!it_) {
      // The iterator this thread keeps at the snapshot, sought anew.
      it_.emplace(ctx.lend_iterator(cf_));
      (*it_)->seek(prefix_);
    }
    tails_.clear();
    pos_ = 0;
    tulmdb::Iterator& it = **it_;
    for (; it.valid() && tails_.size() < kChunk; it.next()) {
      const std::string_view k = it.key();
      if (!k.starts_with(prefix_)) break;
      Tail t;
      t.size = static_cast<uint8_t>(std::min(k.size(), kTail));
      std::memcpy(t.bytes, k.data() + k.size() - t.size, t.size);
      tails_.push_back(t);
    }
    if (auto st = it.status(); !st) {
      return exec_fail(ExecError::graph(graph::GraphError::tulm(std::move(st.error()))));
    }
    if (tails_.empty()) {
      finished_ = true;
      it_.reset();
      return std::optional<std::string_view>();
    }
    ctx.rows_scanned += tails_.size();
    return std::optional<std::string_view>(tail(pos_++));
  }

 private:
  struct Tail {
    uint8_t size;
    char bytes[kTail];
  };
  std::string_view tail(size_t i) const {
    return std::string_view(tails_[i].bytes, tails_[i].size);
  }

  storage::Cf cf_;
  std::string prefix_;
  std::optional<ExecContext::IteratorLoan> it_;
  std::vector<Tail> tails_;
  size_t pos_ = 0;
  bool finished_ = false;
  std::optional<ChunkedScan> chunked_;
  std::string staged_key_;
};

class RangeIndexScanOp final : public Operator {
 public:
  // `seek` is a part of the plan, which outlives the operators built from it.
  RangeIndexScanOp(Row base, const cypher::PlanNode::RangeIndexScan& seek, QueryEnv& env)
      : base_(std::move(base)),
        var_(seek.var),
        label_(seek.label),
        index_id_(seek.index_id),
        value_(seek.value),
        env_(env) {}

  Pull next(ExecContext& ctx) override {
    if (!started_) {
      auto s = start(ctx);
      if (!s) return exec_fail(std::move(s.error()));
      started_ = true;
    }
    if (fallback_) return next_by_label(ctx);
    if (!scan_) return std::optional<Row>();
    auto indexed = [&](const v1::NodeRecord& r) {
      for (const auto& e : index::range::entries_for_node(r)) {
        if (e.index_id == index_id_ && e.kind == index::range::kNodeKind && e.value == encoded_) {
          return true;
        }
      }
      return false;
    };
    while (!scan_done_) {
      auto next = scan_->next_key(ctx, env_);
      if (!next) return exec_fail(std::move(next.error()));
      if (!*next) {
        scan_done_ = true;
        break;
      }
      const std::string_view key = **next;
      if (key.size() < 17) return exec_fail(ExecError::type("range key shorter than kind+uuid"));
      if (static_cast<uint8_t>(key[key.size() - 17]) != 0) continue;
      const auto uuid = tail_uuid(key);
      if (auto staged = overlay_.staged(ctx, uuid)) {
        if (*staged == nullptr || !indexed(**staged)) continue;
        return std::optional<Row>(with(base_, var_, uuid, **staged));
      }
      // A seek to one value reads nodes that later statements seldom ask for again.
      auto rec = ctx.peek_node_shared(uuid);
      if (!rec) return exec_fail(std::move(rec.error()));
      if (*rec == nullptr) continue;
      ++ctx.records_loaded;
      Row row = base_;
      row.bind(var_, RuntimeValue::node(uuid, std::move(*rec)));
      return std::optional<Row>(std::move(row));
    }
    auto extra = overlay_.next_extra(ctx, indexed);
    if (!extra) return std::optional<Row>();
    return std::optional<Row>(with(base_, var_, extra->first, std::move(extra->second)));
  }

 private:
  ExecResult<void> start(ExecContext& ctx) {
    auto v = eval(value_, base_, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    const auto prop = indexed_property(index_id_);
    if (prop) {
      auto exact = exact_seek_value(*prop, *v);
      if (!exact) {
        // The label scan with the same equality returns what the condition means.
        fallback_ = label_scan(base_, var_, {label_}, env_);
        property_ = prop->property;
        wanted_ = std::move(*v);
        return {};
      }
      *v = RuntimeValue::scalar(std::move(*exact));
    }
    auto value = v->to_value();
    if (!value || v->kind() == RuntimeValue::Kind::Node || v->kind() == RuntimeValue::Kind::Edge ||
        v->kind() == RuntimeValue::Kind::Path) {
      return exec_fail(ExecError::type("index key must be a scalar"));
    }
    auto encoded = types::ordval::encode(*value);
    if (!encoded) return exec_fail(ExecError::type("value is not ordval-encodable"));
    scan_.emplace(storage::Cf::x_range,
                  storage::keys::range_prefix_value(ctx.shard(), index_id_, *encoded));
    encoded_ = std::move(*encoded);
    return {};
  }

  Pull next_by_label(ExecContext& ctx) {
    for (;;) {
      auto r = fallback_->next(ctx);
      if (!r || !*r) return r;
      const NodeValue* n = (*r)->get(var_)->if_node();
      auto got = node_property(n->record(), property_);
      if (!got) return exec_fail(std::move(got.error()));
      if (values_equal(*got, wanted_)) return r;
    }
  }

  Row base_;
  const std::string& var_;
  const std::string& label_;
  uint16_t index_id_;
  const cypher::Expr& value_;
  QueryEnv& env_;
  bool started_ = false;
  std::optional<SeekKeys> scan_;
  OperatorPtr fallback_;
  std::string property_;
  RuntimeValue wanted_;
  std::string encoded_;
  bool scan_done_ = false;
  OverlayView overlay_;
};

bool is_ident(const cypher::Expr& e, const std::string& var) {
  const auto* id = e.as<cypher::Expr::Ident>();
  return id != nullptr && id->name == var;
}

// The plain plan of such a sort reads every node of the label, projects each and keeps the first
// k of the stable sort: nodes of equal created_at in label-scan order, which is ascending uuid.
// The index orders its entries by value, then uuid; walked from its end it lists the values
// downwards, each value's nodes in descending uuid, so each group of equal values is reversed.
// Nodes whose created_at is 0 have no entry and would sort below every indexed positive value:
// when the walk reaches a value of 0 or less before it has k rows, the plain plan answers.
class CreatedAtTopKOp final : public Operator {
 public:
  // `sort` is a part of the plan, which outlives the operators built from it.
  CreatedAtTopKOp(Row base, const cypher::PlanNode::Sort& sort, std::string var, std::string label,
                  uint16_t index_id, QueryEnv& env)
      : base_(std::move(base)),
        sort_(sort),
        var_(std::move(var)),
        label_(std::move(label)),
        index_id_(index_id),
        env_(env),
        held_(env) {}

  Pull next(ExecContext& ctx) override {
    if (!started_) {
      started_ = true;
      auto answered = walk(ctx);
      if (!answered) return exec_fail(std::move(answered.error()));
      if (!*answered) {
        rows_.clear();
        held_.drop(held_count_);
        auto in = build(*sort_.input, base_, env_);
        if (!in) return exec_fail(std::move(in.error()));
        plain_ = ops::sort(std::move(*in), sort_.keys, sort_.top_k, env_);
      }
    }
    if (plain_) return plain_->next(ctx);
    if (pos_ >= rows_.size()) return std::optional<Row>();
    held_.drop();
    return std::optional<Row>(std::move(rows_[pos_++]));
  }

 private:
  static constexpr uint64_t kMaxK = 10000;
  // The clock is read at the first of every so many groups of equal values: a small k reads it
  // once.
  static constexpr uint64_t kGroupsPerDeadlineCheck = 16;
  // Longer heads are not kept: a walk that reads more is rare and long anyway.
  static constexpr size_t kMaxKeptEntries = 1024;

  using Entry = IndexHead::Entry;

  // The index's entries from its end: first those an earlier walk at the snapshot kept, then
  // the index's own from where those stop. Remembers what it reads from the index, so that
  // the walk can keep the longer head for later statements.
  class Cursor {
   public:
    enum class At : uint8_t { Entry, End, Foreign };

    Cursor(ExecContext& ctx, uint16_t index_id)
        : prefix_(storage::keys::range_prefix(ctx.shard(), index_id)),
          kept_(ctx.held_index_head(index_id)) {}

    // The entry the cursor is at (in `out`); End past the index's last one; Foreign at a key
    // that is not a node's timestamp entry.
    ExecResult<At> current(ExecContext& ctx, Entry& out) {
      if (kept_ != nullptr && pos_ < kept_->entries.size()) {
        out = kept_->entries[pos_];
        return At::Entry;
      }
      if (kept_ != nullptr && kept_->to_end) return At::End;
      if (!it_) {
        it_.emplace(ctx.txn().new_iterator(ctx.store().cf(storage::Cf::x_range)));
        if (kept_ == nullptr || kept_->entries.empty()) {
          it_->seek_for_prev(prefix_ + std::string(32, '\xFF'));
        } else {
          // Just past the last kept entry, which the index holds at this snapshot.
          const std::string last = key_of(kept_->entries.back());
          it_->seek_for_prev(last);
          if (it_->valid() && it_->key() == last) it_->prev();
        }
      }
      if (!it_->valid() || !it_->key().starts_with(prefix_)) {
        if (auto st = it_->status(); !st) {
          return exec_fail(ExecError::graph(graph::GraphError::tulm(std::move(st.error()))));
        }
        to_end_ = true;
        return At::End;
      }
      const std::string_view rest = it_->key().substr(prefix_.size());
      // Type byte 04 (timestamp), eight bytes, kind 0 (node), uuid.
      if (rest.size() != 26 || rest[0] != '\x04' || rest[9] != 0) return At::Foreign;
      uint64_t biased = 0;
      for (size_t i = 1; i <= 8; ++i) biased = (biased << 8) | static_cast<uint8_t>(rest[i]);
      out = Entry{static_cast<int64_t>(biased ^ (uint64_t{1} << 63)), tail_uuid(it_->key())};
      // Remembered as soon as seen: the walk looks at the entry after its last group before it
      // stops, and the next walk must find that one kept too.
      if (!seen_) read_.push_back(out);
      seen_ = true;
      return At::Entry;
    }

    // Past the entry `current` gave.
    void advance() {
      if (it_) {
        it_->prev();
        seen_ = false;
      } else {
        ++pos_;
      }
    }

    // What the walk read of the head, where it read more than was kept and it is not too long.
    std::shared_ptr<const IndexHead> longer_head() const {
      const size_t kept = kept_ == nullptr ? 0 : kept_->entries.size();
      if ((read_.empty() && !to_end_) || kept + read_.size() > kMaxKeptEntries) return nullptr;
      auto head = std::make_shared<IndexHead>();
      head->entries.reserve(kept + read_.size());
      if (kept_ != nullptr) head->entries = kept_->entries;
      head->entries.insert(head->entries.end(), read_.begin(), read_.end());
      head->to_end = to_end_;
      return head;
    }

   private:
    std::string key_of(const Entry& e) const {
      std::string key = prefix_;
      key.push_back('\x04');
      const uint64_t biased = static_cast<uint64_t>(e.us) ^ (uint64_t{1} << 63);
      for (int i = 7; i >= 0; --i) key.push_back(static_cast<char>(biased >> (8 * i)));
      key.push_back('\0');
      key.append(reinterpret_cast<const char*>(e.uuid.bytes().data()), types::Uuid16::kSize);
      return key;
    }

    std::string prefix_;
    std::shared_ptr<const IndexHead> kept_;
    size_t pos_ = 0;
    std::optional<tulmdb::Iterator> it_;
    std::vector<Entry> read_;
    bool seen_ = false;  // the iterator's entry is in `read_`
    bool to_end_ = false;
  };

  // True when the index gave the answer (in rows_); false when the plain plan must.
  ExecResult<bool> walk(ExecContext& ctx) {
    if (ctx.overlay() != nullptr) return false;
    auto k = eval_top_k(*sort_.top_k, ctx);
    if (!k) return exec_fail(std::move(k.error()));
    if (!*k || **k == 0 || **k > kMaxK) return false;
    Cursor cursor(ctx, index_id_);
    auto answered = walk_from(ctx, cursor, **k);
    if (answered) {
      // Later statements at the snapshot start from what this one read of the index.
      if (auto head = cursor.longer_head()) ctx.keep_index_head(index_id_, std::move(head));
    }
    return answered;
  }

  ExecResult<bool> walk_from(ExecContext& ctx, Cursor& cursor, uint64_t k) {
    const auto* project = sort_.input->as<cypher::PlanNode::Project>();
    // The columns are named once for all k rows.
    std::vector<std::string> names;
    names.reserve(project->items.size());
    for (const auto& [expr, alias] : project->items) {
      names.push_back(alias ? *alias : render_name(expr));
    }
    const std::string labels[] = {label_};
    std::vector<Entry> entries;
    std::vector<types::Uuid16> uuids;
    rows_.reserve(k);
    uint64_t groups = 0;
    // Whole groups of equal values are taken from the index, each round as many as could still
    // give the missing rows, and their records looked up together; a round comes short only
    // where a record is absent or hidden by the scope.
    for (;;) {
      const size_t want = k - rows_.size();
      entries.clear();
      // The round's entries and the one after its last group, mostly in one allocation.
      entries.reserve(want + 1);
      bool stop = false;  // at the end, or at a value the index cannot order against the unindexed
      for (;;) {
        Entry e{};
        auto at = cursor.current(ctx, e);
        if (!at) return exec_fail(std::move(at.error()));
        if (*at == Cursor::At::Foreign) return false;
        if (*at == Cursor::At::End) {
          stop = true;
          break;
        }
        if (entries.empty() || e.us != entries.back().us) {
          if (entries.size() >= want) break;
          if (e.us <= 0) {
            stop = true;
            break;
          }
          if (groups++ % kGroupsPerDeadlineCheck == 0) {
            if (auto d = env_.check_deadline(); !d) return exec_fail(std::move(d.error()));
          }
        }
        ++ctx.rows_scanned;
        entries.push_back(e);
        cursor.advance();
      }
      // Each group's nodes in ascending uuid, as the label scan lists them: the index lists
      // them descending.
      for (size_t from = 0; from < entries.size();) {
        size_t to = from + 1;
        while (to < entries.size() && entries[to].us == entries[from].us) ++to;
        std::reverse(entries.begin() + static_cast<ptrdiff_t>(from),
                     entries.begin() + static_cast<ptrdiff_t>(to));
        from = to;
      }
      uuids.clear();
      for (const auto& e : entries) uuids.push_back(e.uuid);
      // The records of the newest items of a label are the ones every such statement reads, so
      // they come shared from the answers kept for the snapshot.
      auto held = ctx.held_nodes_shared(uuids);
      for (size_t i = 0; i < entries.size(); ++i) {
        std::shared_ptr<const v1::NodeRecord> rec;
        if (held[i]) {
          rec = std::move(*held[i]);
        } else {
          auto read = ctx.load_node_shared(entries[i].uuid);
          if (!read) return exec_fail(std::move(read.error()));
          rec = std::move(*read);
        }
        if (rec == nullptr) continue;
        ++ctx.records_loaded;
        if (rec->created_at_us() != entries[i].us || !labels_match(labels, *rec, ctx.registry())) {
          return false;
        }
        Row row;
        // The node and every column, with one allocation.
        row.reserve(base_.size() + 1 + names.size());
        for (const auto& [name, value] : base_.bindings()) row.bind(name, value);
        row.bind(var_, RuntimeValue::node(entries[i].uuid, std::move(rec)));
        auto kept = project_row_named(project->items, names, row, nullptr, ctx);
        if (!kept) return exec_fail(std::move(kept.error()));
        if (auto h = held_.add(); !h) return exec_fail(std::move(h.error()));
        ++held_count_;
        rows_.push_back(std::move(row));
      }
      if (rows_.size() >= k) break;
      if (stop) return false;
    }
    held_.drop(rows_.size() - k);
    held_count_ = k;
    rows_.resize(k);
    return true;
  }

  Row base_;
  const cypher::PlanNode::Sort& sort_;
  std::string var_;
  std::string label_;
  uint16_t index_id_;
  QueryEnv& env_;
  HeldRows held_;
  uint64_t held_count_ = 0;
  bool started_ = false;
  std::vector<Row> rows_;
  size_t pos_ = 0;
  OperatorPtr plain_;
};

}  // namespace

namespace {

// What the index walk of a sort needs, when the sort has its shape.
struct TopKShape {
  std::string var;
  std::string label;
  uint16_t index_id = 0;
};

std::optional<TopKShape> created_at_top_k_shape(const cypher::PlanNode::Sort& sort) {
  using cypher::Expr;
  using cypher::PlanNode;
  if (!sort.top_k || sort.keys.size() != 1 || !sort.keys[0].second || !sort.input) {
    return std::nullopt;
  }
  const auto* project = sort.input->as<PlanNode::Project>();
  if (project == nullptr || project->distinct || !project->input) return std::nullopt;
  const auto* scan = project->input->as<PlanNode::LabelScan>();
  if (scan == nullptr || scan->labels.size() != 1) return std::nullopt;
  const std::string& var = scan->var;
  const auto* key = sort.keys[0].first.as<Expr::Property>();
  if (key == nullptr || !key->base || !is_ident(*key->base, var) ||
      (key->key != "created_at" && key->key != "created_at_us")) {
    return std::nullopt;
  }
  const auto id = cypher::node_index_id("created_at", scan->labels[0]);
  if (!id) return std::nullopt;
  const auto prop = indexed_property(*id);
  if (!prop || prop->kind != Indexed::Time) return std::nullopt;
  // Items that read the node only (so that evaluating them for k rows instead of all of them
  // changes nothing), none of them rebinding the node's name that the key reads.
  for (const auto& [expr, alias] : project->items) {
    const auto* p = expr.as<Expr::Property>();
    const bool reads_node =
        is_ident(expr, var) || (p != nullptr && p->base && is_ident(*p->base, var));
    if (!reads_node && expr.as<Expr::Literal>() == nullptr) return std::nullopt;
    const std::string name = alias ? *alias : render_name(expr);
    if (name == var && !is_ident(expr, var)) return std::nullopt;
  }
  return TopKShape{var, scan->labels[0], *id};
}

}  // namespace

bool fits_created_at_top_k(const cypher::PlanNode::Sort& sort) {
  return created_at_top_k_shape(sort).has_value();
}

OperatorPtr created_at_top_k(const Row& base, const cypher::PlanNode::Sort& sort, QueryEnv& env) {
  auto shape = created_at_top_k_shape(sort);
  if (!shape) return nullptr;
  return std::make_unique<CreatedAtTopKOp>(base, sort, std::move(shape->var),
                                           std::move(shape->label), shape->index_id, env);
}

OperatorPtr all_nodes_scan(Row base, std::string var, QueryEnv& env,
                           const graph::NodeFields& fields) {
  return std::make_unique<AllNodesScanOp>(std::move(base), std::move(var), env, fields);
}
OperatorPtr label_scan(Row base, std::string var, std::vector<std::string> labels, QueryEnv& env,
                       const graph::NodeFields& fields) {
  return std::make_unique<LabelScanOp>(std::move(base), std::move(var), std::move(labels), env,
                                       fields);
}
OperatorPtr uuid_seek(Row base, const cypher::PlanNode::UuidSeek& seek,
                      const graph::NodeFields& fields) {
  return std::make_unique<UuidSeekOp>(std::move(base), seek, fields);
}
OperatorPtr edge_uuid_seek(Row base, const cypher::PlanNode::EdgeUuidSeek& seek, QueryEnv& env) {
  return std::make_unique<EdgeUuidSeekOp>(std::move(base), seek, env);
}
OperatorPtr range_index_scan(Row base, const cypher::PlanNode::RangeIndexScan& seek,
                             QueryEnv& env) {
  return std::make_unique<RangeIndexScanOp>(std::move(base), seek, env);
}

}  // namespace ops
}  // namespace kelvarin::exec
