// The exhaustive cosine scan and the approximate top-k over the shard's vector index.
#include "exec/vector_scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>
#include <queue>
#include <utility>

#include "exec/eval.h"
#include "graph/read.h"
#include "index/hnsw/cosine.h"
#include "index/hnsw/registry.h"
#include "storage/keys.h"

namespace kelvarin::exec {

namespace {

// Runs a vector read in two stages: collect scored uuids, then load the node or edge behind each
// and bind it into a copy of the base row. The exhaustive operator scores stored vectors chunk by
// chunk, first with a bounded pool if there is a limit, and repeats without a bound if too few
// pooled hits survive. The approximate operator gets its scored uuids from the shard's index and
// makes no second attempt. Both do all their work in the first pull, through a shared base class
// that then hands rows out one at a time. Neither cuts its rows to the limit.
constexpr size_t kVectorChunk = 1024;
// Passed to the index search beside k, which grows with the limit and exceeds this value from a
// limit of 51 on (4 * 51 = 204).
constexpr size_t kHnswEf = 200;

// The IEEE 754 total order of 32-bit floats as a signed integer key.
int32_t total_order_key(float f) {
  auto i = std::bit_cast<int32_t>(f);
  // A negative float has its sign bit set, and its integer form grows with magnitude, the wrong
  // way round. Flipping the other 31 bits reverses that: -0.0 (0x80000000) becomes -1, just below
  // +0.0 at 0, and more negative floats get lower keys.
  return i < 0 ? i ^ 0x7FFFFFFF : i;
}

struct Candidate {
  types::Uuid16 uuid;
  float score;
};

// Rank order: higher score first, then ascending uuid bytes.
bool ranks_before(const Candidate& a, const Candidate& b) {
  // Comparing keys instead of floats keeps this a strict weak ordering even when a score is NaN,
  // which both std::sort and the heap require. The uuid decides only between scores with identical
  // bits.
  const int32_t ka = total_order_key(a.score);
  const int32_t kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  return a.uuid < b.uuid;
}

ExecResult<std::vector<float>> query_vector(const cypher::Expr& query, const Row& base,
                                            ExecContext& ctx) {
  auto v = eval(query, base, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  return as_f32_vector(*v);
}

ExecResult<uint64_t> eval_vector_limit(const cypher::Expr& limit, const Row& base,
                                       ExecContext& ctx) {
  auto v = eval(limit, base, ctx);
  if (!v) return exec_fail(std::move(v.error()));
  const int64_t* n = v->if_int();
  if (!n) return exec_fail(ExecError::type("vector LIMIT expects an integer"));
  // A negative limit counts as 0 instead of failing; only a value that is not an integer is an
  // error.
  return *n < 0 ? uint64_t{0} : static_cast<uint64_t>(*n);
}

// Hands out rows computed at the first pull. Under the statement's bounds the rows count as held
// from when each is bound until it is handed out: an unlimited scan binds a row per stored vector
// its target admits.
class MaterializedOp : public Operator {
 public:
  // If compute fails, rows_ stays unset, so a further pull would compute again; after a success,
  // pulls only advance pos_ until the rows run out.
  ExecResult<std::optional<Row>> next(ExecContext& ctx) final {
    if (!rows_) {
      if (QueryEnv* env = ctx.query_env(); env != nullptr && !held_) held_.emplace(*env);
      auto r = compute(ctx, held_ ? &*held_ : nullptr);
      if (!r) return exec_fail(std::move(r.error()));
      rows_ = std::move(*r);
    }
    if (pos_ >= rows_->size()) return std::optional<Row>();
    // Must come before the move below, because drop_row needs the row's contents to be still in
    // place.
    if (held_) held_->drop_row((*rows_)[pos_]);
    return std::optional<Row>(std::move((*rows_)[pos_++]));
  }

 protected:
  // `held`, where the statement has bounds, counts each row as it is bound.
  virtual ExecResult<std::vector<Row>> compute(ExecContext& ctx, HeldRows* held) = 0;

 private:
  std::optional<std::vector<Row>> rows_;
  size_t pos_ = 0;
  std::optional<HeldRows> held_;
};

class CosineScanOp final : public MaterializedOp {
 public:
  CosineScanOp(Row base, cypher::PlanNode::CosineScan scan)
      : base_(std::move(base)), scan_(std::move(scan)) {}

 private:
  ExecResult<std::vector<Row>> compute(ExecContext& ctx, HeldRows* held) override {
    if (!scan_.limit) {
      auto all = cosine_scan_rows(scan_, base_, ctx, false, 0, held);
      if (!all) return exec_fail(std::move(all.error()));
      return std::move(all->rows);
    }
    auto n = eval_vector_limit(*scan_.limit, base_, ctx);
    if (!n) return exec_fail(std::move(n.error()));
    const uint64_t pool = vector_pool_size(static_cast<int64_t>(
        std::min<uint64_t>(*n, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
    auto bounded = cosine_scan_rows(scan_, base_, ctx, true, pool, held);
    if (!bounded) return exec_fail(std::move(bounded.error()));
    // The pool left room for hits the target or scope checks reject; only when that room was
    // not enough does the exhaustive scan run.
    if (bounded->vectors_read <= pool || bounded->rows.size() >= *n) {
      // Stopping here is correct in two cases. If no more vectors were read than the pool holds,
      // none was evicted. If at least n rows were bound, they outrank everything outside the pool.
      // With a limit of 1 the pool is 33: 1000 vectors read and no row admitted meets neither
      // case, so the full scan follows.
      return std::move(bounded->rows);
    }
    // The second pass binds these hits again, so their count is given back first; otherwise they
    // would be charged twice against the statement's bound. This has to precede the clear, while
    // the rows still exist.
    if (held != nullptr) {
      for (const Row& r : bounded->rows) held->drop_row(r);
    }
    bounded->rows.clear();
    auto all = cosine_scan_rows(scan_, base_, ctx, false, 0, held);
    if (!all) return exec_fail(std::move(all.error()));
    return std::move(all->rows);
  }

  Row base_;
  cypher::PlanNode::CosineScan scan_;
};

class HnswTopKOp final : public MaterializedOp {
 public:
  HnswTopKOp(Row base, cypher::PlanNode::HnswTopK scan, index::hnsw::HnswRegistry* hnsw)
      : base_(std::move(base)), scan_(std::move(scan)), hnsw_(hnsw) {}

 private:
  // The query vector and the limit are evaluated before the registry is checked, so an error in
  // either is reported first. Rows keep the order in which the index returned the hits.
  ExecResult<std::vector<Row>> compute(ExecContext& ctx, HeldRows* held) override {
    auto query = query_vector(scan_.query, base_, ctx);
    if (!query) return exec_fail(std::move(query.error()));
    auto n = eval_vector_limit(scan_.limit, base_, ctx);
    if (!n) return exec_fail(std::move(n.error()));
    const uint64_t k = vector_pool_size(static_cast<int64_t>(
        std::min<uint64_t>(*n, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
    if (!hnsw_) return exec_fail(ExecError::type("approx vector read has no HNSW registry"));

    // The ids the scope admits, read with the graph they index.
    const AclScope& scope = ctx.scope();
    // Builds the set of ids the search may return, as a union of per-tag bitmaps. An id under no
    // tag is therefore left out even for the All scope, and a Tags scope with an empty list admits
    // nothing.
    auto allowed_of = [&scope](const index::hnsw::AclBitmaps& bitmaps) {
      Roaring allowed;
      switch (scope.kind) {
        case AclScope::Kind::All:
          for (const auto& [tag, bits] : bitmaps.by_tag) allowed |= bits;
          break;
        case AclScope::Kind::NonPack:
          for (const auto& [tag, bits] : bitmaps.by_tag) {
            if (tag.kind() != types::AclTag::Kind::Pack) allowed |= bits;
          }
          break;
        case AclScope::Kind::Tags:
          for (const auto& tag : scope.tags) {
            // A tag without a bitmap adds no ids and is not an error.
            if (const Roaring* b = bitmaps.bitmap(tag)) allowed |= *b;
          }
          break;
      }
      return allowed;
    };
    auto hits = hnsw_->search_allowed(
        ctx.shard(), scan_.vkind, *query,
        static_cast<size_t>(std::min<uint64_t>(k, std::numeric_limits<size_t>::max())), kHnswEf,
        allowed_of);
    if (!hits) {
      return exec_fail(ExecError::type(fmt::format("hnsw search: {}", hits.error().display())));
    }
    std::vector<Row> rows;
    for (const auto& hit : *hits) {
      auto row = bind_vector_hit(base_, scan_.anchor_var, scan_.score_var, scan_.target, hit.uuid,
                                 hit.score, ctx);
      if (!row) return exec_fail(std::move(row.error()));
      // A hit whose record is not returned or does not fit the target is dropped, so there can be
      // fewer rows than k.
      if (!*row) continue;
      if (held != nullptr) {
        if (auto h = held->add_row(**row); !h) return exec_fail(std::move(h.error()));
      }
      rows.push_back(std::move(**row));
    }
    return rows;
  }

  Row base_;
  cypher::PlanNode::HnswTopK scan_;
  index::hnsw::HnswRegistry* hnsw_;
};

}  // namespace

uint64_t vector_pool_size(int64_t limit) {
  const uint64_t n = limit < 0 ? 0 : static_cast<uint64_t>(limit);
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // Comparing with kMax / 4 before multiplying prevents wrap-around: 4 * 2^62 would come out as 0.
  // The factor of four overtakes n + 32 from n = 11 on (44 against 43); at n = 10 the sum still
  // wins, 42 against 40.
  const uint64_t four_n = n > kMax / 4 ? kMax : 4 * n;
  const uint64_t plus = n > kMax - 32 ? kMax : n + 32;
  return std::max(four_n, plus);
}

ExecResult<std::optional<Row>> bind_vector_hit(const Row& base, std::string_view anchor_var,
                                               std::string_view score_var,
                                               const cypher::VecTarget& target,
                                               const types::Uuid16& uuid, float score,
                                               ExecContext& ctx) {
  RuntimeValue bound;
  if (const auto* edge_target = std::get_if<cypher::VecTarget::Edge>(&target.v)) {
    auto e = ctx.load_edge(uuid);
    if (!e) return exec_fail(std::move(e.error()));
    if (!*e) return std::optional<Row>();
    // An empty type list admits edges of every type.
    if (!edge_target->etypes.empty()) {
      bool match = false;
      for (const auto& name : edge_target->etypes) {
        auto id = ctx.registry().etype_id(name);
        // A listed name the registry does not know matches nothing, and the other names still
        // count. The range check comes first, so an id above 0xFFFF never matches.
        if (id && *id <= 0xFFFF && (*e)->etype() == *id) match = true;
      }
      if (!match) return std::optional<Row>();
    }
    bound = RuntimeValue::edge(uuid, std::move(**e));
  } else {
    const auto& node_target = std::get<cypher::VecTarget::Node>(target.v);
    auto n = ctx.load_node(uuid);
    if (!n) return exec_fail(std::move(n.error()));
    if (!*n) return std::optional<Row>();
    if (!labels_match(node_target.labels, **n, ctx.registry())) return std::optional<Row>();
    bound = RuntimeValue::node(uuid, std::move(**n));
  }
  // Each hit gets its own copy, so bindings from one hit never reach the next.
  Row row = base;
  row.bind(std::string(anchor_var), std::move(bound));
  row.bind(std::string(score_var), RuntimeValue::scalar(Value(static_cast<double>(score))));
  return std::optional<Row>(std::move(row));
}

// Only uuid and score are kept while vectors are read; records are loaded afterwards, in rank
// order, and only for the candidates that remain. Any error abandons the whole result, including
// rows already bound.
ExecResult<CosineScanRows> cosine_scan_rows(const cypher::PlanNode::CosineScan& scan,
                                            const Row& base, ExecContext& ctx, bool bounded,
                                            uint64_t pool, HeldRows* held) {
  auto query = query_vector(scan.query, base, ctx);
  if (!query) return exec_fail(std::move(query.error()));

  // A priority_queue keeps on top the element its comparator orders last. With rank order as the
  // comparator that is the worst candidate kept, the one to evict.
  auto worse_on_top = [](const Candidate& a, const Candidate& b) { return ranks_before(a, b); };
  std::priority_queue<Candidate, std::vector<Candidate>, decltype(worse_on_top)> heap(worse_on_top);
  std::vector<Candidate> all;
  CosineScanRows out;

  const std::string prefix = storage::keys::vec_prefix(ctx.shard(), scan.vkind);
  const auto cf = ctx.store().cf(storage::Cf::v_vec);
  std::optional<std::string> resume;
  std::vector<float> values;
  // Nothing between here and the rows' hand-out asks the statement's bounds: every chunk of
  // vectors does (an exhaustive scan reads them all), and so does each hit bound.
  const QueryEnv* env = ctx.query_env();
  for (;;) {
    // Checked ahead of every chunk, the first included, so a statement that has already been
    // stopped reads no vectors.
    if (env != nullptr) {
      if (auto d = env->check_deadline(); !d) return exec_fail(std::move(d.error()));
    }
    auto chunk = graph::read::scan_prefix_chunk(
        ctx.txn(), cf, prefix, resume ? std::optional<std::string_view>(*resume) : std::nullopt,
        kVectorChunk);
    if (!chunk) return exec_fail(ExecError::graph(std::move(chunk.error())));
    if (chunk->empty()) break;
    ctx.rows_scanned += chunk->size();
    // Counts vectors that are later skipped as not comparable too, so the count can exceed the
    // pool although nothing was evicted; the limited scan may then run its second pass.
    out.vectors_read += chunk->size();
    for (const auto& row : *chunk) {
      // Of a key of another length than prefix and uuid, the last 16 bytes are no element's.
      if (row.key.size() != prefix.size() + types::Uuid16::kSize) {
        return exec_fail(
            ExecError::graph(graph::GraphError::malformed(std::string(graph::read::kVectorKeyShape))));
      }
      // An empty value passes this check and is skipped after the similarity call.
      if (row.value.size() % 4 != 0) return exec_fail(ExecError::type("v_vec f32 blob"));
      types::Uuid16::Bytes b;
      std::memcpy(b.data(), row.key.data() + row.key.size() - b.size(), b.size());
      values.resize(row.value.size() / 4);
      for (size_t i = 0; i < values.size(); ++i) {
        uint32_t bits = 0;
        for (size_t j = 0; j < 4; ++j) {
          // Assembles the float from little-endian bytes whatever the host's byte order: 00 00 80
          // 3F gives 0x3F800000, which is 1.0. The inner cast to uint8_t stops a signed char of
          // 0x80 or more from spreading ones into the higher bits.
          bits |= static_cast<uint32_t>(static_cast<uint8_t>(row.value[4 * i + j])) << (8 * j);
        }
        values[i] = std::bit_cast<float>(bits);
      }
      auto sim = index::hnsw::cosine_similarity(*query, values);
      if (!sim) continue;  // empty, or another dimension: not comparable
      Candidate c{types::Uuid16(b), *sim};
      if (!bounded) {
        all.push_back(c);
      } else if (heap.size() < pool) {
        heap.push(c);
      } else if (pool > 0 && ranks_before(c, heap.top())) {
        // With a pool of 2 holding 0.9 and 0.5, a new 0.7 ranks before the top, 0.5, and replaces
        // it; a new 0.4 is ignored. The pool > 0 test keeps top() from being called on an empty
        // heap.
        heap.pop();
        heap.push(c);
      }
    }
    // The next read has to continue after this key, since the loop ends only on an empty chunk.
    // The string is owned here because the chunk is gone by then.
    resume = chunk->back().key;
  }
  if (bounded) {
    all.reserve(heap.size());
    while (!heap.empty()) {
      all.push_back(heap.top());
      heap.pop();
    }
  }
  // The heap empties worst first and the unbounded list is in key order, so both need this sort.
  std::sort(all.begin(), all.end(), ranks_before);
  for (const auto& c : all) {
    if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
    // Counted before binding, so hits the target or scope rejects are included.
    ctx.records_loaded += 1;
    auto row =
        bind_vector_hit(base, scan.anchor_var, scan.score_var, scan.target, c.uuid, c.score, ctx);
    if (!row) return exec_fail(std::move(row.error()));
    if (!*row) continue;
    // The row is counted before it is stored, so passing the bound ends the scan at that row.
    if (held != nullptr) {
      if (auto h = held->add_row(**row); !h) return exec_fail(std::move(h.error()));
    }
    out.rows.push_back(std::move(**row));
  }
  return out;
}

namespace ops {
OperatorPtr cosine_scan(Row base, const cypher::PlanNode::CosineScan& scan) {
  return std::make_unique<CosineScanOp>(std::move(base), scan);
}
// The registry pointer is taken from the environment when the operator is built, not at the first
// pull. The operator does not own it, so the registry must outlive it; a null one is reported when
// rows are pulled.
OperatorPtr hnsw_top_k(Row base, const cypher::PlanNode::HnswTopK& scan, QueryEnv& env) {
  return std::make_unique<HnswTopKOp>(std::move(base), scan, env.hnsw());
}
}  // namespace ops

}  // namespace kelvarin::exec
