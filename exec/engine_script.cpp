// Scripts: parse, plan, then the read path (read level, vector-index catch-up,
// one snapshot per statement) or, when any statement writes, the write path
// under the foreground hold of the gate.
#include <algorithm>

#include "cypher/lower.h"
#include "cypher/parser.h"
#include "cypher/rewrite.h"
#include "exec/engine.h"
#include "exec/engine_plan_cache.h"
#include "exec/ops.h"
#include "exec/request_id.h"
#include "exec/row.h"
#include "exec/write.h"
#include "graph/apply/applier.h"

namespace kelvarin::exec {

ExecOutcome::ExecOutcome() = default;
ExecOutcome::~ExecOutcome() = default;
ExecOutcome::ExecOutcome(ExecOutcome&&) noexcept = default;
ExecOutcome& ExecOutcome::operator=(ExecOutcome&&) noexcept = default;

WriteSummaryInfo::WriteSummaryInfo() = default;
WriteSummaryInfo::~WriteSummaryInfo() = default;
WriteSummaryInfo::WriteSummaryInfo(WriteSummaryInfo&&) noexcept = default;
WriteSummaryInfo& WriteSummaryInfo::operator=(WriteSummaryInfo&&) noexcept = default;
WriteSummaryInfo::WriteSummaryInfo(const WriteSummaryInfo&) = default;
WriteSummaryInfo& WriteSummaryInfo::operator=(const WriteSummaryInfo&) = default;

namespace {

AclScope scope_of(const std::optional<std::vector<types::AclTag>>& scope) {
  return scope ? AclScope::of_tags(*scope) : AclScope::non_pack();
}

// The caller's bounds on the limits of work that starts now.
void bound_by_caller(QueryLimits& limits, const CallBounds& bounds) {
  if (bounds.deadline != std::chrono::steady_clock::time_point::max()) {
    // The work stops at its caller's deadline, if that comes before its own limit.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(
        bounds.deadline - std::chrono::steady_clock::now());
    limits.deadline = std::clamp(
        left, std::chrono::milliseconds(1),
        limits.deadline.count() > 0 ? limits.deadline : std::chrono::milliseconds::max());
  }
  // Work nobody waits for any more stops at its next deadline check.
  limits.caller_gone = bounds.gone;
}

}  // namespace

// An empty request id: a write draws a fresh one (in run_write; a read never uses it).
EngineResult<ExecOutcome> Engine::run_scoped(std::string_view script, const types::ValueMap& params,
                                             std::string request_id, ReadConsistency consistency,
                                             uint32_t stale_lag_ms, bool use_hnsw,
                                             std::optional<std::vector<types::AclTag>> scope,
                                             const CallBounds& bounds) {
  std::shared_ptr<const EnginePlanCache::Entry> entry = plan_cache_->find(script, use_hnsw);
  if (!entry) {
    auto statements = cypher::parse_script(script);
    if (!statements) {
      return engine_fail(
          EngineError::parse(statements.error().span.start, std::move(statements.error().message)));
    }
    auto plans = cypher::lower(*statements);
    if (!plans) return engine_fail(EngineError::plan(std::move(plans.error())));
    auto planned = std::make_shared<EnginePlanCache::Entry>();
    // A chunked subquery goes down the write path even when its body only reads: only there do
    // chunks run (the read operators have none), and a body without writes commits nothing.
    for (const auto& p : *plans) {
      planned->writes = planned->writes || p.is_write ||
                        (!p.roots.empty() && exec::contains_write(p.roots.front()));
    }
    if (!planned->writes) {
      for (auto& p : *plans) {
        cypher::rewrite_vector_scans(p, use_hnsw);
        planned->columns.push_back(p.roots.empty() ? std::nullopt
                                                   : output_columns(p.roots.front()));
      }
    } else {
      for (const auto& p : *plans) {
        planned->bound_records_unread.push_back(!p.roots.empty() &&
                                                bound_records_unread(p.roots.front()));
      }
    }
    planned->plans = std::move(*plans);
    plan_cache_->insert(script, use_hnsw, planned);
    entry = std::move(planned);
  }
  if (entry->writes) {
    return run_write(entry->plans, params, std::move(request_id), std::move(scope), bounds,
                     &entry->bound_records_unread);
  }
  return run_read(entry->plans, entry->columns, params, consistency, stale_lag_ms, std::move(scope),
                  bounds);
}

EngineResult<ExecOutcome> Engine::run_write(const std::vector<cypher::LogicalPlan>& plans,
                                            const types::ValueMap& params, std::string request_id,
                                            std::optional<std::vector<types::AclTag>> scope,
                                            const CallBounds& bounds,
                                            const std::vector<bool>* bound_records_unread) {
  if (request_id.empty()) request_id = new_request_id();
  WriteOptions options;
  options.max_batch_effects = max_batch_effects_;
  options.bound_records_unread = bound_records_unread;
  options.scope = scope_of(scope);
  options.bm25_caches = bm25_caches_.get();
  std::optional<ExecResult<WriteOutcome>> out;
  bool applied_nothing = false;
  {
    // One foreground hold for the whole script: its statements see a shard no
    // other writer changes, and its batches are applied before anyone else's. Until its first
    // batch is applied the script stops at its caller's deadline, or once its caller has gone, at
    // its work's next check; from then on it runs to its end whatever its caller does, so that a
    // script of several batches is never cut between them.
    auto guard = lock_foreground(bounds);
    if (!guard) return engine_fail(std::move(guard.error()));
    bound_by_caller(options.limits, bounds);
    const uint64_t index_before = applier_->current_index();
    out.emplace(execute_write(*store_, shard_, plans, params, request_id, *applier_, router_.get(),
                              options));
    applied_nothing = !*out && applier_->current_index() == index_before;
  }
  if (!*out) {
    // A script stopped by its caller's bounds answers as the call's end, not as a fault; one
    // that failed after some of its batches were applied says what failed.
    if (applied_nothing && bounds.ended()) return engine_fail(EngineError::call_ended());
    return engine_fail(EngineError::exec(std::move(out->error())));
  }
  WriteOutcome& w = **out;
  if (auto m = maintain_hnsw(w.applied_index); !m) return engine_fail(std::move(m.error()));
  ExecOutcome result;
  result.columns = std::move(w.columns);
  result.rows = std::move(w.rows);
  WriteSummaryInfo summary;
  summary.statements = std::move(w.summaries);
  summary.applied_index = w.applied_index;
  summary.batches_applied = w.batches_applied;
  summary.repeated = w.repeated;
  result.write_summary = std::move(summary);
  return result;
}

EngineResult<ExecOutcome> Engine::run_read(
    const std::vector<cypher::LogicalPlan>& plans,
    std::span<const std::optional<std::vector<std::string>>> columns, const types::ValueMap& params,
    ReadConsistency consistency, uint32_t stale_lag_ms,
    std::optional<std::vector<types::AclTag>> scope, const CallBounds& bounds) {
  if (auto p = prepare_read(consistency, stale_lag_ms); !p)
    return engine_fail(std::move(p.error()));
  auto applied = applied_index();
  if (!applied) return engine_fail(std::move(applied.error()));
  if (auto r = refresh_hnsw(*applied); !r) return engine_fail(std::move(r.error()));
  ExecOutcome out;
  for (size_t i = 0; i < plans.size(); ++i) {
    // Rows nobody waits for are not worth reading (the read barrier above may have waited long).
    if (bounds.ended()) return engine_fail(EngineError::call_ended());
    const cypher::LogicalPlan& plan = plans[i];
    ReadRequest req;
    bound_by_caller(req.limits, bounds);
    req.store = store_.get();
    req.shard = shard_;
    req.params = params;
    req.scope = scope_of(scope);
    req.hnsw = hnsw_.get();
    req.bm25_caches = bm25_caches_.get();
    const std::optional<std::vector<std::string>>* cols =
        i < columns.size() ? &columns[i] : nullptr;
    req.columns = cols;
    auto r = execute_read_with_stats(plan, std::move(req));
    if (!r) {
      // A statement stopped by its caller's deadline answers as the call's end, not as a fault.
      if (bounds.ended()) return engine_fail(EngineError::call_ended());
      return engine_fail(EngineError::exec(std::move(r.error())));
    }
    out.rows = std::move(r->rows);
    out.rows_scanned = r->stats.rows_scanned;
    out.records_loaded = r->stats.records_loaded;
    out.columns.clear();
    if (cols != nullptr) {
      if (*cols) out.columns = **cols;
    } else if (!plan.roots.empty()) {
      if (auto rendered = output_columns(plan.roots.front())) out.columns = std::move(*rendered);
    }
  }
  return out;
}

EngineResult<ExecOutcome> Engine::execute(std::string_view script, const types::ValueMap& params) {
  return run_scoped(script, params, std::string(), ReadConsistency::Leader, 0, false, std::nullopt);
}

EngineResult<ExecOutcome> Engine::execute_consistent(
    std::string_view script, const types::ValueMap& params, std::string request_id,
    ReadConsistency consistency, uint32_t stale_lag_ms, const CallBounds& bounds) {
  return run_scoped(script, params, std::move(request_id), consistency, stale_lag_ms, false,
                    std::nullopt, bounds);
}

EngineResult<ExecOutcome> Engine::execute_consistent_scoped(
    std::string_view script, const types::ValueMap& params, std::string request_id,
    ReadConsistency consistency, uint32_t stale_lag_ms, std::vector<types::AclTag> scope) {
  return run_scoped(script, params, std::move(request_id), consistency, stale_lag_ms, false,
                    std::move(scope));
}

}  // namespace kelvarin::exec
