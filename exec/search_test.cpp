// The engine's nearest-in-group lookup and BM25 corpus statistics over a store written through
// the engine's own commits (so postings and the vector log are those of real batches).
#include "exec/search.h"

#include <gtest/gtest.h>

#include "exec/testutil/write_fixture.h"
#include "index/bm25/query.h"
#include "index/bm25/tokenizer.h"
#include "kelvarin/v1/effects.pb.h"

namespace kelvarin::exec {
namespace {

using testing::node_record;
using testing::U;

// Writes small nodes through the engine's own commit path, then checks both searches against
// counts and scores that can be worked out by hand. The fixture supplies the store and the
// applier, the engine is built over them, and `add` commits one node per batch. This helper turns
// a group name into the byte string a record carries as its ACL tag, so that the written nodes
// match the tag the searches derive from the same name.
std::string tag_of(std::string_view group) {
  auto t = types::AclTag::group_for(group).to_bytes();
  return std::string(reinterpret_cast<const char*>(t.data()), t.size());
}

class EngineSearchTest : public testing::WriteFixture {
 protected:
  void SetUp() override {
    WriteFixture::SetUp();
    // The deleter does nothing because the fixture's `applier_` keeps ownership; a normal shared
    // pointer would free the applier a second time.
    engine_ = Engine::with_applier(
        store_, kShard,
        std::shared_ptr<graph::apply::EffectsApplier>(applier_.get(), [](auto*) {}));
  }

  // Commits one node of the group with a name embedding.
  void add(uint8_t id, std::string name, std::string_view group, std::vector<float> vec) {
    // Group id and tag are set together since the nearest lookup needs both: the tag selects the
    // bitmap, and the id is compared again on the record.
    auto node = node_record(U(id), std::move(name));
    node.set_group_id(std::string(group));
    node.set_acl_tag(tag_of(group));
    auto r = engine_->commit_built_batch(
        [&](const storage::Store&, uint32_t shard, v1::EffectsBatch& b) {
          b.set_shard_id(shard);
          b.set_request_id("add-" + std::to_string(id));
          *b.add_effects()->mutable_put_node() = node;
          // An empty vector writes the node alone, which is enough for the BM25 test.
          if (!vec.empty()) {
            auto* sv = b.add_effects()->mutable_set_vector();
            sv->set_vkind(0);
            sv->set_uuid(testing::UB(U(id)));
            for (float f : vec) sv->add_values(f);
          }
          return ExecResult<void>();
        });
    // A failed ASSERT leaves only this helper, so the calling test goes on after it.
    ASSERT_TRUE(r) << r.error().display();
  }

  std::shared_ptr<Engine> engine_;
};

TEST_F(EngineSearchTest, NearestInGroupKeepsTheGroupAndTheMinimumScore) {
  add(1, "a", "g", {1, 0});
  add(2, "b", "g", {0.6f, 0.8f});  // cosine 0.6 with (1, 0)
  add(3, "c", "g", {0, 1});        // cosine 0
  // Closer to the query than node 2, with a cosine near 1, so only its group keeps it out of the
  // result.
  add(4, "d", "other", {1, 0.01f});
  const std::vector<float> q{1, 0};
  // With k = 3 all three nodes of the group could fit; the minimum of 0.6 drops node 3, whose
  // score is 0.
  auto r = engine_->nearest_in_group("g", 0, q, 3, 0.6f);
  ASSERT_TRUE(r) << r.error().display();
  ASSERT_EQ(r->size(), 2u);  // fewer than k: no second search
  EXPECT_EQ((*r)[0].uuid, U(1));
  EXPECT_EQ((*r)[0].node.name(), "a");
  EXPECT_EQ((*r)[1].uuid, U(2));  // a score equal to the minimum is kept
  EXPECT_FLOAT_EQ((*r)[1].score, 0.6f);

  // No cosine is below -1, so here k alone cuts the result.
  auto one = engine_->nearest_in_group("g", 0, q, 1, -1.0f);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(EngineSearchTest, NearestInGroupEmptyCases) {
  add(1, "a", "g", {1, 0});
  const std::vector<float> q{1, 0};
  // No vector was ever written for this group, so the lookup ends at the missing bitmap.
  auto never = engine_->nearest_in_group("nobody", 0, q, 3, 0);
  ASSERT_TRUE(never);
  EXPECT_TRUE(never->empty());
  EXPECT_TRUE(engine_->nearest_in_group("g", 0, {}, 3, 0)->empty());
  EXPECT_TRUE(engine_->nearest_in_group("g", 0, q, 0, 0)->empty());
  EXPECT_EQ(nearest_candidates(3), 35u);
  // Here the factor decides: 4 * 20 = 80 against 20 + 32 = 52.
  EXPECT_EQ(nearest_candidates(20), 80u);
}

// Reports an applied index of 0 behind a committed index of 1 and is never leader, so a
// linearizable read cannot succeed on it.
class NeverCaughtUp final : public EngineRaftGroup {
 public:
  uint64_t applied_sync() const override { return 0; }
  uint64_t committed_sync() const override { return 1; }
  bool is_leader_sync() const override { return false; }
};

TEST_F(EngineSearchTest, CorpusContributionFollowsTheScope) {
  add(1, "alice", "g", {});
  add(2, "alice smith", "other", {});
  add(3, "bob", "g", {});
  const std::vector<uint8_t> fields{1};
  // Terms arrive analyzed, as the query parser leaves them.
  index::bm25::Tokenizer tokenizer;
  const std::vector<std::string> terms = index::bm25::query::parse("alice", tokenizer)->terms();
  ASSERT_EQ(terms.size(), 1u);
  auto all = engine_->bm25_corpus_contribution_scoped(fields, terms, ReadConsistency::Leader, 0,
                                                      std::nullopt);
  ASSERT_TRUE(all) << all.error().display();
  ASSERT_TRUE(all->contains(1));
  // The document count includes bob, who lacks the term, while the term's frequency counts only
  // the two alice nodes.
  EXPECT_EQ(all->at(1).summary.doc_count, 3u);
  EXPECT_EQ(all->at(1).dfs.at(terms[0]), 2u);

  auto scoped = engine_->bm25_corpus_contribution_scoped(
      fields, terms, ReadConsistency::Leader, 0,
      std::vector<types::AclTag>{types::AclTag::group_for("g")});
  ASSERT_TRUE(scoped) << scoped.error().display();
  // The scope leaves nodes 1 and 3, and only node 1 holds the term; node 2 adds to neither number.
  EXPECT_EQ(scoped->at(1).summary.doc_count, 2u);
  EXPECT_EQ(scoped->at(1).dfs.at(terms[0]), 1u);

  // Without fields nothing runs, not even the read level.
  engine_->with_raft_group(std::make_shared<NeverCaughtUp>());
  auto none = engine_->bm25_corpus_contribution_scoped({}, terms, ReadConsistency::Linearizable, 0,
                                                       std::nullopt);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // The same read with a field fails, which shows that the empty success above came from returning
  // before the read level was checked.
  EXPECT_FALSE(engine_->bm25_corpus_contribution_scoped(
      fields, terms, ReadConsistency::Linearizable, 0, std::nullopt));
}

}  // namespace
}  // namespace kelvarin::exec
