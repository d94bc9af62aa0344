// Cypher writes whose effects batch is longer than one raft log entry may carry, through an engine
// over a real single-voter group. The group's command bound is set low so that the batches stay
// small; the default bound is what the log store can read back. A batch over it must be refused
// before it takes a log entry, leave nothing applied and the group answering, and leave a log
// that opens again.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "exec/row.h"
#include "exec/testutil/engine_dir.h"
#include "raft/embedded.h"
#include "storage/budget.h"
#include "storage/store.h"

namespace kelvarin::exec {
namespace {

// Every command the group takes is at most this long; a node of `kBig` bytes with its uuid is
// about 2 KiB encoded, so three of them fit and five do not.
constexpr size_t kCommandBound = 8 * 1024;
constexpr size_t kBig = 2000;
constexpr size_t kSmall = 10;

// One row per size, each a distinct uuid and a value of that many bytes.
types::ValueMap rows_of(int& next, const std::vector<size_t>& sizes) {
  types::ValueList rows;
  for (size_t size : sizes) {
    types::ValueMap row;
    row.emplace("u", types::Value(fmt::format("0b5e55ed-0000-4000-8000-{:012d}", next++)));
    row.emplace("v", types::Value(std::string(size, 'v')));
    rows.emplace_back(std::move(row));
  }
  types::ValueMap params;
  params.emplace("rows", types::Value(std::move(rows)));
  return params;
}

std::vector<size_t> sizes(size_t n, size_t each) { return std::vector<size_t>(n, each); }

std::vector<size_t> then(std::vector<size_t> a, const std::vector<size_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class OversizedWrite : public ::testing::Test {
 protected:
  void SetUp() override { open(kCommandBound); }

  // The engine over the store and group under the directory, the group's command bound `bound`.
  void open(size_t bound) {
    engine_.reset();
    node_.reset();
    store_.reset();
    ::testing::internal::CaptureStderr();
    auto store = storage::Store::open(root_.sub("data"), storage::memory_budget::global());
    ASSERT_TRUE(store) << store.error().display();
    store_ = *store;
    raft::EmbeddedOptions options;
    options.spawn.max_command_bytes = bound;
    auto node = raft::EmbeddedRaftNode::open_single_voter(store_, root_.sub("raft"), 0, options);
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(node) << node.error().display();
    node_ = std::move(*node);
    engine_ = Engine::with_applier(store_, 0, node_->effects_applier());
  }

  int64_t count() {
    auto r = engine_->execute("MATCH (n:L) RETURN count(n) AS c", {});
    EXPECT_TRUE(r) << r.error().display();
    if (!r || r->rows.size() != 1) return -1;
    const int64_t* c = r->rows[0].bindings().front().second.if_int();
    return c != nullptr ? *c : -1;
  }

  common::TempDir root_{"oversized-write"};
  std::shared_ptr<storage::Store> store_;
  std::unique_ptr<raft::EmbeddedRaftNode> node_;
  std::shared_ptr<Engine> engine_;
};

TEST_F(OversizedWrite, IsRefusedBeforeItTakesALogEntryAndTheLogReopens) {
  const std::string too_long = "is longer than the 8192 bytes one raft log entry may carry";
  const std::string one_batch = "UNWIND $rows AS r CREATE (:L {uuid: r.u, v: r.v})";
  const std::string chunked =
      "UNWIND $rows AS r CALL (r) { CREATE (:L {uuid: r.u, v: r.v}) } IN TRANSACTIONS OF ";
  struct Case {
    const char* name;
    std::string script;
    std::vector<size_t> rows;
    bool refused;
    // Nodes of the case in the store afterwards: chunks committed before a refused one stay.
    int64_t stored;
  };
  const Case cases[] = {
      {"one batch that fits", one_batch, sizes(3, kBig), false, 3},
      {"one batch over the bound", one_batch, sizes(5, kBig), true, 0},
      {"chunks that fit", chunked + "2 ROWS", sizes(5, kBig), false, 5},
      {"a first chunk over the bound", chunked + "5 ROWS", sizes(6, kBig), true, 0},
      {"a later chunk over the bound", chunked + "5 ROWS", then(sizes(5, kSmall), sizes(5, kBig)),
       true, 5},
  };
  int next = 0;
  int64_t total = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const uint64_t applied_before = node_->applied_sync();
    auto r = engine_->execute(c.script, rows_of(next, c.rows));
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_NE(r.error().display().find(too_long), std::string::npos) << r.error().display();
      // The refused batch took no entry: only the chunks before it moved the log.
      EXPECT_EQ(node_->applied_sync(), applied_before + (c.stored > 0 ? 1 : 0));
    } else {
      ASSERT_TRUE(r) << r.error().display();
    }
    total += c.stored;
    EXPECT_EQ(count(), total);
  }

  // The group still takes writes.
  ASSERT_TRUE(engine_->execute(one_batch, rows_of(next, sizes(1, kBig)))) << "after the refusals";
  ++total;
  EXPECT_EQ(count(), total);

  // The store and its log open again, with the node's own bound, and hold exactly what was
  // applied.
  engine_.reset();
  node_.reset();
  store_.reset();
  auto reopened = testing::open_quietly(root_.path());
  ASSERT_NE(reopened, nullptr);
  engine_ = reopened;
  EXPECT_EQ(count(), total);
  EXPECT_TRUE(engine_->execute(one_batch, rows_of(next, sizes(5, kBig))))
      << "the node's own bound is far above";
  EXPECT_EQ(count(), total + 5);
}

}  // namespace
}  // namespace kelvarin::exec
