// The bounds of a write script: its deadline and its caller stop the evaluator's loops inside
// the write clauses (a SET's value, a CREATE's properties, a MERGE's keys, a DELETE's
// expressions) and the rows the write steps go through, as they stop a read's; and its read parts
// hold rows bounded by their bytes as a read's result is. Past a bound the script has written
// nothing: no batch is proposed.
//
// Before, only the scans of a write's read parts asked the deadline, each read part counted it
// from its own start, and nothing asked the caller: a write of a hundred bytes given one
// millisecond ran for seconds while it held the shard's write gate, and a few rows of large
// built values passed where a read of the same rows was refused.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "exec/testutil/held_bytes.h"
#include "exec/testutil/past_deadline.h"
#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using Rows = std::vector<std::string>;

constexpr std::string_view kDigits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";

// An expression that is 0 after 10^depth comprehension elements (and about as many more in the
// outer levels), none of which makes a row or reads storage.
std::string busy_zero(int depth) {
  std::string inner = "false";
  for (int i = 0; i < depth; ++i) {
    inner = fmt::format("size([v{} IN {} WHERE {}]) > 0", i, kDigits, inner);
  }
  return fmt::format("size([w IN [1] WHERE {}])", inner);
}

const std::string kDeadline =
    "unsupported in read execution: query exceeded its deadline of 1 ms (deadline)";
const std::string kGone = "unsupported in read execution: query stopped: its caller ended the call";

class WriteBounds : public testing::WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    write_ok("CREATE (:H {uuid: $u1, k: 1}), (:Gone {uuid: $u2, k: 1}), (:Gone {uuid: $u3, k: 2})",
             fresh());
  }

  // Uuids no script has used yet: u1, u2, u3 and the list us of a hundred.
  types::ValueMap fresh() {
    ++uses_;
    types::ValueMap p;
    types::ValueList us;
    for (uint8_t i = 0; i < 100; ++i) us.push_back(types::Value(testing::US(i, uses_)));
    p["us"] = types::Value(std::move(us));
    for (uint8_t i = 1; i <= 3; ++i) {
      p["u" + std::to_string(i)] = types::Value(testing::US(100 + i, uses_));
    }
    return p;
  }

  // What the store holds of every label the shapes touch.
  std::string state() {
    return testing::outcome_text(
        read("MATCH (n) WHERE n:H OR n:Gone OR n:Late RETURN labels(n) AS l, n.k AS k, n.p AS p, "
             "n.s AS s, n.uuid AS u ORDER BY l, k, p, s, u"));
  }

  uint8_t uses_ = 0;
};

// Each shape does its busy work in a different place of a write. With little work it writes;
// with a million elements under a deadline of 1 ms, or with its caller gone, it stops with the
// bound's error, proposes no batch and leaves the store as it was.
TEST_F(WriteBounds, EveryPlaceOfAWriteStopsAtTheDeadlineAndForAGoneCaller) {
  const std::vector<std::string> shapes = {
      // A SET's value.
      "MATCH (h:H) SET h.p = {}",
      // A CREATE's properties.
      "CREATE (n:Late {{uuid: $u1, p: {}}})",
      // A MERGE's keys.
      "MERGE (n:Late {{uuid: $u1, p: {}}})",
      // A DELETE's expression.
      "MATCH (g:Gone) WITH g ORDER BY g.k LIMIT 1 DELETE [x IN [g] WHERE {} = 0][0]",
      // A WITH after a write.
      "CREATE (n:Late {{uuid: $u1}}) WITH n, {} AS s SET n.s = s",
      // A filter after a write.
      "CREATE (n:Late {{uuid: $u1}}) WITH n WHERE {} = 0 SET n.s = 1",
      // An UNWIND after a write.
      "CREATE (n:Late {{uuid: $u1}}) WITH n UNWIND [{}] AS s SET n.s = s",
      // The read part before a write.
      "UNWIND [1] AS x WITH x WHERE {} = 0 CREATE (n:Late {{uuid: $u1}})",
      // The first chunk of a chunked subquery.
      "UNWIND [$u1, $u2] AS u CALL (u) {{ CREATE (n:Late {{uuid: u, p: {}}}) }} IN TRANSACTIONS "
      "OF 1 ROWS",
      // A later statement, once an earlier one has staged its write.
      "CREATE (n:Late {{uuid: $u1}}); MATCH (h:H) SET h.s = {}",
  };
  for (const auto& shape : shapes) {
    SCOPED_TRACE(shape);
    const std::string before = state();
    const size_t batches_before = batches().size();
    const std::string busy = fmt::format(fmt::runtime(shape), busy_zero(6));

    WriteOptions quick;
    quick.limits = testing::deadline_past_at_first_check();
    EXPECT_EQ(write_err(busy, fresh(), quick), kDeadline);

    WriteOptions gone;
    gone.limits.caller_gone = [] { return true; };
    EXPECT_EQ(write_err(busy, fresh(), gone), kGone);

    EXPECT_EQ(batches().size(), batches_before);
    EXPECT_EQ(state(), before);

    // The same shape with a hundred elements writes under no bounds.
    write_ok(fmt::format(fmt::runtime(shape), busy_zero(2)), fresh());
    EXPECT_GT(batches().size(), batches_before);
    EXPECT_NE(state(), before);
  }
}

// Once a batch of the script is applied, neither its deadline nor its caller stops it: the
// chunk before is committed, and the rest is written too rather than left unapplied.
TEST_F(WriteBounds, AScriptWithABatchAppliedRunsToItsEnd) {
  const std::string script =
      "UNWIND [$u1] AS u CALL (u) { CREATE (n:Late {uuid: u}) } IN TRANSACTIONS OF 1 ROWS; "
      "MATCH (h:H) SET h.p = " +
      busy_zero(6);
  WriteOptions quick;
  quick.limits = testing::deadline_past_at_first_check();
  WriteOptions gone;
  gone.limits.caller_gone = [] { return true; };
  for (const auto& options : {quick, gone}) {
    const size_t batches_before = batches().size();
    auto r = write(script, fresh(), "", options);
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(r->batches_applied, 2u);
    EXPECT_EQ(batches().size(), batches_before + 2);
  }
  auto h = read("MATCH (h:H) RETURN h.p AS p");
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(testing::texts(h->rows), (Rows{"0"}));
}

// The script's deadline counts from its start, not from each read part's: a hundred read parts,
// one after each row's write and each far below the deadline, add up past it. The script's
// first check waits until the deadline has passed, so that the read parts after it stop at it
// however fast the machine runs them.
TEST_F(WriteBounds, TheDeadlineCountsFromTheScriptsStart) {
  const std::string digits(kDigits);
  const std::string script =
      "UNWIND " + digits + " AS a UNWIND " + digits +
      " AS b CREATE (:Tmp {uuid: $us[a * 10 + b]}) WITH a, b MATCH (h:H) WHERE " + busy_zero(3) +
      " = 0 SET h.p = a * 10 + b";
  const size_t batches_before = batches().size();
  WriteOptions quick;
  quick.limits = testing::deadline_past_at_first_check();
  EXPECT_EQ(write_err(script, fresh(), quick), kDeadline);
  EXPECT_EQ(batches().size(), batches_before);
  write_ok(script, fresh());
  auto h = read("MATCH (h:H) RETURN h.p AS p");
  ASSERT_TRUE(h) << h.error().display();
  EXPECT_EQ(testing::texts(h->rows), (Rows{"99"}));
}

// The read part of a write holds its rows under the bound on bytes held, with a read's error:
// ten rows that each carry a list of a thousand elements pass a bound of four such rows neither
// in a read nor before a write. Nothing is proposed. Rows a WITH narrows to small columns pass.
TEST_F(WriteBounds, ReadPartsHoldRowsBoundedByTheirBytes) {
  const std::string rows = "UNWIND [1] AS x UNWIND " + testing::kTenDigits + " AS y WITH y, " +
                           testing::thousand_of_y() + " AS big ";
  WriteOptions small;
  small.limits.max_bytes_held = 4 * testing::thousand_row_bytes();
  const std::string over = "unsupported in read execution: query exceeded the limit of " +
                           std::to_string(small.limits.max_bytes_held) +
                           " bytes held (max_bytes_held)";
  // The read of the same rows.
  auto refused = read(rows + "RETURN y, big", {}, {}, small.limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), over);

  for (const std::string tail : {
           "CREATE (n:Late {uuid: $us[y], p: y})",
           "MATCH (h:H) SET h.p = size(big) + y",
           "UNWIND [big] AS b CREATE (n:Late {uuid: $us[y], p: size(b)})",
           "MERGE (n:Late {uuid: $us[y], p: y})",
           // A statement of the script that only reads.
           "RETURN y, big",
       }) {
    SCOPED_TRACE(tail);
    const std::string before = state();
    const size_t batches_before = batches().size();
    EXPECT_EQ(write_err("CREATE (:Late {uuid: $u1}); " + rows + tail, fresh(), small), over);
    EXPECT_EQ(batches().size(), batches_before);
    EXPECT_EQ(state(), before);
    write_ok("CREATE (:Late {uuid: $u1}); " + rows + tail, fresh());
    EXPECT_NE(state(), before);
  }
  // Rows without the large value stay below the bound.
  write_ok(rows + "WITH y CREATE (n:Late {uuid: $us[y], s: y})", fresh(), "", small);
  auto ok = write(rows + "WITH y RETURN y", fresh(), "", small);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->rows.size(), 10u);
}

// The rows the write steps hold between clauses are bounded by their bytes as a read's are: ten
// rows that each carry a list of a thousand elements, built after a write, pass a bound of four
// such rows neither in a read holding them nor between the steps of a write, wherever the write
// holds them; nothing is proposed. Narrowed to small columns they pass.
TEST_F(WriteBounds, RowsBetweenWriteStepsHeldBoundedByTheirBytes) {
  const std::string rows = "UNWIND " + testing::kTenDigits + " AS y MATCH (h:H) ";
  const std::string big = "WITH y, " + testing::thousand_of_y() + " AS big ";
  WriteOptions small;
  small.limits.max_bytes_held = 4 * testing::thousand_row_bytes();
  const std::string over = "unsupported in read execution: query exceeded the limit of " +
                           std::to_string(small.limits.max_bytes_held) +
                           " bytes held (max_bytes_held)";
  auto refused = read(rows + big + "RETURN y, big", {}, {}, small.limits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), over);

  for (const std::string& tail : {
           "SET h.p = y, h.s = $u1 " + big + "RETURN y, big",
           "SET h.p = y, h.s = $u1 " + big + "WHERE y >= 0 RETURN y, big",
           "SET h.p = y, h.s = $u1 " + big + "UNWIND [1] AS z RETURN y, big",
           "SET h.p = y, h.s = $u1 " + big + "CREATE (n:Late {uuid: $us[y]})",
       }) {
    SCOPED_TRACE(tail);
    const std::string before = state();
    const size_t batches_before = batches().size();
    EXPECT_EQ(write_err(rows + tail, fresh(), small), over);
    EXPECT_EQ(batches().size(), batches_before);
    EXPECT_EQ(state(), before);
    write_ok(rows + tail, fresh());
    EXPECT_NE(state(), before);
  }
  auto ok = write(rows + "SET h.p = y + 1 WITH y, [y] AS small RETURN y, small", fresh(), "",
                  small);
  ASSERT_TRUE(ok) << ok.error().display();
  EXPECT_EQ(ok->rows.size(), 10u);
}

// An UNWIND feeding the last write of a statement lends its source row to the write, as a read
// lends it to its final projection: the rows of a thousand elements unwound beside their list
// pass a bound far below what a row per element holding the list takes, in a read and in a
// write alike. Rows a later clause reads are held, and bounded.
TEST_F(WriteBounds, AnUnwindLendsItsRowToTheLastWrite) {
  types::ValueList thousand;
  for (int64_t i = 0; i < 1000; ++i) thousand.emplace_back(i);
  auto params = [&] {
    auto p = fresh();
    p["l"] = types::Value(thousand);
    return p;
  };
  WriteOptions small;
  small.limits.max_bytes_held = 4 * testing::thousand_row_bytes();
  const std::string head = "MATCH (h:H) WITH h, $l AS l UNWIND l AS v ";
  auto read_all = read(head + "RETURN v", params(), {}, small.limits);
  ASSERT_TRUE(read_all) << read_all.error().display();
  EXPECT_EQ(read_all->rows.size(), 1000u);

  auto set = write(head + "SET h.p = v, h.s = size(l)", params(), "", small);
  ASSERT_TRUE(set) << set.error().display();
  EXPECT_EQ(set->summaries.back().rows_affected, 1000u);
  EXPECT_EQ(testing::outcome_text(read("MATCH (h:H) RETURN h.p AS p, h.s AS s")),
            "999 1000\n");

  const std::string over = "unsupported in read execution: query exceeded the limit of " +
                           std::to_string(small.limits.max_bytes_held) +
                           " bytes held (max_bytes_held)";
  EXPECT_EQ(write_err(head + "SET h.p = v RETURN v", params(), small), over);
}

// A write after an UNWIND sees the names the WITH before it kept, and no other: a CREATE naming
// one the WITH dropped makes a new node, whether the UNWIND lends its row to that last write or
// a later RETURN reads the rows.
TEST_F(WriteBounds, AWriteAfterAnUnwindSeesOnlyTheNamesItsWithKept) {
  const std::string write_text =
      "MATCH (a:Gone {k: 1}), (h:H) WITH h, [0, 1] AS l UNWIND l AS v "
      "CREATE (a:Late {uuid: $us[v], k: v})-[:R {uuid: $us[v + 10]}]->(h)";
  for (const std::string tail : {"", " RETURN v"}) {
    SCOPED_TRACE(tail);
    auto w = write(write_text + tail, fresh());
    ASSERT_TRUE(w) << w.error().display();
  }
  EXPECT_EQ(testing::outcome_text(read("MATCH (n)-[:R]->(:H) RETURN labels(n) AS l, n.k AS k "
                                       "ORDER BY k")),
            "['Late'] 0\n['Late'] 0\n['Late'] 1\n['Late'] 1\n");
}

}  // namespace
}  // namespace kelvarin::exec
