// Statements whose work happens between the operators' own deadline checks: comprehensions
// inside comprehensions, unwinds of literal lists that a filter drops, an unwind of an empty list.
// None reads storage and none makes a row at the root, so no scan, expansion or result row ever
// asked whether the deadline had passed or the caller had gone: a statement of some hundred bytes
// ran for minutes past its deadline, and on after its caller had cancelled it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/testutil/past_deadline.h"
#include "exec/testutil/pipeline_fixture.h"
#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

class DeadlineInsideRows : public testing::PipelineFixture {};

TEST_F(DeadlineInsideRows, LoopsThatMakeNoRowStopWhenTheCallerHasGone) {
  const std::string digits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  const std::vector<std::string> queries = {
      // A comprehension inside a comprehension, in a filter that keeps nothing.
      "UNWIND [1] AS x WITH " + digits +
          " AS l WHERE size([a IN l WHERE size([b IN l WHERE false]) > 0]) > 0 RETURN 1 AS one",
      // The same in the projection of a row a filter then drops.
      "UNWIND [1] AS x WITH [a IN " + digits + " | [b IN " + digits +
          " | b]] AS l WHERE size(l) < 0 RETURN l",
      // Unwinds of unwinds, every row dropped by the filter above them.
      "UNWIND " + digits + " AS a UNWIND " + digits + " AS b WITH a WHERE a < 0 RETURN a",
      // An unwind of an empty list for every row below it.
      "UNWIND " + digits + " AS a UNWIND " + digits + " AS b UNWIND [] AS c RETURN c",
      // Rows DISTINCT drops as repeats, then a filter.
      "UNWIND " + digits + " AS a UNWIND " + digits +
          " AS b WITH DISTINCT 1 AS one WHERE one < 0 RETURN one",
  };
  QueryLimits gone;
  gone.caller_gone = [] { return true; };
  for (const auto& q : queries) {
    // Each one runs to its (empty) end under no bounds...
    auto free = read(q);
    ASSERT_TRUE(free) << q << ": " << free.error().display();
    EXPECT_TRUE(free->rows.empty()) << q;
    // ...and stops once its caller has gone.
    auto stopped = read(q, {}, {}, gone);
    ASSERT_FALSE(stopped) << q;
    EXPECT_EQ(stopped.error().display(),
              "unsupported in read execution: query stopped: its caller ended the call")
        << q;
  }
}

// Past its deadline, the same kind of statement stops with the deadline's error. The deadline has
// passed by its second check, and a million comprehension elements check many times.
TEST_F(DeadlineInsideRows, ComprehensionsStopAtTheDeadline) {
  const std::string digits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  std::string inner = "false";
  for (const char* v : {"a", "b", "c", "d", "e", "f"}) {
    inner = std::string("size([") + v + " IN " + digits + " WHERE " + inner + "]) > 0";
  }
  const std::string q = "UNWIND [1] AS x WITH x WHERE " + inner + " RETURN x";
  auto r = read(q, {}, {}, testing::deadline_past_at_first_check());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(),
            "unsupported in read execution: query exceeded its deadline of 1 ms (deadline)");
}

// The read parts of a write script stop at their deadline too, while the script holds the
// shard's write gate, and nothing is written.
class DeadlineInsideWrites : public testing::WriteFixture {};

TEST_F(DeadlineInsideWrites, ComprehensionsStopAtTheDeadline) {
  const std::string digits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  std::string inner = "false";
  for (const char* v : {"a", "b", "c", "d", "e", "f"}) {
    inner = std::string("size([") + v + " IN " + digits + " WHERE " + inner + "]) > 0";
  }
  const std::string q = "UNWIND [1] AS x WITH x WHERE " + inner + " CREATE (n:Late) RETURN n";
  WriteOptions quick;
  quick.limits = testing::deadline_past_at_first_check();
  EXPECT_EQ(write_err(q, {}, quick),
            "unsupported in read execution: query exceeded its deadline of 1 ms (deadline)");
  EXPECT_TRUE(rows("MATCH (n:Late) RETURN n").empty());
}

}  // namespace
}  // namespace kelvarin::exec
