// Long runs of regional indicators (the flag letters): the word-boundary rules pair them from the
// start of each run, through attached marks, so a run of n of them breaks after every second one.
// The conformance file holds only short runs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "index/bm25/word_break.h"

namespace kelvarin::index::bm25 {
namespace {

constexpr const char* kRi = "\xF0\x9F\x87\xBA";  // U+1F1FA, a regional indicator
constexpr const char* kMark = "\xCC\x81";        // U+0301, attaches to the character before
constexpr const char* kZwj = "\xE2\x80\x8D";     // U+200D, attaches as well
constexpr const char* kLetter = "a";

// The text of `count` regional indicators, each followed by `after` (attached pieces, maybe
// none), and the boundaries the pairing rule gives, as code-point indexes.
struct RiRun {
  std::string text;
  std::vector<size_t> bounds;
};

RiRun ri_run(size_t count, const std::vector<const char*>& after, size_t start) {
  RiRun r;
  size_t at = start;
  for (size_t i = 0; i < count; ++i) {
    if (i % 2 == 0) r.bounds.push_back(at);
    r.text += kRi;
    ++at;
    for (const char* a : after) {
      r.text += a;
      ++at;
    }
  }
  r.bounds.push_back(at);
  return r;
}

TEST(WordBreakRuns, RegionalIndicatorsPairFromTheStartOfEachRun) {
  struct Case {
    const char* name;
    size_t count;
    std::vector<const char*> after;
  };
  const std::vector<Case> cases = {
      {"Odd", 20001, {}},
      {"Even", 20000, {}},
      {"MarkAfterEach", 9999, {kMark}},
      {"MarkAndJoinerAfterEach", 10000, {kMark, kZwj}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The run alone, then after a letter and a line feed (both of which end any run before it),
    // then twice with a letter between, which starts the second run afresh.
    const RiRun alone = ri_run(c.count, c.after, 0);
    EXPECT_EQ(word_boundaries(decode_utf8(alone.text)), alone.bounds);

    const RiRun after_line = ri_run(c.count, c.after, 2);
    std::vector<size_t> want = {0, 1};
    want.insert(want.end(), after_line.bounds.begin(), after_line.bounds.end());
    EXPECT_EQ(word_boundaries(decode_utf8(std::string(kLetter) + "\n" + after_line.text)), want);

    const RiRun first = ri_run(c.count, c.after, 0);
    const size_t letter_at = first.bounds.back();
    const RiRun second = ri_run(c.count, c.after, letter_at + 1);
    want = first.bounds;
    want.insert(want.end(), second.bounds.begin(), second.bounds.end());
    EXPECT_EQ(word_boundaries(decode_utf8(first.text + kLetter + second.text)), want);
  }
}

}  // namespace
}  // namespace kelvarin::index::bm25
