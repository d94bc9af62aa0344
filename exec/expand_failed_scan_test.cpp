// Expansions at one snapshot share the thread's kept iterators over the adjacency and incidence
// families. An expansion whose rows lie in a damaged block fails its statement, every time it is
// asked, and expansions of other nodes read their own rows whole, as scans of their rows alone
// do: whether the damaged rows sort before or after theirs, and after the iterator that met the
// error (which is not lent again).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::PipelineFixture;
using Rows = std::vector<std::string>;

class DamagedTables : public PipelineFixture {
 protected:
  // The store's memtables go to table files, one more per family written since the last time.
  void close_and_open() {
    ctx_.reset();
    txn_.reset();
    open();
    reset_ctx();
  }

  // Overwrites bytes inside the first data block of the family's oldest table file (data blocks
  // come first in a table file), then reopens: reads of that block fail, the rest of the family
  // reads as before.
  void damage_oldest_table(storage::Cf cf) {
    ctx_.reset();
    txn_.reset();
    store_.reset();
    const std::string dir =
        dir_.sub("data") + "/cf-" + std::string(storage::kDataFamilies[storage::cf_index(cf)].name);
    std::vector<std::filesystem::path> tables;
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      if (e.path().extension() == ".klog") tables.push_back(e.path());
    }
    ASSERT_GE(tables.size(), 2u) << "the rows were not left in two tables of " << dir;
    std::sort(tables.begin(), tables.end());
    std::fstream f(tables.front(), std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(8);
    f.write("\xde\xad\xbe\xef\xde\xad\xbe\xef", 8);
    f.close();
    open();
    reset_ctx();
  }

  std::vector<std::string> sorted(std::string_view query) {
    Rows got = rows(query);
    std::sort(got.begin(), got.end());
    return got;
  }
};

// A hub's adjacency rows alone in the oldest table of the family, two other nodes' in a newer
// one. The parameter is the hub's id: its rows sort before the others' (10) or after them (60).
class DamagedHubRows : public DamagedTables, public ::testing::WithParamInterface<uint8_t> {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    const uint8_t hub = GetParam();
    for (uint8_t n :
         {hub, uint8_t{11}, uint8_t{12}, uint8_t{13}, uint8_t{14}, uint8_t{40}, uint8_t{50}}) {
      add_node(node(n, "n" + std::to_string(n)));
    }
    for (uint8_t n : {11, 12, 13, 14}) add_edge(edge(n, hub, n, "h" + std::to_string(n)));
    close_and_open();
    add_edge(edge(41, 40, 11, "s11"));
    add_edge(edge(42, 40, 12, "s12"));
    add_edge(edge(51, 50, 13, "o13"));
    add_edge(edge(52, 50, 14, "o14"));
    close_and_open();
    damage_oldest_table(storage::Cf::g_out);
  }
};

TEST_P(DamagedHubRows, AFailedScanFailsItsStatementAndSpoilsNoOtherExpansion) {
  // Statements one after another at one snapshot (nothing is written between them): the first
  // keeps the thread's iterator, the hub's expansion meets the damaged block, and the
  // expansions after it are of nodes no answer is kept for yet, so each scans its rows again.
  EXPECT_EQ(sorted("MATCH (a:Entity {name: 'n40'})-[r]->(b) RETURN r.fact"),
            (Rows{"'s11'", "'s12'"}));
  const std::string match_hub = "MATCH (a:Entity {name: 'n" + std::to_string(GetParam()) + "'})";
  const std::string hub = error(match_hub + "-[r]->(b) RETURN r.fact");
  EXPECT_NE(hub, "");
  EXPECT_EQ(sorted("MATCH (a:Entity {name: 'n50'})-[r]->(b) RETURN r.fact"),
            (Rows{"'o13'", "'o14'"}));
  // Asked again, by a count too, the hub fails as it did: a failed list is not kept as a short
  // one.
  EXPECT_EQ(error(match_hub + "-[r]->(b) RETURN r.fact"), hub);
  EXPECT_NE(error(match_hub + "-[]->(b) RETURN count(b)"), "");
  // Incoming rows are another family's, whole.
  EXPECT_EQ(sorted("MATCH (b:Entity {name: 'n13'})<-[r]-(a) RETURN r.fact"),
            (Rows{"'h13'", "'o13'"}));
}

INSTANTIATE_TEST_SUITE_P(, DamagedHubRows, ::testing::Values(uint8_t{10}, uint8_t{60}),
                         [](const ::testing::TestParamInfo<uint8_t>& p) {
                           return p.param < 40 ? std::string("SortingFirst")
                                               : std::string("SortingLast");
                         });

// A node with more adjacency rows than its checks read its endpoint rows for one at a time (they
// are scanned instead), and the oldest table of the incidence family, damaged, holding only a
// row of another edge, which sorts after every row of the node's.
class DamagedOtherIncidenceRow : public DamagedTables {
 protected:
  static constexpr uint8_t kRows = 14;

  void SetUp() override {
    PipelineFixture::SetUp();
    put(storage::Cf::g_edge_incidence,
        storage::keys::edge_history_key(kShard, testing::U(0xF0, 0xEE)), "x");
    close_and_open();
    add_node(node(40, "n40"));
    for (uint8_t n = 11; n < 11 + kRows; ++n) {
      add_node(node(n, "n" + std::to_string(n)));
      add_edge(edge(n + 100, 40, n, "s" + std::to_string(n)));
    }
    close_and_open();
    damage_oldest_table(storage::Cf::g_edge_incidence);
  }
};

TEST_F(DamagedOtherIncidenceRow, ExpansionsReadTheirOwnRowsWhole) {
  for (int round = 0; round < 2; ++round) {
    EXPECT_EQ(rows("MATCH (a:Entity {name: 'n40'})-[]->(b) RETURN count(b)"),
              (Rows{std::to_string(kRows)}))
        << round;
    EXPECT_EQ(sorted("MATCH (b:Entity {name: 'n12'})<-[r]-(a) RETURN r.fact"), (Rows{"'s12'"}))
        << round;
  }
}

}  // namespace
}  // namespace kelvarin::exec
