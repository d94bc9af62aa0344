#include "index/bm25/scorer.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <random>
#include <set>

#include "index/bm25/acl_filter.h"
#include "index/bm25/postings.h"
#include "index/bm25/query.h"
#include "index/bm25/testutil/memory_rows.h"
#include "index/bm25/tokenizer.h"
#include "kelvarin/v1/records.pb.h"

namespace kelvarin::index::bm25 {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testutil::MemoryRows;

types::Uuid16 id(uint32_t n) {
  types::Uuid16::Bytes b{};
  b[12] = static_cast<uint8_t>(n >> 24);
  b[13] = static_cast<uint8_t>(n >> 16);
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return types::Uuid16(b);
}

// Admits the documents of one set; a search over an allow-list has to recount the statistics.
class SetFilter final : public AclFilter {
 public:
  explicit SetFilter(std::set<types::Uuid16> allowed) : allowed_(std::move(allowed)) {}
  bool allows(const types::Uuid16& u) const override { return allowed_.contains(u); }

 private:
  std::set<types::Uuid16> allowed_;
};

// A shard's full-text rows built the way effect application builds them: every record goes
// through the posting upkeep.
class Corpus {
 public:
  // Adds a record indexed under `field` with `text`.
  void add(uint32_t n, uint8_t field, const std::string& text) {
    v1::NodeRecord node;
    v1::EdgeRecord edge;
    DocRef ref = &node;
    switch (field) {
      case kEpisodeContent:
        node.add_labels(2);
        (*node.mutable_attributes())["content"].set_string_value(text);
        break;
      case kNodeNameAndSummary:
        node.add_labels(1);
        node.set_name(text);
        break;
      case kCommunityName:
        node.add_labels(3);
        node.set_name(text);
        break;
      case kEdgeNameAndFact:
        edge.set_etype(1);
        edge.set_fact(text);
        ref = &edge;
        break;
      default:
        node.add_labels(5);
        node.set_name(text);
    }
    postings::maintain(rows, id(n), std::nullopt, ref, tok);
  }

  ScorerResult<SearchResult> search(const std::string& text, size_t k,
                                    const AclFilter& acl = AllowAll(), uint8_t field = 0) {
    auto q = query::parse(text, tok);
    if (!q) ADD_FAILURE() << "unparsable " << text;
    return scorer::search(rows, field, *q, acl, k);
  }

  Tokenizer tok;
  MemoryRows rows;
};

std::vector<types::Uuid16> docs_of(const SearchResult& r) {
  std::vector<types::Uuid16> out;
  for (const auto& d : r) out.push_back(d.doc);
  return out;
}

TEST(Scorer, IdfAndTermScoreFollowOkapiBm25) {
  // An unseen term in an empty field.
  EXPECT_EQ(scorer::idf(0, 0), std::log(2.0f));
  EXPECT_LT(scorer::idf(1, 3), 0.0f);  // df above N: negative
  // Against a double-precision evaluation of the textbook formula.
  for (uint32_t tf : {1u, 2u, 7u}) {
    for (uint32_t dl : {0u, 3u, 40u}) {
      const double idf = std::log((100.0 - 9 + 0.5) / (9 + 0.5) + 1);
      const double want = idf * tf * 2.2 / (tf + 1.2 * (1 - 0.75 + 0.75 * dl / 12.5));
      EXPECT_NEAR(scorer::term_score(scorer::idf(100, 9), tf, dl, 12.5f), want, want * 1e-5)
          << tf << " " << dl;
    }
  }
  // avgdl 0 (or NaN) is raised to the smallest normal float rather than dividing by zero.
  EXPECT_TRUE(std::isfinite(scorer::term_score(1.0f, 1, 0, 0.0f)));
  EXPECT_EQ(scorer::term_score(1.0f, 1, 2, NAN), scorer::term_score(1.0f, 1, 2, 0.0f));
}

TEST(Scorer, StatisticsReads) {
  Corpus c;
  c.add(1, 0, "cat dog");
  c.add(2, 0, "cat");
  EXPECT_EQ(*scorer::term_df(c.rows, 0, {"cat", "dog", "emu"}),
            (std::map<std::string, uint64_t>{{"cat", 2}, {"dog", 1}, {"emu", 0}}));
  EXPECT_EQ(*scorer::corpus_summary(c.rows, 0), (CorpusSummary{2, 3}));
  EXPECT_EQ(*scorer::corpus_summary(c.rows, 1), (CorpusSummary{0, 0}));
  EXPECT_EQ(*scorer::term_idf(c.rows, 1, "cat"), std::log(2.0f));
  EXPECT_EQ(*scorer::term_idf(c.rows, 0, "cat"), scorer::idf(2, 2));
}

TEST(Scorer, ResolveFieldNamesOnlyTheFiveFields) {
  EXPECT_EQ(scorer::resolve_field(std::nullopt, 3), 3);
  EXPECT_EQ(scorer::resolve_field("review_content", 0), 4);
  EXPECT_EQ(scorer::resolve_field("Review_Content", 0), 0);
  EXPECT_EQ(scorer::resolve_field("mailto", 2), 2);
}

TEST(Scorer, EmptyShardAndZeroK) {
  Corpus c;
  EXPECT_THAT(*c.search("cat", 10), IsEmpty());
  EXPECT_THAT(*c.search("cat dog", 10), IsEmpty());
  c.add(1, 0, "cat");
  EXPECT_THAT(*c.search("cat", 0), IsEmpty());
  EXPECT_THAT(*c.search("cat dog", 0), IsEmpty());
  // A k far beyond the matches (a caller's limit) sets aside nothing for it: every match comes
  // back, however the lists are walked.
  c.add(2, 0, "dog");
  for (const bool compact : {false, true}) {
    c.rows.lists_in_memory = compact;
    c.rows.compact = compact;
    EXPECT_THAT(docs_of(*c.search("cat dog", std::numeric_limits<size_t>::max())),
                ElementsAre(id(1), id(2)))
        << "compact " << compact;
  }
}

// Whether lists are read row by row, walked by uuid in memory, or walked by position in the
// length table, the pool keeps and orders the same documents.
TEST(Scorer, TiesGoToTheSmallerUuidAndAFullPoolReplacesItsWorst) {
  for (const auto& [in_memory, compact] : {std::pair{false, false}, {true, false}, {true, true}}) {
    SCOPED_TRACE(::testing::Message() << "in memory " << in_memory << " compact " << compact);
    Corpus c;
    c.rows.lists_in_memory = in_memory;
    c.rows.compact = compact;
    c.add(1, 0, "cat");
    c.add(2, 0, "cat");
    c.add(3, 0, "cat cat");
    const auto one = *c.search("cat", 1);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].doc, id(3));
    Corpus ties;
    ties.rows.lists_in_memory = in_memory;
    ties.rows.compact = compact;
    ties.add(1, 0, "cat");
    ties.add(2, 0, "cat");
    EXPECT_THAT(docs_of(*ties.search("cat", 1)), ElementsAre(id(1)));
    // A and B score equal, C higher: C replaces A, the worst entry (equal score, smaller uuid).
    EXPECT_THAT(docs_of(*c.search("cat", 2)), ElementsAre(id(3), id(2)));
    EXPECT_THAT(docs_of(*c.search("cat", 5)), ElementsAre(id(3), id(1), id(2)));
  }
}

// A term in every document of a large enough corpus has an idf of exactly 0 in single precision,
// so every document it matches scores 0 and ties with the documents of any other such term: the
// pruned disjunction must still settle those ties by the smaller uuid, as the exhaustive
// evaluation does, instead of keeping the first leaf's documents alone.
TEST(Scorer, ZeroScoresTieAcrossLeavesAsInTheExhaustivePath) {
  constexpr uint64_t kEverywhere = uint64_t{1} << 25;
  ASSERT_EQ(scorer::idf(kEverywhere, kEverywhere), 0.0f);
  struct Case {
    size_t k;
    std::vector<types::Uuid16> want;
  };
  const std::vector<Case> cases = {{1, {id(1)}}, {2, {id(1), id(2)}}, {3, {id(1), id(2), id(3)}}};
  for (const auto& [in_memory, compact] : {std::pair{false, false}, {true, false}, {true, true}}) {
    Corpus c;
    c.rows.lists_in_memory = in_memory;
    c.rows.compact = compact;
    c.add(1, 0, "bee");
    c.add(2, 0, "ant");
    c.add(3, 0, "ant");
    GlobalStats global;
    global[0] = GlobalFieldStats{{{"ant", kEverywhere}, {"bee", kEverywhere}}, kEverywhere, 1.0f};
    const auto q = *query::parse("ant bee", c.tok);
    AdmitAllCandidates admit;
    for (const Case& t : cases) {
      SCOPED_TRACE(::testing::Message() << "in memory " << in_memory << " compact " << compact
                                        << " k " << t.k);
      const auto pruned =
          scorer::search_with_global_stats_and_admission(c.rows, 0, q, AllowAll(), admit, t.k,
                                                         &global);
      const auto exhaustive =
          scorer::search_exhaustive(c.rows, 0, q, AllowAll(), admit, t.k, &global);
      ASSERT_TRUE(pruned.has_value() && exhaustive.has_value());
      EXPECT_THAT(docs_of(*exhaustive), ::testing::ElementsAreArray(t.want));
      EXPECT_EQ(*pruned, *exhaustive);
    }
  }
}

TEST(Scorer, RepeatedLeafCountsTwiceOnlyInTheExhaustivePath) {
  Corpus c;
  c.add(1, 0, "cat dog");
  c.add(2, 0, "emu");
  const float once = (*c.search("cat", 1))[0].score;
  EXPECT_EQ((*c.search("cat cat", 1))[0].score, once + once);
  const float dog = (*c.search("dog", 1))[0].score;
  // "cat cat dog" has two distinct leaves: the pruned path, each leaf once.
  EXPECT_EQ((*c.search("cat cat dog", 1))[0].score, once + dog);
}

TEST(Scorer, AndOrAndFields) {
  Corpus c;
  c.add(1, 0, "cat dog");
  c.add(2, 0, "cat");
  c.add(3, 1, "cat dog");
  EXPECT_THAT(docs_of(*c.search("cat AND dog", 10)), ElementsAre(id(1)));
  EXPECT_THAT(docs_of(*c.search("cat AND dog", 10, AllowAll(), 1)), ElementsAre(id(3)));
  EXPECT_THAT(docs_of(*c.search("node_name_and_summary:dog", 10)), ElementsAre(id(3)));
  // Each record lives in one field, so an AND across two fields never matches.
  EXPECT_THAT(*c.search("episode_content:cat AND node_name_and_summary:cat", 10), IsEmpty());
  EXPECT_EQ(c.search("episode_content:cat node_name_and_summary:cat", 10)->size(), 3u);
}

// Query texts come from clients: a tree as deep as a long text has chunks is searched without a
// stack frame per level, on either path (a pure disjunction and a tree with conjunctions).
TEST(Scorer, DeepQueryTreesOfLongTexts) {
  Corpus c;
  c.add(1, 0, "cat dog");
  c.add(2, 0, "cat");
  struct Case {
    const char* name;
    std::string chunk;
    std::vector<types::Uuid16> want;
  };
  const Case cases[] = {{"Disjunction", "dog ", {id(1)}}, {"Conjunction", "AND dog ", {id(1)}}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string text = "cat ";
    for (int i = 0; i < 1'000'000; ++i) text += k.chunk;
    auto q = query::parse(text, c.tok);
    ASSERT_TRUE(q.has_value());
    auto r = scorer::search(c.rows, 0, *q, AllowAll(), 1);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(docs_of(*r), k.want);
  }
}

TEST(Scorer, APostingWithoutALengthRowNeverMatches) {
  Corpus c;
  c.add(1, 0, "cat");
  c.rows.put_post(0, "cat", id(2), 4);
  c.rows.put_post(0, "dog", id(2), 1);
  EXPECT_THAT(docs_of(*c.search("cat", 10)), ElementsAre(id(1)));
  EXPECT_THAT(docs_of(*c.search("cat dog", 10)), ElementsAre(id(1)));
}

TEST(Scorer, AclFilterRecountsStatisticsOverAdmittedDocuments) {
  Corpus all;
  Corpus visible;  // the same shard holding only what the filter admits
  std::set<types::Uuid16> allowed;
  for (uint32_t n = 1; n <= 40; ++n) {
    const std::string text = n % 3 == 0 ? "cat dog dog" : (n % 3 == 1 ? "cat emu" : "emu fox");
    all.add(n, 0, text);
    if (n % 2 == 0) {
      visible.add(n, 0, text);
      allowed.insert(id(n));
    }
  }
  const SetFilter acl(allowed);
  auto contribution = scorer::filtered_corpus_contribution(all.rows, 0, {"cat", "dog", "yak"}, acl);
  auto expected =
      scorer::filtered_corpus_contribution(visible.rows, 0, {"cat", "dog", "yak"}, AllowAll());
  EXPECT_EQ(*contribution, *expected);
  for (const char* q : {"cat", "cat dog", "cat AND emu", "fox emu dog"}) {
    EXPECT_EQ(*all.search(q, 7, acl), *visible.search(q, 7)) << q;
  }
}

class RefusingAdmission final : public CandidateAdmission {
 public:
  ScorerResult<bool> allows(const types::Uuid16& doc) override {
    if (fail) return std::unexpected(ScorerError::malformed("t_stat varint"));
    return doc != id(1);
  }
  bool fail = false;
};

TEST(Scorer, AdmissionDropsCandidatesAndItsErrorEndsTheSearch) {
  Corpus c;
  c.add(1, 0, "cat dog");
  c.add(2, 0, "cat");
  RefusingAdmission admission;
  for (const char* text : {"cat", "cat dog"}) {
    const auto q = *query::parse(text, c.tok);
    EXPECT_THAT(docs_of(*scorer::search_with_admission(c.rows, 0, q, AllowAll(), admission, 5)),
                ElementsAre(id(2)));
    admission.fail = true;
    const auto r = scorer::search_with_admission(c.rows, 0, q, AllowAll(), admission, 5);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().display(), "malformed t_stat varint");
    admission.fail = false;
  }
}

// Cross-shard statistics are kept per field: each leaf is scored with the document frequencies
// and lengths of its own field, and a field the statistics lack uses the shard's own.
TEST(Scorer, GlobalStatisticsApplyPerField) {
  Corpus c;
  c.add(1, 0, "cat");
  c.add(2, 1, "cat");
  c.add(3, 2, "cat");
  GlobalStats global;
  global[0] = GlobalFieldStats{{{"cat", 3}}, 1000, 2.0f};
  global[1] = GlobalFieldStats{{{"cat", 900}}, 1000, 1.0f};
  const auto q =
      *query::parse("episode_content:cat node_name_and_summary:cat community_name:cat", c.tok);
  AdmitAllCandidates admit;
  const auto r =
      *scorer::search_with_global_stats_and_admission(c.rows, 0, q, AllowAll(), admit, 10, &global);
  ASSERT_EQ(r.size(), 3u);
  std::map<types::Uuid16, float> score;
  for (const auto& d : r) score[d.doc] = d.score;
  EXPECT_EQ(score[id(1)], scorer::term_score(scorer::idf(1000, 3), 1, 1, 2.0f));
  EXPECT_EQ(score[id(2)], scorer::term_score(scorer::idf(1000, 900), 1, 1, 1.0f));
  EXPECT_EQ(score[id(3)], scorer::term_score(scorer::idf(1, 1), 1, 1, 1.0f));
  // The exhaustive path reads the same statistics.
  const auto ex = *scorer::search_exhaustive(c.rows, 0, q, AllowAll(), admit, 10, &global);
  EXPECT_EQ(ex, r);
}

// The pruned disjunction reads fewer rows but returns exactly what the exhaustive evaluation
// returns, on random corpora, queries, filters, statistics and k.
TEST(Scorer, ListsLaidOutAgainstTheLengths) {
  using Pairs = std::vector<std::pair<uint32_t, uint32_t>>;
  struct Case {
    std::vector<Posting> list;
    std::vector<Posting> table;
    std::vector<uint32_t> ords, tfs, dls;
    Pairs frontier;
  };
  const std::vector<Case> cases = {
      // A posting without a length row (4) is left out; (3, 2) beats (3, 10) and (1, 4).
      {{{id(1), 3}, {id(2), 1}, {id(4), 5}, {id(5), 3}},
       {{id(1), 10}, {id(2), 4}, {id(3), 7}, {id(5), 2}},
       {0, 1, 3},
       {3, 1, 3},
       {10, 4, 2},
       {{3, 2}}},
      // Neither beats the other; past the end of the table nothing is kept.
      {{{id(2), 5}, {id(3), 1}, {id(9), 1}},
       {{id(1), 1}, {id(2), 9}, {id(3), 1}},
       {1, 2},
       {5, 1},
       {9, 1},
       {{5, 9}, {1, 1}}},
      // Frequencies beyond the small table.
      {{{id(1), 5000}, {id(2), 2}, {id(3), 4999}},
       {{id(1), 6000}, {id(2), 3}, {id(3), 6000}},
       {0, 1, 2},
       {5000, 2, 4999},
       {6000, 3, 6000},
       {{5000, 6000}, {2, 3}}},
      {{}, {{id(1), 1}}, {}, {}, {}, {}},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const CompactPostings laid = CompactPostings::lay_out(c.list, c.table);
    EXPECT_EQ(laid.ords, c.ords) << "case " << i;
    EXPECT_EQ(laid.tfs, c.tfs) << "case " << i;
    std::vector<uint32_t> dls;
    for (uint32_t ord : laid.ords) dls.push_back(c.table[ord].tf);
    EXPECT_EQ(dls, c.dls) << "case " << i;
    EXPECT_EQ(laid.dls, c.dls) << "case " << i;
    EXPECT_EQ(laid.frontier, c.frontier) << "case " << i;
    if (!c.tfs.empty()) {
      EXPECT_THAT(laid.block_max_tf, ElementsAre(*std::max_element(c.tfs.begin(), c.tfs.end())));
      EXPECT_THAT(laid.block_min_dl, ElementsAre(*std::min_element(c.dls.begin(), c.dls.end())));
    }
  }
  // Blocks of 128 postings, the last one shorter.
  std::vector<Posting> list, table;
  for (uint32_t n = 0; n < 300; ++n) {
    list.push_back({id(n), n % 7 + 1 + (n == 200 ? 50 : 0)});
    table.push_back({id(n), 1000 - n});
  }
  const CompactPostings laid = CompactPostings::lay_out(list, table);
  EXPECT_THAT(laid.block_max_tf, ElementsAre(7, 55, 7));
  EXPECT_THAT(laid.block_min_dl, ElementsAre(873, 745, 701));
}

// Laying a list out through the table's sample finds every posting the table alone finds: tables
// whose uuids differ in the low word only or across both words, of sizes around the sampling step;
// lists dense, sparse, with documents missing from the table and past its end.
TEST(Scorer, ASampledTableLaysListsOutAsTheTableAlone) {
  auto spread = [](uint32_t n) {
    types::Uuid16::Bytes b{};
    for (int i = 0; i < 16; ++i) b[i] = static_cast<uint8_t>((n * 2654435761u) >> ((i % 4) * 8));
    b[0] = static_cast<uint8_t>(n >> 8);  // ascending with n in the high word
    b[1] = static_cast<uint8_t>(n);
    return types::Uuid16(b);
  };
  struct Kind {
    const char* name;
    std::function<types::Uuid16(uint32_t)> uuid;
  };
  const std::vector<Kind> kinds = {{"low word only", id}, {"both words", spread}};
  constexpr size_t kStep = TableSample::kStep;
  for (const Kind& kind : kinds) {
    for (size_t size : {size_t{0}, size_t{1}, kStep - 1, kStep, kStep + 1, size_t{1000}}) {
      // The table holds the even numbers below 2 * size; lists also ask for odd ones and beyond.
      std::vector<Posting> table;
      for (uint32_t n = 0; n < size; ++n) table.push_back({kind.uuid(2 * n), 10 + n % 13});
      const TableSample sample = TableSample::of(table);
      std::vector<std::vector<uint32_t>> lists = {
          {}, {0}, {static_cast<uint32_t>(2 * size)}, {static_cast<uint32_t>(2 * size + 7)}};
      std::vector<uint32_t> all, sparse, mixed, ends;
      for (uint32_t n = 0; n < 2 * size + 4; ++n) {
        if (n % 2 == 0) all.push_back(n);
        if (n % 97 == 0 || n % 61 == 0) sparse.push_back(n);
        if (n % 3 == 0) mixed.push_back(n);
      }
      if (size > 0)
        ends = {0, static_cast<uint32_t>(2 * size - 2), static_cast<uint32_t>(2 * size)};
      lists.insert(lists.end(), {all, sparse, mixed, ends});
      for (size_t l = 0; l < lists.size(); ++l) {
        std::vector<Posting> list;
        for (uint32_t n : lists[l]) list.push_back({kind.uuid(n), n % 5 + 1});
        const CompactPostings plain = CompactPostings::lay_out(list, table);
        CompactPostingsBuilder sampled(table, list.size(), &sample);
        for (const Posting& p : list) sampled.add(p.doc, p.tf);
        const CompactPostings got = std::move(sampled).finish();
        const std::string where = fmt::format("{}, table of {}, list {}", kind.name, size, l);
        EXPECT_EQ(got.ords, plain.ords) << where;
        EXPECT_EQ(got.tfs, plain.tfs) << where;
        EXPECT_EQ(got.dls, plain.dls) << where;
        if (lists[l] == all) {
          EXPECT_EQ(got.size(), size) << where;
        }
      }
    }
  }
}

// A document at its leaf's bound, a fraction above the pool's worst score: a walk whose bounds
// were a hair too tight would pass it over.
TEST(Scorer, ADocumentAtItsLeafsBoundStillEnters) {
  Corpus c;
  std::string twenty;
  for (int i = 0; i < 20; ++i) twenty += "burstx ";
  // In uuid order: a document that fills the pool, then one that beats it by a fraction of a
  // percent, at its leaf's best posting; the third document only sets the average length.
  c.add(1, 0, twenty + "otherx");
  c.add(2, 0, twenty);
  c.add(3, 0, "otherx fillx fillx fillx");
  const auto q = *query::parse("burstx", c.tok);
  AdmitAllCandidates admit;
  const auto exhaustive = scorer::search_exhaustive(c.rows, 0, q, AllowAll(), admit, 1, nullptr);
  ASSERT_TRUE(exhaustive.has_value());
  ASSERT_THAT(docs_of(*exhaustive), ElementsAre(id(2)));
  c.rows.lists_in_memory = true;
  for (const bool compact : {false, true}) {
    c.rows.compact = compact;
    const auto walked = scorer::search_disjunction(c.rows, 0, q, AllowAll(), admit, 1, nullptr);
    ASSERT_TRUE(walked.has_value());
    EXPECT_EQ(*walked, *exhaustive) << "compact " << compact;
  }
}

// A query of thousands of distinct leaves, whose plan order (by bound) is far from their key
// order: every leaf still finds its own place in the plan, so the pruned walks score as the
// exhaustive one does.
TEST(Scorer, ALongDisjunctionScoresEveryLeafAtItsPlace) {
  Corpus c;
  auto term = [](size_t i) { return "t" + std::to_string(i) + "x"; };
  for (uint32_t d = 0; d < 120; ++d) {
    std::string text;
    for (size_t t = 0; t < 3000; t += 1 + (d * 7 + t) % 37) {
      if ((t % 11) <= d % 11) text += term(t) + " ";
    }
    c.add(d, 0, text);
  }
  std::string text;
  for (size_t t = 3500; t-- > 0;)
    text += (t % 5 == 0 ? "node_name_and_summary:" : "") + term(t) + " ";
  const auto q = *query::parse(text, c.tok);
  AdmitAllCandidates admit;
  for (const size_t k : {size_t{1}, size_t{10}}) {
    const auto exhaustive = scorer::search_exhaustive(c.rows, 0, q, AllowAll(), admit, k, nullptr);
    ASSERT_TRUE(exhaustive.has_value());
    ASSERT_EQ(exhaustive->size(), k);
    c.rows.lists_in_memory = false;
    c.rows.compact = false;
    const auto read = scorer::search_disjunction(c.rows, 0, q, AllowAll(), admit, k, nullptr);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, *exhaustive) << "k " << k;
    c.rows.lists_in_memory = true;
    for (const bool compact : {false, true}) {
      c.rows.compact = compact;
      const auto walked = scorer::search_disjunction(c.rows, 0, q, AllowAll(), admit, k, nullptr);
      ASSERT_TRUE(walked.has_value());
      EXPECT_EQ(*walked, *exhaustive) << "k " << k << " compact " << compact;
    }
  }
}

TEST(Scorer, PrunedDisjunctionEqualsExhaustive) {
  const int rounds = std::getenv("KELVARIN_BM25_PROPERTY_ROUNDS")
                         ? std::atoi(std::getenv("KELVARIN_BM25_PROPERTY_ROUNDS"))
                         : 150;
  std::mt19937_64 rng(20261217);
  size_t pruned_reads_saved = 0;
  for (int round = 0; round < rounds; ++round) {
    // A Zipf-like vocabulary: term i is drawn with weight 1 / (i + 1).
    const size_t vocab = 3 + rng() % 40;
    std::vector<double> weights;
    for (size_t i = 0; i < vocab; ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    std::discrete_distribution<size_t> word(weights.begin(), weights.end());
    auto term = [](size_t i) { return "w" + std::to_string(i) + "x"; };

    Corpus c;
    const uint32_t docs = 1 + static_cast<uint32_t>(rng() % (round % 2 ? 60 : 1500));
    std::set<types::Uuid16> allowed;
    std::set<uint32_t> used;
    for (uint32_t n = 0; n < docs; ++n) {
      std::string text;
      const size_t len = rng() % (round % 4 == 0 ? 120 : 12);
      const bool burst_only = rng() % 8 == 0;
      for (size_t i = 0; i < len && !burst_only; ++i) text += term(word(rng)) + " ";
      // Some documents repeat one word many times: their scores come close to the leaf's bound,
      // where an unsound pruning shows.
      if (burst_only || rng() % 4 == 0) {
        const std::string burst = term(word(rng)) + " ";
        for (size_t i = 1 + rng() % 60; i > 0; --i) text += burst;
      }
      auto doc = static_cast<uint32_t>(rng() % (docs * 2));
      while (used.contains(doc)) doc = static_cast<uint32_t>(rng() % (docs * 2));
      used.insert(doc);
      c.add(doc, static_cast<uint8_t>(rng() % 2), text);
      if (rng() % 3 != 0) allowed.insert(id(doc));
    }
    const SetFilter subset(allowed);
    const AllowAll all;
    const AclFilter& acl = rng() % 2 ? static_cast<const AclFilter&>(all) : subset;

    GlobalStats global;
    const bool with_global = rng() % 4 == 0;
    if (with_global) {
      auto& g = global[static_cast<uint8_t>(rng() % 2)];
      g.doc_count = docs * 3;
      g.avgdl = 5.5f;
      for (size_t i = 0; i < vocab; ++i) g.dfs[term(i)] = rng() % (docs * 3 + 1);
    }

    // 1 to 6 distinct leaves, some with a field prefix.
    std::set<std::pair<std::string, std::string>> leaves;
    const size_t want = 1 + rng() % 6;
    while (leaves.size() < want) {
      const char* prefix = rng() % 3 == 0 ? "node_name_and_summary:" : "";
      leaves.emplace(prefix, term(word(rng)));
    }
    std::vector<std::string> chunks;
    for (const auto& [prefix, t] : leaves) chunks.push_back(prefix + t);
    std::shuffle(chunks.begin(), chunks.end(), rng);
    std::string text;
    for (const auto& ch : chunks) text += ch + " ";
    const auto q = *query::parse(text, c.tok);
    const size_t k = 1 + rng() % (round % 3 ? 4 : 30);

    AdmitAllCandidates admit;
    const GlobalStats* g = with_global ? &global : nullptr;
    const size_t before = c.rows.postings_lists_read;
    const auto pruned = scorer::search_disjunction(c.rows, 0, q, acl, admit, k, g);
    const size_t pruned_reads = c.rows.postings_lists_read - before;
    const auto exhaustive = scorer::search_exhaustive(c.rows, 0, q, acl, admit, k, g);
    ASSERT_TRUE(pruned.has_value() && exhaustive.has_value());
    ASSERT_EQ(*pruned, *exhaustive) << "round " << round << " query " << text << " k " << k;
    // A reader with lists in memory walks lengths and postings alongside the candidates instead
    // of looking each one up: with every list held it scores document at a time with tightening
    // bounds, with some held it takes those whole and probes or reads the rest. The answer stays
    // the same either way.
    c.rows.lists_in_memory = true;
    const size_t parity = rng() % 2;
    for (const bool some : {false, true}) {
      c.rows.held = nullptr;
      if (some) {
        c.rows.held = [parity](std::string_view t) { return t.size() % 2 == parity; };
      }
      const auto walked = scorer::search_disjunction(c.rows, 0, q, acl, admit, k, g);
      ASSERT_TRUE(walked.has_value());
      ASSERT_EQ(*walked, *exhaustive)
          << "round " << round << " query " << text << " k " << k << " some held " << some;
    }
    // Laid out against the field's lengths, a search over one field walks positions, pruned and
    // exhaustive alike; a search over two fields walks uuids as above.
    c.rows.held = nullptr;
    c.rows.compact = true;
    const auto walked = scorer::search_disjunction(c.rows, 0, q, acl, admit, k, g);
    const auto walked_all = scorer::search_exhaustive(c.rows, 0, q, acl, admit, k, g);
    ASSERT_TRUE(walked.has_value() && walked_all.has_value());
    ASSERT_EQ(*walked, *exhaustive) << "round " << round << " query " << text << " k " << k;
    ASSERT_EQ(*walked_all, *exhaustive) << "round " << round << " query " << text << " k " << k;
    // Any tree, AND included, scores the same whether the lists are walked by position or not.
    std::string mixed;
    for (size_t i = 0; i < chunks.size(); ++i) {
      if (i > 0) mixed += rng() % 2 ? " AND " : " ";
      mixed += chunks[i];
    }
    const auto mq = *query::parse(mixed, c.tok);
    const auto mixed_walked = scorer::search_exhaustive(c.rows, 0, mq, acl, admit, k, g);
    c.rows.compact = false;
    c.rows.lists_in_memory = false;
    const auto mixed_rows = scorer::search_exhaustive(c.rows, 0, mq, acl, admit, k, g);
    ASSERT_TRUE(mixed_walked.has_value() && mixed_rows.has_value());
    ASSERT_EQ(*mixed_walked, *mixed_rows) << "round " << round << " query " << mixed << " k " << k;
    // The dispatcher takes the pruned path for these queries.
    if (!with_global) {
      ASSERT_EQ(scorer::search(c.rows, 0, q, acl, k).value(), *exhaustive);
    }
    if (acl.is_allow_all() && pruned_reads < leaves.size()) ++pruned_reads_saved;
  }
  // The pruning is not dead code: some rounds skipped whole posting lists.
  EXPECT_GT(pruned_reads_saved, 0u);
}

}  // namespace
}  // namespace kelvarin::index::bm25
