// The full-text procedures against BM25 worked out from the records themselves: seeded histories
// of batches that add, rewrite, retag, relabel and delete records (several changes of one record
// in a batch included) are committed through a self-contained engine, and after each batch every
// query is asked under several scopes, through the engine's kept scopes and caches and through a
// statement of its own, and compared with the scores that the records' texts and tags give.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "cypher/lower.h"
#include "cypher/parser.h"
#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "exec/text_scan.h"
#include "index/bm25/fields.h"
#include "index/bm25/tokenizer.h"
#include "kelvarin/v1/effects.pb.h"
#include "storage/keys.h"
#include "tulmdb/db/txn.h"
#include "types/acl_tag.h"
#include "types/ordval.h"

namespace kelvarin::exec {
namespace {

using testing::find_call;
using testing::U;
using types::AclTag;

std::string tag_bytes(const AclTag& tag) {
  auto b = tag.to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

// What the model keeps of one record.
struct Rec {
  bool node = true;
  std::vector<uint32_t> labels;  // nodes
  uint32_t etype = 1;            // edges
  std::string name;
  std::string summary;  // nodes: summary; edges: fact
  std::string acl;      // the stored tag bytes
  std::string group;    // the group the tag stands for
  // Node attributes: "content", "source", "source_description", "perspective" and "aliases".
  std::map<std::string, types::Value> attrs;
};

// The attribute's text when it is a non-empty string ("aliases": the non-empty strings of a
// list, joined with one space).
std::optional<std::string> attr_text(const Rec& r, const std::string& key) {
  auto it = r.attrs.find(key);
  if (it == r.attrs.end()) return std::nullopt;
  if (key == "aliases") {
    const auto* list = it->second.if_list();
    if (list == nullptr) return std::nullopt;
    std::string out;
    for (const auto& item : *list) {
      const std::string* s = item.if_string();
      if (s == nullptr || s->empty()) continue;
      out += (out.empty() ? "" : " ") + *s;
    }
    if (out.empty()) return std::nullopt;
    return out;
  }
  const std::string* s = it->second.if_string();
  if (s == nullptr || s->empty()) return std::nullopt;
  return *s;
}

std::string join_parts(std::initializer_list<std::optional<std::string>> parts) {
  std::string out;
  bool any = false;
  for (const auto& p : parts) {
    if (!p) continue;
    out += (any ? " " : "") + *p;
    any = true;
  }
  return out;
}

std::optional<std::string> non_empty(const std::string& s) {
  if (s.empty()) return std::nullopt;
  return s;
}

// The field and text the record is indexed under (nodes: first of Episodic, Entity, Community).
std::optional<std::pair<uint8_t, std::string>> indexed(const Rec& r) {
  using Out = std::pair<uint8_t, std::string>;
  if (!r.node) {
    if (r.etype != 1) return std::nullopt;
    return Out{3, join_parts({non_empty(r.name), non_empty(r.summary)})};
  }
  auto has = [&](uint32_t l) {
    return std::find(r.labels.begin(), r.labels.end(), l) != r.labels.end();
  };
  if (has(2)) {
    return Out{0, join_parts({attr_text(r, "content"), attr_text(r, "source"),
                              attr_text(r, "source_description")})};
  }
  if (has(1)) {
    return Out{1, join_parts({non_empty(r.name), non_empty(r.summary), attr_text(r, "aliases")})};
  }
  if (has(3)) return Out{2, r.name};
  if (has(5)) {
    return Out{
        4, join_parts({non_empty(r.name), attr_text(r, "content"), attr_text(r, "perspective")})};
  }
  return std::nullopt;
}

// A query tree over stems: a leaf, or (op, left, right).
struct Q {
  std::string term;  // leaf when not empty
  int field = -1;    // a leaf's field prefix; -1: the search's own field
  bool is_and = false;
  std::shared_ptr<Q> l, r;
};

struct Corpus {
  uint64_t n = 0;
  uint64_t total = 0;
  std::map<std::string, uint64_t> df;
  // uuid key -> (length, term frequencies)
  std::map<std::string, std::pair<uint32_t, std::map<std::string, uint32_t>>> docs;
};

float leaf_score(const Corpus& c, const std::string& term, uint32_t tf, uint32_t dl) {
  const auto it = c.df.find(term);
  const float df = static_cast<float>(it == c.df.end() ? 0 : it->second);
  const float n = static_cast<float>(c.n);
  const float idf = std::log(((n - df + 0.5f) / (df + 0.5f)) + 1.0f);
  float avgdl = c.n == 0 ? 0.0f : static_cast<float>(c.total) / n;
  if (!(avgdl >= 1.1754944e-38f)) avgdl = 1.1754944e-38f;
  const float ftf = static_cast<float>(tf);
  return (idf * (ftf * 2.2f)) / ((((static_cast<float>(dl) / avgdl) * 0.75f) + 0.25f) * 1.2f + ftf);
}

// The score of a document of field `doc_field` for the query searched in `field`: a leaf matches
// only documents of the field it searches, and is scored with that field's statistics.
std::optional<float> eval(const std::map<uint8_t, Corpus>& cs, const Q& q, uint8_t field,
                          uint8_t doc_field,
                          const std::pair<uint32_t, std::map<std::string, uint32_t>>& doc) {
  if (!q.term.empty()) {
    const uint8_t leaf_field = q.field < 0 ? field : static_cast<uint8_t>(q.field);
    if (leaf_field != doc_field) return std::nullopt;
    auto it = doc.second.find(q.term);
    if (it == doc.second.end()) return std::nullopt;
    return leaf_score(cs.at(leaf_field), q.term, it->second, doc.first);
  }
  auto a = eval(cs, *q.l, field, doc_field, doc);
  auto b = eval(cs, *q.r, field, doc_field, doc);
  if (q.is_and) {
    if (!a || !b) return std::nullopt;
    return *a + *b;
  }
  if (!a && !b) return std::nullopt;
  return (a ? *a : 0.0f) + (b ? *b : 0.0f);
}

class TextScanDifferential : public ::testing::TestWithParam<uint32_t> {
 protected:
  void SetUp() override {
    engine_ = testing::open_quietly(dir_.path());
    ASSERT_NE(engine_, nullptr);
  }

  // The corpus of `field` that a scope admits: `tags` absent admits every group and content tag.
  Corpus corpus(uint8_t field, const std::optional<std::vector<AclTag>>& tags) const {
    Corpus c;
    for (const auto& [key, rec] : recs_) {
      auto ix = indexed(rec);
      if (!ix || ix->first != field) continue;
      if (rec.acl.size() != AclTag::kEncodedSize) continue;
      auto tag = AclTag::from_bytes(std::span<const uint8_t, AclTag::kEncodedSize>(
          reinterpret_cast<const uint8_t*>(rec.acl.data()), AclTag::kEncodedSize));
      if (!tag) continue;
      if (tags) {
        if (std::find(tags->begin(), tags->end(), *tag) == tags->end()) continue;
      } else if (tag->kind() == AclTag::Kind::Pack) {
        continue;
      }
      auto tf = tok_.term_freqs(ix->second);
      uint32_t len = 0;
      for (const auto& [t, n] : tf) len += n;
      for (const auto& [t, n] : tf) ++c.df[t];
      ++c.n;
      c.total += len;
      c.docs[key] = {len, std::move(tf)};
    }
    return c;
  }

  // Commits `batch` as it was built, on the engine's shard.
  EngineResult<graph::apply::ApplyReply> commit(const v1::EffectsBatch& batch) {
    return engine_->commit_built_batch(
        [&](const storage::Store&, uint32_t shard, v1::EffectsBatch& b) {
          b = batch;
          b.set_shard_id(shard);
          return ExecResult<void>();
        });
  }

  common::TempDir dir_;
  common::testutil::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::shared_ptr<Engine> engine_;
  const index::bm25::Tokenizer tok_;
  std::map<std::string, Rec> recs_;  // keyed by the uuid's text form
};

TEST_P(TextScanDifferential, HitsAndScoresFollowTheRecords) {
  std::mt19937 rng(GetParam());
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  // Words of the queries below in other forms (plural, upper case, inside punctuation), stop
  // words, and text that only the full segmentation rules split.
  const std::vector<std::string> words = {
      "apple",       "river",       "stone",        "cloud",
      "green",       "tiger",       "amber",        "ocean",
      "the",         "Rivers",      "APPLES",       "(stone)",
      "green-tiger", "caf\xC3\xA9", "CAF\xC3\x89",  "\xCE\xA3\xCE\x9F\xCE\xA6\xCE\x99\xCE\x91",
      "ocean's",     "3.14",        "\xE2\x80\x94", "amber\xE2\x80\xA6"};
  const std::vector<std::string> tags = {
      tag_bytes(AclTag::group_for("g1")), tag_bytes(AclTag::group_for("g2")),
      tag_bytes(AclTag::content(7)), tag_bytes(AclTag::group_for("g3"))};
  const std::vector<std::string> group_of_tag = {"g1", "g2", "c7", "g3"};
  auto text = [&] {
    std::string t;
    const size_t n = pick(8);
    for (size_t i = 0; i < n; ++i) t += (i ? " " : "") + words[pick(words.size())];
    return t;
  };
  const std::vector<std::vector<uint32_t>> label_sets = {{1}, {1}, {1},    {3}, {1, 3},
                                                         {4}, {2}, {2, 1}, {5}, {5, 3}};
  // An attribute value: text, or now and then a value of another kind that adds no text.
  auto attr_value = [&]() -> types::Value {
    switch (pick(6)) {
      case 0:
        return types::Value(int64_t{7});
      case 1:
        return types::Value(std::vector<types::Value>{types::Value(text()), types::Value(),
                                                      types::Value(std::string()),
                                                      types::Value(text())});
      default:
        return types::Value(text());
    }
  };
  auto attrs = [&] {
    std::map<std::string, types::Value> out;
    for (const char* key : {"content", "source", "source_description", "perspective", "aliases"}) {
      if (pick(3) != 0) out[key] = attr_value();
    }
    return out;
  };
  const size_t kNodes = 40;
  const size_t kEdges = 16;
  auto node_key = [](size_t i) { return testing::uuid_text(U(static_cast<uint8_t>(i + 1))); };
  auto edge_key = [](size_t i) { return testing::uuid_text(U(static_cast<uint8_t>(i + 1), 0xEE)); };

  const std::vector<std::optional<std::vector<AclTag>>> scopes = {
      std::nullopt,
      std::vector<AclTag>{AclTag::group_for("g1")},
      std::vector<AclTag>{AclTag::group_for("g2")},
      std::vector<AclTag>{AclTag::group_for("g1"), AclTag::group_for("g2")},
      std::vector<AclTag>{AclTag::content(7)},
      std::vector<AclTag>{AclTag::group_for("g2"), AclTag::content(7)},
      // The same tags in another order, a tag twice, a tag no record carries.
      std::vector<AclTag>{AclTag::group_for("g2"), AclTag::group_for("g1")},
      std::vector<AclTag>{AclTag::group_for("g3"), AclTag::group_for("g3")},
      std::vector<AclTag>{AclTag::group_for("g9")},
      std::vector<AclTag>{AclTag::group_for("g9"), AclTag::group_for("g3")},
  };
  const std::vector<std::pair<uint8_t, const char*>> fields = {{0, "episode_content"},
                                                               {1, "node_name_and_summary"},
                                                               {2, "community_name"},
                                                               {3, "edge_name_and_fact"},
                                                               {4, "review_content"}};

  auto stem = [&](const std::string& w) { return tok_.tokenize(w).at(0); };
  // Now and then a leaf names a field of its own, or a name that is no field's (which searches
  // the search's own field): the chunk's text after the colon is the leaf's.
  bool prefixed = false;
  std::vector<std::string> prefixes;  // of the leaves made since the last query began
  auto leaf = [&](std::string t) {
    auto q = std::make_shared<Q>();
    q->term = std::move(t);
    std::string prefix;
    const size_t r = pick(10);
    if (r < 2) {
      q->field = static_cast<int>(pick(5));
      prefix = std::string(index::bm25::kFieldNames[static_cast<size_t>(q->field)]) + ":";
      prefixed = true;
    } else if (r == 2) {
      prefix = "mailto:";
    }
    prefixes.push_back(prefix);
    return q;
  };
  auto join = [](std::shared_ptr<Q> a, bool is_and, std::shared_ptr<Q> b) {
    auto q = std::make_shared<Q>();
    q->is_and = is_and;
    q->l = std::move(a);
    q->r = std::move(b);
    return q;
  };
  // Queries of distinct terms: a leaf counted twice scores differently by path, on purpose.
  auto make_query = [&]() -> std::pair<std::string, std::shared_ptr<Q>> {
    std::vector<std::string> w = {
        "apple",   "river", "stone",       "cloud",
        "green",   "tiger", "amber",       "ocean",
        "nothing", "3.14",  "Caf\xC3\xA9", "\xCF\x83\xCE\xBF\xCF\x86\xCE\xB9\xCE\xB1"};
    std::shuffle(w.begin(), w.end(), rng);
    prefixed = false;
    prefixes.clear();
    std::vector<std::shared_ptr<Q>> l;
    for (size_t i = 0; i < 4; ++i) l.push_back(leaf(stem(w[i])));
    auto word = [&](size_t i) { return prefixes[i] + w[i]; };
    switch (pick(5)) {
      case 0:
        return {word(0), l[0]};
      case 1:
        return {word(0) + " " + word(1), join(l[0], false, l[1])};
      case 2:
        return {word(0) + " AND " + word(1), join(l[0], true, l[1])};
      case 3:
        return {word(0) + " " + word(1) + " " + word(2) + " " + word(3),
                join(join(join(l[0], false, l[1]), false, l[2]), false, l[3])};
      default:
        return {word(0) + " AND " + word(1) + " " + word(2),
                join(join(l[0], true, l[1]), false, l[2])};
    }
  };

  auto check = [&](size_t step) {
    for (int qi = 0; qi < 4; ++qi) {
      const auto [qtext, tree] = make_query();
      const auto& [field, index_name] = fields[pick(fields.size())];
      const bool edges = field == 3;
      // With leaves of other fields, hits of the other kind of record take places in the top k
      // and are then passed over: the whole list is compared.
      const size_t k = pick(3) == 0 && !prefixed ? 1 + pick(3) : 200;
      const std::string script = fmt::format(
          "CALL db.index.fulltext.{}('{}', $q, {{limit: {}}}) YIELD {} AS hit, score RETURN "
          "hit.uuid AS id, score",
          edges ? "queryRelationships" : "queryNodes", index_name, k,
          edges ? "relationship" : "node");
      // The scopes, then twice the unrestricted scope, which reads the stored totals instead of
      // counting them (no record here is a pack's, so it admits what the non-pack scope does):
      // once through the engine's caches and once without.
      for (size_t si = 0; si < scopes.size() + 2; ++si) {
        const bool unrestricted = si >= scopes.size();
        const std::optional<std::vector<AclTag>> scope = unrestricted ? std::nullopt : scopes[si];
        std::map<uint8_t, Corpus> cs;
        for (uint8_t f = 0; f < 5; ++f) cs[f] = corpus(f, scope);
        std::vector<std::pair<float, std::string>> expected;
        for (const auto& [doc_field, c] : cs) {
          for (const auto& [key, doc] : c.docs) {
            // Edges' uuids begin with 0xEE, nodes' with 0: a hit of the other kind is skipped.
            if (key.starts_with("ee") != edges) continue;
            if (auto s = eval(cs, *tree, field, doc_field, doc)) expected.emplace_back(*s, key);
          }
        }
        // The k kept: documents are visited in ascending uuid order; a full pool takes a document
        // only when it scores strictly higher than the worst kept one (the lowest score, and of
        // equal lowest scores the smallest uuid), which it replaces. Then by score, then uuid.
        std::sort(expected.begin(), expected.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        std::vector<std::pair<float, std::string>> pool;
        auto worst = [&] {
          return std::min_element(pool.begin(), pool.end(), [](const auto& a, const auto& b) {
            return a.first < b.first || (a.first == b.first && a.second < b.second);
          });
        };
        for (const auto& e : expected) {
          if (pool.size() < k) {
            pool.push_back(e);
          } else if (auto w = worst(); e.first > w->first) {
            *w = e;
          }
        }
        expected = std::move(pool);
        std::sort(expected.begin(), expected.end(), [](const auto& a, const auto& b) {
          return a.first > b.first || (a.first == b.first && a.second < b.second);
        });
        const types::ValueMap params{{"q", types::Value(qtext)}};
        std::vector<Row> got_rows;
        if (unrestricted) {
          auto st = cypher::parse_script(script);
          ASSERT_TRUE(st);
          auto plans = cypher::lower(*st);
          ASSERT_TRUE(plans);
          ReadRequest req;
          req.store = engine_->store().get();
          req.shard = engine_->shard();
          req.params = params;
          req.scope = AclScope::all();
          if (si == scopes.size())
            req.bm25_caches = const_cast<Bm25Caches*>(&engine_->bm25_caches());
          auto r = execute_read_with_stats(plans->back(), std::move(req));
          ASSERT_TRUE(r) << r.error().display();
          got_rows = std::move(r->rows);
        } else {
          auto r = scope ? engine_->execute_consistent_scoped(script, params, "",
                                                              ReadConsistency::Leader, 0, *scope)
                         : engine_->execute(script, params);
          ASSERT_TRUE(r) << r.error().display();
          got_rows = std::move(r->rows);
        }
        const std::string where = fmt::format(
            "seed {} step {} query '{}' field {} k {} scope {}", GetParam(), step, qtext, field, k,
            unrestricted ? -2 - static_cast<int>(si - scopes.size())
            : scope      ? static_cast<int>(scope->size())
                         : -1);
        ASSERT_EQ(got_rows.size(), expected.size()) << where;
        std::set<std::string> seen;
        for (size_t i = 0; i < got_rows.size(); ++i) {
          const auto& row = got_rows[i];
          const std::string id = testing::text_of(row.bindings()[0].second);
          const double* score = row.bindings()[1].second.if_float();
          ASSERT_NE(score, nullptr) << where;
          EXPECT_NEAR(*score, expected[i].first, 1e-4 * std::max(1.0f, std::abs(expected[i].first)))
              << where << " rank " << i;
          const std::string key = id.size() > 2 ? id.substr(1, id.size() - 2) : id;
          EXPECT_EQ(key, expected[i].second) << where << " rank " << i;

          if (k >= expected.size()) {
            auto it = std::find_if(expected.begin(), expected.end(),
                                   [&](const auto& e) { return e.second == key; });
            ASSERT_NE(it, expected.end()) << where << " returned " << id;
            EXPECT_NEAR(*score, it->first, 1e-4 * std::max(1.0f, std::abs(it->first)))
                << where << " " << id;
          }
          EXPECT_TRUE(seen.insert(key).second) << where << " twice " << id;
          // Equal scores come in ascending uuid order.
          if (i > 0) {
            const double* before = got_rows[i - 1].bindings()[1].second.if_float();
            const std::string prev = testing::text_of(got_rows[i - 1].bindings()[0].second);
            EXPECT_TRUE(*before > *score || (*before == *score && prev < id))
                << where << " rank " << i;
          }
        }
      }
    }
  };

  // A statement whose snapshot was taken before the latest batch, run through the engine's kept
  // scopes and caches once later statements have brought them forward: it answers as of its own
  // snapshot. Queries of one term over one field, under single-tag and two-tag scopes.
  auto check_older = [&](tulmdb::Txn& old_txn, std::map<std::string, Rec>& old_recs, size_t step) {
    std::swap(recs_, old_recs);
    for (int qi = 0; qi < 2; ++qi) {
      const auto [qtext, tree] = make_query();
      const auto st = cypher::parse_script(fmt::format(
          "CALL db.index.fulltext.queryNodes('node_name_and_summary', '{}', {{limit: 200}}) "
          "YIELD node, score RETURN node, score",
          qtext));
      ASSERT_TRUE(st);
      const auto plans = cypher::lower(*st);
      ASSERT_TRUE(plans);
      const cypher::PlanNode::ProcedureCall* call = find_call(plans->back().roots.front());
      ASSERT_NE(call, nullptr);
      for (size_t si = 1; si < scopes.size(); ++si) {
        std::map<uint8_t, Corpus> cs;
        for (uint8_t f = 0; f < 5; ++f) cs[f] = corpus(f, scopes[si]);
        std::map<std::string, float> expected;
        for (const auto& [doc_field, c] : cs) {
          for (const auto& [key, doc] : c.docs) {
            if (key.starts_with("ee")) continue;
            if (auto sc = eval(cs, *tree, 1, doc_field, doc)) expected[key] = *sc;
          }
        }
        auto registry = graph::SchemaRegistry::load(old_txn, *engine_->store(), engine_->shard());
        ASSERT_TRUE(registry);
        ExecContext ctx(*engine_->store(), old_txn, engine_->shard(), *registry, {},
                        AclScope::of_tags(*scopes[si]));
        QueryEnv env;
        env.set_bm25_caches(const_cast<Bm25Caches*>(&engine_->bm25_caches()));
        auto op = ops::bm25_scan(Row(), *call, env);
        std::map<std::string, float> got;
        for (;;) {
          auto row = op->next(ctx);
          ASSERT_TRUE(row) << row.error().display();
          if (!*row) break;
          const NodeValue* n = (*row)->get("node")->if_node();
          ASSERT_NE(n, nullptr);
          got[testing::uuid_text(n->uuid)] = static_cast<float>(*(*row)->get("score")->if_float());
        }
        const std::string where = fmt::format(
            "seed {} older snapshot at step {} query '{}' scope {}", GetParam(), step, qtext, si);
        ASSERT_EQ(got.size(), expected.size()) << where;
        for (const auto& [key, score] : expected) {
          auto it = got.find(key);
          ASSERT_NE(it, got.end()) << where << " missing " << key;
          EXPECT_NEAR(it->second, score, 1e-4 * std::max(1.0f, std::abs(score))) << where;
        }
      }
    }
    std::swap(recs_, old_recs);
  };

  for (size_t step = 0; step < 80; ++step) {
    v1::EffectsBatch batch;
    std::map<std::string, Rec> before = recs_;
    // The state before this batch, for a statement that began before it.
    std::optional<tulmdb::Txn> older;
    if (pick(4) == 0) older.emplace(engine_->store()->begin());
    const size_t changes = 1 + pick(8);
    for (size_t ch = 0; ch < changes; ++ch) {
      if (pick(40) == 0) {
        // A wipe of one group's records, or now and then of the whole shard.
        const std::string g = pick(4) == 0 ? "" : group_of_tag[pick(group_of_tag.size())];
        batch.add_effects()->mutable_wipe_group()->set_group_id(g);
        std::set<std::string> gone;
        for (const auto& [k, rec] : recs_) {
          if (g.empty() || rec.group == g) gone.insert(k);
        }
        for (size_t j = 0; j < kEdges; ++j) {
          for (size_t end : {j % kNodes, (j + 1) % kNodes}) {
            if (gone.count(node_key(end))) gone.insert(edge_key(j));
          }
        }
        for (const auto& k : gone) recs_.erase(k);
        continue;
      }
      const bool edge = pick(4) == 0;
      const size_t i = edge ? pick(kEdges) : pick(kNodes);
      const std::string key = edge ? edge_key(i) : node_key(i);
      const bool exists = recs_.count(key) > 0;
      if (exists && pick(4) == 0) {
        auto* e = batch.add_effects();
        if (edge) {
          e->mutable_delete_edge()->set_edge_uuid(
              testing::UB(U(static_cast<uint8_t>(i + 1), 0xEE)));
        } else {
          e->mutable_delete_node()->set_uuid(testing::UB(U(static_cast<uint8_t>(i + 1))));
          e->mutable_delete_node()->set_detach(true);
          // Detaching removes the node's edges too.
          for (size_t j = 0; j < kEdges; ++j) {
            if (j % kNodes == i || (j + 1) % kNodes == i) recs_.erase(edge_key(j));
          }
        }
        recs_.erase(key);
        continue;
      }
      Rec r = exists ? recs_[key] : Rec{};
      r.node = !edge;
      switch (exists ? pick(3) : 3) {
        case 0: {  // retag only
          const size_t t = pick(tags.size());
          r.acl = tags[t];
          r.group = group_of_tag[t];
          break;
        }
        case 1:  // relabel or retype only
          if (edge) {
            r.etype = pick(3) == 0 ? 2 : 1;
          } else {
            r.labels = label_sets[pick(label_sets.size())];
          }
          break;
        default:  // new text (and a tag and labels when new)
          r.name = text();
          r.summary = text();
          r.attrs = attrs();
          if (!exists) {
            const size_t t = pick(tags.size());
            r.acl = tags[t];
            r.group = group_of_tag[t];
            r.labels = label_sets[pick(label_sets.size())];
            r.etype = 1;
          }
      }
      if (edge) {
        // Both ends must exist: an edge j joins nodes j and j + 1.
        const size_t a = i % kNodes;
        const size_t b = (i + 1) % kNodes;
        if (!recs_.count(node_key(a)) || !recs_.count(node_key(b))) continue;
        auto er =
            testing::edge_record(U(static_cast<uint8_t>(i + 1), 0xEE),
                                 U(static_cast<uint8_t>(a + 1)), U(static_cast<uint8_t>(b + 1)));
        er.set_etype(r.etype);
        er.set_name(r.name);
        er.set_fact(r.summary);
        er.set_acl_tag(r.acl);
        er.set_group_id(r.group);
        *batch.add_effects()->mutable_put_edge() = er;
      } else {
        auto nr = testing::node_record(U(static_cast<uint8_t>(i + 1)), r.name, r.labels);
        nr.set_summary(r.summary);
        nr.set_acl_tag(r.acl);
        nr.set_group_id(r.group);
        for (const auto& [k, v] : r.attrs) testing::set_attr(nr.mutable_attributes(), k, v);
        *batch.add_effects()->mutable_put_node() = nr;
      }
      recs_[key] = r;
    }
    if (batch.effects_size() == 0) continue;
    // Now and then a batch that the apply refuses after its other changes: a merge into an entity
    // that does not exist. None of its changes may show.
    const bool refused = pick(6) == 0;
    if (refused) {
      auto* m = batch.add_effects()->mutable_merge_entities();
      m->set_group_id("g1");
      m->set_winner_uuid(testing::UB(U(0xFE, 0xFE)));
      m->add_loser_uuids(testing::UB(U(0xFD, 0xFE)));
      recs_ = before;
    }
    batch.set_request_id(fmt::format("step-{}", step));
    ::testing::internal::CaptureStderr();  // a whole-shard wipe reports the rebuilds it causes
    auto c = commit(batch);
    (void)::testing::internal::GetCapturedStderr();
    if (refused) {
      ASSERT_FALSE(c) << "step " << step;
    } else {
      ASSERT_TRUE(c) << c.error().display();
    }
    if (older) {
      check(step);  // brings the kept scopes and caches to the new state first
      check_older(*older, before, step);
      older.reset();
      if (HasFatalFailure()) return;
      continue;
    }
    if (pick(15) == 0) {
      // A restart: the kept scopes and caches start empty over what the store holds.
      engine_.reset();
      engine_ = testing::open_quietly(dir_.path());
      ASSERT_NE(engine_, nullptr);
    }
    // Some runs of batches pass without a statement, so that one statement brings the kept
    // scopes forward over several batches at once.
    if (pick(3) == 0 && step + 1 < 80) continue;
    check(step);
    if (HasFatalFailure()) return;
  }
}

// The answers of the engine's kept scopes and caches against those of caches made afresh for each
// statement over the same snapshot, exactly (hits, order and scores), after seeded histories of
// batches over enough records that the term lists run over several blocks and the kept totals
// are brought forward record by record: creates, new texts, retags, deletes and re-creates.
TEST_P(TextScanDifferential, KeptCachesAnswerAsFreshOnes) {
  std::mt19937 rng(GetParam() * 7919u);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<std::string> words = {"apple", "river", "stone", "cloud",
                                          "green", "tiger", "amber", "ocean"};
  const std::vector<std::string> tags = {
      tag_bytes(AclTag::group_for("g1")), tag_bytes(AclTag::group_for("g2")),
      tag_bytes(AclTag::content(7)), tag_bytes(AclTag::group_for("g3"))};
  const std::vector<std::string> group_of_tag = {"g1", "g2", "c7", "g3"};
  const std::vector<std::optional<std::vector<AclTag>>> scopes = {
      std::nullopt,
      std::vector<AclTag>{AclTag::group_for("g1")},
      std::vector<AclTag>{AclTag::group_for("g1"), AclTag::group_for("g2")},
      std::vector<AclTag>{AclTag::group_for("g2"), AclTag::content(7)},
      std::vector<AclTag>{AclTag::group_for("g3")},
  };
  const size_t kNodes = 700;
  auto uuid = [](size_t i) {
    return U(static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(1 + i / 256));
  };
  auto text = [&] {
    // Skewed towards the first words, so that some lists hold most records.
    std::string t;
    const size_t n = 1 + pick(9);
    for (size_t i = 0; i < n; ++i)
      t += (i ? " " : "") + words[std::min(pick(words.size()), pick(words.size()))];
    return t;
  };
  struct Node {
    std::string name, summary;
    size_t tag;
  };
  std::map<size_t, Node> live;
  auto ask = [&](size_t step) {
    for (int qi = 0; qi < 3; ++qi) {
      std::string q = (pick(3) == 0 ? "review_content:" : "") + words[pick(words.size())];
      const size_t more = pick(3);
      for (size_t i = 0; i < more; ++i)
        q += (pick(4) == 0 ? " AND " : " ") + words[pick(words.size())];
      const size_t k = pick(2) == 0 ? 1 + pick(12) : 2000;
      const std::string script = fmt::format(
          "CALL db.index.fulltext.queryNodes('node_name_and_summary', $q, {{limit: {}}}) YIELD "
          "node, score RETURN node.uuid AS id, score",
          k);
      const types::ValueMap params{{"q", types::Value(q)}};
      for (size_t si = 0; si < scopes.size(); ++si) {
        const auto& scope = scopes[si];
        // Through the kept caches, as statements run.
        auto kept = scope ? engine_->execute_consistent_scoped(script, params, "",
                                                               ReadConsistency::Leader, 0, *scope)
                          : engine_->execute(script, params);
        ASSERT_TRUE(kept) << kept.error().display();
        // Through caches that start empty.
        auto st = cypher::parse_script(script);
        ASSERT_TRUE(st);
        auto plans = cypher::lower(*st);
        ASSERT_TRUE(plans);
        Bm25Caches fresh;
        ReadRequest req;
        req.store = engine_->store().get();
        req.shard = engine_->shard();
        req.params = params;
        req.scope = scope ? AclScope::of_tags(*scope) : AclScope::all();
        req.bm25_caches = &fresh;
        auto cold = execute_read_with_stats(plans->back(), std::move(req));
        ASSERT_TRUE(cold) << cold.error().display();
        const std::string where =
            fmt::format("seed {} step {} query '{}' k {} scope {}", GetParam(), step, q, k, si);
        ASSERT_EQ(kept->rows.size(), cold->rows.size()) << where;
        for (size_t i = 0; i < cold->rows.size(); ++i) {
          const auto& a = kept->rows[i].bindings();
          const auto& b = cold->rows[i].bindings();
          EXPECT_EQ(testing::text_of(a[0].second), testing::text_of(b[0].second))
              << where << " rank " << i;
          ASSERT_NE(a[1].second.if_float(), nullptr) << where;
          ASSERT_NE(b[1].second.if_float(), nullptr) << where;
          EXPECT_EQ(*a[1].second.if_float(), *b[1].second.if_float()) << where << " rank " << i;
        }
      }
    }
  };
  for (size_t step = 0; step < 40; ++step) {
    v1::EffectsBatch batch;
    const size_t changes = step == 0 ? 500 : 1 + pick(step % 5 == 0 ? 200 : 12);
    for (size_t ch = 0; ch < changes; ++ch) {
      // A record now and then changed twice in one batch, or deleted and made again.
      const size_t i = pick(kNodes);
      auto it = live.find(i);
      if (it != live.end() && pick(4) == 0) {
        auto* d = batch.add_effects()->mutable_delete_node();
        d->set_uuid(testing::UB(uuid(i)));
        d->set_detach(true);
        live.erase(it);
        continue;
      }
      Node n = it != live.end() ? it->second : Node{text(), text(), pick(tags.size())};
      if (it != live.end()) {
        switch (pick(3)) {
          case 0:  // retag only
            n.tag = pick(tags.size());
            break;
          case 1:  // new text only
            n.name = text();
            n.summary = pick(3) == 0 ? std::string() : text();
            break;
          default:
            n = Node{text(), text(), pick(tags.size())};
        }
      }
      auto nr = testing::node_record(
          uuid(i), n.name, i % 7 == 0 ? std::vector<uint32_t>{5} : std::vector<uint32_t>{1});
      nr.set_summary(n.summary);
      nr.set_acl_tag(tags[n.tag]);
      nr.set_group_id(group_of_tag[n.tag]);
      *batch.add_effects()->mutable_put_node() = nr;
      live[i] = n;
    }
    if (batch.effects_size() == 0) continue;
    batch.set_request_id(fmt::format("kept-{}", step));
    auto c = commit(batch);
    ASSERT_TRUE(c) << c.error().display();
    if (pick(3) == 0 && step + 1 < 40) continue;
    ask(step);
    if (HasFatalFailure()) return;
  }
}

// Statements racing the apply of batches: each one, run through the engine's kept scopes and
// caches while other threads write and search, answers exactly as caches made afresh do over the
// same snapshot.
TEST_P(TextScanDifferential, KeptCachesAnswerAsFreshOnesWhileBatchesApply) {
  const std::vector<std::string> words = {"apple", "river", "stone", "cloud", "green", "tiger"};
  const std::vector<std::string> tags = {tag_bytes(AclTag::group_for("g1")),
                                         tag_bytes(AclTag::group_for("g2")),
                                         tag_bytes(AclTag::content(7))};
  const std::vector<std::string> group_of_tag = {"g1", "g2", "c7"};
  // Empty: every record.
  const std::vector<std::vector<AclTag>> scopes = {
      {},
      {AclTag::group_for("g1")},
      {AclTag::group_for("g1"), AclTag::group_for("g2")},
      {AclTag::group_for("g2"), AclTag::content(7)},
  };
  const size_t kNodes = 600;
  auto uuid = [](size_t i) {
    return U(static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(1 + i / 256));
  };
  auto text = [&](std::mt19937& rng) {
    std::string t;
    const size_t n = 1 + rng() % 8;
    for (size_t i = 0; i < n; ++i) {
      t += (i ? " " : "") + words[std::min(rng() % words.size(), rng() % words.size())];
    }
    return t;
  };
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::mt19937 rng(GetParam());
    for (size_t step = 0; step < 120; ++step) {
      v1::EffectsBatch batch;
      const size_t changes = step == 0 ? 400 : 1 + rng() % 30;
      for (size_t ch = 0; ch < changes; ++ch) {
        const size_t i = rng() % kNodes;
        if (rng() % 5 == 0) {
          auto* d = batch.add_effects()->mutable_delete_node();
          d->set_uuid(testing::UB(uuid(i)));
          d->set_detach(true);
          continue;
        }
        const size_t t = rng() % tags.size();
        auto nr = testing::node_record(uuid(i), text(rng), {1});
        nr.set_summary(text(rng));
        nr.set_acl_tag(tags[t]);
        nr.set_group_id(group_of_tag[t]);
        *batch.add_effects()->mutable_put_node() = nr;
      }
      batch.set_request_id(fmt::format("race-{}", step));
      auto c = commit(batch);
      EXPECT_TRUE(c) << c.error().display();
    }
    done = true;
  });
  std::vector<std::string> failures;
  std::mutex failures_mu;
  auto reader = [&](uint32_t seed) {
    std::mt19937 rng(seed);
    while (!done) {
      std::string q = words[rng() % words.size()];
      if (rng() % 2) q += " " + words[rng() % words.size()];
      const size_t k = rng() % 2 ? 1 + rng() % 10 : 1000;
      const auto st = cypher::parse_script(fmt::format(
          "CALL db.index.fulltext.queryNodes('node_name_and_summary', '{}', {{limit: {}}}) "
          "YIELD node, score RETURN node, score",
          q, k));
      if (!st) return;
      const auto plans = cypher::lower(*st);
      if (!plans) return;
      const cypher::PlanNode::ProcedureCall* call = find_call(plans->back().roots.front());
      if (call == nullptr) return;
      const auto& scope = scopes[rng() % scopes.size()];
      auto txn = engine_->store()->begin();
      auto registry = graph::SchemaRegistry::load(txn, *engine_->store(), engine_->shard());
      if (!registry) return;
      auto run = [&](Bm25Caches* caches) {
        ExecContext ctx(*engine_->store(), txn, engine_->shard(), *registry, {},
                        scope.empty() ? AclScope::all() : AclScope::of_tags(scope));
        QueryEnv env;
        env.set_bm25_caches(caches);
        auto op = ops::bm25_scan(Row(), *call, env);
        std::vector<std::pair<std::string, double>> out;
        for (;;) {
          auto row = op->next(ctx);
          if (!row) {
            out.emplace_back("error: " + row.error().display(), 0);
            break;
          }
          if (!*row) break;
          out.emplace_back(testing::uuid_text((*row)->get("node")->if_node()->uuid),
                           *(*row)->get("score")->if_float());
        }
        return out;
      };
      auto kept = run(const_cast<Bm25Caches*>(&engine_->bm25_caches()));
      Bm25Caches fresh;
      auto cold = run(&fresh);
      auto none = run(nullptr);
      if (kept != cold || none != cold) {
        std::lock_guard lock(failures_mu);
        failures.push_back(fmt::format("query '{}' k {}: {} hits kept, {} fresh, {} without caches",
                                       q, k, kept.size(), cold.size(), none.size()));
      }
    }
  };
  std::vector<std::thread> readers;
  for (uint32_t r = 0; r < 3; ++r) readers.emplace_back(reader, GetParam() * 31 + r);
  writer.join();
  for (auto& t : readers) t.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " answers differed, first: " << failures[0];
}

INSTANTIATE_TEST_SUITE_P(Seeds, TextScanDifferential, ::testing::Range(1u, 9u));

// The range-index rows after seeded histories of writes, relabels, retypes and deletes of nodes
// and edges whose indexed values take every kind (an Episodic node's "valid_at" attribute is
// indexed whatever its kind; lists and maps have no entry): the shard's rows are exactly the
// entries the records left standing call for.
TEST(RangeEntriesDifferential, RowsFollowTheRecordsForEveryValueKind) {
  common::TempDir dir;
  common::testutil::ScopedEnv tmpdir{"TMPDIR", dir.path()};
  std::shared_ptr<Engine> engine = testing::open_quietly(dir.path());
  ASSERT_NE(engine, nullptr);
  std::mt19937 rng(11);
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  const std::vector<types::Value> values = {
      types::Value(),
      types::Value(true),
      types::Value(false),
      types::Value(int64_t{-5}),
      types::Value(int64_t{0}),
      types::Value(int64_t{1} << 60),
      types::Value(-0.0),
      types::Value(0.0),
      types::Value(2.5),
      types::Value(std::numeric_limits<double>::infinity()),
      types::Value(std::numeric_limits<double>::quiet_NaN()),
      types::Value(std::string()),
      types::Value(std::string("a\0b", 3)),
      types::Value(std::string("ab")),
      types::Value::timestamp(-1),
      types::Value::timestamp(1'700'000'000'000'000),
      types::Value(types::ValueList{types::Value(int64_t{1})}),
      types::Value(types::ValueMap{{"k", types::Value(int64_t{1})}}),
  };
  const std::vector<std::vector<uint32_t>> label_sets = {{1},    {2},    {3},       {4}, {5},
                                                         {1, 2}, {2, 4}, {3, 4, 1}, {},  {77}};
  std::map<uint8_t, v1::NodeRecord> nodes;
  std::map<uint8_t, v1::EdgeRecord> edges;
  const uint32_t shard = engine->shard();

  auto expected = [&] {
    std::set<std::string> out;
    auto add = [&](uint16_t id, const types::Value& v, uint8_t kind, const types::Uuid16& u) {
      auto enc = types::ordval::encode(v);
      if (!enc) return;
      out.insert(storage::keys::range_key(shard, id, *enc, kind, u));
    };
    // (index id, label) for group_id, name, created_at of the four labels; 13 is valid_at.
    for (const auto& [n, r] : nodes) {
      const types::Uuid16 u = U(n);
      auto has = [&](uint32_t l) {
        return std::find(r.labels().begin(), r.labels().end(), l) != r.labels().end();
      };
      for (uint32_t label = 1; label <= 4; ++label) {
        if (!has(label)) continue;
        const uint16_t first = static_cast<uint16_t>(3 * (label - 1) + 1);
        if (!r.group_id().empty()) add(first, types::Value(r.group_id()), 0, u);
        if (!r.name().empty()) add(first + 1, types::Value(r.name()), 0, u);
        if (r.created_at_us() != 0)
          add(first + 2, types::Value::timestamp(r.created_at_us()), 0, u);
      }
      if (has(2)) {
        auto it = r.attributes().find("valid_at");
        if (it != r.attributes().end()) {
          if (auto v = proto::value_try_from(it->second)) add(13, *v, 0, u);
        }
      }
    }
    for (const auto& [n, e] : edges) {
      const types::Uuid16 u = U(n, 0xEE);
      if (e.etype() == 1) {
        if (!e.group_id().empty()) add(14, types::Value(e.group_id()), 1, u);
        if (!e.name().empty()) add(15, types::Value(e.name()), 1, u);
        if (e.t_created_us() != 0) add(16, types::Value::timestamp(e.t_created_us()), 1, u);
        if (e.has_t_valid_us()) add(17, types::Value::timestamp(e.t_valid_us()), 1, u);
        if (e.has_t_expired_us()) add(18, types::Value::timestamp(e.t_expired_us()), 1, u);
        if (e.has_t_invalid_us()) add(19, types::Value::timestamp(e.t_invalid_us()), 1, u);
      } else if (e.etype() >= 2 && e.etype() <= 5 && !e.group_id().empty()) {
        add(static_cast<uint16_t>(18 + e.etype()), types::Value(e.group_id()), 1, u);
      }
    }
    return out;
  };
  auto stored = [&] {
    std::set<std::string> out;
    const storage::Store& store = *engine->store();
    auto txn = store.begin();
    auto it = txn.new_iterator(store.cf(storage::Cf::x_range));
    const std::string prefix = storage::keys::range_prefix(shard, 0).substr(0, 4);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      const std::string key(it.key());
      // Entity-uniqueness rows under index 0xFFFF are not range entries.
      if (key.size() >= 6 && static_cast<uint8_t>(key[4]) == 0xFF &&
          static_cast<uint8_t>(key[5]) == 0xFF) {
        continue;
      }
      out.insert(key);
    }
    EXPECT_TRUE(it.status());
    return out;
  };

  for (int step = 0; step < 120; ++step) {
    v1::EffectsBatch batch;
    const size_t changes = 1 + pick(5);
    for (size_t c = 0; c < changes; ++c) {
      const auto n = static_cast<uint8_t>(1 + pick(12));
      const bool edge = pick(3) == 0;
      if (edge) {
        const auto a = static_cast<uint8_t>(n);
        const auto b = static_cast<uint8_t>(n % 12 + 1);
        if (pick(4) == 0 && edges.count(n)) {
          batch.add_effects()->mutable_delete_edge()->set_edge_uuid(testing::UB(U(n, 0xEE)));
          edges.erase(n);
          continue;
        }
        if (!nodes.count(a) || !nodes.count(b)) continue;
        auto e = testing::edge_record(U(n, 0xEE), U(a), U(b));
        e.set_etype(static_cast<uint32_t>(1 + pick(6)));
        e.set_name(pick(4) == 0 ? "" : fmt::format("e{}", pick(3)));
        e.set_group_id(pick(4) == 0 ? "" : fmt::format("g{}", pick(2)));
        e.set_t_created_us(pick(4) == 0 ? 0 : static_cast<int64_t>(pick(3)) - 1);
        if (pick(2)) e.set_t_valid_us(static_cast<int64_t>(pick(3)) - 1);
        if (pick(2)) e.set_t_expired_us(static_cast<int64_t>(pick(3)));
        if (pick(2)) e.set_t_invalid_us(static_cast<int64_t>(pick(3)));
        *batch.add_effects()->mutable_put_edge() = e;
        edges[n] = e;
        continue;
      }
      if (pick(5) == 0 && nodes.count(n)) {
        auto* d = batch.add_effects()->mutable_delete_node();
        d->set_uuid(testing::UB(U(n)));
        d->set_detach(true);
        nodes.erase(n);
        for (auto it = edges.begin(); it != edges.end();) {
          const bool touches = it->first == n || it->first % 12 + 1 == n;
          it = touches ? edges.erase(it) : std::next(it);
        }
        continue;
      }
      auto r = testing::node_record(U(n), pick(4) == 0 ? "" : fmt::format("n{}", pick(3)),
                                    label_sets[pick(label_sets.size())]);
      r.set_group_id(pick(4) == 0 ? "" : fmt::format("g{}", pick(2)));
      r.set_created_at_us(pick(4) == 0 ? 0 : static_cast<int64_t>(pick(3)) - 1);
      if (pick(4) != 0) {
        testing::set_attr(r.mutable_attributes(), "valid_at", values[pick(values.size())]);
      }
      *batch.add_effects()->mutable_put_node() = r;
      nodes[n] = r;
    }
    if (batch.effects_size() == 0) continue;
    batch.set_request_id(fmt::format("range-{}", step));
    auto c =
        engine->commit_built_batch([&](const storage::Store&, uint32_t s, v1::EffectsBatch& b) {
          b = batch;
          b.set_shard_id(s);
          return ExecResult<void>();
        });
    ASSERT_TRUE(c) << c.error().display();
    ASSERT_EQ(stored(), expected()) << "step " << step;
  }
}

}  // namespace
}  // namespace kelvarin::exec
