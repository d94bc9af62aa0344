// Expansions at one snapshot share the thread's kept adjacency iterator. One whose rows lie in a
// damaged block fails its statement, every time it is asked, and the next expansions of other
// nodes at that snapshot read their own rows whole: an iterator that met a read error is not
// lent again.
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

class DamagedHubRows : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    // The hub's adjacency rows alone in the oldest table of the family (they sort first), the
    // other nodes' in a newer one.
    for (uint8_t n : {10, 11, 12, 13, 14, 40, 50}) add_node(node(n, "n" + std::to_string(n)));
    for (uint8_t n : {11, 12, 13, 14}) add_edge(edge(n, 10, n, "h" + std::to_string(n)));
    close_and_open();
    add_edge(edge(41, 40, 11, "s11"));
    add_edge(edge(42, 40, 12, "s12"));
    add_edge(edge(51, 50, 13, "o13"));
    add_edge(edge(52, 50, 14, "o14"));
    close_and_open();
    damage_oldest_table(storage::Cf::g_out);
  }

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
};

TEST_F(DamagedHubRows, AFailedScanFailsItsStatementAndSpoilsNoLaterExpansion) {
  auto sorted = [&](std::string_view query) {
    Rows got = rows(query);
    std::sort(got.begin(), got.end());
    return got;
  };
  // Statements one after another at one snapshot (nothing is written between them): the first
  // keeps the thread's iterator, the hub's expansion meets the damaged block with it, and the
  // expansions after it are of nodes no answer is kept for yet, so each scans its rows again.
  EXPECT_EQ(sorted("MATCH (a:Entity {name: 'n40'})-[r]->(b) RETURN r.fact"),
            (Rows{"'s11'", "'s12'"}));
  const std::string hub = error("MATCH (a:Entity {name: 'n10'})-[r]->(b) RETURN r.fact");
  EXPECT_NE(hub, "");
  EXPECT_EQ(sorted("MATCH (a:Entity {name: 'n50'})-[r]->(b) RETURN r.fact"),
            (Rows{"'o13'", "'o14'"}));
  // Asked again, by a count too, the hub fails as it did: a failed list is not kept as a short
  // one.
  EXPECT_EQ(error("MATCH (a:Entity {name: 'n10'})-[r]->(b) RETURN r.fact"), hub);
  EXPECT_NE(error("MATCH (a:Entity {name: 'n10'})-[]->(b) RETURN count(b)"), "");
  // Incoming rows are another family's, whole.
  EXPECT_EQ(sorted("MATCH (b:Entity {name: 'n13'})<-[r]-(a) RETURN r.fact"),
            (Rows{"'h13'", "'o13'"}));
}

}  // namespace
}  // namespace kelvarin::exec
