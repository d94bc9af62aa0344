// Nothing outside a caller's scope shows. One shard holds records of two groups, a content
// scope and two installed packs (hundreds of them hidden from most scopes, so that they fill
// every chunk, pool, index head and candidate list a read keeps), relationships between groups
// and tagged unlike their ends, a merged-away entity, a node deleted and made again under
// another group, one retagged in place with its vector kept, and name vectors. Every question
// is asked under each scope the engine takes, of that store and of a second store holding only
// what the scope admits (worked out here from the tags, not by the engine), and the two answers
// must be the same: a hidden record may change no row, count, order, score or statistic. Writes
// under a scope must change nothing outside it, and reads after them must still agree.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "exec/engine.h"
#include "exec/row.h"
#include "exec/search.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/exec_fixture.h"
#include "exec/write.h"
#include "graph/apply/testutil/pack_fixture.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"
#include "storage/keys.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {
namespace {

using testing::U;
using testing::UB;
using types::AclTag;
using types::Uuid16;
using types::Value;

std::string tag_bytes(const AclTag& tag) {
  auto b = tag.to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

const AclTag kG1 = AclTag::group_for("g1");
const AclTag kG2 = AclTag::group_for("g2");
const AclTag kC1 = AclTag::content(77);
const AclTag kP1 = AclTag::pack(5);
const AclTag kP2 = AclTag::pack(6);
const std::string kPack1 = graph::apply::testing::pack_group("pack one");
const std::string kPack2 = graph::apply::testing::pack_group("pack two");

// A caller's scope: a list of tags, or none (every group and content tag).
using Scope = std::optional<std::vector<AclTag>>;

// The visibility rule, from the tag bytes alone.
bool admits(const Scope& scope, const std::string& acl) {
  if (acl.size() != 9) return false;
  const auto kind = static_cast<uint8_t>(acl[0]);
  if (kind > 2) return false;
  if (!scope) return kind != 2;
  for (const auto& t : *scope) {
    if (tag_bytes(t) == acl) return true;
  }
  return false;
}

struct NodeSpec {
  uint16_t id;
  std::string name;
  std::string group;
  std::string acl;
  std::vector<uint32_t> labels;  // 1 Entity, 2 Episodic, 3 Community
  int64_t age;
  int64_t created;
  std::vector<float> vec;  // empty: none
};

// A node made first under another group with a vector, then either deleted and made again
// (`remade`) or retagged in place, its vector left as it was.
struct Earlier {
  std::string group;
  std::vector<float> vec;
  bool remade;
};

std::optional<Earlier> earlier(uint16_t id) {
  if (id == 16) return Earlier{"g1", {1, 0, 0}, true};
  if (id == 17) return Earlier{"g2", {0.98f, 0, 0.02f}, false};
  return std::nullopt;
}

struct EdgeSpec {
  uint16_t id;
  uint16_t src;
  uint16_t dst;
  uint32_t etype;  // 1 RELATES_TO, 2 MENTIONS
  std::string fact;
  std::string group;
  std::string acl;
};

// The uuid of a record id: its low byte last, its high byte first.
Uuid16 id_uuid(uint16_t id) {
  return U(static_cast<uint8_t>(id & 0xFF), static_cast<uint8_t>(id >> 8));
}

// Bulk records, so that hidden ones fill every chunk, pool, index head and candidate list a
// read keeps: per group, its first id, count, newest creation time and vector direction.
struct Bulk {
  uint16_t first;
  uint16_t count;
  std::string group;
  AclTag tag;
  int64_t created;
  bool vectors;
};

std::vector<Bulk> bulks() {
  return {{0x1000, 300, "g2", kG2, 20000, true},
          {0x2000, 40, "g1", kG1, 600, true},
          {0x3000, 60, "", kC1, 15000, true},
          {0x4000, 100, kPack1, kP1, 30000, false}};
}

std::vector<NodeSpec> nodes() {
  const std::string g1 = tag_bytes(kG1), g2 = tag_bytes(kG2), c1 = tag_bytes(kC1),
                    p1 = tag_bytes(kP1), p2 = tag_bytes(kP2);
  std::vector<NodeSpec> out = {
      {1, "ada", "g1", g1, {1}, 30, 1000, {1, 0, 0}},
      {2, "shared", "g1", g1, {1}, 41, 2000, {0.9f, 0.1f, 0}},
      {3, "bob", "g1", g1, {1, 3}, 25, 9000, {}},
      {4, "old ada", "g1", g1, {1}, 30, 500, {0.95f, 0, 0.05f}},
      {5, "cyd", "g2", g2, {1}, 52, 8000, {0.99f, 0.01f, 0}},
      {6, "shared", "g2", g2, {1}, 19, 7000, {0, 1, 0}},
      {7, "dora", "g2", g2, {2}, 60, 6000, {}},
      {8, "shared", "", c1, {1}, 33, 5000, {0.8f, 0.2f, 0}},
      {9, "eve", "", c1, {3}, 44, 4000, {}},
      // An installation sets no vectors.
      {10, "shared", kPack1, p1, {1}, 70, 9500, {}},
      {11, "pack fact", kPack1, p1, {2}, 71, 9600, {}},
      {12, "shared", kPack2, p2, {1}, 72, 9700, {}},
      {16, "reborn", "g2", g2, {1}, 20, 3000, {}},
      {17, "moved", "g1", g1, {1}, 21, 3100, {}},
  };
  for (const auto& b : bulks()) {
    for (uint16_t i = 0; i < b.count; ++i) {
      NodeSpec n{static_cast<uint16_t>(b.first + i),
                 i % 3 == 0 ? "shared" : fmt::format("bulk {}", i),
                 b.group,
                 tag_bytes(b.tag),
                 {1},
                 20 + i % 60,
                 b.created + i,
                 {}};
      if (b.vectors) n.vec = {1, 0.001f * static_cast<float>(i) + (b.group == "g1" ? 0.3f : 0), 0};
      out.push_back(std::move(n));
    }
  }
  return out;
}

std::vector<EdgeSpec> edges() {
  const std::string g1 = tag_bytes(kG1), g2 = tag_bytes(kG2), c1 = tag_bytes(kC1),
                    p1 = tag_bytes(kP1);
  std::vector<EdgeSpec> out = {
      {101, 1, 2, 1, "ada knows shared", "g1", g1},
      {102, 2, 3, 1, "shared knows bob", "g1", g1},
      {103, 3, 5, 1, "bob knows cyd", "g1", g1},  // to the other group
      {104, 5, 1, 1, "cyd knows ada", "g2", g2},  // back again
      {105, 5, 6, 2, "cyd mentions shared", "g2", g2},
      {107, 10, 11, 1, "pack inner", kPack1, p1},
      {108, 2, 8, 1, "shared cites content", "g1", c1},
      {109, 1, 3, 1, "ada knows bob secretly", "g2", g2},  // tagged unlike both ends
      {110, 4, 2, 1, "old ada merged", "g1", g1},
      {114, 5, 4, 1, "cyd knows old ada", "g2", g2},  // moves to ada with the merge
      {112, 1, 1, 2, "ada self", "g1", g1},
      {113, 6, 16, 1, "shared knows reborn", "g2", g2},
  };
  // Every bulk node of g2 and of the content scope points at ada, and ada at every bulk node of
  // g1: ada has many more hidden relationships than visible ones.
  uint16_t id = 0x8000;
  for (const auto& b : bulks()) {
    if (b.group == kPack1) continue;
    for (uint16_t i = 0; i < b.count; ++i) {
      const uint16_t n = static_cast<uint16_t>(b.first + i);
      const bool in = b.group != "g1";
      out.push_back({id++, in ? n : uint16_t{1}, in ? uint16_t{1} : n, 1,
                     fmt::format("bulk link {}", i), b.group, tag_bytes(b.tag)});
    }
  }
  return out;
}

v1::NodeRecord node_of(const NodeSpec& s) {
  auto r = testing::node_record(id_uuid(s.id), s.name, s.labels);
  r.set_group_id(s.group);
  r.set_acl_tag(s.acl);
  r.set_summary(s.name + " summary");
  r.set_created_at_us(s.created);
  testing::set_attr(r.mutable_attributes(), "age", Value(s.age));
  testing::set_attr(r.mutable_attributes(), "created_at", Value::timestamp(s.created));
  if (s.labels[0] == 2) {
    testing::set_attr(r.mutable_attributes(), "content", Value(s.name + " episode shared"));
  }
  return r;
}

v1::EdgeRecord edge_of(const EdgeSpec& s) {
  auto r = testing::edge_record(id_uuid(s.id), id_uuid(s.src), id_uuid(s.dst));
  r.set_etype(s.etype);
  r.set_fact(s.fact);
  r.set_name(s.fact);
  r.set_group_id(s.group);
  r.set_acl_tag(s.acl);
  r.set_t_created_us(1000 + s.id);
  testing::set_attr(r.mutable_attributes(), "w", Value(int64_t{s.id}));
  return r;
}

// A self-contained engine holding the admitted part of the data set; with `ends`, also the
// endpoints of every admitted relationship (which the scope may hide).
class Shard {
 public:
  explicit Shard(const std::function<bool(const std::string&)>& admitted, bool ends = false) {
    std::set<uint16_t> ends_of;
    for (const auto& e : edges()) {
      if (ends && admitted(e.acl)) ends_of.insert({e.src, e.dst});
    }
    auto keep_node = [&](const NodeSpec& n) { return admitted(n.acl) || ends_of.count(n.id) > 0; };
    const auto& keep = admitted;
    engine_ = testing::open_quietly(dir_.path());
    if (engine_ == nullptr) return;
    const auto ns = nodes();
    const auto is_pack = [](const std::string& acl) { return acl.size() == 9 && acl[0] == 2; };
    std::set<uint16_t> kept;
    // Pack records come in through an installation per pack, everything else through ordinary
    // writes.
    v1::EffectsBatch first;
    for (const auto& n : ns) {
      if (auto was = earlier(n.id)) {
        // Every store has the first version: what the scope admits is decided by the last.
        NodeSpec before = n;
        before.group = was->group;
        before.acl = tag_bytes(AclTag::group_for(was->group));
        before.name = n.name + " before";
        before.vec = was->vec;
        put(first, before);
        continue;
      }
      if (!keep_node(n)) continue;
      kept.insert(n.id);
      if (!is_pack(n.acl)) put(first, n);
    }
    commit(first, false);
    for (const auto& group : {kPack1, kPack2}) {
      v1::EffectsBatch install;
      for (const auto& n : ns) {
        if (n.group == group && keep_node(n))
          *install.add_effects()->mutable_put_node() = node_of(n);
      }
      for (const auto& e : edges()) {
        if (e.group == group && keep(e.acl) && kept.count(e.src) && kept.count(e.dst)) {
          *install.add_effects()->mutable_put_edge() = edge_of(e);
        }
      }
      if (install.effects_size() > 0) commit(install, true);
    }
    v1::EffectsBatch gone, again;
    for (const auto& n : ns) {
      auto was = earlier(n.id);
      if (!was) continue;
      if (was->remade || !keep_node(n)) {
        auto* d = gone.add_effects()->mutable_delete_node();
        d->set_uuid(UB(id_uuid(n.id)));
        d->set_detach(true);
        auto* dv = gone.add_effects()->mutable_delete_vector();
        dv->set_vkind(0);
        dv->set_uuid(UB(id_uuid(n.id)));
      }
      if (keep_node(n)) {
        kept.insert(n.id);
        put(again, n);
      }
    }
    commit(gone, false);
    for (const auto& e : edges()) {
      if (is_pack(e.acl) || !keep(e.acl) || !kept.count(e.src) || !kept.count(e.dst)) continue;
      *again.add_effects()->mutable_put_edge() = edge_of(e);
    }
    commit(again, false);
    // The merge of the old ada into ada: its relationships move over, it stays, marked as
    // superseded, out of the full-text and vector indexes.
    if (kept.count(1) && kept.count(4)) {
      v1::EffectsBatch merge;
      auto* m = merge.add_effects()->mutable_merge_entities();
      m->set_group_id("g1");
      m->set_winner_uuid(UB(U(1)));
      m->add_loser_uuids(UB(U(4)));
      commit(merge, false);
    }
  }

  Engine& engine() { return *engine_; }
  bool ok() const { return engine_ != nullptr && ok_; }

 private:
  static void put(v1::EffectsBatch& b, const NodeSpec& n) {
    *b.add_effects()->mutable_put_node() = node_of(n);
    if (n.vec.empty()) return;
    auto* v = b.add_effects()->mutable_set_vector();
    v->set_vkind(0);
    v->set_uuid(UB(id_uuid(n.id)));
    for (float f : n.vec) v->add_values(f);
  }
  void commit(const v1::EffectsBatch& batch, bool pack_install) {
    // An installation's request id is 16 bytes.
    const std::string id = fmt::format("load-{:011}", ++batches_);
    auto build = [&](const storage::Store&, uint32_t shard, v1::EffectsBatch& b) {
      b = batch;
      b.set_shard_id(shard);
      b.set_request_id(id);
      if (pack_install) b.set_write_origin(v1::WRITE_ORIGIN_PACK_INSTALL);
      return ExecResult<void>();
    };
    auto c = pack_install ? engine_->commit_built_pack_install_batch_background(build)
                          : engine_->commit_built_batch(build);
    EXPECT_TRUE(c) << c.error().display();
    ok_ = ok_ && c.has_value();
  }

  common::TempDir dir_;
  common::testutil::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  std::shared_ptr<Engine> engine_;
  int batches_ = 0;
  bool ok_ = true;
};

std::string scope_name(const Scope& s) {
  if (!s) return "non-pack";
  std::string out = "[";
  for (const auto& t : *s) {
    out += fmt::format("{}{}:{}", out.size() > 1 ? " " : "", static_cast<int>(t.kind()), t.id());
  }
  return out + "]";
}

std::vector<Scope> scopes() {
  return {std::nullopt,
          std::vector<AclTag>{kG1},
          std::vector<AclTag>{kG2},
          std::vector<AclTag>{kG1, kG2},
          std::vector<AclTag>{kC1},
          std::vector<AclTag>{kG1, kP1},
          std::vector<AclTag>{kP1},
          std::vector<AclTag>{kP2, kC1},
          std::vector<AclTag>{}};
}

// An outcome's columns, and every row's values in their debug form.
std::string rows_text(const auto& outcome) {
  std::string out;
  for (const auto& c : outcome.columns) out += c + " ";
  out += "\n";
  for (const auto& row : outcome.rows) {
    for (const auto& [name, v] : row.bindings()) out += v.display() + " | ";
    out += "\n";
  }
  return out;
}

// An answer as text: its rows, or the error.
std::string answer(Engine& e, const std::string& q, const types::ValueMap& params,
                   const Scope& scope, bool use_hnsw) {
  auto r = e.run_scoped(q, params, "", ReadConsistency::Leader, 0, use_hnsw, scope);
  if (!r) return "error: " + r.error().display();
  return rows_text(*r);
}

types::ValueMap params_for(uint8_t id) {
  types::ValueMap p;
  p["u"] = Value(testing::uuid_text(U(id)));
  p["q"] = Value(types::ValueList{Value(1.0), Value(0.0), Value(0.0)});
  return p;
}

// Reads every route a client has: scans, seeks, expansions, aggregation, functions that show a
// record, full text and vectors.
const std::vector<std::string> kReads = {
    "MATCH (n) RETURN n ORDER BY n.name, n.age",
    "MATCH (n:Entity) RETURN n.name, n.age ORDER BY n.age",
    "MATCH (n) RETURN count(*) AS c",
    "MATCH (n:Entity) RETURN count(n) AS c",
    "MATCH (n:Entity) WITH n ORDER BY n.age RETURN collect(n.name) AS names",
    "MATCH (n) RETURN n.group_id AS g, count(*) AS c ORDER BY g",
    "MATCH (n) RETURN DISTINCT n.name AS name ORDER BY name",
    "MATCH (n:Entity) RETURN count(DISTINCT n.name) AS c",
    "MATCH (n:Entity) RETURN sum(n.age) AS s, avg(n.age) AS a, min(n.age) AS lo, max(n.age) AS hi",
    "MATCH (n:Entity) WHERE n.age > 30 RETURN n.name, n.age ORDER BY n.age",
    "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 3",
    "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at LIMIT 2",
    "MATCH (n:Entity) RETURN n.name, n.created_at ORDER BY n.age DESC LIMIT 4",
    "MATCH (n:Entity {name: 'shared'}) RETURN n.age ORDER BY n.age",
    "MATCH (n:Entity {name: 'shared'}) RETURN count(n) AS c",
    "MATCH (n:Entity {group_id: 'g1'}) RETURN n.name, n.age ORDER BY n.age",
    "MATCH (n:Entity) WHERE n.name = 'shared' RETURN n.age ORDER BY n.age LIMIT 2",
    "MATCH (n:Entity) WHERE n.created_at > 4000 RETURN n.name ORDER BY n.name, n.age",
    "MATCH (n:Community) RETURN n.name ORDER BY n.name",
    "MATCH (n:Episodic) RETURN n.name, n.content ORDER BY n.name",
    "MATCH (n:Entity) WHERE n:Community RETURN n.name",
    "MATCH (n) WHERE n:Community OR n:Episodic RETURN n.name ORDER BY n.name",
    "MATCH (n) WHERE n.superseded_by IS NOT NULL RETURN n.name",
    "MATCH (n {uuid: $u}) RETURN n.name, n.age, labels(n), properties(n)",
    "MATCH (n:Entity {uuid: $u}) RETURN n",
    "MATCH (n {uuid: $u})-[r]->(m) RETURN r.fact, m.name ORDER BY r.fact",
    "MATCH (n {uuid: $u})<-[r]-(m) RETURN r.fact, m.name ORDER BY r.fact",
    "MATCH (n {uuid: $u})-[r]-(m) RETURN r.fact, m.name ORDER BY r.fact",
    "MATCH (n {uuid: $u})-[r]-() RETURN count(*) AS c",
    "MATCH (n {uuid: $u})-[]->(m) RETURN count(m) AS c",
    "MATCH (n {uuid: $u})-[:RELATES_TO*1..4]->(m) RETURN m.name ORDER BY m.name",
    "MATCH p = (n {uuid: $u})-[*1..3]-(m) RETURN [x IN nodes(p) | x.name] AS ns, "
    "[r IN relationships(p) | r.fact] AS rs ORDER BY ns, rs",
    "MATCH (n {uuid: $u})-[*0..2]-(m) RETURN count(*) AS c",
    "MATCH (n {uuid: $u}) OPTIONAL MATCH (n)-[r]->(m) RETURN n.name, r.fact, m.name ORDER BY "
    "r.fact",
    "MATCH (a)-[r]->(b) RETURN a.name, r.fact, b.name ORDER BY r.fact",
    "MATCH (a)-[r]->(b) RETURN count(r) AS c",
    "MATCH (a)-[r]-(b) RETURN count(*) AS c",
    "MATCH (a)-[r:RELATES_TO]->(b) RETURN properties(r) AS p, startNode(r).name AS s, "
    "endNode(r).name AS e ORDER BY r.fact",
    "MATCH (a:Entity) OPTIONAL MATCH (a)-[r]->(b) RETURN a.name, a.age, count(b) AS c ORDER BY "
    "a.age",
    "MATCH (a:Entity)-[:RELATES_TO]->(b:Entity) RETURN a.name, b.name ORDER BY a.name, b.name",
    "MATCH (a)-[]->(b)-[]->(c) RETURN a.name, b.name, c.name ORDER BY a.name, b.name, c.name",
    "MATCH (a:Entity), (b:Entity) WHERE a.name = b.name AND a.age < b.age RETURN a.age, b.age "
    "ORDER BY a.age, b.age",
    "UNWIND [19, 20, 30, 41, 70] AS i MATCH (n:Entity) WHERE n.age = i RETURN i, n.name ORDER BY "
    "i, n.name",
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'shared', {limit: 20}) "
    "YIELD node, score RETURN node.age, score ORDER BY score DESC, node.age",
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'ada OR shared', {limit: 3}) "
    "YIELD node, score RETURN node.name, node.age, score",
    "CALL db.index.fulltext.queryNodes('episode_content', 'shared', {limit: 5}) "
    "YIELD node, score RETURN node.name, score",
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'summary', {limit: 50}) "
    "YIELD node RETURN count(node) AS c",
    "MATCH (n) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
    "WHERE score > -2.0 RETURN n.name, n.age, score ORDER BY score DESC LIMIT 3",
    "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
    "WHERE score > -2.0 RETURN n.name, score ORDER BY score DESC LIMIT 40",
    "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
    "WHERE score > 0.5 RETURN n.age, score ORDER BY score DESC LIMIT 1",
    "MATCH (n {uuid: $u}) RETURN n.name_embedding AS v",
};

// Reads asked again after every write.
const std::vector<std::string> kReadsAfterWrites = {
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'summary', {limit: 1000}) "
    "YIELD node RETURN count(node) AS c",
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'ada OR moved OR cyd', "
    "{limit: 3}) YIELD node, score RETURN node.name, score",
    "MATCH (n) RETURN n.name, n.age, n.group_id ORDER BY n.name, n.age",
    "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 3",
    "MATCH (n:Entity {group_id: 'g2'}) RETURN count(n) AS c",
    "MATCH (n:Entity {uuid: $u})-[r]-(m) RETURN r.fact, m.name ORDER BY r.fact, m.name",
    "MATCH (n:Entity {name: 'ada'})-[r]-() RETURN count(*) AS c",
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'shared', {limit: 5}) "
    "YIELD node, score RETURN node.age, score ORDER BY score DESC, node.age",
    "MATCH (n:Entity) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
    "WHERE score > -2.0 RETURN n.name, score ORDER BY score DESC LIMIT 3",
};

// The uuids the per-record questions are asked of: every node, and one never made.
std::vector<uint8_t> seek_ids() {
  std::vector<uint8_t> out;
  for (const auto& n : nodes()) {
    if (n.id < 0x100) out.push_back(static_cast<uint8_t>(n.id));
  }
  out.push_back(99);
  return out;
}

// The vector index answers approximately: each row it gives must be one that the exact scan of
// the admitted records gives.
void expect_index_rows_admitted(Engine& whole, Engine& only, const std::string& q,
                                const types::ValueMap& p, const Scope& scope,
                                const std::string& what) {
  std::string all = q;
  all.replace(all.rfind("LIMIT "), std::string::npos, "LIMIT 100000");
  const std::string exact = answer(only, all, p, scope, false);
  const std::string approx = answer(whole, q, p, scope, true);
  EXPECT_FALSE(approx.starts_with("error")) << what << ": " << approx;
  for (size_t at = approx.find('\n') + 1; at < approx.size();) {
    const size_t end = approx.find('\n', at);
    const std::string row = approx.substr(at, end - at + 1);
    EXPECT_NE(exact.find(row), std::string::npos) << what << " (vector index): " << row;
    at = end + 1;
  }
}

// A group's nearest nodes as text.
std::string nearest(Engine& e, const std::string& group, size_t k) {
  const std::vector<float> q = {1, 0, 0};
  auto r = e.nearest_in_group(group, 0, q, k, -1.0f);
  if (!r) return "error: " + r.error().display();
  std::string out;
  for (const auto& h : *r) {
    out += fmt::format("{} {} {}\n", h.node.name(), h.node.group_id(), h.score);
  }
  return out;
}

class ScopeLeak : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    full_ = new Shard([](const std::string&) { return true; });
  }
  static void TearDownTestSuite() {
    delete full_;
    full_ = nullptr;
  }
  static Shard* full_;
};
Shard* ScopeLeak::full_ = nullptr;

// Seeks to one relationship, and what a relationship leads to: its ends show only where the
// scope admits them, so the store to compare with holds the ends of what it admits.
TEST_F(ScopeLeak, RelationshipsShowNoHiddenEnd) {
  ASSERT_TRUE(full_->ok());
  const std::vector<std::string> reads = {
      "MATCH (a)-[r {uuid: $e}]->(b) RETURN a, r, b",
      "MATCH ()-[r {uuid: $e}]->() RETURN startNode(r), endNode(r), properties(r)",
      "MATCH (a)-[r {uuid: $e}]-(b) RETURN a.name, b.name ORDER BY a.name, b.name",
      "MATCH ()-[r {uuid: $e}]->() RETURN r.fact, count(*) AS c",
      "CALL db.index.fulltext.queryRelationships('edge_name_and_fact', 'knows', {limit: 50}) "
      "YIELD relationship AS r RETURN r.fact, startNode(r).name, endNode(r).name ORDER BY r.fact",
  };
  for (const auto& scope : scopes()) {
    Shard ends([&](const std::string& acl) { return admits(scope, acl); }, true);
    ASSERT_TRUE(ends.ok());
    for (const auto& e : edges()) {
      if (e.id >= 0x100) continue;
      types::ValueMap p;
      p["e"] = Value(testing::uuid_text(id_uuid(e.id)));
      for (const auto& q : reads) {
        EXPECT_EQ(answer(full_->engine(), q, p, scope, false),
                  answer(ends.engine(), q, p, scope, false))
            << scope_name(scope) << " " << q << " e=" << e.id;
      }
    }
  }
}

TEST_F(ScopeLeak, ReadsAnswerAsIfOnlyTheScopeWereStored) {
  ASSERT_TRUE(full_->ok());
  for (const auto& scope : scopes()) {
    Shard only([&](const std::string& acl) { return admits(scope, acl); });
    ASSERT_TRUE(only.ok());
    for (const auto& q : kReads) {
      const bool per_record = q.find("$u") != std::string::npos;
      const std::vector<uint8_t> ids = per_record ? seek_ids() : std::vector<uint8_t>{1};
      for (uint8_t id : ids) {
        const auto p = params_for(id);
        const std::string what =
            scope_name(scope) + " " + q + (per_record ? fmt::format(" u={}", id) : "");
        EXPECT_EQ(answer(full_->engine(), q, p, scope, false),
                  answer(only.engine(), q, p, scope, false))
            << what;
        if (q.find("cosine") == std::string::npos) continue;
        expect_index_rows_admitted(full_->engine(), only.engine(), q, p, scope, what);
      }
    }
  }
}

// A relationship shows with its own tag, whatever its ends' tags are.
TEST_F(ScopeLeak, FullTextRelationshipsAreThoseTheScopeAdmits) {
  ASSERT_TRUE(full_->ok());
  const std::string q =
      "CALL db.index.fulltext.queryRelationships('edge_name_and_fact', 'knows', {limit: 50}) "
      "YIELD relationship RETURN relationship.fact AS f ORDER BY f";
  for (const auto& scope : scopes()) {
    std::string want = "f \n";
    std::vector<std::string> facts;
    for (const auto& e : edges()) {
      if (admits(scope, e.acl) && e.fact.find("knows") != std::string::npos) {
        facts.push_back(e.fact);
      }
    }
    std::sort(facts.begin(), facts.end());
    for (const auto& f : facts) want += "Scalar(" + Value(f).display() + ") | \n";
    for (bool hnsw : {false, true}) {
      EXPECT_EQ(answer(full_->engine(), q, {}, scope, hnsw), want) << scope_name(scope);
    }
  }
}

// The search entry points: a group's nearest nodes and a scope's corpus statistics.
TEST_F(ScopeLeak, SearchEntryPointsSeeOnlyTheScope) {
  ASSERT_TRUE(full_->ok());
  for (const std::string group : {"g1", "g2", "nobody"}) {
    const Scope scope = std::vector<AclTag>{AclTag::group_for(group)};
    Shard only([&](const std::string& acl) { return admits(scope, acl); });
    ASSERT_TRUE(only.ok());
    for (size_t k : {1, 2, 3, 10}) {
      EXPECT_EQ(nearest(full_->engine(), group, k), nearest(only.engine(), group, k))
          << group << " k=" << k;
    }
  }
  const std::vector<std::string> terms = {"share", "summari", "know", "ada", "pack"};
  auto contribution = [&](Engine& e, const Scope& scope, std::vector<uint8_t> fields) {
    auto r = e.bm25_corpus_contribution_scoped(fields, terms, ReadConsistency::Leader, 0, scope);
    if (!r) return "error: " + r.error().display();
    std::string out;
    for (const auto& [field, c] : *r) {
      out += fmt::format("field {}: {} docs, {} long;", field, c.summary.doc_count,
                         c.summary.total_len);
      for (const auto& [t, df] : c.dfs) out += fmt::format(" {}={}", t, df);
      out += "\n";
    }
    return out;
  };
  for (const auto& scope : scopes()) {
    const auto admitted = [&](const std::string& acl) { return admits(scope, acl); };
    Shard only(admitted);
    // A relationship counts with its own tag, whatever its ends' tags are.
    Shard with_ends(admitted, true);
    ASSERT_TRUE(only.ok() && with_ends.ok());
    EXPECT_EQ(contribution(full_->engine(), scope, {0, 1}),
              contribution(only.engine(), scope, {0, 1}))
        << scope_name(scope);
    EXPECT_EQ(contribution(full_->engine(), scope, {3}),
              contribution(with_ends.engine(), scope, {3}))
        << scope_name(scope);
  }
}

// Every stored node and relationship, read past every scope: uuid text to (tag bytes, record
// text without the times a write stamps from the clock).
using Stored = std::map<std::string, std::pair<std::string, std::string>>;

Stored stored(Engine& e) {
  Stored out;
  const auto& store = *e.store();
  auto txn = store.begin();
  const std::string prefix = storage::keys::shard_prefix(e.shard());
  auto nodes_rows = graph::read::collect_prefix(txn, store.cf(storage::Cf::g_node), prefix);
  auto edge_rows = graph::read::collect_prefix(txn, store.cf(storage::Cf::g_edge), prefix);
  EXPECT_TRUE(nodes_rows && edge_rows);
  if (!nodes_rows || !edge_rows) return out;
  for (const auto& row : *nodes_rows) {
    v1::NodeRecord r;
    EXPECT_TRUE(r.ParseFromString(row.value));
    r.set_created_at_us(0);
    out["node " + row.key.substr(row.key.size() - 16)] = {r.acl_tag(), display_record(r)};
  }
  for (const auto& row : *edge_rows) {
    v1::EdgeRecord r;
    EXPECT_TRUE(r.ParseFromString(row.value));
    r.set_t_created_us(0);
    out["edge " + row.key.substr(row.key.size() - 16)] = {r.acl_tag(), display_record(r)};
  }
  return out;
}

// What a write answered: its columns, rows and counts, or its error.
std::string write_answer(Engine& e, const std::string& q, const types::ValueMap& params,
                         const Scope& scope) {
  auto r = e.run_scoped(q, params, "", ReadConsistency::Leader, 0, false, scope);
  if (!r) return "error: " + r.error().display();
  std::string out = rows_text(*r);
  if (r->write_summary) {
    for (const auto& st : r->write_summary->statements) {
      out += fmt::format("rows {} created {} matched {}\n", st.rows_affected,
                         st.created_uuids.size(), st.matched_not_created);
    }
  }
  return out;
}

// Writes under a scope, the reads inside them included: asked of the whole store and of one
// holding what the scope admits (and the ends of the relationships it admits), they must answer
// and write alike, and nothing outside the scope may change. Where the whole store refuses
// because the write would replace or strand a record the caller cannot see, it must have
// changed nothing at all; its message names no hidden record's text.
TEST_F(ScopeLeak, WritesTouchOnlyWhatTheScopeAdmits) {
  const std::vector<std::string> all_at_once = {
      "MATCH (n:Entity {name: 'shared'}) SET n.k = 1 RETURN n.age ORDER BY n.age",
      "MATCH (n) WHERE n.age > 40 SET n.age = n.age + 1 RETURN n.name, n.age ORDER BY n.age",
      "MATCH (n:Entity) WITH n ORDER BY n.created_at DESC LIMIT 2 SET n.top = true "
      "RETURN n.name",
      "MATCH (a)-[r]->(b) SET r.seen = true RETURN r.fact ORDER BY r.fact",
      "MATCH (n:Entity) WITH count(n) AS c MATCH (m:Entity {name: 'ada'}) SET m.c = c RETURN c",
      "MATCH (a:Entity {name: 'ada'})-[r]-(m) WITH a, count(m) AS c SET a.deg = c RETURN c",
      "MATCH (n:Entity {name: 'shared'}) CALL (n) { SET n.chunked = true } "
      "IN TRANSACTIONS OF 2 ROWS",
      "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'shared', {limit: 2}) "
      "YIELD node SET node.hit = true RETURN node.age",
  };
  const std::vector<std::string> per_record = {
      "MATCH (n {uuid: $u}) SET n.k = 2 RETURN n.name",
      "MATCH (n {uuid: $u}) SET n.group_id = 'g2' RETURN n.name",
      "MATCH (n {uuid: $u}) SET n.name_embedding = [1.0, 0.0, 0.0], n.group_id = 'g2'",
      "MATCH (n {uuid: $u}) SET n.group_id = 'g1', n.name_embedding = [1.0, 0.0001, 0.0]",
      "MATCH (n {uuid: $u})-[r]-() SET r.group_id = 'g1' RETURN r.fact ORDER BY r.fact",
      "MATCH (n {uuid: $u})-[r]-(m) SET m.near = true RETURN m.name ORDER BY m.name",
      "MERGE (n:Entity {uuid: $u}) SET n.merged = true RETURN n.name",
      "MERGE (n:Entity {uuid: $u, name: 'fresh', group_id: 'g1'}) RETURN n.name",
      "MATCH (n {uuid: $u}) CREATE (n)-[:RELATES_TO {uuid: $e, fact: 'new', group_id: 'g1'}]->"
      "(:Entity {uuid: $v, name: 'made', group_id: 'g1'})",
      "MATCH (n {uuid: $u})-[r]->() DELETE r",
      "MATCH (n {uuid: $u}) DELETE n",
      "MATCH (n {uuid: $u}) DETACH DELETE n",
  };
  const std::vector<std::string> last = {
      "MATCH (n:Entity {name: 'shared'}) DETACH DELETE n",
      "MATCH (n) DETACH DELETE n",
  };
  struct Step {
    std::string script;
    uint8_t id;
  };
  std::vector<Step> steps;
  for (const auto& q : all_at_once) steps.push_back({q, 0});
  for (const auto& q : per_record) {
    for (uint8_t id : {1, 3, 5, 8, 10, 17, 99}) steps.push_back({q, id});
  }
  for (const auto& q : last) steps.push_back({q, 0});

  const std::vector<Scope> write_scopes = {std::nullopt,
                                           std::vector<AclTag>{kG1},
                                           std::vector<AclTag>{kG2},
                                           std::vector<AclTag>{kG1, kG2},
                                           std::vector<AclTag>{kC1},
                                           std::vector<AclTag>{kG1, kP1},
                                           std::vector<AclTag>{}};
  int made = 0;
  for (const auto& scope : write_scopes) {
    const auto admitted = [&](const std::string& acl) { return admits(scope, acl); };
    auto whole = std::make_unique<Shard>([](const std::string&) { return true; });
    auto only = std::make_unique<Shard>(admitted, true);
    ASSERT_TRUE(whole->ok() && only->ok());
    for (const auto& step : steps) {
      types::ValueMap p = params_for(step.id);
      ++made;
      p["e"] = Value(testing::uuid_text(U(static_cast<uint8_t>(made), 0xE0)));
      p["v"] = Value(testing::uuid_text(U(static_cast<uint8_t>(made), 0xD0)));
      const std::string what = fmt::format("{} {} u={}", scope_name(scope), step.script, step.id);
      const Stored before = stored(whole->engine());
      const std::string got = write_answer(whole->engine(), step.script, p, scope);
      const std::string want = write_answer(only->engine(), step.script, p, scope);
      const Stored after = stored(whole->engine());
      // Nothing outside the scope changed, and nothing outside it was made.
      for (const auto& [key, rec] : before) {
        if (admitted(rec.first)) continue;
        auto it = after.find(key);
        EXPECT_TRUE(it != after.end() && it->second == rec) << what << ": " << key << " changed";
      }
      for (const auto& [key, rec] : after) {
        if (!before.count(key)) {
          EXPECT_TRUE(admitted(rec.first)) << what << ": made " << key;
        }
      }
      if (got == want) {
        // Alike on both: every admitted record alike too.
        const Stored theirs = stored(only->engine());
        for (const auto& [key, rec] : after) {
          if (!admitted(rec.first)) continue;
          auto it = theirs.find(key);
          EXPECT_TRUE(it != theirs.end() && it->second == rec) << what << ": " << key;
        }
        for (const auto& [key, rec] : theirs) {
          if (admitted(rec.first)) {
            EXPECT_TRUE(after.count(key)) << what << ": lost " << key;
          }
        }
        // And reads after the write, through whatever the engine kept from before it.
        for (const auto& q : kReadsAfterWrites) {
          EXPECT_EQ(answer(whole->engine(), q, p, scope, false),
                    answer(only->engine(), q, p, scope, false))
              << what << ", then " << q;
          if (q.find("cosine") != std::string::npos) {
            expect_index_rows_admitted(whole->engine(), only->engine(), q, p, scope,
                                       what + ", then " + q);
          }
        }
        for (const std::string group : {"g1", "g2"}) {
          if (!admitted(tag_bytes(AclTag::group_for(group)))) continue;
          EXPECT_EQ(nearest(whole->engine(), group, 3), nearest(only->engine(), group, 3))
              << what << ", then the nearest of " << group;
        }
        continue;
      }
      // A refusal for what the caller cannot see: nothing written, no hidden text shown.
      EXPECT_TRUE(got.starts_with("error: ")) << what << "\n" << got << "\nwanted\n" << want;
      EXPECT_EQ(after, before) << what;
      for (const auto& n : nodes()) {
        if (!admitted(n.acl)) {
          EXPECT_EQ(got.find(n.name + " "), std::string::npos) << what << got;
        }
      }
      // The admitted store went on: start both afresh.
      whole = std::make_unique<Shard>([](const std::string&) { return true; });
      only = std::make_unique<Shard>(admitted, true);
      ASSERT_TRUE(whole->ok() && only->ok());
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
