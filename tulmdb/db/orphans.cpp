#include "tulmdb/db/orphans.h"

#include <fmt/format.h>

#include <mutex>
#include <set>

#include "common/error.h"

namespace kelvarin::tulmdb {

std::optional<uint64_t> table_file_number(std::string_view name) {
  if (!name.ends_with(".klog") && !name.ends_with(".vlog")) return std::nullopt;
  const std::string_view stem = name.substr(0, name.size() - 5);
  if (stem.empty() || stem.size() > 20) return std::nullopt;
  uint64_t n = 0;
  for (char c : stem) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t d = static_cast<uint64_t>(c - '0');
    if (n > (UINT64_MAX - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

uint64_t remove_orphan_tables(DbInner& db, const std::vector<CfManifest>& cfs) {
  {
    // A worker may already hold a file number whose table the MANIFEST does not name yet.
    std::lock_guard lock(db.workers_mu);
    if (!db.workers.empty()) KV_FATAL("orphan table sweep after the workers started");
  }
  if (db.read_only()) return 0;
  // Every directory a table of a family can live in: the database's own and each tier's ("ssd"
  // names the database directory itself).
  std::set<std::string> roots{db.ctx->tiers->root()};
  for (const auto& t : db.options.tiers) {
    if (t.name == "ssd") continue;
    const TierEntry* e = db.ctx->tiers->find(t.name);
    roots.insert(e ? e->root : t.root);
  }
  uint64_t removed = 0;
  for (const auto& cf : cfs) {
    std::set<uint64_t> recorded;
    for (const auto& s : cf.ssts) recorded.insert(s.id);
    for (const auto& root : roots) {
      const std::string dir = fmt::format("{}/cf-{}", root, cf.name);
      auto names = db.file_ops->list(dir);
      if (!names) continue;
      for (const auto& name : *names) {
        const auto n = table_file_number(name);
        if (!n || recorded.contains(*n)) continue;
        if (db.file_ops->remove(fmt::format("{}/{}", dir, name))) ++removed;
      }
    }
  }
  return removed;
}

}  // namespace kelvarin::tulmdb
