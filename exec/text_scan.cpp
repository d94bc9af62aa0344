// `Bm25ScanOp`: evaluates the procedure's three arguments, scores the field at the first pull and
// hands out one row per hit, in the scorer's order.
#include "exec/text_scan.h"

#include <fmt/format.h>

#include <utility>

#include "exec/eval.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/query.h"
#include "index/bm25/scope_bitmaps.h"
#include "index/bm25/scorer.h"
#include "index/bm25/tokenizer.h"

namespace kelvarin::exec {

namespace bm25 = index::bm25;

std::optional<uint8_t> fulltext_field(std::string_view name) {
  static constexpr std::pair<std::string_view, uint8_t> kFields[] = {
      {"episode_content", 0},    {"node_name_and_summary", 1}, {"community_name", 2},
      {"edge_name_and_fact", 3}, {"review_content", 4},
  };
  for (const auto& [n, f] : kFields) {
    if (n == name) return f;
  }
  return std::nullopt;
}

std::string yield_column(const std::vector<cypher::YieldItem>& yields,
                         std::string_view default_name) {
  for (const auto& [name, alias] : yields) {
    if (name == default_name) return alias ? *alias : name;
  }
  return std::string(default_name);
}

namespace {

// The plain value of a runtime value in its optional debug form: Some(...) or None.
std::string optional_debug(const RuntimeValue& v) {
  auto plain = v.to_value();
  return plain ? fmt::format("Some({})", plain->display()) : std::string("None");
}

// One tokenizer for every full-text scan of the process: it is shareable across threads, and
// building it (stop words, stemmer) for every execution buys nothing.
const bm25::Tokenizer& shared_tokenizer() {
  static const auto* t = new bm25::Tokenizer();
  return *t;
}

class Bm25ScanOp final : public Operator {
 public:
  // `call` is the plan's own, which outlives every operator built from it (as the other
  // operators' plan nodes do): it is read, never copied, on each execution.
  Bm25ScanOp(Row base, const cypher::PlanNode::ProcedureCall& call, Bm25Caches* caches,
             graph::NodeFields fields, QueryEnv& env)
      : base_(std::move(base)),
        call_(call),
        caches_(caches),
        fields_(std::move(fields)),
        held_(env) {}

  ExecResult<std::optional<Row>> next(ExecContext& ctx) override {
    if (!rows_) {
      auto r = run(ctx);
      if (!r) return exec_fail(std::move(r.error()));
      rows_ = std::move(*r);
    }
    if (pos_ >= rows_->size()) return std::optional<Row>();
    held_.drop_row((*rows_)[pos_]);
    return std::optional<Row>(std::move((*rows_)[pos_++]));
  }

 private:
  ExecResult<std::vector<Row>> run(ExecContext& ctx) {
    const bool edges = call_.name == kFulltextQueryRelationships;
    if (call_.args.size() != 3) {
      return exec_fail(
          ExecError::type(fmt::format("{}(indexName, query, options) expects 3 arguments, got {}",
                                      call_.name, call_.args.size())));
    }
    auto index = eval(call_.args[0], base_, ctx);
    if (!index) return exec_fail(std::move(index.error()));
    const std::string* index_name = index->if_string();
    if (!index_name) {
      return exec_fail(ExecError::type(
          fmt::format("fulltext index name must be a string, got {}", optional_debug(*index))));
    }
    auto field = fulltext_field(*index_name);
    if (!field) return exec_fail(ExecError::unknown_fulltext_index(*index_name));

    auto query = eval(call_.args[1], base_, ctx);
    if (!query) return exec_fail(std::move(query.error()));
    auto query_value = query->to_value();
    const std::string* query_text = query_value ? query_value->if_string() : nullptr;
    if (!query_text) {
      return exec_fail(ExecError::type(
          fmt::format("fulltext query must be a string, got {}", optional_debug(*query))));
    }

    auto options = eval(call_.args[2], base_, ctx);
    if (!options) return exec_fail(std::move(options.error()));
    auto options_value = options->to_value();
    const types::ValueMap* opts = options_value ? options_value->if_map() : nullptr;
    if (!opts) {
      return exec_fail(ExecError::type(
          fmt::format("fulltext options must be a map, got {}", optional_debug(*options))));
    }
    auto limit_it = opts->find("limit");
    if (limit_it == opts->end()) {
      return exec_fail(ExecError::type("fulltext options map must set 'limit'"));
    }
    const int64_t* limit = limit_it->second.if_int();
    if (!limit) {
      return exec_fail(ExecError::type(fmt::format(
          "fulltext 'limit' option must be an integer, got {}", limit_it->second.display())));
    }
    const size_t k = *limit < 0 ? 0 : static_cast<size_t>(*limit);

    auto parsed = bm25::query::parse(*query_text, shared_tokenizer());
    if (!parsed) return exec_fail(ExecError::fulltext_query(parsed.error().display()));

    // The scorer's filter follows the caller's scope.
    bm25::AllowAll allow_all;
    std::shared_ptr<const bm25::Bm25ScopeView> view;
    std::optional<bm25::Bm25ScopeBitmaps> built;
    std::optional<bm25::Bm25AllowedFilter> allowed;
    // With the kept bitmaps: the index the caches file this statement's rows under.
    std::optional<uint64_t> rows_index;
    const AclScope& scope = ctx.scope();
    if (scope.kind != AclScope::Kind::All) {
      std::optional<std::vector<types::AclTag>> tags;
      if (scope.kind == AclScope::Kind::Tags) tags = scope.tags;
      // The engine keeps the bitmaps between statements (brought forward as batches apply), and
      // with them each scope's documents and the statistics counted over them; a record the
      // bitmaps admit is still checked against the scope when it is loaded.
      // Both read the bitmaps as the statement's own snapshot holds them, so that the filter and
      // the postings the scorer reads agree.
      if (caches_ && caches_->live && caches_->live->shard() == ctx.shard()) {
        std::optional<uint64_t> applied;
        auto cached = caches_->live->view(ctx.txn(), ctx.store(), tags, &applied, &rows_index);
        if (!cached) return exec_fail(ExecError::graph(std::move(cached.error())));
        // The lengths kept beside the bitmaps, so that the scorer does not read them again.
        if (applied) caches_->live->share_lengths(*applied, *field, caches_->doclens, rows_index);
        view = std::move(*cached);
        allowed.emplace(view->allowed, *view->bitmaps, &view->counts);
      } else {
        auto b = bm25::build_bm25_scope_bitmaps_in(ctx.txn(), ctx.store(), ctx.shard());
        if (!b) return exec_fail(ExecError::graph(std::move(b.error())));
        built.emplace(std::move(*b));
        Roaring docs;
        if (tags) {
          for (const auto& tag : *tags) {
            if (const Roaring* bits = built->bitmap(tag)) docs |= *bits;
          }
        } else {
          docs = built->union_non_pack();
        }
        allowed.emplace(std::move(docs), *built);
      }
    }
    const bm25::AclFilter& filter =
        allowed ? static_cast<const bm25::AclFilter&>(*allowed) : allow_all;

    bm25::StorePostingReader reader(ctx.txn(), ctx.store(), ctx.shard(),
                                    caches_ ? &caches_->doclens : nullptr,
                                    caches_ ? &caches_->postings : nullptr);
    if (rows_index) reader.with_cache_index(*rows_index);
    auto hits = bm25::scorer::search(reader, *field, *parsed, filter, k);
    if (!hits) return exec_fail(ExecError::scorer(hits.error().display()));

    const std::string record_col = yield_column(call_.yields, edges ? "relationship" : "node");
    const std::string score_col = yield_column(call_.yields, "score");
    std::vector<Row> rows;
    rows.reserve(hits->size());
    for (const auto& hit : *hits) {
      RuntimeValue record;
      if (edges) {
        auto e = ctx.load_edge(hit.doc);
        if (!e) return exec_fail(std::move(e.error()));
        if (!*e) continue;
        record = RuntimeValue::edge(hit.doc, std::move(**e));
      } else {
        auto n = ctx.load_node(hit.doc, fields_);
        if (!n) return exec_fail(std::move(n.error()));
        if (!*n) continue;
        record = RuntimeValue::node(hit.doc, std::move(**n));
      }
      Row row;
      row.reserve(base_.size() + 2);
      row = base_;
      row.bind(record_col, std::move(record));
      row.bind(score_col, RuntimeValue::scalar(Value(static_cast<double>(hit.score))));
      // Every hit's row is bound before the first is handed out: a large limit over a common
      // term binds a row (and its record) per matching document, held as a sort holds its rows.
      if (auto h = held_.add_row(row); !h) return exec_fail(std::move(h.error()));
      rows.push_back(std::move(row));
    }
    return rows;
  }

  Row base_;
  const cypher::PlanNode::ProcedureCall& call_;
  Bm25Caches* caches_;
  const graph::NodeFields fields_;
  // The rows bound and not yet handed out.
  HeldRows held_;
  std::optional<std::vector<Row>> rows_;
  size_t pos_ = 0;
};

}  // namespace

namespace ops {
OperatorPtr bm25_scan(Row base, const cypher::PlanNode::ProcedureCall& call, QueryEnv& env,
                      const graph::NodeFields& fields) {
  return std::make_unique<Bm25ScanOp>(std::move(base), call, env.bm25_caches(), fields, env);
}
}  // namespace ops

}  // namespace kelvarin::exec
