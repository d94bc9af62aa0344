// Multi-shard reads against one store holding everything: a generated graph is split by its part
// over three self-contained engines (every edge stays inside its part, as an edge stays inside
// its shard) and written whole into a fourth. Each question runs on the three parts, their rows
// are concatenated in part order and merged as a fan-out read merges them; the answer must be the
// whole store's, or a refusal where the merge cannot say it.
//
// The graph has mixed-kind attributes with nulls and missing keys, a second label on some nodes
// (none in the last part, so that part answers some questions with no rows), two edge types with
// self-loops and parallel edges. Floats are multiples of a quarter, so that sums in any order are
// exact. Each seed reads twice: as written, and after updates, deletes and nodes deleted and
// created again under their uuids.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/fanout.h"
#include "exec/row.h"
#include "exec/testutil/engine_dir.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueList;
using types::ValueMap;

constexpr int kParts = 3;
const char* const kKinds[] = {"a", "b", "c", "d"};
const char* const kTags[] = {"red", "green", "Red", ""};
const char* const kTypes[] = {"KNOWS", "LIKES"};

struct SNode {
  std::string uuid;
  int part = 0;
  std::string name;
  std::string kind;
  Value score;  // an integer or null; `keys` false: not written at all
  Value w;      // a float or null
  Value tag;
  Value mix;  // an integer, a float of the same range, a string or null
  bool keys = true;
  bool topic = false;
  bool alive = true;
};

struct SEdge {
  std::string uuid;
  int src = 0;
  int dst = 0;
  int type = 0;
  Value weight;
  bool alive = true;
};

struct SGraph {
  std::vector<SNode> nodes;
  std::vector<SEdge> edges;
};

std::string uuid_for(uint64_t seed, uint64_t kind, uint64_t i) {
  return fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", seed, kind, i);
}

// A node's changing attributes, drawn afresh.
void draw_attributes(SNode& x, std::mt19937_64& rng) {
  auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  x.name = fmt::format("n{:02}", pick(40));
  x.kind = kKinds[pick(4)];
  x.keys = pick(8) != 0;
  x.score = pick(6) != 0 ? Value(int64_t{pick(41) - 10}) : Value();
  x.w = pick(5) != 0 ? Value(static_cast<double>(pick(61) - 20) / 4.0) : Value();
  x.tag = pick(5) != 0 ? Value(std::string(kTags[pick(4)])) : Value();
  switch (pick(4)) {
    case 0:
      x.mix = Value(int64_t{pick(6)});
      break;
    case 1:
      x.mix = Value(static_cast<double>(pick(12)) / 2.0);
      break;
    case 2:
      x.mix = Value(fmt::format("m{}", pick(3)));
      break;
    default:
      x.mix = Value();
  }
}

SGraph generate(uint64_t seed) {
  std::mt19937_64 rng(seed * 104729 + 7);
  auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  SGraph g;
  const int n = 40 + static_cast<int>(pick(80));
  for (int i = 0; i < n; ++i) {
    SNode x;
    x.uuid = uuid_for(seed, 1, static_cast<uint64_t>(i));
    x.part = static_cast<int>(pick(kParts));
    draw_attributes(x, rng);
    x.topic = x.part != kParts - 1 && pick(3) == 0;
    g.nodes.push_back(std::move(x));
  }
  std::vector<std::vector<int>> by_part(kParts);
  for (int i = 0; i < n; ++i) by_part[static_cast<size_t>(g.nodes[i].part)].push_back(i);
  const int m = 60 + static_cast<int>(pick(150));
  for (int j = 0; j < m; ++j) {
    const auto& members = by_part[static_cast<size_t>(pick(kParts))];
    if (members.empty()) continue;
    auto any = [&] { return members[static_cast<size_t>(pick(members.size()))]; };
    SEdge e;
    e.uuid = uuid_for(seed, 2, g.edges.size());
    e.type = static_cast<int>(pick(2));
    e.weight = pick(10) != 0 ? Value(int64_t{pick(20)}) : Value();
    const int shape = static_cast<int>(pick(12));
    if (shape == 0 && !g.edges.empty()) {
      const SEdge& prev = g.edges[static_cast<size_t>(pick(g.edges.size()))];
      e.src = prev.src;
      e.dst = prev.dst;
    } else if (shape == 1) {
      e.src = e.dst = any();
    } else {
      e.src = any();
      e.dst = any();
    }
    g.edges.push_back(std::move(e));
  }
  return g;
}

// ---- answers as comparable text ----

std::string cell_of(const RuntimeValue& v, bool bag) {
  if (v.is_null()) return "null";
  auto value = v.to_value();
  if (!value) return "?" + v.display();
  if (bag && value->kind() == Value::Kind::List) {
    std::vector<std::string> items;
    for (const auto& x : value->as_list()) items.push_back(x.display());
    std::sort(items.begin(), items.end());
    std::string out = "bag[";
    for (size_t i = 0; i < items.size(); ++i) out += (i ? ", " : "") + items[i];
    return out + "]";
  }
  return value->display();
}

using Table = std::vector<std::string>;

Table table_of(const std::vector<Row>& rows, bool bag) {
  Table t;
  for (const auto& r : rows) {
    std::string line;
    for (const auto& [name, v] : r.bindings()) {
      line += (line.empty() ? "" : " | ") + name + "=" + cell_of(v, bag);
    }
    t.push_back(std::move(line));
  }
  return t;
}

std::string text(const Table& t) {
  std::string out;
  for (const auto& line : t) out += "  " + line + "\n";
  return out.empty() ? "  (no rows)\n" : out;
}

// ---- the questions ----

enum class Compare {
  Bag,      // the same rows in any order
  Ordered,  // the same rows in the same order: the ORDER BY keys end in a uuid
  Count,    // as many rows, each one of the whole store's rows without the LIMIT
  Refused,  // the merge refuses the script
};

struct Question {
  const char* cypher;
  Compare compare = Compare::Bag;
  bool bag_lists = false;           // collected lists compare as bags: each part collects its own
  const char* unlimited = nullptr;  // Count: the script without its LIMIT
};

const std::vector<Question>& questions() {
  static const std::vector<Question> q = {
      // ---- aggregates merged from the parts' partials ----
      {"MATCH (n:Entity) RETURN count(*) AS c"},
      {"MATCH (n) RETURN count(n) AS c, count(n.score) AS cs, count(n.mix) AS cm"},
      {"MATCH (n:Entity) RETURN n.kind AS k, count(*) AS c, count(n.score) AS cs, "
       "sum(n.score) AS s, min(n.score) AS lo, max(n.score) AS hi"},
      {"MATCH (n:Entity) RETURN n.tag AS t, min(n.w) AS lo, max(n.w) AS hi, sum(n.w) AS s"},
      {"MATCH (n:Entity) RETURN n.mix AS m, count(*) AS c"},
      {"MATCH (n:Entity) RETURN n.kind AS k, n.tag AS t, count(*) AS c, min(n.mix) AS lo, "
       "max(n.mix) AS hi"},
      {"MATCH (n:Entity) RETURN min(n.name) AS a, max(n.name) AS b, min(n.tag) AS c, "
       "max(n.tag) AS d, min(n.mix) AS e, max(n.mix) AS f"},
      {"MATCH (n:Entity) WHERE n.score > 1000 RETURN count(*) AS c, sum(n.score) AS s, "
       "min(n.score) AS lo, collect(n.name) AS l"},
      {"MATCH (n:Entity) WHERE n.score > 1000 RETURN n.kind AS k, count(*) AS c"},
      {"MATCH (n:Entity) RETURN n.kind AS k, collect(n.name) AS names, collect(n.score) AS s",
       Compare::Bag, true},
      {"MATCH (n:Topic) RETURN count(n) AS c, collect(n.uuid) AS l", Compare::Bag, true},
      {"MATCH (n:Topic) RETURN n.kind AS k, sum(n.w) AS s"},
      {"MATCH (n:Entity) WHERE n.score >= $lo AND n.w < $f RETURN n.kind AS k, count(*) AS c"},
      {"MATCH (n:Entity) WITH n WHERE n.score >= $lo RETURN n.kind AS k, count(*) AS c"},
      {"MATCH (n:Entity) WITH n ORDER BY n.score RETURN n.tag AS t, count(*) AS c"},
      {"MATCH (n:Entity) UNWIND [1, 2] AS x RETURN x, count(*) AS c"},
      {"MATCH (n:Entity) RETURN labels(n) AS l, count(*) AS c"},
      {"MATCH (n:Entity) RETURN n.score > $lo AS big, sum(n.score) AS s"},
      {"MATCH (a:Entity)-[r:KNOWS]->(b) RETURN a.kind AS k, count(r) AS c, max(r.weight) AS m, "
       "sum(r.weight) AS s"},
      {"MATCH (a:Entity)-[r]-(b) RETURN count(*) + 1 AS c", Compare::Refused},
      {"MATCH (a:Entity)-[:KNOWS*1..2]->(b) RETURN b.kind AS k, count(*) AS c"},
      {"MATCH (a:Entity)-[*0..2]-(b) RETURN count(*) AS c, min(b.score) AS lo"},
      {"MATCH (n:Entity) OPTIONAL MATCH (n)-[r:LIKES]->(m) RETURN n.kind AS k, count(m) AS c, "
       "count(*) AS n"},
      {"MATCH (n:Entity) RETURN n.kind AS k, avg(n.score) AS a", Compare::Refused},
      {"MATCH (n:Entity) RETURN count(DISTINCT n.kind) AS c", Compare::Refused},
      {"MATCH (n:Entity) WITH n.kind AS k, count(*) AS c RETURN k, c", Compare::Refused},
      {"MATCH (n:Entity) RETURN n.kind AS k, count(*) AS c ORDER BY c", Compare::Refused},
      {"MATCH (n:Entity) WITH n LIMIT 3 RETURN count(*) AS c", Compare::Refused},
      // ---- rows ordered and cut over all parts ----
      {"MATCH (n:Entity) RETURN n.name AS name, n.uuid AS u ORDER BY name, u LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid, n.score ORDER BY n.score DESC, n.uuid LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u, n.w AS w ORDER BY w, u DESC LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u, n.w AS w ORDER BY w, u LIMIT 0", Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u ORDER BY u LIMIT $big", Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u ORDER BY u DESC", Compare::Ordered},
      {"MATCH (n:Entity) WHERE n.score > $lo RETURN n.uuid AS u, n.score AS s ORDER BY s, u "
       "LIMIT $k",
       Compare::Ordered},
      {"MATCH (a:Entity)-[r]->(b) RETURN a.uuid AS a, r.uuid AS r ORDER BY r LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u LIMIT $k", Compare::Count, false,
       "MATCH (n:Entity) RETURN n.uuid AS u"},
      {"MATCH (n:Entity) RETURN n.kind AS k, n.uuid AS u LIMIT 2", Compare::Count, false,
       "MATCH (n:Entity) RETURN n.kind AS k, n.uuid AS u"},
      // ---- rows made distinct, or cut, before the last clause ----
      {"MATCH (n:Entity) RETURN DISTINCT n.kind AS k"},
      {"MATCH (n:Entity) RETURN DISTINCT n.tag AS t, n.kind AS k"},
      {"MATCH (n:Entity) RETURN DISTINCT n.kind AS k ORDER BY k", Compare::Ordered},
      {"MATCH (n:Entity) RETURN DISTINCT n.name AS name ORDER BY name LIMIT $k", Compare::Ordered},
      {"MATCH (n:Entity) RETURN DISTINCT n.mix AS m, n.w AS w"},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k RETURN k", Compare::Refused},
      {"MATCH (n:Entity) WITH n ORDER BY n.score DESC, n.uuid LIMIT 3 RETURN n.uuid AS u",
       Compare::Refused},
      {"MATCH (n:Entity) WITH n ORDER BY n.uuid LIMIT $k MATCH (n)-[r]->(m) RETURN r.uuid AS r",
       Compare::Refused},
  };
  return q;
}

class ShardMergeDifferential : public ::testing::TestWithParam<uint64_t> {
 protected:
  void SetUp() override {
    graph_ = generate(GetParam());
    for (int p = 0; p <= kParts; ++p) {
      dirs_.push_back(std::make_unique<common::TempDir>());
      engines_.push_back(testing::open_quietly(dirs_.back()->path()));
      ASSERT_NE(engines_.back(), nullptr);
    }
    for (int p = 0; p <= kParts; ++p) load(p);
  }

  // The engine of part `p`; the last holds every part.
  Engine& engine(int p) { return *engines_[static_cast<size_t>(p)]; }
  bool holds(int p, const SNode& n) const { return p == kParts || n.part == p; }

  void run_ok(int p, const std::string& script, ValueList rows) {
    if (rows.empty()) return;
    ValueMap params;
    params["rows"] = Value(std::move(rows));
    auto r = engine(p).execute(script, params);
    ASSERT_TRUE(r) << script << ": " << r.error().display();
  }

  static ValueMap node_row(const SNode& n) {
    ValueMap r;
    r["uuid"] = Value(n.uuid);
    r["name"] = Value(n.name);
    r["kind"] = Value(n.kind);
    r["score"] = n.score;
    r["w"] = n.w;
    r["tag"] = n.tag;
    r["mix"] = n.mix;
    return r;
  }

  // Writes the nodes `which` selects and the live edges between live nodes from `from_edge` on.
  void write_nodes(int p, const std::vector<size_t>& which) {
    for (int shape = 0; shape < 4; ++shape) {
      const bool topic = shape & 1;
      const bool keys = shape & 2;
      ValueList rows;
      for (size_t i : which) {
        const SNode& n = graph_.nodes[i];
        if (!holds(p, n) || n.topic != topic || n.keys != keys) continue;
        rows.emplace_back(node_row(n));
      }
      run_ok(p,
             fmt::format("UNWIND $rows AS r CREATE (n:Entity {{uuid: r.uuid, name: r.name, "
                         "kind: r.kind, {}tag: r.tag, mix: r.mix}}){}",
                         keys ? "score: r.score, w: r.w, " : "", topic ? " SET n:Topic" : ""),
             std::move(rows));
    }
  }

  void write_edges(int p, size_t from) {
    for (int t = 0; t < 2; ++t) {
      ValueList rows;
      for (size_t j = from; j < graph_.edges.size(); ++j) {
        const SEdge& e = graph_.edges[j];
        const SNode& s = graph_.nodes[static_cast<size_t>(e.src)];
        if (!e.alive || e.type != t || !holds(p, s)) continue;
        ValueMap r;
        r["uuid"] = Value(e.uuid);
        r["s"] = Value(s.uuid);
        r["d"] = Value(graph_.nodes[static_cast<size_t>(e.dst)].uuid);
        r["weight"] = e.weight;
        rows.emplace_back(std::move(r));
      }
      run_ok(p,
             fmt::format("UNWIND $rows AS r MATCH (a:Entity {{uuid: r.s}}) MATCH (b:Entity "
                         "{{uuid: r.d}}) CREATE (a)-[:{} {{uuid: r.uuid, weight: r.weight}}]->(b)",
                         kTypes[t]),
             std::move(rows));
    }
  }

  void load(int p) {
    std::vector<size_t> all(graph_.nodes.size());
    for (size_t i = 0; i < all.size(); ++i) all[i] = i;
    write_nodes(p, all);
    write_edges(p, 0);
  }

  // New attributes for some nodes, some edges deleted, some nodes deleted with their edges and
  // created again under their uuids with other attributes and new edges; the same on every
  // engine that holds them.
  void mutate(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    std::vector<size_t> changed;
    std::vector<size_t> reborn;
    for (size_t i = 0; i < graph_.nodes.size(); ++i) {
      const int64_t r = pick(10);
      if (r == 0) {
        reborn.push_back(i);
      } else if (r < 3) {
        changed.push_back(i);
      }
    }
    for (size_t i : changed) {
      SNode& n = graph_.nodes[i];
      const bool keys = n.keys;
      draw_attributes(n, rng);
      n.keys = keys;  // SET writes every key
      if (!keys) n.score = n.w = Value();
    }
    std::vector<std::string> dropped_edges;
    for (auto& e : graph_.edges) {
      if (e.alive && pick(8) == 0) {
        e.alive = false;
        dropped_edges.push_back(e.uuid);
      }
    }
    for (size_t i : reborn) {
      for (auto& e : graph_.edges) {
        if (e.src == static_cast<int>(i) || e.dst == static_cast<int>(i)) e.alive = false;
      }
      draw_attributes(graph_.nodes[i], rng);
    }
    const size_t from = graph_.edges.size();
    for (int k = 0; k < 30 && !reborn.empty(); ++k) {
      SEdge e;
      e.uuid = uuid_for(GetParam(), 3, graph_.edges.size());
      e.src = static_cast<int>(reborn[static_cast<size_t>(pick(reborn.size()))]);
      const int part = graph_.nodes[static_cast<size_t>(e.src)].part;
      do {
        e.dst = static_cast<int>(pick(graph_.nodes.size()));
      } while (graph_.nodes[static_cast<size_t>(e.dst)].part != part);
      e.type = static_cast<int>(pick(2));
      e.weight = Value(int64_t{pick(20)});
      graph_.edges.push_back(std::move(e));
    }
    for (int p = 0; p <= kParts; ++p) {
      ValueList sets;
      for (size_t i : changed) {
        if (holds(p, graph_.nodes[i])) sets.emplace_back(node_row(graph_.nodes[i]));
      }
      run_ok(p,
             "UNWIND $rows AS r MATCH (n:Entity {uuid: r.uuid}) SET n.name = r.name, n.kind = "
             "r.kind, n.score = r.score, n.w = r.w, n.tag = r.tag, n.mix = r.mix",
             std::move(sets));
      ValueList edges;
      for (const auto& u : dropped_edges) edges.emplace_back(u);
      ValueMap params;
      params["rows"] = Value(std::move(edges));
      auto r = engine(p).execute("UNWIND $rows AS id MATCH ()-[r {uuid: id}]->() DELETE r", params);
      ASSERT_TRUE(r) << r.error().display();
      ValueList gone;
      for (size_t i : reborn) {
        if (holds(p, graph_.nodes[i])) gone.emplace_back(graph_.nodes[i].uuid);
      }
      run_ok(p, "UNWIND $rows AS id MATCH (n:Entity {uuid: id}) DETACH DELETE n", std::move(gone));
      write_nodes(p, reborn);
      write_edges(p, from);
    }
  }

  ValueMap draw(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    ValueMap p;
    p["k"] = Value(int64_t{1 + pick(15)});
    p["big"] = Value(int64_t{1000});
    p["lo"] = Value(int64_t{pick(30) - 10});
    p["f"] = Value(static_cast<double>(pick(60) - 20) / 4.0);
    return p;
  }

  void check(const Question& q, const ValueMap& params) {
    std::vector<Row> concatenated;
    for (int p = 0; p < kParts; ++p) {
      auto r = engine(p).execute(q.cypher, params);
      ASSERT_TRUE(r) << q.cypher << " on part " << p << ": " << r.error().display();
      for (auto& row : r->rows) concatenated.push_back(std::move(row));
    }
    auto merged = fanout::merge_fanout_aggregate(q.cypher, concatenated, params);
    std::string param_text;
    for (const auto& [k, v] : params) param_text += fmt::format(" ${}={}", k, v.display());
    const std::string where =
        fmt::format("seed {}\n{}\nparams:{}\n", GetParam(), q.cypher, param_text);
    if (q.compare == Compare::Refused) {
      EXPECT_FALSE(merged) << where << "merged:\n"
                           << (merged && *merged ? text(table_of(**merged, false)) : "unchanged");
      return;
    }
    ASSERT_TRUE(merged) << where << merged.error().display();
    const std::vector<Row>& got_rows = *merged ? **merged : concatenated;
    Table got = table_of(got_rows, q.bag_lists);
    auto whole = engine(kParts).execute(q.cypher, params);
    ASSERT_TRUE(whole) << where << whole.error().display();
    Table want = table_of(whole->rows, q.bag_lists);
    if (q.compare == Compare::Count) {
      auto all = engine(kParts).execute(q.unlimited, params);
      ASSERT_TRUE(all) << all.error().display();
      Table pool = table_of(all->rows, false);
      std::sort(pool.begin(), pool.end());
      EXPECT_EQ(got.size(), want.size()) << where << "merged:\n" << text(got);
      for (const auto& line : got) {
        EXPECT_TRUE(std::binary_search(pool.begin(), pool.end(), line))
            << where << "merged row not in the store's answer: " << line;
      }
      return;
    }
    if (q.compare == Compare::Bag) {
      std::sort(got.begin(), got.end());
      std::sort(want.begin(), want.end());
    }
    EXPECT_EQ(got, want) << where << "merged:\n" << text(got) << "whole store:\n" << text(want);
  }

  // The embedded groups stage snapshots under $TMPDIR: this seed's engines keep theirs here.
  common::TempDir staging_;
  common::testutil::ScopedEnv tmpdir_{"TMPDIR", staging_.path()};
  SGraph graph_;
  std::vector<std::unique_ptr<common::TempDir>> dirs_;
  std::vector<std::shared_ptr<Engine>> engines_;
};

TEST_P(ShardMergeDifferential, MergedPartsAnswerAsTheWholeStore) {
  std::mt19937_64 rng(GetParam() * 31 + 3);
  for (int round = 0; round < 2; ++round) {
    if (round == 1) mutate(rng);
    if (HasFatalFailure()) return;
    const ValueMap params = draw(rng);
    for (const auto& q : questions()) check(q, params);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, ShardMergeDifferential, ::testing::Range<uint64_t>(1, 7));

}  // namespace
}  // namespace kelvarin::exec
