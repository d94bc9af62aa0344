// Expansion from a bound node: one hop (`ExpandOp`) or a breadth-first walk of a bounded number of
// hops in which a path uses each edge at most once (`VarLenExpandOp`). Both stream: a neighbour
// is loaded when its row is pulled (its record read together with the next few entries'), so a
// LIMIT above stops the work, and every partial path of the walk counts against the statement's
// bound on paths expanded.
#include <absl/container/inlined_vector.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <utility>

#include "exec/ops.h"
#include "exec/ops_impl.h"
#include "exec/overlay.h"
#include "graph/expand_cache.h"
#include "graph/read.h"

namespace kelvarin::exec {
namespace ops {
namespace {

using Pull = ExecResult<std::optional<Row>>;
using cypher::Direction;

using NodeRef = std::shared_ptr<const v1::NodeRecord>;
using EdgeRef = std::shared_ptr<const v1::EdgeRecord>;

// One checked adjacency list and, on the read path, the neighbour records kept with it: all of
// them once every one is held, else those that are.
struct Part {
  graph::ExpandCache::Neighbors list;
  graph::ExpandCache::NodeAnswers nodes;
  std::vector<std::optional<graph::ExpandCache::HeldNode>> held;
};

// One neighbour entry: entry `at` of part `part`'s checked list, or with `part` = `kStaged`, entry
// `at` of the edges the script staged. Eight bytes: a hub's entries are built per expansion, and
// larger ones made a block big enough for the allocator to map and unmap it each time.
struct Entry {
  static constexpr uint32_t kStaged = UINT32_MAX;
  uint32_t part = 0;
  uint32_t at = 0;
};

// The entries point into the parts, which own the shared answers; records are copied out only
// when a row binds them. With one checked list and nothing staged the entries are that list in
// order, so none are built (`whole`).
struct Neighbors {
  std::vector<Part> parts;
  std::vector<Entry> entries;
  std::vector<graph::Neighbor> staged;
  bool whole = false;

  size_t size() const { return whole ? parts[0].list->size() : entries.size(); }
  Entry entry(size_t i) const { return whole ? Entry{0, static_cast<uint32_t>(i)} : entries[i]; }
  const graph::Neighbor& neighbor(const Entry& e) const {
    return e.part == Entry::kStaged ? staged[e.at] : parts[e.part].list->neighbor(e.at);
  }
};

// A read script's snapshot never changes under it and holds no writes, so its adjacency lists
// and neighbour records come from the answers kept for that snapshot; a write script reads the
// store through its overlay. `*read_now` tells whether the list was read from the store now.
// The thread's kept iterators, lent for one adjacency read and only once it reads the store.
class LentIterators final : public graph::read::IteratorSource {
 public:
  explicit LentIterators(ExecContext& ctx) : ctx_(ctx) {}
  tulmdb::Iterator* lend(storage::Cf family) override {
    loan_.reset();
    loan_.emplace(ctx_.lend_iterator(family));
    return &**loan_;
  }

 private:
  ExecContext& ctx_;
  std::optional<ExecContext::IteratorLoan> loan_;
};

ExecResult<graph::ExpandCache::Neighbors> adjacency(ExecContext& ctx, const types::Uuid16& node,
                                                    std::optional<uint16_t> etype,
                                                    graph::Direction dir, bool* read_now) {
  if (ctx.overlay() == nullptr) {
    LentIterators iterators(ctx);
    auto r = graph::ExpandCache::shared().expand(ctx.txn(), ctx.store(), ctx.shard(), node, etype,
                                                 dir, read_now, &iterators);
    if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
    return std::move(*r);
  }
  auto r = graph::read::expand_checked(ctx.txn(), ctx.store(), ctx.shard(), node, etype, dir);
  if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
  return std::make_shared<const graph::CheckedList>(std::move(*r));
}

// The neighbour entries of a node: per type filter in name order, outgoing before incoming, each
// edge once.
ExecResult<Neighbors> collect_neighbors(ExecContext& ctx, const types::Uuid16& node,
                                        const std::vector<std::string>& etypes, Direction dir) {
  absl::InlinedVector<std::optional<uint16_t>, 4> filters;
  if (etypes.empty()) {
    filters.emplace_back();
  } else {
    for (const auto& name : etypes) {
      auto id = ctx.registry().etype_id(name);
      if (id && *id <= 0xFFFF) filters.emplace_back(static_cast<uint16_t>(*id));
    }
  }
  Neighbors result;
  std::vector<Entry>& out = result.entries;
  std::set<types::Uuid16> seen;
  // In a write script, edges the script staged are listed after the stored ones, from their staged
  // records; a stored edge the script restaged is listed only from its staged record. Staged
  // deletes are hidden when the edge is loaded.
  const Overlay* overlay = ctx.overlay();
  // One checked list holds each edge once (a row counts only when the edge's record names its
  // endpoints and type), so with one list and nothing staged there is nothing to skip: the list
  // in order is the entries.
  const bool single_list =
      filters.size() == 1 && overlay == nullptr && (dir == Direction::Out || dir == Direction::In);
  auto restaged = [&](const types::Uuid16& edge) {
    const auto* s = overlay != nullptr ? overlay->edge(edge) : nullptr;
    return s != nullptr && std::holds_alternative<v1::EdgeRecord>(*s);
  };
  auto pass = [&](bool outgoing) -> ExecResult<void> {
    const auto d = outgoing ? graph::Direction::Out : graph::Direction::In;
    for (const auto& f : filters) {
      bool read_now = false;
      auto r = adjacency(ctx, node, f, d, &read_now);
      if (!r) return exec_fail(std::move(r.error()));
      const auto& list = **r;
      const auto part = static_cast<uint32_t>(result.parts.size());
      Part& p = result.parts.emplace_back();
      p.list = std::move(*r);
      if (overlay == nullptr) {
        p.nodes = graph::ExpandCache::shared().neighbor_nodes(ctx.txn(), ctx.store(), ctx.shard(),
                                                              node, f, d, list, &p.held, !read_now);
      }
      if (single_list) {
        result.whole = true;
        continue;
      }
      out.reserve(out.size() + list.size());
      for (size_t i = 0; i < list.size(); ++i) {
        const graph::Neighbor& c = list.neighbor(i);
        if (restaged(c.edge)) continue;
        if (seen.insert(c.edge).second) {
          out.push_back(Entry{part, static_cast<uint32_t>(i)});
        }
      }
    }
    if (overlay == nullptr) return {};
    const std::string self(reinterpret_cast<const char*>(node.bytes().data()), 16);
    for (const auto& u : overlay->edge_order()) {
      const auto* e = std::get_if<v1::EdgeRecord>(overlay->edge(u));
      if (e == nullptr || (outgoing ? e->src() : e->dst()) != self || e->etype() > 0xFFFF) continue;
      const std::string& other = outgoing ? e->dst() : e->src();
      if (other.size() != 16) continue;
      bool wanted = false;
      for (const auto& f : filters) wanted = wanted || !f || *f == e->etype();
      if (!wanted || !seen.insert(u).second) continue;
      types::Uuid16::Bytes b;
      std::copy(other.begin(), other.end(), b.begin());
      out.push_back(Entry{Entry::kStaged, static_cast<uint32_t>(result.staged.size())});
      result.staged.push_back(
          graph::Neighbor{types::Uuid16(b), u, static_cast<uint16_t>(e->etype())});
    }
    return {};
  };
  if (dir != Direction::In) {
    if (auto r = pass(true); !r) return exec_fail(std::move(r.error()));
  }
  if (dir != Direction::Out) {
    if (auto r = pass(false); !r) return exec_fail(std::move(r.error()));
  }
  return result;
}

// The start node, as bound in the base row: none when unbound or null; a type error when bound to
// anything but a node.
ExecResult<const NodeValue*> start_node(const Row& base, const std::string& var) {
  const RuntimeValue* v = base.get(var);
  if (v == nullptr || v->is_null()) return nullptr;
  const NodeValue* n = v->if_node();
  if (n == nullptr) {
    return exec_fail(
        ExecError::type(fmt::format("expected node bound to '{}', got {}", var, v->display())));
  }
  return n;
}

// The edges bound, in the base row, to the relationships an expansion must differ from (see
// `PlanNode::Expand::distinct_from`): a relationship's edge, or every edge of a variable-length
// one's list. Few: one per earlier relationship of the pattern, or per edge of its paths. Held
// as pairs of words and compared inline: a counted hop asks about every neighbour.
class Taken {
 public:
  Taken() = default;
  Taken(const Row& base, const std::vector<std::string>& names) {
    for (const auto& name : names) {
      const RuntimeValue* v = base.get(name);
      if (v == nullptr) continue;
      if (const EdgeValue* e = v->if_edge()) words_.push_back(words(e->uuid));
      if (const ListValue* l = v->if_list()) {
        for (const auto& item : l->items) {
          if (const EdgeValue* e = item.if_edge()) words_.push_back(words(e->uuid));
        }
      }
    }
  }
  bool has(const types::Uuid16& edge) const {
    if (words_.empty()) return false;
    const auto w = words(edge);
    for (const auto& t : words_) {
      if (t == w) return true;
    }
    return false;
  }

 private:
  static std::pair<uint64_t, uint64_t> words(const types::Uuid16& u) {
    std::pair<uint64_t, uint64_t> w;
    std::memcpy(&w.first, u.bytes().data(), 8);
    std::memcpy(&w.second, u.bytes().data() + 8, 8);
    return w;
  }
  absl::InlinedVector<std::pair<uint64_t, uint64_t>, 2> words_;
};

// The edge of a loaded step: its record, or the entry of a checked list whose record it is,
// which the list decodes only when a binding asks for it (a count or a walk that binds no edge
// never does).
struct StepEdge {
  EdgeRef record;
  std::shared_ptr<const graph::CheckedList> checked;
  uint32_t at = 0;
  EdgeRef get() const { return record != nullptr ? record : EdgeRef(checked, &checked->edge(at)); }
};

// A loaded step. Records are shared with the answers kept for the snapshot (or owned, in a write
// script) and copied only when a binding takes them.
struct Step {
  types::Uuid16 node_uuid;
  NodeRef node;
  types::Uuid16 edge_uuid;
  StepEdge edge;
};

// Whether entry `i` makes a row: its neighbour and its edge as `ExecContext::load_node` and
// `ExecContext::load_edge` would return them, both present and admitted by the scope, and the
// edge not hidden by the read mode. `step`, when given, receives the records. On the read path
// the neighbour comes from the records kept for the snapshot and the edge is the record the
// adjacency check read; a write script's pending writes can still hide or replace either, so
// there the loaders decide.
ExecResult<bool> check_step(ExecContext& ctx, const QueryEnv& env, const Neighbors& ns, size_t i,
                            Step* step) {
  const Entry e = ns.entry(i);
  const graph::Neighbor& n = ns.neighbor(e);
  const bool staged = e.part == Entry::kStaged;
  const bool reading = ctx.overlay() == nullptr;
  NodeRef owned_node;
  if (!reading) {
    auto r = ctx.load_node(n.neighbor);
    if (!r) return exec_fail(std::move(r.error()));
    if (!*r) return false;
    owned_node = std::make_shared<const v1::NodeRecord>(std::move(**r));
  } else {
    // The scope is applied to the kept tags: a record is built only when a binding asks for it.
    const Part& p = ns.parts[e.part];
    if (p.nodes != nullptr) {
      // The tags kept beside the list answer the scope without reading the records.
      if (p.nodes->nodes[e.at] == nullptr || !ctx.scope().admits(p.nodes->node_tag(e.at)) ||
          !ctx.scope().admits(p.nodes->edge_tag(e.at))) {
        return false;
      }
    } else if (p.held[e.at]) {
      const graph::ExpandCache::HeldNode& held = *p.held[e.at];
      if (held == nullptr || !ctx.scope().admits(held.acl_tag())) return false;
    } else {
      auto r = graph::ExpandCache::shared().node(ctx.txn(), ctx.store(), ctx.shard(), n.neighbor);
      if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
      owned_node = std::move(*r);
      if (owned_node == nullptr || !ctx.scope().admits(owned_node->acl_tag())) return false;
    }
  }
  EdgeRef owned_edge;
  const v1::EdgeRecord* edge = nullptr;
  // On the read path the edge is the record the adjacency check read, which the list decodes
  // only when asked for: the scope is applied to its tag, and only the read mode or a binding
  // needs the record itself.
  const graph::CheckedList* checked = nullptr;
  if (staged || !reading) {
    auto r = ctx.load_edge(n.edge);
    if (!r) return exec_fail(std::move(r.error()));
    if (!*r) return false;
    owned_edge = std::make_shared<const v1::EdgeRecord>(std::move(**r));
    edge = owned_edge.get();
  } else {
    checked = ns.parts[e.part].list.get();
    if (ns.parts[e.part].nodes == nullptr && !ctx.scope().admits(checked->edge_tag(e.at))) {
      return false;
    }
  }
  auto record = [&]() -> const v1::EdgeRecord* {
    return edge != nullptr ? edge : &checked->edge(e.at);
  };
  // Every version is seen in the default mode, whatever the edge's type.
  if (env.read_mode().kind != ReadMode::Kind::AllVersions &&
      fact_edge_hidden(env.read_mode(), ctx.registry(), *record())) {
    return false;
  }
  if (step != nullptr) {
    step->node_uuid = n.neighbor;
    if (owned_node != nullptr) {
      step->node = std::move(owned_node);
    } else {
      const Part& p = ns.parts[e.part];
      step->node = p.nodes != nullptr ? p.nodes->nodes[e.at].answer() : p.held[e.at]->answer();
    }
    step->edge_uuid = n.edge;
    if (owned_edge != nullptr) {
      step->edge.record = std::move(owned_edge);
    } else {
      step->edge.checked = ns.parts[e.part].list;
      step->edge.at = e.at;
    }
  }
  return true;
}

// Every entry from `from` on, at most `count` of them, is about to be checked: on the read path,
// the neighbour records no answer holds yet are read together and kept with one taking of the
// cache's lock, instead of one read and one taking per neighbour as `check_step` would. What a
// failed read leaves out, `check_step` reads again and reports, at that entry.
void read_neighbor_nodes(ExecContext& ctx, Neighbors& ns, size_t from, size_t count) {
  if (ctx.overlay() != nullptr) return;
  // Lists whose neighbours' answers are all kept with them (a hub read again) want none: their
  // entries are not passed over, a chunk at a time, to find that out.
  if (std::all_of(ns.parts.begin(), ns.parts.end(),
                  [](const Part& p) { return p.nodes != nullptr; })) {
    return;
  }
  // The thread's, kept between reads (nothing below calls back in here); a hub's are let go.
  thread_local std::vector<types::Uuid16> wanted;
  thread_local std::vector<std::optional<graph::ExpandCache::HeldNode>*> into;
  constexpr size_t kKeptWanted = 1024;
  if (wanted.capacity() > kKeptWanted) {
    std::vector<types::Uuid16>().swap(wanted);
    std::vector<std::optional<graph::ExpandCache::HeldNode>*>().swap(into);
  }
  wanted.clear();
  into.clear();
  const size_t end = std::min(ns.size(), from + count);
  for (size_t i = from; i < end; ++i) {
    const Entry e = ns.entry(i);
    if (e.part == Entry::kStaged) continue;
    Part& p = ns.parts[e.part];
    if (p.nodes != nullptr || p.held.size() <= e.at || p.held[e.at]) continue;
    wanted.push_back(ns.neighbor(e).neighbor);
    into.push_back(&p.held[e.at]);
  }
  if (wanted.empty()) return;
  auto read = graph::ExpandCache::shared().read_nodes(ctx.txn(), ctx.store(), ctx.shard(), wanted);
  for (size_t i = 0; i < read.size() && read[i]; ++i) *into[i] = std::move(read[i]);
}

// Loads the neighbour and the edge of entry `i`; none when `check_step` says it makes no row.
ExecResult<std::optional<Step>> load_step(ExecContext& ctx, const QueryEnv& env,
                                          const Neighbors& ns, size_t i) {
  Step step;
  auto ok = check_step(ctx, env, ns, i, &step);
  if (!ok) return exec_fail(std::move(ok.error()));
  if (!*ok) return std::optional<Step>();
  return std::optional<Step>(std::move(step));
}

// The counting route reads the clock, and the neighbour records no answer holds, per this many
// neighbours.
constexpr size_t kCountChunk = 256;
// The neighbour records the first pulled row of an expansion reads together with its own.
constexpr size_t kFirstReadAhead = 16;

// How many of entries [from, to) of a read script's single checked list make a row, where that
// list's neighbour answers and tags are all kept with it (`check_step` answers each of them
// without reading or failing). Counted in one pass over the kept answers instead of a call per
// neighbour: a hub has thousands.
uint64_t count_kept(const ExecContext& ctx, const QueryEnv& env, const Neighbors& ns, size_t from,
                    size_t to, const Taken& taken) {
  const Part& p = ns.parts[0];
  const graph::ExpandCache::KeptNeighbors& kept = *p.nodes;
  const auto& list = *p.list;
  const AclScope& scope = ctx.scope();
  const bool everything = scope.kind == AclScope::Kind::All;
  const bool every_version = env.read_mode().kind == ReadMode::Kind::AllVersions;
  // A scope's answer depends on the tag's bytes alone, and neighbours mostly share a few tags.
  std::string_view last_tag;
  bool last_admitted = false;
  bool asked = false;
  auto admits = [&](std::string_view tag) {
    if (!asked || tag != last_tag) {
      last_admitted = scope.admits(tag);
      last_tag = tag;
      asked = true;
    }
    return last_admitted;
  };
  uint64_t n = 0;
  for (size_t i = from; i < to; ++i) {
    if (kept.nodes[i] == nullptr || taken.has(list.neighbor(i).edge)) continue;
    if (!everything && (!admits(kept.node_tag(i)) || !admits(kept.edge_tag(i)))) continue;
    if (!every_version && fact_edge_hidden(env.read_mode(), ctx.registry(), list.edge(i))) {
      continue;
    }
    ++n;
  }
  return n;
}

class ExpandOp final : public Operator {
 public:
  ExpandOp(Row base, cypher::PlanNode::Expand e, QueryEnv& env)
      : base_(std::move(base)), e_(std::move(e)), env_(env), held_(env) {}

  Pull next(ExecContext& ctx) override {
    if (auto s = start(ctx); !s) return exec_fail(std::move(s.error()));
    while (pos_ < neighbors_.size()) {
      if (auto d = env_.check_deadline(); !d) return exec_fail(std::move(d.error()));
      if (pos_ >= read_to_) {
        // The neighbour records of the next few entries are read together: one multi-key read
        // instead of a read per row. The window starts small and doubles, so a LIMIT above
        // that stops after a few rows has read only a few more records than it took.
        read_neighbor_nodes(ctx, neighbors_, pos_, read_ahead_);
        read_to_ = pos_ + read_ahead_;
        read_ahead_ = std::min(2 * read_ahead_, kCountChunk);
      }
      if (taken_.has(neighbors_.neighbor(neighbors_.entry(pos_)).edge)) {
        ++pos_;
        held_.drop();
        continue;
      }
      auto step = load_step(ctx, env_, neighbors_, pos_++);
      held_.drop();
      if (!step) return exec_fail(std::move(step.error()));
      if (!*step) continue;
      Row row = base_;
      std::optional<PathValue> path;
      if (e_.path_var) {
        path.emplace();
        const RuntimeValue* existing = e_.extends_path ? base_.get(*e_.path_var) : nullptr;
        if (existing != nullptr && existing->if_path() != nullptr) {
          *path = *existing->if_path();
        } else {
          path->nodes.emplace_back(start_->uuid, start_->record());
        }
        path->nodes.emplace_back((*step)->node_uuid, *(*step)->node);
        path->edges.emplace_back((*step)->edge_uuid, *(*step)->edge.get());
      }
      row.bind(e_.to_var, RuntimeValue::node((*step)->node_uuid, (*step)->node));
      if (e_.edge_var) {
        row.bind(*e_.edge_var, RuntimeValue::edge((*step)->edge_uuid, (*step)->edge.get()));
      }
      if (path) row.bind(*e_.path_var, RuntimeValue::path(std::move(*path)));
      return std::optional<Row>(std::move(row));
    }
    return std::optional<Row>();
  }

  // The names this expansion binds are never null, so their counts are the count of rows.
  ExecResult<std::optional<uint64_t>> count_rest(ExecContext& ctx,
                                                 std::span<const std::string> vars) override {
    for (const auto& v : vars) {
      if (v != e_.to_var && v != e_.edge_var && v != e_.path_var) {
        return std::optional<uint64_t>();
      }
    }
    if (auto s = start(ctx); !s) return exec_fail(std::move(s.error()));
    uint64_t n = 0;
    while (pos_ < neighbors_.size()) {
      // Without a row per neighbour the clock is read every 256 neighbours, not at each.
      if (pos_ % kCountChunk == 0) {
        if (auto d = env_.check_deadline(); !d) return exec_fail(std::move(d.error()));
        read_neighbor_nodes(ctx, neighbors_, pos_, kCountChunk);
        if (neighbors_.whole && ctx.overlay() == nullptr && neighbors_.parts[0].nodes != nullptr) {
          const size_t to = std::min(neighbors_.size(), pos_ + kCountChunk);
          n += count_kept(ctx, env_, neighbors_, pos_, to, taken_);
          held_.drop(to - pos_);
          pos_ = to;
          continue;
        }
      }
      if (taken_.has(neighbors_.neighbor(neighbors_.entry(pos_)).edge)) {
        ++pos_;
        held_.drop();
        continue;
      }
      auto ok = check_step(ctx, env_, neighbors_, pos_++, nullptr);
      held_.drop();
      if (!ok) return exec_fail(std::move(ok.error()));
      if (*ok) ++n;
    }
    return std::optional<uint64_t>(n);
  }

 private:
  // Reads the start node's neighbour entries at the first pull; nothing to do without a start.
  ExecResult<void> start(ExecContext& ctx) {
    if (started_) return {};
    started_ = true;
    auto start = start_node(base_, e_.from_var);
    if (!start) return exec_fail(std::move(start.error()));
    if (!*start) return {};
    start_ = *start;
    taken_ = Taken(base_, e_.distinct_from);
    auto ns = collect_neighbors(ctx, start_->uuid, e_.etypes, e_.direction);
    if (!ns) return exec_fail(std::move(ns.error()));
    neighbors_ = std::move(*ns);
    return held_.add(neighbors_.size());
  }

  Row base_;
  cypher::PlanNode::Expand e_;
  QueryEnv& env_;
  HeldRows held_;
  bool started_ = false;
  const NodeValue* start_ = nullptr;  // in `base_`
  Taken taken_;
  Neighbors neighbors_;
  size_t pos_ = 0;
  // Pulled rows read the neighbour records of entries [pos_, read_to_) together; the next such
  // read takes `read_ahead_` entries.
  size_t read_to_ = 0;
  size_t read_ahead_ = kFirstReadAhead;
};

class VarLenExpandOp final : public Operator {
 public:
  VarLenExpandOp(Row base, cypher::PlanNode::Expand e, uint64_t min_hops, uint64_t max_hops,
                 QueryEnv& env)
      : base_(std::move(base)),
        e_(std::move(e)),
        min_(min_hops),
        max_(max_hops),
        env_(env),
        held_(env) {}

  Pull next(ExecContext& ctx) override {
    if (auto r = start(); !r) return exec_fail(std::move(r.error()));
    auto s = next_path(ctx);
    if (!s) return exec_fail(std::move(s.error()));
    if (!*s) return std::optional<Row>();
    return std::optional<Row>(emit(**s));
  }

  // The end node, the edge list and the path are never null, so their counts are the count of
  // the paths the walk would emit.
  ExecResult<std::optional<uint64_t>> count_rest(ExecContext& ctx,
                                                 std::span<const std::string> vars) override {
    for (const auto& v : vars) {
      if (v != e_.to_var && v != e_.edge_var && v != e_.path_var) {
        return std::optional<uint64_t>();
      }
    }
    if (auto r = start(); !r) return exec_fail(std::move(r.error()));
    counting_ = true;
    uint64_t n = 0;
    for (;;) {
      auto s = next_path(ctx);
      if (!s) return exec_fail(std::move(s.error()));
      if (!*s) break;
      ++n;
    }
    // The paths that end at the upper bound come last in breadth-first order, after every path
    // that is extended, so counting them here is counting them where the walk would take them.
    if (min_ <= max_) n += leaves_;
    held_.drop(leaves_);
    leaves_ = 0;
    return std::optional<uint64_t>(n);
  }

 private:
  // Queues the start node's path at the first pull; nothing to walk without a start.
  ExecResult<void> start() {
    if (started_) return {};
    started_ = true;
    auto start = start_node(base_, e_.from_var);
    if (!start) return exec_fail(std::move(start.error()));
    if (!*start) return {};
    taken_ = Taken(base_, e_.distinct_from);
    auto s = std::make_shared<State>();
    s->node_uuid = (*start)->uuid;
    s->node = (*start)->held;
    return push(std::move(s));
  }

  // A partial path: its last node, the edge that reached it and the path before it, so paths
  // share their prefixes instead of each copying them.
  struct State {
    std::shared_ptr<const State> before;  // null for the start node's path
    types::Uuid16 node_uuid;
    NodeRef node;
    types::Uuid16 edge_uuid;
    StepEdge edge;  // none for the start node's path
    uint64_t hops = 0;

    bool uses(const types::Uuid16& edge) const {
      for (const State* p = this; p->before != nullptr; p = p->before.get()) {
        if (p->edge_uuid == edge) return true;
      }
      return false;
    }
  };
  using StatePtr = std::shared_ptr<const State>;

  // Takes queued paths breadth first, extending each below the upper bound, until one lies within
  // the bounds; null once the walk is done.
  ExecResult<StatePtr> next_path(ExecContext& ctx) {
    while (!queue_.empty()) {
      StatePtr s = std::move(queue_.front());
      queue_.pop_front();
      held_.drop();
      if (s->hops < max_) {
        if (auto r = extend(s, ctx); !r) return exec_fail(std::move(r.error()));
      }
      if (s->hops >= min_ && s->hops <= max_) return s;
    }
    return StatePtr();
  }

  ExecResult<void> push(StatePtr s) {
    if (auto p = env_.count_path(); !p) return p;
    if (auto h = held_.add(); !h) return h;
    queue_.push_back(std::move(s));
    return {};
  }

  ExecResult<void> extend(const StatePtr& s, ExecContext& ctx) {
    if (auto d = env_.check_deadline(); !d) return d;
    auto ns = collect_neighbors(ctx, s->node_uuid, e_.etypes, e_.direction);
    if (!ns) return exec_fail(std::move(ns.error()));
    // Every entry is looked at below: the records no answer holds are read and kept together.
    read_neighbor_nodes(ctx, *ns, 0, ns->size());
    if (counting_) return extend_counted(s, ctx, *ns);
    for (size_t i = 0; i < ns->size(); ++i) {
      const types::Uuid16& edge = ns->neighbor(ns->entry(i)).edge;
      if (s->uses(edge) || taken_.has(edge)) continue;
      auto step = load_step(ctx, env_, *ns, i);
      if (!step) return exec_fail(std::move(step.error()));
      if (!*step) continue;
      auto next = std::make_shared<State>();
      next->before = s;
      next->node_uuid = (*step)->node_uuid;
      next->node = std::move((*step)->node);
      next->edge_uuid = (*step)->edge_uuid;
      next->edge = std::move((*step)->edge);
      next->hops = s->hops + 1;
      if (auto r = push(std::move(next)); !r) return r;
    }
    return {};
  }

  // `extend` for a walk whose paths are only counted: a path is never bound, so it keeps no
  // records, and a path that ends at the upper bound, which is never extended, is not queued at
  // all but counted against the statement's bounds as it would be when queued and left for
  // `count_rest` to count.
  ExecResult<void> extend_counted(const StatePtr& s, ExecContext& ctx, const Neighbors& ns) {
    const bool last = s->hops + 1 == max_;
    for (size_t i = 0; i < ns.size(); ++i) {
      const graph::Neighbor& n = ns.neighbor(ns.entry(i));
      if (s->uses(n.edge) || taken_.has(n.edge)) continue;
      auto ok = check_step(ctx, env_, ns, i, nullptr);
      if (!ok) return exec_fail(std::move(ok.error()));
      if (!*ok) continue;
      if (last) {
        if (auto p = env_.count_path(); !p) return p;
        ++leaves_;
        if (auto h = held_.add(); !h) return h;
        continue;
      }
      auto next = std::make_shared<State>();
      next->before = s;
      next->node_uuid = n.neighbor;
      next->edge_uuid = n.edge;
      next->hops = s->hops + 1;
      if (auto r = push(std::move(next)); !r) return r;
    }
    return {};
  }

  Row emit(const State& s) const {
    Row row = base_;
    row.bind(e_.to_var, RuntimeValue::node(s.node_uuid, s.node));
    if (!e_.path_var && !e_.edge_var) return row;
    std::vector<const State*> walk;  // last state first
    for (const State* p = &s; p != nullptr; p = p->before.get()) walk.push_back(p);
    std::reverse(walk.begin(), walk.end());
    if (e_.path_var) {
      // A path an earlier hop of the pattern began ends at this walk's first node.
      const RuntimeValue* earlier = e_.extends_path ? base_.get(*e_.path_var) : nullptr;
      PathValue p;
      if (earlier != nullptr && earlier->if_path() != nullptr) p = *earlier->if_path();
      for (const State* w : walk) {
        if (w->before == nullptr && !p.nodes.empty()) continue;
        p.nodes.emplace_back(w->node_uuid, *w->node);
        if (w->before != nullptr) p.edges.emplace_back(w->edge_uuid, *w->edge.get());
      }
      row.bind(*e_.path_var, RuntimeValue::path(std::move(p)));
    }
    if (e_.edge_var) {
      std::vector<RuntimeValue> edges;
      for (const State* w : walk) {
        if (w->before != nullptr) edges.push_back(RuntimeValue::edge(w->edge_uuid, w->edge.get()));
      }
      row.bind(*e_.edge_var, RuntimeValue::list(std::move(edges)));
    }
    return row;
  }

  Row base_;
  cypher::PlanNode::Expand e_;
  uint64_t min_;
  uint64_t max_;
  QueryEnv& env_;
  HeldRows held_;
  bool started_ = false;
  std::deque<StatePtr> queue_;
  Taken taken_;
  // Counting the rest: paths are counted, not bound (`extend_counted`).
  bool counting_ = false;
  // Paths ending at the upper bound that were counted against the bounds but not queued.
  uint64_t leaves_ = 0;
};

}  // namespace

OperatorPtr expand(Row base, const cypher::PlanNode::Expand& e, QueryEnv& env) {
  return std::make_unique<ExpandOp>(std::move(base), e, env);
}
OperatorPtr var_len_expand(Row base, const cypher::PlanNode::Expand& e, uint64_t min_hops,
                           uint64_t max_hops, QueryEnv& env) {
  return std::make_unique<VarLenExpandOp>(std::move(base), e, min_hops, max_hops, env);
}

}  // namespace ops
}  // namespace kelvarin::exec
