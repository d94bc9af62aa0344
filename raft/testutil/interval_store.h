// A shard store for power-loss tests: the layout and sync mode the node uses (its log synced on
// an interval, in stripes), over a file seam that can cut the power.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "storage/store.h"
#include "tulmdb/config.h"
#include "tulmdb/storage.h"

namespace kelvarin::raft::testutil {

// Opens the store at `dir` over `ops`; `sync_interval`, when given, replaces the log's interval
// (an hour leaves every sync to the test). Null, with a test failure, when it does not open.
std::shared_ptr<storage::Store> open_interval_store(
    const std::string& dir, std::shared_ptr<tulmdb::FileOps> ops,
    std::optional<tulmdb::Duration> sync_interval = std::nullopt);

// The same store with engine options of the caller's own: `family` changes the data families'
// configurations (they take effect where a family is created), `options` the database's (they
// take effect at every open).
std::shared_ptr<storage::Store> open_shaped_store(
    const std::string& dir, std::shared_ptr<tulmdb::FileOps> ops,
    const std::function<void(tulmdb::ColumnFamilyConfig&)>& family,
    const std::function<void(tulmdb::Options&)>& options);

}  // namespace kelvarin::raft::testutil
