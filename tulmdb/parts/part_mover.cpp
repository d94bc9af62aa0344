#include "tulmdb/parts/part_mover.h"

#include <fmt/format.h>

#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "common/text.h"
#include "tulmdb/compaction/runner.h"

namespace kelvarin::tulmdb::parts {

std::optional<std::string_view> move_target(const std::vector<TierRule>& rules,
                                            const BottomPart& part, int64_t now) {
  const TierRule* rule = nullptr;
  for (const auto& r : rules) {
    if (!part.first_key.starts_with(r.prefix)) continue;
    if (rule == nullptr || r.prefix.size() >= rule->prefix.size()) rule = &r;
  }
  if (rule == nullptr || rule->tier == "ssd") return std::nullopt;
  if (part.tier && *part.tier == rule->tier) return std::nullopt;
  if (!part.newest) return std::nullopt;
  // now - newest, saturating at the bounds of a signed 64-bit number.
  constexpr __int128 kMin = std::numeric_limits<int64_t>::min();
  constexpr __int128 kMax = std::numeric_limits<int64_t>::max();
  const __int128 age = std::clamp<__int128>(__int128{now} - __int128{*part.newest}, kMin, kMax);
  if (age <= __int128{rule->age.as_nanos_saturating()}) return std::nullopt;
  return std::string_view(rule->tier);
}

namespace {

std::string vlog_path_of(std::string_view klog) {
  if (klog.ends_with(".klog")) return fmt::format("{}.vlog", klog.substr(0, klog.size() - 5));
  return fmt::format("{}.vlog", klog);
}

// Copies the local file `from` to `to` on `dest`; the copy is synced with its directory.
Status copy_to_storage(FileOps& local, const std::string& from, Storage& dest,
                       const std::string& to) {
  auto src = local.open_read(from);
  if (!src) return fail(std::move(src.error()));
  auto out = dest.create(to);
  if (!out) return fail(std::move(out.error()));
  const uint64_t size = (*src)->size();
  std::string buf;
  for (uint64_t off = 0; off < size;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(size - off, 1 << 20));
    buf.resize(n);
    if (auto r = (*src)->read_exact_at(off, buf.data(), n); !r) return r;
    if (auto r = (*out)->write(buf); !r) return r;
    off += n;
  }
  return (*out)->finish();
}

}  // namespace

Result<uint64_t> run_part_mover(JobHost& db) {
  const CfCtx& ctx = db.context();
  if (ctx.read_only) return uint64_t{0};
  if (auto p = ctx.poison->check(); !p) return fail(std::move(p.error()));
  const int64_t now = ctx.now();
  uint64_t moved = 0;
  for (const auto& cf : db.column_families()) {
    const auto& rules = cf->config().tier_rules;
    if (rules.empty()) continue;
    for (const auto& part : cf->bottom_parts()) {
      const auto target = move_target(rules, part, now);
      if (!target) continue;
      auto r = relocate_part(db, cf, part.name, *target);
      if (r) {
        ++moved;
      } else if (r.error().kind() != TulmError::Kind::NotFound) {
        return fail(std::move(r.error()));
      }
    }
  }
  return moved;
}

Status relocate_part(JobHost& db, const ColumnFamilyRef& cf, std::string_view partition,
                     std::string_view target) {
  const CfCtx& ctx = db.context();
  if (ctx.read_only) return fail(TulmError::read_only("database is read-only"));
  if (auto p = ctx.poison->check(); !p) return p;
  FileOps& file_ops = *ctx.file_ops;
  const TierEntry* tier = ctx.tiers->find(target);
  if (tier == nullptr) {
    return fail(
        TulmError::invalid_args(fmt::format("unknown tier {}", common::debug_quote(target))));
  }
  std::lock_guard lock(cf->compaction_lock);
  std::vector<SstHandleRef> all = cf->bottom_partition_handles(partition);
  if (all.empty()) return fail(TulmError::not_found());
  std::vector<SstHandleRef> old;
  for (auto& h : all) {
    if (!h->meta().tier || *h->meta().tier != target) old.push_back(std::move(h));
  }
  if (old.empty()) return {};

  const std::string dest_dir = fmt::format("{}/cf-{}", tier->root, cf->name());
  if (auto r = tier->storage->ensure_dir(dest_dir); !r) return r;
  std::vector<SstHandleRef> moved;
  for (const auto& h : old) {
    const std::string klog = cf->klog_path_for(h->meta());
    const std::string vlog = vlog_path_of(klog);
    const uint64_t id = h->meta().id;
    if (auto r = copy_to_storage(file_ops, klog, *tier->storage,
                                 fmt::format("{}/{}.klog", dest_dir, id));
        !r) {
      return r;
    }
    // The table records whether it has a value log; a look at the file that fails (a stat meeting
    // an I/O error answers no) must not leave the values behind, to be deleted with the old copy.
    if (h->meta().vlog_bytes != 0 || file_ops.exists(vlog)) {
      if (auto r = copy_to_storage(file_ops, vlog, *tier->storage,
                                   fmt::format("{}/{}.vlog", dest_dir, id));
          !r) {
        return r;
      }
    }
    SstMeta m = h->meta();
    m.tier = std::string(target);
    moved.push_back(cf->handle_for(m));
  }
  cf->swap_bottom_tables(std::move(moved));
  // The move commits here. A failed write has poisoned the database; the old copies stay, and
  // whichever copy the MANIFEST on disk does not name is removed by the next open's sweep.
  if (auto r = db.persist_manifest(); !r) return r;
  for (const auto& h : old) {
    h->close();
    compaction::remove_table_files(db, *cf, h->meta());
  }
  return {};
}

}  // namespace kelvarin::tulmdb::parts
