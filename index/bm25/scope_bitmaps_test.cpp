#include "index/bm25/scope_bitmaps.h"

#include <gtest/gtest.h>

#include <random>

#include "graph/apply/dedup.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "graph/snapshot.h"
#include "index/bm25/posting_store.h"
#include "index/bm25/query.h"
#include "index/bm25/scorer.h"
#include "index/bm25/tokenizer.h"
#include "tulmdb/db/txn.h"

namespace kelvarin::index::bm25 {
namespace {

using types::AclTag;

types::Uuid16 id(uint8_t n) {
  types::Uuid16::Bytes b{};
  b[15] = n;
  return types::Uuid16(b);
}

TEST(ScopeBitmaps, UnseenTagHasNoBitmap) {
  Bm25ScopeBitmaps bits;
  EXPECT_EQ(bits.bitmap(AclTag::group(1)), nullptr);
  bits.insert(AclTag::group(1), id(1), 1);
  ASSERT_NE(bits.bitmap(AclTag::group(1)), nullptr);
  EXPECT_EQ(bits.bitmap(AclTag::content(1)), nullptr);
}

TEST(ScopeBitmaps, ReinsertMovesTheDocIdToItsNewTag) {
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::group(1), id(5), 5);
  bits.insert(AclTag::content(2), id(5), 5);
  EXPECT_FALSE(bits.bitmap(AclTag::group(1))->contains(5));
  EXPECT_TRUE(bits.bitmap(AclTag::content(2))->contains(5));
  bits.insert(AclTag::content(2), id(5), 5);  // same tag again: still there
  EXPECT_TRUE(bits.bitmap(AclTag::content(2))->contains(5));
}

TEST(ScopeBitmaps, UnionLeavesPackTagsOut) {
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::pack(1), id(1), 1);
  bits.insert(AclTag::pack(2), id(2), 2);
  EXPECT_TRUE(bits.union_non_pack().isEmpty());
  bits.insert(AclTag::group(0), id(3), 3);
  bits.insert(AclTag::content(9), id(4), 4);
  const Roaring u = bits.union_non_pack();
  EXPECT_EQ(u.cardinality(), 2u);
  EXPECT_TRUE(u.contains(3) && u.contains(4));
}

TEST(ScopeBitmaps, AllowedFilter) {
  Bm25ScopeBitmaps bits;
  bits.insert(AclTag::group(1), id(1), 10);
  bits.insert(AclTag::group(2), id(2), 20);
  Roaring everything;
  for (uint32_t i = 0; i < 100; ++i) everything.add(i);
  const Bm25AllowedFilter all_ids(everything, bits);
  EXPECT_TRUE(all_ids.allows(id(1)));
  EXPECT_FALSE(all_ids.allows(id(3)));  // no doc id: not allowed, whatever the bitmap holds
  EXPECT_FALSE(all_ids.is_allow_all());
  const Bm25AllowedFilter group1(*bits.bitmap(AclTag::group(1)), bits);
  EXPECT_TRUE(group1.allows(id(1)));
  EXPECT_FALSE(group1.allows(id(2)));
  EXPECT_TRUE(AllowAll().is_allow_all());
}

TEST(ScopeBitmaps, EraseLeavesWhatABuildWithoutTheDocumentGives) {
  // (documents filed, in order; the uuid erased afterwards)
  struct Case {
    std::vector<std::pair<AclTag, uint8_t>> filed;
    uint8_t erased;
  };
  const Case cases[] = {
      {{{AclTag::group(1), 1}, {AclTag::group(1), 2}}, 1},    // the tag keeps its other document
      {{{AclTag::group(1), 1}, {AclTag::content(2), 2}}, 2},  // the tag's last document: no bitmap
      {{{AclTag::pack(3), 4}}, 9},                            // never filed: nothing changes
  };
  for (const Case& c : cases) {
    Bm25ScopeBitmaps got;
    for (const auto& [tag, n] : c.filed) got.insert(tag, id(n), n);
    got.erase(id(c.erased));
    // The same documents filed once each, in their final tags, leaving the erased one out.
    std::map<uint8_t, AclTag> last;
    for (const auto& [tag, n] : c.filed) last.insert_or_assign(n, tag);
    Bm25ScopeBitmaps want;
    for (const auto& [n, tag] : last) {
      if (n != c.erased) want.insert(tag, id(n), n);
    }
    EXPECT_TRUE(got == want) << "erased " << int(c.erased);
    EXPECT_FALSE(got.doc_ids().contains(id(c.erased)));
  }
}

TEST(ScopeBitmaps, FilingManyAtOnceEqualsFilingOneByOne) {
  // Each record as (uuid, doc id, tag); no doc id or no tag files it as absent.
  struct Step {
    uint8_t uuid;
    std::optional<uint32_t> docid;
    std::optional<AclTag> tag;
  };
  const AclTag g1 = AclTag::group(1);
  const AclTag g2 = AclTag::group(2);
  const AclTag p3 = AclTag::pack(3);
  const std::vector<std::vector<Step>> runs = {
      {{1, 1, g1}, {2, 2, g1}, {3, 3, g2}, {4, 4, g1}},           // new records, tags interleaved
      {{1, 1, g1}, {2, 2, g2}, {5, 5, g2}},                       // as filed, moved, new
      {{1, std::nullopt, g1}, {3, 3, std::nullopt}, {6, 6, p3}},  // taken out, new
      {{7, 2, g1}, {8, 8, g2}, {2, 9, g2}},  // a doc id filed for another record; a new doc id
      {{4, 4, g1}, {4, 4, g2}, {4, std::nullopt, g2}, {9, 10, g2}},  // one record again and again
  };
  Bm25ScopeBitmaps one_by_one;
  Bm25ScopeBitmaps at_once;
  for (const auto& run : runs) {
    std::vector<ScopeDelta::Entry> entries;
    for (const Step& s : run) {
      entries.push_back(ScopeDelta::Entry{id(s.uuid), s.docid, s.tag});
      one_by_one.file(id(s.uuid), s.docid, s.tag);
    }
    std::vector<const ScopeDelta::Entry*> records;
    for (const ScopeDelta::Entry& e : entries) records.push_back(&e);
    at_once.file_all(records);
    EXPECT_TRUE(at_once == one_by_one) << "after run " << (&run - runs.data());
  }
}

TEST(ScopeBitmaps, DocIdsFarPastTheOthersAreFiledAndComparedAlike) {
  // The same documents filed in two orders: a doc id far past the rest first (before any other is
  // filed), or last; and one at the top of the range. Both hold the same, and moving or erasing
  // the far ones leaves the same again.
  auto uuid_of = [](uint32_t n) {
    types::Uuid16::Bytes b{};
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
    return types::Uuid16(b);
  };
  const uint32_t kFar[] = {5000, 4'000'000'000u};
  Bm25ScopeBitmaps far_first;
  Bm25ScopeBitmaps far_last;
  for (uint32_t far : kFar) far_first.insert(AclTag::group(9), uuid_of(far), far);
  for (uint32_t n = 0; n < 2000; ++n) {
    far_first.insert(AclTag::group(n % 3), uuid_of(n), n);
    far_last.insert(AclTag::group(n % 3), uuid_of(n), n);
  }
  for (uint32_t far : kFar) far_last.insert(AclTag::group(9), uuid_of(far), far);
  EXPECT_TRUE(far_first == far_last);
  EXPECT_TRUE(far_first.bitmap(AclTag::group(9))->contains(4'000'000'000u));
  for (Bm25ScopeBitmaps* b : {&far_first, &far_last}) {
    b->insert(AclTag::group(1), uuid_of(5000), 5000);
    b->erase(uuid_of(4'000'000'000u));
  }
  EXPECT_TRUE(far_first == far_last);
  EXPECT_EQ(far_first.bitmap(AclTag::group(9)), nullptr);
  Bm25ScopeBitmaps without;
  for (uint32_t n = 0; n < 2000; ++n) without.insert(AclTag::group(n % 3), uuid_of(n), n);
  EXPECT_FALSE(without == far_first);
  without.insert(AclTag::group(1), uuid_of(5000), 5000);
  EXPECT_TRUE(without == far_first);
}

TEST(ScopeBitmaps, AFarDocIdTheTableGrewOverMovesAndGoesAsAnyOther) {
  // A build files doc ids in uuid order, not id order: one far past those filed so far is held
  // apart, and the ids filed after it grow the table over it. Moving or taking out that document
  // afterwards must leave its old tag's bitmap as a build without it there would.
  auto uuid_of = [](uint32_t n) {
    types::Uuid16::Bytes b{};
    for (int i = 0; i < 4; ++i) b[12 + i] = static_cast<uint8_t>(n >> (8 * (3 - i)));
    return types::Uuid16(b);
  };
  constexpr uint32_t kFar = 5000;
  constexpr uint32_t kOthers = 4200;  // enough for the table to grow past kFar
  const AclTag was = AclTag::group(9);
  const AclTag now = AclTag::group(7);
  enum class Change { Insert, File, Erase };
  for (Change change : {Change::Insert, Change::File, Change::Erase}) {
    SCOPED_TRACE(static_cast<int>(change));
    Bm25ScopeBitmaps bits;
    bits.insert(was, uuid_of(kFar), kFar);
    for (uint32_t n = 0; n < kOthers; ++n) bits.insert(AclTag::group(n % 3), uuid_of(n), n);
    Bm25ScopeBitmaps expected;
    for (uint32_t n = 0; n < kOthers; ++n) expected.insert(AclTag::group(n % 3), uuid_of(n), n);
    switch (change) {
      case Change::Insert:
        bits.insert(now, uuid_of(kFar), kFar);
        expected.insert(now, uuid_of(kFar), kFar);
        break;
      case Change::File:
        bits.file(uuid_of(kFar), kFar, now);
        expected.insert(now, uuid_of(kFar), kFar);
        break;
      case Change::Erase:
        bits.erase(uuid_of(kFar));
        break;
    }
    const Roaring* old_bits = bits.bitmap(was);
    EXPECT_TRUE(old_bits == nullptr || !old_bits->contains(kFar));
    // Filing and erasing leave no empty bitmap of the tag that held the document alone.
    if (change != Change::Insert) {
      EXPECT_TRUE(bits == expected);
    }
    Roaring everything_under_was;
    if (const Roaring* b = bits.bitmap(was)) everything_under_was = *b;
    EXPECT_FALSE(Bm25AllowedFilter(everything_under_was, bits).allows(uuid_of(kFar)));
  }
}

// ---- the bitmaps kept current through the apply path ----

namespace at = graph::apply::testing;
using graph::testing::U;

class LiveScopesTest : public at::ApplyFixture {
 protected:
  void SetUp() override {
    ApplyFixture::SetUp();
    restart();
  }

  // As an engine that opens: a new object wired to the apply path, built at once, with caches of
  // its own.
  void restart() {
    forget_caches();
    live_ = std::make_shared<Bm25LiveScopes>(kShard);
    indexes_.with_scope_listener(live_);
    ASSERT_TRUE(live_->warm(store()));
  }

  // The full-text rows as `txn` sees them.
  using TextRows = std::vector<std::map<std::string, std::string>>;
  TextRows text_rows(tulmdb::Txn& txn) {
    TextRows out;
    for (storage::Cf cf : {storage::Cf::t_post, storage::Cf::t_stat, storage::Cf::d_docid}) {
      auto& rows = out.emplace_back();
      auto it = txn.new_iterator(store().cf(cf));
      for (it.seek_to_first(); it.valid(); it.next()) {
        rows.emplace(std::string(it.key()), std::string(it.value()));
      }
      EXPECT_TRUE(it.status());
    }
    return out;
  }

  // What a search reading through `txn` gets, against a build through the same transaction.
  void expect_fresh(tulmdb::Txn& txn, const std::optional<std::vector<AclTag>>& tags,
                    const std::string& when) {
    std::optional<uint64_t> applied;
    std::optional<uint64_t> rows_index;
    auto got = live_->view(txn, store(), tags, &applied, &rows_index);
    ASSERT_TRUE(got) << got.error().display();
    // The lengths kept beside the bitmaps, when handed out (under the applied index, or under the
    // index the view gave for the rows), are the rows the snapshot holds.
    if (applied) {
      ASSERT_TRUE(rows_index && *rows_index <= *applied) << when;
      for (uint8_t f = 0; f < kFieldCount; ++f) {
        for (const std::optional<uint64_t> filed : {std::optional<uint64_t>(), rows_index}) {
          Bm25DoclenCache handed;
          live_->share_lengths(*applied, f, handed, filed);
          auto kept = handed.get(txn, store(), kShard, f, filed ? filed : applied);
          ASSERT_TRUE(kept);
          std::vector<Posting> rows;
          ASSERT_TRUE(StorePostingReader(txn, store(), kShard).read_doclens(f, rows));
          ASSERT_EQ((*kept)->size(), rows.size()) << when << " field " << int(f);
          for (size_t i = 0; i < rows.size(); ++i) {
            EXPECT_TRUE((**kept)[i].doc == rows[i].doc && (**kept)[i].tf == rows[i].tf) << when;
          }
          if (handed.builds() == 0) ++lengths_shared_;
        }
      }
    }
    auto fresh = build_bm25_scope_bitmaps_in(txn, store(), kShard);
    ASSERT_TRUE(fresh) << fresh.error().display();
    EXPECT_TRUE(*(*got)->bitmaps == *fresh) << when;
    // Every snapshot given one rows index holds the same full-text rows and files the same doc ids
    // under the same tags: what the caches keep under it serves them all.
    if (rows_index) {
      TextRows now = text_rows(txn);
      auto [seen, first] = seen_rows_.try_emplace(*rows_index, now, *fresh);
      if (!first) {
        EXPECT_TRUE(seen->second.first == now) << when << " rows index " << *rows_index;
        EXPECT_TRUE(seen->second.second == *fresh) << when << " rows index " << *rows_index;
      }
    }
    Roaring allowed;
    if (tags) {
      for (const AclTag& t : *tags) {
        if (const Roaring* b = fresh->bitmap(t)) allowed |= *b;
      }
    } else {
      allowed = fresh->union_non_pack();
    }
    EXPECT_TRUE((*got)->allowed == allowed) << when;
    if (applied) expect_fresh_scores(txn, **got, *applied, *rows_index, *fresh, allowed, when);
  }
  // The corpus totals the view holds before any search under it (brought forward with the
  // bitmaps) are what counting them again gives, and searches under it, through the caches as an
  // engine keeps them, score exactly as under a fresh build read row by row.
  void expect_fresh_scores(tulmdb::Txn& txn, const Bm25ScopeView& view, uint64_t applied,
                           uint64_t rows_index, const Bm25ScopeBitmaps& fresh,
                           const Roaring& allowed, const std::string& when) {
    const Bm25AllowedFilter fresh_filter(allowed, fresh);
    StorePostingReader plain(txn, store(), kShard);
    for (uint8_t f = 0; f < kFieldCount; ++f) {
      auto held = view.counts.corpus(rows_index, f);
      if (!held) continue;
      auto counted = scorer::filtered_corpus_contribution(plain, f, {}, fresh_filter);
      ASSERT_TRUE(counted) << counted.error().display();
      EXPECT_EQ(*held, counted->first) << when << " field " << int(f);
      ++totals_held_;
    }
    live_->share_lengths(applied, 1, *doclens_, rows_index);
    const Bm25AllowedFilter kept_filter = view.filter();
    for (const char* text : {"w0", "w3 w5", "x", "w1 w2 w4 w6 v"}) {
      auto q = query::parse(text, tokenizer_);
      ASSERT_TRUE(q);
      StorePostingReader cached(txn, store(), kShard, doclens_.get(), postings_.get());
      cached.with_cache_index(rows_index);
      auto kept = scorer::search(cached, 1, *q, kept_filter, 10);
      ASSERT_TRUE(kept) << kept.error().display();
      auto want = scorer::search(plain, 1, *q, fresh_filter, 10);
      ASSERT_TRUE(want) << want.error().display();
      EXPECT_EQ(*kept, *want) << when << " query " << text;
    }
  }
  // Caches filed under rows indexes of a history that no longer holds (a restart, an installed
  // image) start empty, as an engine's do.
  void forget_caches() {
    doclens_ = std::make_unique<Bm25DoclenCache>();
    postings_ = std::make_unique<Bm25PostingCache>();
  }
  void expect_fresh(const std::string& when) {
    auto txn = store().begin();
    expect_fresh(txn, std::nullopt, when);
    expect_fresh(txn, std::vector<AclTag>{AclTag::group_for("g1"), at_pack()}, when);
  }
  static AclTag at_pack() { return AclTag::pack(5); }

  std::shared_ptr<Bm25LiveScopes> live_;
  uint64_t lengths_shared_ = 0;
  uint64_t totals_held_ = 0;
  const Tokenizer tokenizer_;
  std::unique_ptr<Bm25DoclenCache> doclens_;
  std::unique_ptr<Bm25PostingCache> postings_;
  // By rows index: the full-text rows and the bitmaps of the first snapshot given it.
  std::map<uint64_t, std::pair<TextRows, Bm25ScopeBitmaps>> seen_rows_;
};

TEST_F(LiveScopesTest, BatchesBringTheBitmapsForwardWithoutABuild) {
  const uint64_t builds = live_->builds();
  v1::NodeRecord a = at::node(U(1), "alpha beta", "g1");
  apply_ok(batch({at::put_node_effect(a), at::put_node_effect(at::node(U(2), "gamma", "g2"))}));
  expect_fresh("after two creates");
  a.set_acl_tag(at::group_tag("g2"));  // the record changes scope
  apply_ok(batch({at::put_node_effect(a)}));
  expect_fresh("after a scope change");
  apply_ok(batch({at::delete_node_effect(U(2), true)}));
  expect_fresh("after a delete");
  EXPECT_EQ(live_->builds(), builds);
  EXPECT_EQ(live_->folds(), 3u);
}

// A batch that files no record (a number set) leaves the view, with the counts searches made
// under it, and the rows index as they were; one that changes a text or a tag moves the rows
// index to its own and gives a new view.
TEST_F(LiveScopesTest, BatchesFilingNoRecordKeepTheViewAndTheRowsIndex) {
  v1::NodeRecord a = at::node(U(1), "alpha beta", "g1");
  apply_ok(batch({at::put_node_effect(a)}));
  struct Seen {
    std::shared_ptr<const Bm25ScopeView> view;
    uint64_t applied;
    uint64_t rows;
  };
  auto look = [&]() {
    auto txn = store().begin();
    std::optional<uint64_t> applied;
    std::optional<uint64_t> rows;
    auto v = live_->view(txn, store(), std::nullopt, &applied, &rows);
    EXPECT_TRUE(v && applied && rows);
    return Seen{v ? *v : nullptr, applied.value_or(0), rows.value_or(0)};
  };
  const Seen created = look();
  EXPECT_EQ(created.rows, created.applied);
  auto scored = [](v1::NodeRecord n, int64_t score) {
    (*n.mutable_attributes())["score"].set_int_value(score);
    return n;
  };
  // (the batch, whether it changes what the bitmaps are made of)
  const struct {
    const char* what;
    v1::NodeRecord node;
    bool changes;
  } kSteps[] = {
      {"a number set", scored(a, 1), false},
      {"another number set", scored(a, 2), false},
      {"the text changed", scored(at::node(U(1), "alpha", "g1"), 2), true},
      {"a number set after it", scored(at::node(U(1), "alpha", "g1"), 3), false},
      {"the group changed", scored(at::node(U(1), "alpha", "g2"), 3), true},
  };
  Seen last = created;
  for (const auto& step : kSteps) {
    apply_ok(batch({at::put_node_effect(step.node)}));
    const Seen now = look();
    EXPECT_GT(now.applied, last.applied) << step.what;
    if (step.changes) {
      EXPECT_EQ(now.rows, now.applied) << step.what;
      EXPECT_NE(now.view, last.view) << step.what;
    } else {
      EXPECT_EQ(now.rows, last.rows) << step.what;
      EXPECT_EQ(now.view, last.view) << step.what;
    }
    expect_fresh(step.what);
    last = now;
  }
}

TEST_F(LiveScopesTest, AnOlderSnapshotSeesTheBitmapsOfItsOwnState) {
  apply_ok(batch({at::put_node_effect(at::node(U(1), "alpha", "g1"))}));
  auto old_txn = store().begin();
  v1::NodeRecord moved = at::node(U(1), "alpha", "g2");
  apply_ok(batch({at::put_node_effect(moved), at::put_node_effect(at::node(U(3), "x", "g1"))}));
  expect_fresh("the newer state first");
  // The older statement still finds the record in g1, and nothing of the newer one.
  expect_fresh(old_txn, std::nullopt, "the older snapshot");
  auto v = live_->view(old_txn, store(), std::vector<AclTag>{AclTag::group_for("g1")});
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)->allowed.cardinality(), 1u);
  EXPECT_FALSE((*v)->bitmaps->doc_ids().contains(U(3)));
}

TEST_F(LiveScopesTest, BatchesReportingNoChangeAreNotHeldWithoutBound) {
  // Kept bitmaps at the store's applied index, then a long run of announced batches that report
  // no change (a number set on a record, as most writes are) and no search to fold them: they
  // count against the held limit like reported changes, so the next search builds afresh.
  apply_ok(batch({at::put_node_effect(at::node(U(1), "alpha", "g1"))}));
  expect_fresh("bitmaps kept at the applied index");
  const uint64_t builds = live_->builds();
  auto txn = store().begin();
  uint64_t applied = *graph::apply::read_applied_index(store(), kShard);
  for (size_t i = 0; i <= Bm25LiveScopes::kMaxHeldEntries; ++i) {
    ++applied;
    live_->prepared(applied, txn.snapshot(), ScopeDelta{});
    live_->committing(applied, txn.snapshot());
  }
  expect_fresh(txn, std::nullopt, "after the run");
  EXPECT_EQ(live_->builds(), builds + 1);
}

// Runs of batches held between searches, small and large ones mixed (small batches' entries are
// copied together, large ones keep their own), folded part by part by older snapshots and then at
// once: every snapshot sees what a build gives.
TEST_F(LiveScopesTest, HeldBatchesOfAnySizeFoldAsABuildGives) {
  const struct {
    size_t batches;
    size_t records;
    bool retouch;  // the records written first, written again with other text and tags
  } kRuns[] = {
      {3, 1, false},    {1, 300, false}, {1, 2, false},  {1, 300, false}, {20, 250, false},
      {1, 5000, false}, {2, 3, false},   {1, 300, true}, {1, 255, false}, {1, 256, false},
  };
  uint32_t next = 0;
  const uint64_t builds = live_->builds();
  std::vector<std::unique_ptr<tulmdb::Txn>> older;
  for (const auto& run : kRuns) {
    for (size_t b = 0; b < run.batches; ++b) {
      std::vector<v1::Effect> effects;
      for (size_t r = 0; r < run.records; ++r) {
        const uint32_t n = run.retouch ? static_cast<uint32_t>(r) : next++;
        const auto u = U(static_cast<uint8_t>(n % 256), static_cast<uint8_t>(1 + n / 256));
        const std::string text = (run.retouch ? "w1 w2 v" : "w") + std::to_string(n % 7);
        effects.push_back(at::put_node_effect(at::node(u, text, n % 3 == 0 ? "g1" : "g2")));
      }
      apply_ok(batch(std::move(effects)));
    }
    older.push_back(std::make_unique<tulmdb::Txn>(store().begin()));
  }
  for (size_t i = 0; i < older.size(); ++i) {
    expect_fresh(*older[i], std::nullopt, "older snapshot " + std::to_string(i));
  }
  expect_fresh("after every run");
  // One batch at a time between searches, large and small, into the room the last fold left.
  for (const size_t records : {300, 2, 400, 400, 1, 300}) {
    std::vector<v1::Effect> effects;
    for (size_t r = 0; r < records; ++r) {
      const uint32_t n = next++;
      const auto u = U(static_cast<uint8_t>(n % 256), static_cast<uint8_t>(1 + n / 256));
      effects.push_back(at::put_node_effect(at::node(u, "w" + std::to_string(n % 5), "g1")));
    }
    apply_ok(batch(std::move(effects)));
    expect_fresh("a batch of " + std::to_string(records) + " between searches");
  }
  // Each snapshot had the kept bitmaps brought forward to it.
  EXPECT_EQ(live_->builds(), builds);
  EXPECT_GT(live_->folds(), 30u);
}

TEST_F(LiveScopesTest, WithoutTheApplyPathEachAppliedIndexIsBuiltAfresh) {
  // A listener that is not wired hears of no batch: it never brings bitmaps forward.
  live_ = std::make_shared<Bm25LiveScopes>(kShard);
  ASSERT_TRUE(live_->warm(store()));
  apply_ok(batch({at::put_node_effect(at::node(U(1), "alpha", "g1"))}));
  expect_fresh("a batch the listener did not hear of");
  EXPECT_EQ(live_->folds(), 0u);
}

// Nodes a batch creates are filed from what the batch gave them; one the batch touches again, or
// whose uuid already has a doc id, is read back. Each batch, applied or rejected, leaves the kept
// bitmaps and lengths equal to a build.
TEST_F(LiveScopesTest, CreatedNodesAreFiledAsABuildFilesThem) {
  auto with_tag = [](v1::NodeRecord n, std::string tag) {
    n.set_acl_tag(std::move(tag));
    return n;
  };
  const struct {
    const char* what;
    std::vector<v1::Effect> effects;
  } kBatches[] = {
      {"two creates",
       {at::put_node_effect(at::node(U(1), "alpha beta", "g1")),
        at::put_node_effect(at::node(U(2), "gamma", "g2"))}},
      {"created, then changed in the same batch",
       {at::put_node_effect(at::node(U(3), "one", "g1")),
        at::put_node_effect(at::node(U(3), "two three", "g2"))}},
      {"created, then deleted in the same batch",
       {at::put_node_effect(at::node(U(4), "x", "g1")), at::delete_node_effect(U(4), true)}},
      {"only stop words", {at::put_node_effect(at::node(U(5), "the of and", "g1"))}},
      {"no text", {at::put_node_effect(at::node(U(6), "", "g2"))}},
      {"a pack tag", {at::put_node_effect(with_tag(at::node(U(7), "p", "g1"), at::pack_tag(5)))}},
      {"not a valid tag", {at::put_node_effect(with_tag(at::node(U(8), "q", "g1"), "short"))}},
      {"an edge between two new nodes",
       {at::put_node_effect(at::node(U(9), "a", "g1")),
        at::put_node_effect(at::node(U(10), "b", "g2")),
        at::put_edge_effect(at::edge(U(11), U(9), U(10), 1, "g1"))}},
      {"a node with the uuid of an indexed edge",
       {at::put_node_effect(at::node(U(11), "eleven", "g2"))}},
  };
  for (const auto& b : kBatches) {
    (void)apply(batch(b.effects));
    expect_fresh(b.what);
  }
  EXPECT_GT(live_->folds(), 0u);
}

// Several batches brought forward at once, touching one record again and again: each field's
// length is taken from the last batch that read it, the doc id and tag from the last batch.
TEST_F(LiveScopesTest, BatchesBroughtForwardTogetherLeaveWhatABuildGives) {
  const v1::NodeRecord community = at::node(U(1), "alpha gamma", "g1", {3});
  const struct {
    const char* what;
    std::vector<std::vector<v1::Effect>> batches;
  } kHistories[] = {
      {"created with text, deleted, created without text",
       {{at::put_node_effect(at::node(U(1), "alpha beta", "g1"))},
        {at::delete_node_effect(U(1), true)},
        {at::put_node_effect(at::node(U(1), "", "g2"))}}},
      {"moved to another field, then its text dropped",
       {{at::put_node_effect(at::node(U(1), "alpha", "g1"))},
        {at::put_node_effect(community)},
        {at::put_node_effect(at::node(U(1), "", "g1", {3}))}}},
      {"records out of uuid order, one of them twice",
       {{at::put_node_effect(at::node(U(5), "five", "g1"))},
        {at::put_node_effect(at::node(U(2), "two", "g2"))},
        {at::put_node_effect(at::node(U(5), "five again", "g2"))},
        {at::put_node_effect(at::node(U(3), "three", "g1"))}}},
  };
  for (const auto& h : kHistories) {
    for (const auto& effects : h.batches) (void)apply(batch(effects));
    expect_fresh(h.what);
  }
  EXPECT_GT(live_->folds(), 0u);
}

// Updates that set a number, keep the text or the tag, or change them, alone or twice in one batch,
// on nodes, edges and a node and an edge of one uuid: each batch leaves the same rows as upkeep
// without the listener, and kept bitmaps and lengths equal to a build.
TEST_F(LiveScopesTest, UpdatesKeepingTextAndTagLeaveWhatABuildGives) {
  auto plain_store = open_another("plain");
  ASSERT_TRUE(plain_store);
  const index::ApplyIndexes plain;
  auto scored = [](v1::NodeRecord n, int64_t score) {
    (*n.mutable_attributes())["score"].set_int_value(score);
    return n;
  };
  auto edge_scored = [](v1::EdgeRecord e, int64_t score) {
    (*e.mutable_attributes())["score"].set_int_value(score);
    return e;
  };
  auto tagged = [](v1::NodeRecord n, std::string tag) {
    n.set_acl_tag(std::move(tag));
    return n;
  };
  const v1::NodeRecord a = at::node(U(1), "alpha beta", "g1");
  const v1::NodeRecord b = at::node(U(2), "gamma", "g2");
  const v1::EdgeRecord e = at::edge(U(3), U(1), U(2), 1, "g1");
  const v1::NodeRecord shared = at::node(U(3), "shared uuid", "g2");
  const struct {
    const char* what;
    std::vector<v1::Effect> effects;
  } kBatches[] = {
      {"creates", {at::put_node_effect(a), at::put_node_effect(b), at::put_edge_effect(e)}},
      {"a number set", {at::put_node_effect(scored(a, 1))}},
      {"the same record again", {at::put_node_effect(scored(a, 1))}},
      {"a number set twice in one batch",
       {at::put_node_effect(scored(a, 2)), at::put_node_effect(scored(a, 3))}},
      {"created, then a number set in the same batch",
       {at::put_node_effect(at::node(U(4), "delta", "g1")),
        at::put_node_effect(scored(at::node(U(4), "delta", "g1"), 7))}},
      {"the text changed", {at::put_node_effect(scored(at::node(U(1), "alpha", "g1"), 3))}},
      {"the text changed, then a number set in the same batch",
       {at::put_node_effect(at::node(U(2), "gamma epsilon", "g2")),
        at::put_node_effect(scored(at::node(U(2), "gamma epsilon", "g2"), 1))}},
      {"a number set, then the text changed in the same batch",
       {at::put_node_effect(scored(at::node(U(2), "gamma epsilon", "g2"), 2)),
        at::put_node_effect(scored(at::node(U(2), "zeta", "g2"), 2))}},
      {"the group changed", {at::put_node_effect(scored(at::node(U(1), "alpha", "g2"), 3))}},
      {"the tag alone changed",
       {at::put_node_effect(tagged(scored(at::node(U(1), "alpha", "g2"), 3), at::pack_tag(5)))}},
      {"a number set, then the tag changed in the same batch",
       {at::put_node_effect(scored(at::node(U(2), "zeta", "g2"), 5)),
        at::put_node_effect(tagged(scored(at::node(U(2), "zeta", "g2"), 5), "short"))}},
      {"an invalid tag kept",
       {at::put_node_effect(tagged(scored(at::node(U(2), "zeta", "g2"), 6), "short"))}},
      {"a number set on an edge", {at::put_edge_effect(edge_scored(e, 1))}},
      {"a node with the uuid of the edge", {at::put_node_effect(shared)}},
      {"a number set on the edge under the node", {at::put_edge_effect(edge_scored(e, 2))}},
      {"a number set on the node over the edge", {at::put_node_effect(scored(shared, 1))}},
      {"a number set, then the record deleted in the same batch",
       {at::put_node_effect(scored(at::node(U(4), "delta", "g1"), 8)),
        at::delete_node_effect(U(4), true)}},
  };
  for (const auto& batch_case : kBatches) {
    const v1::EffectsBatch b = batch(batch_case.effects);
    const bool applied = apply(b).has_value();
    EXPECT_EQ(apply_on(*plain_store, b, plain).has_value(), applied) << batch_case.what;
    EXPECT_TRUE(dump() == dump(*plain_store)) << batch_case.what;
    expect_fresh(batch_case.what);
  }
  EXPECT_GT(live_->folds(), 0u);
}

// Random interleavings of creates, scope changes, deletes, edges, rejected and replayed batches,
// wipes, installed images and restarts, with searches through new and older snapshots: every view
// equals a build through the same snapshot, and searches under it score as under that build.
TEST_F(LiveScopesTest, RandomHistoriesMatchAFreshBuild) {
  std::mt19937_64 rng(20261219);
  const std::vector<std::string> groups = {"g1", "g2", "g3"};
  std::optional<std::string> image;
  std::vector<std::unique_ptr<tulmdb::Txn>> old_txns;
  auto tag_of = [&](uint64_t r) -> std::string {
    switch (r % 6) {
      case 4:
        return at::pack_tag(5);
      case 5:
        return "short tag";  // not a valid tag: never filed
      default:
        return at::group_tag(groups[r % 3]);
    }
  };
  for (int step = 0; step < 400; ++step) {
    const uint64_t r = rng();
    const uint8_t n = static_cast<uint8_t>(1 + rng() % 24);
    std::vector<v1::Effect> effects;
    switch (r % 20) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4:
      case 5: {
        std::string words;  // one to four words: the length row changes with them
        for (uint64_t w = 0, k = 1 + rng() % 4; w < k; ++w)
          words += " w" + std::to_string(rng() % 7);
        v1::NodeRecord node = at::node(U(n), words, groups[r % 3]);
        node.set_acl_tag(tag_of(rng()));
        effects.push_back(at::put_node_effect(node));
        if (r % 2 == 0) {
          effects.push_back(at::put_node_effect(at::node(U(static_cast<uint8_t>(n + 1)), "x")));
        }
        break;
      }
      case 6:
      case 7:
        effects.push_back(at::delete_node_effect(U(n), true));
        break;
      case 8:
      case 9: {
        // An edge between two nodes that may not exist: such a batch is rejected.
        v1::EdgeRecord e = at::edge(U(n, 1), U(n), U(static_cast<uint8_t>(1 + rng() % 24)));
        e.set_acl_tag(tag_of(rng()));
        effects.push_back(at::put_edge_effect(e));
        break;
      }
      case 10:
        effects.push_back(at::delete_edge_effect(U(n, 1)));
        break;
      case 11: {
        v1::Effect wipe;
        wipe.mutable_wipe_data()->set_category(v1::WIPE_CATEGORY_GRAPH);
        if (rng() % 4 != 0) wipe.mutable_wipe_data()->set_group_id(groups[rng() % 3]);
        effects.push_back(wipe);
        break;
      }
      case 12: {
        // An image of this moment, installed later.
        auto exported = graph::snapshot::export_shard(store(), kShard);
        ASSERT_TRUE(exported) << exported.error().display();
        image = std::move(*exported);
        break;
      }
      case 13:
        if (image) {
          ASSERT_TRUE(graph::snapshot::import_shard(store(), kShard, *image));
          live_->reset(store());
          // The history goes on from the image's index with other batches.
          seen_rows_.clear();
          forget_caches();
        }
        break;
      case 14:
        restart();
        break;
      case 15:
        old_txns.push_back(std::make_unique<tulmdb::Txn>(store().begin()));
        break;
      default:
        effects.push_back(at::set_vector_effect(U(n), 0, {1.0f, 0.5f}));
        effects.push_back(
            at::put_node_effect(at::node(U(static_cast<uint8_t>(30 + n)), "v", groups[n % 3])));
        break;
    }
    // Some batches repeat an earlier request id: the replay is answered from the deduplication
    // row and applies nothing.
    const std::string request_id = rng() % 5 == 0 ? "req" + std::to_string(rng() % 4) : "";
    if (!effects.empty()) (void)apply(batch(std::move(effects), request_id));
    const std::string when = "step " + std::to_string(step) + " op " + std::to_string(r % 20);
    if (rng() % 3 != 0) expect_fresh(when);
    if (!old_txns.empty() && rng() % 4 == 0) {
      const size_t pick = rng() % old_txns.size();
      expect_fresh(*old_txns[pick], std::nullopt, when + " (older snapshot)");
      old_txns.erase(old_txns.begin() + static_cast<std::ptrdiff_t>(pick));
    }
  }
  // The fast path carried most of the history.
  EXPECT_GT(live_->folds(), 0u);
  EXPECT_GT(lengths_shared_, 0u);
  EXPECT_GT(totals_held_, 0u);
}

}  // namespace
}  // namespace kelvarin::index::bm25
