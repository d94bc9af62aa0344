#include "exec/ops.h"

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <utility>

#include "exec/aggregate.h"
#include "exec/eval.h"
#include "exec/ops_impl.h"
#include "exec/value_ops.h"

namespace kelvarin::exec {

ExecResult<const Row*> Operator::next_lent(ExecContext& ctx) {
  auto r = next(ctx);
  if (!r) return exec_fail(std::move(r.error()));
  if (!*r) return nullptr;
  lent_ = std::move(**r);
  return &*lent_;
}

// ---- QueryEnv ----

namespace {

// The monotonic clock at the resolution of the kernel's tick, read without the hardware clock:
// every statement reads it at least twice, and a point read takes a few microseconds.
std::chrono::steady_clock::time_point coarse_now() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return std::chrono::steady_clock::time_point(std::chrono::seconds(ts.tv_sec) +
                                               std::chrono::nanoseconds(ts.tv_nsec));
}

// One tick of that clock, by which it lags behind the time (more on a loaded virtual machine,
// where a tick can come late). The statement's deadline is set from the exact clock, once, and
// one tick further, so a check of the coarse clock never ends a statement before its caller's
// deadline has passed on the exact clock (which is how the caller tells that it ended the call),
// and ends it about a tick late.
std::chrono::nanoseconds coarse_tick() {
  static const std::chrono::nanoseconds tick = [] {
    timespec res{};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &res) != 0) return std::chrono::nanoseconds(0);
    return std::chrono::seconds(res.tv_sec) + std::chrono::nanoseconds(res.tv_nsec);
  }();
  return tick;
}

}  // namespace

QueryEnv::QueryEnv(QueryLimits limits, ReadMode mode)
    : limits_(limits),
      mode_(mode),
      deadline_at_(limits.deadline.count() > 0
                       ? std::chrono::steady_clock::now() + coarse_tick() + limits.deadline
                       : std::chrono::steady_clock::time_point::max()) {}

ExecResult<void> QueryEnv::hold(uint64_t n) {
  held_ += n;
  if (held_ > limits_.max_rows_held) {
    return exec_fail(ops::limit_error("rows held", limits_.max_rows_held, "max_rows_held"));
  }
  return {};
}

ExecResult<void> QueryEnv::hold_bytes(uint64_t n) {
  bytes_held_ += n;
  if (bytes_held_ > limits_.max_bytes_held) {
    return exec_fail(ops::limit_error("bytes held", limits_.max_bytes_held, "max_bytes_held"));
  }
  return {};
}

uint64_t row_bytes(const Row& row, uint64_t limit) {
  uint64_t n = 0;
  for (const auto& [name, v] : row.bindings()) {
    if (n > limit) break;
    n += 16 + name.size() + value_size(v, limit - n);
  }
  return n;
}

ExecResult<void> QueryEnv::count_path() {
  if (++paths_ > limits_.max_paths_expanded) {
    return exec_fail(
        ops::limit_error("paths expanded", limits_.max_paths_expanded, "max_paths_expanded"));
  }
  return {};
}

ExecResult<void> QueryEnv::check_deadline() const {
  const auto now = coarse_now();
  if (now > deadline_at_) {
    return exec_fail(ExecError::unsupported(
        fmt::format("query exceeded its deadline of {} ms (deadline)", limits_.deadline.count())));
  }
  if (limits_.caller_gone && now >= next_caller_check_) {
    next_caller_check_ = now + QueryLimits::kCallerCheckEvery;
    if (limits_.caller_gone()) {
      return exec_fail(ExecError::unsupported("query stopped: its caller ended the call"));
    }
  }
  return {};
}

void DeadlineWork::spent() {
  left_ = kPerCheck;
  if (auto d = env_.check_deadline(); !d) {
    stopped_ = std::move(d.error());
    throw Stopped{};
  }
}

void QueryEnv::bound_by(const QueryEnv& outer) {
  deadline_at_ = outer.deadline_at_;
  limits_.deadline = outer.limits_.deadline;
  limits_.caller_gone = outer.limits_.caller_gone;
  next_caller_check_ = outer.next_caller_check_;
}

void QueryEnv::lift_deadline() {
  deadline_at_ = std::chrono::steady_clock::time_point::max();
  limits_.caller_gone = nullptr;
}

void QueryEnv::narrow_scan(const cypher::PlanNode* scan, graph::NodeFields fields) {
  narrowed_.emplace_back(scan, std::move(fields));
}

const graph::NodeFields& QueryEnv::scan_fields(const cypher::PlanNode* scan) const {
  static const graph::NodeFields kAll = graph::NodeFields::everything();
  for (const auto& [node, fields] : narrowed_) {
    if (node == scan) return fields;
  }
  return kAll;
}

namespace ops {

ExecError limit_error(std::string_view what, uint64_t limit, std::string_view setting) {
  return ExecError::unsupported(
      fmt::format("query exceeded the limit of {} {} ({})", limit, what, setting));
}

}  // namespace ops

// ---- row shaping ----

std::string distinct_key(std::span<const RuntimeValue> values) {
  std::string key;
  for (const auto& v : values) append_group_key(v, key);
  return key;
}

namespace {

// Evaluates every item against `in`, then binds the values under `name(i)` into `out` (which may
// be `in` itself).
template <typename Name>
ExecResult<bool> project_with(std::span<const cypher::PlanItem> items, Name&& name, const Row& in,
                              Row& out, std::unordered_set<std::string>* distinct_seen,
                              ExecContext& ctx) {
  if (items.size() == 1 && distinct_seen == nullptr) {
    // The usual single column: no list of values to build.
    auto v = eval(items[0].first, in, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    out.bind(name(0), std::move(*v));
    return true;
  }
  std::vector<RuntimeValue> values;
  values.reserve(items.size());
  for (const auto& [expr, alias] : items) {
    auto v = eval(expr, in, ctx);
    if (!v) return exec_fail(std::move(v.error()));
    values.push_back(std::move(*v));
  }
  if (distinct_seen != nullptr && !distinct_seen->insert(distinct_key(values)).second) {
    return false;
  }
  for (size_t i = 0; i < items.size(); ++i) out.bind(name(i), std::move(values[i]));
  return true;
}

}  // namespace

ExecResult<bool> project_row(std::span<const cypher::PlanItem> items, Row& row,
                             std::unordered_set<std::string>* distinct_seen, ExecContext& ctx) {
  return project_with(
      items,
      [&](size_t i) { return items[i].second ? *items[i].second : render_name(items[i].first); },
      row, row, distinct_seen, ctx);
}

ExecResult<bool> project_row_named(std::span<const cypher::PlanItem> items,
                                   std::span<const std::string> names, Row& row,
                                   std::unordered_set<std::string>* distinct_seen,
                                   ExecContext& ctx) {
  return project_with(
      items, [&](size_t i) { return names[i]; }, row, row, distinct_seen, ctx);
}

namespace {

// Thrown by a sort's comparison to leave `std::stable_sort`, which has no other way out, once the
// statement is past its deadline or its caller has gone; caught in `KeyedRows`, never further.
// The sort leaves every element destructible when a comparison throws, and the rows are dropped
// with the error.
struct SortStopped {};

// Units of a sort's work between two deadline checks: a check reads the tick clock, a comparison
// of two numbers costs about as much, so the checks add a sixty-fourth at most.
constexpr uint64_t kSortWorkPerCheck = 64;

// Bytes of key values that count as one more unit of a keyed row's work: evaluating a key copies
// what it reads (a list a million elements long bound to a variable takes tenths of a second).
constexpr uint64_t kKeyBytesPerUnit = 1024;

// The deadline checks of one sort: at its first unit of work, then every `kSortWorkPerCheck`. A
// unit is a keyed row (and each KiB of its keys), a comparison of two key lists, and inside one
// each pair of list elements and each long piece of two strings (`CompareWork`), so that one long
// key or comparison stops too.
class SortChecks final : public CompareWork {
 public:
  explicit SortChecks(const QueryEnv* env) : env_(env) { left_ = 1; }
  // Units of a keyed row's work (its keys' bytes, `kKeyBytesPerUnit` a unit, beside the row's
  // own one), and the check when due.
  ExecResult<void> row(uint64_t units = 1) {
    if (units < left_) {
      left_ -= units;
      return {};
    }
    left_ = kSortWorkPerCheck;
    return env_ != nullptr ? env_->check_deadline() : ExecResult<void>{};
  }
  ExecError error() && { return std::move(*stopped_); }

 private:
  // A comparison's check: throws `SortStopped`, keeping the error for `error`. The asking stays
  // off the comparisons' own path.
  [[gnu::noinline]] void spent() override {
    left_ = kSortWorkPerCheck;
    if (env_ == nullptr) return;
    if (auto d = env_->check_deadline(); !d) {
      stopped_ = std::move(d.error());
      throw SortStopped{};
    }
  }

  const QueryEnv* env_;
  std::optional<ExecError> stopped_;
};

// A row with the values of its sort keys, and the bytes they count as held.
struct Keyed {
  std::vector<RuntimeValue> keys;
  Row row;
  uint64_t bytes = 0;
};

// The rows of one sort, each keyed once as it arrives (a top k sorts and cuts the same rows many
// times). The key values are copies beside the rows (a computed key exists nowhere else): they
// are held while the sort holds them.
class KeyedRows {
 public:
  KeyedRows(std::span<const cypher::SortKey> keys, ExecContext& ctx)
      : keys_(keys), ctx_(ctx), env_(ctx.query_env()), checks_(env_), desc_(new bool[keys.size()]) {
    if (env_ != nullptr) key_bytes_.emplace(*env_);
    // std::span<const bool> needs contiguous bools, which vector<bool> is not.
    for (size_t i = 0; i < keys.size(); ++i) desc_[i] = keys[i].second;
  }

  size_t size() const { return keyed_.size(); }

  void reserve(size_t n) { keyed_.reserve(n); }

  // Takes the row as the last of the sort's rows and evaluates its keys; its key bytes are held
  // once `hold_last` keeps it, or it goes with `drop_last`. The keying makes no row: neither the
  // keys of many rows nor the comparisons reach another check. The first row asks too: the rows
  // may have come from a source that never asks.
  ExecResult<void> key(Row row) {
    if (auto d = checks_.row(); !d) return exec_fail(std::move(d.error()));
    Keyed& k = keyed_.emplace_back();
    k.row = std::move(row);
    k.keys.reserve(keys_.size());
    const uint64_t limit = env_ != nullptr ? env_->limits().max_bytes_held : 0;
    for (const auto& [expr, desc] : keys_) {
      auto v = eval(expr, k.row, ctx_);
      if (!v) return exec_fail(std::move(v.error()));
      if (env_ != nullptr) k.bytes += value_size(*v, limit);
      k.keys.push_back(std::move(*v));
    }
    if (k.bytes >= kKeyBytesPerUnit) {
      if (auto d = checks_.row(k.bytes / kKeyBytesPerUnit); !d) {
        return exec_fail(std::move(d.error()));
      }
    }
    return {};
  }

  const Row& last_row() const { return keyed_.back().row; }

  ExecResult<void> hold_last() {
    if (key_bytes_) {
      if (auto h = key_bytes_->add_bytes(keyed_.back().bytes); !h) {
        return exec_fail(std::move(h.error()));
      }
    }
    return {};
  }

  void drop_last() { keyed_.pop_back(); }

  // Whether the last row comes before the row at `at` in the sort's order.
  ExecResult<bool> last_before(size_t at) {
    try {
      return cmp_keys(keyed_.back().keys, keyed_[at].keys, descending(), checks_) < 0;
    } catch (const SortStopped&) {
      return exec_fail(std::move(checks_).error());
    }
  }

  ExecResult<void> sort() {
    const std::span<const bool> desc = descending();
    auto less = [this, desc](const Keyed& x, const Keyed& y) {
      return cmp_keys(x.keys, y.keys, desc, checks_) < 0;
    };
    try {
      std::stable_sort(keyed_.begin(), keyed_.end(), less);
    } catch (const SortStopped&) {
      return exec_fail(std::move(checks_).error());
    }
    return {};
  }

  // Keeps the first k rows, giving back the bytes of the others' keys and, with `rows`, the rows.
  void keep(uint64_t k, HeldRows* rows) {
    if (keyed_.size() <= k) return;
    for (size_t i = k; i < keyed_.size(); ++i) {
      if (key_bytes_) key_bytes_->drop_bytes(keyed_[i].bytes);
      if (rows != nullptr) rows->drop_row(keyed_[i].row);
    }
    keyed_.resize(k);
  }

  std::vector<Row> take_rows() {
    std::vector<Row> out;
    out.reserve(keyed_.size());
    for (auto& k : keyed_) out.push_back(std::move(k.row));
    keyed_.clear();
    return out;
  }

 private:
  std::span<const bool> descending() const { return {desc_.get(), keys_.size()}; }

  std::span<const cypher::SortKey> keys_;
  ExecContext& ctx_;
  QueryEnv* env_;
  SortChecks checks_;
  std::unique_ptr<bool[]> desc_;
  std::optional<HeldRows> key_bytes_;
  std::vector<Keyed> keyed_;
};

}  // namespace

ExecResult<std::vector<Row>> sort_rows(std::vector<Row> rows, std::span<const cypher::SortKey> keys,
                                       const cypher::Expr* top_k, ExecContext& ctx) {
  KeyedRows sorted(keys, ctx);
  sorted.reserve(rows.size());
  for (auto& r : rows) {
    if (auto k = sorted.key(std::move(r)); !k) return exec_fail(std::move(k.error()));
    if (auto h = sorted.hold_last(); !h) return exec_fail(std::move(h.error()));
  }
  rows.clear();
  std::optional<uint64_t> keep;
  if (top_k != nullptr) {
    auto n = eval_top_k(*top_k, ctx);
    if (!n) return exec_fail(std::move(n.error()));
    keep = *n;
  }
  if (keep && *keep == 0) return std::vector<Row>();
  if (auto s = sorted.sort(); !s) return exec_fail(std::move(s.error()));
  if (keep) sorted.keep(*keep, nullptr);
  return sorted.take_rows();
}

ExecResult<std::vector<Row>> sort_rows(std::vector<Row> rows, std::span<const cypher::SortKey> keys,
                                       ExecContext& ctx) {
  return sort_rows(std::move(rows), keys, nullptr, ctx);
}

ExecResult<std::optional<uint64_t>> eval_top_k(const cypher::Expr& e, ExecContext& ctx) {
  // The cut is the LIMIT of its clause, planned into the sort: it takes what a LIMIT takes, and
  // refuses what a LIMIT refuses, with or without an ORDER BY before it.
  auto n = eval_limit(e, ctx);
  if (!n) return exec_fail(std::move(n.error()));
  return std::optional<uint64_t>(*n);
}

ExecResult<uint64_t> eval_limit(const cypher::Expr& e, ExecContext& ctx) {
  auto v = eval(e, Row(), ctx);
  if (!v) return exec_fail(std::move(v.error()));
  if (const int64_t* n = v->if_int()) return static_cast<uint64_t>(*n < 0 ? 0 : *n);
  return exec_fail(ExecError::type("LIMIT expects an integer"));
}

// ---- row-stream operators ----

namespace ops {
namespace {

using Pull = ExecResult<std::optional<Row>>;

class FilterOp final : public Operator {
 public:
  FilterOp(OperatorPtr input, cypher::Expr predicate)
      : input_(std::move(input)), predicate_(std::move(predicate)) {}
  Pull next(ExecContext& ctx) override {
    for (;;) {
      auto r = input_->next(ctx);
      if (!r || !*r) return r;
      auto v = eval(predicate_, **r, ctx);
      if (!v) return exec_fail(std::move(v.error()));
      if (const bool* b = v->if_bool(); b != nullptr && *b) return r;
      // Rows dropped here reach no check above: the rows below may come from no scan at all.
      if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
    }
  }

 private:
  OperatorPtr input_;
  cypher::Expr predicate_;
};

class ProjectOp final : public Operator {
 public:
  ProjectOp(OperatorPtr input, std::vector<cypher::PlanItem> items, bool distinct, QueryEnv& env)
      : input_(std::move(input)),
        owned_(std::move(items)),
        items_(owned_),
        distinct_(distinct),
        env_(env),
        held_(env) {}
  // Items the plan keeps: a statement builds its operators from a plan that outlives them, so
  // the expressions are read where they are instead of copied for every statement.
  ProjectOp(OperatorPtr input, std::span<const cypher::PlanItem> items, bool distinct,
            QueryEnv& env, bool only_items)
      : input_(std::move(input)),
        items_(items),
        distinct_(distinct),
        only_items_(only_items),
        env_(env),
        held_(env) {}
  Pull next(ExecContext& ctx) override {
    for (;;) {
      std::optional<Row> pulled;
      const Row* in = nullptr;
      if (only_items_) {
        auto r = input_->next_lent(ctx);
        if (!r) return exec_fail(std::move(r.error()));
        if (*r == nullptr) return std::optional<Row>();
        in = *r;
        pulled.emplace();
        pulled->reserve(items_.size());
      } else {
        auto r = input_->next(ctx);
        if (!r || !*r) return r;
        pulled = std::move(**r);
        in = &*pulled;
      }
      if (names_.size() != items_.size()) {
        // Rendered once for the statement, not once per row.
        names_.reserve(items_.size());
        for (const auto& [expr, alias] : items_) {
          names_.push_back(alias ? *alias : render_name(expr));
        }
      }
      const size_t before = seen_.size();
      auto kept = project_with(
          items_, [&](size_t i) { return names_[i]; }, *in, *pulled, distinct_ ? &seen_ : nullptr,
          ctx);
      if (!kept) return exec_fail(std::move(kept.error()));
      if (!*kept) {
        if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
        continue;
      }
      if (seen_.size() > before) {
        if (auto h = held_.add(); !h) return exec_fail(std::move(h.error()));
        // The key kept for the row takes about what its projected values take.
        const uint64_t limit = env_.limits().max_bytes_held;
        uint64_t bytes = 0;
        for (const auto& name : names_) {
          if (const RuntimeValue* v = pulled->get(name)) bytes += value_size(*v, limit);
        }
        if (auto h = held_.add_bytes(bytes); !h) return exec_fail(std::move(h.error()));
      }
      return pulled;
    }
  }

 private:
  OperatorPtr input_;
  std::vector<cypher::PlanItem> owned_;
  std::span<const cypher::PlanItem> items_;
  std::vector<std::string> names_;
  bool distinct_;
  // The rows are narrowed to the items' columns as they leave (see `QueryEnv::final_projection`):
  // each is built from the items alone, over the input's row as lent.
  bool only_items_ = false;
  std::unordered_set<std::string> seen_;
  QueryEnv& env_;
  HeldRows held_;
};

// Reads the whole input, counting every row held.
ExecResult<std::vector<Row>> drain(Operator& input, HeldRows& held, QueryEnv& env,
                                   ExecContext& ctx) {
  std::vector<Row> rows;
  for (;;) {
    auto r = input.next(ctx);
    if (!r) return exec_fail(std::move(r.error()));
    if (!*r) return rows;
    if (auto h = held.add_row(**r); !h) return exec_fail(std::move(h.error()));
    if ((rows.size() & 1023) == 1023) {
      if (auto d = env.check_deadline(); !d) return exec_fail(std::move(d.error()));
    }
    rows.push_back(std::move(**r));
  }
}

// Hands out a materialised list of rows, releasing each from the held count as it goes.
class Buffer {
 public:
  bool ready() const { return ready_; }
  void fill(std::vector<Row> rows) {
    rows_ = std::move(rows);
    ready_ = true;
  }
  std::optional<Row> take(HeldRows& held) {
    if (pos_ >= rows_.size()) {
      rows_.clear();
      return std::nullopt;
    }
    held.drop_row(rows_[pos_]);
    return std::move(rows_[pos_++]);
  }

 private:
  std::vector<Row> rows_;
  size_t pos_ = 0;
  bool ready_ = false;
};

class SortOp final : public Operator {
 public:
  SortOp(OperatorPtr input, std::vector<cypher::SortKey> keys, std::optional<cypher::Expr> top_k,
         QueryEnv& env)
      : input_(std::move(input)),
        keys_(std::move(keys)),
        top_k_(std::move(top_k)),
        env_(env),
        held_(env) {}
  Pull next(ExecContext& ctx) override {
    if (!buf_.ready()) {
      std::optional<uint64_t> k;
      if (top_k_) {
        auto n = eval_top_k(*top_k_, ctx);
        if (!n) return exec_fail(std::move(n.error()));
        k = *n;
      }
      auto sorted = k ? top_rows(*k, ctx) : sort_all(ctx);
      if (!sorted) return exec_fail(std::move(sorted.error()));
      buf_.fill(std::move(*sorted));
    }
    return buf_.take(held_);
  }

 private:
  OperatorPtr input_;
  std::vector<cypher::SortKey> keys_;
  std::optional<cypher::Expr> top_k_;
  QueryEnv& env_;
  HeldRows held_;
  Buffer buf_;

  ExecResult<std::vector<Row>> sort_all(ExecContext& ctx) {
    auto rows = drain(*input_, held_, env_, ctx);
    if (!rows) return exec_fail(std::move(rows.error()));
    return sort_rows(std::move(*rows), keys_, ctx);
  }

  // The first k rows of the stable sort, holding at most about 2k rows at a time: whenever the
  // buffer reaches 2k it is sorted and cut to k. The rows kept came before every row added
  // later, so the stable order of ties is kept across cuts, and a later row that does not come
  // before the last row kept by a cut is not among the first k: it is dropped as it arrives. Each
  // row's keys are evaluated once, when it arrives. A cut to none keeps no row and sorts nothing;
  // its rows are keyed only for what evaluating their keys reports.
  ExecResult<std::vector<Row>> top_rows(uint64_t k, ExecContext& ctx) {
    KeyedRows kept(keys_, ctx);
    const uint64_t cap = std::max<uint64_t>(2 * k, 1024);
    bool cut_once = false;
    auto cut = [&]() -> ExecResult<void> {
      if (auto s = kept.sort(); !s) return exec_fail(std::move(s.error()));
      kept.keep(k, &held_);
      return {};
    };
    for (;;) {
      auto r = input_->next(ctx);
      if (!r) return exec_fail(std::move(r.error()));
      if (!*r) break;
      if (auto keyed = kept.key(std::move(**r)); !keyed) {
        return exec_fail(std::move(keyed.error()));
      }
      if (k == 0) {
        kept.drop_last();
        continue;
      }
      if (cut_once) {
        auto before = kept.last_before(k - 1);
        if (!before) return exec_fail(std::move(before.error()));
        if (!*before) {
          kept.drop_last();
          continue;
        }
      }
      if (auto h = held_.add_row(kept.last_row()); !h) return exec_fail(std::move(h.error()));
      if (auto h = kept.hold_last(); !h) return exec_fail(std::move(h.error()));
      if (kept.size() >= cap) {
        if (auto c = cut(); !c) return exec_fail(std::move(c.error()));
        cut_once = true;
        if (auto d = env_.check_deadline(); !d) return exec_fail(std::move(d.error()));
      }
    }
    if (k == 0) return std::vector<Row>();
    if (auto c = cut(); !c) return exec_fail(std::move(c.error()));
    return kept.take_rows();
  }
};

class AggregateOp final : public Operator {
 public:
  AggregateOp(OperatorPtr input, std::vector<cypher::PlanItem> group,
              std::vector<cypher::AggItem> aggs, QueryEnv& env)
      : input_(std::move(input)),
        group_(std::move(group)),
        aggs_(std::move(aggs)),
        env_(env),
        held_(env) {}
  Pull next(ExecContext& ctx) override {
    if (!buf_.ready() && env_.fast_paths() && CountingAggregation::fits(aggs_)) {
      auto out = count_rows(ctx);
      if (!out) return exec_fail(std::move(out.error()));
      buf_.fill(std::move(*out));
    }
    if (!buf_.ready()) {
      auto rows = drain(*input_, held_, env_, ctx);
      if (!rows) return exec_fail(std::move(rows.error()));
      auto out = aggregate_rows(std::move(*rows), group_, aggs_, ctx);
      if (!out) return exec_fail(std::move(out.error()));
      // The input rows are gone; the output rows are held now.
      held_.drop_all();
      if (auto h = hold_all(*out); !h) return exec_fail(std::move(h.error()));
      buf_.fill(std::move(*out));
    }
    return buf_.take(held_);
  }

 private:
  OperatorPtr input_;
  std::vector<cypher::PlanItem> group_;
  std::vector<cypher::AggItem> aggs_;
  QueryEnv& env_;
  HeldRows held_;
  Buffer buf_;

  // Counts need no rows kept: each row is counted as it arrives and dropped, and only the groups
  // are held.
  ExecResult<std::vector<Row>> count_rows(ExecContext& ctx) {
    if (group_.empty()) {
      // Without groups, an input that can count its rows without building them answers alone.
      std::vector<std::string> vars;
      for (const auto& agg : aggs_) {
        const auto& name =
            agg.expr.as<cypher::Expr::FnCall>()->args[0].as<cypher::Expr::Ident>()->name;
        if (name != "*") vars.push_back(name);
      }
      auto n = input_->count_rest(ctx, vars);
      if (!n) return exec_fail(std::move(n.error()));
      if (*n) {
        Row row;
        for (const auto& agg : aggs_) {
          row.bind(agg.name, RuntimeValue::scalar(Value(static_cast<int64_t>(**n))));
        }
        if (auto h = held_.add_row(row); !h) return exec_fail(std::move(h.error()));
        std::vector<Row> out;
        out.push_back(std::move(row));
        return out;
      }
    }
    CountingAggregation counting(group_, aggs_);
    uint64_t pulled = 0;
    for (;;) {
      auto r = input_->next_lent(ctx);
      if (!r) return exec_fail(std::move(r.error()));
      if (*r == nullptr) break;
      if (counting.add(**r, ctx)) {
        if (auto h = held_.add(); !h) return exec_fail(std::move(h.error()));
        const uint64_t limit = env_.limits().max_bytes_held;
        uint64_t bytes = 0;
        for (const auto& v : counting.last_group()) bytes += value_size(v, limit);
        if (auto h = held_.add_bytes(bytes); !h) return exec_fail(std::move(h.error()));
      }
      if ((++pulled & 1023) == 0) {
        if (auto d = env_.check_deadline(); !d) return exec_fail(std::move(d.error()));
      }
    }
    auto out = counting.finish();
    if (!out) return exec_fail(std::move(out.error()));
    held_.drop_all();
    if (auto h = hold_all(*out); !h) return exec_fail(std::move(h.error()));
    return out;
  }

  ExecResult<void> hold_all(const std::vector<Row>& rows) {
    for (const auto& row : rows) {
      if (auto h = held_.add_row(row); !h) return h;
    }
    return {};
  }
};

class LimitOp final : public Operator {
 public:
  LimitOp(OperatorPtr input, cypher::Expr count)
      : input_(std::move(input)), count_(std::move(count)) {}
  Pull next(ExecContext& ctx) override {
    if (!limit_) {
      auto n = eval_limit(count_, ctx);
      if (!n) return exec_fail(std::move(n.error()));
      limit_ = *n;
    }
    if (passed_ >= *limit_) return std::optional<Row>();
    auto r = input_->next(ctx);
    if (r && *r) ++passed_;
    return r;
  }

 private:
  OperatorPtr input_;
  cypher::Expr count_;
  std::optional<uint64_t> limit_;
  uint64_t passed_ = 0;
};

class UnwindOp final : public Operator {
 public:
  UnwindOp(OperatorPtr input, Row base, cypher::Expr expr, std::string alias)
      : input_(std::move(input)),
        base_(std::move(base)),
        expr_(std::move(expr)),
        alias_(std::move(alias)) {}
  Pull next(ExecContext& ctx) override {
    auto ready = advance(ctx);
    if (!ready) return exec_fail(std::move(ready.error()));
    if (!*ready) return std::optional<Row>();
    // The last element's row takes the source row itself: a source row of one element, the
    // usual unwind of a short list, is never copied.
    const bool last = pos_ + 1 == (borrowed_ != nullptr ? borrowed_->size() : items_.size());
    std::optional<Row> out;
    if (last) {
      out = std::move(*source_);
    } else {
      out = *source_;
    }
    out->bind(alias_, take_element());
    return out;
  }
  // The source row itself, the alias bound in it to each element in turn: a consumer that only
  // reads the rows (a count, the final projection) copies no wide row per element, and none
  // that holds the list being unwound.
  ExecResult<const Row*> next_lent(ExecContext& ctx) override {
    auto ready = advance(ctx);
    if (!ready) return exec_fail(std::move(ready.error()));
    if (!*ready) return nullptr;
    source_->bind(alias_, take_element());
    return &*source_;
  }

 private:
  OperatorPtr input_;
  Row base_;
  cypher::Expr expr_;
  std::string alias_;
  std::optional<Row> source_;
  std::vector<RuntimeValue> items_;
  // The parameter's own list, while its elements are being unwound; items_ is then empty.
  const types::ValueList* borrowed_ = nullptr;
  size_t pos_ = 0;
  bool done_ = false;

  // True when a source row has an element left, false at the end.
  ExecResult<bool> advance(ExecContext& ctx) {
    for (;;) {
      // Unwinds of unwinds of literal lists read no storage, and one of an empty list makes no
      // row: nothing else asks the deadline while they run.
      if (auto d = work_step(ctx); !d) return exec_fail(std::move(d.error()));
      if (source_ && pos_ < (borrowed_ != nullptr ? borrowed_->size() : items_.size())) {
        return true;
      }
      source_.reset();
      items_.clear();
      borrowed_ = nullptr;
      pos_ = 0;
      if (input_) {
        auto r = input_->next(ctx);
        if (!r) return exec_fail(std::move(r.error()));
        if (!*r) return false;
        source_ = std::move(**r);
      } else {
        if (done_) return false;
        done_ = true;
        source_ = base_;
      }
      // A list parameter is read where it is, each element converted as its row is made: the
      // conversion of the whole list first was a copy of every row of a bulk write.
      if (const auto* p = expr_.as<cypher::Expr::Param>()) {
        auto it = ctx.params().find(p->name);
        if (it != ctx.params().end()) {
          if (const types::ValueList* l = it->second.if_list()) {
            borrowed_ = l;
            continue;
          }
        }
      }
      auto v = eval(expr_, *source_, ctx);
      if (!v) return exec_fail(std::move(v.error()));
      if (ListValue* l = v->if_list()) {
        items_ = std::move(l->items);
        continue;
      }
      if (v->is_null_variant()) continue;
      return exec_fail(ExecError::type("UNWIND expects a list, got " + v->display()));
    }
  }

  RuntimeValue take_element() {
    if (borrowed_ != nullptr) return RuntimeValue::from_value((*borrowed_)[pos_++]);
    return std::move(items_[pos_++]);
  }
};

class OptionalOp final : public Operator {
 public:
  // `pattern` is a part of the plan, which outlives the operators built from it: it is read
  // where it is instead of copied for every statement.
  OptionalOp(OperatorPtr input, const cypher::PlanNode& pattern, QueryEnv& env)
      : input_(std::move(input)), pattern_(pattern), env_(env) {
    collect_vars(pattern_, vars_);
  }
  Pull next(ExecContext& ctx) override {
    for (;;) {
      if (inner_) {
        auto r = inner_->next(ctx);
        if (!r) return r;
        if (*r) {
          matched_ = true;
          return r;
        }
        inner_.reset();
        Row row = std::move(*current_);
        current_.reset();
        if (!matched_) {
          // Every name the pattern binds is new to the statement at this point (a pattern naming
          // a variable in scope compares it under a fresh name), but the row may still hold a
          // value under it from before a WITH that dropped the name: that value is not the
          // pattern's, so each one is null, never kept.
          for (const auto& v : vars_) row.bind(v, RuntimeValue::null());
          return std::optional<Row>(std::move(row));
        }
      }
      auto r = input_->next(ctx);
      if (!r || !*r) return r;
      auto built = build(pattern_, **r, env_);
      if (!built) return exec_fail(std::move(built.error()));
      inner_ = std::move(*built);
      current_ = std::move(**r);
      matched_ = false;
    }
  }

 private:
  OperatorPtr input_;
  const cypher::PlanNode& pattern_;
  QueryEnv& env_;
  std::vector<std::string> vars_;
  std::optional<Row> current_;
  OperatorPtr inner_;
  bool matched_ = false;
};

class ChainOp final : public Operator {
 public:
  // `next` is a part of the plan, as the optional pattern above.
  ChainOp(OperatorPtr input, const cypher::PlanNode& next, QueryEnv& env)
      : input_(std::move(input)), next_(next), env_(env) {}
  Pull next(ExecContext& ctx) override {
    for (;;) {
      if (inner_) {
        auto r = inner_->next(ctx);
        if (!r || *r) return r;
        inner_.reset();
      }
      auto r = input_->next(ctx);
      if (!r || !*r) return r;
      auto built = build(next_, std::move(**r), env_);
      if (!built) return exec_fail(std::move(built.error()));
      inner_ = std::move(*built);
    }
  }

  // Counts when every name is one the chained expansion binds, which it binds in every row.
  ExecResult<std::optional<uint64_t>> count_rest(ExecContext& ctx,
                                                 std::span<const std::string> vars) override {
    const auto* e = next_.as<cypher::PlanNode::Expand>();
    if (e == nullptr) return std::optional<uint64_t>();
    for (const auto& v : vars) {
      if (v != e->to_var && v != e->edge_var && v != e->path_var) {
        return std::optional<uint64_t>();
      }
    }
    uint64_t n = 0;
    for (;;) {
      if (inner_) {
        auto c = inner_->count_rest(ctx, vars);
        if (!c) return exec_fail(std::move(c.error()));
        if (*c) {
          n += **c;
        } else {
          for (;;) {
            auto r = inner_->next(ctx);
            if (!r) return exec_fail(std::move(r.error()));
            if (!*r) break;
            ++n;
          }
        }
        inner_.reset();
      }
      auto r = input_->next(ctx);
      if (!r) return exec_fail(std::move(r.error()));
      if (!*r) return std::optional<uint64_t>(n);
      auto built = build(next_, std::move(**r), env_);
      if (!built) return exec_fail(std::move(built.error()));
      inner_ = std::move(*built);
    }
  }

 private:
  OperatorPtr input_;
  const cypher::PlanNode& next_;
  QueryEnv& env_;
  OperatorPtr inner_;
};

class NoOpOp final : public Operator {
 public:
  Pull next(ExecContext&) override { return std::optional<Row>(); }
};

constexpr const char* kBuiltinIndexes[] = {
    "Entity_group_id", "Entity_name",          "Entity_created_at", "Episodic_group_id",
    "Episodic_name",   "Episodic_created_at",  "Episodic_valid_at", "Community_group_id",
    "Community_name",  "Community_created_at", "Saga_group_id",     "Saga_name",
    "Saga_created_at",
};

class ProcedureCallOp final : public Operator {
 public:
  ProcedureCallOp(Row base, std::string name, std::vector<cypher::YieldItem> yields)
      : base_(std::move(base)), name_(std::move(name)), yields_(std::move(yields)) {}
  Pull next(ExecContext&) override {
    if (!ready_) {
      if (name_ != "db.indexes") return exec_fail(ExecError::unknown_procedure(name_));
      std::string column = "name";
      for (const auto& [field, alias] : yields_) {
        if (field == "name") {
          column = alias ? *alias : field;
          break;
        }
      }
      for (const char* ix : kBuiltinIndexes) {
        Row r = base_;
        r.bind(column, RuntimeValue::scalar(Value(std::string(ix))));
        rows_.push_back(std::move(r));
      }
      ready_ = true;
    }
    if (pos_ >= rows_.size()) return std::optional<Row>();
    return std::optional<Row>(std::move(rows_[pos_++]));
  }

 private:
  Row base_;
  std::string name_;
  std::vector<cypher::YieldItem> yields_;
  std::vector<Row> rows_;
  size_t pos_ = 0;
  bool ready_ = false;
};

}  // namespace

OperatorPtr filter(OperatorPtr input, cypher::Expr predicate) {
  return std::make_unique<FilterOp>(std::move(input), std::move(predicate));
}
OperatorPtr project(OperatorPtr input, std::vector<cypher::PlanItem> items, bool distinct,
                    QueryEnv& env) {
  return std::make_unique<ProjectOp>(std::move(input), std::move(items), distinct, env);
}
OperatorPtr project_plan_items(OperatorPtr input, std::span<const cypher::PlanItem> items,
                               bool distinct, QueryEnv& env, bool only_items) {
  return std::make_unique<ProjectOp>(std::move(input), items, distinct, env, only_items);
}
OperatorPtr aggregate(OperatorPtr input, std::vector<cypher::PlanItem> group,
                      std::vector<cypher::AggItem> aggs, QueryEnv& env) {
  return std::make_unique<AggregateOp>(std::move(input), std::move(group), std::move(aggs), env);
}
OperatorPtr sort(OperatorPtr input, std::vector<cypher::SortKey> keys,
                 std::optional<cypher::Expr> top_k, QueryEnv& env) {
  return std::make_unique<SortOp>(std::move(input), std::move(keys), std::move(top_k), env);
}
OperatorPtr limit(OperatorPtr input, cypher::Expr count) {
  return std::make_unique<LimitOp>(std::move(input), std::move(count));
}
OperatorPtr unwind(OperatorPtr input, Row base, cypher::Expr expr, std::string alias) {
  return std::make_unique<UnwindOp>(std::move(input), std::move(base), std::move(expr),
                                    std::move(alias));
}
OperatorPtr optional(OperatorPtr input, const cypher::PlanNode& pattern, QueryEnv& env) {
  return std::make_unique<OptionalOp>(std::move(input), pattern, env);
}
OperatorPtr chain(OperatorPtr input, const cypher::PlanNode& next, QueryEnv& env) {
  return std::make_unique<ChainOp>(std::move(input), next, env);
}
OperatorPtr noop() { return std::make_unique<NoOpOp>(); }
OperatorPtr procedure_call(Row base, std::string name, std::vector<cypher::YieldItem> yields) {
  return std::make_unique<ProcedureCallOp>(std::move(base), std::move(name), std::move(yields));
}

}  // namespace ops
}  // namespace kelvarin::exec
