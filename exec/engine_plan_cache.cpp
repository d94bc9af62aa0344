#include "exec/engine_plan_cache.h"

namespace kelvarin::exec {

std::string EnginePlanCache::key(std::string_view script, bool use_hnsw) {
  std::string k;
  k.reserve(script.size() + 1);
  k.push_back(use_hnsw ? '1' : '0');
  k.append(script);
  return k;
}

std::shared_ptr<const EnginePlanCache::Entry> EnginePlanCache::find(std::string_view script,
                                                                    bool use_hnsw) const {
  if (script.size() > kMaxScriptBytes) return nullptr;
  const std::string k = key(script, use_hnsw);
  std::lock_guard lock(mu_);
  auto it = entries_.find(k);
  return it == entries_.end() ? nullptr : it->second;
}

void EnginePlanCache::insert(std::string_view script, bool use_hnsw,
                             std::shared_ptr<const Entry> entry) {
  if (script.size() > kMaxScriptBytes) return;
  std::string k = key(script, use_hnsw);
  std::lock_guard lock(mu_);
  if (entries_.size() >= kMaxEntries) entries_.clear();
  entries_.insert_or_assign(std::move(k), std::move(entry));
}

size_t EnginePlanCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

}  // namespace kelvarin::exec
