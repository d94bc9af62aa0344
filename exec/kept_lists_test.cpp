// Lists and maps that stay the same for every row of a statement: a literal made of constants is
// evaluated once and lent to each row, and `IN` over such a literal or over a list parameter
// hashes the list once and looks each row's value up. Both must answer exactly as building the
// value and scanning the list per row would: numbers by their exact values across kinds, NaN
// equal to nothing, null elements making a miss unknown, lists and maps compared as equality
// compares them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exec/ops.h"
#include "exec/testutil/pipeline_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::X;

class KeptLists : public testing::PipelineFixture {};

// Every needle against lists long enough to be hashed, with and without a null element: the
// answer of `IN` over the literal and over the same list as a parameter, evaluated plainly and
// under a statement's bounds, is the plain scan's (`membership`).
TEST_F(KeptLists, HashedMembershipAnswersAsTheScan) {
  const std::string elements =
      "1, 2.5, -0.0, 1e300, 0.0 / 0.0, 9007199254740992.0, 'x', '', true, [1], [1.0, 2], "
      "{a: 1}, {a: [1]}, 9223372036854775807, -9223372036854775807 - 1, 1.0 / 0.0, 3, 4";
  const std::vector<std::string> hays = {"[" + elements + "]", "[" + elements + ", null]"};
  const std::vector<std::string> needles = {
      "1",        "1.0",      "2.5",   "2",          "0",          "0.0",        "-0.0",
      "1e300",    "0.0 / 0.0", "1.0 / 0.0", "-1.0 / 0.0", "9007199254740992", "9007199254740993",
      "'x'",      "'X'",      "''",    "true",       "false",      "[1]",        "[1.0]",
      "[1, 2.0]", "[1, null]", "[]",   "{a: 1}",     "{a: 1.0}",   "{a: [1]}",   "null",
      "9223372036854775807",  "9223372036854775807.0", "-9223372036854775807 - 1",
      "-9223372036854775808.0", "4.0", "5", "'1'",
  };
  for (const std::string& hay_text : hays) {
    auto hay = ev(X(hay_text));
    ASSERT_TRUE(hay) << hay.error().display();
    ASSERT_GE(hay->if_list()->items.size(), kHashedMembers);
    auto as_param = hay->to_value();
    ASSERT_TRUE(as_param);
    types::ValueMap params;
    params["hay"] = *as_param;
    for (const bool bounded : {false, true}) {
      reset_ctx(AclScope::non_pack(), params);
      QueryEnv env;
      if (bounded) ctx().set_query_env(&env);
      for (const std::string& needle_text : needles) {
        auto needle = ev(X(needle_text));
        ASSERT_TRUE(needle) << needle_text;
        auto want = membership(*needle, *hay);
        ASSERT_TRUE(want);
        for (const std::string& expr :
             {needle_text + " IN " + hay_text, needle_text + " IN $hay"}) {
          // Twice: the first evaluation keeps the list, the second finds it kept.
          for (int round = 0; round < 2; ++round) {
            auto got = ev(X(expr));
            ASSERT_TRUE(got) << expr << ": " << got.error().display();
            EXPECT_RV(*got, *want) << expr << (bounded ? " (bounded)" : "");
          }
        }
      }
      ctx().set_query_env(nullptr);
    }
  }
}

// A timestamp equals the integer of its microseconds; only a parameter can hold one.
TEST_F(KeptLists, HashedMembershipOfTimestamps) {
  types::ValueList list;
  for (int64_t i = 0; i < 20; ++i) list.push_back(types::Value::timestamp(i * 10));
  types::ValueMap params;
  params["hay"] = types::Value(list);
  params["t"] = types::Value::timestamp(30);
  reset_ctx(AclScope::non_pack(), params);
  const std::vector<std::pair<const char*, bool>> cases = {
      {"30 IN $hay", true}, {"30.0 IN $hay", true}, {"$t IN $hay", true},
      {"31 IN $hay", false}, {"30.5 IN $hay", false}, {"$t IN [" "0, 10, 20, 30, 40, 50, 60, 70, "
                                                      "80, 90, 100, 110, 120, 130, 140, 150]",
                                                      true},
  };
  for (const auto& [expr, want] : cases) {
    auto got = ev(X(expr));
    ASSERT_TRUE(got) << expr << ": " << got.error().display();
    EXPECT_RV(*got, RuntimeValue::scalar(types::Value(want))) << expr;
  }
}

// Over a statement's rows, literals made of constants (lists, maps, parameters inside them) give
// what the same values built per row give, also inside an optional pattern whose operators are
// made again for every row, each copy of a literal finding its own value. The comprehensions
// build their lists per row.
TEST_F(KeptLists, RowsAnswerAsWithListsBuiltPerRow) {
  for (uint8_t i = 1; i <= 5; ++i) add_node(node(i, std::string(1, static_cast<char>('a' + i - 1))));
  types::ValueMap params;
  params["p"] = types::Value(int64_t{2});
  const std::string names = "['a', 'c', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z', 'aa', "
                            "'bb', 'cc', 'dd', 'e']";
  const std::string numbers = "[1, 3.0, $p * 50, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19]";
  auto per_row = [](const std::string& list) { return "[v IN " + list + " | v]"; };
  auto query = [&](const std::string& n, const std::string& k) {
    return "UNWIND [1, 2, 3, 100] AS i OPTIONAL MATCH (n:Entity) WHERE n.name IN " + n +
           " AND i IN " + k +
           " RETURN i, n.name AS name, [i, {k: $p, l: [1, 2]}, 'x'] AS built, {a: [$p], b: 1} AS m "
           "ORDER BY i, name";
  };
  auto kept = read(query(names, numbers), params);
  auto built = read(query(per_row(names), per_row(numbers)), params);
  ASSERT_TRUE(kept) << kept.error().display();
  EXPECT_EQ(testing::outcome_text(kept), testing::outcome_text(built));
  // 1, 3 and 100 each meet a, c and e; 2 meets none and keeps its row.
  EXPECT_EQ(kept->rows.size(), 10u);
}

// A constant literal whose evaluation fails is not kept: every row fails as it did.
TEST_F(KeptLists, FailingLiteralFailsEveryTime) {
  reset_ctx();
  const cypher::Expr e = X("[1, 9223372036854775807 + 1]");
  for (int round = 0; round < 2; ++round) {
    auto got = ev(e);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().display(), "arithmetic error: integer overflow");
  }
}

}  // namespace
}  // namespace kelvarin::exec
