#include "tulmdb/wal/log_chain.h"

#include <fmt/format.h>

#include <algorithm>
#include <deque>
#include <mutex>

#include "tulmdb/memtable/memtable.h"
#include "tulmdb/sst/block.h"

namespace kelvarin::tulmdb {

namespace {

std::string_view prefix_of(LogKind kind) {
  return kind == LogKind::Unified ? "unified-wal-" : "wal-";
}

constexpr std::string_view kSuffix = ".log";

TulmError unavailable() { return TulmError::read_only("wal unavailable"); }

}  // namespace

std::string log_file_path(std::string_view dir, LogKind kind, uint64_t n) {
  return fmt::format("{}/{}{}{}", dir, prefix_of(kind), n, kSuffix);
}

std::optional<uint64_t> parse_log_number(std::string_view name, LogKind kind) {
  const std::string_view prefix = prefix_of(kind);
  if (!name.starts_with(prefix) || !name.ends_with(kSuffix)) return std::nullopt;
  if (name.size() < prefix.size() + kSuffix.size()) return std::nullopt;
  std::string_view digits =
      name.substr(prefix.size(), name.size() - prefix.size() - kSuffix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  return v;
}

Result<std::vector<ListedLog>> list_logs(std::string_view dir, LogKind kind,
                                         const std::shared_ptr<FileOps>& ops) {
  auto names = ops->list(std::string(dir));
  if (!names) return fail(std::move(names.error()));
  std::vector<ListedLog> out;
  for (const auto& name : *names) {
    if (auto n = parse_log_number(name, kind)) {
      out.push_back({*n, fmt::format("{}/{}", dir, name)});
    }
  }
  std::sort(out.begin(), out.end(), [](const ListedLog& a, const ListedLog& b) {
    return a.number != b.number ? a.number < b.number : a.path < b.path;
  });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

Result<std::vector<uint64_t>> list_log_numbers(std::string_view dir, LogKind kind,
                                               const std::shared_ptr<FileOps>& ops) {
  auto logs = list_logs(dir, kind, ops);
  if (!logs) return fail(std::move(logs.error()));
  std::vector<uint64_t> out;
  for (const auto& log : *logs) {
    if (out.empty() || out.back() != log.number) out.push_back(log.number);
  }
  return out;
}

struct LogChain::Retired {
  // Held while retired logs are closed: one closer at a time, so they close oldest first and a
  // caller that waited for it knows every log before it is closed.
  std::mutex closing;
  std::mutex mu;                                               // guards `logs`
  std::deque<std::pair<uint64_t, std::shared_ptr<Wal>>> logs;  // (number, log), oldest first
  std::atomic<size_t> count{0};
  std::shared_ptr<Poison> poison;

  // Closes a retired log with a sync. A sync that fails is a failed log sync like any other: its
  // frames may never reach the disk while a newer log's do, so it poisons the database.
  static Status close_synced(Wal& wal, const std::shared_ptr<Poison>& poison) {
    auto r = wal.close();
    if (!r && poison) poison->set(fmt::format("wal fsync failed: {}", r.error().text()));
    return r;
  }

  void push(uint64_t number, std::shared_ptr<Wal> wal) {
    std::lock_guard lock(mu);
    logs.emplace_back(number, std::move(wal));
    count.fetch_add(1);
  }

  // Closes the retired logs whose paths are listed without syncing them, and every older one
  // not listed with a sync: a listed log leaves nothing behind that is older and not durable.
  // The caller holds `closing`.
  void discard(const std::vector<std::string>& paths) {
    uint64_t upto = 0;
    bool any = false;
    {
      std::lock_guard lock(mu);
      for (const auto& [n, wal] : logs) {
        if (std::find(paths.begin(), paths.end(), wal->path()) != paths.end()) {
          upto = n;
          any = true;
        }
      }
    }
    if (!any) return;
    for (;;) {
      std::shared_ptr<Wal> wal;
      {
        std::lock_guard lock(mu);
        if (logs.empty() || logs.front().first > upto) return;
        wal = logs.front().second;
      }
      if (std::find(paths.begin(), paths.end(), wal->path()) != paths.end()) {
        wal->close_unsynced();
      } else {
        (void)close_synced(*wal, poison);
      }
      std::lock_guard lock(mu);
      logs.pop_front();
      count.fetch_sub(1);
    }
  }

  // Closes the retired logs numbered below `below`, oldest first; the first failed close is
  // returned. The caller holds `closing`.
  Status close_below(uint64_t below) {
    Status first;
    for (;;) {
      std::shared_ptr<Wal> wal;
      {
        std::lock_guard lock(mu);
        if (logs.empty() || logs.front().first >= below) return first;
        wal = logs.front().second;
      }
      if (auto r = close_synced(*wal, poison); !r && first) first = std::move(r);
      std::lock_guard lock(mu);
      logs.pop_front();
      count.fetch_sub(1);
    }
  }

  // For the sync thread of log `number`: whether every older log is closed, closing them when no
  // one else is. A closer at work may be stopping this very thread, so it is never waited for.
  bool older_closed(uint64_t number) {
    if (count.load() == 0) return true;
    std::unique_lock lock(closing, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    (void)close_below(number);  // a failure has poisoned the database
    return true;
  }
};

LogChain::LogChain(std::string dir, LogKind kind, LogSettings settings)
    : dir_(std::move(dir)),
      kind_(kind),
      settings_(std::move(settings)),
      retired_(std::make_shared<Retired>()) {
  if (!settings_.ops) settings_.ops = posix_file_ops();
  retired_->poison = settings_.poison;
}

LogChain::~LogChain() { settle(); }

Result<std::shared_ptr<Wal>> LogChain::open_log(const std::string& path, uint64_t number) {
  auto wal = Wal::open(path, settings_.sync_mode, settings_.sync_interval, settings_.ops,
                       settings_.reserve);
  if (!wal) return wal;
  (*wal)->set_poison(settings_.poison);
  (*wal)->set_sync_counter(settings_.sync_counter);
  if (settings_.sync_mode == SyncMode::Interval) {
    std::weak_ptr<Retired> retired = retired_;
    (*wal)->set_before_interval_sync([retired, number] {
      auto r = retired.lock();
      return !r || r->older_closed(number);
    });
  }
  return wal;
}

Result<LogChain::Opened> LogChain::open(std::string dir, LogKind kind, LogSettings settings,
                                        const FrameVisitor& visit, bool listing_must_succeed) {
  std::shared_ptr<LogChain> chain(new LogChain(std::move(dir), kind, std::move(settings)));
  auto logs = list_logs(chain->dir_, kind, chain->settings_.ops);
  if (!logs) {
    if (listing_must_succeed) return fail(std::move(logs.error()));
    logs = std::vector<ListedLog>{};
  }
  Opened out;
  for (auto& log : *logs) {
    std::string& path = log.path;
    auto stats = Wal::replay(path, visit, chain->settings_.ops);
    if (!stats) return fail(std::move(stats.error()));
    // A torn tail is what a crash leaves, and its commit was never acknowledged, as are frames
    // behind a sector a power loss lost; a bad frame with whole frames behind it and no such gap
    // is damage, and opening past it would drop every commit behind it, as would opening past a
    // frame that was logged whole but does not decode.
    for (const auto& stop : stats->stops) {
      if (auto damage = replay_stop_damage(stop)) return fail(std::move(*damage));
    }
    out.stats.max_seq = std::max(out.stats.max_seq, stats->max_seq);
    out.stats.frames += stats->frames;
    out.stats.records += stats->records;
    for (auto& s : stats->stops) out.stats.stops.push_back(std::move(s));
    chain->wal_paths_.push_back(std::move(path));
  }
  chain->wal_number_ = logs->empty() ? 0 : logs->back().number + 1;
  if (!chain->settings_.no_log) {
    std::string path = log_file_path(chain->dir_, kind, chain->wal_number_);
    auto wal = chain->open_log(path, chain->wal_number_);
    if (!wal) return fail(std::move(wal.error()));
    (*wal)->reserve_ahead();
    chain->wal_ = std::move(*wal);
    chain->wal_paths_.push_back(std::move(path));
  }
  out.chain = std::move(chain);
  return out;
}

Result<FrameLocation> LogChain::append(std::span<const RecordRef> records) {
  std::shared_ptr<Wal> wal;
  {
    std::shared_lock lock(mu_);
    wal = wal_;
  }
  if (!wal) return fail(unavailable());
  return wal->append_batch(records);
}

void LogChain::prepare_next() {
  if (settings_.no_log) return;
  std::lock_guard spare(spare_mu_);
  uint64_t next;
  {
    std::shared_lock lock(mu_);
    next = wal_number_ + 1;
  }
  // The number only moves under spare_mu_ (in rotate), so a prepared log is always the next one.
  if (spare_) return;
  if (auto wal = open_log(log_file_path(dir_, kind_, next), next)) {
    // The first commits into the new log then find their room written and durable already.
    (*wal)->reserve_ahead();
    spare_ = std::move(*wal);
    spare_number_ = next;
  }
}

std::vector<std::string> LogChain::rotate() {
  std::lock_guard spare(spare_mu_);
  uint64_t current;
  {
    std::shared_lock lock(mu_);
    current = wal_number_;
  }
  const uint64_t next = current + 1;
  std::string path = log_file_path(dir_, kind_, next);
  std::shared_ptr<Wal> fresh;
  std::optional<TulmError> open_error;
  if (spare_ && spare_number_ == next) {
    fresh = std::move(spare_);
  } else if (!settings_.no_log) {
    spare_.reset();
    auto wal = open_log(path, next);
    if (wal) {
      fresh = std::move(*wal);
    } else {
      open_error = std::move(wal.error());
    }
  }
  std::shared_ptr<Wal> old;
  std::vector<std::string> old_paths;
  {
    std::unique_lock lock(mu_);
    old = std::move(wal_);
    wal_ = std::move(fresh);
    old_paths = std::move(wal_paths_);
    wal_paths_ = {std::move(path)};
    wal_number_ = next;
    last_open_error_ = std::move(open_error);
  }
  if (old) retired_->push(current, std::move(old));
  return old_paths;
}

void LogChain::discard(const std::vector<std::string>& paths) {
  std::lock_guard closing(retired_->closing);
  retired_->discard(paths);
}

void LogChain::settle() {
  std::lock_guard closing(retired_->closing);
  (void)retired_->close_below(UINT64_MAX);  // a failure has poisoned the database
}

Status LogChain::close() {
  settle();
  std::shared_ptr<Wal> spare;
  {
    std::lock_guard lock(spare_mu_);
    spare = std::move(spare_);
  }
  if (spare) {
    // Never written to: nothing of it is needed at the next open.
    (void)spare->close();
    remove_wal_files(spare->path(), settings_.ops);
  }
  std::shared_ptr<Wal> wal;
  {
    std::unique_lock lock(mu_);
    wal = std::move(wal_);
  }
  if (!wal) return {};
  return wal->close();
}

void LogChain::abandon() {
  settle();
  std::vector<std::shared_ptr<Wal>> started;
  {
    std::lock_guard lock(spare_mu_);
    if (spare_) started.push_back(std::move(spare_));
  }
  {
    std::unique_lock lock(mu_);
    if (wal_) started.push_back(std::move(wal_));
  }
  for (const auto& wal : started) {
    wal->close_unsynced();
    remove_wal_files(wal->path(), settings_.ops);
  }
}

Status LogChain::sync() {
  std::lock_guard closing(retired_->closing);
  std::shared_ptr<Wal> wal;
  {
    std::shared_lock lock(mu_);
    wal = wal_;
  }
  // The logs retired before `wal` first: once this returns, nothing older is left unsynced, or
  // it fails.
  Status older = retired_->close_below(UINT64_MAX);
  Status current = wal ? wal->sync() : Status{};
  if (!older) return older;
  if (!current) return current;
  // A sync that failed before (the interval thread's, say) may have let the system drop the
  // pages it could not write: a sync that succeeds now vouches for nothing written before it.
  if (settings_.poison) return settings_.poison->check();
  return {};
}

std::vector<std::string> LogChain::wal_paths() const {
  std::shared_lock lock(mu_);
  return wal_paths_;
}

uint64_t LogChain::wal_number() const {
  std::shared_lock lock(mu_);
  return wal_number_;
}

bool LogChain::has_log() const {
  std::shared_lock lock(mu_);
  return wal_ != nullptr;
}

std::optional<TulmError> LogChain::last_open_error() const {
  std::shared_lock lock(mu_);
  return last_open_error_;
}

FrameVisitor replay_into(Memtable& mem, ReplaySplit& split, size_t key_prefix) {
  return [&mem, &split, key_prefix](const ReplayedFrame& frame) {
    uint64_t first = UINT64_MAX;
    uint64_t charge = 0;
    for (const auto& r : frame.records) {
      mem.put(r.key, r.value, r.seq, r.expire_at, r.tombstone, r.aux);
      first = std::min(first, r.seq);
      charge += table_index_charge(r.key.size() - std::min(r.key.size(), key_prefix));
    }
    if (!frame.records.empty()) split.add_frame(first, charge);
  };
}

}  // namespace kelvarin::tulmdb
