#include "index/bm25/tokenizer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <libstemmer.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "index/bm25/word_break.h"

namespace kelvarin::index::bm25 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

struct TokenizeCase {
  const char* name;
  std::string text;
  std::vector<std::string> terms;
};

class TokenizeTable : public ::testing::TestWithParam<TokenizeCase> {};

// The counts as `term_freqs` gives them, as the list `term_counts` writes.
Tokenizer::TermCounts freqs_list(const Tokenizer& tok, std::string_view text) {
  const auto freqs = tok.term_freqs(text);
  return Tokenizer::TermCounts(freqs.begin(), freqs.end());
}

TEST_P(TokenizeTable, Terms) {
  const Tokenizer tok;
  EXPECT_EQ(tok.tokenize(GetParam().text), GetParam().terms) << GetParam().text;
  // The list the upkeep counts with holds the map's entries, in its order.
  Tokenizer::TermCounts counts{{"left over", 9}};
  tok.term_counts(GetParam().text, counts);
  EXPECT_EQ(counts, freqs_list(tok, GetParam().text)) << GetParam().text;
}

INSTANTIATE_TEST_SUITE_P(
    Tokenizer, TokenizeTable,
    ::testing::Values(
        TokenizeCase{"StopWordAfterStem", "The Cats", {"cat"}},
        TokenizeCase{"HyphenSplits", "well-known", {"well", "known"}},
        TokenizeCase{"OnlyStopWords", "the of and or", {}},
        TokenizeCase{"OnlyPunctuation", "... !? -- ,", {}}, TokenizeCase{"Empty", "", {}},
        TokenizeCase{"ApostropheInsideWord", "don't", {"don't"}},
        TokenizeCase{"DecimalStaysOneWord", "3.14", {"3.14"}},
        TokenizeCase{"DigitGroupsStayOneWord", "1,000,000 1;2", {"1,000,000", "1;2"}},
        TokenizeCase{"ColonBetweenLetters", "mailto:x", {"mailto:x"}},
        TokenizeCase{"ColonBetweenDigitsSplits", "12:30", {"12", "30"}},
        TokenizeCase{"FullStopBetweenLetters", "e.g. U.S.A", {"e.g", "u.s.a"}},
        TokenizeCase{"UnderscoreJoins", "snake_case_name", {"snake_case_nam"}},
        // "ands" stems to the stop word "and": the test is made on the stem.
        TokenizeCase{"StemEqualToStopWord", "ands cats", {"cat"}},
        TokenizeCase{"OneLetterTermsStay", "x y z", {"x", "y", "z"}},
        TokenizeCase{"LettersAndDigitsJoin", "abc123 route66", {"abc123", "route66"}},
        TokenizeCase{"EmojiDropped", "\xF0\x9F\x98\x80 cat \xE2\x9D\xA4\xEF\xB8\x8F", {"cat"}},
        // Full lower-casing, including the final-sigma rule inside a word.
        TokenizeCase{"GreekFinalSigma",
                     "\xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3",
                     {"\xCE\xBF\xCE\xB4\xCE\xBF\xCF\x82"}},
        // A word that turns out not to be ASCII part-way is lowered whole by the full mapping.
        TokenizeCase{"AsciiThenNonAscii",
                     "ABC\xC3\x89"
                     "2",
                     {"abc\xC3\xA9"
                      "2"}},
        // U+0130 lower-cases to "i" followed by U+0307 (two code points).
        TokenizeCase{"FullMappingGrows", "\xC4\xB0", {"i\xCC\x87"}},
        TokenizeCase{"NonLatinWordsKept",
                     "\xD0\x9C\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0",
                     {"\xD0\xBC\xD0\xBE\xD1\x81\xD0\xBA\xD0\xB2\xD0\xB0"}},
        // Ideographs have no word-joining rule: each is its own word.
        TokenizeCase{
            "IdeographsOneEach", "\xE4\xB8\xAD\xE6\x96\x87", {"\xE4\xB8\xAD", "\xE6\x96\x87"}},
        TokenizeCase{"IllFormedUtf8",
                     "cat\xFF"
                     "dog",
                     {"cat", "dog"}},
        TokenizeCase{
            "StemmerSuffixes", "Running connected generously", {"run", "connect", "generous"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Tokenizer, TermFreqsCountsStemsInByteOrder) {
  const Tokenizer tok;
  EXPECT_EQ(tok.term_freqs("Running running RUNNING"),
            (std::map<std::string, uint32_t>{{"run", 3}}));
  EXPECT_THAT(tok.term_freqs("the, of! and"), IsEmpty());
  EXPECT_THAT(tok.term_freqs("zebra apple Zebra"),
              ElementsAre(std::pair<const std::string, uint32_t>{"appl", 1},
                          std::pair<const std::string, uint32_t>{"zebra", 2}));
}

// Repeats in any order, terms longer than a short string's inline room, and one list reused from
// a long text to a short one: the list is always the map's entries.
TEST(Tokenizer, TermCountsAreTheTermFreqsInOrder) {
  const Tokenizer tok;
  std::string many;
  for (int i = 0; i < 6000; ++i) many += "term" + std::to_string(i % 4500) + ' ';
  const std::vector<std::string> texts = {
      "zebra apple Zebra apple mango zebra",
      "internationalisation internationalization Internationalisation",
      "b a c b a b, \xCE\x9F\xCE\x94\xCE\x9F\xCE\xA3 a",
      many,
      "cat dog dog",
      "the of"};
  Tokenizer::TermCounts counts;
  for (const std::string& text : texts) {
    tok.term_counts(text, counts);
    EXPECT_EQ(counts, freqs_list(tok, text)) << text.substr(0, 60);
  }
}

// Texts of ASCII letters, digits and spaces alone are split at their spaces without being
// segmented; a trailing " ." (a separate, wordless segment) sends the same text through the full
// rules, which must give the same terms.
TEST(Tokenizer, PlainAsciiTextsSplitAsTheRulesDo) {
  const Tokenizer tok;
  std::vector<std::string> texts = {"",
                                    " ",
                                    "w1234",
                                    "Alice Smith",
                                    "  two  spaces  ",
                                    "The Cats and THE dogs",
                                    "abc123 9lives 42",
                                    "a b c",
                                    "Running connected generously"};
  // Every text of up to four characters from a small alphabet of letters, digits and spaces.
  const std::string alphabet = "aZ3 ";
  for (size_t len = 1; len <= 4; ++len) {
    std::vector<size_t> at(len, 0);
    for (;;) {
      std::string t;
      for (size_t i : at) t += alphabet[i];
      texts.push_back(t);
      size_t k = 0;
      while (k < len && ++at[k] == alphabet.size()) at[k++] = 0;
      if (k == len) break;
    }
  }
  for (const std::string& text : texts) {
    EXPECT_EQ(tok.tokenize(text), tok.tokenize(text + " .")) << '"' << text << '"';
    EXPECT_EQ(tok.term_freqs(text), tok.term_freqs(text + " .")) << '"' << text << '"';
  }
}

TEST(Tokenizer, StopWordSetIsTheListedThirtyThree) {
  const Tokenizer tok;
  ASSERT_EQ(Tokenizer::stop_word_list().size(), 33u);
  for (std::string_view w : Tokenizer::stop_word_list()) EXPECT_TRUE(tok.is_stop_word(w)) << w;
  EXPECT_FALSE(tok.is_stop_word("cat"));
  EXPECT_FALSE(tok.is_stop_word("The"));
}

// A word ending in a digit is emitted without stemming: it must be exactly what the stemmer gives
// it. Every word of up to four characters from letters, digits, apostrophe, underscore and full
// stop that ends in a digit, and English suffixes (including the stemmer's whole-word exceptions)
// followed by digits.
TEST(Tokenizer, WordsEndingInADigitAreTheirStemmersStem) {
  const Tokenizer tok;
  std::unique_ptr<sb_stemmer, void (*)(sb_stemmer*)> stemmer(sb_stemmer_new("english", "UTF_8"),
                                                             sb_stemmer_delete);
  ASSERT_NE(stemmer, nullptr);
  auto stemmed = [&](const std::string& w) {
    const sb_symbol* out = sb_stemmer_stem(
        stemmer.get(), reinterpret_cast<const sb_symbol*>(w.data()), static_cast<int>(w.size()));
    return std::string(reinterpret_cast<const char*>(out),
                       static_cast<size_t>(sb_stemmer_length(stemmer.get())));
  };
  std::vector<std::string> words;
  const std::string alphabet = "abcdefghijklmnopqrstuvwxyz0123456789'_.";
  for (size_t len = 0; len <= 3; ++len) {
    std::vector<size_t> at(len, 0);
    for (;;) {
      std::string w;
      for (size_t i : at) w += alphabet[i];
      for (char d : {'0', '5', '9'}) words.push_back(w + d);
      size_t k = 0;
      while (k < len && ++at[k] == alphabet.size()) at[k++] = 0;
      if (k == len) break;
    }
  }
  for (const char* stem : {"run", "gener", "happi", "nation", "relat", "hope", "ski", "sky", "news",
                           "dy", "ly", "exce", "inn", "herr", "atla", "andes", "y"}) {
    for (const char* suffix :
         {"",      "s",       "ies",     "ied",     "sses",    "us",     "ed",   "eedly",
          "ingly", "ational", "ization", "fulness", "iveness", "biliti", "ical", "ement",
          "ous",   "ion",     "e",       "ll",      "'s",      "'"}) {
      for (const char* tail : {"1", "22", "0a1", "'s1", ".5"}) {
        words.push_back(std::string(stem) + suffix + tail);
      }
    }
  }
  for (const std::string& w : words) {
    // Only texts that are one word unchanged by lower-casing say anything about the stem.
    const std::vector<std::string> terms = tok.tokenize(w);
    if (terms.size() != 1 || terms[0] != w) continue;
    ASSERT_EQ(terms[0], stemmed(w)) << w;
  }
}

// One shared tokenizer, several threads: each thread stems with its own stemmer.
TEST(Tokenizer, SharedAcrossThreads) {
  const Tokenizer tok;
  const std::string text = "Connections connected connecting quickly generously";
  const auto expected = tok.tokenize(text);
  std::vector<std::thread> threads;
  // One whole byte per thread: std::vector<bool> packs the flags into one word, and each
  // thread's store would rewrite (and could undo) the others' flags.
  std::vector<char> ok(4, 1);
  for (size_t t = 0; t < ok.size(); ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) ok[t] = ok[t] && tok.tokenize(text) == expected;
    });
  }
  for (auto& th : threads) th.join();
  for (bool b : ok) EXPECT_TRUE(b);
}

// The published conformance file of the word-boundary rules. Every line must segment exactly
// as listed; there are no exceptions.
TEST(WordBreak, ConformanceFile) {
  const char* env = std::getenv("KELVARIN_WORD_BREAK_TEST");
  const std::string path = env ? env : "/usr/share/unicode/auxiliary/WordBreakTest.txt";
  std::ifstream in(path);
  if (!in) GTEST_SKIP() << path << " is missing (Debian package unicode-data)";
  std::string line;
  size_t line_no = 0;
  size_t cases = 0;
  while (std::getline(in, line)) {
    ++line_no;
    const std::string body = line.substr(0, line.find('#'));
    std::istringstream fields(body);
    std::string tok;
    std::string utf8;
    std::vector<size_t> expected;
    size_t count = 0;
    while (fields >> tok) {
      if (tok == "\xC3\xB7") {  // ÷
        expected.push_back(count);
      } else if (tok == "\xC3\x97") {  // ×
      } else {
        const auto cp = static_cast<char32_t>(std::stoul(tok, nullptr, 16));
        // Encode as UTF-8 (surrogates do not occur in the file).
        if (cp < 0x80) {
          utf8 += static_cast<char>(cp);
        } else if (cp < 0x800) {
          utf8 += static_cast<char>(0xC0 | (cp >> 6));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
          utf8 += static_cast<char>(0xE0 | (cp >> 12));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
          utf8 += static_cast<char>(0xF0 | (cp >> 18));
          utf8 += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
          utf8 += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
          utf8 += static_cast<char>(0x80 | (cp & 0x3F));
        }
        ++count;
      }
    }
    if (count == 0) continue;
    ++cases;
    const auto cps = decode_utf8(utf8);
    ASSERT_EQ(cps.size(), count) << "line " << line_no;
    EXPECT_EQ(word_boundaries(cps), expected) << "line " << line_no << ": " << line;
  }
  EXPECT_GT(cases, 1000u) << "the conformance file looks truncated";
}

TEST(WordBreak, EmptyTextHasOneBoundary) {
  EXPECT_THAT(word_boundaries(decode_utf8("")), ElementsAre(0u));
}

// The forms that fill a caller's vectors replace whatever the vectors held, one text after
// another, long texts included.
TEST(WordBreak, FillingFormsReplaceTheirBuffers) {
  std::vector<CodePoint> cps;
  std::vector<size_t> bounds;
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 3000; ++i) t += i % 3 == 0 ? "ab, " : "\xC3\xA9t\xC3\xA9 ";
    return t;
  }();
  for (const std::string& text : {std::string("one two"), long_text, std::string(""),
                                  std::string("3.14 don't"), std::string("x")}) {
    decode_utf8_into(text, cps);
    const auto fresh = decode_utf8(text);
    ASSERT_EQ(cps.size(), fresh.size()) << text.size();
    for (size_t i = 0; i < cps.size(); ++i) {
      ASSERT_EQ(cps[i].cp, fresh[i].cp);
      ASSERT_EQ(cps[i].begin, fresh[i].begin);
      ASSERT_EQ(cps[i].end, fresh[i].end);
    }
    word_boundaries_into(cps, bounds);
    EXPECT_EQ(bounds, word_boundaries(fresh)) << text.size();
  }
}

}  // namespace
}  // namespace kelvarin::index::bm25
