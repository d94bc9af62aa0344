// The full-text rows of a merged-away entity after later writes of it: a superseded node holds no
// postings whatever its text, and one put back live holds those of its text, so the rows always
// equal those a store gets from putting the same records afresh.
#include <gtest/gtest.h>

#include <set>

#include "graph/stored_records.h"
#include "graph/apply/testutil/apply_fixture.h"
#include "index/bm25/fields.h"
#include "index/bm25/tokenizer.h"

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
using storage::Cf;
namespace keys = storage::keys;

class MergePostingsTest : public ApplyFixture {
 protected:
  const types::Uuid16 winner_ = U(1);
  const types::Uuid16 loser_ = U(2);

  std::vector<v1::NodeRecord> stored_nodes(const storage::Store& s) const {
    std::vector<v1::NodeRecord> out;
    const StoreDump all = dump(s);
    for (const auto& [key, value] : all[storage::cf_index(Cf::g_node)]) {
      auto decoded = decode_stored_node_at(key, value, kShard);
      EXPECT_TRUE(decoded);
      if (decoded) out.push_back(*decoded);
    }
    return out;
  }
};

TEST_F(MergePostingsTest, LaterWritesOfAMergedAwayNodeKeepItsPostingsTrue) {
  struct Case {
    const char* what;
    std::string name;  // the loser's name in the later write
    bool keep_stamp;   // the later write keeps `superseded_by`
    bool remove;       // the later write deletes the loser instead
    bool indexed;      // the loser holds postings afterwards
  };
  const std::vector<Case> cases = {
      {"put back live with the same text", "Bob Smith", false, false, true},
      {"put back live renamed", "Bobby Smith", false, false, true},
      {"still superseded, same text", "Bob Smith", true, false, false},
      {"still superseded, renamed", "Bobby Tables", true, false, false},
      {"deleted while superseded", "", false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto main = open_another(std::string("main-") + std::to_string(&c - cases.data()));
    ASSERT_TRUE(main);
    auto ok = [&](const storage::Store& s, std::vector<v1::Effect> effects) {
      auto r = apply_on(s, batch(std::move(effects)));
      ASSERT_TRUE(r) << r.error().display();
    };
    ok(*main,
       {put_node_effect(node(winner_, "Robert")), put_node_effect(node(loser_, "Bob Smith"))});
    ok(*main, {merge_effect(B(winner_), {B(loser_)})});

    std::optional<v1::NodeRecord> stamped;
    for (const v1::NodeRecord& n : stored_nodes(*main)) {
      if (n.uuid() == B(loser_)) stamped = n;
    }
    ASSERT_TRUE(stamped && stamped->attributes().contains("superseded_by"));
    if (c.remove) {
      ok(*main, {delete_node_effect(loser_, false)});
    } else {
      v1::NodeRecord later = *stamped;
      later.set_name(c.name);
      if (!c.keep_stamp) later.mutable_attributes()->erase("superseded_by");
      ok(*main, {put_node_effect(later)});
    }

    // The loser's postings are those of its text, or none.
    const auto main_rows = dump(*main);
    std::set<std::string> loser_keys, want_keys;
    for (const auto& [key, value] : main_rows[storage::cf_index(Cf::t_post)]) {
      if (key.ends_with(B(loser_))) loser_keys.insert(key);
    }
    if (c.indexed) {
      const index::bm25::Tokenizer tokenizer;
      for (const auto& [term, freq] : tokenizer.term_freqs(c.name)) {
        want_keys.insert(keys::post_key(kShard, index::bm25::kNodeNameAndSummary, term, loser_));
      }
      ASSERT_FALSE(want_keys.empty());
    }
    EXPECT_EQ(loser_keys, want_keys);
    EXPECT_EQ(main_rows[storage::cf_index(Cf::t_stat)].contains(
                  keys::stat_doclen_key(kShard, index::bm25::kNodeNameAndSummary, loser_)),
              c.indexed);

    // Postings, lengths and statistics are those of a store given the same records by puts.
    auto fresh = open_another(std::string("fresh-") + std::to_string(&c - cases.data()));
    ASSERT_TRUE(fresh);
    std::vector<v1::Effect> puts;
    for (const v1::NodeRecord& n : stored_nodes(*main)) puts.push_back(put_node_effect(n));
    ok(*fresh, std::move(puts));
    const auto fresh_rows = dump(*fresh);
    for (Cf cf : {Cf::t_post, Cf::t_stat}) {
      EXPECT_EQ(main_rows[storage::cf_index(cf)], fresh_rows[storage::cf_index(cf)])
          << "family " << storage::cf_index(cf);
    }
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply
