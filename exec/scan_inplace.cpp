// Node scans that read each stored record in place.
//
// Many statements end in a projection or an aggregation over one label scan or all-nodes scan,
// with filters between, and read their nodes only through a few properties (`n.score`,
// `n.group_id`), label tests, null tests and `count(n)`. Such a statement runs over a copy of its
// plan in which each of those uses reads a hidden binding instead of the node, and one operator
// does the scan and the filters: it walks each stored record in place (the walk and checks of the
// record decoder, without building the record), fills the hidden bindings of one row it rewrites
// for every node, evaluates the filters on that row and hands on only the rows that pass. No
// record, node value or row is built for a node the filters reject.
//
// The answer is the plain plan's: the same nodes in the same order, each hidden binding holding
// what reading the property of the decoded record gives, the same errors, statistics and storage
// calls. A record the walk hands to the strict decoder, or a property value it cannot convert,
// makes the whole statement run again on the plain plan (`QueryEnv::retry_plain`), which then
// gives that record's answer or error. So does an error that names a hidden binding (an
// expression the evaluator renders, a variable it misses): the plain plan words it the way the
// statement was written.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <set>
#include <utility>

#include "common/coding.h"
#include "common/same_bytes.h"
#include "common/text.h"
#include "exec/eval.h"
#include "exec/ops.h"
#include "exec/ops_impl.h"
#include "exec/value_ops.h"
#include "graph/node_decode.h"
#include "graph/read.h"
#include "graph/step_seek.h"
#include "proto/canonical.h"
#include "proto/value_convert.h"
#include "storage/keys.h"

namespace kelvarin::exec::ops {
namespace {

using cypher::Expr;
using cypher::PlanNode;
using Pull = ExecResult<std::optional<Row>>;

constexpr size_t kChunk = 256;

// What one hidden binding holds for each node.
struct Slot {
  enum class Kind : uint8_t { Present, Property, Labels };
  Kind kind = Kind::Present;
  // Property: the key; Labels: the names, all of which the node must carry.
  std::string key;
  std::vector<std::string> labels;
  // Property of an attribute: its index in the scan's `NodeFields::attributes`.
  int attribute = -1;
  // Property of a fixed field: which one, settled once so that no row compares key names.
  enum class Field : uint8_t { Name, GroupId, Summary, Uuid, CreatedAt };
  Field field = Field::CreatedAt;
  // Read by a filter below the projection (filled before the filters run).
  bool in_filter = false;
  std::string name;
};

bool is_builtin(std::string_view key) {
  return key == "uuid" || key == "name" || key == "group_id" || key == "summary" ||
         key == "created_at" || key == "created_at_us";
}

bool is_embedding(std::string_view key) {
  return key == "name_embedding" || key == "fact_embedding" || key == "review_embedding";
}

// Replaces, in expressions, every use of the scan's variable by a hidden binding; fails (false)
// on any use that needs the node itself.
class Rewriter {
 public:
  explicit Rewriter(std::string var) : var_(std::move(var)) {}

  bool rewrite(Expr& e, bool in_filter) {
    if (const auto* id = e.as<Expr::Ident>()) {
      if (id->name.find('\0') != std::string::npos) return false;
      return id->name != var_;
    }
    if (auto* p = e.as<Expr::Property>(); p != nullptr && p->base && is_var(*p->base)) {
      if (is_embedding(p->key)) return false;
      e = Expr::Ident{slot(Slot::Kind::Property, p->key, {}, in_filter)};
      return true;
    }
    if (auto* c = e.as<Expr::FnCall>();
        c != nullptr && c->name == "count" && c->args.size() == 1 && is_var(c->args[0])) {
      // count(n) asks only whether the node is there; DISTINCT would compare nodes.
      if (c->distinct) return false;
      c->args[0] = Expr::Ident{slot(Slot::Kind::Present, {}, {}, in_filter)};
      return true;
    }
    if (auto* l = e.as<Expr::LabelCheck>(); l != nullptr && l->operand && is_var(*l->operand)) {
      e = Expr::Ident{slot(Slot::Kind::Labels, {}, l->labels, in_filter)};
      return true;
    }
    if (auto* n = e.as<Expr::IsNull>(); n != nullptr && n->operand && is_var(*n->operand)) {
      n->operand = Expr(Expr::Ident{slot(Slot::Kind::Present, {}, {}, in_filter)});
      return true;
    }
    if (const auto* lc = e.as<Expr::ListComprehension>(); lc != nullptr && lc->var == var_) {
      return false;
    }
    bool ok = true;
    cypher::for_each_child(e, [&](Expr& c) { ok = ok && rewrite(c, in_filter); });
    return ok;
  }

  std::vector<Slot>& slots() { return slots_; }

 private:
  bool is_var(const Expr& e) const {
    const auto* id = e.as<Expr::Ident>();
    return id != nullptr && id->name == var_;
  }

  std::string slot(Slot::Kind kind, const std::string& key, const std::vector<std::string>& labels,
                   bool in_filter) {
    for (auto& s : slots_) {
      if (s.kind == kind && s.key == key && s.labels == labels) {
        s.in_filter = s.in_filter || in_filter;
        return s.name;
      }
    }
    Slot s;
    s.kind = kind;
    s.key = key;
    s.labels = labels;
    s.in_filter = in_filter;
    // A NUL byte keeps the name apart from every name a statement can bind.
    s.name = std::string(1, '\0') + std::to_string(slots_.size());
    slots_.push_back(std::move(s));
    return slots_.back().name;
  }

  std::string var_;
  std::vector<Slot> slots_;
};

types::Uuid16 tail_uuid(std::string_view key) {
  types::Uuid16::Bytes b;
  std::copy(key.end() - 16, key.end(), b.begin());
  return types::Uuid16(b);
}

using common::same_bytes;

inline bool same_bytes_prefix(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && same_bytes(s.substr(0, prefix.size()), prefix);
}

// One entry of a chunk: views into the chunk's buffers, valid until the next chunk is read.
struct ChunkEntry {
  std::string_view key;
  std::string_view value;
};

// The prefix scan of `ChunkedScan` (256 rows per storage call, the same calls, counts and
// errors) over one iterator kept for the whole scan. A chunk's keys and values are copied into
// two buffers kept from chunk to chunk, not into a string per row: the copies are rewritten for
// every chunk, and small blocks of their own would sit beside other threads' data in the
// allocator's shared arenas, each rewrite taking cache lines from the threads running other
// statements.
class ReusedChunks {
 public:
  // `Rows`: keys and values; `Uuids`: of each key only what a label index row is read for (its
  // value never is): the uuid after the prefix, or nothing when the key is not prefix and uuid,
  // which then fails the statement where it comes.
  enum class Keep : uint8_t { Rows, Uuids };

  ReusedChunks(storage::Cf cf, std::string prefix, Keep keep)
      : cf_(cf), prefix_(std::move(prefix)), keep_(keep) {
    if (!prefix_.empty() && prefix_.size() <= 8) {
      word_mask_ = prefix_.size() == 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * prefix_.size())) - 1;
      std::memcpy(&prefix_word_, prefix_.data(), prefix_.size());
    }
  }

  // The next row of the chunk in hand; none when the chunk is used up (`next_row` then reads the
  // next one).
  [[gnu::always_inline]] const ChunkEntry* take() {
    return pos_ < size_ ? &entries_[pos_++] : nullptr;
  }

  ExecResult<const ChunkEntry*> next_row(ExecContext& ctx, QueryEnv& env) {
    if (pos_ < size_) return &entries_[pos_++];
    if (finished_) return nullptr;
    if (auto d = env.check_deadline(); !d) return exec_fail(std::move(d.error()));
    ++env.chunk_reads;
    if (!it_) {
      it_.emplace(ctx.txn().new_iterator(ctx.store().cf(cf_)));
      it_->seek(prefix_);
    }
    size_ = 0;
    pos_ = 0;
    if (keep_ == Keep::Uuids) {
      fill_uuids();
    } else {
      fill_rows();
    }
    if (auto st = it_->status(); !st) {
      return exec_fail(ExecError::graph(graph::GraphError::tulm(std::move(st.error()))));
    }
    if (size_ == 0) {
      finished_ = true;
      return nullptr;
    }
    ctx.rows_scanned += size_;
    return &entries_[pos_++];
  }

 private:
  // Stops on the first row of the next chunk, where the next call starts.
  void fill_rows() {
    keys_.clear();
    values_.clear();
    ends_.clear();
    for (; it_->valid() && size_ < kChunk; it_->next()) {
      const std::string_view k = it_->key();
      if (!same_bytes_prefix(k, prefix_)) break;
      keys_.append(k);
      values_.append(it_->value());
      ends_.emplace_back(keys_.size(), values_.size());
      ++size_;
    }
    // The views once the buffers stopped growing.
    entries_.resize(size_);
    size_t k0 = 0;
    size_t v0 = 0;
    for (size_t i = 0; i < size_; ++i) {
      const auto [k1, v1] = ends_[i];
      entries_[i].key = std::string_view(keys_).substr(k0, k1 - k0);
      entries_[i].value = std::string_view(values_).substr(v0, v1 - v0);
      k0 = k1;
      v0 = v1;
    }
  }

  // The same walk keeping 16 bytes a row in slots of a fixed size, so each row's view is set as
  // it is copied.
  void fill_uuids() {
    if (tails_.empty()) {
      tails_.resize(kChunk);
      entries_.resize(kChunk);
    }
    for (; it_->valid() && size_ < kChunk; it_->next()) {
      const std::string_view k = it_->key();
      if (!has_prefix(k)) break;
      const size_t n = k.size() == prefix_.size() + 16 ? 16 : 0;
      char* slot = tails_[size_].data();
      if (n == 16) std::memcpy(slot, k.data() + prefix_.size(), 16);
      entries_[size_].key = std::string_view(slot, n);
      ++size_;
    }
  }

  // Whether a key starts with the prefix: a short prefix (a label's six bytes) as one masked word
  // of a key at least eight bytes long.
  [[gnu::always_inline]] bool has_prefix(std::string_view k) const {
    if (word_mask_ != 0 && k.size() >= 8) {
      uint64_t w;
      std::memcpy(&w, k.data(), 8);
      if constexpr (std::endian::native == std::endian::big) {
        return same_bytes_prefix(k, prefix_);
      }
      return (w & word_mask_) == prefix_word_;
    }
    return same_bytes_prefix(k, prefix_);
  }

  storage::Cf cf_;
  std::string prefix_;
  // A prefix of one to eight bytes as a little-endian word and the mask of its bytes; 0 for
  // another prefix.
  uint64_t prefix_word_ = 0;
  uint64_t word_mask_ = 0;
  Keep keep_;
  std::optional<tulmdb::Iterator> it_;
  std::string keys_;
  std::string values_;
  // Per entry: where its key and its value end in the buffers.
  std::vector<std::pair<size_t, size_t>> ends_;
  std::vector<std::array<char, 16>> tails_;
  std::vector<ChunkEntry> entries_;
  size_t size_ = 0;
  size_t pos_ = 0;
  bool finished_ = false;
};

// The records of the label scan's nodes, asked for in ascending uuid order mostly one after the
// other: `graph::NodeCursor::find`'s answers (the stored bytes, none for an absent node, the read
// error) from one iterator over the node family that is stepped to the next key when that is
// the one asked for, a few steps further otherwise, and seeks when the node lies behind or far
// ahead. The iterator's key is tested against the asked one as the shard prefix and two
// big-endian words, without building the key.
class NodeSteps {
 public:
  NodeSteps(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard)
      : it_(txn.new_iterator(store.cf(storage::Cf::g_node))),
        key_(storage::keys::node_prefix(shard)) {
    prefix_len_ = key_.size();
    if (prefix_len_ == 4) std::memcpy(&shard_word_, key_.data(), 4);
    key_.resize(prefix_len_ + 16);
  }

  enum class Found : uint8_t { Yes, No, Failed };

  // `find` without the wrapping of its answer: Yes leaves the bytes in `value()`, Failed the
  // read error in `take_error()`.
  [[gnu::always_inline]] Found find_raw(const char* uuid) {
    const uint64_t a0 = common::get_be64(uuid);
    const uint64_t a1 = common::get_be64(uuid + 8);
    // Ordered against the last node asked for.
    const bool ahead = positioned_ && (a0 != h0_ ? a0 > h0_ : a1 > h1_);
    std::memcpy(key_.data() + prefix_len_, uuid, 16);
    h0_ = a0;
    h1_ = a1;
    std::optional<int> c;
    // Behind, the same node again, or the first call: a seek.
    if (!ahead) {
      it_.seek(key_);
    } else {
      // Standing on the last node found, which sorts below this one: one step needs no compare.
      c = graph::step_towards(
          it_, on_found_, [&](std::string_view k) { return against(k, a0, a1); },
          [this] { it_.seek(key_); });
    }
    positioned_ = true;
    on_found_ = false;
    if (!it_.ok()) [[unlikely]] {
      positioned_ = false;
      return Found::Failed;
    }
    if (!it_.valid()) return Found::No;
    if ((c ? *c : against(it_.key(), a0, a1)) != 0) return Found::No;
    on_found_ = true;
    return Found::Yes;
  }

  std::string_view value() const { return it_.value(); }

  graph::GraphError take_error() {
    auto st = it_.status();
    return graph::GraphError::tulm(std::move(st.error()));
  }

 private:
  // The iterator's key against the asked one (byte order): a node key of this shard (its 4-byte
  // shard prefix, then the uuid) is compared by its uuid words, any other key in full.
  [[gnu::always_inline]] int against(std::string_view k, uint64_t a0, uint64_t a1) const {
    if (k.size() == 20 && prefix_len_ == 4) {
      uint32_t shard;
      std::memcpy(&shard, k.data(), 4);
      if (shard == shard_word_) {
        const uint64_t k0 = common::get_be64(k.data() + 4);
        const uint64_t k1 = common::get_be64(k.data() + 12);
        if (k0 != a0) return k0 < a0 ? -1 : 1;
        if (k1 != a1) return k1 < a1 ? -1 : 1;
        return 0;
      }
    }
    return tulmdb::bytewise_compare(k, key_);
  }

  tulmdb::Iterator it_;
  // The node prefix, then the uuid last asked for.
  std::string key_;
  size_t prefix_len_ = 0;
  // The prefix's bytes as one word, when it is the usual 4-byte shard prefix.
  uint32_t shard_word_ = 0;
  uint64_t h0_ = 0;
  uint64_t h1_ = 0;
  bool positioned_ = false;
  // The iterator stands on the node the last call found.
  bool on_found_ = false;
};

// The integer a stored attribute value holds when it is an `int_value` written as its one kind
// (the walk has checked the bytes): false for any other value.
[[gnu::always_inline]] inline bool stored_int(std::string_view bytes, int64_t* out) {
  const auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  const size_t n = bytes.size();
  if (n == 2 && p[0] == ((3 << 3) | 0) && p[1] < 0x80) {
    *out = p[1];
    return true;
  }
  if (n == 3 && p[0] == ((3 << 3) | 0) && p[1] >= 0x80 && p[2] < 0x80) {
    *out = static_cast<int64_t>((p[1] & 0x7Fu) | (static_cast<uint64_t>(p[2]) << 7));
    return true;
  }
  if (n < 2 || n > 11 || p[0] != ((3 << 3) | 0)) return false;
  uint64_t r = 0;
  for (size_t i = 1; i < n; ++i) {
    r |= static_cast<uint64_t>(p[i] & 0x7F) << (7 * (i - 1));
    if ((p[i] & 0x80) == 0) {
      *out = static_cast<int64_t>(r);
      return i + 1 == n;
    }
  }
  return false;
}

// What `node_property` gives for a stored attribute value; false when the value must go through
// the record (the statement then runs on the plain plan).
bool viewed_attribute(std::string_view bytes, RuntimeValue* out) {
  // The common kinds straight from the checked bytes: one key, one payload.
  if (!bytes.empty() && static_cast<uint8_t>(bytes[0]) < 0x80) {
    const auto tag = static_cast<uint8_t>(bytes[0]);
    std::string_view rest = bytes.substr(1);
    auto varint = [&](uint64_t* v) {
      // Most numbers (scores, counts) take one or two bytes.
      if (rest.size() == 1 && static_cast<uint8_t>(rest[0]) < 0x80) {
        *v = static_cast<uint8_t>(rest[0]);
        return true;
      }
      if (rest.size() == 2 && static_cast<uint8_t>(rest[0]) >= 0x80 &&
          static_cast<uint8_t>(rest[1]) < 0x80) {
        *v = (static_cast<uint8_t>(rest[0]) & 0x7Fu) |
             (static_cast<uint64_t>(static_cast<uint8_t>(rest[1])) << 7);
        return true;
      }
      uint64_t r = 0;
      for (size_t i = 0; i < rest.size() && i < 10; ++i) {
        const auto b = static_cast<uint8_t>(rest[i]);
        r |= static_cast<uint64_t>(b & 0x7F) << (7 * i);
        if ((b & 0x80) == 0) {
          *v = r;
          return i + 1 == rest.size();
        }
      }
      return false;
    };
    uint64_t v = 0;
    switch (tag) {
      case (1 << 3) | 0:  // null_value
        if (varint(&v)) {
          *out = RuntimeValue::null();
          return true;
        }
        break;
      case (2 << 3) | 0:  // bool_value
        if (varint(&v)) {
          *out = RuntimeValue::scalar(Value(v != 0));
          return true;
        }
        break;
      case (3 << 3) | 0:  // int_value
        if (varint(&v)) {
          // The binding is rewritten for every node: an integer replaces the previous one in place.
          if (Value* held = out->if_scalar()) {
            *held = Value(static_cast<int64_t>(v));
          } else {
            *out = RuntimeValue::scalar(Value(static_cast<int64_t>(v)));
          }
          return true;
        }
        break;
      case (4 << 3) | 1:  // float_value
        if (rest.size() == 8) {
          std::memcpy(&v, rest.data(), 8);
          if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap64(v);
          *out = RuntimeValue::scalar(Value(std::bit_cast<double>(v)));
          return true;
        }
        break;
      case (6 << 3) | 0:  // timestamp_us
        if (varint(&v)) {
          *out = RuntimeValue::scalar(Value::timestamp(static_cast<int64_t>(v)));
          return true;
        }
        break;
      default:
        break;
    }
  }
  // Strings, lists, maps and anything unusual: the record decode's value, converted as
  // `node_property` converts it.
  v1::PValue p;
  if (!graph::decode_viewed_value(bytes, &p)) return false;
  auto v = proto::value_try_from(std::move(p));
  if (!v) return false;
  *out = RuntimeValue::from_value(std::move(*v));
  return true;
}

// Aligned to whole cache lines: the operator's own fields are rewritten for every node, and a
// neighbour in the allocator's shared arena may be another thread's.
class alignas(64) InPlaceScanOp final : public Operator {
 public:
  // `labels`: the label scan's names, or none for a scan of every node.
  InPlaceScanOp(std::optional<std::vector<std::string>> labels, std::vector<Slot> slots,
                std::vector<Expr> filters, QueryEnv& env)
      : labels_(std::move(labels)),
        slots_(std::move(slots)),
        filters_(std::move(filters)),
        env_(env),
        held_(env) {
    fields_ = graph::NodeFields::only_fixed();
    for (auto& s : slots_) {
      if (s.kind == Slot::Kind::Property && !is_builtin(s.key)) {
        s.attribute = static_cast<int>(fields_.attributes.size());
        fields_.attributes.push_back(s.key);
      } else if (s.kind == Slot::Kind::Property) {
        s.field = s.key == "name"       ? Slot::Field::Name
                  : s.key == "group_id" ? Slot::Field::GroupId
                  : s.key == "summary"  ? Slot::Field::Summary
                  : s.key == "uuid"     ? Slot::Field::Uuid
                                        : Slot::Field::CreatedAt;
      }
      row_.bind(s.name, s.kind == Slot::Kind::Present ? RuntimeValue::scalar(Value(true))
                                                      : RuntimeValue::null());
    }
    for (const auto& s : slots_) values_.push_back(row_.get_mut(s.name));
    // The labels and the time are kept in the view only for the bindings that read them.
    fields_.view_labels = false;
    fields_.view_created_at = false;
    for (const auto& s : slots_) {
      if (s.kind == Slot::Kind::Labels) fields_.view_labels = true;
      if (s.kind == Slot::Kind::Property && s.attribute < 0 && s.field == Slot::Field::CreatedAt) {
        fields_.view_created_at = true;
      }
    }
  }

  Pull next(ExecContext& ctx) override {
    auto r = next_lent(ctx);
    if (!r) return exec_fail(std::move(r.error()));
    if (*r == nullptr) return std::optional<Row>();
    return std::optional<Row>(**r);
  }

  ExecResult<const Row*> next_lent(ExecContext& ctx) override {
    if (!started_) start(ctx);
    for (;;) {
      switch (next_record(ctx)) {
        case Step::Node:
          break;
        case Step::Skip:
          continue;
        case Step::End:
          return nullptr;
        case Step::Failed:
          return exec_fail(std::move(*failure_));
      }
      if (quick_test_ != nullptr && quick_rejects()) continue;
      auto kept = admit(ctx);
      if (!kept) return exec_fail(std::move(kept.error()));
      if (*kept) return &row_;
    }
  }

 private:
  void start(ExecContext& ctx) {
    started_ = true;
    if (labels_) {
      for (const auto& name : *labels_) {
        auto id = ctx.registry().label_id(name);
        if (!id || *id > 0xFFFF) continue;
        scans_.emplace_back(storage::Cf::x_label,
                            storage::keys::label_prefix(ctx.shard(), static_cast<uint16_t>(*id)),
                            ReusedChunks::Keep::Uuids);
      }
      nodes_.emplace(ctx.txn(), ctx.store(), ctx.shard());
    } else {
      std::string prefix = storage::keys::node_prefix(ctx.shard());
      node_key_size_ = prefix.size() + 16;
      scans_.emplace_back(storage::Cf::g_node, std::move(prefix), ReusedChunks::Keep::Rows);
    }
    for (const auto& f : filters_) {
      std::vector<Test> tests;
      if (!compile(f, ctx, tests)) tests.clear();
      compiled_.push_back(std::move(tests));
    }
    settle_quick_test();
    admits_all_ = ctx.scope().kind == AclScope::Kind::All;
    several_labels_ = scans_.size() > 1;
    scan_ = scans_.empty() ? nullptr : &scans_[0];
    for (const auto& s : slots_) {
      std::vector<std::optional<uint32_t>> ids;
      for (const auto& name : s.labels) {
        auto id = ctx.registry().label_id(name);
        ids.push_back(id && *id <= 0xFFFF ? id : std::nullopt);
      }
      label_ids_.push_back(std::move(ids));
    }
  }

  // The first filter, when it is one comparison of a stored attribute with a number and every
  // other binding the filters read is one whose filling never fails.
  void settle_quick_test() {
    if (compiled_.empty() || compiled_[0].size() != 1 || !compiled_[0][0].number) return;
    const Test& t = compiled_[0][0];
    const Slot& tested = slots_[t.slot];
    if (tested.kind != Slot::Kind::Property || tested.attribute < 0) return;
    for (size_t i = 0; i < slots_.size(); ++i) {
      const Slot& s = slots_[i];
      if (i == t.slot || !s.in_filter) continue;
      const bool may_fail =
          s.kind == Slot::Kind::Property && (s.attribute >= 0 || s.field == Slot::Field::Uuid);
      if (may_fail) return;
    }
    quick_test_ = &t;
    quick_attribute_ = tested.attribute;
    settle_quick_range(t);
  }

  // One comparison between a hidden binding and a constant.
  struct Test {
    size_t slot = 0;
    cypher::BinOp op = cypher::BinOp::Eq;
    RuntimeValue constant;
    bool slot_left = true;
    // The constant as a number, when it is one (an integer, a float or a timestamp).
    std::optional<double> number;
  };

  // A number as a double, when the double holds it exactly (so that comparing doubles is
  // comparing the numbers): a float, or an integer or timestamp of at most 2^53 either way.
  static std::optional<double> number_of(const RuntimeValue& v) {
    constexpr int64_t kExact = int64_t{1} << 53;
    const Value* s = v.if_scalar();
    if (s == nullptr) return std::nullopt;
    const int64_t* i = s->if_int();
    if (const auto* t = s->if_timestamp()) i = &t->micros;
    if (i != nullptr) {
      if (*i > kExact || *i < -kExact) return std::nullopt;
      return static_cast<double>(*i);
    }
    if (const double* f = s->if_float()) return *f;
    return std::nullopt;
  }

  // Whether the comparison of two numbers is true, as `apply_comparison` decides it: equality
  // and order of the doubles, where a NaN makes an order unknown (never true) and equality
  // false.
  static bool numbers_pass(const Test& t, double held) {
    const double l = t.slot_left ? held : *t.number;
    const double r = t.slot_left ? *t.number : held;
    switch (t.op) {
      case cypher::BinOp::Eq:
        return l == r;
      case cypher::BinOp::Ne:
        return !(l == r);
      case cypher::BinOp::Lt:
        return l < r;
      case cypher::BinOp::Le:
        return l <= r;
      case cypher::BinOp::Gt:
        return l > r;
      case cypher::BinOp::Ge:
        return l >= r;
      default:
        return false;
    }
  }

  // The stored integers the quick comparison passes, found once: the comparison orders an
  // integer against the constant exactly, so the integers an order comparison passes run from
  // one of them to the end of the range (or from its start), and those equal to the constant
  // form one run (inequality passes all outside it). Each bound is found by halving over the
  // comparison itself.
  void settle_quick_range(const Test& t) {
    constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
    constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
    auto passes = [&t](int64_t h) {
      const std::partial_ordering o = compare_integer_with_double(h, *t.number);
      const std::partial_ordering lr = t.slot_left ? o : 0 <=> o;
      switch (t.op) {
        case cypher::BinOp::Eq:
          return lr == 0;
        case cypher::BinOp::Ne:
          return !(lr == 0);
        case cypher::BinOp::Lt:
          return lr < 0;
        case cypher::BinOp::Le:
          return lr <= 0;
        case cypher::BinOp::Gt:
          return lr > 0;
        case cypher::BinOp::Ge:
          return lr >= 0;
        default:
          return false;
      }
    };
    // The least integer for which `up` holds, `up` false below it and true from it on; none
    // when it holds for no integer.
    auto first = [](auto up) -> std::optional<int64_t> {
      if (!up(kMax)) return std::nullopt;
      int64_t lo = kMin;
      int64_t hi = kMax;
      while (lo < hi) {
        const int64_t mid =
            static_cast<int64_t>((static_cast<__int128>(lo) + static_cast<__int128>(hi)) >> 1);
        if (up(mid)) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      return lo;
    };
    const double c = *t.number;
    quick_negate_ = false;
    quick_lo_ = 1;
    quick_hi_ = 0;
    switch (t.op) {
      case cypher::BinOp::Eq:
      case cypher::BinOp::Ne: {
        quick_negate_ = t.op == cypher::BinOp::Ne;
        const auto lo = first([c](int64_t h) { return compare_integer_with_double(h, c) >= 0; });
        const auto above = first([c](int64_t h) { return compare_integer_with_double(h, c) > 0; });
        // Every integer at or above the constant lies above it too: none equals it.
        if (lo && (!above || *above > *lo)) {
          quick_lo_ = *lo;
          quick_hi_ = above ? *above - 1 : kMax;
        }
        break;
      }
      case cypher::BinOp::Lt:
      case cypher::BinOp::Le:
      case cypher::BinOp::Gt:
      case cypher::BinOp::Ge: {
        const bool rising = (t.op == cypher::BinOp::Gt || t.op == cypher::BinOp::Ge) == t.slot_left;
        if (rising) {
          if (const auto lo = first(passes)) {
            quick_lo_ = *lo;
            quick_hi_ = kMax;
          }
        } else if (const auto past = first([&](int64_t h) { return !passes(h); })) {
          // Passing up to the first integer that fails, none when that is the least.
          if (*past != kMin) {
            quick_lo_ = kMin;
            quick_hi_ = *past - 1;
          }
        } else {
          quick_lo_ = kMin;
          quick_hi_ = kMax;
        }
        break;
      }
      default:
        quick_test_ = nullptr;
        return;
    }
  }

  // A filter that is a conjunction of comparisons between a hidden binding and a literal or a
  // parameter runs without the evaluator: a comparison never fails, its constant side has one
  // value for the whole statement, and the conjunction is true exactly when every comparison is.
  // False (tests meaningless) for any other filter.
  bool compile(const Expr& e, ExecContext& ctx, std::vector<Test>& tests) {
    const auto* b = e.as<Expr::Binary>();
    if (b == nullptr || !b->lhs || !b->rhs) return false;
    if (b->op == cypher::BinOp::And) {
      return compile(*b->lhs, ctx, tests) && compile(*b->rhs, ctx, tests);
    }
    if (!is_comparison(b->op)) return false;
    for (const bool slot_left : {true, false}) {
      const Expr& side = slot_left ? *b->lhs : *b->rhs;
      const Expr& other = slot_left ? *b->rhs : *b->lhs;
      const auto* id = side.as<Expr::Ident>();
      if (id == nullptr || (!other.is<Expr::Literal>() && !other.is<Expr::Param>())) continue;
      for (size_t i = 0; i < slots_.size(); ++i) {
        if (slots_[i].name != id->name) continue;
        auto constant = eval(other, row_, ctx);
        if (!constant) return false;
        auto number = number_of(*constant);
        tests.push_back(Test{i, b->op, std::move(*constant), slot_left, number});
        return true;
      }
    }
    return false;
  }

  // Gives up on the in-place walk: the statement runs again on the plain plan.
  ExecError retry() {
    env_.retry_plain = true;
    return ExecError::unsupported("record read in place needs the plain plan");
  }

  // What `next_record` found: a node in `view_`, a node to skip, the end of the scan, or an error
  // (in `failure_`).
  enum class Step : uint8_t { Node, Skip, End, Failed };

  Step fail_with(ExecError e) {
    failure_.emplace(std::move(e));
    return Step::Failed;
  }

  // Reads the next node into `view_`. Mirrors the plain scans: their key checks, loads and
  // counts. The rows of the chunk in hand are taken inline; reading the next chunk, moving to the
  // next label and every error take the calls.
  [[gnu::always_inline]] Step next_record(ExecContext& ctx) {
    const ChunkEntry* kv = scan_ != nullptr ? scan_->take() : nullptr;
    if (kv == nullptr) [[unlikely]] {
      for (;;) {
        if (scan_ == nullptr) return Step::End;
        auto next = scan_->next_row(ctx, env_);
        if (!next) return fail_with(std::move(next.error()));
        if (*next != nullptr) {
          kv = *next;
          break;
        }
        ++current_;
        scan_ = current_ < scans_.size() ? &scans_[current_] : nullptr;
      }
    }
    const std::string_view key = kv->key;
    // A label row keeps only its uuid, none when its key is damaged (see `ReusedChunks`); a
    // node row keeps its whole key. Of a key of another length the last 16 bytes are no uuid.
    if (key.size() != (labels_ ? size_t{16} : node_key_size_)) [[unlikely]] {
      return fail_with(ExecError::graph(graph::GraphError::malformed(
          std::string(labels_ ? graph::read::kLabelKeyShape : graph::read::kNodeKeyShape))));
    }
    if (!labels_) {
      if (!graph::view_node_record(kv->value, fields_, &view_)) return fail_with(retry());
      ++ctx.records_loaded;
      return admits(ctx) ? Step::Node : Step::Skip;
    }
    // One label alone cannot list a node twice; the set is needed only across labels.
    if (several_labels_) {
      if (!met_.insert(tail_uuid(key)).second) return Step::Skip;
      if (auto h = held_.add(); !h) return fail_with(std::move(h.error()));
    }
    switch (nodes_->find_raw(key.data() + key.size() - 16)) {
      case NodeSteps::Found::Yes:
        break;
      case NodeSteps::Found::No:
        return Step::Skip;
      case NodeSteps::Found::Failed:
        return fail_with(ExecError::graph(nodes_->take_error()));
    }
    if (!graph::view_node_record(nodes_->value(), fields_, &view_)) return fail_with(retry());
    if (!admits(ctx)) return Step::Skip;
    ++ctx.records_loaded;
    return Step::Node;
  }

  // Whether the statement's scope admits the node in `view_`. The all-access scope admits every
  // node, with no look at its tag. Under another, nodes mostly share their tag with the node
  // before them: the answer for the last tag is kept.
  [[gnu::always_inline]] bool admits(ExecContext& ctx) {
    if (admits_all_) return true;
    const std::string_view tag = view_.acl_tag;
    if (have_tag_ && same_bytes(tag, last_tag_)) [[likely]] {
      return last_admits_;
    }
    return admits_new_tag(ctx, tag);
  }

  bool admits_new_tag(ExecContext& ctx, std::string_view tag) {
    last_admits_ = ctx.scope().admits(tag);
    last_tag_.assign(tag);
    have_tag_ = true;
    return last_admits_;
  }

  // The one comparison of the first filter on a stored integer: a node it rejects is rejected
  // before any binding is filled (no other binding the filters read could have sent the
  // statement to the plain plan). False when the comparison holds or cannot be settled here.
  [[gnu::always_inline]] bool quick_rejects() const {
    const auto& bytes = view_.attributes[static_cast<size_t>(quick_attribute_)];
    int64_t held = 0;
    return bytes && stored_int(*bytes, &held) &&
           ((held >= quick_lo_ && held <= quick_hi_) == quick_negate_);
  }

  // Fills the hidden bindings (those the filters read first), runs the filters; true when the
  // row passes. A row the quick comparison rejects never comes here.
  ExecResult<bool> admit(ExecContext& ctx) {
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (slots_[i].in_filter && !fill(i)) return exec_fail(retry());
    }
    for (size_t i = 0; i < filters_.size(); ++i) {
      if (!compiled_[i].empty()) {
        for (const auto& t : compiled_[i]) {
          const RuntimeValue& v = *values_[t.slot];
          if (const auto held = number_of(v); held && t.number) {
            if (!numbers_pass(t, *held)) return false;
            continue;
          }
          const RuntimeValue r = t.slot_left ? apply_comparison(t.op, v, t.constant)
                                             : apply_comparison(t.op, t.constant, v);
          const bool* b = r.if_bool();
          if (b == nullptr || !*b) return false;
        }
        continue;
      }
      auto v = eval(filters_[i], row_, ctx);
      if (!v) return exec_fail(std::move(v.error()));
      const bool* b = v->if_bool();
      if (b == nullptr || !*b) return false;
    }
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i].in_filter && !fill(i)) return exec_fail(retry());
    }
    return true;
  }

  // Sets a text binding, which is rewritten for every node: a text replaces the previous node's
  // text in its buffer, so a scan allocates only when a longer one comes.
  [[gnu::always_inline]] static void rewrite_text(RuntimeValue* out, std::string_view t) {
    if (Value* v = out->if_scalar()) {
      if (std::string* s = v->if_string()) {
        // Texts of one length (group ids, names) mostly follow each other: overwritten in place,
        // without the library's general replace, and a short one without a call.
        if (s->size() == t.size()) {
          copy_bytes(s->data(), t.data(), t.size());
        } else {
          s->assign(t);
        }
        return;
      }
    }
    *out = RuntimeValue::scalar(Value(std::string(t)));
  }

  // `n` bytes from `from` to `to`: up to 16 as two words (or halves, or three single bytes) that
  // may overlap, longer ones through the library.
  [[gnu::always_inline]] static void copy_bytes(char* to, const char* from, size_t n) {
    if (n >= 8 && n <= 16) {
      uint64_t a, b;
      std::memcpy(&a, from, 8);
      std::memcpy(&b, from + n - 8, 8);
      std::memcpy(to, &a, 8);
      std::memcpy(to + n - 8, &b, 8);
    } else if (n >= 4 && n < 8) {
      uint32_t a, b;
      std::memcpy(&a, from, 4);
      std::memcpy(&b, from + n - 4, 4);
      std::memcpy(to, &a, 4);
      std::memcpy(to + n - 4, &b, 4);
    } else if (n > 0 && n < 4) {
      to[0] = from[0];
      to[n / 2] = from[n / 2];
      to[n - 1] = from[n - 1];
    } else if (n != 0) {
      std::memcpy(to, from, n);
    }
  }

  // The binding of one slot for the node in `view_`; false when only the record can give it.
  bool fill(size_t i) {
    const Slot& s = slots_[i];
    RuntimeValue* out = values_[i];
    switch (s.kind) {
      case Slot::Kind::Present:
        return true;
      case Slot::Kind::Labels: {
        bool all = true;
        for (const auto& id : label_ids_[i]) {
          all = all && id &&
                std::find(view_.labels.begin(), view_.labels.end(), *id) != view_.labels.end();
        }
        *out = RuntimeValue::scalar(Value(all));
        return true;
      }
      case Slot::Kind::Property:
        break;
    }
    if (s.attribute >= 0) {
      const auto& bytes = view_.attributes[static_cast<size_t>(s.attribute)];
      if (!bytes) {
        *out = RuntimeValue::null();
        return true;
      }
      return viewed_attribute(*bytes, out);
    }
    switch (s.field) {
      case Slot::Field::Name:
        rewrite_text(out, view_.name);
        return true;
      case Slot::Field::GroupId:
        rewrite_text(out, view_.group_id);
        return true;
      case Slot::Field::Summary:
        rewrite_text(out, view_.summary);
        return true;
      case Slot::Field::Uuid: {
        auto u = uuid_value(view_.uuid);
        if (!u) return false;
        *out = RuntimeValue::scalar(std::move(*u));
        return true;
      }
      case Slot::Field::CreatedAt:
        break;
    }
    *out = RuntimeValue::scalar(Value::timestamp(view_.created_at_us));
    return true;
  }

  std::optional<std::vector<std::string>> labels_;
  std::vector<Slot> slots_;
  std::vector<Expr> filters_;
  // Per filter: its comparisons when it is a conjunction of them, else empty.
  std::vector<std::vector<Test>> compiled_;
  // See settle_quick_test: the comparison and the attribute slot it reads.
  const Test* quick_test_ = nullptr;
  int quick_attribute_ = -1;
  // The integers it passes: those from `quick_lo_` to `quick_hi_` (none when the first is the
  // greater), or with `quick_negate_` all others.
  int64_t quick_lo_ = 1;
  int64_t quick_hi_ = 0;
  bool quick_negate_ = false;
  QueryEnv& env_;
  HeldRows held_;
  graph::NodeFields fields_;
  // Per slot: the registry ids of its labels (none for a name the registry lacks).
  std::vector<std::vector<std::optional<uint32_t>>> label_ids_;
  bool started_ = false;
  std::vector<ReusedChunks> scans_;
  size_t node_key_size_ = 0;
  size_t current_ = 0;
  // The scan in use (`scans_[current_]`, none past the last) and whether there are several.
  ReusedChunks* scan_ = nullptr;
  bool several_labels_ = false;
  std::set<types::Uuid16> met_;
  std::optional<NodeSteps> nodes_;
  graph::NodeView view_;
  // The error of the last `Step::Failed`.
  std::optional<ExecError> failure_;
  // The last tag asked about and the scope's answer.
  std::string last_tag_;
  bool last_admits_ = false;
  bool have_tag_ = false;
  // The scope is the all-access one (settled once).
  bool admits_all_ = false;
  // The row lent out: the hidden bindings, rewritten for every node.
  Row row_;
  std::vector<RuntimeValue*> values_;
};

std::string name_of(const cypher::PlanItem& item) {
  return item.second ? *item.second : render_name(item.first);
}

}  // namespace

bool names_hidden_binding(const ExecError& e) {
  // A hidden name starts with a NUL byte: an error shows it as it is (the name of an unbound
  // variable) or escaped (inside the rendering of an expression).
  static const std::string escaped = [] {
    const std::string quoted = common::debug_quote(std::string_view("\0", 1));
    return quoted.substr(1, quoted.size() - 2);
  }();
  const std::string text = e.display();
  return text.find('\0') != std::string::npos || text.find(escaped) != std::string::npos;
}

ExecResult<OperatorPtr> in_place_root(const PlanNode& root, QueryEnv& env) {
  // The plan's chain: row operators above, the projection or aggregation, filters, the scan.
  std::vector<const PlanNode*> above;
  const PlanNode* n = &root;
  for (;;) {
    if (const auto* s = n->as<PlanNode::Sort>(); s && s->input) {
      if (fits_created_at_top_k(*s)) return nullptr;
      above.push_back(n);
      n = &*s->input;
    } else if (const auto* l = n->as<PlanNode::Limit>(); l && l->input) {
      above.push_back(n);
      n = &*l->input;
    } else if (const auto* f = n->as<PlanNode::Filter>(); f && f->input) {
      above.push_back(n);
      n = &*f->input;
    } else {
      break;
    }
  }
  const PlanNode* middle = n;
  const auto* project = middle->as<PlanNode::Project>();
  const auto* aggregate = middle->as<PlanNode::Aggregate>();
  if (project && project->input) {
    n = &*project->input;
  } else if (aggregate && aggregate->input) {
    n = &*aggregate->input;
  } else {
    return nullptr;
  }
  std::vector<Expr> filters;
  while (const auto* f = n->as<PlanNode::Filter>()) {
    if (!f->input) return nullptr;
    filters.push_back(f->predicate);
    n = &*f->input;
  }
  // The innermost filter runs first.
  std::reverse(filters.begin(), filters.end());
  std::optional<std::vector<std::string>> labels;
  std::string var;
  if (const auto* s = n->as<PlanNode::LabelScan>()) {
    labels = s->labels;
    var = s->var;
  } else if (const auto* s = n->as<PlanNode::AllNodesScan>()) {
    var = s->var;
  } else {
    return nullptr;
  }

  Rewriter rw(var);
  for (auto& f : filters) {
    if (!rw.rewrite(f, true)) return nullptr;
  }
  // Output names stay those of the plain plan; none may rebind the scan's variable, which the
  // sort keys and filters above a projection read.
  auto rewrite_items = [&](std::vector<cypher::PlanItem>& items) {
    for (auto& item : items) {
      std::string name = name_of(item);
      if (name == var || name.find('\0') != std::string::npos) return false;
      if (!rw.rewrite(item.first, false)) return false;
      item.second = std::move(name);
    }
    return true;
  };
  OperatorPtr op;
  std::vector<cypher::PlanItem> items;
  std::vector<cypher::AggItem> aggs;
  if (project) {
    items = project->items;
    if (!rewrite_items(items)) return nullptr;
  } else {
    items = aggregate->group;
    if (!rewrite_items(items)) return nullptr;
    aggs = aggregate->aggs;
    for (auto& agg : aggs) {
      if (agg.name.find('\0') != std::string::npos) return nullptr;
      // count(DISTINCT n) compares nodes.
      const auto* c = agg.expr.as<Expr::FnCall>();
      if (agg.distinct && c != nullptr && c->args.size() == 1 && c->args[0] == Expr::Ident{var}) {
        return nullptr;
      }
      if (!rw.rewrite(agg.expr, false)) return nullptr;
    }
  }
  // Above a projection the node's properties are still read (sort keys, filters); above an
  // aggregation the node is gone, and the expressions stay as they are.
  std::vector<PlanNode> rebuilt_above;
  for (const PlanNode* a : above) {
    PlanNode copy = *a;
    if (project) {
      if (auto* s = copy.as<PlanNode::Sort>()) {
        for (auto& k : s->keys) {
          if (!rw.rewrite(k.first, false)) return nullptr;
        }
      } else if (auto* f = copy.as<PlanNode::Filter>()) {
        if (!rw.rewrite(f->predicate, false)) return nullptr;
      }
    }
    rebuilt_above.push_back(std::move(copy));
  }

  op = std::make_unique<InPlaceScanOp>(std::move(labels), std::move(rw.slots()), std::move(filters),
                                       env);
  if (project) {
    op = ops::project(std::move(op), std::move(items), project->distinct, env);
  } else {
    op = ops::aggregate(std::move(op), std::move(items), std::move(aggs), env);
  }
  for (auto a = rebuilt_above.rbegin(); a != rebuilt_above.rend(); ++a) {
    if (auto* s = a->as<PlanNode::Sort>()) {
      op = ops::sort(std::move(op), std::move(s->keys), std::move(s->top_k), env);
    } else if (auto* l = a->as<PlanNode::Limit>()) {
      op = ops::limit(std::move(op), std::move(l->count));
    } else if (auto* f = a->as<PlanNode::Filter>()) {
      op = ops::filter(std::move(op), std::move(f->predicate));
    }
  }
  return op;
}

}  // namespace kelvarin::exec::ops
