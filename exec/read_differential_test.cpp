// The read path against SQLite: one small generated graph per seed (mixed-kind attributes with
// nulls and missing keys, a second label, three edge types with self-loops, parallel edges and a
// hub), written through a self-contained engine's own write path and into SQLite tables, then
// the same questions asked of both and their rows compared. Questions SQL cannot say the way
// Cypher means them (walks that use each relationship at most once per path) are answered by a
// walk of the generated edge list instead.
//
// Each seed reads in six rounds: three over the graph as written, three after updates, deletes
// and new edges; the third of each three under a scope of some of the eight groups (SQLite reads
// through views keeping the same records, an edge only with both its ends).
//
// Where Cypher's rules differ from SQLite's the SQL twin says Cypher's meaning: nulls sort last
// ascending and first descending, a comparison of a string with a number is null, an empty sum
// is 0, and (the engine's grouping) an integer and a float of one value are two groups. SQLite
// has no booleans: a SQL column named `b_...` holds one as 0 or 1.
//
// The test command reads seeds 1 to 8; READ_DIFFERENTIAL_SEEDS=N reads seeds 1 to N, and
// READ_DIFFERENTIAL_SEEDS=A-B seeds A to B.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "exec/engine.h"
#include "exec/value_ops.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {
namespace {

using types::Value;
using types::ValueList;
using types::ValueMap;

// ---- the generated graph ----

const char* const kTypes[] = {"KNOWS", "LIKES", "OWNS"};
// generate and draw both index this array with pick(6), so that number has to follow its length.
// The entries red and Red differ in case alone and gr is a prefix of green, which gives equality,
// STARTS WITH and CONTAINS near misses as well as hits. draw pastes two entries into JSON text
// without escaping them, so an entry must hold no double quote or backslash.
const char* const kTags[] = {"red", "green", "blue", "Red", "gr", ""};

// One node as both stores are loaded with it and as the walk answers read it. Its position in
// GGraph::nodes is its identity on this side: edges name their ends by that index, and the node's
// SQLite row carries it as id.
struct GNode {
  std::string uuid;
  std::string name;
  // From 0 to 7. The engine gets it twice, as the number grp and as the text group_id (3 becomes
  // g3), and visible_node looks it up in the scope of the round.
  int64_t grp = 0;
  std::optional<int64_t> score;  // null or missing
  // load_engine reads this to choose the CREATE statement; in SQLite a missing key and a null are
  // the same NULL. mutate gives nodes a new score without touching the flag, so it describes the
  // graph as first written and not a later round.
  bool has_score_key = true;     // false: neither score nor w is written at all
  std::optional<double> w;
  std::optional<std::string> tag;
  Value mix;  // an integer, a float, a string or null
  // From 1000 to 1059, so several nodes can share a time, and a question that sorts by time and
  // returns other columns too needs the uuid as a last sort key. The engine holds it as a
  // Timestamp and SQLite as an integer.
  int64_t created = 0;
  bool topic = false;
  // A deleted node keeps its place in the vector. Erasing it would shift the indexes that edges,
  // the hub and the SQLite ids refer to.
  bool alive = true;  // false once deleted
};

// One relationship, with its ends given as indexes into GGraph::nodes. Its own index in
// GGraph::edges serves as the SQLite id, as the last part of its uuid, and as the number by which
// walk_paths tells one relationship from another.
struct GEdge {
  std::string uuid;
  int src = 0;
  int dst = 0;
  int type = 0;  // index into kTypes
  // From 0 to 49, or null for 8 draws in 100. The key is written to the engine even when the value
  // is null, so questions on r.weight IS NULL and sums over nulls have rows to work on.
  std::optional<int64_t> weight;
  int64_t grp = 0;    // mostly its source's group, sometimes its destination's or another
  bool alive = true;  // false once deleted, by itself or with an endpoint
};

// The model that both stores are filled from and that the walk answers are computed on. Any change
// to one store has to be made here and in the other store too, or later rounds compare different
// graphs. Elements are not erased: mutate clears alive and appends new edges at the end.
struct GGraph {
  std::vector<GNode> nodes;
  std::vector<GEdge> edges;
  // Index of a node that many edges start or end at, which gives lookups and walks from it far
  // more rows than from a typical node. mutate may delete it, so draw checks that it is visible
  // before starting a round there.
  int hub = 0;
  // The groups the current round's reader may see; empty: every group.
  std::set<int64_t> scope;

  // Mirrors the node view that see creates in SQLite: alive stands for the row still being in
  // node_all, and an empty scope lets every group through. The two tests must change together,
  // since walk answers use this one and SQL answers the view.
  bool visible_node(int i) const {
    const GNode& n = nodes[static_cast<size_t>(i)];
    return n.alive && (scope.empty() || scope.contains(n.grp));
  }
  // An edge is read only with both its ends.
  bool visible_edge(size_t j) const {
    // Four conditions, as in the edge view: the edge itself is alive, its own group is in scope,
    // and each end is visible. With scope {1, 2}, an edge of group 1 from a node of group 1 to a
    // node of group 5 is hidden because of its destination.
    const GEdge& e = edges[j];
    return e.alive && (scope.empty() || scope.contains(e.grp)) && visible_node(e.src) &&
           visible_node(e.dst);
  }
};

// Builds a fixed-width lower-case id, so text order is index order within one seed and kind. Seed
// 1, kind 1, index 10 gives 00000001-0001-4000-8000-00000000000a. Nodes use kind 1 and edges kind
// 2, which keeps a node and an edge of the same index apart.
std::string uuid_for(uint64_t seed, uint64_t kind, uint64_t i) {
  return fmt::format("{:08x}-{:04x}-4000-8000-{:012x}", seed, kind, i);
}

// Declared ahead because generate calls it before its definition. mutate calls it a second time,
// on a graph that already has edges and deleted nodes.
void add_edges(GGraph& g, uint64_t seed, std::mt19937_64& rng, int m);

// Builds the whole graph from the seed alone, so a failing seed can be run again and gives the
// same graph. Each attribute depends on the draws before it: adding, removing or reordering a pick
// changes every later value, and with it the graph behind each seed number.
GGraph generate(uint64_t seed) {
  std::mt19937_64 rng(seed * 7919 + 13);
  // A plain remainder of the generator's output instead of a standard distribution, whose results
  // may differ between standard libraries. The argument must not be 0, as the remainder would then
  // be undefined.
  auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  GGraph g;
  // Every third seed's graph is larger than one 256-key chunk of a scan.
  const int n =
      seed % 3 == 0 ? 250 + static_cast<int>(pick(400)) : 60 + static_cast<int>(pick(141));
  for (int i = 0; i < n; ++i) {
    GNode x;
    x.uuid = uuid_for(seed, 1, static_cast<uint64_t>(i));
    // Half as many names as nodes, so equality on a name often finds several rows. With 60 nodes
    // the names run from n00 to n29; past 99 they grow a digit (n100), and both sides then compare
    // them as text, where n100 sorts before n11.
    x.name = fmt::format("n{:02}", pick(static_cast<uint64_t>(n / 2)));
    x.grp = pick(8);
    // One node in ten is written without the score and w keys. The draws for both values are
    // skipped with them, leaving the two optionals empty, so SQLite stores NULL for each.
    x.has_score_key = pick(10) != 0;
    if (x.has_score_key) {
      // Null for one draw in seven, else an integer from -20 to 80. The negative values matter to
      // the division and remainder questions, where both sides have to round toward zero.
      if (pick(7) != 0) x.score = pick(101) - 20;
      // Null for one draw in five, else a multiple of 0.25 from -5.0 to 20.0. Quarters are exact
      // in binary, so comparing and doubling them gives the same bits on both sides; averages may
      // still differ in the last digits, which is what Question::approx is for.
      if (pick(5) != 0) x.w = static_cast<double>(pick(101) - 20) / 4.0;
    }
    // Null for one node in six, which keeps grouping, DISTINCT and null ordering on tags supplied
    // with a null group beside the text ones.
    if (pick(6) != 0) x.tag = kTags[pick(6)];
    // A quarter of the nodes each get an integer from -5 to 24, a float from -5.0 to 24.5 in
    // halves, a text from m0 to m4, or the null that mix starts with. A float can equal an integer
    // in value, such as 2.0 and 2, which the questions that group by mix must still keep as two
    // groups.
    switch (pick(4)) {
      case 0:
        x.mix = Value(int64_t{pick(30) - 5});
        break;
      case 1:
        x.mix = Value(static_cast<double>(pick(60) - 10) / 2.0);
        break;
      case 2:
        x.mix = Value(fmt::format("m{}", pick(5)));
        break;
      default:
        break;
    }
    x.created = 1000 + pick(60);
    x.topic = pick(4) == 0;
    g.nodes.push_back(std::move(x));
  }
  g.hub = static_cast<int>(pick(static_cast<uint64_t>(n)));
  // 300 to 1500 attempts for seeds divisible by three and 300 to 1000 for the others. The nodes
  // have to be complete and the hub chosen before this call, because add_edges draws endpoints
  // from the vector and copies their groups.
  add_edges(g, seed, rng, 300 + static_cast<int>(pick(seed % 3 == 0 ? 1201 : 701)));
  return g;
}

// Appends `m` edges: a fifth of them from the hub, a sixth to it, some self-loops and some
// parallel to an earlier edge; the rest uniform.
void add_edges(GGraph& g, uint64_t seed, std::mt19937_64& rng, int m) {
  auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
  // Counts deleted nodes too, since endpoints are drawn as raw indexes; the alive test further
  // down drops an edge that lands on one.
  const int n = static_cast<int>(g.nodes.size());
  // m counts attempts, not edges: after deletes an attempt whose endpoint is dead adds nothing. On
  // the freshly generated graph every node is alive, so there m attempts give exactly m edges.
  for (int added = 0; added < m; ++added) {
    // The index the edge will have if it is kept. Taken from the current size and not from the
    // loop counter, it continues after the existing edges when mutate appends, and a dropped
    // attempt leaves no gap, so uuid, vector index and SQLite id stay in step.
    const int j = static_cast<int>(g.edges.size());
    GEdge e;
    e.uuid = uuid_for(seed, 2, static_cast<uint64_t>(j));
    e.type = static_cast<int>(pick(3));
    if (pick(100) < 8)
      e.weight = std::nullopt;
    else
      e.weight = pick(50);
    // One draw in twenty decides the shape: 0 is a parallel edge, 1 a self-loop, 2 to 5 leave the
    // hub, 6 to 8 enter it, and 9 to 19 join two uniform nodes. The order of the branches below
    // carries these ranges, since each one tests just its upper bound.
    const int shape = static_cast<int>(pick(20));
    // The test on j keeps pick from being called with 0 on an empty edge list. A shape of 0 with
    // no earlier edge falls through to the branch for shapes below 6 and becomes an edge from the
    // hub.
    if (shape == 0 && j > 0) {
      // A parallel edge: the endpoints of an earlier one, sometimes its type too.
      const GEdge& prev = g.edges[static_cast<size_t>(pick(static_cast<uint64_t>(j)))];
      e.src = prev.src;
      e.dst = prev.dst;
      // Half of the parallel edges take the earlier edge's type; the others keep the type drawn
      // above, which may happen to be the same. Both sorts are needed: walks of one type see just
      // the first, and walks over every type see both.
      if (pick(2) == 0) e.type = prev.type;
    } else if (shape == 1) {
      // A self-loop on purpose; the uniform branches can also produce one by drawing the same node
      // twice. These edges exercise the rule that an undirected step takes a self-loop once.
      e.src = e.dst = static_cast<int>(pick(static_cast<uint64_t>(n)));
    } else if (shape < 6) {
      e.src = g.hub;
      e.dst = static_cast<int>(pick(static_cast<uint64_t>(n)));
    } else if (shape < 9) {
      e.src = static_cast<int>(pick(static_cast<uint64_t>(n)));
      e.dst = g.hub;
    } else {
      e.src = static_cast<int>(pick(static_cast<uint64_t>(n)));
      e.dst = static_cast<int>(pick(static_cast<uint64_t>(n)));
    }
    // Both writers need live ends: the engine's MATCH would find no node and create nothing, while
    // SQLite would keep the row. A parallel edge can copy its ends from a deleted one, so this
    // test has to come after every shape.
    if (!g.nodes[static_cast<size_t>(e.src)].alive || !g.nodes[static_cast<size_t>(e.dst)].alive) {
      continue;
    }
    // Seven in ten take the source's group, two in ten the destination's, and one in ten any of
    // the eight. An edge can therefore be out of scope while both its ends are in it, so a reader
    // has to check the edge's own group as well as its ends.
    const int owner = static_cast<int>(pick(10));
    e.grp = owner < 7   ? g.nodes[static_cast<size_t>(e.src)].grp
            : owner < 9 ? g.nodes[static_cast<size_t>(e.dst)].grp
                        : pick(8);
    g.edges.push_back(std::move(e));
  }
}

// ---- answers as comparable text ----

// One cell: "null", "i:<integer>" (timestamps too: SQLite holds them as integers), "f:<float>",
// "s:<text>", "b:<0|1>"; what neither side should return shows as "?".
std::string cell_of(const RuntimeValue& v) {
  if (v.is_null()) return "null";
  // The kind prefix keeps an integer 1 and a float 1.0 different however the digits are printed,
  // so a question fails when one side returns the right value in the wrong kind.
  if (const auto* i = v.if_int()) return fmt::format("i:{}", *i);
  // fmt prints the shortest text that reads back as the same double, so two floats give equal text
  // when they are the same number, and a difference in the last bit shows as a mismatch unless the
  // question is marked approx.
  if (const auto* f = v.if_float()) return fmt::format("f:{}", *f);
  if (const auto* s = v.if_string()) return "s:" + *s;
  if (const auto* b = v.if_bool()) return fmt::format("b:{}", *b ? 1 : 0);
  // Folded into the integer form because the SQL tables hold times as integers. The cost is that a
  // question cannot tell whether the engine returned a Timestamp or a plain integer.
  if (const auto* sc = v.if_scalar(); sc && sc->kind() == Value::Kind::Timestamp) {
    return fmt::format("i:{}", sc->as_timestamp());
  }
  // Covers lists, maps, nodes and whatever else has no cell form here. Sql::query produces no text
  // with this prefix, so a question returning such a value fails and shows it, and has to be
  // rewritten to return size(l) or n.uuid instead.
  return "?" + v.display();
}

using Table = std::vector<std::vector<std::string>>;

// Used for failure messages alone. A row always adds at least a line break, so the text is empty
// just when the table has no rows, and that case is spelled out to tell it from one row of empty
// cells.
std::string table_text(const Table& t) {
  std::string out;
  for (const auto& row : t) {
    out += "  ";
    for (size_t i = 0; i < row.size(); ++i) out += (i ? " | " : "") + row[i];
    out += "\n";
  }
  return out.empty() ? "  (no rows)\n" : out;
}

// Equal text is enough; otherwise approx lets two floats differ by one part in a billion, or by
// 1e-9 outright when both are below 1 in size. For 10.0 against 10.000000001 the difference of
// 1e-9 is under the limit of about 1e-8. Integers, text and a float against an integer get no
// tolerance.
bool same_cell(const std::string& a, const std::string& b, bool approx) {
  if (a == b) return true;
  if (!approx || a.rfind("f:", 0) != 0 || b.rfind("f:", 0) != 0) return false;
  const double x = std::stod(a.substr(2));
  const double y = std::stod(b.substr(2));
  return std::fabs(x - y) <= 1e-9 * std::max({1.0, std::fabs(x), std::fabs(y)});
}

// Takes its tables by value so that sorting leaves the caller's copies in their original order for
// the failure message. Unordered tables compare as bags: duplicates count, so a row returned twice
// instead of once is a mismatch.
bool same_table(Table a, Table b, bool ordered, bool approx) {
  if (!ordered) {
    // Sorting goes by cell text from the left. An unordered question with approx columns therefore
    // needs exact columns in front, as n.grp stands before avg(n.w), or a single row: otherwise
    // floats that differ in the last digit could sort the rows differently on the two sides.
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
  }
  // Sizes come first, for rows here and for cells inside the loop, since the indexing below reads
  // both tables with the bounds of a.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (!same_cell(a[i][j], b[i][j], approx)) return false;
    }
  }
  return true;
}

// ---- SQLite ----

class Sql {
 public:
  // Each instance owns a private in-memory database that goes away with the connection. A
  // constructor cannot use the ASSERT macros, which return from the function, so a failed open is
  // recorded and the statements after it fail in turn.
  Sql() {
    if (sqlite3_open(":memory:", &db_) != SQLITE_OK) ADD_FAILURE() << "sqlite open";
  }
  // SQLite refuses to close a connection that still has open statements, so query and insert each
  // finalize what they prepared before they return.
  ~Sql() { sqlite3_close(db_); }
  // A copy would hold the same handle and close it a second time.
  Sql(const Sql&) = delete;
  Sql& operator=(const Sql&) = delete;

  // For text with several statements and no parameters, such as the tables and views. A failure is
  // recorded and the test goes on.
  void exec(const std::string& sql) {
    char* err = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (err ? err : "?");
      // SQLite allocates the message, so it has to go back through sqlite3_free, which accepts a
      // null pointer.
      sqlite3_free(err);
    }
  }

  // The rows of a statement with the named parameters it uses bound from `params`; an error
  // shows as one row holding its text.
  Table query(const std::string& sql, const ValueMap& params) {
    // Runs one statement. mutate also calls this for its UPDATE and DELETE statements and ignores
    // the empty result, because exec has no way to bind values.
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      // A failed prepare leaves the statement null, so nothing has to be finalized on this path.
      // The one-cell row matches no answer of the engine, and check then prints the SQLite message
      // beside the query.
      return {{std::string("sql error: ") + sqlite3_errmsg(db_)}};
    }
    // The caller passes the whole draw, of which a statement names a few entries; bind skips the
    // rest. SQLite treats repeated uses of $u in one statement as one parameter, so a single bind
    // serves them all.
    for (const auto& [name, v] : params) bind(st, "$" + name, v);
    Table out;
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      std::vector<std::string> row;
      for (int c = 0; c < sqlite3_column_count(st); ++c) {
        // SQLite types belong to values and not to columns, so the kind is asked for in every row:
        // mix can be an integer in one row and text in the next. It is read before any column
        // function that might convert the value.
        switch (sqlite3_column_type(st, c)) {
          case SQLITE_NULL:
            row.emplace_back("null");
            break;
          case SQLITE_INTEGER:
            // SQLite gives back a truth value as an integer, so the column's name has to say that
            // it stands for a boolean: score > w AS b_3 yields b:1 where an unmarked column yields
            // i:1. Nulls have been handled above and stay null in such a column.
            if (std::string_view(sqlite3_column_name(st, c)).starts_with("b_")) {
              row.push_back(fmt::format("b:{}", sqlite3_column_int64(st, c) != 0 ? 1 : 0));
            } else {
              row.push_back(fmt::format("i:{}", sqlite3_column_int64(st, c)));
            }
            break;
          case SQLITE_FLOAT:
            row.push_back(fmt::format("f:{}", sqlite3_column_double(st, c)));
            break;
          default:
            // The length comes from SQLite and not from a terminating zero, and the bytes are
            // copied here because the next step may release them.
            row.push_back("s:" +
                          std::string(reinterpret_cast<const char*>(sqlite3_column_text(st, c)),
                                      static_cast<size_t>(sqlite3_column_bytes(st, c))));
        }
      }
      out.push_back(std::move(row));
    }
    // A statement can fail after it has returned rows, so the error replaces what was collected
    // instead of leaving a short answer. The message has to be read before finalize and before any
    // other call on the connection.
    if (rc != SQLITE_DONE) out = {{std::string("sql error: ") + sqlite3_errmsg(db_)}};
    sqlite3_finalize(st);
    return out;
  }

  // One row of `table` from its cells in column order.
  void insert(const std::string& table, const std::vector<Value>& cells) {
    // Three cells give VALUES (?,?,?). The table name is pasted in because SQLite cannot bind a
    // name, and the cells have to stand in the order of the CREATE TABLE columns since no column
    // list is written.
    std::string sql = "INSERT INTO " + table + " VALUES (";
    for (size_t i = 0; i < cells.size(); ++i) sql += i ? ",?" : "?";
    sql += ")";
    sqlite3_stmt* st = nullptr;
    // On failure ASSERT_EQ returns from insert alone, with no statement to finalize, and the
    // caller goes on to its next row.
    ASSERT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    // SQLite numbers parameters from 1, hence the shift from the index of the vector.
    for (size_t i = 0; i < cells.size(); ++i) bind_at(st, static_cast<int>(i + 1), cells[i]);
    EXPECT_EQ(sqlite3_step(st), SQLITE_DONE) << sqlite3_errmsg(db_);
    sqlite3_finalize(st);
  }

 private:
  static void bind(sqlite3_stmt* st, const std::string& name, const Value& v) {
    // The index is 0 when the statement does not use the name, which is the normal case here and
    // not an error. A misspelled $name in a question's SQL is therefore not reported: it stays
    // unbound, which SQLite reads as NULL.
    const int at = sqlite3_bind_parameter_index(st, name.c_str());
    if (at > 0) bind_at(st, at, v);
  }
  // Four kinds have an SQLite form; everything else, null included, is bound as NULL. A list, a
  // map or a boolean given to a SQL twin would thus read as NULL, so draw supplies lists again as
  // JSON text and map entries again as parameters of their own.
  static void bind_at(sqlite3_stmt* st, int at, const Value& v) {
    switch (v.kind()) {
      case Value::Kind::Int:
        sqlite3_bind_int64(st, at, v.as_int());
        break;
      case Value::Kind::Float:
        sqlite3_bind_double(st, at, v.as_float());
        break;
      case Value::Kind::Timestamp:
        sqlite3_bind_int64(st, at, v.as_timestamp());
        break;
      case Value::Kind::String:
        // The size is passed so that the text need not end in a zero, and SQLITE_TRANSIENT makes
        // SQLite copy it, so the value does not have to outlive this call.
        sqlite3_bind_text(st, at, v.as_string().data(), static_cast<int>(v.as_string().size()),
                          SQLITE_TRANSIENT);
        break;
      default:
        sqlite3_bind_null(st, at);
    }
  }
  sqlite3* db_ = nullptr;
};

// ---- walks of the edge list ----

enum class Dir { Out, In, Both };

// One path found by walk_paths. The start is not stored, as the caller knows it; a path of length
// zero has no edges and ends at the start. Edge order matters to the questions that read the first
// or the last relationship.
struct WalkPath {
  int end = 0;
  std::vector<int> edges;  // indexes into GGraph::edges, in walking order
};

// Every path from `start` of `min`..`max` relationships, each relationship at most once per
// path, over the types in `types` (empty: every type); an undirected step takes a self-loop once.
std::vector<WalkPath> walk_paths(const GGraph& g, int start, Dir dir, const std::set<int>& types,
                                 int min, int max) {
  // The adjacency is rebuilt on each call, since the scope and the deletes change between rounds
  // and each question has its own direction and types.
  std::vector<std::vector<std::pair<int, int>>> steps(g.nodes.size());  // node -> (edge, next)
  for (size_t j = 0; j < g.edges.size(); ++j) {
    const GEdge& e = g.edges[j];
    // Filtering here, before walking, means that a path cannot pass through a hidden node or a
    // deleted edge, even in the middle. Filtering the finished paths by their end node would let
    // those through.
    if (!g.visible_edge(j) || (!types.empty() && !types.contains(e.type))) continue;
    const int id = static_cast<int>(j);
    // Out and Both leave an edge by its source. In skips this arm and takes its steps from the one
    // below.
    if (dir != Dir::In) steps[static_cast<size_t>(e.src)].emplace_back(id, e.dst);
    // The reverse step. For In it covers self-loops as well, since nothing else adds them; for
    // Both a self-loop was already added by the arm above, and adding it here too would count each
    // path through it twice.
    if (dir == Dir::In || (dir == Dir::Both && e.src != e.dst)) {
      steps[static_cast<size_t>(e.dst)].emplace_back(id, e.src);
    }
  }
  std::vector<WalkPath> paths;
  // The edges of the path being built, shared by the recursion as a stack. Each push is undone
  // after the recursive call, so that sibling branches start from the same prefix.
  std::vector<int> used;
  // A std::function, because a lambda has no name by which to call itself. It holds references to
  // the locals of this call, so it must not outlive it.
  std::function<void(int)> go = [&](int at) {
    const int depth = static_cast<int>(used.size());
    // Every prefix that is long enough counts as a path of its own, and the walk still goes on
    // from it. With min 0 the first call records the start itself, so *0..2 has at least one path
    // even from a node without edges. The start's own visibility is not tested; draw picks a
    // visible one.
    if (depth >= min) paths.push_back({at, used});
    if (depth == max) return;
    for (const auto& [edge, next] : steps[static_cast<size_t>(at)]) {
      // Relationships may not repeat within a path, but nodes may: a -> b -> a over two different
      // edges is a path. The search is linear because no question walks more than three steps. The
      // same edge stays usable in other paths.
      if (std::find(used.begin(), used.end(), edge) != used.end()) continue;
      used.push_back(edge);
      go(next);
      used.pop_back();
    }
  };
  go(start);
  return paths;
}

// The end node of every such path.
std::vector<int> walk_ends(const GGraph& g, int start, Dir dir, const std::set<int>& types, int min,
                           int max) {
  // One entry per path and not per node, so the size of the result is the number of paths. Two
  // parallel edges from a to b give b twice for length 1.
  std::vector<int> ends;
  for (const auto& p : walk_paths(g, start, dir, types, min, max)) ends.push_back(p.end);
  return ends;
}

// ---- the questions ----

struct Draw {
  // The same values serve both sides: the engine takes the whole map and SQLite binds what it
  // names. A walk cannot look a uuid up, so the indexes of the two nodes are carried along; u has
  // to stay the node whose uuid is in $u, and u2 likewise. The two can be the same node.
  ValueMap params;
  int u = 0;   // the node $u names
  int u2 = 0;  // the node $u2 names
};

// What a walk question answers from the graph and the draw.
using Expect = std::function<Table(const GGraph&, const Draw&)>;

// One Cypher query with the way to get its reference answer. Columns are compared by position, so
// the SQL or the walk must return them in the order of the RETURN; the names differ freely, apart
// from the b_ prefix that Sql::query reads.
struct Question {
  const char* cypher;
  // Mixed kinds need an explicit guard here. SQLite sorts any text above any number, so mix > 5
  // alone would keep the text m2, where Cypher's comparison is null and drops the row; hence the
  // tests on typeof(mix). In the same way mix <> 5 is true for text on both sides and null for
  // null.
  const char* sql;  // empty: `expect` answers
  // May be set just when the sort keys settle the order of the returned rows. Sorting by n.score
  // alone and returning n.uuid would leave ties in an order that each side is free to choose, so
  // such questions end their keys with the uuid. Walk answers come out in the order of a std::map
  // and leave this false.
  bool ordered = false;
  bool approx = false;  // averages of floats: summed in another order
  // When set, check uses this and does not look at sql. It is called anew in each round, with the
  // graph and scope as they stand then.
  Expect expect = nullptr;
};

// The table of a query that returns a single integer. Such a count has one row even when nothing
// matched, so zero is the row i:0 and not an empty table.
Table one(int64_t v) { return {{fmt::format("i:{}", v)}}; }

// The answer to RETURN count(*) for a walk from $u. The lambda copies its arguments, as it lives
// on in the static question list after this function has returned. Types are indexes into kTypes:
// {0, 2} means KNOWS or OWNS.
Expect count_walk(Dir dir, std::set<int> types, int min, int max) {
  return [=](const GGraph& g, const Draw& d) {
    return one(static_cast<int64_t>(walk_ends(g, d.u, dir, types, min, max).size()));
  };
}

// The answer to RETURN b.uuid, count(*): paths grouped by their end. A node that no path reaches
// has no row, as a grouping without input rows yields no group, so a start without edges gives an
// empty table unless length zero is allowed.
Expect count_walk_by_end(Dir dir, std::set<int> types, int min, int max) {
  return [=](const GGraph& g, const Draw& d) {
    std::map<int, int64_t> by;
    for (int e : walk_ends(g, d.u, dir, types, min, max)) ++by[e];
    Table t;
    for (const auto& [node, c] : by) {
      t.push_back({"s:" + g.nodes[static_cast<size_t>(node)].uuid, fmt::format("i:{}", c)});
    }
    return t;
  };
}

// The answer to count(DISTINCT b). Several paths to one node count once: with edges a -> b, a -> b
// and b -> c, lengths 1 to 2 give four paths and two distinct ends.
Expect distinct_walk_ends(Dir dir, std::set<int> types, int min, int max) {
  return [=](const GGraph& g, const Draw& d) {
    auto ends = walk_ends(g, d.u, dir, types, min, max);
    return one(static_cast<int64_t>(std::set<int>(ends.begin(), ends.end()).size()));
  };
}

// The undirected neighbours of node X as (edge id, other end) rows.
#define UNDIRECTED(X)                                               \
  "(SELECT id, dst AS other, type, weight FROM edge WHERE src = " X \
  " UNION ALL SELECT id, src AS other, type, weight FROM edge WHERE dst = " X " AND src <> " X ")"
// The id behind $u as a scalar subquery, pasted in by literal concatenation. It reads the scoped
// node view, so a hidden node gives NULL, which equals no src or dst. UNDIRECTED repeats its
// argument three times, which is harmless since $u is bound by name.
#define U_ID "(SELECT id FROM node WHERE uuid = $u)"

// Built on the first call and then shared by the seeds of the process. Every question runs in all
// six rounds, so its reference has to hold under a scope, after deletes and when $u and $u2 are
// one node. SQL twins must read the views node and edge: node_all and edge_all ignore the scope.
// Fixed patterns of one MATCH need e2.id <> e1.id in their join, while relationships bound in
// separate MATCH clauses may repeat, so there the condition must be left out.
const std::vector<Question>& questions() {
  static const std::vector<Question> q = {
      // ---- point lookups ----
      {"MATCH (n:Entity {uuid: $u}) RETURN n.name, n.score, n.w, n.tag, n.mix, n.created_at",
       "SELECT name, score, w, tag, mix, created FROM node WHERE uuid = $u"},
      {"MATCH (n) WHERE n.uuid = $u RETURN n.grp, n.group_id",
       "SELECT grp, gid FROM node WHERE uuid = $u"},
      {"MATCH (n:Entity) WHERE n.uuid IN [$u, $u2, 'nope'] RETURN n.uuid",
       "SELECT uuid FROM node WHERE uuid IN ($u, $u2)"},
      {"MATCH (n:Entity {uuid: $u}) RETURN n.score * 2 + 1 AS c0, n.score / 3 AS c1, "
       "n.score % 7 AS c2, n.w * 2 AS c3, n.score + n.w AS c4, -n.score AS c5",
       "SELECT score * 2 + 1, score / 3, score % 7, w * 2, score + w, -score FROM node "
       "WHERE uuid = $u"},
      // ---- filters ----
      {"MATCH (n:Entity) WHERE n.score >= $lo AND n.score < $hi RETURN n.uuid, n.score",
       "SELECT uuid, score FROM node WHERE score >= $lo AND score < $hi"},
      {"MATCH (n:Entity) WHERE n.score >= $lo AND n.score < $hi RETURN count(*)",
       "SELECT count(*) FROM node WHERE score >= $lo AND score < $hi"},
      {"MATCH (n:Entity) WHERE n.score = $lo OR n.w > $f RETURN n.uuid",
       "SELECT uuid FROM node WHERE score = $lo OR w > $f"},
      {"MATCH (n:Entity) WHERE NOT (n.score > $lo) RETURN n.uuid",
       "SELECT uuid FROM node WHERE NOT (score > $lo)"},
      {"MATCH (n:Entity) WHERE n.score IS NULL RETURN n.uuid",
       "SELECT uuid FROM node WHERE score IS NULL"},
      {"MATCH (n:Entity) WHERE n.score IS NULL RETURN count(*)",
       "SELECT count(*) FROM node WHERE score IS NULL"},
      {"MATCH (n:Entity) WHERE n.w IS NOT NULL AND n.score IS NULL RETURN n.uuid, n.w",
       "SELECT uuid, w FROM node WHERE w IS NOT NULL AND score IS NULL"},
      {"MATCH (n:Entity) WHERE n.tag IS NOT NULL AND n.tag <> $tag RETURN n.uuid, n.tag",
       "SELECT uuid, tag FROM node WHERE tag IS NOT NULL AND tag <> $tag"},
      {"MATCH (n:Entity) WHERE n.w = n.score RETURN n.uuid",
       "SELECT uuid FROM node WHERE w = score"},
      {"MATCH (n:Entity) WHERE n.w = $lo RETURN n.uuid", "SELECT uuid FROM node WHERE w = $lo"},
      {"MATCH (n:Entity) WHERE n.tag STARTS WITH $tp RETURN n.uuid, n.tag",
       "SELECT uuid, tag FROM node WHERE substr(tag, 1, length($tp)) = $tp"},
      {"MATCH (n:Entity) WHERE n.tag CONTAINS $tp OR n.tag ENDS WITH 'e' RETURN n.uuid",
       "SELECT uuid FROM node WHERE instr(tag, $tp) > 0 OR substr(tag, -1) = 'e'"},
      {"MATCH (n:Entity) WHERE n.name = $s RETURN n.uuid", "SELECT uuid FROM node WHERE name = $s"},
      {"MATCH (n:Entity {name: $s}) RETURN count(*)", "SELECT count(*) FROM node WHERE name = $s"},
      {"MATCH (n:Entity) WHERE n.name >= $s AND n.name < $s2 RETURN n.uuid, n.name",
       "SELECT uuid, name FROM node WHERE name >= $s AND name < $s2"},
      {"MATCH (n:Entity) WHERE n.name > $s RETURN count(*)",
       "SELECT count(*) FROM node WHERE name > $s"},
      {"MATCH (n:Entity) WHERE n.name STARTS WITH $p RETURN n.uuid",
       "SELECT uuid FROM node WHERE substr(name, 1, length($p)) = $p"},
      {"MATCH (n:Entity) WHERE n.created_at >= $t RETURN count(*)",
       "SELECT count(*) FROM node WHERE created >= $t"},
      {"MATCH (n:Entity) WHERE n.created_at < $t RETURN n.uuid",
       "SELECT uuid FROM node WHERE created < $t"},
      {"MATCH (n:Entity) WHERE n.created_at = $t RETURN n.uuid",
       "SELECT uuid FROM node WHERE created = $t"},
      {"MATCH (n:Entity) WHERE n.created_at > $ts AND n.created_at <= $ts2 RETURN n.uuid",
       "SELECT uuid FROM node WHERE created > $ts AND created <= $ts2"},
      {"MATCH (n:Entity) WHERE n.group_id = $gid RETURN n.uuid",
       "SELECT uuid FROM node WHERE gid = $gid"},
      {"MATCH (n:Entity {group_id: $gid}) WHERE n.score > $lo RETURN count(*)",
       "SELECT count(*) FROM node WHERE gid = $gid AND score > $lo"},
      {"MATCH (n:Entity) WHERE n.group_id IN [$gid, 'g3'] RETURN n.uuid",
       "SELECT uuid FROM node WHERE gid IN ($gid, 'g3')"},
      {"MATCH (n:Topic) RETURN n.uuid", "SELECT uuid FROM node WHERE topic = 1"},
      {"MATCH (n:Topic) RETURN count(*)", "SELECT count(*) FROM node WHERE topic = 1"},
      {"MATCH (n:Entity) WHERE n:Topic AND n.score > $lo RETURN n.uuid",
       "SELECT uuid FROM node WHERE topic = 1 AND score > $lo"},
      {"MATCH (n:Entity) WHERE NOT n:Topic OR n.grp = $g RETURN count(*)",
       "SELECT count(*) FROM node WHERE topic = 0 OR grp = $g"},
      {"MATCH (n) WHERE n.mix > $lo RETURN n.uuid",
       "SELECT uuid FROM node WHERE typeof(mix) IN ('integer', 'real') AND mix > $lo"},
      {"MATCH (n) WHERE n.mix >= $m RETURN n.uuid",
       "SELECT uuid FROM node WHERE typeof(mix) = 'text' AND mix >= $m"},
      {"MATCH (n) WHERE n.mix = $lo OR n.mix = $m RETURN n.uuid",
       "SELECT uuid FROM node WHERE mix = $lo OR mix = $m"},
      {"MATCH (n:Entity) WHERE n.score IN [$lo, $hi, null] RETURN n.uuid",
       "SELECT uuid FROM node WHERE score IN ($lo, $hi, NULL)"},
      {"MATCH (n:Entity) WHERE NOT n.score IN [$lo, $hi] RETURN count(*)",
       "SELECT count(*) FROM node WHERE NOT score IN ($lo, $hi)"},
      {"MATCH (n:Entity) WHERE n.grp = $g AND (n.score < $lo OR n.tag = $tag) RETURN n.uuid",
       "SELECT uuid FROM node WHERE grp = $g AND (score < $lo OR tag = $tag)"},
      {"MATCH (n:Entity) WHERE (n.score > $lo) = (n.w > $f) RETURN n.uuid",
       "SELECT uuid FROM node WHERE (score > $lo) = (w > $f)"},
      {"MATCH (n:Entity) WHERE n.score > $lo XOR n.grp = $g RETURN n.uuid",
       "SELECT uuid FROM node WHERE (score > $lo) <> (grp = $g)"},
      {"MATCH (n:Entity) RETURN n.uuid, coalesce(n.score, n.w, -1) AS c1, "
       "coalesce(n.tag, n.mix) AS c2",
       "SELECT uuid, coalesce(score, w, -1), coalesce(tag, mix) FROM node"},
      {"MATCH (n:Entity) WHERE size(n.tag) > 2 RETURN n.uuid, size(n.tag) AS c1",
       "SELECT uuid, length(tag) FROM node WHERE length(tag) > 2"},
      {"MATCH (n:Entity) WHERE toFloat(n.score) / 2 > $f RETURN n.uuid",
       "SELECT uuid FROM node WHERE CAST(score AS REAL) / 2 > $f"},
      // ---- aggregates ----
      {"MATCH (n:Entity) RETURN count(*) AS c0, count(n.score) AS c1, sum(n.score) AS "
       "c2, min(n.score) AS c3, max(n.score) AS c4",
       "SELECT count(*), count(score), coalesce(sum(score), 0), min(score), max(score) FROM node"},
      {"MATCH (n:Entity) RETURN avg(n.score) AS c0, avg(n.w) AS c1, sum(n.w) AS c2, "
       "min(n.w) AS c3, max(n.w) AS c4",
       "SELECT avg(score), avg(w), coalesce(sum(w), 0), min(w), max(w) FROM node", false, true},
      {"MATCH (n:Entity) RETURN count(DISTINCT n.score) AS c0, count(DISTINCT n.tag) "
       "AS c1, count(DISTINCT n.w) AS c2, count(DISTINCT n.grp) AS c3",
       "SELECT count(DISTINCT score), count(DISTINCT tag), count(DISTINCT w), "
       "count(DISTINCT grp) FROM node"},
      {"MATCH (n:Entity) RETURN n.grp, count(*) AS c1, sum(n.score) AS c2, max(n.w) "
       "AS c3, min(n.name) AS c4",
       "SELECT grp, count(*), coalesce(sum(score), 0), max(w), min(name) FROM node GROUP BY grp"},
      {"MATCH (n:Entity) RETURN n.tag, count(*) AS c1, count(n.score) AS c2, "
       "count(DISTINCT n.grp) AS c3",
       "SELECT tag, count(*), count(score), count(DISTINCT grp) FROM node GROUP BY tag"},
      {"MATCH (n:Entity) WHERE n.score > $lo RETURN n.grp AS g, n.tag AS t, count(*) AS c",
       "SELECT grp, tag, count(*) FROM node WHERE score > $lo GROUP BY grp, tag"},
      {"MATCH (n:Entity) WITH n.grp AS g, count(*) AS c WHERE c > $c RETURN g, c",
       "SELECT grp, count(*) FROM node GROUP BY grp HAVING count(*) > $c"},
      {"MATCH (n:Entity) RETURN min(n.tag) AS c0, max(n.tag) AS c1, min(n.name) AS "
       "c2, max(n.name) AS c3",
       "SELECT min(tag), max(tag), min(name), max(name) FROM node"},
      {"MATCH (n:Entity) RETURN n.grp, avg(n.w) AS c1, avg(n.score) AS c2",
       "SELECT grp, avg(w), avg(score) FROM node GROUP BY grp", false, true},
      {"MATCH (n:Entity) WHERE n.score > 1000 RETURN count(*) AS c0, sum(n.score) AS "
       "c1, avg(n.score) AS c2, min(n.score) AS c3, count(DISTINCT n.grp) AS c4",
       "SELECT count(*), coalesce(sum(score), 0), avg(score), min(score), count(DISTINCT grp) "
       "FROM node WHERE score > 1000"},
      {"MATCH (n:Entity) WHERE n.score > 1000 RETURN n.grp, count(*) AS c1",
       "SELECT grp, count(*) FROM node WHERE score > 1000 GROUP BY grp"},
      {"MATCH (n:Entity) RETURN n.grp % 3 AS k, sum(n.score * 2) AS s, count(n.w) AS c",
       "SELECT grp % 3, coalesce(sum(score * 2), 0), count(w) FROM node GROUP BY grp % 3"},
      {"MATCH (n:Entity) RETURN count(*) + 1 AS c0, sum(n.score) - count(n.score) AS "
       "c1, max(n.score) - min(n.score) AS c2",
       "SELECT count(*) + 1, coalesce(sum(score), 0) - count(score), max(score) - min(score) "
       "FROM node"},
      {"MATCH (n:Entity) WITH collect(n.score) AS a, collect(DISTINCT n.tag) AS b "
       "RETURN size(a) AS c0, size(b) AS c1",
       "SELECT count(score), count(DISTINCT tag) FROM node"},
      {"MATCH (n:Entity) WITH n.grp AS g, collect(DISTINCT n.score) AS l RETURN g, "
       "size(l) AS c1",
       "SELECT grp, count(DISTINCT score) FROM node GROUP BY grp"},
      {"MATCH (n:Entity) WHERE n:Topic RETURN count(n) AS c0, count(DISTINCT n) AS "
       "c1, count(n.mix) AS c2",
       "SELECT count(*), count(*), count(mix) FROM node WHERE topic = 1"},
      // ---- order, skip, limit ----
      {"MATCH (n:Entity) RETURN n.uuid, n.score ORDER BY n.score, n.uuid",
       "SELECT uuid, score FROM node ORDER BY score ASC NULLS LAST, uuid", true},
      {"MATCH (n:Entity) RETURN n.uuid, n.score ORDER BY n.score DESC, n.uuid LIMIT $k",
       "SELECT uuid, score FROM node ORDER BY score DESC NULLS FIRST, uuid LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.uuid, n.w ORDER BY n.w DESC, n.name, n.uuid LIMIT $k",
       "SELECT uuid, w FROM node ORDER BY w DESC NULLS FIRST, name, uuid LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.uuid, n.mix ORDER BY n.mix, n.uuid",
       "SELECT uuid, mix FROM node ORDER BY mix NULLS LAST, uuid", true},
      {"MATCH (n:Entity) RETURN n.uuid, n.mix ORDER BY n.mix DESC, n.uuid DESC LIMIT $k",
       "SELECT uuid, mix FROM node ORDER BY mix DESC NULLS FIRST, uuid DESC LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.uuid, n.created_at ORDER BY n.created_at DESC, n.uuid LIMIT $k",
       "SELECT uuid, created FROM node ORDER BY created DESC, uuid LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.created_at ORDER BY n.created_at DESC LIMIT $k",
       "SELECT created FROM node ORDER BY created DESC LIMIT $k", true},
      {"MATCH (n:Entity) WHERE n.grp = $g RETURN n.created_at AS c ORDER BY c DESC LIMIT $k",
       "SELECT created FROM node WHERE grp = $g ORDER BY created DESC LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.created_at ORDER BY n.created_at LIMIT $k",
       "SELECT created FROM node ORDER BY created LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.name ORDER BY n.name LIMIT $k",
       "SELECT name FROM node ORDER BY name LIMIT $k", true},
      {"MATCH (n:Entity) WITH n ORDER BY n.score DESC, n.uuid LIMIT $k RETURN n.uuid, n.score",
       "SELECT uuid, score FROM node ORDER BY score DESC NULLS FIRST, uuid LIMIT $k", true},
      {"MATCH (n:Entity) WITH n ORDER BY n.w, n.uuid LIMIT $k WITH n WHERE n.score > $lo "
       "RETURN n.uuid",
       "SELECT uuid FROM (SELECT * FROM node ORDER BY w NULLS LAST, uuid LIMIT $k) "
       "WHERE score > $lo"},
      {"MATCH (n:Entity) RETURN DISTINCT n.grp ORDER BY n.grp",
       "SELECT DISTINCT grp FROM node ORDER BY grp", true},
      {"MATCH (n:Entity) RETURN DISTINCT n.tag", "SELECT DISTINCT tag FROM node"},
      {"MATCH (n:Entity) RETURN DISTINCT n.tag AS t ORDER BY t DESC",
       "SELECT DISTINCT tag FROM node ORDER BY tag DESC NULLS FIRST", true},
      {"MATCH (n:Entity) RETURN n.grp AS g, count(*) AS c ORDER BY c DESC, g LIMIT 3",
       "SELECT grp, count(*) AS c FROM node GROUP BY grp ORDER BY c DESC, grp LIMIT 3", true},
      {"MATCH (n:Entity) RETURN n.uuid ORDER BY n.uuid LIMIT $k",
       "SELECT uuid FROM node ORDER BY uuid LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.uuid LIMIT 0", "SELECT uuid FROM node LIMIT 0"},
      {"MATCH (n:Entity) WHERE n.score > $lo RETURN count(*) LIMIT 5",
       "SELECT count(*) FROM node WHERE score > $lo"},
      // ---- one hop ----
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) RETURN b.uuid, r.weight",
       "SELECT b.uuid, e.weight FROM edge e JOIN node b ON b.id = e.dst "
       "WHERE e.src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) RETURN count(*)",
       "SELECT count(*) FROM edge WHERE src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[]->(b) RETURN count(b) AS c0, count(DISTINCT b) "
       "AS c1",
       "SELECT count(*), count(DISTINCT dst) FROM edge WHERE src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})<-[r:KNOWS]-(b) RETURN b.uuid, r.uuid",
       "SELECT b.uuid, e.uuid FROM edge e JOIN node b ON b.id = e.src "
       "WHERE e.type = 'KNOWS' AND e.dst = " U_ID},
      {"MATCH (a:Entity {uuid: $u})<-[r:KNOWS]-(b) RETURN count(*)",
       "SELECT count(*) FROM edge WHERE type = 'KNOWS' AND dst = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r]-(b) RETURN b.uuid, r.uuid",
       "SELECT b.uuid, (SELECT uuid FROM edge WHERE id = x.id) FROM " UNDIRECTED(
           U_ID) " x JOIN node b ON b.id = x.other"},
      {"MATCH (a:Entity {uuid: $u})-[r]-(b) RETURN count(*)",
       "SELECT count(*) FROM " UNDIRECTED(U_ID) " x"},
      {"MATCH (a:Entity {uuid: $u})-[r:LIKES]-(b) RETURN count(*) AS c0, "
       "count(DISTINCT b) AS c1",
       "SELECT count(*), count(DISTINCT other) FROM " UNDIRECTED(U_ID) " x WHERE type = 'LIKES'"},
      {"MATCH (a:Entity {uuid: $u})-[r:KNOWS|LIKES]->(b) RETURN b.uuid",
       "SELECT b.uuid FROM edge e JOIN node b ON b.id = e.dst "
       "WHERE e.type IN ('KNOWS', 'LIKES') AND e.src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r:KNOWS|OWNS]-(b) RETURN count(*)",
       "SELECT count(*) FROM " UNDIRECTED(U_ID) " x WHERE type IN ('KNOWS', 'OWNS')"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WHERE b.score > $lo RETURN b.uuid, b.score",
       "SELECT b.uuid, b.score FROM edge e JOIN node b ON b.id = e.dst "
       "WHERE e.src = " U_ID " AND b.score > $lo"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WHERE r.weight < $c RETURN count(*)",
       "SELECT count(*) FROM edge WHERE src = " U_ID " AND weight < $c"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) RETURN b.grp, count(*) AS c1, "
       "count(DISTINCT b) AS c2",
       "SELECT b.grp, count(*), count(DISTINCT b.id) FROM edge e JOIN node b ON b.id = e.dst "
       "WHERE e.src = " U_ID " GROUP BY b.grp"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WITH b, count(r) AS c WHERE c > 1 "
       "RETURN b.uuid, c",
       "SELECT b.uuid, count(*) FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " GROUP BY b.id HAVING count(*) > 1"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b:Topic) RETURN b.uuid",
       "SELECT b.uuid FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " AND b.topic = 1"},
      {"MATCH (a:Entity)-[r:KNOWS]->(b:Entity) WHERE a.grp = b.grp RETURN count(*)",
       "SELECT count(*) FROM edge e JOIN node a ON a.id = e.src JOIN node b ON b.id = e.dst "
       "WHERE e.type = 'KNOWS' AND a.grp = b.grp"},
      {"MATCH (a)-[r]->(b) WHERE r.weight > $hi RETURN a.uuid, b.uuid, r.weight",
       "SELECT a.uuid, b.uuid, e.weight FROM edge e JOIN node a ON a.id = e.src "
       "JOIN node b ON b.id = e.dst WHERE e.weight > $hi"},
      {"MATCH (a)-[r]->(a) RETURN a.uuid, count(*) AS c1",
       "SELECT a.uuid, count(*) FROM edge e JOIN node a ON a.id = e.src WHERE e.src = e.dst "
       "GROUP BY a.id"},
      {"MATCH (a)-[r]-(b) RETURN count(*)",
       "SELECT (SELECT count(*) FROM edge) * 2 - (SELECT count(*) FROM edge WHERE src = dst)"},
      {"MATCH ()-[r:LIKES]->() RETURN count(*) AS c0, sum(r.weight) AS c1, "
       "count(r.weight) AS c2, max(r.weight) AS c3",
       "SELECT count(*), coalesce(sum(weight), 0), count(weight), max(weight) FROM edge "
       "WHERE type = 'LIKES'"},
      {"MATCH (a:Topic)-[r:OWNS]->() RETURN a.uuid, count(r) AS c1",
       "SELECT a.uuid, count(*) FROM edge e JOIN node a ON a.id = e.src WHERE a.topic = 1 AND "
       "e.type = 'OWNS' GROUP BY a.id"},
      {"MATCH ()-[r {uuid: $e}]->(b) RETURN r.weight, b.uuid",
       "SELECT e.weight, b.uuid FROM edge e JOIN node b ON b.id = e.dst "
       "WHERE e.uuid = $e"},
      {"MATCH (a)-[r]->(b) WHERE r.uuid = $e RETURN a.uuid",
       "SELECT a.uuid FROM edge e JOIN node a ON a.id = e.src WHERE e.uuid = $e"},
      {"MATCH (a {uuid: $u}), (b {uuid: $u2}) MATCH (a)-[r]-(b) RETURN count(*)",
       "SELECT count(*) FROM " UNDIRECTED(
           U_ID) " x WHERE other = (SELECT id FROM node WHERE uuid = $u2)"},
      {"MATCH (a {uuid: $u})-[r]->(b) RETURN b.uuid, r.weight ORDER BY r.weight DESC, b.uuid, "
       "r.uuid LIMIT $k",
       "SELECT b.uuid, e.weight FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " ORDER BY e.weight DESC NULLS FIRST, b.uuid, e.uuid LIMIT $k",
       true},
      // ---- two hops ----
      // These fixed two-hop patterns say `r1 <> r2` themselves, as they did before the lowering
      // kept one MATCH's relationships apart; the questions of cycles and several patterns
      // further down leave it to the lowering.
      {"MATCH (a:Entity {uuid: $u})-[r1]->(b)-[r2]->(c) WHERE r1 <> r2 RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.id <> e1.id "
       "WHERE e1.src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r1]->(b)-[r2]->(c) WHERE r1 <> r2 "
       "RETURN c.uuid, count(*) AS c1",
       "SELECT c.uuid, count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.id <> e1.id "
       "JOIN node c ON c.id = e2.dst WHERE e1.src = " U_ID " GROUP BY c.id"},
      {"MATCH (a:Entity {uuid: $u})-[:KNOWS]->(b)<-[:LIKES]-(c) RETURN count(*) AS "
       "c0, count(DISTINCT c) AS c1",
       "SELECT count(*), count(DISTINCT e2.src) FROM edge e1 JOIN edge e2 ON e2.dst = e1.dst "
       "WHERE e1.src = " U_ID " AND e1.type = 'KNOWS' AND e2.type = 'LIKES'"},
      {"MATCH (a:Entity {uuid: $u})-[r1]-(b)-[r2]-(c) WHERE r1 <> r2 RETURN count(*)", "", false,
       false, count_walk(Dir::Both, {}, 2, 2)},
      {"MATCH (a:Entity {uuid: $u})-[r1]-(b)-[r2]-(c) WHERE r1 <> r2 "
       "RETURN c.uuid, count(*) AS c1",
       "", false, false, count_walk_by_end(Dir::Both, {}, 2, 2)},
      {"MATCH (a:Entity {uuid: $u})-[r1]->(b)-[r2]->(c) WHERE c.score > $lo AND b <> c "
       "AND r1 <> r2 "
       "RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.id <> e1.id "
       "JOIN node c ON c.id = e2.dst WHERE e1.src = " U_ID
       " AND c.score > $lo AND e2.dst <> e2.src"},
      {"MATCH (a:Entity {uuid: $u})-[]->(b) WITH DISTINCT b MATCH (b)-[]->(c) RETURN count(*)",
       "SELECT count(*) FROM edge e2 WHERE e2.src IN (SELECT dst FROM edge WHERE src = " U_ID ")"},
      {"MATCH (a:Entity {uuid: $u})-[]->(b) WITH DISTINCT b MATCH (b)-[]->(c) RETURN "
       "c.uuid, count(*) AS c1",
       "SELECT c.uuid, count(*) FROM edge e2 JOIN node c ON c.id = e2.dst "
       "WHERE e2.src IN (SELECT dst FROM edge WHERE src = " U_ID ") GROUP BY c.id"},
      {"MATCH (a:Entity {uuid: $u})-[r1:OWNS]->(b)-[r2:OWNS]->(c) WHERE r1 <> r2 "
       "RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.id <> e1.id "
       "WHERE e1.src = " U_ID " AND e1.type = 'OWNS' AND e2.type = 'OWNS'"},
      // ---- variable length: paths use each relationship once ----
      {"MATCH (a:Entity {uuid: $u})-[*1..3]->(b) RETURN count(*)", "", false, false,
       count_walk(Dir::Out, {}, 1, 3)},
      {"MATCH (a:Entity {uuid: $u})-[:KNOWS*1..3]-(b) RETURN count(*)", "", false, false,
       count_walk(Dir::Both, {0}, 1, 3)},
      {"MATCH (a:Entity {uuid: $u})<-[*1..2]-(b) RETURN b.uuid, count(*) AS c1", "", false, false,
       count_walk_by_end(Dir::In, {}, 1, 2)},
      {"MATCH p = (a:Entity {uuid: $u})-[*1..3]->(b) RETURN count(DISTINCT b)", "", false, false,
       distinct_walk_ends(Dir::Out, {}, 1, 3)},
      {"MATCH (a:Entity {uuid: $u})-[:LIKES|OWNS*2..3]-(b) RETURN count(*)", "", false, false,
       count_walk(Dir::Both, {1, 2}, 2, 3)},
      {"MATCH (a:Entity {uuid: $u})-[:OWNS*1..3]->(b) RETURN b.uuid, count(*) AS c1", "", false,
       false, count_walk_by_end(Dir::Out, {2}, 1, 3)},
      {"MATCH (a:Entity {uuid: $u})-[*0..2]->(b) RETURN count(*)", "", false, false,
       count_walk(Dir::Out, {}, 0, 2)},
      {"MATCH (a:Entity {uuid: $u})-[r*1..2]-(b) RETURN count(DISTINCT b)", "", false, false,
       distinct_walk_ends(Dir::Both, {}, 1, 2)},
      {"MATCH p = (a:Entity {uuid: $u})-[:KNOWS*1..3]->(b) RETURN "
       "size(relationships(p)) AS k, count(*) AS c1",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // Groups the KNOWS paths by length, with one walk for each exact length. A length without
         // paths must give no row, hence the test before each push. The local named one hides the
         // helper of that name in this body.
         Table t;
         const int64_t one = static_cast<int64_t>(walk_ends(g, d.u, Dir::Out, {0}, 1, 1).size());
         const int64_t two = static_cast<int64_t>(walk_ends(g, d.u, Dir::Out, {0}, 2, 2).size());
         const int64_t three = static_cast<int64_t>(walk_ends(g, d.u, Dir::Out, {0}, 3, 3).size());
         if (one) t.push_back({"i:1", fmt::format("i:{}", one)});
         if (two) t.push_back({"i:2", fmt::format("i:{}", two)});
         if (three) t.push_back({"i:3", fmt::format("i:{}", three)});
         return t;
       }},
      // ---- optional match ----
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[r:LIKES]->(b) "
       "RETURN a.uuid, b.uuid",
       "SELECT a.uuid, b.uuid FROM node a LEFT JOIN edge e ON e.src = a.id AND e.type = 'LIKES' "
       "LEFT JOIN node b ON b.id = e.dst WHERE a.grp = $g"},
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[r:LIKES]->(b) RETURN "
       "a.uuid, count(b) AS c1",
       "SELECT a.uuid, count(e.id) FROM node a LEFT JOIN edge e ON e.src = a.id AND "
       "e.type = 'LIKES' WHERE a.grp = $g GROUP BY a.id"},
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[r]->(b) WHERE b.score > "
       "$lo RETURN a.uuid, count(b) AS c1",
       "SELECT a.uuid, count(b.id) FROM node a LEFT JOIN (edge e JOIN node b ON b.id = e.dst "
       "AND b.score > $lo) ON e.src = a.id WHERE a.grp = $g GROUP BY a.id"},
      {"MATCH (a:Entity {uuid: $u}) OPTIONAL MATCH (a)-[r1:OWNS]->(b)-[r2:OWNS]->(c) "
       "WHERE r1 <> r2 "
       "RETURN count(c)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.id <> e1.id "
       "WHERE e1.src = " U_ID " AND e1.type = 'OWNS' AND e2.type = 'OWNS'"},
      {"MATCH (a:Entity {uuid: $u}) OPTIONAL MATCH (a)<-[r:KNOWS]-(b) RETURN a.uuid, b.uuid",
       "SELECT a.uuid, b.uuid FROM node a LEFT JOIN edge e ON e.dst = a.id AND e.type = 'KNOWS' "
       "LEFT JOIN node b ON b.id = e.src WHERE a.uuid = $u"},
      {"MATCH (a:Entity) WHERE a.score > $hi OPTIONAL MATCH (a)-[r]-(b:Topic) RETURN "
       "a.uuid, count(r) AS c1, count(DISTINCT b) AS c2",
       "SELECT a.uuid, count(x.id), count(DISTINCT b.id) FROM node a LEFT JOIN ("
       "SELECT src AS me, id, dst AS other FROM edge UNION ALL "
       "SELECT dst AS me, id, src AS other FROM edge WHERE src <> dst) x ON x.me = a.id "
       "AND x.other IN (SELECT id FROM node WHERE topic = 1) "
       "LEFT JOIN node b ON b.id = x.other WHERE a.score > $hi GROUP BY a.id"},
      {"MATCH (a:Entity {uuid: $u}) OPTIONAL MATCH (n:Entity {uuid: "
       "'ffffffff-0000-4000-8000-000000000000'}) RETURN a.uuid, n.name, count(*) AS c2",
       "SELECT $u, NULL, 1"},
      // ---- unwind ----
      {"UNWIND [$lo, $hi, $lo] AS x MATCH (n:Entity) WHERE n.score = x RETURN x, "
       "count(*) AS c1",
       "WITH xs(x) AS (VALUES ($lo), ($hi), ($lo)) SELECT x, count(*) FROM xs "
       "JOIN node ON score = x GROUP BY x"},
      {"MATCH (n:Entity {uuid: $u}) UNWIND [n.score, n.w, n.tag, n.mix] AS v RETURN v",
       "SELECT score FROM node WHERE uuid = $u UNION ALL SELECT w FROM node WHERE uuid = $u "
       "UNION ALL SELECT tag FROM node WHERE uuid = $u UNION ALL SELECT mix FROM node "
       "WHERE uuid = $u"},
      {"UNWIND [$k, $g, $k, null] AS i RETURN sum(i) AS c0, count(*) AS c1, max(i) AS "
       "c2, count(DISTINCT i) AS c3",
       "WITH xs(i) AS (VALUES ($k), ($g), ($k), (NULL)) "
       "SELECT sum(i), count(*), max(i), count(DISTINCT i) FROM xs"},
      {"UNWIND [$g, $g + 1] AS gg MATCH (n:Entity {grp: gg}) RETURN gg, count(*) AS "
       "c1, avg(n.score) AS c2",
       "WITH xs(x) AS (VALUES ($g), ($g + 1)) SELECT x, count(*), avg(score) FROM xs "
       "JOIN node ON grp = x GROUP BY x",
       false, true},
      {"MATCH (n:Entity) WHERE n.grp = $g WITH collect(n.score) AS l UNWIND l AS s "
       "RETURN sum(s) AS c0, count(s) AS c1",
       "SELECT coalesce(sum(score), 0), count(score) FROM node WHERE grp = $g"},
      {"UNWIND [null, 1, 1.0, 'a'] AS v RETURN count(v) AS c0, count(DISTINCT v) AS c1",
       "SELECT 3, 3"},
      // ---- with ... where ----
      {"MATCH (n:Entity) WITH n, n.score * 2 AS d WHERE d > $hi RETURN n.uuid, d",
       "SELECT uuid, score * 2 FROM node WHERE score * 2 > $hi"},
      {"MATCH (n:Entity) WITH n.grp AS g, avg(n.score) AS a WHERE a > $lo RETURN g, a",
       "SELECT grp, avg(score) AS a FROM node GROUP BY grp HAVING a > $lo", false, true},
      {"MATCH (n:Entity) WITH n WHERE n.tag = $tag WITH n.grp AS g, count(*) AS c "
       "RETURN g, c ORDER BY c DESC, g",
       "SELECT grp, count(*) AS c FROM node WHERE tag = $tag GROUP BY grp ORDER BY c DESC, grp",
       true},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WITH b, r.weight AS wt WHERE wt IS NULL OR wt > $c "
       "RETURN b.uuid, wt",
       "SELECT b.uuid, e.weight FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " AND (e.weight IS NULL OR e.weight > $c)"},
      {"MATCH (n:Entity) WITH n.tag AS t, min(n.score) AS lo, max(n.score) AS hi "
       "WHERE t IS NOT NULL RETURN t, hi - lo AS c1",
       "SELECT tag, max(score) - min(score) FROM node WHERE tag IS NOT NULL GROUP BY tag"},
      // ---- more shapes: label disjunction, index seeks with other operators, filtered top k,
      // comparisons across kinds, inline properties on hops, cartesian products ----
      {"MATCH (n:Topic|Entity) RETURN count(*)", "SELECT count(*) FROM node"},
      {"MATCH (n:Topic|Nope) RETURN n.uuid", "SELECT uuid FROM node WHERE topic = 1"},
      {"MATCH (n:Entity) WHERE n.name IN [$s, $s2, 'zz'] RETURN n.uuid",
       "SELECT uuid FROM node WHERE name IN ($s, $s2, 'zz')"},
      {"MATCH (n:Entity) WHERE n.name <> $s RETURN count(*)",
       "SELECT count(*) FROM node WHERE name <> $s"},
      {"MATCH (n:Entity) WHERE n.name <= $s AND n.score > $lo RETURN n.uuid",
       "SELECT uuid FROM node WHERE name <= $s AND score > $lo"},
      {"MATCH (n:Entity) WHERE n.name > $s OR n.name < $s2 RETURN n.uuid",
       "SELECT uuid FROM node WHERE name > $s OR name < $s2"},
      {"MATCH (n:Entity) WHERE n.name = $s AND n.group_id = $gid RETURN n.uuid",
       "SELECT uuid FROM node WHERE name = $s AND gid = $gid"},
      {"MATCH (n:Entity) WHERE n.group_id >= $gid RETURN count(*)",
       "SELECT count(*) FROM node WHERE gid >= $gid"},
      {"MATCH (n:Entity) WHERE n.created_at = $ts2 RETURN n.uuid",
       "SELECT uuid FROM node WHERE created = $ts2"},
      {"MATCH (n:Entity) WHERE n.created_at >= $t AND n.created_at < $t + 10 RETURN n.uuid",
       "SELECT uuid FROM node WHERE created >= $t AND created < $t + 10"},
      {"MATCH (n:Entity) WHERE n.created_at > 1030.5 RETURN count(*)",
       "SELECT count(*) FROM node WHERE created > 1030.5"},
      {"MATCH (n:Entity) WHERE n.created_at IN [$t, $ts] RETURN n.uuid",
       "SELECT uuid FROM node WHERE created IN ($t, $ts)"},
      {"MATCH (n:Entity) WHERE n.score > $lo RETURN n.uuid, n.created_at "
       "ORDER BY n.created_at DESC, n.uuid LIMIT $k",
       "SELECT uuid, created FROM node WHERE score > $lo ORDER BY created DESC, uuid LIMIT $k",
       true},
      {"MATCH (n:Entity) WHERE n.grp = $g RETURN n.created_at ORDER BY n.created_at DESC "
       "LIMIT $k",
       "SELECT created FROM node WHERE grp = $g ORDER BY created DESC LIMIT $k", true},
      {"MATCH (n:Topic) RETURN n.created_at AS c ORDER BY c DESC LIMIT $k",
       "SELECT created FROM node WHERE topic = 1 ORDER BY created DESC LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.uuid, n.created_at ORDER BY n.created_at, n.uuid DESC LIMIT $k",
       "SELECT uuid, created FROM node ORDER BY created, uuid DESC LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.created_at AS c, count(*) AS k ORDER BY c DESC LIMIT 3",
       "SELECT created, count(*) FROM node GROUP BY created ORDER BY created DESC LIMIT 3", true},
      {"MATCH (n:Entity) RETURN n.name AS name ORDER BY n.created_at DESC, n.uuid LIMIT $k",
       "SELECT name FROM node ORDER BY created DESC, uuid LIMIT $k", true},
      {"MATCH (n) WHERE n.w > n.score RETURN n.uuid", "SELECT uuid FROM node WHERE w > score"},
      {"MATCH (n) WHERE n.mix < n.score RETURN n.uuid",
       "SELECT uuid FROM node WHERE typeof(mix) IN ('integer', 'real') AND mix < score"},
      {"MATCH (n) WHERE n.mix <> n.tag RETURN n.uuid",
       "SELECT uuid FROM node WHERE mix IS NOT NULL AND tag IS NOT NULL AND "
       "(typeof(mix) <> 'text' OR mix <> tag)"},
      {"MATCH (n) WHERE n.tag < 'm' RETURN n.uuid", "SELECT uuid FROM node WHERE tag < 'm'"},
      {"MATCH (n) WHERE n.nothing IS NULL RETURN count(*)", "SELECT count(*) FROM node"},
      {"MATCH (n) WHERE n.score IS NOT NULL RETURN count(*) AS c, count(n.w) AS w",
       "SELECT count(*), count(w) FROM node WHERE score IS NOT NULL"},
      {"MATCH (n) WHERE n.mix IS NULL RETURN n.uuid", "SELECT uuid FROM node WHERE mix IS NULL"},
      {"MATCH (n:Entity) RETURN n.mix AS m, count(*) AS c",
       "SELECT mix, count(*) FROM node GROUP BY typeof(mix), mix"},
      {"MATCH (n:Entity) RETURN toString(n.score) AS s, toFloat(n.score) AS f, n.uuid",
       "SELECT CAST(score AS TEXT), CAST(score AS REAL), uuid FROM node"},
      {"MATCH (n:Entity) RETURN n.uuid, n.w / 2 AS h, n.w - n.score AS d",
       "SELECT uuid, w / 2, w - score FROM node"},
      {"MATCH (a:Entity {uuid: $u})-[r {weight: $c}]->(b) RETURN b.uuid",
       "SELECT b.uuid FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " AND e.weight = $c"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b:Entity {grp: $g}) RETURN b.uuid, r.weight",
       "SELECT b.uuid, e.weight FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " AND b.grp = $g"},
      {"MATCH (a:Entity {uuid: $u})-[r]-(b) RETURN DISTINCT b.uuid",
       "SELECT DISTINCT b.uuid FROM " UNDIRECTED(U_ID) " x JOIN node b ON b.id = x.other"},
      {"MATCH (a:Entity {uuid: $u})<-[r]-(b) RETURN b.uuid, r.weight ORDER BY r.weight, b.uuid, "
       "r.uuid",
       "SELECT b.uuid, e.weight FROM edge e JOIN node b ON b.id = e.src WHERE e.dst = " U_ID
       " ORDER BY e.weight NULLS LAST, b.uuid, e.uuid",
       true},
      {"MATCH (a {uuid: $u}), (b {uuid: $u2}) RETURN a.grp + b.grp AS s",
       "SELECT a.grp + b.grp FROM node a, node b WHERE a.uuid = $u AND b.uuid = $u2"},
      {"MATCH (a:Topic), (b:Topic) WHERE a.grp = $g AND b.grp = $g RETURN count(*)",
       "SELECT count(*) FROM node a, node b WHERE a.topic = 1 AND b.topic = 1 AND a.grp = $g "
       "AND b.grp = $g"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WHERE b.uuid = $u2 RETURN count(*)",
       "SELECT count(*) FROM edge WHERE src = " U_ID " AND dst = (SELECT id FROM node "
       "WHERE uuid = $u2)"},
      {"MATCH (a)-[r:KNOWS]->(b) WHERE a.uuid = $u OR b.uuid = $u RETURN r.uuid",
       "SELECT uuid FROM edge WHERE type = 'KNOWS' AND (src = " U_ID " OR dst = " U_ID ")"},
      {"MATCH (b)<-[r:LIKES]-(a:Topic) RETURN b.uuid, count(*) AS c",
       "SELECT b.uuid, count(*) FROM edge e JOIN node a ON a.id = e.src JOIN node b ON "
       "b.id = e.dst WHERE e.type = 'LIKES' AND a.topic = 1 GROUP BY b.id"},
      {"MATCH (a:Entity)-[r]->(b) WHERE a.grp = $g RETURN a.uuid, count(r) AS c, "
       "sum(r.weight) AS s, max(b.score) AS m",
       "SELECT a.uuid, count(*), coalesce(sum(e.weight), 0), max(b.score) FROM edge e "
       "JOIN node a ON a.id = e.src JOIN node b ON b.id = e.dst WHERE a.grp = $g GROUP BY a.id"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WITH b ORDER BY b.score DESC, b.uuid LIMIT 3 "
       "MATCH (b)-[s]->(c) RETURN b.uuid, count(*) AS c",
       "SELECT t.uuid, count(*) FROM (SELECT b.id, b.uuid FROM edge e JOIN node b ON "
       "b.id = e.dst WHERE e.src = " U_ID " ORDER BY b.score DESC NULLS FIRST, b.uuid LIMIT 3) "
       "t JOIN edge s ON s.src = t.id GROUP BY t.uuid"},
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[r:OWNS]->(b:Topic) "
       "WITH a, count(b) AS c WHERE c = 0 RETURN a.uuid",
       "SELECT a.uuid FROM node a WHERE a.grp = $g AND NOT EXISTS (SELECT 1 FROM edge e "
       "JOIN node b ON b.id = e.dst WHERE e.src = a.id AND e.type = 'OWNS' AND b.topic = 1)"},
      {"MATCH (a:Entity {uuid: $u}) OPTIONAL MATCH (a)-[r]->(b) RETURN count(*) AS n, "
       "count(r) AS c",
       "SELECT max(count(e.id), 1), count(e.id) FROM node a LEFT JOIN edge e ON e.src = a.id "
       "WHERE a.uuid = $u"},
      {"UNWIND [$u, $u2] AS id MATCH (a {uuid: id})-[r]->(b) RETURN id, count(*) AS c",
       "WITH xs(x) AS (VALUES ($u), ($u2)) SELECT x, count(*) FROM xs JOIN node a ON "
       "a.uuid = x JOIN edge e ON e.src = a.id GROUP BY x"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WITH collect(b.uuid) AS l UNWIND l AS x "
       "RETURN x, count(*) AS c",
       "SELECT b.uuid, count(*) FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " GROUP BY b.id"},
      {"MATCH (n:Entity) WITH n.grp AS g, max(n.score) AS m MATCH (x:Entity) WHERE x.grp = g "
       "AND x.score = m RETURN g, x.uuid",
       "SELECT x.grp, x.uuid FROM node x JOIN (SELECT grp, max(score) AS m FROM node "
       "GROUP BY grp) t ON t.grp = x.grp AND x.score = t.m"},
      // ---- filters of comparisons with literals and parameters across kinds (the in-place
      // scan runs these without the evaluator) ----
      {"MATCH (n:Entity) WHERE n.mix > 5 RETURN n.uuid",
       "SELECT uuid FROM node WHERE typeof(mix) IN ('integer', 'real') AND mix > 5"},
      {"MATCH (n:Entity) WHERE n.mix <> 5 RETURN n.uuid",
       "SELECT uuid FROM node WHERE mix IS NOT NULL AND (typeof(mix) = 'text' OR mix <> 5)"},
      {"MATCH (n:Entity) WHERE n.mix = 'm2' OR n.mix = 2.5 RETURN n.uuid",
       "SELECT uuid FROM node WHERE mix = 'm2' OR mix = 2.5"},
      {"MATCH (n:Entity) WHERE n.mix <> $m RETURN count(*)",
       "SELECT count(*) FROM node WHERE mix IS NOT NULL AND (typeof(mix) <> 'text' OR mix <> $m)"},
      {"MATCH (n:Entity) WHERE n.mix >= 'm' RETURN n.uuid",
       "SELECT uuid FROM node WHERE typeof(mix) = 'text' AND mix >= 'm'"},
      {"MATCH (n:Entity) WHERE n.score = 5.0 OR n.w = 5 RETURN n.uuid",
       "SELECT uuid FROM node WHERE score = 5.0 OR w = 5"},
      {"MATCH (n:Entity) WHERE 10 < n.score AND n.score <= 30.5 RETURN n.uuid",
       "SELECT uuid FROM node WHERE 10 < score AND score <= 30.5"},
      {"MATCH (n:Entity) WHERE n.score <> 5 RETURN count(*)",
       "SELECT count(*) FROM node WHERE score <> 5"},
      {"MATCH (n:Entity) WHERE NOT n.score = $lo RETURN count(*)",
       "SELECT count(*) FROM node WHERE NOT score = $lo"},
      {"MATCH (n:Entity) WHERE n.tag = null RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.score > null OR n.grp = $g RETURN count(*)",
       "SELECT count(*) FROM node WHERE grp = $g"},
      {"MATCH (n:Entity) WHERE n.name = 5 RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.name <> 5 RETURN count(*)", "SELECT count(*) FROM node"},
      {"MATCH (n:Entity) WHERE n.name > $lo RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.name = $lo OR n.name = $s RETURN n.uuid",
       "SELECT uuid FROM node WHERE name = $s"},
      {"MATCH (n:Entity) WHERE n.name STARTS WITH '' RETURN count(*)", "SELECT count(*) FROM node"},
      {"MATCH (n:Entity) WHERE n.name = '' RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.group_id < 'g' RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.group_id IN [1, $gid] RETURN n.uuid",
       "SELECT uuid FROM node WHERE gid = $gid"},
      {"MATCH (n:Entity) WHERE n.created_at >= $f + 1000 RETURN count(*)",
       "SELECT count(*) FROM node WHERE created >= $f + 1000"},
      {"MATCH (n:Entity) WHERE n.created_at = 1030.0 RETURN n.uuid",
       "SELECT uuid FROM node WHERE created = 1030"},
      {"MATCH (n:Entity) WHERE n.created_at > 'x' RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.tag = '' RETURN n.uuid", "SELECT uuid FROM node WHERE tag = ''"},
      {"MATCH (n:Entity) WHERE n.tag ENDS WITH '' AND n.tag CONTAINS '' RETURN count(*)",
       "SELECT count(*) FROM node WHERE tag IS NOT NULL"},
      {"MATCH (n:Entity) WHERE n.score IN $list RETURN n.uuid",
       "SELECT uuid FROM node WHERE score IN (SELECT value FROM json_each($listj))"},
      {"MATCH (n:Entity) WHERE n.uuid IN [$u, $u, $u2] RETURN n.uuid",
       "SELECT uuid FROM node WHERE uuid IN ($u, $u2)"},
      {"MATCH (n:Entity) WHERE n.uuid = $u OR n.grp = $g RETURN n.uuid",
       "SELECT uuid FROM node WHERE uuid = $u OR grp = $g"},
      {"MATCH (n:Entity {uuid: $u}) WHERE n.score > $lo RETURN n.uuid",
       "SELECT uuid FROM node WHERE uuid = $u AND score > $lo"},
      {"MATCH (n:Entity) WHERE n.name + n.tag = $s + 'red' RETURN n.uuid",
       "SELECT uuid FROM node WHERE name || tag = $s || 'red'"},
      {"MATCH (n:Entity) RETURN n.uuid, n.name + n.grp AS t", "SELECT uuid, name || grp FROM node"},
      // ---- edges by uuid in both directions, bound ends, several MATCH clauses ----
      {"MATCH (a)-[r {uuid: $e}]-(b) RETURN a.uuid, b.uuid",
       "SELECT a.uuid, b.uuid FROM edge e JOIN node a ON a.id = e.src JOIN node b ON "
       "b.id = e.dst WHERE e.uuid = $e UNION ALL SELECT b.uuid, a.uuid FROM edge e JOIN node a "
       "ON a.id = e.src JOIN node b ON b.id = e.dst WHERE e.uuid = $e AND e.src <> e.dst"},
      {"MATCH ()<-[r {uuid: $e}]-(b) RETURN b.uuid",
       "SELECT b.uuid FROM edge e JOIN node b ON b.id = e.src WHERE e.uuid = $e"},
      {"MATCH (a {uuid: $u}), (b {uuid: $u2}) OPTIONAL MATCH (a)-[r]->(b) RETURN count(r) AS c",
       "SELECT count(*) FROM edge WHERE src = " U_ID " AND dst = (SELECT id FROM node WHERE "
       "uuid = $u2)"},
      {"MATCH (a {uuid: $u}) MATCH (a)-[r]->(b) MATCH (b)-[s]->(c) RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst WHERE e1.src = " U_ID},
      {"MATCH (a {uuid: $u})-[r]->(b) MATCH (b)-[s]->(c) WHERE c.grp = $g RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst JOIN node c ON c.id = "
       "e2.dst WHERE e1.src = " U_ID " AND c.grp = $g"},
      {"MATCH (a {uuid: $u})-[r]->(b) WHERE a <> b RETURN count(*)",
       "SELECT count(*) FROM edge WHERE src = " U_ID " AND dst <> src"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) RETURN b.uuid ORDER BY b.uuid LIMIT 0",
       "SELECT 1 WHERE 0"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) RETURN DISTINCT b.grp AS g ORDER BY g DESC "
       "LIMIT $k",
       "SELECT DISTINCT b.grp FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID
       " ORDER BY b.grp DESC LIMIT $k",
       true},
      {"MATCH (a:Entity)-[r:LIKES]->(b) WITH b, count(*) AS c ORDER BY c DESC, b.uuid LIMIT $k "
       "RETURN b.uuid, c",
       "SELECT b.uuid, count(*) AS c FROM edge e JOIN node b ON b.id = e.dst WHERE "
       "e.type = 'LIKES' GROUP BY b.id ORDER BY c DESC, b.uuid LIMIT $k",
       true},
      {"MATCH (a:Entity) WITH a.grp AS g, sum(a.score) AS s ORDER BY s DESC, g LIMIT 2 "
       "RETURN g, s",
       "SELECT grp, coalesce(sum(score), 0) AS s FROM node GROUP BY grp ORDER BY s DESC, grp "
       "LIMIT 2",
       true},
      {"MATCH (a:Entity {uuid: $u}), (b:Entity {uuid: $u2}) MATCH (a)-[*1..3]->(b) "
       "RETURN count(*)",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // Counts the paths that end at $u2. When both names fell on the same node these are the
         // closed walks of one to three steps; the empty path is not among them, as the lower
         // bound is 1.
         int64_t n = 0;
         for (int e : walk_ends(g, d.u, Dir::Out, {}, 1, 3)) n += e == d.u2 ? 1 : 0;
         return one(n);
       }},
      {"MATCH (a:Entity {uuid: $u})-[r*1..2]->(b) RETURN size(r) AS k, count(*) AS c", "", false,
       false,
       [](const GGraph& g, const Draw& d) {
         // size(r) of the bound relationship list is the path length, so each exact length is
         // walked on its own. A length that no path has is left out, because Cypher makes no group
         // for it.
         Table t;
         for (int k = 1; k <= 2; ++k) {
           const auto n = static_cast<int64_t>(walk_ends(g, d.u, Dir::Out, {}, k, k).size());
           if (n) t.push_back({fmt::format("i:{}", k), fmt::format("i:{}", n)});
         }
         return t;
       }},
      {"MATCH (a:Entity {uuid: $u})-[*2]-(b) RETURN count(*)", "", false, false,
       count_walk(Dir::Both, {}, 2, 2)},
      {"MATCH (a:Entity {uuid: $u})-[:KNOWS*..2]->(b:Topic) RETURN count(*)", "", false, false,
       [](const GGraph& g, const Draw& d) {
         // A range without a lower bound starts at 1. The label applies to the end node alone, so
         // the walk runs over every KNOWS edge first and the test on topic comes afterwards; a
         // path may pass through a node without the label.
         int64_t n = 0;
         for (int e : walk_ends(g, d.u, Dir::Out, {0}, 1, 2)) {
           n += g.nodes[static_cast<size_t>(e)].topic ? 1 : 0;
         }
         return one(n);
       }},
      {"MATCH (a:Entity {uuid: $u}) OPTIONAL MATCH (a)-[*1..2]->(b:Topic) RETURN count(b) AS c", "",
       false, false,
       [](const GGraph& g, const Draw& d) {
         // count(b) skips the null row that OPTIONAL MATCH supplies when nothing matches, so the
         // answer is a single row in either case, holding 0 when no path of one or two steps ends
         // at a Topic.
         int64_t n = 0;
         for (int e : walk_ends(g, d.u, Dir::Out, {}, 1, 2)) {
           n += g.nodes[static_cast<size_t>(e)].topic ? 1 : 0;
         }
         return one(n);
       }},
      {"MATCH (n:Entity) RETURN DISTINCT n.tag, n.grp", "SELECT DISTINCT tag, grp FROM node"},
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[:LIKES]->(b) WITH a, b "
       "WHERE b IS NULL RETURN a.uuid",
       "SELECT a.uuid FROM node a WHERE a.grp = $g AND NOT EXISTS (SELECT 1 FROM edge e "
       "WHERE e.src = a.id AND e.type = 'LIKES')"},
      {"UNWIND [$u, $u2, $u, 'ffffffff-ffff-4fff-8fff-ffffffffffff'] AS id "
       "MATCH (n:Entity {uuid: id}) RETURN n.uuid",
       "WITH xs(x) AS (VALUES ($u), ($u2), ($u)) SELECT uuid FROM xs JOIN node ON uuid = x"},
      {"MATCH p = (a:Entity {uuid: $u})-[:LIKES*1..2]-(b) RETURN size(nodes(p)) AS n, "
       "count(*) AS c",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // A path of k relationships has k + 1 nodes, counting repeated ones, so lengths 1 and 2
         // show as 2 and 3. A self-loop is a path of length 1 and also lists its node twice.
         Table t;
         for (int k = 1; k <= 2; ++k) {
           const auto n = static_cast<int64_t>(walk_ends(g, d.u, Dir::Both, {1}, k, k).size());
           if (n) t.push_back({fmt::format("i:{}", k + 1), fmt::format("i:{}", n)});
         }
         return t;
       }},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WHERE startNode(r) = a AND endNode(r) = b "
       "RETURN count(*)",
       "SELECT count(*) FROM edge WHERE src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})<-[r]-(b) RETURN endNode(r).uuid AS e, startNode(r).uuid AS s",
       "SELECT $u, b.uuid FROM edge e JOIN node b ON b.id = e.src WHERE e.dst = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) RETURN b.uuid, [x IN [b.score, b.w] WHERE x IS NOT "
       "NULL][0] AS f, coalesce(r.weight, 0) + 1 AS k",
       "SELECT b.uuid, coalesce(b.score, b.w), coalesce(e.weight, 0) + 1 FROM edge e JOIN node b "
       "ON b.id = e.dst WHERE e.src = " U_ID},
      // ---- arithmetic that fails or leaves the integers ----
      {"MATCH (n:Entity {uuid: $u}) RETURN n.grp * 4611686018427387904 * 2 AS x", "", false, false,
       [](const GGraph& g, const Draw& d) -> Table {
         // The factor is 2 to the power 62. With grp 1 the first product fits and doubling it
         // gives 2 to the power 63, one past the largest 64-bit integer; with grp 2 to 7 the first
         // product overflows already. Just grp 0 has an answer, which is 0.
         if (g.nodes[static_cast<size_t>(d.u)].grp == 0) return one(0);
         // Has to match the engine's message word for word; the leading "error: " is what ours
         // puts in front of any failure.
         return {{"error: arithmetic error: integer overflow"}};
       }},
      {"MATCH (n:Entity {uuid: $u}) RETURN n.w / 0.0 AS x, n.grp / 2.0 AS y", "", false, false,
       [](const GGraph& g, const Draw& d) -> Table {
         // A float division by zero is no error: it gives an infinity with the sign of w, or a NaN
         // when w is 0. The same division in C++ produces the expected cell, so no infinity or NaN
         // has to be spelled out. A null w stays null, and grp / 2.0 is a float even when it comes
         // out whole.
         const auto& n = g.nodes[static_cast<size_t>(d.u)];
         const std::string y = fmt::format("f:{}", static_cast<double>(n.grp) / 2.0);
         if (!n.w) return {{"null", y}};
         return {{fmt::format("f:{}", *n.w / 0.0), y}};
       }},
      // ---- WITH pipelines: filters on projected names, aggregation then MATCH again,
      // DISTINCT, ORDER BY and LIMIT inside, variables carried and dropped ----
      {"MATCH (n:Entity) WITH n.grp AS g, n.score AS s WHERE s > $lo RETURN g, count(*) AS c, "
       "min(s) AS m",
       "SELECT grp, count(*), min(score) FROM node WHERE score > $lo GROUP BY grp"},
      {"MATCH (n:Entity) WITH n.grp AS g, count(*) AS c MATCH (m:Entity) WHERE m.grp = g AND "
       "m.score > $lo RETURN g, c, count(m) AS k",
       "SELECT m.grp, (SELECT count(*) FROM node x WHERE x.grp = m.grp), count(*) FROM node m "
       "WHERE m.score > $lo GROUP BY m.grp"},
      {"MATCH (n:Entity) WITH DISTINCT n.tag AS t, n.grp AS g RETURN t, count(*) AS c",
       "SELECT tag, count(*) FROM (SELECT DISTINCT tag, grp FROM node) GROUP BY tag"},
      {"MATCH (n:Entity) WITH n ORDER BY n.score DESC, n.uuid LIMIT $k MATCH (n)-[r]->(m) "
       "RETURN n.uuid, count(r) AS c",
       "SELECT t.uuid, count(*) FROM (SELECT id, uuid FROM node ORDER BY score DESC NULLS FIRST, "
       "uuid LIMIT $k) t JOIN edge e ON e.src = t.id GROUP BY t.id"},
      {"MATCH (n:Entity) WITH n.grp AS g, collect(n.uuid) AS l WITH g, l WHERE size(l) > $c "
       "RETURN g, size(l) AS k",
       "SELECT grp, count(*) FROM node GROUP BY grp HAVING count(*) > $c"},
      {"MATCH (n:Entity) WITH n, n.score AS s WITH n, s WHERE s IS NOT NULL RETURN n.uuid, s "
       "ORDER BY s DESC, n.uuid LIMIT $k",
       "SELECT uuid, score FROM node WHERE score IS NOT NULL ORDER BY score DESC, uuid LIMIT $k",
       true},
      {"MATCH (x:Entity {uuid: $u}) WITH x.grp AS g OPTIONAL MATCH (x:Topic) WHERE x.grp = g AND "
       "x.score > $hi RETURN g, x.uuid",
       "SELECT a.grp, x.uuid FROM node a LEFT JOIN node x ON x.topic = 1 AND x.grp = a.grp AND "
       "x.score > $hi WHERE a.uuid = $u"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WITH b.uuid AS id, r.weight AS wt OPTIONAL MATCH "
       "(b:Topic {uuid: id})-[r:OWNS]->(c) RETURN id, wt, b.uuid, r.weight",
       "SELECT b.uuid, e.weight, t.uuid, o.weight FROM edge e JOIN node b ON b.id = e.dst "
       "LEFT JOIN (node t JOIN edge o ON o.src = t.id AND o.type = 'OWNS') ON t.id = e.dst AND "
       "t.topic = 1 WHERE e.src = " U_ID},
      {"MATCH (n:Entity) WHERE n.grp = $g WITH n.tag AS t, n ORDER BY n.uuid LIMIT $k "
       "RETURN t, count(*) AS c",
       "SELECT tag, count(*) FROM (SELECT tag FROM node WHERE grp = $g ORDER BY uuid LIMIT $k) "
       "GROUP BY tag"},
      {"MATCH (n:Entity) WITH n.grp AS g, max(n.score) AS m WHERE m IS NOT NULL WITH g, m "
       "ORDER BY m DESC, g LIMIT 3 MATCH (x:Entity {grp: g}) WHERE x.score = m "
       "RETURN g, m, count(*) AS c",
       "SELECT t.grp, t.m, count(*) FROM (SELECT grp, max(score) AS m FROM node GROUP BY grp "
       "HAVING m IS NOT NULL ORDER BY m DESC, grp LIMIT 3) t JOIN node x ON x.grp = t.grp AND "
       "x.score = t.m GROUP BY t.grp"},
      {"MATCH (n:Entity) WITH n LIMIT 0 RETURN count(*) AS c, sum(n.score) AS s, max(n.tag) AS m",
       "SELECT 0, 0, NULL"},
      {"MATCH (n:Entity) WITH n ORDER BY n.uuid LIMIT 100000 RETURN count(*) AS c",
       "SELECT count(*) FROM node"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WITH a, count(r) AS c MATCH (a)<-[s]-(d) "
       "RETURN c, count(s) AS k",
       "SELECT c, k FROM (SELECT count(*) AS c FROM edge WHERE src = " U_ID
       "), (SELECT count(*) AS k FROM edge WHERE dst = " U_ID ") WHERE c > 0 AND k > 0"},
      {"MATCH (n:Entity) WITH n.grp AS g, n.uuid AS id WHERE g = $g MATCH (m:Entity {uuid: id})"
       "-[r]->() RETURN id, count(r) AS c",
       "SELECT a.uuid, count(*) FROM node a JOIN edge e ON e.src = a.id WHERE a.grp = $g "
       "GROUP BY a.id"},
      {"MATCH (n:Entity) WITH DISTINCT n.grp % 3 AS k, n.tag AS t WHERE t IS NOT NULL "
       "RETURN k, t ORDER BY k DESC, t",
       "SELECT DISTINCT grp % 3, tag FROM node WHERE tag IS NOT NULL ORDER BY grp % 3 DESC, tag",
       true},
      // ---- lists: collect, indexing and slices, IN over lists and collected lists, UNWIND of
      // collected lists, comprehensions ----
      {"MATCH (n:Entity) WHERE n.grp = $g WITH n ORDER BY n.uuid WITH collect(n.score) AS l "
       "RETURN l[0] AS a, l[-1] AS b, size(l[1..3]) AS c, l[$k] AS d, size(l) AS e",
       "SELECT (SELECT score FROM node WHERE grp = $g AND score IS NOT NULL ORDER BY uuid LIMIT 1),"
       " (SELECT score FROM node WHERE grp = $g AND score IS NOT NULL ORDER BY uuid DESC LIMIT 1),"
       " max(0, min(2, count(score) - 1)), (SELECT score FROM node WHERE grp = $g AND score IS "
       "NOT NULL ORDER BY uuid LIMIT 1 OFFSET $k), count(score) FROM node WHERE grp = $g"},
      {"MATCH (n:Entity) WITH collect(DISTINCT n.tag) AS tags UNWIND tags AS t RETURN t",
       "SELECT DISTINCT tag FROM node WHERE tag IS NOT NULL"},
      {"MATCH (a:Entity {uuid: $u})-[]->(b) WITH collect(b.uuid) AS l MATCH (n:Entity) "
       "WHERE n.uuid IN l RETURN n.uuid",
       "SELECT uuid FROM node WHERE id IN (SELECT dst FROM edge WHERE src = " U_ID ")"},
      {"MATCH (a:Entity {uuid: $u})-[]-(b) WITH collect(DISTINCT b) AS l UNWIND l AS x "
       "MATCH (x)-[:LIKES]->(y) RETURN x.uuid, count(y) AS c",
       "SELECT x.uuid, count(*) FROM node x JOIN edge e ON e.src = x.id AND e.type = 'LIKES' "
       "WHERE x.id IN (SELECT other FROM " UNDIRECTED(U_ID) ") GROUP BY x.id"},
      {"MATCH (n:Entity) WHERE n.score IN [x IN $list WHERE x > $lo] RETURN n.uuid",
       "SELECT uuid FROM node WHERE score IN (SELECT value FROM json_each($listj) "
       "WHERE value > $lo)"},
      {"MATCH (n:Entity {uuid: $u}) RETURN size([x IN [n.score, n.w, n.tag, n.mix] WHERE x IS "
       "NOT NULL]) AS c",
       "SELECT (score IS NOT NULL) + (w IS NOT NULL) + (tag IS NOT NULL) + (mix IS NOT NULL) "
       "FROM node WHERE uuid = $u"},
      {"MATCH (n:Entity) WHERE n.score * 2 IN [x IN $list | x * 2] RETURN count(*)",
       "SELECT count(*) FROM node WHERE score IN (SELECT value FROM json_each($listj))"},
      {"MATCH (n:Entity) WHERE n.score IN [] OR n.tag IN [] RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.score IN $list[1..] AND NOT n.score IN $list[..1] "
       "RETURN n.uuid",
       "SELECT uuid FROM node WHERE score IN (SELECT value FROM json_each($listj) WHERE key >= 1) "
       "AND NOT score IN (SELECT value FROM json_each($listj) WHERE key < 1)"},
      {"MATCH (n:Entity) WHERE NOT n.tag IN ['red', 'blue', $tag] RETURN count(*)",
       "SELECT count(*) FROM node WHERE NOT tag IN ('red', 'blue', $tag)"},
      {"MATCH (n:Entity) WHERE n.grp = $g RETURN n.uuid, [n.score, n.w][$k % 2] AS a, "
       "[n.tag, n.name, n.mix][-1] AS b",
       "SELECT uuid, CASE $k % 2 WHEN 0 THEN score ELSE w END, mix FROM node WHERE grp = $g"},
      {"UNWIND [[1, 2], [3], []] AS l UNWIND l AS x RETURN sum(x) AS s, count(*) AS c",
       "SELECT 6, 3"},
      {"MATCH (n:Entity) WITH n.grp AS g, collect(n.score) AS l RETURN g, size(l) AS c, "
       "size([x IN l WHERE x > $lo]) AS k",
       "SELECT grp, count(score), count(CASE WHEN score > $lo THEN 1 END) FROM node GROUP BY grp"},
      {"MATCH (n:Entity) WITH collect(n) AS ns MATCH (m:Entity) WHERE m IN ns AND m.grp = $g "
       "RETURN count(*)",
       "SELECT count(*) FROM node WHERE grp = $g"},
      {"MATCH (n:Entity) RETURN n.uuid, n.score IN $list AS c1, n.tag STARTS WITH 'r' AS c2, "
       "n.score > n.w AS c3",
       "SELECT uuid, score IN (SELECT value FROM json_each($listj)) AS b_1, "
       "substr(tag, 1, 1) = 'r' AS b_2, score > w AS b_3 FROM node"},
      // ---- text, numbers and coalesce with nulls ----
      {"MATCH (n:Entity) WHERE n.tag IS NOT NULL RETURN n.uuid, size(split(n.tag, 'e')) AS c, "
       "split(n.tag, 'e')[0] AS f",
       "SELECT uuid, length(tag) - length(replace(tag, 'e', '')) + 1, CASE WHEN instr(tag, 'e') "
       "> 0 THEN substr(tag, 1, instr(tag, 'e') - 1) ELSE tag END FROM node WHERE tag IS NOT NULL"},
      {"MATCH (n:Entity) WHERE n.name + '-' + toString(n.grp) = $s + '-' + toString($g) "
       "RETURN n.uuid",
       "SELECT uuid FROM node WHERE name = $s AND grp = $g"},
      {"MATCH (n:Entity) WHERE n.tag STARTS WITH $tp AND n.tag ENDS WITH 'd' RETURN n.uuid",
       "SELECT uuid FROM node WHERE substr(tag, 1, length($tp)) = $tp AND substr(tag, -1) = 'd'"},
      {"MATCH (n:Entity) WHERE n.tag CONTAINS $none OR n.name STARTS WITH $none RETURN count(*)",
       "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.name STARTS WITH n.tag RETURN n.uuid",
       "SELECT uuid FROM node WHERE substr(name, 1, length(tag)) = tag"},
      {"MATCH (n:Entity) RETURN n.uuid, toFloat(n.mix) AS f, toFloat(n.tag) AS t, "
       "toString(n.created_at) AS c",
       "SELECT uuid, CASE typeof(mix) WHEN 'integer' THEN CAST(mix AS REAL) WHEN 'real' THEN mix "
       "END, NULL, CAST(created AS TEXT) FROM node"},
      {"MATCH (n:Entity) RETURN n.uuid, coalesce(n.tag, n.name) + coalesce(toString(n.score), '') "
       "AS c",
       "SELECT uuid, coalesce(tag, name) || coalesce(CAST(score AS TEXT), '') FROM node"},
      {"MATCH (n:Entity) WHERE coalesce(n.score, $none, n.w) > $f RETURN n.uuid",
       "SELECT uuid FROM node WHERE coalesce(score, w) > $f"},
      {"MATCH (n:Entity) WHERE n.score IS NOT NULL RETURN n.uuid, n.score % 3 AS a, "
       "-n.score / 4 AS b, n.score * 1.5 AS c, (n.score + 0.5) * 2 AS d",
       "SELECT uuid, score % 3, -score / 4, score * 1.5, (score + 0.5) * 2 FROM node "
       "WHERE score IS NOT NULL"},
      // ---- order on several keys, limits, distinct rows with nulls, aggregates over kinds ----
      {"MATCH (n:Entity) RETURN n.uuid ORDER BY n.tag DESC, n.score, n.w DESC, n.uuid LIMIT $k",
       "SELECT uuid FROM node ORDER BY tag DESC NULLS FIRST, score NULLS LAST, w DESC NULLS FIRST, "
       "uuid LIMIT $k",
       true},
      {"MATCH (n:Entity) RETURN n.uuid, n.score + n.grp AS s ORDER BY s DESC, n.uuid LIMIT $k",
       "SELECT uuid, score + grp AS s FROM node ORDER BY s DESC NULLS FIRST, uuid LIMIT $k", true},
      {"MATCH (n:Entity) RETURN n.tag AS t, count(*) AS c ORDER BY c, t DESC",
       "SELECT tag, count(*) AS c FROM node GROUP BY tag ORDER BY c, tag DESC NULLS FIRST", true},
      {"MATCH (n:Entity) RETURN n.uuid ORDER BY n.uuid LIMIT $k * 2 + 1",
       "SELECT uuid FROM node ORDER BY uuid LIMIT $k * 2 + 1", true},
      {"MATCH (n:Entity) RETURN DISTINCT n.score, n.tag", "SELECT DISTINCT score, tag FROM node"},
      {"MATCH (n:Entity) RETURN DISTINCT n.mix AS m",
       "SELECT mix FROM (SELECT DISTINCT typeof(mix), mix FROM node)"},
      {"MATCH (n:Entity) RETURN count(*) AS a, count(n.tag) AS b, count(DISTINCT n.tag) AS c, "
       "count(n.mix) AS d",
       "SELECT count(*), count(tag), count(DISTINCT tag), count(mix) FROM node"},
      {"MATCH (n:Entity) WHERE n.mix < 1000 RETURN sum(n.mix) AS s, avg(n.mix) AS a, "
       "min(n.mix) * 1.0 AS lo, max(n.mix) * 1.0 AS hi",
       "SELECT coalesce(sum(mix), 0), avg(mix), min(mix) * 1.0, max(mix) * 1.0 FROM node "
       "WHERE typeof(mix) IN ('integer', 'real')",
       false, true},
      {"MATCH (n:Entity) WITH n, [n.tag, n.score][n.grp % 2] AS v RETURN min(v) AS lo, "
       "max(v) AS hi",
       "SELECT min(v), max(v) FROM (SELECT CASE grp % 2 WHEN 0 THEN tag ELSE score END AS v "
       "FROM node)"},
      {"MATCH (n:Entity) WITH n, [n.name, n.score][(n.grp + n.created_at) % 2] AS v "
       "RETURN n.grp AS g, min(v) AS lo, max(v) AS hi",
       "SELECT grp, min(v), max(v) FROM (SELECT grp, CASE (grp + created) % 2 WHEN 0 THEN name "
       "ELSE score END AS v FROM node) GROUP BY grp"},
      {"MATCH (n:Entity) RETURN n.tag AS t, avg(n.w) AS a, sum(n.w) AS s, sum(n.score) AS si, "
       "avg(n.score) AS ai",
       "SELECT tag, avg(w), coalesce(sum(w), 0), coalesce(sum(score), 0), avg(score) FROM node "
       "GROUP BY tag",
       false, true},
      {"MATCH (n:Entity) WHERE n.grp = $g RETURN min(n.name) AS a, max(n.name) AS b, "
       "min(n.tag) AS c, max(n.tag) AS d, min(n.created_at) AS e",
       "SELECT min(name), max(name), min(tag), max(tag), min(created) FROM node WHERE grp = $g"},
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[:OWNS]->(b) RETURN DISTINCT "
       "b.grp AS g, b.tag AS t",
       "SELECT DISTINCT b.grp, b.tag FROM node a LEFT JOIN edge e ON e.src = a.id AND "
       "e.type = 'OWNS' LEFT JOIN node b ON b.id = e.dst WHERE a.grp = $g"},
      {"MATCH (n:Entity) WITH n ORDER BY n.created_at DESC, n.uuid LIMIT $k RETURN n.uuid "
       "ORDER BY n.uuid",
       "SELECT uuid FROM (SELECT uuid FROM node ORDER BY created DESC, uuid LIMIT $k) "
       "ORDER BY uuid",
       true},
      // ---- paths: both bounds, from zero, undirected, type lists, path functions, properties
      // of the relationships walked, relationships bound in one MATCH and read in the next ----
      {"MATCH (a:Entity {uuid: $u})-[:KNOWS|OWNS*1..2]-(b) RETURN b.uuid, count(*) AS c", "", false,
       false, count_walk_by_end(Dir::Both, {0, 2}, 1, 2)},
      {"MATCH (a:Entity {uuid: $u})-[*0..2]-(b) RETURN count(DISTINCT b)", "", false, false,
       distinct_walk_ends(Dir::Both, {}, 0, 2)},
      {"MATCH p = (a:Entity {uuid: $u})-[:OWNS*0..2]->(b) RETURN size(nodes(p)) AS n, "
       "size(relationships(p)) AS r, count(*) AS c",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // Groups by the number of relationships. The path of length zero is always present, so
         // there is always a row of 1 node, 0 relationships and count 1; a second row appears when
         // the start has an outgoing OWNS edge.
         std::map<size_t, int64_t> by;
         for (const auto& p : walk_paths(g, d.u, Dir::Out, {2}, 0, 2)) ++by[p.edges.size()];
         Table t;
         for (const auto& [k, c] : by) {
           t.push_back(
               {fmt::format("i:{}", k + 1), fmt::format("i:{}", k), fmt::format("i:{}", c)});
         }
         return t;
       }},
      {"MATCH p = (a:Entity {uuid: $u})-[*1..2]->(b) WHERE nodes(p)[-1] = b AND nodes(p)[0] = a "
       "RETURN count(*)",
       "", false, false, count_walk(Dir::Out, {}, 1, 2)},
      {"MATCH (a:Entity {uuid: $u})-[rs:KNOWS|LIKES*1..2]->(b) WHERE rs[0].weight > $c "
       "RETURN count(*)",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // The bound is read from the same draw that the engine gets, so both sides compare with
         // one number.
         const int64_t c = d.params.at("c").as_int();
         int64_t n = 0;
         for (const auto& p : walk_paths(g, d.u, Dir::Out, {0, 1}, 1, 2)) {
           // Indexing the first edge is valid because the lower bound of 1 rules out empty paths.
           // A null weight fails the test, as null > c is null and a WHERE drops it. A two-step
           // path is judged by its first edge alone, whatever the second weighs.
           const auto& w = g.edges[static_cast<size_t>(p.edges[0])].weight;
           n += w && *w > c ? 1 : 0;
         }
         return one(n);
       }},
      {"MATCH (a:Entity {uuid: $u})-[rs*1..2]-(b) RETURN b.uuid, size([r IN rs WHERE r.weight IS "
       "NULL]) AS k, count(*) AS c",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // The key has two parts, the end node and how many relationships on the path have a null
         // weight. Three paths to b with 0, 1 and 1 null weights give the rows b, 0, 1 and b, 1,
         // 2.
         std::map<std::pair<std::string, int64_t>, int64_t> by;
         for (const auto& p : walk_paths(g, d.u, Dir::Both, {}, 1, 2)) {
           int64_t nulls = 0;
           for (int e : p.edges) nulls += g.edges[static_cast<size_t>(e)].weight ? 0 : 1;
           ++by[{g.nodes[static_cast<size_t>(p.end)].uuid, nulls}];
         }
         Table t;
         for (const auto& [key, c] : by) {
           t.push_back({"s:" + key.first, fmt::format("i:{}", key.second), fmt::format("i:{}", c)});
         }
         return t;
       }},
      {"MATCH (a:Entity {uuid: $u})-[:KNOWS|OWNS*1..3 {weight: $wt}]->(b) RETURN b.uuid, "
       "count(*) AS c",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // A property map on a variable-length pattern applies to each relationship of the path.
         // Dropping whole paths after the walk gives the same result as refusing the edge during
         // it, since a path survives just when every one of its edges does.
         const int64_t wt = d.params.at("wt").as_int();
         std::map<std::string, int64_t> by;
         for (const auto& p : walk_paths(g, d.u, Dir::Out, {0, 2}, 1, 3)) {
           bool all = true;
           // Comparing an empty optional with a number is false, so a relationship with a null
           // weight never satisfies the pattern, even when $wt is 0.
           for (int e : p.edges) all = all && g.edges[static_cast<size_t>(e)].weight == wt;
           if (all) ++by[g.nodes[static_cast<size_t>(p.end)].uuid];
         }
         Table t;
         for (const auto& [u, c] : by) t.push_back({"s:" + u, fmt::format("i:{}", c)});
         return t;
       }},
      {"MATCH (a:Entity {uuid: $u})-[rs*0..2 {weight: $wt}]-(b) RETURN size(rs) AS k, "
       "count(*) AS c",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // The empty path has no relationship that could fail the weight test, so it passes and
         // the row 0, 1 is always there. Starting the flag at true is what gives this result.
         const int64_t wt = d.params.at("wt").as_int();
         std::map<size_t, int64_t> by;
         for (const auto& p : walk_paths(g, d.u, Dir::Both, {}, 0, 2)) {
           bool all = true;
           for (int e : p.edges) all = all && g.edges[static_cast<size_t>(e)].weight == wt;
           if (all) ++by[p.edges.size()];
         }
         Table t;
         for (const auto& [k, c] : by)
           t.push_back({fmt::format("i:{}", k), fmt::format("i:{}", c)});
         return t;
       }},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) MATCH (x)-[r]-(y) RETURN x.uuid, y.uuid",
       "SELECT a.uuid, b.uuid FROM edge e JOIN node a ON a.id = e.src JOIN node b ON b.id = e.dst "
       "WHERE e.src = " U_ID " UNION ALL SELECT b.uuid, a.uuid FROM edge e JOIN node a ON "
       "a.id = e.src JOIN node b ON b.id = e.dst WHERE e.src = " U_ID " AND e.src <> e.dst"},
      {"MATCH ()-[r:LIKES]->() WITH r WHERE r.weight > $hi MATCH (x)-[r]->(y) "
       "RETURN x.uuid, y.uuid, r.weight",
       "SELECT a.uuid, b.uuid, e.weight FROM edge e JOIN node a ON a.id = e.src JOIN node b ON "
       "b.id = e.dst WHERE e.type = 'LIKES' AND e.weight > $hi"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) MATCH (b)<-[s]-(a) RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.src AND e2.dst = e1.dst "
       "WHERE e1.src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r1]->(b)-[r2]->(a) RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.dst = e1.src AND "
       "e2.id <> e1.id WHERE e1.src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r1]-(b)-[r2]-(c) RETURN count(*)", "", false, false,
       count_walk(Dir::Both, {}, 2, 2)},
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[:KNOWS]->(b)-[:OWNS]->(c) "
       "RETURN a.uuid, b.uuid, c.uuid",
       "SELECT a.uuid, t.b, t.c FROM node a LEFT JOIN (SELECT e1.src AS s, b.uuid AS b, "
       "c.uuid AS c FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'OWNS' JOIN node b "
       "ON b.id = e1.dst JOIN node c ON c.id = e2.dst WHERE e1.type = 'KNOWS') t ON t.s = a.id "
       "WHERE a.grp = $g"},
      {"MATCH (a:Entity {uuid: $u}) OPTIONAL MATCH (a)-[r:LIKES]->(b) WHERE r.weight > $c "
       "RETURN a.uuid, count(b) AS k, sum(r.weight) AS s",
       "SELECT $u, count(e.id), coalesce(sum(e.weight), 0) FROM edge e WHERE e.src = " U_ID
       " AND e.type = 'LIKES' AND e.weight > $c"},
      {"MATCH (a:Entity {uuid: $u})-[:LIKES*2]-(b) RETURN count(*)", "", false, false,
       count_walk(Dir::Both, {1}, 2, 2)},
      {"MATCH (a:Entity {uuid: $u})-[r1:KNOWS]->(b) MATCH (b)-[r2:KNOWS*0..1]->(c) "
       "RETURN count(*)",
       "SELECT (SELECT count(*) FROM edge WHERE src = " U_ID
       " AND type = 'KNOWS') + (SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND "
       "e2.type = 'KNOWS' WHERE e1.src = " U_ID " AND e1.type = 'KNOWS')"},
      // ---- labels and maps as values, names a WITH dropped and a later MATCH binds again,
      // bound nodes restated, several patterns of one MATCH ----
      {"MATCH (n:Entity) RETURN n.uuid, size(labels(n)) AS k, 'Topic' IN labels(n) AS t",
       "SELECT uuid, 1 + topic, topic AS b_t FROM node"},
      {"MATCH (n:Entity) RETURN n.uuid, {s: n.score, t: n.tag}.t AS t, {s: n.score}['s'] AS s, "
       "$map.tags[1] AS m",
       "SELECT uuid, tag, score, json_extract($mtagsj, '$[1]') FROM node"},
      {"MATCH (n:Entity {uuid: $u}) WITH n.grp AS g MATCH (n:Entity) WHERE n.grp = g "
       "RETURN count(n)",
       "SELECT count(*) FROM node WHERE grp = (SELECT grp FROM node WHERE uuid = $u)"},
      {"MATCH (n:Entity {uuid: $u}) WITH n.grp AS g MATCH (n:Topic)-[r]->(m) WHERE n.grp = g "
       "RETURN count(*)",
       "SELECT count(*) FROM edge e JOIN node n ON n.id = e.src WHERE n.topic = 1 AND "
       "n.grp = (SELECT grp FROM node WHERE uuid = $u)"},
      {"MATCH (a:Entity {uuid: $u}) MATCH (a:Topic)-[r]->(b) RETURN count(*)",
       "SELECT count(*) FROM edge WHERE src = " U_ID
       " AND (SELECT topic FROM node WHERE uuid = $u) = 1"},
      {"MATCH (a:Entity {uuid: $u}), (b:Entity {uuid: $u2}) MATCH (a)-[r*1..2]-(b) "
       "RETURN count(*)",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // As the directed question with both ends bound, but each edge can be walked either way.
         // If $u and $u2 are one node, going out over one edge and back over a parallel one
         // counts, and so does a self-loop.
         int64_t n = 0;
         for (int e : walk_ends(g, d.u, Dir::Both, {}, 1, 2)) n += e == d.u2 ? 1 : 0;
         return one(n);
       }},
      {"MATCH (a:Entity {uuid: $u})-[r*1..2]->(b) RETURN count(DISTINCT r) AS c, "
       "count(DISTINCT b) AS d",
       "", false, false,
       [](const GGraph& g, const Draw& d) -> Table {
         // Here r is the list of relationships. Every path from a fixed start has its own list, so
         // the distinct lists number as many as the paths; the distinct ends can be fewer, since
         // several paths may reach one node.
         const auto ends = walk_ends(g, d.u, Dir::Out, {}, 1, 2);
         return {{fmt::format("i:{}", ends.size()),
                  fmt::format("i:{}", std::set<int>(ends.begin(), ends.end()).size())}};
       }},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b) WITH b.uuid AS x, r.weight AS y RETURN *",
       "SELECT b.uuid, e.weight FROM edge e JOIN node b ON b.id = e.dst WHERE e.src = " U_ID},
      {"MATCH (n:Entity) WHERE n.grp = $g WITH * WHERE n.score > $lo RETURN n.uuid",
       "SELECT uuid FROM node WHERE grp = $g AND score > $lo"},
      {"MATCH (a:Entity) WHERE a.grp = $g OPTIONAL MATCH (a)-[r]->(b) WHERE b.score > a.score "
       "RETURN a.uuid, count(b) AS c",
       "SELECT a.uuid, count(b.id) FROM node a LEFT JOIN (edge e JOIN node b ON b.id = e.dst) "
       "ON e.src = a.id AND b.score > a.score WHERE a.grp = $g GROUP BY a.id"},
      {"MATCH (a:Entity {uuid: $u})-[r]->(b), (b)-[s]->(c) RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.id <> e1.id "
       "WHERE e1.src = " U_ID},
      {"MATCH (a:Entity {uuid: $u})-[r1]->(b)-[r2]->(c)-[r3]->(a) RETURN count(*)",
       "SELECT count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst JOIN edge e3 ON "
       "e3.src = e2.dst AND e3.dst = e1.src WHERE e1.src = " U_ID
       " AND e1.id <> e2.id AND e2.id <> e3.id AND e1.id <> e3.id"},
      {"MATCH (n:Entity) WITH DISTINCT [n.grp % 2, n.tag] AS k RETURN count(*) AS c",
       "SELECT count(*) FROM (SELECT DISTINCT grp % 2, tag FROM node)"},
      {"MATCH (n:Entity) WITH DISTINCT {g: n.grp % 2, t: n.tag} AS k RETURN count(*) AS c",
       "SELECT count(*) FROM (SELECT DISTINCT grp % 2, tag FROM node)"},
      {"MATCH (n:Entity) WITH count(DISTINCT [n.grp % 3, n.score]) AS c, collect(DISTINCT [n.tag]) "
       "AS l RETURN c, size(l) AS d",
       "SELECT (SELECT count(*) FROM (SELECT DISTINCT grp % 3, score FROM node)), "
       "(SELECT count(*) FROM (SELECT DISTINCT tag FROM node))"},
      // ---- comparison chains, powers, times in arithmetic, lists collected in order ----
      {"MATCH (n:Entity) WHERE $lo < n.score <= $hi RETURN n.uuid",
       "SELECT uuid FROM node WHERE $lo < score AND score <= $hi"},
      {"MATCH (n:Entity) WHERE NOT n.tag STARTS WITH 'r' AND n.w >= -n.score RETURN n.uuid",
       "SELECT uuid FROM node WHERE NOT substr(tag, 1, 1) = 'r' AND w >= -score"},
      {"MATCH (n:Entity) RETURN n.uuid, n.score ^ 2 AS a, n.w ^ 2 AS b, "
       "n.created_at - $ts AS c, n.created_at + n.grp AS d",
       "SELECT uuid, score * score * 1.0, w * w, created - $ts, created + grp FROM node"},
      {"MATCH (n:Entity) WITH DISTINCT n.tag AS t ORDER BY t DESC WITH collect(t) AS l "
       "RETURN l[0] AS a, l[-1] AS b, size(l) AS c",
       "SELECT max(tag), min(tag), count(DISTINCT tag) FROM node"},
      {"MATCH (n:Entity) WITH n.score AS s ORDER BY s DESC LIMIT $k RETURN sum(s) AS t, "
       "count(s) AS c",
       "SELECT coalesce(sum(s), 0), count(s) FROM (SELECT score AS s FROM node ORDER BY score "
       "DESC NULLS FIRST LIMIT $k)"},
      {"MATCH (n:Entity) RETURN DISTINCT n.score AS s ORDER BY s DESC LIMIT $k",
       "SELECT DISTINCT score FROM node ORDER BY score DESC NULLS FIRST LIMIT $k", true},
      {"MATCH p = (a:Entity {uuid: $u})-[r]->(b)-[*1..2]->(c) RETURN size(nodes(p)) AS n, "
       "nodes(p)[0].uuid AS s, count(*) AS c",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // One fixed hop followed by one or two more makes two or three relationships in total,
         // which must all differ because they belong to one MATCH. A single walk of length 2 to 3
         // therefore answers it; the node count is the number of edges plus one, so 3 or 4.
         std::map<size_t, int64_t> by;
         for (const auto& p : walk_paths(g, d.u, Dir::Out, {}, 2, 3)) ++by[p.edges.size() + 1];
         Table t;
         for (const auto& [n, c] : by) {
           t.push_back({fmt::format("i:{}", n), "s:" + g.nodes[static_cast<size_t>(d.u)].uuid,
                        fmt::format("i:{}", c)});
         }
         return t;
       }},
      {"MATCH p = (a:Entity {uuid: $u})-[]->(b) WITH b MATCH p = (b)-[:LIKES]->(c) "
       "RETURN size(nodes(p)) AS n, count(*) AS c",
       "SELECT 2, count(*) FROM edge e1 JOIN edge e2 ON e2.src = e1.dst AND e2.type = 'LIKES' "
       "WHERE e1.src = " U_ID " HAVING count(*) > 0"},
      {"MATCH (a:Entity {uuid: $u})-[rs:KNOWS|OWNS*1..2]-(b) UNWIND rs AS r "
       "RETURN startNode(r).uuid AS s, count(*) AS c, count(DISTINCT r) AS d",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         // For each source node, the number of rows after the UNWIND and the set of distinct
         // relationships behind them. With the paths [e1] and [e1, e2] and both edges starting at
         // s, the row for s is 3 rows and 2 distinct relationships.
         std::map<std::string, std::pair<int64_t, std::set<int>>> by;
         for (const auto& p : walk_paths(g, d.u, Dir::Both, {0, 2}, 1, 2)) {
           for (int e : p.edges) {
             const GEdge& edge = g.edges[static_cast<size_t>(e)];
             // startNode gives the source as stored, whichever way the undirected walk crossed the
             // edge, so the group comes from the edge and not from the walking order.
             auto& [c, seen] = by[g.nodes[static_cast<size_t>(edge.src)].uuid];
             ++c;
             seen.insert(e);
           }
         }
         Table t;
         for (const auto& [u, cs] : by) {
           t.push_back(
               {"s:" + u, fmt::format("i:{}", cs.first), fmt::format("i:{}", cs.second.size())});
         }
         return t;
       }},
      {"MATCH p = (a:Entity {uuid: $u})-[*0..2]->(b) RETURN count(DISTINCT p) AS c, "
       "count(DISTINCT nodes(p)) AS n",
       "", false, false,
       [](const GGraph& g, const Draw& d) -> Table {
         // Distinct paths are told apart by their relationships, so their number is the number of
         // walks found. The empty path is one of them.
         const auto paths = walk_paths(g, d.u, Dir::Out, {}, 0, 2);
         // Parallel edges make paths of one node sequence.
         std::set<std::vector<int>> seqs;
         for (const auto& p : paths) {
           // Rebuilds the node sequence from the edges: the start, then each destination, which is
           // the next node because the walk goes outward. If a has nothing but two parallel edges
           // to b, and b has no outgoing edge, there are three paths and two sequences, a and a b.
           std::vector<int> seq{d.u};
           for (int e : p.edges) seq.push_back(g.edges[static_cast<size_t>(e)].dst);
           seqs.insert(seq);
         }
         return {{fmt::format("i:{}", paths.size()), fmt::format("i:{}", seqs.size())}};
       }},
      // ---- parameters of every kind: maps, nulls, empty and mixed lists, lists of maps ----
      // Comparisons of a property with parameters of other kinds: equal to nothing, unequal to
      // every value, ordered against nothing.
      {"MATCH (n:Entity) WHERE n.score = $list OR n.tag = $map OR n.score = $yes OR "
       "n.name = $mixed OR n.created_at = $times RETURN count(*)",
       "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.score < $list OR n.tag >= $map OR n.score > $yes OR "
       "n.name <= $empty OR n.created_at > $map RETURN count(*)",
       "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.tag <> $list AND n.score <> $yes AND n.name <> $map "
       "RETURN count(*)",
       "SELECT count(*) FROM node WHERE tag IS NOT NULL AND score IS NOT NULL"},
      {"MATCH (n:Entity) WHERE n.score <> $none OR n.tag > $none RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.created_at IN $times OR n.created_at = $none RETURN n.uuid",
       "SELECT uuid FROM node WHERE created IN ($ts, $t)"},
      {"MATCH p = (a:Entity {uuid: $u})-[*1..2]-(b) RETURN nodes(p)[1].uuid AS m, count(*) AS c, "
       "sum(relationships(p)[-1].weight) AS s",
       "", false, false,
       [](const GGraph& g, const Draw& d) {
         std::map<std::string, std::pair<int64_t, int64_t>> by;
         for (const auto& p : walk_paths(g, d.u, Dir::Both, {}, 1, 2)) {
           const GEdge& first = g.edges[static_cast<size_t>(p.edges[0])];
           // The second node of the path is the end of the first edge that is not the start. For a
           // self-loop both ends are the start and the expression gives the start again, which is
           // right.
           const int next = first.src == d.u ? first.dst : first.src;
           auto& [c, s] = by[g.nodes[static_cast<size_t>(next)].uuid];
           ++c;
           // Adds the weight of the last relationship, with a null counted as 0 because sum skips
           // nulls. A group whose weights are all null ends at 0, which agrees with the engine's
           // empty sum.
           s += g.edges[static_cast<size_t>(p.edges.back())].weight.value_or(0);
         }
         Table t;
         for (const auto& [u, cs] : by) {
           t.push_back({"s:" + u, fmt::format("i:{}", cs.first), fmt::format("i:{}", cs.second)});
         }
         return t;
       }},
      {"MATCH (n:Entity) WHERE n.grp = $map.g AND n.score > $map.lo RETURN n.uuid",
       "SELECT uuid FROM node WHERE grp = $mg AND score > $mlo"},
      {"MATCH (n:Entity {grp: $map.g}) WHERE n.tag IN $map.tags RETURN count(*)",
       "SELECT count(*) FROM node WHERE grp = $mg AND tag IN (SELECT value FROM "
       "json_each($mtagsj))"},
      {"MATCH (n:Entity) WHERE n.score = $none OR n.tag = $none RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity {name: $none}) RETURN count(*)", "SELECT 0"},
      {"MATCH (n:Entity) WHERE n.score IN $mixed OR n.name IN $mixed OR n.w IN $mixed "
       "RETURN n.uuid",
       "SELECT uuid FROM node WHERE score IN (SELECT value FROM json_each($mixedj)) OR name IN "
       "(SELECT value FROM json_each($mixedj)) OR w IN (SELECT value FROM json_each($mixedj))"},
      {"MATCH (n:Entity) WHERE n.score IN $empty OR NOT n.name IN $empty RETURN count(*)",
       "SELECT count(*) FROM node"},
      {"UNWIND $maps AS m MATCH (n:Entity {uuid: m.u}) RETURN m.k, n.score",
       "WITH xs(u, k) AS (SELECT json_extract(value, '$.u'), json_extract(value, '$.k') FROM "
       "json_each($mapsj)) SELECT k, score FROM xs JOIN node ON uuid = u"},
      {"MATCH (n:Entity) WHERE n.uuid IN [m IN $maps | m.u] RETURN n.uuid",
       "SELECT uuid FROM node WHERE uuid IN (SELECT json_extract(value, '$.u') FROM "
       "json_each($mapsj))"},
      {"MATCH (n:Entity) WHERE n.grp IN [$map.g, $none] RETURN n.uuid",
       "SELECT uuid FROM node WHERE grp IN ($mg, NULL)"},
      {"MATCH (n:Entity) RETURN n.uuid, coalesce($none, n.tag, $map.g) AS c",
       "SELECT uuid, coalesce(tag, $mg) FROM node"},
      {"MATCH (n:Entity) WHERE n.score > $map.nothing RETURN count(*)", "SELECT 0"},
      {"MATCH (a:Entity {uuid: $map.u})-[r]->(b) WHERE r.weight IN $mixed OR r.weight = $map.lo "
       "RETURN count(*)",
       "SELECT count(*) FROM edge WHERE src = (SELECT id FROM node WHERE uuid = $u2) AND "
       "(weight IN (SELECT value FROM json_each($mixedj)) OR weight = $mlo)"},
  };
  return q;
}

// ---- one seed ----

class ReadDifferential : public ::testing::TestWithParam<uint64_t> {
 protected:
  // Runs before the one test of each seed: generate the graph, open an engine in the seed's own
  // directory, then load both sides. load_sql comes last, but the two loads do not depend on each
  // other, as each reads graph_ alone.
  void SetUp() override {
    graph_ = generate(GetParam());
    ::testing::internal::CaptureStderr();
    // Opened between the capture of stderr and its release, so that whatever is printed on opening
    // stays out of the test log. The capture has to end before the ASSERT below, which would
    // otherwise return with it still active.
    auto e = Engine::open(dir_.path());
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(e) << e.error().display();
    engine_ = *e;
    load_engine();
    load_sql();
  }

  // Runs a write that has to succeed. The ASSERT ends this helper and not its caller, so after a
  // failed write the loading goes on and the questions that follow will differ too; the first
  // failure in the log is the one to read.
  void run_ok(const std::string& script, const ValueMap& params) {
    auto r = engine_->execute(script, params);
    ASSERT_TRUE(r) << script << ": " << r.error().display();
  }

  void load_engine() {
    // Nodes in four shapes: with or without the second label, with or without the score and
    // w keys (a null value is still written as a key).
    for (int shape = 0; shape < 4; ++shape) {
      // The two bits of shape are read separately: 0 is neither, 1 the second label, 2 the two
      // keys, 3 both. Each node belongs to exactly one shape, so the four passes write each node
      // once.
      const bool topic = shape & 1;
      const bool keys = shape & 2;
      ValueList rows;
      for (const auto& n : graph_.nodes) {
        if (n.topic != topic || n.has_score_key != keys) continue;
        ValueMap r;
        r["uuid"] = Value(n.uuid);
        r["name"] = Value(n.name);
        r["gid"] = Value(fmt::format("g{}", n.grp));
        r["grp"] = Value(n.grp);
        // A null goes in as an empty Value under the same name, so the CREATE statement can list
        // its properties without looking at single rows.
        r["score"] = n.score ? Value(*n.score) : Value();
        r["w"] = n.w ? Value(*n.w) : Value();
        r["tag"] = n.tag ? Value(*n.tag) : Value();
        r["mix"] = n.mix;
        // Must be a Timestamp and not an integer: the questions compare created_at with parameters
        // of both kinds, and the conversion between them is part of what they check.
        r["created"] = Value(types::Timestamp{n.created});
        rows.emplace_back(std::move(r));
      }
      // A small graph can lack a shape, and then there is no statement to run for it.
      if (rows.empty()) continue;
      ValueMap p;
      p["rows"] = Value(std::move(rows));
      // The doubled braces are literal ones for fmt. The two placeholders add the score and w keys
      // and the second label: shape 3 writes both keys and ends in SET n:Topic, and shape 0 does
      // neither.
      run_ok(fmt::format("UNWIND $rows AS r CREATE (n:Entity {{uuid: r.uuid, name: r.name, "
                         "group_id: r.gid, grp: r.grp, {}tag: r.tag, mix: r.mix, "
                         "created_at: r.created}}){}",
                         keys ? "score: r.score, w: r.w, " : "", topic ? " SET n:Topic" : ""),
             p);
    }
    // Edges follow once every node is stored, because their statement finds its two ends with
    // MATCH and creates nothing for an end that is not there.
    create_edges(0);
  }

  // Writes the generated edges from the `from`th on.
  void create_edges(size_t from) {
    // One statement per type, as the type is part of the statement's text and is not taken from a
    // row. The edges keep their index order within a type but not overall, which no question may
    // rely on.
    for (int t = 0; t < 3; ++t) {
      ValueList rows;
      for (size_t j = from; j < graph_.edges.size(); ++j) {
        const auto& e = graph_.edges[j];
        if (e.type != t) continue;
        ValueMap r;
        r["uuid"] = Value(e.uuid);
        r["s"] = Value(graph_.nodes[static_cast<size_t>(e.src)].uuid);
        r["d"] = Value(graph_.nodes[static_cast<size_t>(e.dst)].uuid);
        r["gid"] = Value(fmt::format("g{}", e.grp));
        // The weight key is passed for every row, null or not, so that one statement fits every
        // edge of the type.
        r["weight"] = e.weight ? Value(*e.weight) : Value();
        rows.emplace_back(std::move(r));
      }
      if (rows.empty()) continue;
      ValueMap p;
      p["rows"] = Value(std::move(rows));
      // The edges from this index on must be alive with live ends. add_edges guarantees that for
      // what it appends, and the first call starts at 0 before anything has been deleted.
      run_ok(fmt::format("UNWIND $rows AS r MATCH (a:Entity {{uuid: r.s}}) "
                         "MATCH (b:Entity {{uuid: r.d}}) CREATE (a)-[:{} {{uuid: r.uuid, "
                         "group_id: r.gid, weight: r.weight}}]->(b)",
                         kTypes[t]),
             p);
    }
  }

  void load_sql() {
    // These base tables hold the whole graph; questions go through the views. mix is declared
    // without a type so that SQLite keeps each value in the kind it was given, while w is REAL, so
    // a whole number in it still comes back as a float. The order of the columns is the one that
    // the two inserts follow.
    sql_.exec(
        "CREATE TABLE node_all (id INTEGER PRIMARY KEY, uuid TEXT, name TEXT, grp INTEGER, "
        "gid TEXT, score INTEGER, w REAL, tag TEXT, mix, created INTEGER, topic INTEGER);"
        "CREATE TABLE edge_all (id INTEGER PRIMARY KEY, uuid TEXT, src INTEGER, dst INTEGER, "
        "type TEXT, weight INTEGER, grp INTEGER);");
    // Creates the views node and edge with no restriction, so that they exist for the first round.
    // They can come before the rows because a view is evaluated each time it is read.
    see({});
    // Turns an optional into a value or null, whatever its type; insert then binds it by kind.
    auto opt = [](const auto& o) { return o ? Value(*o) : Value(); };
    for (size_t i = 0; i < graph_.nodes.size(); ++i) {
      const auto& n = graph_.nodes[i];
      // The index is written as id, which lets the edge rows use src and dst unchanged in joins. A
      // node without the score keys gets the same NULL as one with a null score.
      sql_.insert("node_all",
                  {Value(static_cast<int64_t>(i)), Value(n.uuid), Value(n.name), Value(n.grp),
                   Value(fmt::format("g{}", n.grp)), opt(n.score), opt(n.w), opt(n.tag), n.mix,
                   Value(n.created), Value(int64_t{n.topic ? 1 : 0})});
    }
    insert_edges(0);
  }

  void insert_edges(size_t from) {
    auto opt = [](const auto& o) { return o ? Value(*o) : Value(); };
    for (size_t j = from; j < graph_.edges.size(); ++j) {
      const auto& e = graph_.edges[j];
      // The id is the index in graph_.edges, so later calls continue the numbering, and mutate can
      // delete an edge by its position. The type goes in as its name, which is what the SQL twins
      // compare with.
      sql_.insert("edge_all", {Value(static_cast<int64_t>(j)), Value(e.uuid), Value(int64_t{e.src}),
                               Value(int64_t{e.dst}), Value(std::string(kTypes[e.type])),
                               opt(e.weight), Value(e.grp)});
    }
  }

  // What the reader of the coming round sees, on both sides: SQLite reads the node and edge
  // tables through views that keep the records of the groups in `scope` (all when empty), and
  // an edge only with both its ends.
  void see(std::set<int64_t> scope) {
    // Scope {1, 4} becomes the text 1, 4 and the condition grp IN (1, 4). The empty set gets the
    // condition 1, which is true for each row; an empty IN list would have hidden everything
    // instead.
    std::string in;
    for (int64_t g : scope) in += fmt::format("{}{}", in.empty() ? "" : ", ", g);
    const std::string in_scope = scope.empty() ? "1" : "grp IN (" + in + ")";
    // The edge view reads the node view, so an edge disappears along with either end, just as in
    // visible_edge. Both are dropped and made again on each call because the condition is part of
    // their text. The edge view leaves grp out, so a question has to filter edges by other
    // columns.
    sql_.exec(
        "DROP VIEW IF EXISTS edge; DROP VIEW IF EXISTS node;"
        "CREATE TEMP VIEW node AS SELECT * FROM node_all WHERE " +
        in_scope +
        ";"
        "CREATE TEMP VIEW edge AS SELECT id, uuid, src, dst, type, weight FROM edge_all "
        "WHERE " +
        in_scope +
        " AND src IN (SELECT id FROM node) AND dst IN "
        "(SELECT id FROM node);");
    // Set last, since the text above is built from the argument. From here on the walks, draw and
    // ours, which turns the groups into tags, all read under the same groups as the views, so a
    // scope must be changed through see and not by assigning this field.
    graph_.scope = std::move(scope);
  }

  // Changes the graph on both sides between rounds, so that later rounds read what a store holds
  // after updates and deletes (and what the engine kept of earlier reads must not show): new
  // scores, names and times for some nodes (a null score removes the key), the second label for
  // a few more, some edges deleted, a few nodes deleted with their edges, new edges.
  void mutate(uint64_t seed, std::mt19937_64& rng) {
    // Draws from the generator of the test and not from a new one, so the changes depend on the
    // seed and on the draws of the rounds before.
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    const auto nodes = static_cast<uint64_t>(graph_.nodes.size());
    ValueList sets;
    ValueList labels;
    for (size_t i = 0; i < graph_.nodes.size(); ++i) {
      GNode& n = graph_.nodes[i];
      // One node in eight changes. The draw is not made for a dead node, as the condition stops at
      // the first part.
      if (!n.alive || pick(8) != 0) continue;
      // A quarter of the changed nodes lose their score and the others get one from -20 to 80.
      // Nodes first written without the key can gain it here, so both directions of the change
      // occur.
      n.score = pick(4) == 0 ? std::nullopt : std::optional<int64_t>(pick(101) - 20);
      n.name = fmt::format("n{:02}", pick(nodes / 2));
      n.created = 1000 + pick(60);
      ValueMap r;
      r["uuid"] = Value(n.uuid);
      r["score"] = n.score ? Value(*n.score) : Value();
      r["name"] = Value(n.name);
      r["created"] = Value(types::Timestamp{n.created});
      // The row has to be in the list before the SQLite update, which reads its parameters back
      // from the last element. Using one map for both sides keeps them from drifting apart; its
      // keys uuid, score, name and created are the names in the UPDATE.
      sets.emplace_back(std::move(r));
      sql_.query(
          "UPDATE node_all SET score = $score, name = $name, created = $created WHERE uuid = "
          "$uuid",
          sets.back().as_map());
      // A third of the changed nodes without the second label get it. The labels go to the engine
      // in a statement of their own, as the SET of properties runs over every changed node.
      if (!n.topic && pick(3) == 0) {
        n.topic = true;
        labels.emplace_back(n.uuid);
        sql_.query("UPDATE node_all SET topic = 1 WHERE uuid = $u", {{"u", Value(n.uuid)}});
      }
    }
    ValueList dropped_edges;
    // Edges dropped one by one come first, while their ends are all still there. They go into a
    // list for an explicit DELETE, unlike the ones that fall with a node later.
    for (auto& e : graph_.edges) {
      if (!e.alive || pick(10) != 0) continue;
      e.alive = false;
      dropped_edges.emplace_back(e.uuid);
      sql_.query("DELETE FROM edge_all WHERE uuid = $u", {{"u", Value(e.uuid)}});
    }
    ValueList dropped_nodes;
    // Three draws, so up to three nodes: the same index drawn again finds a dead node and is
    // skipped. The hub can be among them.
    for (int k = 0; k < 3; ++k) {
      GNode& n = graph_.nodes[static_cast<size_t>(pick(nodes))];
      if (!n.alive) continue;
      n.alive = false;
      dropped_nodes.emplace_back(n.uuid);
      sql_.query("DELETE FROM node_all WHERE uuid = $u", {{"u", Value(n.uuid)}});
    }
    // Does for the graph and for SQLite what DETACH DELETE does in the engine: every live edge
    // that has lost an end goes too. These edges are kept out of dropped_edges, because the engine
    // removes them with the node.
    for (size_t j = 0; j < graph_.edges.size(); ++j) {
      GEdge& e = graph_.edges[j];
      if (!e.alive) continue;
      if (graph_.nodes[static_cast<size_t>(e.src)].alive &&
          graph_.nodes[static_cast<size_t>(e.dst)].alive) {
        continue;
      }
      e.alive = false;
      sql_.query("DELETE FROM edge_all WHERE id = $j", {{"j", Value(static_cast<int64_t>(j))}});
    }
    // Sends one collected list to the engine as $rows. An empty list is skipped, as there would be
    // nothing to write.
    auto run_list = [&](const char* script, ValueList list) {
      if (list.empty()) return;
      ValueMap p;
      p["rows"] = Value(std::move(list));
      run_ok(script, p);
    };
    // The engine's writes start here, after graph_ and SQLite have been changed. A node can be
    // updated and deleted in one call; the update then runs first, on a node that still exists.
    run_list(
        "UNWIND $rows AS r MATCH (n:Entity {uuid: r.uuid}) SET n.score = r.score, n.name = "
        "r.name, n.created_at = r.created",
        std::move(sets));
    run_list("UNWIND $rows AS id MATCH (n:Entity {uuid: id}) SET n:Topic", std::move(labels));
    run_list("UNWIND $rows AS id MATCH ()-[r {uuid: id}]->() DELETE r", std::move(dropped_edges));
    run_list("UNWIND $rows AS id MATCH (n:Entity {uuid: id}) DETACH DELETE n",
             std::move(dropped_nodes));
    // Remembered before appending, so that both writers send the new edges and nothing else.
    // Starting from 0 would write the old edges again, among them the deleted ones.
    const size_t from = graph_.edges.size();
    // 40 to 99 attempts, of which those that touch a deleted node add nothing. This has to follow
    // the deletes, so that the alive flags are final. The new uuids continue from the size of the
    // vector and so differ from those of deleted edges.
    add_edges(graph_, seed, rng, 40 + static_cast<int>(pick(60)));
    create_edges(from);
    insert_edges(from);
  }

  // The parameters of one round, drawn from the graph so that lookups hit: a node (the hub in
  // the first round), another node, an edge, score and float bounds, names, tags, times.
  Draw draw(std::mt19937_64& rng, int round) {
    auto pick = [&](uint64_t n) { return static_cast<int64_t>(rng() % n); };
    // Indexes of the nodes that the coming round may see, deleted and hidden ones left out. see
    // must have been called for the round before, or the draw would name nodes that the reader
    // cannot find.
    std::vector<int> alive;
    for (size_t i = 0; i < graph_.nodes.size(); ++i) {
      if (graph_.visible_node(static_cast<int>(i))) alive.push_back(static_cast<int>(i));
    }
    std::vector<size_t> edges;
    for (size_t j = 0; j < graph_.edges.size(); ++j) {
      if (graph_.visible_edge(j)) edges.push_back(j);
    }
    const auto nodes = static_cast<uint64_t>(alive.size());
    // Needs at least one visible node, and the pick of $e below needs at least one visible edge,
    // since a remainder by 0 is undefined.
    auto any = [&] { return alive[static_cast<size_t>(pick(nodes))]; };
    Draw d;
    // Rounds 0 and 3 start at the hub, the first reads before and after the changes, unless it has
    // been deleted. The other rounds take any visible node, and so do these when the hub is gone.
    d.u = round % 3 == 0 && graph_.visible_node(graph_.hub) ? graph_.hub : any();
    // Drawn without excluding u, so the two can coincide; questions with both ends bound must have
    // a right answer for that too.
    d.u2 = any();
    const auto& other = graph_.nodes[static_cast<size_t>(d.u2)];
    auto& p = d.params;
    p["u"] = Value(graph_.nodes[static_cast<size_t>(d.u)].uuid);
    p["u2"] = Value(other.uuid);
    p["e"] = Value(graph_.edges[edges[static_cast<size_t>(pick(edges.size()))]].uuid);
    // From -25 to 64, so it can lie below the smallest score of -20. The upper bound adds 0 to 59
    // and is never the smaller of the two; when it adds 0, the half-open range from $lo to $hi is
    // empty.
    const int64_t lo = pick(90) - 25;
    p["lo"] = Value(lo);
    p["hi"] = Value(lo + pick(60));
    // From -5.0 to 19.75 in quarters, the grid of w, so an even round can hit a stored value
    // exactly. Odd rounds add 0.125, which falls between two steps of that grid, so there the
    // bound equals no stored w.
    p["f"] = Value(static_cast<double>(pick(100) - 20) / 4.0 + (round % 2 ? 0.125 : 0.0));
    p["g"] = Value(pick(8));
    // One more than the eight groups: g8 belongs to no node, so a lookup by group can also find
    // nothing.
    p["gid"] = Value(fmt::format("g{}", pick(9)));
    p["c"] = Value(pick(30));
    // Names are taken from visible nodes, so equality finds at least one row. s and s2 are not put
    // in order, and a range from $s up to $s2 may well be empty.
    p["s"] = Value(graph_.nodes[static_cast<size_t>(any())].name);
    p["s2"] = Value(graph_.nodes[static_cast<size_t>(any())].name);
    // A letter and one digit from 0 to 4. The prefix n1 covers n10 to n19 and, in a larger graph,
    // n100 to n199.
    p["p"] = Value(fmt::format("n{}", pick(5)));
    p["tag"] = Value(std::string(kTags[pick(6)]));
    // The first 0 to 2 characters of a tag; substr stops early when the tag is shorter. With
    // length 0 the prefix is empty and matches every tag that is not null.
    p["tp"] = Value(std::string(kTags[pick(6)]).substr(0, static_cast<size_t>(pick(3))));
    // Stored texts stop at m4, so m5 matches nothing by equality and stands above each of them in
    // an ordered comparison.
    p["m"] = Value(fmt::format("m{}", pick(6)));
    // Stored times run from 1000 to 1059 and this from 995 to 1064, so the bound can lie outside
    // on either side. It is passed as an integer in t and as a Timestamp in ts2, with ts 20
    // earlier, to compare stored times with both kinds.
    const int64_t t = 995 + pick(70);
    p["t"] = Value(t);
    p["ts"] = Value(types::Timestamp{t - 20});
    p["ts2"] = Value(types::Timestamp{t});
    // From 1 to 12, so a LIMIT $k always asks for something; the limit of 0 has questions of its
    // own. As a list index it can pass the end, where the expected answer is null.
    p["k"] = Value(1 + pick(12));
    p["skip"] = Value(pick(6));
    // One list twice: as the engine's parameter and as the JSON text SQLite reads it from.
    ValueList list;
    // Built number by number beside the list, so that json_each yields the same integers in the
    // same order. The order counts, since some questions slice the list and their SQL twins filter
    // on the key column.
    std::string json = "[";
    for (int i = 0; i < 4; ++i) {
      const int64_t v = pick(100) - 20;
      list.emplace_back(v);
      json += fmt::format("{}{}", i ? "," : "", v);
    }
    p["list"] = Value(std::move(list));
    p["listj"] = Value(json + "]");
    // Parameters of the other kinds, drawn apart so that the draws above stay those of earlier
    // versions of this test: null, the empty list, a map, a list of mixed kinds with a null,
    // a list of maps; each list again as JSON for SQLite, each map entry again on its own.
    std::mt19937_64 more(GetParam() * 1000003 + static_cast<uint64_t>(round));
    // Same remainder as pick, on the second generator. A new parameter drawn from here leaves the
    // rest of the round, and the rounds after it, unchanged; one drawn with pick would shift them
    // all.
    auto pick2 = [&](uint64_t n) { return static_cast<int64_t>(more() % n); };
    auto any2 = [&] { return alive[static_cast<size_t>(pick2(nodes))]; };
    p["none"] = Value();
    p["empty"] = Value(ValueList{});
    // A Timestamp and an integer in one list; the SQL twin lists $ts and $t, which are both
    // integers there.
    p["times"] = Value(ValueList{p["ts"], p["t"]});
    p["yes"] = Value(true);
    // The two numbers of the map are kept as $mg and $mlo as well, because SQLite is given no map:
    // $map.g in Cypher is $mg in the SQL twin.
    const int64_t mg = pick2(8);
    const int64_t mlo = pick2(90) - 25;
    const std::string t1 = kTags[pick2(6)];
    const std::string t2 = kTags[pick2(6)];
    p["mg"] = Value(mg);
    p["mlo"] = Value(mlo);
    // The tags are pasted between quotes as they are, which works as long as no entry of kTags
    // needs escaping in JSON.
    p["mtagsj"] = Value(fmt::format("[\"{}\",\"{}\"]", t1, t2));
    ValueMap map;
    map["g"] = Value(mg);
    map["lo"] = Value(mlo);
    map["tags"] = Value(ValueList{Value(t1), Value(t2)});
    // The uuid of the second node, so a SQL twin of a question on $map.u has to use $u2 and not
    // $u.
    map["u"] = Value(other.uuid);
    p["map"] = Value(std::move(map));
    // One element of each kind that a property can match: an integer in the range of the scores, a
    // stored name, a null, and a float on the grid of w.
    const int64_t mi = pick2(101) - 20;
    const std::string mn = graph_.nodes[static_cast<size_t>(any2())].name;
    const double mf = static_cast<double>(pick2(101) - 20) / 4.0;
    p["mixed"] = Value(ValueList{Value(mi), Value(mn), Value(), Value(mf)});
    // Names are made of the letter n and digits, so they need no escaping. However fmt prints a
    // whole float, the comparison holds: SQLite finds 3 and 3.0 equal, as Cypher does.
    p["mixedj"] = Value(fmt::format("[{},\"{}\",null,{}]", mi, mn, mf));
    ValueList maps;
    std::string mapsj = "[";
    for (int i = 0; i < 3; ++i) {
      // The first map names $u and the other two any visible node, so a uuid can occur twice.
      // UNWIND then returns its row twice, and json_each does so as well, whereas an IN over the
      // list returns it once on both sides.
      const std::string& u = graph_.nodes[static_cast<size_t>(i == 0 ? d.u : any2())].uuid;
      const int64_t k = pick2(10);
      ValueMap m;
      m["u"] = Value(u);
      m["k"] = Value(k);
      maps.emplace_back(std::move(m));
      mapsj += fmt::format("{}{{\"u\":\"{}\",\"k\":{}}}", i ? "," : "", u, k);
    }
    p["maps"] = Value(std::move(maps));
    p["mapsj"] = Value(mapsj + "]");
    // A weight some visible edge has, so that questions of one weight find paths.
    int64_t wt = 0;
    // Up to twenty draws for an edge with a weight. Should each of them meet a null, the weight
    // stays 0, which is a valid parameter that may simply match fewer paths.
    for (int tries = 0; tries < 20; ++tries) {
      const auto& e = graph_.edges[edges[static_cast<size_t>(pick2(edges.size()))]];
      if (e.weight) {
        wt = *e.weight;
        break;
      }
    }
    p["wt"] = Value(wt);
    return d;
  }

  // The engine's answer in the form of Table. Cells follow the order of the row's bindings, which
  // the reference has to share.
  Table ours(const std::string& cypher, const ValueMap& params) {
    // The groups of the scope as access tags, built from the same text, such as g3, that was
    // written as group_id.
    std::vector<types::AclTag> tags;
    for (int64_t g : graph_.scope) tags.push_back(types::AclTag::group_for(fmt::format("g{}", g)));
    // Rounds without a scope go through the plain call and scoped ones through the call that takes
    // tags, so the six rounds cover both entry points.
    auto r = graph_.scope.empty() ? engine_->execute(cypher, params)
                                  : engine_->execute_consistent_scoped(
                                        cypher, params, "", ReadConsistency::Leader, 0, tags);
    // A failure becomes a one-cell row, so that a question can expect an error, as the overflow
    // question does. For any other question the row differs from the reference and the message
    // appears in the report.
    if (!r) return {{"error: " + r.error().display()}};
    Table t;
    for (const auto& row : r->rows) {
      std::vector<std::string> cells;
      for (const auto& [name, v] : row.bindings()) cells.push_back(cell_of(v));
      t.push_back(std::move(cells));
    }
    return t;
  }

  // Compares one question and reports a difference without ending the test, so one run shows every
  // question that disagrees. Parameters are printed just on failure, as there are many of them.
  void check(const Question& q, const Draw& d) {
    const Table got = ours(q.cypher, d.params);
    // A walk answer takes precedence over the SQL text, which is empty for those questions.
    const Table want = q.expect ? q.expect(graph_, d) : sql_.query(q.sql, d.params);
    if (same_table(got, want, q.ordered, q.approx)) return;
    std::string params;
    for (const auto& [k, v] : d.params) params += fmt::format(" ${}={}", k, v.display());
    ADD_FAILURE() << "seed " << GetParam() << "\n"
                  << q.cypher << "\nparams:" << params << "\nours:\n"
                  << table_text(got) << "expected (" << (q.expect ? "walk" : q.sql) << "):\n"
                  << table_text(want);
  }

  // The order of these members matters. tmpdir_ is built from the path of dir_, so dir_ has to
  // come first; and since members are destroyed in reverse, engine_ gives up its reference to the
  // store before the directory goes.
  common::TempDir dir_;
  // The embedded group stages snapshots under $TMPDIR: each seed keeps its own.
  common::testutil::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  // Empty until SetUp has opened the store; its ASSERT ends SetUp when opening fails, and gtest
  // then skips the test body.
  std::shared_ptr<Engine> engine_;
  GGraph graph_;
  Sql sql_;
};

TEST_P(ReadDifferential, EveryQuestionAgreesWithTheReference) {
  // One generator for the scopes, the draws and the changes, separate from the one that built the
  // graph. Its state carries over from round to round, so leaving out a round to shorten a failing
  // case changes the rounds after it.
  std::mt19937_64 rng(GetParam() * 31 + 5);
  // Rounds 2 and 5 read under a scope of some of the eight groups.
  for (int round = 0; round < 6; ++round) {
    // Runs once, between the two halves. The scope of round 2 has to be lifted first, as rounds 3
    // and 4 read the whole graph again and nothing else resets it.
    if (round == 3) {
      see({});
      mutate(GetParam(), rng);
    }
    if (round % 3 == 2) {
      // The limit in the loop below is drawn anew at each test, from 2 to 5. Two groups are thus
      // the least and five the most, because with five no limit can be larger; a group drawn twice
      // leaves the size as it was and costs another turn.
      std::set<int64_t> scope;
      while (scope.size() < 2 + rng() % 4) scope.insert(static_cast<int64_t>(rng() % 8));
      see(std::move(scope));
    }
    // Drawn after the scope is set, since it picks among visible nodes and edges. One draw then
    // serves every question of the round.
    const Draw d = draw(rng, round);
    for (const auto& q : questions()) check(q, d);
  }
}

// Seeds 1 to 8, or those READ_DIFFERENTIAL_SEEDS names: N for 1 to N, A-B for A to B.
std::vector<uint64_t> seeds() {
  // The default range, kept when the variable is unset or empty.
  uint64_t from = 1;
  uint64_t to = 8;
  // 12 gives seeds 1 to 12, 3-5 gives 3, 4 and 5, and 7-7 runs seed 7 alone. Text that does not
  // begin with a number makes stoull throw.
  if (const char* env = std::getenv("READ_DIFFERENTIAL_SEEDS"); env != nullptr && *env) {
    const std::string text(env);
    const size_t dash = text.find('-');
    if (dash == std::string::npos) {
      to = std::stoull(text);
    } else {
      from = std::stoull(text.substr(0, dash));
      to = std::stoull(text.substr(dash + 1));
    }
  }
  std::vector<uint64_t> out;
  // Both ends are included. A range whose first number is the larger yields no seeds at all.
  for (uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

// gtest numbers the cases from 0 in the order of the list, so with the default range case 0 is
// seed 1 and case 7 is seed 8. The failure text of check prints the seed itself.
INSTANTIATE_TEST_SUITE_P(Seeds, ReadDifferential, ::testing::ValuesIn(seeds()));

}  // namespace
}  // namespace kelvarin::exec
