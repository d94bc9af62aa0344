#include "graph/inspect.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>

#include "graph/apply/testutil/apply_fixture.h"
#include "graph/counters.h"
#include "graph/testutil/store_fixture.h"
#include "kelvarin/v1/records.pb.h"
#include "proto/canonical.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using inspect::CountMap;
using storage::Cf;
using testing::B;
using testing::U;

// Lower-cases and splits on spaces: enough to drive the inspection without the index's tokenizer.
std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : std::string(text) + " ") {
    if (c == ' ') {
      if (!cur.empty()) out.push_back(std::move(cur));
      cur.clear();
    } else {
      cur.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    }
  }
  return out;
}

class InspectTest : public testing::StoreFixture {
 protected:
  void node(uint8_t id, const std::string& group) {
    v1::NodeRecord n;
    n.set_uuid(B(U(id)));
    n.set_group_id(group);
    n.set_acl_tag(apply::testing::group_tag(group));
    put_message(Cf::g_node, keys::node_key(kShard, U(id)), n);
  }
  void edge(uint8_t id, const std::string& group) {
    v1::EdgeRecord e;
    e.set_edge_uuid(B(U(id)));
    e.set_src(B(U(200)));  // endpoints that are no node here, as the wipes read every edge whole
    e.set_dst(B(U(201)));
    e.set_group_id(group);
    e.set_acl_tag(apply::testing::group_tag(group));
    put_message(Cf::g_edge, keys::edge_key(kShard, U(id)), e);
  }
  void vec(uint8_t kind, uint8_t id) { put(Cf::v_vec, keys::vec_key(kShard, kind, U(id)), "v"); }
  void checkpoint(uint8_t id, const std::string& group) {
    v1::EnrichCheckpoint c;
    c.set_group_id(group);
    put_message(Cf::enrichment, keys::enrichment_key(kShard, U(id)), c);
  }
  void sub(uint8_t id, const std::string& group) {
    v1::TriggerSub t;
    t.set_sub_uuid(B(U(id)));
    t.set_group_id(group);
    put_message(Cf::trig_subs, keys::trig_sub_key(kShard, U(id)), t);
  }
  void job(uint8_t id, const std::string& group, bool content = false) {
    v1::DreamJob j;
    if (content) j.mutable_scope()->set_content_id("cid");
    if (!group.empty()) j.mutable_scope()->set_group_id(group);
    put_message(Cf::dream_jobs, keys::dream_job_key(kShard, U(id)), j);
  }
  void stats(uint8_t id, uint64_t count, int64_t last) {
    v1::Stats s;
    s.set_access_count(count);
    s.set_last_access_ms(last);
    put_message(Cf::stats, keys::stats_key(kShard, U(id)), s);
  }

  // Two groups and ungrouped rows of every kind a wipe touches, and some of shard 8.
  void fill() {
    node(1, "a");
    node(2, "b");
    node(3, "");
    edge(11, "a");
    edge(12, "b");
    vec(0, 1);
    vec(1, 11);  // the edge's fact vector
    vec(0, 2);
    vec(1, 12);
    vec(0, 3);
    checkpoint(21, "a");
    checkpoint(22, "b");
    sub(31, "a");
    sub(32, "b");
    job(41, "a");
    job(42, "b");
    job(43, "", true);
    job(44, "");  // no target
    put(Cf::dream_jobs, keys::dream_coeffs_key(kShard, group_hash16("a")), "coefficients");
    put(Cf::t_post, keys::post_key(kShard, 1, "apple", U(1)), "\x01");
    put(Cf::t_stat, keys::stat_df_key(kShard, 1, "apple"), "\x01");
    put(Cf::t_stat, keys::stat_corpus_key(kShard, 1), "\x01\x05");
    put(Cf::g_node, keys::node_key(kShard + 1, U(1)), "shard 8, never decoded");
    put(Cf::v_vec, keys::vec_key(kShard + 1, 0, U(1)), "v");
  }
};

TEST_F(InspectTest, TopAccess) {
  stats(1, 5, 10);
  stats(2, 9, 100);
  stats(3, 9, 200);
  stats(4, 0, 999);
  put(Cf::stats, keys::stats_prefix(kShard) + "odd key", "\x12\x05");
  auto top = inspect::top_access(store(), kShard, 3);
  ASSERT_TRUE(top) << top.error().display();
  EXPECT_EQ(*top,
            (std::vector<inspect::HotElement>{{U(3), 9, 200}, {U(2), 9, 100}, {U(1), 5, 10}}));
  stats(5, 9, 200);
  stats(6, 9, -1);
  top = inspect::top_access(store(), kShard, 4);
  EXPECT_EQ(*top, (std::vector<inspect::HotElement>{
                      {U(3), 9, 200}, {U(5), 9, 200}, {U(2), 9, 100}, {U(6), 9, -1}}));
  EXPECT_TRUE(inspect::top_access(store(), kShard, 0)->empty());
}

TEST_F(InspectTest, Postings) {
  put(Cf::t_post, keys::post_key(kShard, 1, "apple", U(1)), "\x03");
  put(Cf::t_post, keys::post_key(kShard, 1, "apple", U(2)), "\x01trailing");
  put(Cf::t_post, keys::post_key(kShard, 1, "applesauce", U(4)), "\x01");
  put(Cf::t_stat, keys::stat_df_key(kShard, 1, "apple"), "\x02");
  put(Cf::t_stat, keys::stat_corpus_key(kShard, 1), "\x0a\x32");
  put(Cf::t_stat, keys::stat_doclen_key(kShard, 1, U(1)), "\x07");
  put(Cf::d_docid, keys::docid_key(kShard, U(1)), std::string("\0\0\0\x05", 4));
  put(Cf::t_post, keys::post_key(kShard, 3, "apple", U(3)), "\x02");  // no t_stat rows at all

  auto got = inspect::inspect_postings(store(), kShard, "Apple pear apple", "", words);
  ASSERT_TRUE(got) << got.error().display();
  EXPECT_EQ(got->text, "Apple pear apple");
  EXPECT_EQ(got->terms, (std::vector<std::string>{"apple", "pear"}));
  const std::vector<inspect::PostingListRow> want = {
      {"apple",
       1,
       "node_name_and_summary",
       2,
       10,
       50,
       {{U(1), 3, 7, 5, true}, {U(2), 1, 0, 0, false}}},
      {"apple", 3, "edge_name_and_fact", 0, 0, 0, {{U(3), 2, 0, 0, false}}},
  };
  EXPECT_EQ(got->rows, want);

  auto one = inspect::inspect_postings(store(), kShard, "apple", "edge_name_and_fact", words);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->rows, std::vector<inspect::PostingListRow>{want[1]});

  auto none = inspect::inspect_postings(
      store(), kShard, "the the", "", [](std::string_view) { return std::vector<std::string>{}; });
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->terms.empty());
  EXPECT_TRUE(none->rows.empty());

  struct Bad {
    const char* field;
    Cf cf;
    std::string key;
    std::string value;
    std::string display;
    std::string good;  // put back after the case
  };
  const std::vector<Bad> bad = {
      {"title", Cf::t_stat, keys::stat_df_key(kShard, 1, "apple"), "\x02",
       "malformed data: unknown fulltext field name", "\x02"},
      {"", Cf::t_stat, keys::stat_df_key(kShard, 1, "apple"), "\x80",
       "malformed data: t_stat df varint", "\x02"},
      {"", Cf::t_stat, keys::stat_corpus_key(kShard, 1), "\x0a", "malformed data: t_stat corpus",
       "\x0a\x32"},
      {"", Cf::t_post, keys::post_key(kShard, 1, "apple", U(2)), "\xff",
       "malformed data: t_post term-freq varint", "\x01"},
      {"", Cf::t_stat, keys::stat_doclen_key(kShard, 1, U(1)), "",
       "malformed data: t_stat doclen varint", "\x07"},
      {"", Cf::d_docid, keys::docid_key(kShard, U(1)), "\x05",
       "malformed data: docid value is not 4 bytes", std::string("\0\0\0\x05", 4)},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.display);
    put(b.cf, b.key, b.value);
    auto r = inspect::inspect_postings(store(), kShard, "apple", b.field, words);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().display(), b.display);
    put(b.cf, b.key, b.good);
  }
  EXPECT_EQ(inspect::inspect_postings(store(), kShard, "apple", "", words)->rows, want);
}

// The full-text index reads the postings of a term from the keys of exactly its prefix and a
// uuid; a key of another length under the prefix (cut short, or with bytes after the uuid) is no
// posting of the term, and its last 16 bytes are no element's uuid.
TEST_F(InspectTest, KeysOfAnotherLengthUnderATermAreNoPostings) {
  put(Cf::t_post, keys::post_key(kShard, 1, "apple", U(1)), "\x03");
  const std::string prefix = keys::post_prefix(kShard, 1, "apple");
  const std::string uuid = B(U(2));
  put(Cf::t_post, prefix + uuid.substr(0, 10), "\x01");
  put(Cf::t_post, prefix + uuid + "x", "\xff");
  auto got = inspect::inspect_postings(store(), kShard, "apple", "node_name_and_summary", words);
  ASSERT_TRUE(got) << got.error().display();
  ASSERT_EQ(got->rows.size(), 1u);
  EXPECT_EQ(got->rows[0].postings, (std::vector<inspect::Posting>{{U(1), 3, 0, 0, false}}));
}

TEST_F(InspectTest, Counts) {
  fill();
  stats(1, 1, 1);
  put(Cf::s_meta, keys::meta_key(kShard, 0), "not counted");
  auto all = inspect::count_all_cf_rows(store(), kShard);
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 26u);
  EXPECT_EQ(all->count("s_meta"), 0u);
  EXPECT_EQ(all->at("g_node"), 3u);
  EXPECT_EQ(all->at("v_vec"), 5u);
  EXPECT_EQ(all->at("dream_jobs"), 5u);
  EXPECT_EQ(all->at("stats"), 1u);
  EXPECT_EQ(all->at("ord_tree"), 0u);
  EXPECT_EQ(all->begin()->first, "challenges");

  EXPECT_EQ(
      *inspect::count_prefix(store(), storage::cf_index(Cf::v_vec), keys::vec_prefix(kShard, 1)),
      2u);
  EXPECT_EQ(*inspect::count_group_edges(store(), kShard, "a"), 1u);
  EXPECT_EQ(*inspect::count_group_edges(store(), kShard, "c"), 0u);
  EXPECT_EQ(*inspect::count_subscriptions(store(), kShard), 2u);
}

TEST_F(InspectTest, GroupElementCounts) {
  node(1, "a");
  node(2, "b");
  node(3, "b");
  node(4, "");
  auto counts = inspect::list_group_element_counts(store(), kShard);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (CountMap{{"a", 1}, {"b", 2}}));
  put(Cf::g_node, keys::node_key(kShard, U(5)), "\x0a\x05");
  auto bad = inspect::list_group_element_counts(store(), kShard);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GraphError::Kind::Decode);
}

TEST_F(InspectTest, WipePreviews) {
  fill();
  // A group wipe removes the group's edges and with them their fact vectors: both kinds count.
  const CountMap group_a = {{"dream_jobs", 1}, {"enrichment", 1}, {"g_edge", 1},
                            {"g_node", 1},     {"trig_subs", 1},  {"v_vec", 2}};
  const CountMap every_group = {{"dream_jobs", 3}, {"enrichment", 2}, {"g_edge", 2},
                                {"g_node", 3},     {"trig_subs", 2},  {"v_vec", 5}};
  EXPECT_EQ(*inspect::wipe_group_counts(store(), kShard, "a"), group_a);
  EXPECT_EQ(*inspect::wipe_group_counts(store(), kShard, ""), every_group);
  EXPECT_EQ((*inspect::wipe_group_counts(store(), kShard, "nobody")).at("g_node"), 0u);

  struct Case {
    uint32_t category;
    std::string group;
    CountMap want;
  };
  const std::vector<Case> cases = {
      {0, "a", {}},
      {1, "a", group_a},
      {1, "", every_group},
      {2, "", {{"enrichment", 2}}},
      {2, "b", {{"enrichment", 1}}},
      {3, "", {{"dream_jobs", 5}}},   // job rows and the coefficient row alike
      {3, "a", {{"dream_jobs", 2}}},  // its job and its coefficient row
      {3, "b", {{"dream_jobs", 1}}},
      {4, "", {{"v_vec", 5}}},
      {4, "a", {{"v_vec", 2}}},
      {5, "a", {{"t_post", 1}, {"t_stat", 2}}},  // the group is ignored
      {9, "", {}},  // no category: its wipe touches nothing
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.category << " " << c.group);
    auto got = inspect::wipe_data_counts(store(), kShard, c.category, c.group);
    ASSERT_TRUE(got) << got.error().display();
    EXPECT_EQ(*got, c.want);
  }

  put(Cf::trig_subs, keys::trig_sub_key(kShard, U(33)), "\x12\x05");
  auto bad = inspect::wipe_group_counts(store(), kShard, "a");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GraphError::Kind::Decode);
}

// A storage fault in any scan fails the call; it never reads as a smaller count.
TEST_F(InspectTest, StorageFaultsArePassedOn) {
  fill();
  stats(1, 3, 3);
  damage_family(Cf::g_node);
  damage_family(Cf::stats);
  auto expect_tulm = [](const auto& r, const char* what) {
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), GraphError::Kind::Tulm) << what;
  };
  expect_tulm(inspect::count_all_cf_rows(store(), kShard), "count_all_cf_rows");
  expect_tulm(inspect::list_group_element_counts(store(), kShard), "list_group_element_counts");
  expect_tulm(inspect::wipe_group_counts(store(), kShard, "a"), "wipe_group_counts");
  expect_tulm(inspect::wipe_data_counts(store(), kShard, 4, "a"), "wipe_data_counts");
  expect_tulm(inspect::top_access(store(), kShard, 5), "top_access");
}

// The scans read only the shard's own rows: another shard's damaged table files, which a scan
// past the shard's last key would open, fail none of them.
TEST_F(InspectTest, AnotherShardsDamagedTablesAreNotRead) {
  const std::vector<Cf> families = {Cf::g_node, Cf::g_edge, Cf::v_vec,     Cf::enrichment,
                                    Cf::stats,  Cf::trig_subs, Cf::dream_jobs, Cf::t_post};
  for (Cf cf : families) put(cf, keys::shard_prefix(kShard + 1) + std::string(16, '\x01'), "x");
  for (Cf cf : families) damage_family(cf);
  fill();
  stats(1, 3, 3);
  open();  // this shard's rows now lie in table files of their own
  auto expect_ok = [](const auto& r, const char* what) {
    EXPECT_TRUE(r) << what << ": " << r.error().display();
  };
  expect_ok(inspect::count_all_cf_rows(store(), kShard), "count_all_cf_rows");
  expect_ok(inspect::count_group_edges(store(), kShard, "a"), "count_group_edges");
  expect_ok(inspect::list_group_element_counts(store(), kShard), "list_group_element_counts");
  expect_ok(inspect::top_access(store(), kShard, 5), "top_access");
  for (std::string_view group : {"", "a"}) {
    expect_ok(inspect::wipe_group_counts(store(), kShard, group), "wipe_group_counts");
    for (uint32_t category = 1; category <= 5; ++category) {
      expect_ok(inspect::wipe_data_counts(store(), kShard, category, group), "wipe_data_counts");
    }
  }
  auto postings = inspect::inspect_postings(store(), kShard, "apple", "", words);
  ASSERT_TRUE(postings) << postings.error().display();
  EXPECT_EQ(postings->rows.size(), 1u);
}

}  // namespace
}  // namespace kelvarin::graph

namespace kelvarin::graph::apply {
namespace {

using namespace testing;
namespace keys = storage::keys;
using storage::Cf;

class WipePreviewTest : public ApplyFixture {};

// Seeded shards built through the apply path, previewed, then wiped for real: every count the
// preview gives is the number of rows the wipe then removes from that family. Edges may join
// nodes of two groups and belong to either: a group wipe removes the edges at its nodes whatever
// their group, and those with their vectors. Dream-job counts of a group wipe name the job rows
// only.
TEST_F(WipePreviewTest, CountsAreWhatTheWipeThenRemoves) {
  const char* const groups[] = {"g", "h"};
  for (uint32_t seed = 0; seed < 120; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937 rng(seed);
    auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
    // Each seed starts from an empty shard: a whole-shard wipe clears what the last one left.
    apply_ok(batch({[] {
      v1::Effect e;
      e.mutable_wipe_group()->set_group_id("");
      return e;
    }()}));
    const uint8_t salt = static_cast<uint8_t>(seed);
    std::vector<v1::Effect> effects;
    std::vector<std::pair<types::Uuid16, std::string>> nodes;
    const size_t n_nodes = 2 + pick(6);
    for (size_t i = 0; i < n_nodes; ++i) {
      const auto u = U(static_cast<uint8_t>(i + 1), salt);
      const std::string g = groups[pick(2)];
      nodes.emplace_back(u, g);
      effects.push_back(put_node_effect(node(u, "name " + std::to_string(pick(3)), g)));
      if (pick(2)) effects.push_back(set_vector_effect(u, 0, {1, 0, 0}));
    }
    for (size_t i = 0, n = pick(8); i < n; ++i) {
      const types::Uuid16 src = nodes[pick(nodes.size())].first;
      const types::Uuid16 dst = nodes[pick(nodes.size())].first;
      const auto e = U(static_cast<uint8_t>(0x40 + i), salt);
      effects.push_back(put_edge_effect(edge(e, src, dst, 1, groups[pick(2)])));
      if (pick(2)) effects.push_back(set_vector_effect(e, 1, {0, 1, 0}));
    }
    if (pick(2)) effects.push_back(set_vector_effect(U(0x99, salt), 0, {1, 1, 1}));  // no owner
    for (size_t i = 0, n = pick(4); i < n; ++i) {
      v1::Effect e;
      auto* p = e.mutable_put_enrichment();
      p->set_episode_uuid(B(U(static_cast<uint8_t>(0x60 + i), salt)));
      p->mutable_checkpoint()->set_state(v1::ENRICH_STATE_PENDING);
      p->mutable_checkpoint()->set_group_id(groups[pick(2)]);
      p->mutable_checkpoint()->set_session_uuid(B(U(static_cast<uint8_t>(0x70 + i), salt)));
      p->mutable_checkpoint()->set_seq(1);
      effects.push_back(std::move(e));
    }
    for (size_t i = 0, n = pick(4); i < n; ++i) {
      v1::Effect e;
      auto* p = e.mutable_put_dream_job();
      const auto id = U(static_cast<uint8_t>(0x80 + i), salt);
      p->set_job_uuid(B(id));
      p->mutable_job()->set_job_uuid(B(id));
      if (pick(4) == 0) {
        p->mutable_job()->mutable_scope()->set_content_id("content");
      } else {
        p->mutable_job()->mutable_scope()->set_group_id(groups[pick(2)]);
      }
      effects.push_back(std::move(e));
    }
    for (const char* g : groups) {
      if (pick(2) == 0) continue;
      v1::Effect e;
      e.mutable_put_dream_coeffs()->set_group_id(g);
      e.mutable_put_dream_coeffs()->mutable_coeffs()->set_bias(0.5f);
      effects.push_back(std::move(e));
    }
    for (size_t i = 0, n = pick(3); i < n; ++i) {
      v1::Effect e;
      e.mutable_put_trigger_sub()->mutable_sub()->set_sub_uuid(
          B(U(static_cast<uint8_t>(0x90 + i), salt)));
      e.mutable_put_trigger_sub()->mutable_sub()->set_group_id(groups[pick(2)]);
      effects.push_back(std::move(e));
    }
    apply_ok(batch(std::move(effects)));

    const char* const targets[] = {"g", "h", "", "nobody"};
    const std::string group = targets[pick(std::size(targets))];
    // 0: a group wipe; 6 and 7 name no category, and their wipe touches nothing.
    const uint32_t category = static_cast<uint32_t>(pick(8));
    SCOPED_TRACE("category " + std::to_string(category) + " group '" + group + "'");
    auto preview = category == 0 ? inspect::wipe_group_counts(store(), kShard, group)
                                 : inspect::wipe_data_counts(store(), kShard, category, group);
    ASSERT_TRUE(preview) << preview.error().display();
    auto job_rows = [&](const StoreDump& d) {
      size_t n = 0;
      for (const auto& [k, v] : d[storage::cf_index(Cf::dream_jobs)]) n += k.size() == 20;
      return n;
    };
    const StoreDump before = dump();
    v1::Effect wipe;
    if (category == 0) {
      wipe.mutable_wipe_group()->set_group_id(group);
    } else {
      wipe.mutable_wipe_data()->set_category(static_cast<v1::WipeCategory>(category));
      wipe.mutable_wipe_data()->set_group_id(group);
    }
    apply_ok(batch({wipe}));
    const StoreDump after = dump();
    for (const auto& [family, counted] : *preview) {
      SCOPED_TRACE(family);
      size_t cf = 0;
      while (storage::kDataFamilies[cf].name != family) ++cf;
      const bool jobs_only = family == "dream_jobs" && (category == 0 || category == 1);
      const uint64_t removed = jobs_only ? job_rows(before) - job_rows(after)
                                         : before[cf].size() - after[cf].size();
      EXPECT_EQ(counted, removed);
    }
  }
}

// A checkpoint whose header reads but whose whole record does not decode fails the preview, as it
// fails the wipe: counting it would announce a wipe that then cannot run.
TEST_F(WipePreviewTest, ACheckpointThatDoesNotDecodeFailsThePreviewAsItFailsTheWipe) {
  v1::EnrichCheckpoint c;
  c.set_group_id("g");
  c.set_seq(3);
  const std::string header = proto::encode_canonical(c);
  struct Case {
    const char* what;
    std::string tail;  // appended after the header fields, outside them
  };
  const Case cases[] = {
      {"stage sent as a length-delimited field", std::string("\x12\x00", 2)},
      {"provided enrichment whose inner field key does not end", std::string("\x5a\x01\xff", 3)},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.what);
    const auto episode = U(0x61);
    put(Cf::enrichment, keys::enrichment_key(kShard, episode), header + t.tail);
    for (uint32_t category : {0u, 2u}) {  // 0: a group wipe
      SCOPED_TRACE("category " + std::to_string(category));
      auto preview = category == 0 ? inspect::wipe_group_counts(store(), kShard, "g")
                                   : inspect::wipe_data_counts(store(), kShard, category, "g");
      ASSERT_FALSE(preview) << "counted " << preview->at("enrichment");
      EXPECT_EQ(preview.error().kind(), GraphError::Kind::Decode);
      v1::Effect wipe;
      if (category == 0) {
        wipe.mutable_wipe_group()->set_group_id("g");
      } else {
        wipe.mutable_wipe_data()->set_category(v1::WIPE_CATEGORY_ENRICHMENT);
        wipe.mutable_wipe_data()->set_group_id("g");
      }
      // Straight to the apply path: the fixture's own apply expects deterministic rejections,
      // and this failure is none (the committed wipe cannot be applied at all).
      auto wiped = apply_committed(store(), kShard, marker(1), batch({wipe}), indexes_);
      ASSERT_FALSE(wiped) << "the wipe ran";
      EXPECT_EQ(wiped.error().kind(), GraphError::Kind::Decode);
    }
    // Without a group every row is counted undecoded, as the whole-shard wipe removes it.
    auto shard_wide = inspect::wipe_data_counts(store(), kShard, 2, "");
    ASSERT_TRUE(shard_wide) << shard_wide.error().display();
    EXPECT_EQ(shard_wide->at("enrichment"), 1u);
    del(Cf::enrichment, keys::enrichment_key(kShard, episode));
  }
}

// Rows a wipe refuses, or reads past, are judged alike by its preview: the preview fails where
// the wipe fails, with the same kind of error, and counts where the wipe runs. A preview that
// passed a row its wipe then refused would announce a wipe that stops the shard's group.
TEST_F(WipePreviewTest, ThePreviewRefusesWhatTheWipeRefusesAndNothingElse) {
  auto node_bytes = [](const types::Uuid16& uuid, const std::string& group) {
    return proto::encode_canonical(node(uuid, "n", group));
  };
  auto edge_bytes = [](const types::Uuid16& uuid, const std::string& group) {
    return proto::encode_canonical(edge(uuid, U(1), U(2), 1, group));
  };
  struct Row {
    Cf cf;
    std::string key;
    std::string value;
  };
  struct Case {
    const char* what;
    std::vector<Row> rows;
    uint32_t category;  // 0: a group wipe
    std::string group;
    std::optional<GraphError::Kind> fails;  // how the wipe ends, none when it runs
  };
  const std::string vec_key = keys::vec_key(kShard, 0, U(1));
  const Case cases[] = {
      {"a node of the group whose record names another uuid than its key",
       {{Cf::g_node, keys::node_key(kShard, U(1)), node_bytes(U(2), "g")}},
       0, "g", GraphError::Kind::Malformed},
      {"an undecodable node under a whole-shard wipe, whose Pack check reads every node",
       {{Cf::g_node, keys::node_key(kShard, U(1)), std::string("\x0a\x05" "ab")}},
       0, "", GraphError::Kind::Decode},
      {"an edge whose record names another uuid than its key, whole shard",
       {{Cf::g_edge, keys::edge_key(kShard, U(3)), edge_bytes(U(4), "g")}},
       0, "", GraphError::Kind::Malformed},
      {"a vector key one byte short, vectors of a group",
       {{Cf::v_vec, vec_key.substr(0, 20), "v"}}, 4, "g", GraphError::Kind::Malformed},
      {"a vector key one byte short, every vector",
       {{Cf::v_vec, vec_key.substr(0, 20), "v"}}, 4, "", GraphError::Kind::Malformed},
      {"a vector whose node names another uuid than its key, vectors of a group",
       {{Cf::g_node, keys::node_key(kShard, U(1)), node_bytes(U(2), "g")},
        {Cf::v_vec, vec_key, "v"}},
       4, "g", GraphError::Kind::Malformed},
      {"an undecodable node without a vector, vectors of a group",
       {{Cf::g_node, keys::node_key(kShard, U(5)), std::string("\x0a\x05" "ab")},
        {Cf::v_vec, vec_key, "v"}},
       4, "g", GraphError::Kind::Decode},
      {"vectors of the group and of another group",
       {{Cf::g_node, keys::node_key(kShard, U(1)), node_bytes(U(1), "g")},
        {Cf::g_node, keys::node_key(kShard, U(2)), node_bytes(U(2), "h")},
        {Cf::v_vec, vec_key, "v"},
        {Cf::v_vec, keys::vec_key(kShard, 0, U(2)), "v"}},
       4, "g", std::nullopt},
  };
  uint64_t index = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& r : c.rows) put(r.cf, r.key, r.value);
    auto preview = c.category == 0 ? inspect::wipe_group_counts(store(), kShard, c.group)
                                   : inspect::wipe_data_counts(store(), kShard, c.category, c.group);
    v1::Effect wipe;
    if (c.category == 0) {
      wipe.mutable_wipe_group()->set_group_id(c.group);
    } else {
      wipe.mutable_wipe_data()->set_category(static_cast<v1::WipeCategory>(c.category));
      wipe.mutable_wipe_data()->set_group_id(c.group);
    }
    // Straight to the apply path: a failure here is no deterministic rejection.
    auto wiped = apply_committed(store(), kShard, marker(++index), batch({wipe}), indexes_);
    if (c.fails) {
      ASSERT_FALSE(wiped) << "the wipe ran";
      EXPECT_EQ(wiped.error().kind(), *c.fails) << wiped.error().display();
      ASSERT_FALSE(preview) << "the preview counted what the wipe refuses";
      EXPECT_EQ(preview.error().kind(), *c.fails) << preview.error().display();
      --index;  // the marker did not move
    } else {
      ASSERT_TRUE(wiped) << wiped.error().display();
      ASSERT_TRUE(preview) << "the preview refused a wipe that runs: "
                           << preview.error().display();
      if (c.category == 4) {
        EXPECT_EQ(preview->at("v_vec"), c.group.empty() ? 2u : 1u);
      }
    }
    for (const auto& r : c.rows) del(r.cf, r.key);
  }
}

}  // namespace
}  // namespace kelvarin::graph::apply
