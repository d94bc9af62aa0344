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
//
// The walks the merged questions rest on are checked on their own further down, against an
// enumeration of the trails of small graphs.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/engine.h"
#include "exec/fanout.h"
#include "exec/row.h"
#include "exec/testutil/engine_dir.h"
#include "types/acl_tag.h"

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
      {"MATCH (n:Entity) RETURN count(*) AS c, n.score AS s, max(n.w) AS hi, n.kind AS k"},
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
      {"MATCH (n:Entity) WITH n ORDER BY n.uuid RETURN collect(n.uuid) AS l", Compare::Refused},
      // Rows read from no shard's graph: every part answers them alike.
      {"UNWIND [1, 2] AS x RETURN x", Compare::Refused},
      {"UNWIND [1, 2] AS x RETURN count(*) AS c, sum(x) AS s", Compare::Refused},
      {"UNWIND [1] AS x OPTIONAL MATCH (n:Topic) RETURN n.uuid AS u", Compare::Refused},
      {"UNWIND [1, 2] AS x RETURN DISTINCT x"},
      {"UNWIND [1, 2] AS x RETURN min(x) AS lo, max(x) AS hi"},
      // A procedure call with no RETURN after it: each part lists the same indexes.
      {"CALL db.indexes()", Compare::Refused},
      {"CALL db.indexes() YIELD name AS x", Compare::Refused},
      {"MATCH (n:Entity) RETURN n.kind AS k, count(*) AS c; CALL db.indexes() YIELD name",
       Compare::Refused},
      {"UNWIND [$lo, $k] AS x MATCH (n:Entity) WHERE n.score = x RETURN n.uuid AS u, x"},
      {"MATCH (n:Entity) WITH n ORDER BY n.uuid DESC RETURN n.uuid AS u", Compare::Refused},
      {"MATCH (n:Entity) WITH n ORDER BY n.uuid DESC RETURN n.uuid AS u ORDER BY u",
       Compare::Ordered},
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
      // A key reads an alias that takes over a name an item reads.
      {"MATCH (n:Entity) WITH n.uuid AS u, n.score AS s RETURN u AS s, s AS t ORDER BY s LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) WITH n.uuid AS u, n.score AS s RETURN u, -s AS s ORDER BY -s, u LIMIT $k",
       Compare::Refused},
      {"MATCH (n:Entity) WITH n.uuid AS u, n.score AS s RETURN *, -s AS t ORDER BY -s, u LIMIT $k",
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
      // Repeats over the shards change nothing in a RETURN DISTINCT, nor in min and max.
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k RETURN DISTINCT k"},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k, n.tag AS t RETURN DISTINCT t ORDER BY t",
       Compare::Ordered},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k, n.score AS s RETURN k, min(s) AS lo, "
       "max(s) AS hi"},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k, n.score AS s RETURN k, count(s) AS c",
       Compare::Refused},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k, n.score AS s RETURN k, max(s) AS hi, "
       "collect(s) AS l",
       Compare::Refused},
      {"MATCH (n:Entity) WITH n ORDER BY n.score DESC, n.uuid LIMIT 3 RETURN n.uuid AS u",
       Compare::Refused},
      {"MATCH (n:Entity) WITH n ORDER BY n.uuid LIMIT $k MATCH (n)-[r]->(m) RETURN r.uuid AS r",
       Compare::Refused},
      // ---- values that order or group apart from their kind: NaN, infinities, -0.0, 1 and 1.0
      // inside lists and maps, nodes; empty parts; cuts of every form ----
      {"MATCH (n:Entity) RETURN n.w / 0.0 AS x, count(*) AS c"},
      {"MATCH (n:Entity) RETURN min(n.w / 0.0) AS lo, max(n.w / 0.0) AS hi"},
      {"MATCH (n:Entity) RETURN DISTINCT n.w / 0.0 AS x"},
      {"MATCH (n:Entity) RETURN n.uuid AS u, n.w / 0.0 AS x ORDER BY x, u LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN sum(n.w) AS s, sum(n.score) AS t, count(*) AS c"},
      {"MATCH (n:Entity) RETURN [n.mix] AS l, count(*) AS c, min([n.mix]) AS lo, "
       "max([n.mix]) AS hi"},
      {"MATCH (n:Entity) RETURN {m: n.mix} AS l, count(*) AS c"},
      {"MATCH (n:Entity) RETURN n.tag AS t, count(*) AS c, collect(n.tag) AS l", Compare::Bag,
       true},
      {"MATCH (n:Topic) RETURN n.uuid AS u ORDER BY u LIMIT $k", Compare::Ordered},
      {"MATCH (n:Topic) RETURN n.kind AS k, min(n.w) AS lo"},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k RETURN DISTINCT k ORDER BY k LIMIT 2",
       Compare::Ordered},
      {"MATCH (n:Entity) WITH n.kind AS k RETURN *, count(*) AS c"},
      // A `*` beside an aggregate passes on every variable in scope as a grouping column.
      {"MATCH (n:Entity) WITH n.kind AS k, n.tag AS t, n.w AS w RETURN *, count(*) AS c, "
       "max(w) AS hi"},
      {"MATCH (n:Entity) WITH n, n.kind AS k RETURN n.tag AS t, *, sum(n.score) AS s"},
      {"MATCH (n:Entity) RETURN n.score * -0.0 AS z, count(*) AS c"},
      {"MATCH (n:Entity) RETURN DISTINCT n.kind AS k LIMIT 2", Compare::Count, false,
       "MATCH (n:Entity) RETURN DISTINCT n.kind AS k"},
      {"MATCH (n:Entity) RETURN n.kind AS k, count(*) AS c, n.kind AS k2"},
      {"MATCH (n:Entity) RETURN n AS n, count(*) AS c"},
      {"MATCH (n:Entity) RETURN n.uuid AS u, n ORDER BY u LIMIT $k", Compare::Ordered},
      {"MATCH (n:Entity) RETURN DISTINCT n.kind AS k, count(*) AS c", Compare::Refused},
      {"MATCH (n:Entity) RETURN min(n.score) AS lo, max(n.name) AS hi, min(n) AS mn"},
      {"MATCH (n:Entity) RETURN count(n.w / 0.0) AS c, sum(n.w) AS s"},
      {"MATCH (n:Entity) RETURN n.uuid AS u ORDER BY u LIMIT -1", Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u ORDER BY u LIMIT $k * 2 - 1", Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u ORDER BY u LIMIT 2 + 0", Compare::Ordered},
      {"MATCH (n:Entity) RETURN DISTINCT n.kind AS k ORDER BY k LIMIT 0", Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.kind AS k, collect(n.score) AS l", Compare::Bag, true},
      {"MATCH (n:Entity) RETURN collect([n.score]) AS l", Compare::Bag, true},
      // `*` made distinct, ordered, cut and grouped; a WHERE after a WITH.
      {"MATCH (n:Entity) WITH n.kind AS k, n.tag AS t RETURN DISTINCT * ORDER BY k, t",
       Compare::Ordered},
      {"MATCH (n:Entity) WITH n.kind AS k, n.tag AS t RETURN DISTINCT *"},
      {"MATCH (n:Entity) WITH n.kind AS k, n.uuid AS u RETURN * ORDER BY u LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) WITH n.kind AS k, n.uuid AS u RETURN *, count(*) AS c"},
      {"MATCH (n:Entity) WITH n, n.score AS s WHERE s > $lo RETURN n.kind AS k, min(s) AS lo, "
       "count(n) AS c"},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k, n.w AS w WHERE w > 0 "
       "RETURN DISTINCT k ORDER BY k",
       Compare::Ordered},
      {"MATCH (a:Entity)-[r]->(b) WITH a, count(r) AS c RETURN a.uuid AS u, c", Compare::Refused},
      {"MATCH (a:Entity)-[r]->(b) RETURN a.kind AS k, b.kind AS j, count(*) AS c, "
       "collect(r.weight) AS w",
       Compare::Bag, true},
      {"MATCH (n:Entity) RETURN n.kind AS k, count(*) AS c, count(*) AS d, sum(1) AS e, "
       "sum(0.5) AS f"},
      {"MATCH (n:Entity) RETURN sum(n.w) AS s, min(n.mix) AS lo, max(n.mix) AS hi, "
       "count(DISTINCT 1) AS d",
       Compare::Refused},
      // Mixed kinds, 0 and 0.0 among them, ordered and cut.
      {"MATCH (n:Entity) RETURN n.mix AS m, n.uuid AS u ORDER BY m, u LIMIT $k", Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.mix AS m, n.uuid AS u ORDER BY m DESC, u DESC LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) WITH n.uuid AS u, n.mix AS m RETURN * ORDER BY m, u LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) WITH n.uuid AS u, n.mix AS m RETURN *, m AS z ORDER BY z, u LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u, n.score AS s ORDER BY n.score, u LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid, n.score + 1 ORDER BY n.score + 1, n.uuid LIMIT $k",
       Compare::Ordered},
      {"MATCH (n:Entity) RETURN n.uuid AS u, n.score + 1 AS s ORDER BY n.score + 1, u LIMIT $k",
       Compare::Ordered},
      {"MATCH (a:Entity)-[r]->(b) RETURN DISTINCT b.uuid AS u ORDER BY u LIMIT $k",
       Compare::Ordered},
      {"MATCH (a:Entity)-[r]->(b) RETURN DISTINCT r.weight AS w ORDER BY w"},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k, n.mix AS m RETURN min(m) AS lo, max(m) AS hi"},
      {"MATCH (n:Entity) WITH DISTINCT n.kind AS k RETURN DISTINCT k LIMIT 2", Compare::Count,
       false, "MATCH (n:Entity) RETURN DISTINCT n.kind AS k"},
      {"MATCH (n:Entity) RETURN n.kind AS k, n.uuid AS u ORDER BY k, u LIMIT $lo",
       Compare::Ordered},
      {"MATCH (n:Entity) WHERE n.score IS NULL RETURN n.score AS s, count(*) AS c, "
       "sum(n.score) AS t, min(n.score) AS lo, collect(n.score) AS l"},
      {"MATCH (n:Entity) RETURN n.kind AS k, sum(n.w) AS s, sum(n.score) AS t"},
      {"MATCH (n:Entity) RETURN count(n) AS c, count(*) AS d, n.kind IN ['a', 'b'] AS ab"},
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

// ---- walks against a brute-force enumeration ----
//
// Generated patterns over small graphs with self-loops, parallel edges and cycles, on one engine:
// one to three hops, each out, in or undirected, over one type, the other or both, a single hop
// or a hop range (0, 1, 2, open at either end, unbounded, empty), with a weight or a uuid every
// walked relationship must have, end nodes that must carry the second label or a kind, in one
// pattern, in comma-separated parts, in a second MATCH or after a WITH; asked as rows, as named
// paths, as counts, per end node, distinct, under OPTIONAL MATCH (as rows and counted) and
// ordered and cut. Every answer must be what an enumeration of the trails of the graph gives: the
// relationships one MATCH binds are pairwise distinct, nodes may repeat. A third of the questions
// read under a scope of some groups (a relationship is seen only with both its ends). Each seed
// reads, then deletes relationships, deletes nodes and creates them again under their uuids with
// other edges, and reads again.

struct WNode {
  std::string uuid;
  std::string kind;
  bool topic = false;
  int64_t grp = 0;
};

struct WEdge {
  std::string uuid;
  int src = 0;
  int dst = 0;
  int type = 0;
  int64_t weight = 0;
  int64_t grp = 0;
  bool alive = true;
};

enum class WDir { Out, In, Both };

struct WHop {
  WDir dir = WDir::Out;
  int types = 3;  // bit 0: KNOWS, bit 1: LIKES
  bool single = true;
  std::string range;  // the text after `*`
  int min = 1;
  int max = 1;  // -1: unbounded
  std::optional<int64_t> weight;
  std::optional<std::string> edge_uuid;  // every walked relationship must have it
  bool end_topic = false;
  std::optional<std::string> end_kind;
};

enum class WAsk {
  Rows,
  Paths,
  Count,
  PerEnd,
  Optional,
  Ordered,
  Distinct,
  CountEnd,
  CountOptional
};

struct WQuestion {
  bool start_uuid = true;
  std::vector<WHop> hops;
  WAsk ask = WAsk::Rows;
  // From hop `split` on (when above 0) the pattern goes on in a second part starting at the node
  // it reached: a comma-separated one of the same MATCH, or with `new_clause` a second MATCH,
  // after `WITH *` when `with`.
  size_t split = 0;
  bool new_clause = false;
  bool with = false;
  bool close = false;  // the last hop ends at the start node again
};

// One hop's text, with its relationship named r<k> and its end node x<k> (x0 when `close`).
std::string hop_text(const WHop& h, size_t k, bool close) {
  std::string types;
  for (int t = 0; t < 2; ++t) {
    if (h.types & (1 << t)) types += (types.empty() ? ":" : "|") + std::string(kTypes[t]);
  }
  std::string rel = fmt::format("r{}{}", k, types);
  if (!h.single) rel += "*" + h.range;
  std::string props;
  if (h.edge_uuid) props = fmt::format("uuid: '{}'", *h.edge_uuid);
  if (h.weight) props += fmt::format("{}weight: {}", props.empty() ? "" : ", ", *h.weight);
  if (!props.empty()) rel += " {" + props + "}";
  std::string node = close ? "x0" : fmt::format("x{}", k);
  if (h.end_topic && !close) node += ":Topic";
  if (h.end_kind && !close) node += fmt::format(" {{kind: '{}'}}", *h.end_kind);
  switch (h.dir) {
    case WDir::Out:
      return fmt::format("-[{}]->({})", rel, node);
    case WDir::In:
      return fmt::format("<-[{}]-({})", rel, node);
    default:
      return fmt::format("-[{}]-({})", rel, node);
  }
}

std::string cypher_of(const WQuestion& q) {
  const size_t n = q.hops.size();
  std::string pattern;
  for (size_t k = 0; k < n; ++k) {
    if (q.split > 0 && k == q.split) {
      pattern += fmt::format("{} (x{})",
                             !q.new_clause ? ","
                             : q.with      ? " WITH * MATCH"
                                           : " MATCH",
                             k);
    }
    pattern += hop_text(q.hops[k], k + 1, q.close && k + 1 == n);
  }
  const std::string start = q.start_uuid ? "(x0 {uuid: $u})" : "(x0:Topic)";
  const std::string end = q.close ? "x0" : fmt::format("x{}", n);
  std::string hops;
  for (size_t k = 1; k <= n; ++k) {
    hops += q.hops[k - 1].single ? fmt::format(", r{}.uuid AS h{}", k, k)
                                 : fmt::format(", [e IN r{} | e.uuid] AS h{}", k, k);
  }
  switch (q.ask) {
    case WAsk::Rows:
      return fmt::format("MATCH {}{} RETURN x0.uuid AS s{}, {}.uuid AS t", start, pattern, hops,
                         end);
    case WAsk::Paths:
      return fmt::format(
          "MATCH p = {}{} RETURN [v IN nodes(p) | v.uuid] AS ns, [e IN relationships(p) | "
          "e.uuid] AS es",
          start, pattern);
    case WAsk::Count:
      return fmt::format("MATCH {}{} RETURN count(*) AS c", start, pattern);
    case WAsk::PerEnd:
      return fmt::format("MATCH {}{} RETURN {}.uuid AS t, count(*) AS c", start, pattern, end);
    case WAsk::CountOptional:
      return fmt::format(
          "MATCH {} OPTIONAL MATCH (x0){} RETURN count(*) AS c, count({}) AS m, count(r{}) AS "
          "mr",
          start, pattern, end, n);
    case WAsk::Optional:
      return fmt::format("MATCH {} OPTIONAL MATCH (x0){} RETURN x0.uuid AS s{}, {}.uuid AS t",
                         start, pattern, hops, end);
    case WAsk::Ordered:
      return fmt::format("MATCH {}{} RETURN {}.uuid AS t ORDER BY t DESC LIMIT $k", start, pattern,
                         end);
    case WAsk::Distinct:
      return fmt::format("MATCH {}{} RETURN DISTINCT {}.uuid AS t", start, pattern, end);
    case WAsk::CountEnd:
      return fmt::format("MATCH {}{} RETURN count({}) AS c, count(r{}) AS cr", start, pattern, end,
                         n);
  }
  return "";
}

class WalkOracle : public ::testing::TestWithParam<uint64_t>, protected testing::EngineDir {
 protected:
  void SetUp() override {
    reopen();
    std::mt19937_64 rng(GetParam() * 7727 + 11);
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    const int n = 5 + static_cast<int>(pick(5));
    for (int i = 0; i < n; ++i) {
      WNode x;
      x.uuid = uuid_for(GetParam(), 7, static_cast<uint64_t>(i));
      x.kind = pick(2) ? "a" : "b";
      x.topic = pick(3) == 0;
      x.grp = pick(3);
      nodes_.push_back(std::move(x));
    }
    std::vector<size_t> all;
    for (size_t i = 0; i < nodes_.size(); ++i) all.push_back(i);
    write_nodes(all);
    add_edges(rng, 8 + static_cast<int>(pick(8)));
  }

  void run_ok(const std::string& script, ValueList rows) {
    if (rows.empty()) return;
    ValueMap params;
    params["rows"] = Value(std::move(rows));
    auto r = engine_->execute(script, params);
    ASSERT_TRUE(r) << script << ": " << r.error().display();
  }

  void write_nodes(const std::vector<size_t>& which) {
    for (int topic = 0; topic < 2; ++topic) {
      ValueList rows;
      for (size_t i : which) {
        if (nodes_[i].topic != (topic == 1)) continue;
        ValueMap r;
        r["uuid"] = Value(nodes_[i].uuid);
        r["kind"] = Value(nodes_[i].kind);
        r["gid"] = Value(fmt::format("g{}", nodes_[i].grp));
        rows.emplace_back(std::move(r));
      }
      run_ok(fmt::format("UNWIND $rows AS r CREATE (n:Entity {{uuid: r.uuid, kind: r.kind, "
                         "group_id: r.gid}}){}",
                         topic ? " SET n:Topic" : ""),
             std::move(rows));
    }
  }

  // `m` more edges: some self-loops, some parallel to an earlier one, weights 0 to 3.
  void add_edges(std::mt19937_64& rng, int m) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    const size_t from = edges_.size();
    for (int j = 0; j < m; ++j) {
      WEdge e;
      e.uuid = uuid_for(GetParam(), 8, edges_.size());
      e.type = static_cast<int>(pick(2));
      e.weight = pick(4);
      const int shape = static_cast<int>(pick(6));
      if (shape == 0 && !edges_.empty()) {
        const WEdge& prev = edges_[static_cast<size_t>(pick(edges_.size()))];
        e.src = prev.src;
        e.dst = prev.dst;
      } else {
        e.src = static_cast<int>(pick(nodes_.size()));
        e.dst = shape == 1 ? e.src : static_cast<int>(pick(nodes_.size()));
      }
      e.grp = pick(3) == 0 ? pick(3) : nodes_[static_cast<size_t>(e.src)].grp;
      edges_.push_back(std::move(e));
    }
    for (int t = 0; t < 2; ++t) {
      ValueList rows;
      for (size_t j = from; j < edges_.size(); ++j) {
        if (edges_[j].type != t) continue;
        ValueMap r;
        r["uuid"] = Value(edges_[j].uuid);
        r["s"] = Value(nodes_[static_cast<size_t>(edges_[j].src)].uuid);
        r["d"] = Value(nodes_[static_cast<size_t>(edges_[j].dst)].uuid);
        r["weight"] = Value(edges_[j].weight);
        r["gid"] = Value(fmt::format("g{}", edges_[j].grp));
        rows.emplace_back(std::move(r));
      }
      run_ok(fmt::format("UNWIND $rows AS r MATCH (a:Entity {{uuid: r.s}}) MATCH (b:Entity "
                         "{{uuid: r.d}}) CREATE (a)-[:{} {{uuid: r.uuid, weight: r.weight, "
                         "group_id: r.gid}}]->(b)",
                         kTypes[t]),
             std::move(rows));
    }
  }

  // Some relationships deleted; two nodes deleted with theirs and created again under their
  // uuids with another kind and label; new relationships.
  void mutate(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    ValueList dropped;
    for (auto& e : edges_) {
      if (e.alive && pick(5) == 0) {
        e.alive = false;
        dropped.emplace_back(e.uuid);
      }
    }
    run_ok("UNWIND $rows AS id MATCH ()-[r {uuid: id}]->() DELETE r", std::move(dropped));
    std::vector<size_t> reborn = {static_cast<size_t>(pick(nodes_.size())),
                                  static_cast<size_t>(pick(nodes_.size()))};
    if (reborn[0] == reborn[1]) reborn.pop_back();
    ValueList gone;
    for (size_t i : reborn) {
      gone.emplace_back(nodes_[i].uuid);
      for (auto& e : edges_) {
        if (e.src == static_cast<int>(i) || e.dst == static_cast<int>(i)) e.alive = false;
      }
      nodes_[i].kind = nodes_[i].kind == "a" ? "b" : "a";
      nodes_[i].topic = !nodes_[i].topic;
    }
    run_ok("UNWIND $rows AS id MATCH (n:Entity {uuid: id}) DETACH DELETE n", std::move(gone));
    write_nodes(reborn);
    add_edges(rng, 4 + static_cast<int>(pick(6)));
  }

  WHop draw_hop(std::mt19937_64& rng, bool may_be_unbounded) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    WHop h;
    h.dir = static_cast<WDir>(pick(3));
    h.types = 1 + static_cast<int>(pick(3));
    struct Range {
      const char* text;
      int min;
      int max;
    };
    static const Range ranges[] = {{"", 1, -1},    {"0..", 0, -1}, {"0", 0, 0},    {"0..0", 0, 0},
                                   {"0..1", 0, 1}, {"1..2", 1, 2}, {"2", 2, 2},    {"..2", 1, 2},
                                   {"1..1", 1, 1}, {"2..1", 2, 1}, {"2..3", 2, 3}, {"..1", 1, 1},
                                   {"3..", 3, -1}, {"1", 1, 1},    {"0..3", 0, 3}};
    const int64_t shape = pick(5);
    if (shape >= 2) {
      const Range& r = ranges[pick(std::size(ranges))];
      if (r.max >= 0 || may_be_unbounded) {
        h.single = false;
        h.range = r.text;
        h.min = r.min;
        h.max = r.max;
      }
    }
    if (pick(4) == 0) h.weight = pick(4);
    if (pick(4) == 0) h.end_topic = true;
    if (pick(4) == 0) h.end_kind = pick(2) ? "a" : "b";
    return h;
  }

  // Every trail the question's pattern matches from `start`, as (node list, edge list per hop).
  struct Match {
    std::vector<int> nodes;               // every node walked, the start first
    std::vector<std::vector<int>> edges;  // per hop
  };

  bool visible(int node) const {
    return scope_.empty() || scope_.contains(nodes_[static_cast<size_t>(node)].grp);
  }

  bool end_ok(const WHop& h, int node) const {
    const WNode& x = nodes_[static_cast<size_t>(node)];
    return (!h.end_topic || x.topic) && (!h.end_kind || *h.end_kind == x.kind);
  }

  // The (edge, next node) steps of a hop from `at`: out, then in, a self-loop once when
  // undirected.
  std::vector<std::pair<int, int>> steps(const WHop& h, int at) const {
    std::vector<std::pair<int, int>> out;
    for (size_t j = 0; j < edges_.size(); ++j) {
      const WEdge& e = edges_[j];
      if (!e.alive || !(h.types & (1 << e.type)) || (h.weight && e.weight != *h.weight) ||
          (h.edge_uuid && e.uuid != *h.edge_uuid)) {
        continue;
      }
      if (!(scope_.empty() || scope_.contains(e.grp)) || !visible(e.src) || !visible(e.dst)) {
        continue;
      }
      const int id = static_cast<int>(j);
      if (h.dir != WDir::In && e.src == at) out.emplace_back(id, e.dst);
      if (h.dir != WDir::Out && e.dst == at && !(h.dir == WDir::Both && e.src == at)) {
        out.emplace_back(id, e.src);
      }
    }
    return out;
  }

  void walk(const WQuestion& q, size_t hop, Match& m, std::vector<int>& used,
            std::vector<Match>& out) const {
    if (hop == q.hops.size()) {
      if (!q.close || m.nodes.back() == m.nodes.front()) out.push_back(m);
      return;
    }
    if (q.split > 0 && hop == q.split && q.new_clause && !used.empty()) {
      // A second MATCH may walk the relationships the first one bound.
      std::vector<int> before;
      before.swap(used);
      walk(q, hop, m, used, out);
      used.swap(before);
      return;
    }
    const WHop& h = q.hops[hop];
    const bool last = hop + 1 == q.hops.size();
    m.edges.emplace_back();
    std::function<void(int, int)> go = [&](int at, int depth) {
      if (depth >= h.min && ((last && q.close) || end_ok(h, at))) walk(q, hop + 1, m, used, out);
      if (h.max >= 0 && depth >= h.max) return;
      for (const auto& [edge, next] : steps(h, at)) {
        if (std::find(used.begin(), used.end(), edge) != used.end()) continue;
        used.push_back(edge);
        m.edges.back().push_back(edge);
        m.nodes.push_back(next);
        go(next, depth + 1);
        m.nodes.pop_back();
        m.edges.back().pop_back();
        used.pop_back();
      }
    };
    go(m.nodes.back(), 0);
    m.edges.pop_back();
  }

  std::vector<Match> matches(const WQuestion& q, int start) const {
    std::vector<Match> out;
    Match m;
    m.nodes.push_back(start);
    std::vector<int> used;
    walk(q, 0, m, used, out);
    return out;
  }

  std::string uuid_of(int node) const { return nodes_[static_cast<size_t>(node)].uuid; }

  // The expected rows, each as its values' display text joined by " | ".
  Table expected(const WQuestion& q, int u, int64_t k) const {
    std::vector<int> starts;
    if (q.start_uuid) {
      if (visible(u)) starts.push_back(u);
    } else {
      for (size_t i = 0; i < nodes_.size(); ++i) {
        if (nodes_[i].topic && visible(static_cast<int>(i))) starts.push_back(static_cast<int>(i));
      }
    }
    const size_t n = q.hops.size();
    Table t;
    std::map<int, int64_t> per_end;
    std::vector<std::string> ends;
    int64_t count = 0;
    int64_t padded = 0;  // rows an optional match kept without a match
    for (int s : starts) {
      const auto found = matches(q, s);
      if (found.empty()) ++padded;
      if (found.empty() && q.ask == WAsk::Optional) {
        std::string line = "s=" + Value(uuid_of(s)).display();
        for (size_t h = 1; h <= n; ++h) line += fmt::format(" | h{}=null", h);
        t.push_back(line + " | t=" + (q.close ? Value(uuid_of(s)).display() : "null"));
      }
      for (const auto& m : found) {
        ++count;
        ++per_end[m.nodes.back()];
        ends.push_back(uuid_of(m.nodes.back()));
        if (q.ask == WAsk::Paths) {
          ValueList ns;
          ValueList es;
          for (int x : m.nodes) ns.emplace_back(uuid_of(x));
          for (const auto& hop : m.edges) {
            for (int e : hop) es.emplace_back(edges_[static_cast<size_t>(e)].uuid);
          }
          t.push_back("ns=" + Value(std::move(ns)).display() +
                      " | es=" + Value(std::move(es)).display());
        } else if (q.ask == WAsk::Rows || q.ask == WAsk::Optional) {
          std::string line = "s=" + Value(uuid_of(s)).display();
          for (size_t h = 0; h < n; ++h) {
            Value v;
            if (q.hops[h].single) {
              v = Value(edges_[static_cast<size_t>(m.edges[h][0])].uuid);
            } else {
              ValueList l;
              for (int e : m.edges[h]) l.emplace_back(edges_[static_cast<size_t>(e)].uuid);
              v = Value(std::move(l));
            }
            line += fmt::format(" | h{}={}", h + 1, v.display());
          }
          t.push_back(line + " | t=" + Value(uuid_of(m.nodes.back())).display());
        }
      }
    }
    if (q.ask == WAsk::Count) t.push_back(fmt::format("c={}", Value(count).display()));
    if (q.ask == WAsk::CountOptional) {
      // The start itself is the end of a pattern that closes: a kept row counts it too.
      const int64_t ends = q.close ? count + padded : count;
      t.push_back(fmt::format("c={} | m={} | mr={}", Value(count + padded).display(),
                              Value(ends).display(), Value(count).display()));
    }
    if (q.ask == WAsk::CountEnd) {
      t.push_back(fmt::format("c={} | cr={}", Value(count).display(), Value(count).display()));
    }
    if (q.ask == WAsk::Distinct) {
      std::sort(ends.begin(), ends.end());
      ends.erase(std::unique(ends.begin(), ends.end()), ends.end());
      for (const auto& e : ends) t.push_back("t=" + Value(e).display());
    }
    if (q.ask == WAsk::PerEnd) {
      for (const auto& [e, c] : per_end) {
        t.push_back("t=" + Value(uuid_of(e)).display() + " | c=" + Value(c).display());
      }
    }
    if (q.ask == WAsk::Ordered) {
      std::sort(ends.rbegin(), ends.rend());
      for (size_t i = 0; i < ends.size() && static_cast<int64_t>(i) < k; ++i) {
        t.push_back("t=" + Value(ends[i]).display());
      }
    }
    return t;
  }

  std::vector<WNode> nodes_;
  std::vector<WEdge> edges_;
  // The groups the current question's reader sees; empty: every group.
  std::set<int64_t> scope_;
};

TEST_P(WalkOracle, EveryPatternMatchesTheTrailsOfTheGraph) {
  std::mt19937_64 rng(GetParam() * 13 + 1);
  auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  for (int round = 0; round < 2; ++round) {
    if (round == 1) mutate(rng);
    if (HasFatalFailure()) return;
    for (int i = 0; i < 120; ++i) {
      WQuestion q;
      q.start_uuid = pick(4) != 0;
      const int hops = 1 + static_cast<int>(pick(3));
      for (int h = 0; h < hops; ++h) {
        q.hops.push_back(draw_hop(rng, hops == 1));
        // A relationship named by its uuid: a live one mostly, one deleted or unknown at times.
        if (pick(6) == 0) {
          const WEdge& e = edges_[static_cast<size_t>(pick(edges_.size()))];
          q.hops.back().edge_uuid = pick(8) ? e.uuid : uuid_for(GetParam(), 99, 0);
        }
      }
      q.ask = static_cast<WAsk>(pick(9));
      if ((q.ask == WAsk::Optional || q.ask == WAsk::CountOptional) && !q.start_uuid) {
        q.ask = WAsk::Rows;
      }
      q.close = pick(5) == 0;
      if (hops > 1 && pick(3) == 0) {
        q.split = 1 + static_cast<size_t>(pick(static_cast<uint64_t>(hops - 1)));
        q.new_clause = pick(2) == 0;
        q.with = q.new_clause && pick(2) == 0;
        // A named path names one part; an optional pattern is one MATCH.
        if (q.ask == WAsk::Paths) q.ask = WAsk::Rows;
        if (q.ask == WAsk::Optional || q.ask == WAsk::CountOptional) q.new_clause = false;
      }
      const int u = static_cast<int>(pick(nodes_.size()));
      const int64_t k = 1 + pick(6);
      // A third of the questions read under a scope of one or two of the three groups.
      // (A pattern part of one relationship named by its uuid is a seek of that edge, which
      // comes even where the scope hides an end, with that end null: the enumeration here
      // knows only walks, so those read everything.)
      const bool seeks_edge = std::any_of(q.hops.begin(), q.hops.end(),
                                          [](const WHop& h) { return h.edge_uuid.has_value(); });
      scope_.clear();
      if (pick(3) == 0 && !seeks_edge) {
        scope_.insert(pick(3));
        if (pick(2)) scope_.insert(pick(3));
      }
      Table want = expected(q, u, k);
      if (want.size() > 4000) continue;  // an unbounded walk of a dense draw: too many rows
      ValueMap params;
      params["u"] = Value(uuid_of(u));
      params["k"] = Value(k);
      const std::string cypher = cypher_of(q);
      std::vector<types::AclTag> tags;
      for (int64_t g : scope_) tags.push_back(types::AclTag::group_for(fmt::format("g{}", g)));
      auto r = scope_.empty() ? engine_->execute(cypher, params)
                              : engine_->execute_consistent_scoped(
                                    cypher, params, "", ReadConsistency::Leader, 0, tags);
      ASSERT_TRUE(r) << cypher << ": " << r.error().display();
      Table got = table_of(r->rows, false);
      if (q.ask != WAsk::Ordered) {
        std::sort(got.begin(), got.end());
        std::sort(want.begin(), want.end());
      }
      EXPECT_EQ(got, want) << "seed " << GetParam() << " round " << round << " scope of "
                           << scope_.size() << " groups\n"
                           << cypher << "\n$u=" << uuid_of(u) << " $k=" << k << "\nours:\n"
                           << text(got) << "expected:\n"
                           << text(want);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, WalkOracle, ::testing::Range<uint64_t>(1, 9));

// ---- node scans read in place against the plain plan ----
//
// A statement that ends in a projection or an aggregation over one node scan and reads its nodes
// only through properties, label tests and null tests runs on a shortcut that walks each stored
// record in place; the same statement with one more condition that needs the node itself (and
// holds for every node) runs on the plain plan. Generated filters (comparisons with literals,
// parameters of every kind and other properties, IN, STARTS WITH, null and label tests under NOT,
// AND, OR and XOR) and projections over nodes whose attributes mix integers past 2^53, floats
// with NaN and -0.0, strings, booleans, lists and nulls, more of them than one chunk of a scan,
// read as a whole or under a scope of some groups: both forms must give the same rows in the same
// order, or the same error.

class InPlaceAgainstPlain : public ::testing::TestWithParam<uint64_t>,
                            protected testing::EngineDir {
 protected:
  void SetUp() override {
    reopen();
    std::mt19937_64 rng(GetParam() * 15485863 + 3);
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    const int n = 200 + static_cast<int>(pick(150));
    // Three shapes: Entity, Entity and Topic, Episodic.
    ValueList rows[3];
    for (int i = 0; i < n; ++i) {
      ValueMap r;
      r["uuid"] = Value(uuid_for(GetParam(), 9, static_cast<uint64_t>(i)));
      r["name"] = Value(fmt::format("n{:02}", pick(30)));
      r["gid"] = Value(fmt::format("g{}", pick(4)));
      r["created"] = Value(types::Timestamp{1000 + pick(20)});
      r["score"] = pick(5) ? Value(int64_t{pick(21) - 5}) : Value();
      r["mix"] = mixed(rng);
      r["other"] = mixed(rng);
      rows[pick(3)].emplace_back(std::move(r));
    }
    const char* heads[] = {"Entity", "Entity", "Episodic"};
    for (int shape = 0; shape < 3; ++shape) {
      if (rows[shape].empty()) continue;
      ValueMap params;
      params["rows"] = Value(std::move(rows[shape]));
      auto r = engine_->execute(
          fmt::format("UNWIND $rows AS r CREATE (n:{} {{uuid: r.uuid, name: r.name, group_id: "
                      "r.gid, created_at: r.created, score: r.score, mix: r.mix, other: "
                      "r.other}}){}",
                      heads[shape], shape == 1 ? " SET n:Topic" : ""),
          params);
      ASSERT_TRUE(r) << r.error().display();
    }
  }

  // A value of any kind a property holds, null (the key left out) included.
  static Value mixed(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    switch (pick(12)) {
      case 0:
      case 1:
        return Value(int64_t{pick(11) - 3});
      case 2:
        return Value(static_cast<double>(pick(13) - 3) / 2.0);
      case 3:
        return Value(pick(2) ? std::nan("") : -0.0);
      case 4:
        return Value(int64_t{(int64_t{1} << 53) + pick(3)});
      case 5:
      case 6:
        return Value(fmt::format("{}{}", pick(2) ? "s" : "S", pick(4)));
      case 7:
        return Value(pick(2) == 0);
      case 8:
        return Value(ValueList{Value(int64_t{pick(3)}), Value(fmt::format("s{}", pick(2)))});
      case 9:
        return Value(std::string());
      default:
        return Value();
    }
  }

  // A literal of some kind, as Cypher text.
  static std::string literal(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    switch (pick(12)) {
      case 10:
        return "$t";
      case 11:
        return property(rng);
      case 0:
      case 1:
        return fmt::format("{}", pick(11) - 3);
      case 2:
        return fmt::format("{}.5", pick(8) - 3);
      case 3:
        return fmt::format("'{}{}'", pick(2) ? "s" : "S", pick(4));
      case 4:
        return pick(2) ? "true" : "false";
      case 5:
        return "null";
      case 6:
        return "9007199254740993";
      case 7:
        return fmt::format("[{}, 's{}']", pick(3), pick(2));
      case 8:
        return "$p";
      default:
        return "''";
    }
  }

  static std::string property(std::mt19937_64& rng) {
    static const char* const keys[] = {"score",    "mix",        "other", "name",
                                       "group_id", "created_at", "uuid",  "missing"};
    return fmt::format("n.{}", keys[rng() % std::size(keys)]);
  }

  static std::string predicate(std::mt19937_64& rng, int depth) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    const int64_t shape = pick(depth > 1 ? 6 : 10);
    static const char* const cmp[] = {"=", "<>", "<", "<=", ">", ">="};
    switch (shape) {
      case 0:
      case 1:
        return fmt::format("{} {} {}", property(rng), cmp[pick(6)], literal(rng));
      case 2:
        return fmt::format("{} IN [{}, {}]", property(rng), literal(rng), literal(rng));
      case 3:
        return fmt::format("{} IS {}NULL", property(rng), pick(2) ? "NOT " : "");
      case 4:
        return pick(2) ? "n:Topic" : "n:Entity";
      case 5:
        return fmt::format("{} STARTS WITH '{}'", property(rng), pick(2) ? "s" : "n0");
      case 6:
        return fmt::format("NOT ({})", predicate(rng, depth + 1));
      case 7:
        return fmt::format("({}) AND ({})", predicate(rng, depth + 1), predicate(rng, depth + 1));
      case 8:
        return fmt::format("({}) OR ({})", predicate(rng, depth + 1), predicate(rng, depth + 1));
      default:
        return fmt::format("({}) XOR ({})", predicate(rng, depth + 1), predicate(rng, depth + 1));
    }
  }

  static std::string items(std::mt19937_64& rng) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    if (pick(3) == 0) {
      static const char* const aggs[] = {"count(n)", "count(*)", "count({})",  "sum(n.score)",
                                         "min({})",  "max({})",  "collect({})"};
      std::string out = pick(2) ? property(rng) + " AS k, " : "";
      const int m = 1 + static_cast<int>(pick(3));
      for (int i = 0; i < m; ++i) {
        const std::string p = property(rng);
        out += fmt::format("{}{} AS a{}", i ? ", " : "",
                           fmt::format(fmt::runtime(aggs[pick(std::size(aggs))]), p), i);
      }
      return out;
    }
    std::string out;
    const int m = 1 + static_cast<int>(pick(3));
    for (int i = 0; i < m; ++i) {
      std::string item;
      switch (pick(4)) {
        case 0:
          item = "n:Topic";
          break;
        case 1:
          item = property(rng) + " IS NULL";
          break;
        default:
          item = property(rng);
      }
      out += fmt::format("{}{} AS c{}", i ? ", " : "", item, i);
    }
    return out;
  }

  Table answer(const std::string& cypher, const ValueMap& params,
               const std::vector<types::AclTag>& scope) {
    auto r = scope.empty() ? engine_->execute(cypher, params)
                           : engine_->execute_consistent_scoped(cypher, params, "",
                                                                ReadConsistency::Leader, 0, scope);
    if (!r) return {"error: " + r.error().display()};
    return table_of(r->rows, false);
  }
};

TEST_P(InPlaceAgainstPlain, BothPlansGiveTheSameRowsInTheSameOrder) {
  std::mt19937_64 rng(GetParam() * 101 + 17);
  auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  static const char* const scans[] = {"MATCH (n)", "MATCH (n:Entity)", "MATCH (n:Topic)",
                                      "MATCH (n:Episodic)"};
  for (int i = 0; i < 150; ++i) {
    const std::string scan = scans[pick(std::size(scans))];
    const bool filtered = pick(5) != 0;
    const std::string where = filtered ? predicate(rng, 0) : "";
    const std::string ret = items(rng);
    ValueMap params;
    params["p"] = mixed(rng);
    params["t"] =
        pick(2) ? Value(types::Timestamp{1000 + pick(20)}) : Value(int64_t{1000 + pick(20)});
    std::vector<types::AclTag> scope;
    if (pick(3) == 0) {
      for (int g = 0; g < 4; ++g) {
        if (pick(2)) scope.push_back(types::AclTag::group_for(fmt::format("g{}", g)));
      }
    }
    const std::string shortcut =
        fmt::format("{}{} RETURN {}", scan, filtered ? " WHERE " + where : "", ret);
    const std::string plain = fmt::format("{} WHERE {}labels(n) IS NOT NULL RETURN {}", scan,
                                          filtered ? "(" + where + ") AND " : "", ret);
    const Table got = answer(shortcut, params, scope);
    const Table want = answer(plain, params, scope);
    EXPECT_EQ(got, want) << "seed " << GetParam() << "\n"
                         << shortcut << "\n$p=" << params["p"].display()
                         << " $t=" << params["t"].display() << " scope of " << scope.size()
                         << " groups\nshortcut:\n"
                         << text(got) << "plain:\n"
                         << text(want);
  }
}

INSTANTIATE_TEST_SUITE_P(Seeds, InPlaceAgainstPlain, ::testing::Range<uint64_t>(1, 7));

}  // namespace
}  // namespace kelvarin::exec
