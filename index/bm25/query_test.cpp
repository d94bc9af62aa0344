#include "index/bm25/query.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "index/bm25/tokenizer.h"

namespace kelvarin::index::bm25 {
namespace {

using ::testing::ElementsAre;

struct ParseCase {
  const char* name;
  const char* text;
  const char* tree;  // nullptr: "empty query"
};

class ParseTable : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseTable, Tree) {
  const Tokenizer tok;
  const auto q = query::parse(GetParam().text, tok);
  if (GetParam().tree == nullptr) {
    ASSERT_FALSE(q.has_value()) << q->display();
    EXPECT_EQ(fmt::format("{}", q.error()), "empty query");
  } else {
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->display(), GetParam().tree);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Query, ParseTable,
    ::testing::Values(ParseCase{"AdjacentWordsAreAlternatives", "cats dogs", "Or(cat, dog)"},
                      ParseCase{"AndOperator", "cats AND dogs", "And(cat, dog)"},
                      ParseCase{"LowerCaseAndIsAStopWord", "cats and dogs", "Or(cat, dog)"},
                      ParseCase{"OnlyStopWords", "the of", nullptr},
                      ParseCase{"OperatorAlone", "AND", nullptr},
                      ParseCase{"NoChunks", " \t\n ", nullptr}, ParseCase{"Empty", "", nullptr},
                      ParseCase{"NoPrecedenceAndFirst", "x AND y z", "Or(And(x, y), z)"},
                      ParseCase{"NoPrecedenceOrFirst", "x y AND z", "And(Or(x, y), z)"},
                      ParseCase{"StopWordKeepsThePendingOperator", "x AND the y", "And(x, y)"},
                      ParseCase{"OperatorBeforeAnyTermIsText", "AND cats OR dogs", "Or(cat, dog)"},
                      ParseCase{"OperatorsAreCaseSensitive", "cats And dogs", "Or(cat, dog)"},
                      ParseCase{"LastOperatorWins", "cats AND OR dogs", "Or(cat, dog)"},
                      ParseCase{"FieldPrefix", "episode_content:Meeting notes",
                                "Or(episode_content:meet, note)"},
                      ParseCase{"ChunkOfSeveralTermsIsAnAnd", "well-known", "And(well, known)"},
                      ParseCase{"FieldAppliesToEveryTermOfTheChunk", "review_content:well-known",
                                "And(review_content:well, review_content:known)"},
                      ParseCase{"ThreeTermsNestLeft", "a-b-c-d", "And(And(b, c), d)"},
                      ParseCase{"UnknownFieldNameIsKept", "mailto:x", "mailto:x"},
                      ParseCase{"DigitsAfterColon", "12:30", "12:30"},
                      ParseCase{"TrailingColonIsNoPrefix", "topic:", "topic"},
                      ParseCase{"LeadingColonIsNoPrefix", ":topic", "topic"},
                      ParseCase{"OnlyTheFirstColonSplits", "a:b:c", "a:b:c"},
                      // Ideographic space (U+3000) is white space too.
                      ParseCase{"UnicodeWhiteSpace",
                                "cats\xE3\x80\x80"
                                "dogs",
                                "Or(cat, dog)"},
                      // Every ASCII white space separates chunks; the information separators
                      // (U+001C..U+001F) are no white space and stay inside one.
                      ParseCase{"AsciiWhiteSpace", "x\vy\fz\rw", "Or(Or(Or(x, y), z), w)"},
                      ParseCase{"InformationSeparatorsAreNoWhiteSpace", "x\x1Fy", "And(x, y)"},
                      // No-break space (U+00A0) in a text that is not all ASCII.
                      ParseCase{"NoBreakSpace",
                                "x\xC2\xA0"
                                "y",
                                "Or(x, y)"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Query, TermsAreDistinctSortedAndIgnoreFields) {
  const Tokenizer tok;
  const auto q =
      query::parse("zebra episode_content:apple AND zebras node_name_and_summary:apple", tok);
  ASSERT_TRUE(q.has_value());
  EXPECT_THAT(q->terms(), ElementsAre("appl", "zebra"));
}

// A query text is a client's: a long one builds a tree as deep as it has chunks (or terms in
// one chunk), and taking its terms or letting it go must not need a stack frame per level.
TEST(Query, DeepTreesOfLongTextsAreWalkedAndReleased) {
  const Tokenizer tok;
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> terms;
  };
  std::string chunks;
  std::string one_chunk;
  for (int i = 0; i < 1'000'000; ++i) {
    chunks += i % 2 == 0 ? "zebra " : "AND apple ";
    one_chunk += "zebra-";
  }
  const Case cases[] = {{"ChunksJoinedByOperators", chunks, {"appl", "zebra"}},
                        {"TermsOfOneChunk", one_chunk, {"zebra"}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto q = query::parse(c.text, tok);
    ASSERT_TRUE(q.has_value());
    EXPECT_EQ(q->terms(), c.terms);
  }
}

}  // namespace
}  // namespace kelvarin::index::bm25
