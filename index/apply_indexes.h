// The index upkeep the apply body calls through `graph::apply::IndexMaintenance`: BM25 postings
// with one tokenizer per batch, and the range-index entries of record versions.
#pragma once

#include <memory>

#include "graph/apply/index_hooks.h"

namespace kelvarin::index {

class ApplyIndexes final : public graph::apply::IndexMaintenance {
 public:
  std::unique_ptr<graph::apply::BatchIndexes> begin_batch() const override;
};

}  // namespace kelvarin::index
