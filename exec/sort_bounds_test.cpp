// A sort does all of its work inside one pull of its operator: it evaluates a key per row and
// compares the keys, and none of that makes a row that another check would see. A sort whose
// caller had gone ran to its end and, cut to no rows, answered as if nobody had left; its key
// values, copies beside the rows, were held outside the bound on bytes held.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "exec/ops.h"
#include "exec/testutil/held_bytes.h"
#include "exec/testutil/past_deadline.h"
#include "exec/testutil/pipeline_fixture.h"
#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::deadline_past_at_first_check;
using testing::I;
using testing::L;
using testing::X;

const std::string kDeadline =
    "unsupported in read execution: query exceeded its deadline of 1 ms (deadline)";
const std::string kGone = "unsupported in read execution: query stopped: its caller ended the call";

QueryLimits gone_caller() {
  QueryLimits l;
  l.caller_gone = [] { return true; };
  return l;
}

QueryLimits one_ms() {
  QueryLimits l;
  l.deadline = std::chrono::milliseconds(1);
  return l;
}

class SortBounds : public testing::PipelineFixture {};

// The rows handed to one sort, after the statement's caller has gone or past its deadline: the
// sort stops with the bound's error instead of sorting them.
TEST_F(SortBounds, OneSortStopsWhenTheCallerHasGoneOrPastTheDeadline) {
  std::vector<Row> rows;
  for (int64_t i = 0; i < 3000; ++i) {
    Row r;
    r.bind("i", I((i * 7919) % 3000));
    rows.push_back(std::move(r));
  }
  const std::vector<cypher::SortKey> keys = {{X("i % 7"), false}, {X("i"), true}};
  struct Case {
    const char* name;
    QueryLimits limits;
    bool wait;
    const std::string& error;
  };
  for (const Case& c : {Case{"gone caller", gone_caller(), false, kGone},
                        Case{"deadline", one_ms(), true, kDeadline}}) {
    QueryEnv env(c.limits);
    ctx().set_query_env(&env);
    if (c.wait) testing::wait_past_deadline(testing::exact_clock(), c.limits.deadline);
    auto sorted = sort_rows(rows, keys, ctx());
    ctx().set_query_env(nullptr);
    ASSERT_FALSE(sorted) << c.name;
    EXPECT_EQ(sorted.error().display(), c.error) << c.name;
  }
  // Under bounds it has not reached, the same sort gives the same rows as without bounds.
  QueryEnv env;
  ctx().set_query_env(&env);
  auto bounded = sort_rows(rows, keys, ctx());
  ctx().set_query_env(nullptr);
  auto free = sort_rows(rows, keys, ctx());
  ASSERT_TRUE(bounded && free);
  ASSERT_EQ(bounded->size(), rows.size());
  EXPECT_EQ(testing::texts(*bounded), testing::texts(*free));
  EXPECT_EQ(testing::text_of((*free)[0]), "2996");
  EXPECT_EQ(testing::text_of((*free)[1]), "2989");
}

// Statements whose work is one sort, stopped by a gone caller and by a 1 ms deadline: the full
// sort, the top k, a top k of none (no row reaches the result's own checks), and sorts of keys
// that take long to compare (lists alike in a hundred numbers before they differ).
TEST_F(SortBounds, SortingStatementsStop) {
  const std::string digits = "[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]";
  // Ten thousand rows.
  const std::string many = "UNWIND " + digits + " AS a UNWIND " + digits + " AS b UNWIND " +
                           digits + " AS c UNWIND " + digits +
                           " AS d WITH ((a * 10 + b) * 10 + c) * 10 + d AS i ";
  // A thousand rows, each keyed by a list whose first element, a hundred numbers, is alike in all.
  const std::string alike = "UNWIND " + digits + " AS a UNWIND " + digits + " AS b UNWIND " +
                            digits + " AS c WITH (a * 10 + b) * 10 + c AS i, [x IN " + digits +
                            " | [y IN " + digits + " | 0]] AS big ";
  struct Case {
    std::string query;
    bool long_work;  // checks the deadline again after its first check
  };
  const std::vector<Case> cases = {
      // Thirteen rows from a procedure that never asks, cut to none by the sort.
      {"CALL db.indexes() YIELD name WITH name ORDER BY name LIMIT 0 RETURN name", false},
      {"CALL db.indexes() YIELD name RETURN name ORDER BY name DESC", false},
      {many + "RETURN i ORDER BY i % 7, i DESC", true},
      {many + "RETURN i ORDER BY i % 7, i DESC LIMIT 3", true},
      {many + "WITH i ORDER BY i % 7 LIMIT 0 RETURN i", true},
      {alike + "WITH i ORDER BY [big, i % 7] LIMIT 0 RETURN i", true},
      {alike + "RETURN i ORDER BY [big, i % 7]", true},
  };
  for (const auto& [q, long_work] : cases) {
    auto free = read(q);
    ASSERT_TRUE(free) << q << ": " << free.error().display();
    EXPECT_EQ(error(q, gone_caller()), kGone) << q;
    if (long_work) {
      EXPECT_EQ(error(q, deadline_past_at_first_check()), kDeadline) << q;
    }
  }
}

// The key values of a sort count as bytes held: keys computed from small rows (a list of a
// thousand elements per row) are bounded as rows that carried them would be.
TEST_F(SortBounds, SortKeysAreBytesHeld) {
  const std::string& digits = testing::kTenDigits;
  const std::string rows = "UNWIND [1] AS x UNWIND " + digits + " AS y ";
  const std::string big = testing::thousand_of_y();
  // The bound holds four rows of y and such a list: ten keys are past it.
  QueryLimits small;
  small.max_bytes_held = 4 * testing::thousand_row_bytes();
  const std::string over = "unsupported in read execution: query exceeded the limit of " +
                           std::to_string(small.max_bytes_held) + " bytes held (max_bytes_held)";
  for (const std::string& tail : {
           "RETURN y ORDER BY " + big,
           "RETURN y ORDER BY " + big + " DESC LIMIT 5",
           "WITH y ORDER BY y, " + big + " RETURN y",
       }) {
    auto unbounded = read(rows + tail);
    ASSERT_TRUE(unbounded) << tail << ": " << unbounded.error().display();
    EXPECT_EQ(unbounded->rows.size(), tail.find("LIMIT") != std::string::npos ? 5u : 10u);
    EXPECT_EQ(error(rows + tail, small), over) << tail;
  }
  // Small keys of the same rows stay below it, and the bytes of one sort's keys are given back:
  // a second sort of the statement sorts again.
  for (const std::string& tail : {"RETURN y ORDER BY size(" + big + ")",
                                  std::string("WITH y ORDER BY y DESC RETURN y ORDER BY -y")}) {
    auto r = read(rows + tail, {}, {}, small);
    EXPECT_TRUE(r) << tail << ": " << r.error().display();
  }
}

// One long key is long work of its own, to evaluate (a copy of what it reads) and to compare: a
// sort of eight rows keyed by lists of a quarter of a million numbers, alike up to their last, or
// by strings of 16 MiB alike up to their last byte, evaluated eight such keys and made twenty-odd
// such comparisons after its first check, running tenths of a second past a deadline of 1 ms and
// answering as if it had been met. The rows come ready, so the keys are all the sort's work.
TEST_F(SortBounds, LongComparisonsStopAtTheDeadline) {
  auto long_list = [](int64_t last) {
    std::vector<RuntimeValue> items(250'000, I(7));
    items.back() = I(last);
    return RuntimeValue::list(std::move(items));
  };
  auto long_text = [](char last) {
    std::string s(size_t{16} << 20, 'a');
    s.back() = last;
    return RuntimeValue::scalar(types::Value(std::move(s)));
  };
  struct Case {
    const char* name;
    std::function<RuntimeValue(int)> key;
  };
  for (const Case& c :
       {Case{"lists", [&](int i) { return long_list((i * 5) % 8); }},
        Case{"strings", [&](int i) { return long_text(char('a' + (i * 5) % 8)); }}}) {
    std::vector<Row> rows;
    for (int i = 0; i < 8; ++i) {
      Row r;
      r.bind("k", c.key(i));
      rows.push_back(std::move(r));
    }
    const std::vector<cypher::SortKey> keys = {{X("k"), false}};
    QueryEnv env(deadline_past_at_first_check());
    ctx().set_query_env(&env);
    auto sorted = sort_rows(std::move(rows), keys, ctx());
    ctx().set_query_env(nullptr);
    ASSERT_FALSE(sorted) << c.name;
    EXPECT_EQ(sorted.error().display(), kDeadline) << c.name;
  }
}

// A top k of none keeps no row and sorts nothing: it stays within a bound of one row held over
// thousands of rows, as a LIMIT 0 does, and still reports what evaluating the keys reports.
TEST_F(SortBounds, TopKOfNoneHoldsNothing) {
  const std::string rows = "UNWIND " + testing::kTenDigits + " AS a UNWIND " + testing::kTenDigits +
                           " AS b UNWIND " + testing::kTenDigits +
                           " AS c WITH (a * 10 + b) * 10 + c AS i ";
  QueryLimits one_row;
  one_row.max_rows_held = 1;
  one_row.max_bytes_held = 64;
  for (const std::string& q : {rows + "RETURN i ORDER BY i % 7 LIMIT 0",
                               rows + "WITH i ORDER BY [x IN [1, 2, 3] | x * i] DESC LIMIT 0 "
                                      "RETURN i",
                               rows + "RETURN i ORDER BY i LIMIT $k"}) {
    auto r = read(q, {{"k", types::Value(int64_t{-2})}}, {}, one_row);
    ASSERT_TRUE(r) << q << ": " << r.error().display();
    EXPECT_TRUE(r->rows.empty()) << q;
  }
  EXPECT_EQ(error(rows + "RETURN i ORDER BY i / (i - 500) LIMIT 0"),
            error(rows + "RETURN i ORDER BY i / (i - 500)"));
}

// The sorts of a write script stop too, and nothing is written.
class SortBoundsInWrites : public testing::WriteFixture {};

TEST_F(SortBoundsInWrites, SortsStopAndNothingIsWritten) {
  const std::string& digits = testing::kTenDigits;
  const std::string big = testing::thousand_of_y();
  const std::string q = "UNWIND " + digits + " AS y WITH y ORDER BY " + big +
                        " DESC LIMIT 1 CREATE (n:Late {uuid: $u, y: y}) RETURN n.y";
  const types::ValueMap params = {{"u", types::Value(testing::US(1, 0x5A))}};
  WriteOptions gone;
  gone.limits = gone_caller();
  EXPECT_EQ(write_err(q, params, gone), kGone);
  WriteOptions small;
  Row one;
  one.bind("y", I(0));
  small.limits.max_bytes_held = 4 * row_bytes(one, 1000) + 4 * 1000 * kValueBytes;
  EXPECT_EQ(write_err(q, params, small),
            "unsupported in read execution: query exceeded the limit of " +
                std::to_string(small.limits.max_bytes_held) + " bytes held (max_bytes_held)");
  EXPECT_TRUE(rows("MATCH (n:Late) RETURN n").empty());
  // Without the bounds, the script writes the row the sort put first.
  write_ok(q, params);
  EXPECT_EQ(rows("MATCH (n:Late) RETURN n.y"), (std::vector<std::string>{"9"}));
}

}  // namespace
}  // namespace kelvarin::exec
