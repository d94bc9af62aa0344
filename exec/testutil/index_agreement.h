// The agreement of derived structures with the records they come from, shared by the tests that
// drive an engine through random write scripts: the script generator, and a fixture whose `check`
// compares an engine's derived column families, full-text searches and corpus statistics with
// those of an engine over a fresh directory loaded with its records alone, that its seeks agree
// with its scans, and that its vector index finds every stored vector as its own nearest.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "exec/eval.h"
#include "exec/row.h"
#include "exec/search.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/exec_fixture.h"
#include "exec/testutil/write_fixture.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/records.pb.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::exec::testing::agreement {

using types::Value;
using types::ValueList;
using types::ValueMap;

using Strings = std::vector<std::string>;

// Built-in labels and types only: their ids are the same in every store, so that the rows of two
// stores can be compared byte for byte.
const Strings kLabels = {"Entity", "Episodic", "Community", "Saga", "Review"};
// `Gen` draws from these tables with the sizes written out, as in `pick(3)` here, `pick(5)` for
// the labels and `pick(6)` for the node text keys. A new entry is not drawn until that number is
// raised too; `kTexts` alone is drawn by its size.
const Strings kTypes = {"RELATES_TO", "MENTIONS", "HAS_MEMBER"};
// The texts share words in different counts. "dog dog cat" and "cat cat dog" have the same length
// and the same words, so replacing one by the other must change the counts kept for each word
// while the document's length stays as it was.
const Strings kTexts = {"",
                        "cat",
                        "The Cats",
                        "dog dog cat",
                        "cat cat dog",
                        "Running runs RUNNING",
                        "well-known fact",
                        "zebra",
                        "3.14 don't",
                        "ands the of",
                        "Ada"};
// The text properties the full-text fields read.
const Strings kNodeTextKeys = {"name",       "summary", "content", "source", "source_description",
                               "perspective"};
const Strings kEdgeTextKeys = {"name", "fact"};
// Of these, created_at is drawn by `Gen::created_at`, which gives integers as well as timestamps;
// the other three get timestamps from 1 to 4.
const Strings kEdgeTimeKeys = {"created_at", "valid_at", "expired_at", "invalid_at"};

// The second argument differs between nodes and edges, so node 3 and edge 3 do not share a uuid.
inline std::string node_uuid(int i) { return US(static_cast<uint8_t>(i), 0xA0); }
inline std::string edge_uuid(int i) { return US(static_cast<uint8_t>(i), 0xE0); }

// Well-separated directions: no two elements share one, so each is its own nearest.
inline ValueList vector_of(int element, int variant) {
  // Element 1 has the angle 6 * 0.27 = 1.62 and z 0.45 in variant 0, and 7 * 0.27 = 1.89 and z
  // -0.35 in variant 1. Switching variants therefore moves an element's vector clearly, and an
  // index entry left from the old one shows up as a wrong neighbour.
  const double a = (element * 6 + variant) * 0.27;
  const double z = variant % 2 == 0 ? 0.4 : -0.4;
  return {Value(std::cos(a)), Value(std::sin(a)), Value(z + 0.05 * element)};
}

// The source of every random choice in a script. The choices follow from the seed and the order of
// the calls, so an added or removed draw changes all that come after it, and a seed noted earlier
// then stands for another script.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Gives 0 to n - 1, both included; `n` must be at least 1, since the distribution needs a lower
  // bound that is not above the upper one.
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  // Six nodes and six edges are few on purpose of the scripts' overlap: statements keep meeting
  // records that earlier ones created, changed or deleted. The limit of 20 used by the searches
  // below is well above six, so it cuts off no hit.
  int node_index() { return 1 + pick(6); }
  std::string node() { return node_uuid(node_index()); }
  int edge_index() { return 1 + pick(6); }
  std::string edge() { return edge_uuid(edge_index()); }
  const std::string& label() { return kLabels[static_cast<size_t>(pick(5))]; }
  const std::string& type() { return kTypes[static_cast<size_t>(pick(3))]; }
  Value text() { return Value(kTexts[static_cast<size_t>(pick(static_cast<int>(kTexts.size())))]); }
  // The values range entries meet: empty strings, 0, 1 and 1.0, timestamps, null, lists.
  Value any() {
    switch (pick(10)) {
      case 0:
        return Value(int64_t{0});
      case 1:
        return Value(int64_t{1});
      case 2:
        return Value(1.0);
      case 3:
        return Value::timestamp(5);
      case 4:
        return Value::timestamp(1700000000000000);
      case 5:
        return Value();
      case 6:
        return Value(ValueList{Value(int64_t{1}), Value(std::string("cat"))});
      case 7:
        return Value(std::string());
      // Cases 8 and 9 both come here, so two draws in ten give one of the texts.
      default:
        return text();
    }
  }
  // Each of the three groups has a chance of one third: the first draw decides for the empty
  // group, the second splits the remaining two thirds. A group added here must also be added to
  // `scopes` and to the table of scopes in `expect_vectors`, or its records are reported as
  // outside the scope.
  std::string group() { return std::string(pick(3) == 0 ? "" : pick(2) == 0 ? "g1" : "g2"); }
  Value created_at() {
    // The ranges are small so that several nodes often share a time, which puts the order among
    // equal times to the test. Integers and timestamps are mixed, and the newest-first check reads
    // both back as timestamps.
    switch (pick(4)) {
      case 0:
        return Value(int64_t{0});
      case 1:
        return Value(int64_t{1 + pick(3)});
      case 2:
        return Value::timestamp(1 + pick(3));
      default:
        return Value::timestamp(1700000000000000 + pick(2));
    }
  }
  // A property of a node and a value for it.
  std::pair<std::string, Value> node_prop() {
    switch (pick(8)) {
      case 0:
        return {"group_id", Value(group())};
      case 1:
        return {"created_at", created_at()};
      case 2:
        return {"valid_at", any()};
      case 3:
        return {"aliases", Value(ValueList{text(), Value(int64_t{7}), text()})};
      case 4:
        return {"k", any()};
      default:
        // Cases 5, 6 and 7 come here, so three draws in eight write a text property that the
        // full-text fields read.
        return {kNodeTextKeys[static_cast<size_t>(pick(6))], text()};
    }
  }
  std::pair<std::string, Value> edge_prop() {
    switch (pick(5)) {
      case 0:
        return {"group_id", Value(group())};
      case 1: {
        const std::string& k = kEdgeTimeKeys[static_cast<size_t>(pick(4))];
        // An edge's created_at takes the mixed values of `created_at`, while the other time keys
        // get a timestamp in every case.
        return {k, k == "created_at" ? created_at() : Value::timestamp(1 + pick(4))};
      }
      case 2:
        return {"k", any()};
      default:
        return {kEdgeTextKeys[static_cast<size_t>(pick(2))], text()};
    }
  }
  ValueMap node_map() {
    ValueMap m;
    // Up to three properties are drawn. A key drawn twice keeps its last value, so the map can be
    // smaller than the number of draws, and it is empty when `n` is 0; callers have to cope with
    // that.
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      auto [k, v] = node_prop();
      // The record's string fields take strings only.
      if ((k == "name" || k == "summary" || k == "group_id") && v.if_string() == nullptr) continue;
      m.insert_or_assign(k, v);
    }
    return m;
  }
  ValueMap edge_map() {
    ValueMap m;
    const int n = pick(4);
    for (int i = 0; i < n; ++i) {
      auto [k, v] = edge_prop();
      m.insert_or_assign(k, v);
    }
    return m;
  }

 private:
  std::mt19937 rng_;
};

struct Script {
  std::string text;
  ValueMap params;
};

// One statement; `p` names its parameters apart from the other statements'.
inline std::string statement(Gen& g, const std::string& p, ValueMap& params) {
  // Stores the value and returns the text that refers to it: with `p` as "s0_", `param("u", v)`
  // fills "s0_u" and returns "$s0_u". A name used twice in one statement would overwrite the first
  // value, so each call within a statement needs a name of its own.
  auto param = [&](const std::string& name, Value v) {
    params.insert_or_assign(p + name, std::move(v));
    return "$" + p + name;
  };
  // The dialect has no `+=`: a map is set one property at a time.
  const auto set_items = [&](const std::string& var, const ValueMap& m) {
    // Gives an empty string for an empty map and otherwise a clause with a leading space, such as
    // " SET n.k = $s0_n0, n.name = $s0_n1". The numbered names keep these parameters apart from
    // the single-letter ones of the same statement.
    std::string out;
    int i = 0;
    for (const auto& [k, v] : m) {
      out += (out.empty() ? " SET " : ", ") + var + "." + k + " = " +
             param(var + std::to_string(i++), v);
    }
    return out;
  };
  // Nor REMOVE: a null takes an attribute's place, an empty string a field's.
  const auto cleared = [&](const std::string& k) {
    return k == "name" || k == "summary" || k == "group_id" || k == "fact" ? std::string("''")
                                                                           : std::string("null");
  };
  // The match ends in a space, so a clause can follow directly. The uuid may belong to no stored
  // node, in which case the statement matches nothing and changes nothing.
  const auto node_match = [&] { return "MATCH (n {uuid: " + param("u", Value(g.node())) + "}) "; };
  const auto edge_match = [&] {
    return "MATCH ()-[r {uuid: " + param("r", Value(g.edge())) + "}]->() ";
  };
  // The draw runs from 0 to 21. Cases that share a body, such as 0 and 1, are twice as likely as
  // the others, and 21 is the one number that reaches the default.
  switch (g.pick(22)) {
    case 0:
    case 1:
      // Over an existing uuid this replaces the record.
      return "CREATE (n:" + g.label() + " {uuid: " + param("u", Value(g.node())) + "})" +
             set_items("n", g.node_map());
    case 2:
      return "MERGE (n:" + g.label() + " {uuid: " + param("u", Value(g.node())) + "}) SET n." +
             [&] {
               // Key and value come from one draw, so the value is one that `node_prop` allows for
               // that key.
               auto [k, v] = g.node_prop();
               return k + " = " + param("v", v);
             }();
    case 3:
    case 4: {
      auto [k, v] = g.node_prop();
      return node_match() + "SET n." + k + " = " + param("v", v);
    }
    case 5:
      return node_match() + "SET n = " + param("m", Value(g.node_map()));
    case 6:
    case 7: {
      auto m = g.node_map();
      // An empty map would make `set_items` return an empty string, and `substr(1)` on that
      // throws. One property is put in so that there is a clause to cut.
      if (m.empty()) m.emplace("k", Value(int64_t{1}));
      // The match already ends in a space, so the leading one of the SET clause is dropped.
      return node_match() + set_items("n", m).substr(1);
    }
    case 8: {
      // The key alone is used here; the value drawn with it is thrown away.
      const std::string k = g.node_prop().first;
      return node_match() + "SET n." + k + " = " + cleared(k);
    }
    case 9:
      return node_match() + "SET n:" + g.label();
    case 10:
      // Three deletes in ten leave out DETACH, so the node may still have relationships when the
      // statement asks for its deletion.
      return node_match() + (g.chance(70) ? "DETACH DELETE n" : "DELETE n");
    case 11:
    case 12: {
      // The two ends are drawn apart and may be the same node, which asks for a loop. The
      // relationship's uuid may already belong to an edge between two other nodes, so the
      // adjacency rows of the earlier ends are put to the test as well.
      const bool merge = g.chance(40);
      return "MATCH (a {uuid: " + param("a", Value(g.node())) +
             "}), (b {uuid: " + param("b", Value(g.node())) + "}) " + (merge ? "MERGE" : "CREATE") +
             " (a)-[r:" + g.type() + " {uuid: " + param("r", Value(g.edge())) + "}]->(b)" +
             set_items("r", g.edge_map());
    }
    case 13: {
      auto [k, v] = g.edge_prop();
      return edge_match() + "SET r." + k + " = " + param("v", v);
    }
    case 14:
      if (g.chance(50)) return edge_match() + "SET r = " + param("m", Value(g.edge_map()));
      return edge_match() + [&] {
        const std::string k = g.edge_prop().first;
        return "SET r." + k + " = " + cleared(k);
      }();
    case 15:
      return edge_match() + "DELETE r";
    case 16: {
      // The vector is computed from the node's own index, so the uuid and the direction belong
      // together and no two nodes get the same one. The variant is drawn anew, so a second write
      // can move the vector.
      const int i = g.node_index();
      return "MATCH (n {uuid: " + param("u", Value(node_uuid(i))) +
             "}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', " +
             param("vec", Value(vector_of(i, g.pick(2)))) + ")";
    }
    case 17: {
      const int i = g.edge_index();
      return "MATCH ()-[r {uuid: " + param("r", Value(edge_uuid(i))) +
             "}]->() CALL db.create.setRelationshipVectorProperty(r, 'fact_embedding', " +
             param("vec", Value(vector_of(i + 10, g.pick(2)))) + ")";
    }
    case 18:
    case 19: {
      ValueList rows;
      // One to five rows draw from six uuids, so the same node often comes up twice in one
      // statement. In the transactional form with one or two rows each, such repeats can also fall
      // into different transactions.
      const int n = 1 + g.pick(5);
      for (int i = 0; i < n; ++i) {
        rows.push_back(Value(ValueMap{{"u", Value(g.node())}, {"v", g.text()}}));
      }
      const std::string key = kNodeTextKeys[static_cast<size_t>(g.pick(6))];
      const std::string body =
          "MERGE (n:" + g.label() + " {uuid: row.u}) SET n." + key + " = row.v";
      if (g.chance(50)) return "UNWIND " + param("rows", Value(rows)) + " AS row " + body;
      return "UNWIND " + param("rows", Value(rows)) + " AS row CALL (row) { " + body +
             " } IN TRANSACTIONS OF " + std::to_string(1 + g.pick(2)) + " ROWS";
    }
    case 20: {
      // Many updates of one record in one statement.
      ValueList values;
      // Two to seven values go to the same property of one node, one row after another, so each
      // later row meets the text that the row before it wrote.
      const int n = 2 + g.pick(6);
      for (int i = 0; i < n; ++i) values.push_back(g.text());
      const std::string key = kNodeTextKeys[static_cast<size_t>(g.pick(6))];
      return "UNWIND " + param("vals", Value(values)) + " AS v " + node_match() + "SET n." + key +
             " = v";
    }
    default: {
      // The rows can repeat a relationship uuid with other ends or another fact, and a row whose
      // nodes are not both stored matches nothing.
      ValueList rows;
      const int n = 1 + g.pick(3);
      for (int i = 0; i < n; ++i) {
        rows.push_back(Value(ValueMap{{"a", Value(g.node())},
                                      {"b", Value(g.node())},
                                      {"r", Value(g.edge())},
                                      {"f", g.text()}}));
      }
      return "UNWIND " + param("rows", Value(rows)) +
             " AS row MATCH (a {uuid: row.a}), (b {uuid: row.b}) MERGE (a)-[r:RELATES_TO {uuid: "
             "row.r}]->(b) SET r.fact = row.f";
    }
  }
}

inline Script random_script(Gen& g) {
  Script s;
  // One to three statements share a single parameter map, so each gets its own prefix: "s0_",
  // "s1_" and "s2_".
  const int n = 1 + g.pick(3);
  for (int i = 0; i < n; ++i) {
    s.text += (i ? "; " : "") + statement(g, "s" + std::to_string(i) + "_", s.params);
  }
  // Now and then a script that fails after its writes: nothing of it may stay behind.
  if (g.chance(10)) s.text += "; CREATE (x:Entity {name: 'no uuid'})";
  return s;
}

inline std::string hex(std::string_view bytes) {
  std::string out;
  // Taking the bytes as unsigned keeps those from 0x80 up at two digits: 0xE9 prints as "e9" and
  // not as a negative number.
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

inline std::string exact(const Value& v) {
  // The hexadecimal form shows every bit of a float, so scores that differ in the last place give
  // different lines: 0.1 + 0.2 ends in ...334p-2 where 0.3 ends in ...333p-2. A float inside a
  // list goes through `display` instead.
  if (const double* d = v.if_float()) return fmt::format("{:a}", *d);
  return v.display();
}

inline std::string row_line(const Row& row) {
  // Values are joined by spaces in binding order and the names are left out, so two queries can be
  // compared when they return the same columns in the same order. A value with no plain form, for
  // which `to_value` gives nothing, is shown by its `display`.
  std::string out;
  for (const auto& [name, v] : row.bindings()) {
    auto plain = v.to_value();
    out += (out.empty() ? "" : " ") + (plain ? exact(*plain) : v.display());
  }
  return out;
}

// The derived families, each compared whole between the two stores.
const std::vector<std::pair<storage::Cf, const char*>> kDerived = {
    {storage::Cf::g_node, "g_node"},   {storage::Cf::g_edge, "g_edge"},
    {storage::Cf::g_out, "g_out"},     {storage::Cf::g_in, "g_in"},
    {storage::Cf::x_label, "x_label"}, {storage::Cf::x_range, "x_range"},
    {storage::Cf::v_vec, "v_vec"},     {storage::Cf::t_post, "t_post"},
    {storage::Cf::t_stat, "t_stat"},   {storage::Cf::g_edge_incidence, "g_edge_incidence"},
};

// The full-text field of the relationships is not in this list, because `expect_same_search` asks
// it through a procedure of its own.
const std::vector<std::string> kNodeFields = {"episode_content", "node_name_and_summary",
                                              "community_name", "review_content"};
const std::vector<std::string> kQueries = {"cat",         "dog",  "cat dog",
                                           "cat AND dog", "run",  "zebra fact",
                                           "well-known",  "3.14", "ada cat zebra"};
// These are handed over as single terms and not as query text, so they are in lower case and
// already split: "well" and "known" stand for the "well-known" of the texts.
const std::vector<std::string> kTerms = {"cat",   "dog",  "run",  "zebra", "well",
                                         "known", "fact", "3.14", "don't", "ada"};

// Compares an engine that went through random writes with what its records alone imply. `engine_`
// is null until a test calls `reopen` or `fresh`, and the checks dereference it without asking, so
// one of the two has to come first. `check` runs all comparisons; a test calls it after its writes
// with a text that says where it stands, which each failure repeats.
class IndexAgreementFixture : public ::testing::Test, protected EngineDir {
 protected:
  using Scope = std::optional<std::vector<types::AclTag>>;
  static EngineResult<ExecOutcome> run_on(Engine& e, const std::string& q, const ValueMap& params,
                                          bool use_hnsw = false, const Scope& scope = {}) {
    return e.run_scoped(q, params, "", ReadConsistency::Leader, 0, use_hnsw, scope);
  }
  // Every scope, then one group alone, then the other.
  static std::vector<Scope> scopes() {
    // The empty group is put together with g2, so the second and third scopes divide between them
    // the three groups that `Gen` writes.
    return {
        std::nullopt, std::vector<types::AclTag>{types::AclTag::group_for("g1")},
        std::vector<types::AclTag>{types::AclTag::group_for("g2"), types::AclTag::group_for("")}};
  }
  EngineResult<ExecOutcome> run(const std::string& q, const ValueMap& params = {}) {
    return run_on(*engine_, q, params);
  }

  static Strings lines_of(Engine& e, const std::string& q, const ValueMap& params, bool sort = true,
                          bool use_hnsw = false, const Scope& scope = {}) {
    // Lines are sorted unless the caller asks for the order of the rows, as the ranked and
    // newest-first queries do. A failed query is recorded and gives one marker line, so it is not
    // mistaken for an empty result.
    auto r = run_on(e, q, params, use_hnsw, scope);
    EXPECT_TRUE(r) << q << ": " << r.error().display();
    if (!r) return {"<error>"};
    Strings out;
    for (const auto& row : r->rows) out.push_back(row_line(row));
    if (sort) std::sort(out.begin(), out.end());
    return out;
  }

  static std::vector<graph::Row> rows_of(const Engine& e, storage::Cf cf) {
    // The checks work on shard 0, which `rebuilt` also names in its batch. Keys come back whole,
    // with the four shard bytes in front, and the offsets used below count on that.
    const storage::Store& store = *e.store();
    auto txn = store.begin();
    auto rows = graph::read::collect_prefix(txn, store.cf(cf), storage::keys::shard_prefix(0));
    EXPECT_TRUE(rows) << rows.error().display();
    return rows ? std::move(*rows) : std::vector<graph::Row>{};
  }

  // An engine over a fresh directory holding this engine's records and vectors, nothing else.
  std::shared_ptr<Engine> rebuilt(common::TempDir& dir) {
    // Records and vectors are all that is read from the written engine. The label, range,
    // adjacency and text rows of the new store then come from applying them, which is what makes
    // it a yardstick for the written one.
    auto fresh = testing::open_quietly(dir.path());
    if (!fresh) return nullptr;
    v1::EffectsBatch batch;
    batch.set_shard_id(0);
    batch.set_request_id("rebuild");
    batch.set_created_at_us(1);
    for (const auto& row : rows_of(*engine_, storage::Cf::g_node)) {
      EXPECT_TRUE(batch.add_effects()->mutable_put_node()->ParseFromString(row.value));
    }
    for (const auto& row : rows_of(*engine_, storage::Cf::g_edge)) {
      EXPECT_TRUE(batch.add_effects()->mutable_put_edge()->ParseFromString(row.value));
    }
    for (const auto& row : rows_of(*engine_, storage::Cf::v_vec)) {
      // Shard (4 bytes), kind (1), element uuid (16); the value is little-endian floats.
      EXPECT_EQ(row.key.size(), 21u);
      // The expectation above records the failure but goes on, so the row has to be skipped here:
      // the reads at offsets 4 and 5 depend on the full 21 bytes.
      if (row.key.size() != 21) continue;
      auto* set = batch.add_effects()->mutable_set_vector();
      set->set_vkind(static_cast<uint8_t>(row.key[4]));
      set->set_uuid(row.key.substr(5));
      // A value of 12 bytes gives three floats, at offsets 0, 4 and 8. The copy takes the bytes in
      // the machine's own order, so the test needs a little-endian machine.
      for (size_t i = 0; i + 4 <= row.value.size(); i += 4) {
        float f;
        std::memcpy(&f, row.value.data() + i, 4);
        set->add_values(f);
      }
    }
    // Without records there is nothing to commit, and the new store stays as it was opened.
    if (batch.effects_size() > 0) {
      auto r = fresh->commit_built_batch(
          [&](const storage::Store&, uint32_t, v1::EffectsBatch& b) -> ExecResult<void> {
            // The prepared batch replaces all of `b`, its shard, request id and time included.
            b = batch;
            return {};
          });
      EXPECT_TRUE(r) << r.error().display();
    }
    return fresh;
  }

  void expect_same_rows(Engine& fresh, const std::string& where) {
    for (const auto& [cf, name] : kDerived) {
      std::map<std::string, std::string> got, want;
      for (auto& r : rows_of(*engine_, cf)) {
        // The lifecycle history of a deleted edge outlives it; nothing rebuilds it.
        const bool history = cf == storage::Cf::g_edge_incidence && r.key.size() > 4 &&
                             r.key[4] == '\x05' && !r.value.empty() && r.value[0] == '\x02';
        if (!history) got.emplace(std::move(r.key), std::move(r.value));
      }
      // No filter is needed on this side: the one batch of the rebuilt engine puts records and
      // vectors and deletes nothing.
      for (auto& r : rows_of(fresh, cf)) want.emplace(std::move(r.key), std::move(r.value));
      if (got == want) continue;
      std::string text;
      int shown = 0;
      for (const auto& [k, v] : got) {
        auto it = want.find(k);
        if (it != want.end() && it->second == v) continue;
        if (shown++ < 6) {
          text += "  written " + hex(k) + " = " + hex(v) +
                  (it == want.end() ? " (absent when rebuilt)"
                                    : " (rebuilt: " + hex(it->second) + ")") +
                  "\n";
        }
      }
      for (const auto& [k, v] : want) {
        // The count carries on from the loop above, including differences that were not printed.
        // After three there, up to nine more lines follow here; after ten, two; after twelve or
        // more, none.
        if (!got.contains(k) && shown++ < 12) {
          text += "  rebuilt " + hex(k) + " = " + hex(v) + " (absent when written)\n";
        }
      }
      ADD_FAILURE() << where << "\n"
                    << name << " differs from the rows its records give:\n"
                    << text;
    }
  }

  // Seeks and scans of the written engine.
  void expect_seeks_match_scans(const std::string& where) {
    for (const auto& label : kLabels) {
      // Both queries ask for the nodes of one label, but the second has it in a condition on
      // `labels(n)` instead of the pattern. A label row that is missing or left behind makes the
      // two lists differ.
      EXPECT_EQ(
          lines_of(*engine_, "MATCH (n:" + label + ") RETURN n.uuid", {}),
          lines_of(*engine_, "MATCH (n) WHERE '" + label + "' IN labels(n) RETURN n.uuid", {}))
          << where << "\nlabel " << label;
    }
    // Every value a range-indexed property holds, and a few it may not.
    std::vector<std::pair<std::string, std::string>> indexed;
    for (const char* label : {"Entity", "Episodic", "Community", "Saga"}) {
      for (const char* prop : {"group_id", "name", "created_at"}) indexed.emplace_back(label, prop);
    }
    indexed.emplace_back("Episodic", "valid_at");
    // Zero, one and the small timestamps include values that `Gen` writes, and 1 and 1.0 are both
    // asked because a seek must treat them as the filter does. Values that no node holds check
    // that a seek finds nothing where the scan finds nothing.
    const ValueList probes = {Value(std::string()),
                              Value(std::string("cat")),
                              Value(int64_t{0}),
                              Value(int64_t{1}),
                              Value(1.0),
                              Value::timestamp(0),
                              Value::timestamp(1),
                              Value::timestamp(5),
                              Value(std::string("g1"))};
    for (const auto& [label, prop] : indexed) {
      auto held = run("MATCH (n:" + label + ") RETURN DISTINCT n." + prop + " AS v");
      ASSERT_TRUE(held) << held.error().display();
      ValueList values = probes;
      for (const auto& row : held->rows) {
        auto v = row.bindings().front().second.to_value();
        if (v) values.push_back(*v);
      }
      for (const auto& v : values) {
        const ValueMap params = {{"v", v}};
        // The two queries differ in the `WITH n` that separates the condition from the MATCH: the
        // first is the seek, the second the filter over the label's nodes.
        EXPECT_EQ(
            lines_of(*engine_, "MATCH (n:" + label + ") WHERE n." + prop + " = $v RETURN n.uuid",
                     params),
            lines_of(*engine_,
                     "MATCH (n:" + label + ") WITH n WHERE n." + prop + " = $v RETURN n.uuid",
                     params))
            << where << "\nseek " << label << "." << prop << " = " << v.display();
      }
      if (prop == "created_at") {
        // The newest first, equal times in uuid order, as the plain sort of the label scan.
        auto all = run("MATCH (n:" + label + ") RETURN n.uuid AS u, n.created_at AS c");
        ASSERT_TRUE(all);
        std::vector<std::pair<Value, std::string>> by_time;
        for (const auto& row : all->rows) {
          by_time.emplace_back(*row.get("c")->to_value(), row.get("u")->to_value()->display());
        }
        // The sort is stable, so nodes of equal time stay in the order in which the label scan
        // gave them: times 5, 7, 5 for u1, u2, u3 give u2, u1, u3. Every created_at has to read
        // back as a timestamp, as the comparison dereferences it unchecked.
        std::stable_sort(by_time.begin(), by_time.end(), [](const auto& a, const auto& b) {
          return a.first.if_timestamp()->micros > b.first.if_timestamp()->micros;
        });
        Strings want;
        for (size_t i = 0; i < by_time.size() && i < 3; ++i) want.push_back(by_time[i].second);
        // The lines are not sorted here, since their order is what is being compared.
        EXPECT_EQ(lines_of(*engine_,
                           "MATCH (n:" + label +
                               ") RETURN n.uuid AS u ORDER BY n.created_at DESC "
                               "LIMIT 3",
                           {}, false),
                  want)
            << where << "\nnewest " << label;
      }
    }
    // Expansions both ways list the stored relationships.
    Strings stored;
    for (const auto& row : rows_of(*engine_, storage::Cf::g_edge)) {
      v1::EdgeRecord e;
      ASSERT_TRUE(e.ParseFromString(row.value));
      // The three texts are joined in the way `row_line` joins a row of relationship, source and
      // target, so the stored records can be compared directly with the query's lines.
      stored.push_back(Value(uuid_hex_text(e.edge_uuid())).display() + " " +
                       Value(uuid_hex_text(e.src())).display() + " " +
                       Value(uuid_hex_text(e.dst())).display());
    }
    std::sort(stored.begin(), stored.end());
    EXPECT_EQ(lines_of(*engine_, "MATCH (a)-[r]->(b) RETURN r.uuid, a.uuid, b.uuid", {}), stored)
        << where;
    // The reversed arrow still binds `a` to the source and `b` to the target, so this query must
    // give the same lines as the one before it.
    EXPECT_EQ(lines_of(*engine_, "MATCH (b)<-[r]-(a) RETURN r.uuid, a.uuid, b.uuid", {}), stored)
        << where;
  }

  void expect_same_search(Engine& fresh, const std::string& where) {
    for (const auto& scope : scopes()) {
      const std::string in =
          where + (scope ? fmt::format("\nscope of {} tags", scope->size()) : "");
      for (const auto& q : kQueries) {
        const ValueMap params = {{"q", Value(q)}};
        for (const auto& field : kNodeFields) {
          const std::string text = "CALL db.index.fulltext.queryNodes('" + field +
                                   "', $q, {limit: 20}) YIELD node, score RETURN node.uuid, score";
          // The lines stay in ranked order and carry exact scores, so both the order of the hits
          // and the last bit of each score must agree.
          EXPECT_EQ(lines_of(*engine_, text, params, false, false, scope),
                    lines_of(fresh, text, params, false, false, scope))
              << in << "\n"
              << field << ": " << q;
        }
        const std::string rel =
            "CALL db.index.fulltext.queryRelationships('edge_name_and_fact', $q, {limit: 20}) "
            "YIELD relationship, score RETURN relationship.uuid, score";
        EXPECT_EQ(lines_of(*engine_, rel, params, false, false, scope),
                  lines_of(fresh, rel, params, false, false, scope))
            << in << "\nedge_name_and_fact: " << q;
      }
      expect_same_corpus(fresh, scope, in);
    }
  }

  void expect_same_corpus(Engine& fresh, const Scope& scope, const std::string& where) {
    const std::vector<uint8_t> fields = {0, 1, 2, 3, 4};
    // The counts behind the scores are compared as well: documents, total length and, per term,
    // the number of documents that hold it. A stale count shows here even if no query of the list
    // happens to bring it out.
    auto got =
        engine_->bm25_corpus_contribution_scoped(fields, kTerms, ReadConsistency::Leader, 0, scope);
    auto want =
        fresh.bm25_corpus_contribution_scoped(fields, kTerms, ReadConsistency::Leader, 0, scope);
    ASSERT_TRUE(got && want);
    for (const auto& [f, c] : *want) {
      auto it = got->find(f);
      ASSERT_NE(it, got->end()) << where << "\nfield " << int(f);
      EXPECT_EQ(it->second.summary, c.summary)
          << where << "\nfield " << int(f) << " documents " << it->second.summary.doc_count
          << " length " << it->second.summary.total_len << ", rebuilt " << c.summary.doc_count
          << " and " << c.summary.total_len;
      EXPECT_EQ(it->second.dfs, c.dfs) << where << "\nfield " << int(f);
    }
  }

  // Each stored node vector is its own nearest, through the approximate index and the exact
  // scan; no hit is an element without a stored vector.
  void expect_vectors(Engine& e, const std::string& where) {
    std::set<std::string> stored;
    std::vector<std::pair<std::string, ValueList>> vectors;
    for (const auto& row : rows_of(e, storage::Cf::v_vec)) {
      // Kind 0 is the one the query below reads, as `name_embedding`. Vectors of other kinds take
      // part just in the count of live entries.
      if (row.key.size() != 21 || row.key[4] != 0) continue;
      const std::string u = Value(uuid_hex_text(row.key.substr(5))).display();
      stored.insert(u);
      ValueList v;
      for (size_t i = 0; i + 4 <= row.value.size(); i += 4) {
        float f;
        std::memcpy(&f, row.value.data() + i, 4);
        // Every float fits a double exactly, so the query carries the stored vector itself, and
        // the cast back to float further down loses nothing.
        v.push_back(Value(double{f}));
      }
      vectors.emplace_back(u, std::move(v));
    }
    // A cosine similarity is never below -1, so the condition drops no scored node. It is there
    // for nodes without a vector, whose null score does not pass a comparison.
    const std::string q =
        "MATCH (n) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score WHERE score > "
        "-2.0 RETURN n.uuid AS u ORDER BY score DESC LIMIT $k";
    // Live entries of each index: one per stored vector of its kind, once a read caught it up.
    auto applied = run_on(e, "MATCH (n) RETURN count(n) AS c", {});
    ASSERT_TRUE(applied);
    std::map<uint8_t, uint64_t> per_kind;
    for (const auto& row : rows_of(e, storage::Cf::v_vec)) {
      if (row.key.size() == 21) ++per_kind[static_cast<uint8_t>(row.key[4])];
    }
    for (const auto& size : e.hnsw_index_sizes()) {
      // A kind without stored rows is created in the map as 0, so an index whose vectors are all
      // gone must report no live entries.
      EXPECT_EQ(size.live_count, per_kind[size.kind])
          << where << "\nlive entries of vector index " << int(size.kind);
    }
    std::map<std::string, std::string> group;
    auto groups = run_on(e, "MATCH (n) RETURN n.uuid AS u, n.group_id AS g", {});
    ASSERT_TRUE(groups);
    for (const auto& row : groups->rows) {
      // Keys are the displayed uuids, the same text as in `stored` and in the hits, so all three
      // can be looked up by each other. Each node must give its group as a string, the empty group
      // included.
      group[row.get("u")->to_value()->display()] = *row.get("g")->to_value()->if_string();
    }
    // Each scope is paired with the groups it lets through, so a hit can be judged by its node's
    // group. The pairs have to stay in step with the groups that `Gen` writes.
    const std::vector<std::pair<Scope, std::set<std::string>>> scoped = {
        {std::nullopt, {"", "g1", "g2"}},
        {std::vector<types::AclTag>{types::AclTag::group_for("g1")}, {"g1"}},
        {std::vector<types::AclTag>{types::AclTag::group_for("g2"), types::AclTag::group_for("")},
         {"", "g2"}}};
    for (const auto& [u, v] : vectors) {
      for (const auto& [scope, admitted] : scoped) {
        for (bool hnsw : {true, false}) {
          const std::string in =
              where + "\nnearest of " + u + (hnsw ? " (index)" : "") + (scope ? " in a scope" : "");
          auto hits =
              lines_of(e, q, {{"q", Value(v)}, {"k", Value(int64_t{20})}}, false, hnsw, scope);
          for (const auto& h : hits) {
            EXPECT_TRUE(stored.contains(h)) << in << "\n" << h << " has no vector any more";
            EXPECT_TRUE(admitted.contains(group[h])) << in << "\n" << h << " is outside the scope";
          }
          // An element outside the scope cannot be its own nearest there, so for a g1 element
          // under the third scope just the two checks on the hits apply.
          if (!admitted.contains(group[u])) continue;
          ASSERT_FALSE(hits.empty()) << in << ": no hit";
          // This holds because `vector_of` gives no two nodes the same direction: the query vector
          // is the element's own, and any other node scores lower.
          EXPECT_EQ(hits.front(), u) << in;
        }
      }
      // The nearest of the element's own group, through the group's bitmap.
      std::vector<float> floats;
      for (const auto& x : v) floats.push_back(static_cast<float>(*x.if_float()));
      auto near = e.nearest_in_group(group[u], 0, floats, 5, -1.0f);
      ASSERT_TRUE(near) << near.error().display();
      const std::string in = where + "\nnearest of " + u + " in its group " + group[u];
      ASSERT_FALSE(near->empty()) << in;
      // The raw uuid bytes are turned into the displayed text, because `u` is in that form.
      EXPECT_EQ(Value(uuid_hex_text(std::string(
                          reinterpret_cast<const char*>(near->front().uuid.bytes().data()), 16)))
                    .display(),
                u)
          << in;
      for (const auto& h : *near) {
        EXPECT_EQ(h.node.group_id(), group[u]) << in;
        EXPECT_TRUE(stored.contains(Value(uuid_hex_text(h.node.uuid())).display())) << in;
      }
    }
  }

  // The vector index is asked first, right after the write: its once-a-second catch-up must not
  // be what makes it right.
  void check(const std::string& where) {
    expect_vectors(*engine_, where);
    expect_seeks_match_scans(where);
    // The directory is declared before the engine that uses it, so it is destroyed after it.
    common::TempDir dir;
    auto fresh = rebuilt(dir);
    // The two comparisons that follow dereference the engine, so the check has to stop here when
    // it did not open.
    ASSERT_NE(fresh, nullptr);
    expect_same_rows(*fresh, where);
    expect_same_search(*fresh, where);
  }
};

}  // namespace kelvarin::exec::testing::agreement
