/*
 * Keeps plans in two maps, one per flag value, behind one mutex; a found entry is shared with the
 * caller, so it outlives a later clear.
 */
#include "exec/engine_plan_cache.h"

namespace kelvarin::exec {

std::shared_ptr<const EnginePlanCache::Entry> EnginePlanCache::find(std::string_view script,
                                                                    bool use_hnsw) const {
  if (script.size() > kMaxScriptBytes) return nullptr;
  std::lock_guard lock(mu_);
  const Map& m = entries_[use_hnsw ? 1 : 0];
  auto it = m.find(script);
  return it == m.end() ? nullptr : it->second;
}

void EnginePlanCache::insert(std::string_view script, bool use_hnsw,
                             std::shared_ptr<const Entry> entry) {
  if (script.size() > kMaxScriptBytes) return;
  // The text is copied before locking, which keeps that allocation outside the critical section.
  std::string k(script);
  std::lock_guard lock(mu_);
  // Both maps count together: 300 and 212 entries reach 512 and empty both, even when this key is
  // already present.
  if (entries_[0].size() + entries_[1].size() >= kMaxEntries) {
    entries_[0].clear();
    entries_[1].clear();
  }
  entries_[use_hnsw ? 1 : 0].insert_or_assign(std::move(k), std::move(entry));
}

size_t EnginePlanCache::size() const {
  std::lock_guard lock(mu_);
  return entries_[0].size() + entries_[1].size();
}

}  // namespace kelvarin::exec
