// `EnginePlanCache`: the lowered plans of scripts an engine ran, by script text, so a script
// sent again (the usual case: the text is fixed and only its parameters change) skips parsing
// and lowering.
//
// Lowering reads nothing but the text: names of labels, types and properties stay names in the
// plan and are resolved against the shard's schema when the plan runs, so a schema change never
// makes a kept plan wrong. A read plan is kept with its vector-window rewrite applied, under the
// rewrite's flag. Scripts that fail to parse or lower are not kept. The cache is bounded: once
// it holds `kMaxEntries` scripts it starts over.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cypher/plan.h"

namespace kelvarin::exec {

class EnginePlanCache {
 public:
  struct Entry {
    std::vector<cypher::LogicalPlan> plans;
    bool writes = false;
    // A read script's result columns per plan, rendered once with the plan.
    std::vector<std::optional<std::vector<std::string>>> columns;
    // A write script's `bound_records_unread` per plan, worked out once with the plan.
    std::vector<bool> bound_records_unread;
  };

  static constexpr size_t kMaxEntries = 512;
  // Longer scripts are planned every time: they are rarely sent twice.
  static constexpr size_t kMaxScriptBytes = 16 * 1024;

  std::shared_ptr<const Entry> find(std::string_view script, bool use_hnsw) const;
  void insert(std::string_view script, bool use_hnsw, std::shared_ptr<const Entry> entry);
  size_t size() const;

 private:
  // Looks scripts up by view, so a lookup copies no text.
  struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  using Map =
      std::unordered_map<std::string, std::shared_ptr<const Entry>, TextHash, std::equal_to<>>;

  mutable std::mutex mu_;
  Map entries_[2];  // by the vector-window flag: [0] off, [1] on
};

}  // namespace kelvarin::exec
