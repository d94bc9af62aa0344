// Write scripts against a model of the graph: a small map of nodes (labels and properties) and
// relationships (type, endpoints, properties) that every statement of a script changes the way
// Cypher's clauses mean, next to two engines that run the same scripts: a self-contained one over
// its raft group, and one whose applier writes each batch straight into its store. After every
// script the whole graph each engine reads (every node with its labels and properties, every
// relationship from both ends, each label alone, the in-place property scan) must be the model's;
// again after the self-contained engine is closed and reopened over the same directory; and, when
// a script ends with a read, inside the script itself before its commit. Each statement's summary
// (the uuids it created, in order, whether a MERGE found its element, the rows it produced) and the
// rows the script returns, in the order its ORDER BY fixes, must be the model's too. A script the
// model says fails must fail with the model's error and leave nothing of itself, or, when its
// chunked statements ran, exactly what their chunks committed.
//
// Identity is the uuid, as everywhere in this engine: MERGE finds a node or relationship by its
// uuid alone and binds it as it is, CREATE over a uuid that exists replaces that record.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "common/temp_dir.h"
#include "exec/engine.h"
#include "exec/row.h"
#include "exec/testutil/direct_applier.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "exec/write.h"
#include "graph/read.h"
#include "storage/keys.h"

namespace kelvarin::exec {
namespace {

using testing::US;
using types::Value;
using types::ValueList;
using types::ValueMap;
using Strings = std::vector<std::string>;

// ---- the model ----

struct MNode {
  std::set<std::string> labels;
  // As properties(n) reads it: the record's fields, then its attributes.
  ValueMap props;
};
struct MEdge {
  std::string type;
  std::string src;
  std::string dst;
  ValueMap props;
};

// A fresh record: every field at its empty value, only the uuid set.
ValueMap node_fields(const std::string& uuid) {
  return {{"uuid", Value(uuid)},
          {"name", Value(std::string())},
          {"summary", Value(std::string())},
          {"group_id", Value(std::string())},
          {"created_at", Value::timestamp(0)}};
}
ValueMap edge_fields(const std::string& uuid) {
  return {{"uuid", Value(uuid)},
          {"name", Value(std::string())},
          {"fact", Value(std::string())},
          {"group_id", Value(std::string())},
          {"created_at", Value::timestamp(0)}};
}

// A property written onto a record: integers given for a time field become its timestamp.
void put_prop(ValueMap& props, const std::string& key, const Value& v) {
  if (key == "created_at" && v.if_int() != nullptr) {
    props.insert_or_assign(key, Value::timestamp(*v.if_int()));
  } else {
    props.insert_or_assign(key, v);
  }
}

// What one statement reports besides the graph it leaves: the uuids it created, in creation order;
// whether a MERGE found its element; the rows its last clause produced; the rows it returns, when
// it ends in RETURN (in the order its ORDER BY fixes); and, when it fails, the error's text.
struct Report {
  Strings created;
  bool matched = false;
  uint64_t rows = 0;
  std::optional<Strings> returned;
  std::string error;
};

struct Model {
  std::map<std::string, MNode> nodes;
  std::map<std::string, MEdge> edges;
  // Of the statement applied last.
  Report report;

  bool has_edges(const std::string& n) const { return degree(n) > 0; }
  // Relationships at n either way, a loop counted once, as an undirected pattern meets them.
  uint64_t degree(const std::string& n) const {
    return static_cast<uint64_t>(std::count_if(edges.begin(), edges.end(), [&](const auto& e) {
      return e.second.src == n || e.second.dst == n;
    }));
  }
  // A statement that returns `lines` (one per row, in the order the engine gives them).
  bool returns(Strings lines) {
    report.rows = lines.size();
    report.returned = std::move(lines);
    return true;
  }
  // A failing statement: the error the engine must give.
  bool fail(std::string text) {
    report.error = std::move(text);
    return false;
  }
  void detach_delete(const std::string& n) {
    std::erase_if(edges, [&](const auto& e) { return e.second.src == n || e.second.dst == n; });
    nodes.erase(n);
  }
  void create_node(const std::string& u, std::set<std::string> labels, const ValueMap& props) {
    MNode n{std::move(labels), node_fields(u)};
    for (const auto& [k, v] : props) put_prop(n.props, k, v);
    nodes.insert_or_assign(u, std::move(n));
    report.created.push_back(u);
  }
  void create_edge(const std::string& r, std::string type, const std::string& src,
                   const std::string& dst, const ValueMap& props) {
    MEdge e{std::move(type), src, dst, edge_fields(r)};
    for (const auto& [k, v] : props) put_prop(e.props, k, v);
    edges.insert_or_assign(r, std::move(e));
    report.created.push_back(r);
  }
};

// ---- one line per row, the same for the model and the engine ----

std::string labels_text(std::vector<std::string> labels) {
  std::sort(labels.begin(), labels.end());
  std::string out = "[";
  for (size_t i = 0; i < labels.size(); ++i) out += (i ? "," : "") + labels[i];
  return out + "]";
}

std::string row_text(const Row& row) {
  std::string out;
  for (const auto& [name, v] : row.bindings()) {
    if (!out.empty()) out += " | ";
    if (name == "labels") {
      std::vector<std::string> ls;
      if (const auto* l = v.if_list()) {
        for (const auto& item : l->items) ls.push_back(item.if_string() ? *item.if_string() : "?");
      }
      out += labels_text(std::move(ls));
      continue;
    }
    auto plain = v.to_value();
    out += plain ? plain->display() : v.display();
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : " | ") + p;
  return out;
}

const std::vector<std::string> kLabels = {"Entity", "Topic", "Saga"};
const std::vector<std::string> kTypes = {"KNOWS", "LIKES"};
const std::vector<std::string> kKeys = {"k0", "k1", "k2"};

// The whole-graph reads: each query with the lines the model expects of it.
struct GraphRead {
  std::string query;
  std::function<Strings(const Model&)> expect;
};

// Uuid texts as a list parameter.
Value uuid_list(const std::vector<std::string>& uuids) {
  ValueList out;
  for (const std::string& u : uuids) out.push_back(Value(u));
  return Value(std::move(out));
}

Value prop_or_null(const ValueMap& props, const std::string& key) {
  auto it = props.find(key);
  return it == props.end() ? Value() : it->second;
}

std::vector<GraphRead> graph_reads() {
  std::vector<GraphRead> out;
  out.push_back(
      {"MATCH (n) RETURN n.uuid AS u, labels(n) AS labels, properties(n) AS p", [](const Model& m) {
         Strings lines;
         for (const auto& [u, n] : m.nodes) {
           lines.push_back(
               join({Value(u).display(), labels_text({n.labels.begin(), n.labels.end()}),
                     Value(n.props).display()}));
         }
         return lines;
       }});
  // The in-place scan: plain property reads, absent ones null.
  out.push_back(
      {"MATCH (n) RETURN n.uuid AS u, n.name AS name, n.k0 AS k0, n.k1 AS k1", [](const Model& m) {
         Strings lines;
         for (const auto& [u, n] : m.nodes) {
           lines.push_back(join({Value(u).display(), n.props.at("name").display(),
                                 prop_or_null(n.props, "k0").display(),
                                 prop_or_null(n.props, "k1").display()}));
         }
         return lines;
       }});
  for (const auto& label : kLabels) {
    out.push_back({"MATCH (n:" + label + ") RETURN n.uuid AS u", [label](const Model& m) {
                     Strings lines;
                     for (const auto& [u, n] : m.nodes) {
                       if (n.labels.contains(label)) lines.push_back(Value(u).display());
                     }
                     return lines;
                   }});
  }
  for (const auto& type : kTypes) {
    out.push_back({"MATCH (a)-[r:" + type +
                       "]->(b) RETURN r.uuid AS r, a.uuid AS a, b.uuid AS b, properties(r) AS p",
                   [type](const Model& m) {
                     Strings lines;
                     for (const auto& [r, e] : m.edges) {
                       if (e.type != type) continue;
                       lines.push_back(join({Value(r).display(), Value(e.src).display(),
                                             Value(e.dst).display(), Value(e.props).display()}));
                     }
                     return lines;
                   }});
  }
  // From the other end, every type at once.
  out.push_back(
      {"MATCH (b)<-[r]-(a) RETURN r.uuid AS r, a.uuid AS a, b.uuid AS b", [](const Model& m) {
         Strings lines;
         for (const auto& [r, e] : m.edges) {
           lines.push_back(
               join({Value(r).display(), Value(e.src).display(), Value(e.dst).display()}));
         }
         return lines;
       }});
  // Walks of one or two hops, each relationship at most once in a walk.
  out.push_back({"MATCH (a)-[*1..2]->(b) RETURN a.uuid AS a, count(*) AS c", [](const Model& m) {
                   std::map<std::string, int64_t> walks;
                   for (const auto& [r1, e1] : m.edges) {
                     ++walks[e1.src];
                     for (const auto& [r2, e2] : m.edges) {
                       if (r2 != r1 && e2.src == e1.dst) ++walks[e1.src];
                     }
                   }
                   Strings lines;
                   for (const auto& [a, c] : walks) {
                     lines.push_back(join({Value(a).display(), Value(c).display()}));
                   }
                   return lines;
                 }});
  // A label and name seek, and a filter on an attribute (1 and 1.0 are equal).
  out.push_back({"MATCH (n:Entity {name: 'p'}) RETURN n.uuid AS u", [](const Model& m) {
                   Strings lines;
                   for (const auto& [u, n] : m.nodes) {
                     if (n.labels.contains("Entity") &&
                         n.props.at("name") == Value(std::string("p"))) {
                       lines.push_back(Value(u).display());
                     }
                   }
                   return lines;
                 }});
  out.push_back({"MATCH (n) WHERE n.k0 = 1 RETURN n.uuid AS u", [](const Model& m) {
                   Strings lines;
                   for (const auto& [u, n] : m.nodes) {
                     const Value v = prop_or_null(n.props, "k0");
                     if ((v.if_int() != nullptr && *v.if_int() == 1) ||
                         (v.if_float() != nullptr && *v.if_float() == 1.0)) {
                       lines.push_back(Value(u).display());
                     }
                   }
                   return lines;
                 }});
  // Each node's degree, both ways, through the expansion from every node.
  out.push_back(
      {"MATCH (n) OPTIONAL MATCH (n)-[r]-() RETURN n.uuid AS u, count(r) AS c", [](const Model& m) {
         Strings lines;
         for (const auto& [u, n] : m.nodes) {
           int64_t c = 0;
           for (const auto& [r, e] : m.edges) c += (e.src == u || e.dst == u) ? 1 : 0;
           lines.push_back(join({Value(u).display(), Value(c).display()}));
         }
         return lines;
       }});
  return out;
}

Strings sorted(Strings s) {
  std::sort(s.begin(), s.end());
  return s;
}

Strings outcome_lines(const ExecOutcome& o) {
  Strings lines;
  for (const auto& r : o.rows) lines.push_back(row_text(r));
  return sorted(std::move(lines));
}

// ---- the engine ----

class WriteModel : public ::testing::Test, protected testing::EngineDir {
 protected:
  void SetUp() override {
    reopen();
    fresh_direct();
  }

  // The second engine: a store of its own under an applier that writes each batch straight into
  // it, without a raft group in between; started afresh over a new directory.
  void fresh_direct() {
    direct_.reset();
    direct_store_.reset();
    direct_dir_ = std::make_unique<common::TempDir>();
    auto s = storage::Store::open(direct_dir_->sub("data"),
                                  storage::MemoryBudget{"test", 0, 0, 64ull << 20});
    ASSERT_TRUE(s) << s.error().display();
    direct_store_ = *s;
    direct_ = Engine::with_applier(direct_store_, 1,
                                   std::make_shared<testing::DirectApplier>(direct_store_, 1));
  }

  EngineResult<ExecOutcome> run(const std::string& script, const ValueMap& params) {
    return run_on(*engine_, script, params);
  }
  static EngineResult<ExecOutcome> run_on(Engine& engine, const std::string& script,
                                          const ValueMap& params) {
    return engine.execute_consistent(script, params, "", ReadConsistency::Leader, 0);
  }

  // The relationship records the store holds, by uuid text, each with its endpoints' records
  // stored too: no relationship outlives a node, whatever the reads would show of it.
  Strings stored_edges(const std::string& where) { return stored_edges_of(*engine_, where); }
  static Strings stored_edges_of(Engine& engine, const std::string& where) {
    const storage::Store& store = *engine.store();
    auto txn = store.begin();
    auto rows = graph::read::collect_prefix(txn, store.cf(storage::Cf::g_edge),
                                            storage::keys::shard_prefix(engine.shard()));
    EXPECT_TRUE(rows) << where << ": " << rows.error().display();
    Strings out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      v1::EdgeRecord e;
      if (!e.ParseFromString(row.value)) {
        ADD_FAILURE() << where << ": an edge record does not parse";
        continue;
      }
      out.push_back(uuid_hex_text(e.edge_uuid()));
      for (const std::string* end : {&e.src(), &e.dst()}) {
        types::Uuid16::Bytes b{};
        std::copy(end->begin(), end->end(), b.begin());
        auto n = graph::read::get_node(txn, store, engine.shard(), types::Uuid16(b));
        EXPECT_TRUE(n && *n) << where << ": relationship " << out.back()
                             << " has lost its endpoint " << uuid_hex_text(*end);
      }
    }
    return sorted(std::move(out));
  }

  // Every whole-graph read against the model; the first difference is reported with `where`.
  void expect_graph(const Model& model, const std::string& where) {
    expect_graph_of(*engine_, model, where);
  }
  static void expect_graph_of(Engine& engine, const Model& model, const std::string& where) {
    Strings edges;
    for (const auto& [r, e] : model.edges) edges.push_back(r);
    EXPECT_EQ(stored_edges_of(engine, where), edges)
        << where << "\n(relationship records in the store)";
    for (const auto& read : graph_reads()) {
      auto r = run_on(engine, read.query, {});
      ASSERT_TRUE(r) << where << "\n" << read.query << ": " << r.error().display();
      const Strings want = sorted(read.expect(model));
      const Strings got = outcome_lines(*r);
      if (got != want) {
        std::string text;
        for (const auto& l : got) text += "  got  " + l + "\n";
        for (const auto& l : want) text += "  want " + l + "\n";
        ADD_FAILURE() << where << "\n" << read.query << "\n" << text;
        return;
      }
    }
  }

  std::unique_ptr<common::TempDir> direct_dir_;
  std::shared_ptr<storage::Store> direct_store_;
  std::shared_ptr<Engine> direct_;
};

// ---- statements ----

// One statement of a script: its text, its parameters, and what it does to the model (false: the
// statement fails, and with it the script).
struct Statement {
  std::string text;
  ValueMap params;
  std::function<bool(Model&)> apply;
  // Commits its chunks while the script runs (CALL { ... } IN TRANSACTIONS).
  bool chunked = false;
  // Its chunks delete nodes with DETACH.
  bool detaches = false;
  // Outside the dialect: the byte of the statement the parser stops at, and its message. The
  // whole script is refused before any statement runs.
  std::optional<std::pair<size_t, std::string>> unparsed = std::nullopt;
};

std::string node_uuid(int i) { return US(static_cast<uint8_t>(i), 0xA0); }
std::string edge_uuid(int i) { return US(static_cast<uint8_t>(i), 0xE0); }

class Gen {
 public:
  // Every third seed draws from fewer uuids, so that its scripts meet the same elements often.
  explicit Gen(uint32_t seed)
      : nodes_(seed % 3 == 0 ? 4 : 8), edges_(seed % 3 == 0 ? 5 : 10), rng_(seed) {}

  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  std::string node() { return node_uuid(1 + pick(nodes_)); }
  // `n` node uuids, repeats allowed.
  std::vector<std::string> nodes(int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(node());
    return out;
  }
  std::string edge() { return edge_uuid(1 + pick(edges_)); }
  std::string label() { return kLabels[static_cast<size_t>(pick(3))]; }
  std::string type() { return kTypes[static_cast<size_t>(pick(2))]; }
  std::string key() { return kKeys[static_cast<size_t>(pick(3))]; }
  std::string name() { return std::string(1, static_cast<char>('p' + pick(4))); }
  // `n` rows of a relationship's endpoints and uuid (`a`, `b`, `r`), and the same as triples.
  std::pair<ValueList, std::vector<std::array<std::string, 3>>> edge_rows(int n) {
    std::pair<ValueList, std::vector<std::array<std::string, 3>>> out;
    for (int i = 0; i < n; ++i) {
      const std::string a = node();
      const std::string b = node();
      const std::string r = edge();
      out.first.push_back(Value(ValueMap{{"a", Value(a)}, {"b", Value(b)}, {"r", Value(r)}}));
      out.second.push_back({a, b, r});
    }
    return out;
  }
  // `n` rows of a node uuid and a value (`u`, `v`), and the same as pairs.
  std::pair<ValueList, std::vector<std::pair<std::string, Value>>> value_rows(int n) {
    std::pair<ValueList, std::vector<std::pair<std::string, Value>>> out;
    for (int i = 0; i < n; ++i) {
      const std::string u = node();
      const Value v = value();
      out.first.push_back(Value(ValueMap{{"u", Value(u)}, {"v", v}}));
      out.second.emplace_back(u, v);
    }
    return out;
  }
  Value value() {
    switch (pick(7)) {
      case 0:
        return Value(int64_t{pick(5)});
      case 1:
        return Value(name());
      case 2:
        return Value(pick(2) == 0);
      case 3:
        return Value(0.5 * pick(4));
      case 4:
        return Value(ValueList{Value(int64_t{pick(3)}), Value(name())});
      case 5:
        return Value();
      default:
        return Value(int64_t{-7});
    }
  }

 private:
  int nodes_;
  int edges_;
  std::mt19937 rng_;
};

// A parameter name unique to the statement.
struct Params {
  std::string prefix;
  ValueMap map;
  std::string add(const std::string& name, Value v) {
    const std::string full = prefix + name;
    map.insert_or_assign(full, std::move(v));
    return "$" + full;
  }
};

using Template = std::function<Statement(Gen&, Params&)>;

constexpr const char* kDeleteHasEdges =
    "cannot delete node with existing relationships (use DETACH DELETE)";

// SET on the node MATCH found by its uuid: one row when it is there.
bool set_node_prop(Model& m, const std::string& u, const std::string& key, const Value& v) {
  auto it = m.nodes.find(u);
  if (it == m.nodes.end()) return true;
  put_prop(it->second.props, key, v);
  m.report.rows = 1;
  return true;
}

// SET n = map: the record's fields back to empty, then the map; labels stay.
void reset_node(MNode& n, const std::string& u, const ValueMap& map) {
  n.props = node_fields(u);
  for (const auto& [k, v] : map) put_prop(n.props, k, v);
}
void reset_edge(MEdge& e, const std::string& r, const ValueMap& map) {
  e.props = edge_fields(r);
  for (const auto& [k, v] : map) put_prop(e.props, k, v);
}

ValueMap random_map(Gen& g) {
  ValueMap m;
  if (g.chance(60)) m.emplace("name", Value(g.name()));
  const int n = g.pick(3);
  for (int i = 0; i < n; ++i) m.insert_or_assign(g.key(), g.value());
  return m;
}

const std::vector<Template>& templates() {
  static const std::vector<Template> t = {
      // CREATE a node (over an existing uuid it replaces the record).
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string l1 = g.label();
        const std::string nm = g.name();
        const std::string k = g.key();
        const Value v = g.value();
        std::string text = "CREATE (n:" + l1 + " {uuid: " + p.add("u", Value(u)) +
                           ", name: " + p.add("nm", Value(nm)) + ", " + k + ": " + p.add("v", v) +
                           "})";
        return Statement{text, {}, [=](Model& m) {
                           m.create_node(u, {l1}, {{"name", Value(nm)}, {k, v}});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // CREATE a relationship between two bound nodes, either way round.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.chance(15) ? a : g.node();
        const std::string r = g.edge();
        const std::string type = g.type();
        const bool left = g.chance(40);
        const std::string f = g.name();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) +
                           "}), (b {uuid: " + p.add("b", Value(b)) + "}) CREATE (a)" +
                           (left ? "<-" : "-") + "[:" + type + " {uuid: " + p.add("r", Value(r)) +
                           ", fact: " + p.add("f", Value(f)) + "}]" + (left ? "-" : "->") + "(b)";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(a) || !m.nodes.contains(b)) return true;
                           m.create_edge(r, type, left ? b : a, left ? a : b, {{"fact", Value(f)}});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // CREATE a path from a bound node to a new one.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        const std::string type = g.type();
        const std::string l = g.label();
        const bool left = g.chance(50);
        const std::string nm = g.name();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) + "}) CREATE (a)" +
                           (left ? "<-" : "-") + "[r:" + type + " {uuid: " + p.add("r", Value(r)) +
                           "}]" + (left ? "-" : "->") + "(b:" + l +
                           " {uuid: " + p.add("b", Value(b)) + ", name: " + p.add("nm", Value(nm)) +
                           "})";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(a)) return true;
                           m.create_node(b, {l}, {{"name", Value(nm)}});
                           m.create_edge(r, type, left ? b : a, left ? a : b, {});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // CREATE two new nodes and the relationship between them.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        const std::string type = g.type();
        const Value v = g.value();
        std::string text = "CREATE (a:Entity {uuid: " + p.add("a", Value(a)) + "})-[:" + type +
                           " {uuid: " + p.add("r", Value(r)) + ", k0: " + p.add("v", v) +
                           "}]->(b {uuid: " + p.add("b", Value(b)) + "})";
        return Statement{text, {}, [=](Model& m) {
                           m.create_node(a, {"Entity"}, {});
                           m.create_node(b, {}, {});
                           m.create_edge(r, type, a, b, {{"k0", v}});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // MERGE a node, then SET on it whether found or made.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string l = g.label();
        const std::string nm = g.name();
        const std::string k = g.key();
        const Value v = g.value();
        std::string text = "MERGE (n:" + l + " {uuid: " + p.add("u", Value(u)) +
                           ", name: " + p.add("nm", Value(nm)) + "}) SET n." + k + " = " +
                           p.add("v", v);
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) {
                             m.create_node(u, {l}, {{"name", Value(nm)}});
                           } else {
                             m.report.matched = true;
                           }
                           m.report.rows = 1;
                           return set_node_prop(m, u, k, v);
                         }};
      },
      // MERGE a relationship between bound nodes.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        const std::string type = g.type();
        const bool left = g.chance(30);
        const std::string f = g.name();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) +
                           "}), (b {uuid: " + p.add("b", Value(b)) + "}) MERGE (a)" +
                           (left ? "<-" : "-") + "[r:" + type + " {uuid: " + p.add("r", Value(r)) +
                           ", fact: " + p.add("f", Value(f)) + "}]" + (left ? "-" : "->") + "(b)";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(a) || !m.nodes.contains(b)) return true;
                           m.report.rows = 1;
                           if (m.edges.contains(r)) {
                             m.report.matched = true;
                             return true;
                           }
                           m.create_edge(r, type, left ? b : a, left ? a : b, {{"fact", Value(f)}});
                           return true;
                         }};
      },
      // SET a property of a node (a null is kept as a null attribute, as this engine stores it).
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const bool named = g.chance(20);
        const std::string k = named ? "name" : g.key();
        const Value v = named ? Value(g.name()) : g.value();
        std::string text =
            "MATCH (n {uuid: " + p.add("u", Value(u)) + "}) SET n." + k + " = " + p.add("v", v);
        return Statement{text, {}, [=](Model& m) { return set_node_prop(m, u, k, v); }};
      },
      // SET a node's property from another one of its own.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) +
                           "}) SET n.k2 = n.name, n.summary = n.name + 's'";
        return Statement{text, {}, [=](Model& m) {
                           auto it = m.nodes.find(u);
                           if (it == m.nodes.end()) return true;
                           const Value nm = it->second.props.at("name");
                           put_prop(it->second.props, "k2", nm);
                           put_prop(it->second.props, "summary", Value(*nm.if_string() + "s"));
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // SET a relationship's property.
      [](Gen& g, Params& p) {
        const std::string r = g.edge();
        const std::string k = g.key();
        const Value v = g.value();
        std::string text = "MATCH ()-[r {uuid: " + p.add("r", Value(r)) + "}]->() SET r." + k +
                           " = " + p.add("v", v);
        return Statement{text, {}, [=](Model& m) {
                           auto it = m.edges.find(r);
                           if (it == m.edges.end()) return true;
                           put_prop(it->second.props, k, v);
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // SET n = map.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const ValueMap map = random_map(g);
        std::string text =
            "MATCH (n {uuid: " + p.add("u", Value(u)) + "}) SET n = " + p.add("m", Value(map));
        return Statement{text, {}, [=](Model& m) {
                           auto it = m.nodes.find(u);
                           if (it == m.nodes.end()) return true;
                           reset_node(it->second, u, map);
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // SET r = map.
      [](Gen& g, Params& p) {
        const std::string r = g.edge();
        ValueMap map = random_map(g);
        map.erase("name");
        if (g.chance(50)) map.emplace("fact", Value(g.name()));
        std::string text = "MATCH ()-[r {uuid: " + p.add("r", Value(r)) +
                           "}]->() SET r = " + p.add("m", Value(map));
        return Statement{text, {}, [=](Model& m) {
                           auto it = m.edges.find(r);
                           if (it == m.edges.end()) return true;
                           reset_edge(it->second, r, map);
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // SET a label.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string l = g.label();
        const std::string l2 = g.chance(30) ? g.label() : l;
        std::string text =
            "MATCH (n {uuid: " + p.add("u", Value(u)) + "}) SET n:" + l + (l2 != l ? ":" + l2 : "");
        return Statement{text, {}, [=](Model& m) {
                           auto it = m.nodes.find(u);
                           if (it == m.nodes.end()) return true;
                           it->second.labels.insert({l, l2});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // SET over every node of a label.
      [](Gen& g, Params& p) {
        const std::string l = g.label();
        const std::string k = g.key();
        const Value v = g.value();
        std::string text = "MATCH (n:" + l + ") SET n." + k + " = " + p.add("v", v);
        return Statement{text, {}, [=](Model& m) {
                           for (auto& [u, n] : m.nodes) {
                             if (!n.labels.contains(l)) continue;
                             put_prop(n.props, k, v);
                             ++m.report.rows;
                           }
                           return true;
                         }};
      },
      // SET over the neighbours of a node, through a typed expansion.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string type = g.type();
        const Value v = g.value();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) + "})-[:" + type +
                           "]->(b) SET b.k1 = " + p.add("v", v);
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(a)) return true;
                           for (const auto& [r, e] : m.edges) {
                             if (e.src != a || e.type != type) continue;
                             put_prop(m.nodes[e.dst].props, "k1", v);
                             ++m.report.rows;
                           }
                           return true;
                         }};
      },
      // DELETE a relationship.
      [](Gen& g, Params& p) {
        const std::string r = g.edge();
        std::string text = "MATCH ()-[r {uuid: " + p.add("r", Value(r)) + "}]->() DELETE r";
        return Statement{text, {}, [=](Model& m) {
                           m.report.rows = m.edges.erase(r);
                           return true;
                         }};
      },
      // DELETE a node's incoming relationships.
      [](Gen& g, Params& p) {
        const std::string b = g.node();
        std::string text = "MATCH (b {uuid: " + p.add("b", Value(b)) + "})<-[r]-() DELETE r";
        return Statement{text, {}, [=](Model& m) {
                           m.report.rows = std::erase_if(
                               m.edges, [&](const auto& e) { return e.second.dst == b; });
                           return true;
                         }};
      },
      // DELETE a node: refused while it has relationships.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) + "}) DELETE n";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) return true;
                           if (m.has_edges(u)) return m.fail(kDeleteHasEdges);
                           m.nodes.erase(u);
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // DETACH DELETE a node.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) + "}) DETACH DELETE n";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) return true;
                           m.detach_delete(u);
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // UNWIND rows into CREATE (a repeated uuid replaces the record the row before made).
      [](Gen& g, Params& p) {
        ValueList rows;
        std::vector<std::pair<std::string, std::string>> made;
        const int n = 1 + g.pick(4);
        for (int i = 0; i < n; ++i) {
          const std::string u = g.node();
          const std::string nm = g.name();
          rows.push_back(Value(ValueMap{{"u", Value(u)}, {"name", Value(nm)}}));
          made.emplace_back(u, nm);
        }
        const std::string l = g.label();
        std::string text = "UNWIND " + p.add("rows", Value(rows)) + " AS row CREATE (n:" + l +
                           " {uuid: row.u, name: row.name})";
        return Statement{text, {}, [=](Model& m) {
                           for (const auto& [u, nm] : made)
                             m.create_node(u, {l}, {{"name", Value(nm)}});
                           m.report.rows = made.size();
                           return true;
                         }};
      },
      // UNWIND rows into MERGE and SET.
      [](Gen& g, Params& p) {
        auto [rows, made] = g.value_rows(1 + g.pick(4));
        std::string text = "UNWIND " + p.add("rows", Value(rows)) +
                           " AS row MERGE (n:Topic {uuid: row.u}) SET n.k1 = row.v";
        return Statement{text, {}, [=](Model& m) {
                           for (const auto& [u, v] : made) {
                             if (!m.nodes.contains(u)) {
                               m.create_node(u, {"Topic"}, {});
                             } else {
                               m.report.matched = true;
                             }
                             put_prop(m.nodes[u].props, "k1", v);
                           }
                           m.report.rows = made.size();
                           return true;
                         }};
      },
      // UNWIND rows into MATCH and MERGE of relationships.
      [](Gen& g, Params& p) {
        auto [rows, made] = g.edge_rows(1 + g.pick(3));
        std::string text = "UNWIND " + p.add("rows", Value(rows)) +
                           " AS row MATCH (a {uuid: row.a}), (b {uuid: row.b}) "
                           "MERGE (a)-[r:LIKES {uuid: row.r}]->(b)";
        return Statement{text, {}, [=](Model& m) {
                           for (const auto& [a, b, r] : made) {
                             if (!m.nodes.contains(a) || !m.nodes.contains(b)) continue;
                             ++m.report.rows;
                             if (!m.edges.contains(r)) {
                               m.create_edge(r, "LIKES", a, b, {});
                             } else {
                               m.report.matched = true;
                             }
                           }
                           return true;
                         }};
      },
      // DELETE a node and its relationships in one clause, the relationships one per row.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const bool node_first = g.chance(50);
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) +
                           "}) OPTIONAL MATCH (n)-[r]-() DELETE " + (node_first ? "n, r" : "r, n");
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) return true;
                           m.report.rows = std::max<uint64_t>(1, m.degree(u));
                           m.detach_delete(u);
                           return true;
                         }};
      },
      // DELETE a node with its outgoing relationships: refused while an incoming one stands.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) + "})-[r]->() DELETE n, r";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) return true;
                           bool any = false;
                           for (const auto& [r, e] : m.edges) any = any || e.src == u;
                           if (!any) return true;
                           m.report.rows = std::erase_if(
                               m.edges, [&](const auto& e) { return e.second.src == u; });
                           if (m.has_edges(u)) return m.fail(kDeleteHasEdges);
                           m.nodes.erase(u);
                           return true;
                         }};
      },
      // DETACH DELETE a node and make it again under the same uuid.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string l = g.label();
        const bool merge = g.chance(50);
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) +
                           "}) DETACH DELETE n WITH 1 AS gone " + (merge ? "MERGE" : "CREATE") +
                           " (m:" + l + " {uuid: " + p.add("u2", Value(u)) + ", name: 'again'})";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) return true;
                           m.detach_delete(u);
                           m.create_node(u, {l}, {{"name", Value(std::string("again"))}});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // DETACH DELETE every node of a label.
      [](Gen& g, Params& p) {
        const std::string l = g.label();
        (void)p;
        std::string text = "MATCH (n:" + l + ") DETACH DELETE n";
        return Statement{text, {}, [=](Model& m) {
                           std::vector<std::string> doomed;
                           for (const auto& [u, n] : m.nodes) {
                             if (n.labels.contains(l)) doomed.push_back(u);
                           }
                           for (const auto& u : doomed) m.detach_delete(u);
                           m.report.rows = doomed.size();
                           return true;
                         }};
      },
      // SET over every relationship of a type.
      [](Gen& g, Params& p) {
        const std::string type = g.type();
        const Value v = g.value();
        std::string text = "MATCH ()-[r:" + type + "]->() SET r.k1 = " + p.add("v", v);
        return Statement{text, {}, [=](Model& m) {
                           for (auto& [r, e] : m.edges) {
                             if (e.type != type) continue;
                             put_prop(e.props, "k1", v);
                             ++m.report.rows;
                           }
                           return true;
                         }};
      },
      // CREATE from a bound node, then SET on what it created, through WITH.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        const Value v = g.value();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) +
                           "}) CREATE (a)-[r:KNOWS {uuid: " + p.add("r", Value(r)) +
                           "}]->(b {uuid: " + p.add("b", Value(b)) +
                           "}) WITH a, b, r SET b.k0 = " + p.add("v", v) + ", r.k2 = a.name";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(a)) return true;
                           // b may take a's uuid: a then reads as the new record.
                           m.create_node(b, {}, {{"k0", v}});
                           m.create_edge(r, "KNOWS", a, b, {{"k2", m.nodes[a].props.at("name")}});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // UNWIND rows into a new node and a relationship to it from a bound one.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        ValueList rows;
        std::vector<std::pair<std::string, std::string>> made;
        const int n = 1 + g.pick(3);
        for (int i = 0; i < n; ++i) {
          const std::string u = g.node();
          const std::string r = g.edge();
          rows.push_back(Value(ValueMap{{"u", Value(u)}, {"r", Value(r)}}));
          made.emplace_back(u, r);
        }
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) + "}) UNWIND " +
                           p.add("rows", Value(rows)) +
                           " AS row CREATE (a)<-[:LIKES {uuid: row.r}]-(n:Saga {uuid: row.u})";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(a)) return true;
                           for (const auto& [u, r] : made) {
                             m.create_node(u, {"Saga"}, {});
                             m.create_edge(r, "LIKES", u, a, {});
                           }
                           m.report.rows = made.size();
                           return true;
                         }};
      },
      // DELETE the relationships around a node, either way round (a loop is met once).
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) + "})-[r]-() DELETE r";
        return Statement{text, {}, [=](Model& m) {
                           m.report.rows = std::erase_if(m.edges, [&](const auto& e) {
                             return e.second.src == u || e.second.dst == u;
                           });
                           return true;
                         }};
      },
      // SET over every node one or two hops away.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const Value v = g.value();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) +
                           "})-[*1..2]->(b) SET b.k2 = " + p.add("v", v);
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(a)) return true;
                           std::set<std::string> reached;
                           for (const auto& [r1, e1] : m.edges) {
                             if (e1.src != a) continue;
                             reached.insert(e1.dst);
                             ++m.report.rows;
                             for (const auto& [r2, e2] : m.edges) {
                               if (r2 == r1 || e2.src != e1.dst) continue;
                               reached.insert(e2.dst);
                               ++m.report.rows;
                             }
                           }
                           for (const auto& u : reached) put_prop(m.nodes[u].props, "k2", v);
                           return true;
                         }};
      },
      // CREATE a node with a loop on itself.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string r = g.edge();
        const std::string l = g.label();
        std::string text = "CREATE (n:" + l + " {uuid: " + p.add("u", Value(u)) +
                           "})-[:LIKES {uuid: " + p.add("r", Value(r)) + "}]->(n)";
        return Statement{text, {}, [=](Model& m) {
                           m.create_node(u, {l}, {});
                           m.create_edge(r, "LIKES", u, u, {});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // MERGE a node, then CREATE a relationship from it to a new one.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        std::string text = "MERGE (n {uuid: " + p.add("u", Value(u)) +
                           "}) CREATE (n)-[:KNOWS {uuid: " + p.add("r", Value(r)) +
                           "}]->(m:Topic {uuid: " + p.add("b", Value(b)) + ", name: 'm'})";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) {
                             m.create_node(u, {}, {});
                           } else {
                             m.report.matched = true;
                           }
                           m.create_node(b, {"Topic"}, {{"name", Value(std::string("m"))}});
                           m.create_edge(r, "KNOWS", u, b, {});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // SET on the first node of a label in uuid order.
      [](Gen& g, Params& p) {
        const std::string l = g.label();
        const Value v = g.value();
        std::string text =
            "MATCH (n:" + l + ") WITH n ORDER BY n.uuid LIMIT 1 SET n.k0 = " + p.add("v", v);
        return Statement{text, {}, [=](Model& m) {
                           for (auto& [u, n] : m.nodes) {
                             if (!n.labels.contains(l)) continue;
                             put_prop(n.props, "k0", v);
                             m.report.rows = 1;
                             break;
                           }
                           return true;
                         }};
      },
      // A counter per row over repeated uuids.
      [](Gen& g, Params& p) {
        const std::vector<std::string> hits = g.nodes(1 + g.pick(4));
        std::string text = "UNWIND " + p.add("ids", uuid_list(hits)) +
                           " AS id MATCH (n {uuid: id}) SET n.c = coalesce(n.c, 0) + 1";
        return Statement{text, {}, [=](Model& m) {
                           for (const auto& u : hits) {
                             auto it = m.nodes.find(u);
                             if (it == m.nodes.end()) continue;
                             const Value c = prop_or_null(it->second.props, "c");
                             put_prop(it->second.props, "c",
                                      Value(int64_t{(c.if_int() ? *c.if_int() : 0) + 1}));
                             ++m.report.rows;
                           }
                           return true;
                         }};
      },
      // SET over a label, then the changed nodes returned in descending uuid order.
      [](Gen& g, Params& p) {
        const std::string l = g.label();
        const Value v = g.value();
        std::string text = "MATCH (n:" + l + ") SET n.k0 = " + p.add("v", v) +
                           " RETURN n.uuid AS u, n.k0 AS k ORDER BY u DESC";
        return Statement{text, {}, [=](Model& m) {
                           Strings lines;
                           for (auto& [u, n] : m.nodes) {
                             if (!n.labels.contains(l)) continue;
                             put_prop(n.props, "k0", v);
                             lines.push_back(join({Value(u).display(), v.display()}));
                           }
                           std::reverse(lines.begin(), lines.end());
                           return m.returns(std::move(lines));
                         }};
      },
      // UNWIND rows into MERGE and SET, one row returned per input row: each reads its node as
      // the statement left it.
      [](Gen& g, Params& p) {
        auto [rows, made] = g.value_rows(1 + g.pick(4));
        std::string text = "UNWIND " + p.add("rows", Value(rows)) +
                           " AS row MERGE (n:Saga {uuid: row.u}) SET n.k1 = row.v "
                           "RETURN n.uuid AS u, n.k1 AS v, labels(n) AS labels ORDER BY u";
        return Statement{
            text, {}, [=](Model& m) {
              for (const auto& [u, v] : made) {
                if (!m.nodes.contains(u)) {
                  m.create_node(u, {"Saga"}, {});
                } else {
                  m.report.matched = true;
                }
                put_prop(m.nodes[u].props, "k1", v);
              }
              Strings lines;
              for (const auto& [u, v] : made) {
                const MNode& node = m.nodes.at(u);
                lines.push_back(join({Value(u).display(), node.props.at("k1").display(),
                                      labels_text({node.labels.begin(), node.labels.end()})}));
              }
              std::stable_sort(lines.begin(), lines.end());
              return m.returns(std::move(lines));
            }};
      },
      // DELETE a node's outgoing relationships and return what they were.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) +
                           "})-[r]->(b) DELETE r RETURN r.uuid AS r, b.uuid AS b ORDER BY r";
        return Statement{text, {}, [=](Model& m) {
                           Strings lines;
                           for (const auto& [r, e] : m.edges) {
                             if (e.src == a)
                               lines.push_back(join({Value(r).display(), Value(e.dst).display()}));
                           }
                           std::erase_if(m.edges, [&](const auto& e) { return e.second.src == a; });
                           return m.returns(std::move(lines));
                         }};
      },
      // CREATE a path and return its elements; a second node over the first one's uuid makes
      // both read as the record made last.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        const std::string nm = g.name();
        std::string text = "CREATE (a:Entity {uuid: " + p.add("a", Value(a)) +
                           ", name: " + p.add("nm", Value(nm)) +
                           "})-[r:KNOWS {uuid: " + p.add("r", Value(r)) +
                           "}]->(b {uuid: " + p.add("b", Value(b)) +
                           "}) RETURN a.name AS name, labels(a) AS labels, r.uuid AS r, "
                           "startNode(r).uuid AS s, b.uuid AS b";
        return Statement{
            text, {}, [=](Model& m) {
              m.create_node(a, {"Entity"}, {{"name", Value(nm)}});
              m.create_node(b, {}, {});
              m.create_edge(r, "KNOWS", a, b, {});
              const MNode& na = m.nodes.at(a);
              m.report.rows = 1;
              m.report.returned = Strings{join(
                  {na.props.at("name").display(), labels_text({na.labels.begin(), na.labels.end()}),
                   Value(r).display(), Value(a).display(), Value(b).display()})};
              return true;
            }};
      },
      // MERGE a node and return it as found or made.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string l = g.label();
        const std::string nm = g.name();
        std::string text = "MERGE (n:" + l + " {uuid: " + p.add("u", Value(u)) +
                           ", name: " + p.add("nm", Value(nm)) +
                           "}) RETURN n.name AS name, labels(n) AS labels, n.k0 AS k0";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) {
                             m.create_node(u, {l}, {{"name", Value(nm)}});
                           } else {
                             m.report.matched = true;
                           }
                           const MNode& n = m.nodes.at(u);
                           m.report.rows = 1;
                           m.report.returned =
                               Strings{join({n.props.at("name").display(),
                                             labels_text({n.labels.begin(), n.labels.end()}),
                                             prop_or_null(n.props, "k0").display()})};
                           return true;
                         }};
      },
      // A counter per row, the distinct nodes returned with their final counts.
      [](Gen& g, Params& p) {
        const std::vector<std::string> hits = g.nodes(1 + g.pick(4));
        std::string text = "UNWIND " + p.add("ids", uuid_list(hits)) +
                           " AS id MATCH (n {uuid: id}) SET n.c = coalesce(n.c, 0) + 1 "
                           "RETURN DISTINCT n.uuid AS u, n.c AS c ORDER BY u";
        return Statement{
            text, {}, [=](Model& m) {
              std::set<std::string> seen;
              for (const auto& u : hits) {
                auto it = m.nodes.find(u);
                if (it == m.nodes.end()) continue;
                const Value c = prop_or_null(it->second.props, "c");
                put_prop(it->second.props, "c", Value(int64_t{(c.if_int() ? *c.if_int() : 0) + 1}));
                seen.insert(u);
              }
              Strings lines;
              for (const auto& u : seen) {
                lines.push_back(join({Value(u).display(), m.nodes.at(u).props.at("c").display()}));
              }
              return m.returns(std::move(lines));
            }};
      },
      // SET on a node, then read its relationships either way in the same statement.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const Value v = g.value();
        std::string text = "MATCH (a {uuid: " + p.add("a", Value(a)) +
                           "}) SET a.k2 = " + p.add("v", v) +
                           " WITH a MATCH (a)-[r]-(o) RETURN r.uuid AS r, o.uuid AS o, a.k2 AS k "
                           "ORDER BY r";
        return Statement{
            text, {}, [=](Model& m) {
              Strings lines;
              if (!m.nodes.contains(a)) {
                m.report.returned = lines;
                return true;
              }
              put_prop(m.nodes[a].props, "k2", v);
              for (const auto& [r, e] : m.edges) {
                if (e.src != a && e.dst != a) continue;
                const std::string& o = e.src == a ? e.dst : e.src;
                lines.push_back(join({Value(r).display(), Value(o).display(), v.display()}));
              }
              return m.returns(std::move(lines));
            }};
      },
      // CREATE a path of two relationships in opposite directions, its middle node bound or new:
      // nodes are made before the relationship that reaches them.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.node();
        const std::string c = g.node();
        const std::string r1 = g.edge();
        const std::string r2 = g.edge();
        const bool bound = g.chance(50);
        const std::string middle = bound ? "(b)" : "(b:Topic {uuid: " + p.add("b", Value(b)) + "})";
        std::string text =
            std::string(bound ? "MATCH (b {uuid: " + p.add("b", Value(b)) + "}) " : "") +
            "CREATE (a {uuid: " + p.add("a", Value(a)) +
            "})-[:KNOWS {uuid: " + p.add("r1", Value(r1)) + "}]->" + middle +
            "<-[:LIKES {uuid: " + p.add("r2", Value(r2)) +
            "}]-(c:Saga {uuid: " + p.add("c", Value(c)) + "})";
        return Statement{text, {}, [=](Model& m) {
                           if (bound && !m.nodes.contains(b)) return true;
                           m.create_node(a, {}, {});
                           if (!bound) m.create_node(b, {"Topic"}, {});
                           m.create_edge(r1, "KNOWS", a, b, {});
                           m.create_node(c, {"Saga"}, {});
                           m.create_edge(r2, "LIKES", c, b, {});
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // SET labels computed at run time: a string, a list of strings, or null (nothing added).
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        Value labels;
        std::set<std::string> added;
        switch (g.pick(3)) {
          case 0:
            added = {g.label()};
            labels = Value(*added.begin());
            break;
          case 1: {
            ValueList l;
            for (int i = 0; i < 1 + g.pick(3); ++i) {
              l.push_back(Value(g.label()));
              added.insert(*l.back().if_string());
            }
            labels = Value(std::move(l));
            break;
          }
          default:
            break;
        }
        std::string text =
            "MATCH (n {uuid: " + p.add("u", Value(u)) + "}) SET n:$(" + p.add("l", labels) + ")";
        return Statement{text, {}, [=](Model& m) {
                           auto it = m.nodes.find(u);
                           if (it == m.nodes.end()) return true;
                           it->second.labels.insert(added.begin(), added.end());
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // DELETE a node bound twice, in one clause, with or without DETACH.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const bool detach = g.chance(50);
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) +
                           "}), (m {uuid: " + p.add("u2", Value(u)) + "}) " +
                           (detach ? "DETACH " : "") + "DELETE n, m";
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u)) return true;
                           if (!detach && m.has_edges(u)) return m.fail(kDeleteHasEdges);
                           m.detach_delete(u);
                           m.report.rows = 1;
                           return true;
                         }};
      },
      // A node deleted by the statement cannot be changed later in it, nor be the end of a new
      // relationship.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        const int what = g.pick(3);
        const std::string then[] = {
            "SET n.k0 = 1", "SET n:Saga",
            "CREATE (b)-[:KNOWS {uuid: " + p.add("r", Value(r)) + "}]->(n)"};
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) +
                           "}), (b {uuid: " + p.add("b", Value(b)) + "}) DETACH DELETE n " +
                           then[what];
        return Statement{text, {}, [=](Model& m) {
                           if (!m.nodes.contains(u) || !m.nodes.contains(b)) return true;
                           if (what < 2)
                             return m.fail("type error: SET target node no longer exists");
                           // With b the deleted node too, the start of the relationship is the
                           // one found gone first.
                           return m.fail(std::string("type error: CREATE endpoint '") +
                                         (b == u ? "b" : "n") + "' no longer exists");
                         }};
      },
      // MERGE both ends, then the relationship between them, either way round.
      [](Gen& g, Params& p) {
        const std::string a = g.node();
        const std::string b = g.node();
        const std::string r = g.edge();
        const bool left = g.chance(50);
        std::string text = "MERGE (a {uuid: " + p.add("a", Value(a)) +
                           "}) MERGE (b:Saga {uuid: " + p.add("b", Value(b)) + "}) MERGE (a)" +
                           (left ? "<-" : "-") + "[r:LIKES {uuid: " + p.add("r", Value(r)) + "}]" +
                           (left ? "-" : "->") +
                           "(b) RETURN r.uuid AS r, startNode(r).uuid AS s, endNode(r).uuid AS e";
        return Statement{
            text, {}, [=](Model& m) {
              for (const auto& [u, labels] :
                   {std::pair<std::string, std::set<std::string>>{a, {}}, {b, {"Saga"}}}) {
                if (m.nodes.contains(u)) {
                  m.report.matched = true;
                } else {
                  m.create_node(u, labels, {});
                }
              }
              if (m.edges.contains(r)) {
                m.report.matched = true;
              } else {
                m.create_edge(r, "LIKES", left ? b : a, left ? a : b, {});
              }
              // A relationship found by its uuid is bound as stored: its ends need not be the
              // pattern's.
              const MEdge& e = m.edges.at(r);
              m.report.rows = 1;
              m.report.returned = Strings{
                  join({Value(r).display(), Value(e.src).display(), Value(e.dst).display()})};
              return true;
            }};
      },
      // The name is a string: a null is refused.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) + "}) SET n.name = null";
        return Statement{text, {}, [=](Model& m) {
                           return !m.nodes.contains(u) ||
                                  m.fail("type error: expected a string, got Null");
                         }};
      },
      // A uuid may only be restated, never changed.
      [](Gen& g, Params& p) {
        const std::string u = g.node();
        const std::string other = g.node();
        std::string text = "MATCH (n {uuid: " + p.add("u", Value(u)) +
                           "}) SET n.uuid = " + p.add("o", Value(other));
        return Statement{
            text, {}, [=](Model& m) {
              if (!m.nodes.contains(u)) return true;
              if (u != other) {
                return m.fail("type error: SET cannot change the uuid of a node or relationship");
              }
              m.report.rows = 1;
              return true;
            }};
      },
      // A node without a uuid cannot be created.
      [](Gen& g, Params& p) {
        std::string text = "CREATE (n:Entity {name: " + p.add("nm", Value(g.name())) + "})";
        return Statement{text, {}, [](Model& m) {
                           return m.fail(
                               "unsupported in read execution: CREATE node requires a uuid "
                               "property in M1");
                         }};
      },
  };
  return t;
}

// Chunked statements: each chunk commits while the script runs.
const std::vector<Template>& chunked_templates() {
  static const std::vector<Template> t = {
      [](Gen& g, Params& p) {
        auto [rows, made] = g.value_rows(1 + g.pick(5));
        std::string text = "UNWIND " + p.add("rows", Value(rows)) +
                           " AS row CALL (row) { MERGE (n:Saga {uuid: row.u}) SET n.k2 = row.v } "
                           "IN TRANSACTIONS OF " +
                           std::to_string(1 + g.pick(3)) + " ROWS";
        return Statement{text,
                         {},
                         [=](Model& m) {
                           for (const auto& [u, v] : made) {
                             if (!m.nodes.contains(u)) {
                               m.create_node(u, {"Saga"}, {});
                             } else {
                               m.report.matched = true;
                             }
                             put_prop(m.nodes[u].props, "k2", v);
                           }
                           return true;
                         },
                         true};
      },
      [](Gen& g, Params& p) {
        const std::vector<std::string> doomed = g.nodes(1 + g.pick(3));
        std::string text = "UNWIND " + p.add("ids", uuid_list(doomed)) +
                           " AS id CALL (id) { MATCH (n {uuid: id}) DETACH DELETE n } IN "
                           "TRANSACTIONS OF " +
                           std::to_string(1 + g.pick(2)) + " ROWS";
        return Statement{text,
                         {},
                         [=](Model& m) {
                           for (const auto& u : doomed) {
                             if (m.nodes.contains(u)) m.detach_delete(u);
                           }
                           return true;
                         },
                         true,
                         true};
      },
      [](Gen& g, Params& p) {
        auto [rows, made] = g.edge_rows(1 + g.pick(4));
        std::string text = "UNWIND " + p.add("rows", Value(rows)) +
                           " AS row CALL (row) { MATCH (a {uuid: row.a}), (b {uuid: row.b}) "
                           "CREATE (a)-[:KNOWS {uuid: row.r}]->(b) } IN TRANSACTIONS OF 2 ROWS";
        return Statement{text,
                         {},
                         [=](Model& m) {
                           for (const auto& [a, b, r] : made) {
                             if (m.nodes.contains(a) && m.nodes.contains(b)) {
                               m.create_edge(r, "KNOWS", a, b, {});
                             }
                           }
                           return true;
                         },
                         true};
      },
      // Plain DELETE chunk by chunk: the chunk that deletes a node with a relationship fails, and
      // the chunks before it stay committed.
      [](Gen& g, Params& p) {
        const std::vector<std::string> doomed = g.nodes(1 + g.pick(4));
        const size_t per = 1 + static_cast<size_t>(g.pick(2));
        std::string text =
            "UNWIND " + p.add("ids", uuid_list(doomed)) +
            " AS id CALL (id) { MATCH (n {uuid: id}) DELETE n } IN TRANSACTIONS OF " +
            std::to_string(per) + " ROWS";
        return Statement{text,
                         {},
                         [=](Model& m) {
                           for (size_t start = 0; start < doomed.size(); start += per) {
                             const size_t end = std::min(doomed.size(), start + per);
                             for (size_t i = start; i < end; ++i) {
                               if (m.has_edges(doomed[i])) return m.fail(kDeleteHasEdges);
                             }
                             for (size_t i = start; i < end; ++i) m.nodes.erase(doomed[i]);
                           }
                           return true;
                         },
                         true};
      },
  };
  return t;
}

// A statement the parser refuses: `head` parses, `tail` does not, and the parser names `message`
// at byte `at` of the whole text.
Statement refused(std::string head, size_t at, const std::string& tail, std::string message) {
  return Statement{head + tail, {},    [](Model&) { return false; },
                   false,       false, std::pair<size_t, std::string>(at, std::move(message))};
}

// Statements the dialect does not have: MERGE with ON CREATE, REMOVE, SET +=, and a node pattern
// with two labels.
const std::vector<Template>& unparsed_templates() {
  static const std::vector<Template> t = {
      [](Gen& g, Params& p) {
        std::string head = "MERGE (n {uuid: " + p.add("u", Value(g.node())) + "})";
        const size_t at = head.size() + 1;
        return refused(std::move(head), at, " ON CREATE SET n.k0 = 1",
                       "unexpected trailing tokens after statement");
      },
      [](Gen& g, Params& p) {
        std::string head = "MATCH (n {uuid: " + p.add("u", Value(g.node())) + "})";
        const size_t at = head.size() + 1;
        return refused(std::move(head), at, " REMOVE n.k0",
                       "unexpected trailing tokens after statement");
      },
      [](Gen& g, Params& p) {
        std::string head = "MATCH (n {uuid: " + p.add("u", Value(g.node())) + "}) SET n ";
        const size_t at = head.size();
        return refused(std::move(head), at, "+= {k0: 1}",
                       "expected '=', '.', or ':' after SET target");
      },
      [](Gen& g, Params& p) {
        std::string head = "CREATE (n:" + g.label();
        const size_t at = head.size();
        const std::string second = g.label();
        return refused(std::move(head), at,
                       ":" + second + " {uuid: " + p.add("u", Value(g.node())) + "})",
                       "expected ')'");
      },
  };
  return t;
}

// A script of one to three statements, some of them chunked, rarely one outside the dialect.
std::vector<Statement> random_script(Gen& g) {
  std::vector<Statement> out;
  const auto make = [&](const Template& t, int i) {
    Params p{"s" + std::to_string(i) + "_", {}};
    Statement s = t(g, p);
    s.params = std::move(p.map);
    return s;
  };
  const int n = 1 + g.pick(3);
  const auto& t = templates();
  const auto& chunked = chunked_templates();
  for (int i = 0; i < n; ++i) {
    if (g.chance(3)) {
      const auto& u = unparsed_templates();
      out.push_back(make(u[static_cast<size_t>(g.pick(static_cast<int>(u.size())))], i));
      continue;
    }
    if (g.chance(12)) {
      out.push_back(
          make(chunked[static_cast<size_t>(g.pick(static_cast<int>(chunked.size())))], i));
      continue;
    }
    // Failing templates (the last three) are rarer than the rest.
    int which = g.pick(static_cast<int>(t.size()));
    if (which >= static_cast<int>(t.size()) - 3 && !g.chance(30)) which = g.pick(4);
    out.push_back(make(t[static_cast<size_t>(which)], i));
  }
  return out;
}

// ---- chunks against the script around them ----
//
// A chunked statement runs over the committed graph only: the script's pending changes are
// invisible to it. What it commits becomes the committed graph, and the script's view takes what
// the chunk changed: a record the chunk created replaces the view's whole, one it changed takes the
// chunk's changes (properties and labels it set otherwise, removed or added; its type and ends),
// one it deleted is gone from the view, and a record the script had deleted stays deleted.

// `onto` with the changes that turned `found` into `left`.
void take_changes(ValueMap& onto, const ValueMap& found, const ValueMap& left) {
  for (const auto& [k, v] : found) {
    if (!left.contains(k)) onto.erase(k);
  }
  for (const auto& [k, v] : left) {
    auto it = found.find(k);
    if (it == found.end() || !(it->second == v)) onto.insert_or_assign(k, v);
  }
}
void take_changes(std::set<std::string>& onto, const std::set<std::string>& found,
                  const std::set<std::string>& left) {
  for (const auto& l : found) {
    if (!left.contains(l)) onto.erase(l);
  }
  for (const auto& l : left) {
    if (!found.contains(l)) onto.insert(l);
  }
}

bool same(const MNode& a, const MNode& b) { return a.labels == b.labels && a.props == b.props; }
bool same(const MEdge& a, const MEdge& b) {
  return a.type == b.type && a.src == b.src && a.dst == b.dst && a.props == b.props;
}

template <typename Map, typename Rebase>
void take_chunk(Map& view, const Map& before, const Map& after, std::set<std::string>& deleted,
                Rebase rebase) {
  for (const auto& [u, was] : before) {
    auto now = after.find(u);
    if (now == after.end()) {
      view.erase(u);
      deleted.insert(u);
    } else if (!same(was, now->second)) {
      if (auto it = view.find(u); it != view.end()) rebase(it->second, was, now->second);
    }
  }
  for (const auto& [u, now] : after) {
    if (!before.contains(u)) view.insert_or_assign(u, now);
  }
}

// The script's view after a chunked statement turned the committed graph `before` into `after`.
// False when the model cannot tell the outcome: a relationship the view holds hangs on a node gone
// from it (a plain or detaching delete of the script against the chunk's relationship, or a
// chunk's plain delete against the script's, which the model does not follow).
bool take_chunk(Model& view, const Model& before, const Model& after, bool detaches) {
  std::set<std::string> gone_nodes, gone_edges;
  take_chunk(view.nodes, before.nodes, after.nodes, gone_nodes,
             [](MNode& onto, const MNode& found, const MNode& left) {
               take_changes(onto.labels, found.labels, left.labels);
               take_changes(onto.props, found.props, left.props);
             });
  take_chunk(view.edges, before.edges, after.edges, gone_edges,
             [](MEdge& onto, const MEdge& found, const MEdge& left) {
               if (found.type != left.type) onto.type = left.type;
               if (found.src != left.src) onto.src = left.src;
               if (found.dst != left.dst) onto.dst = left.dst;
               take_changes(onto.props, found.props, left.props);
             });
  if (detaches) {
    std::erase_if(view.edges, [&](const auto& e) {
      return gone_nodes.contains(e.second.src) || gone_nodes.contains(e.second.dst);
    });
  }
  return std::all_of(view.edges.begin(), view.edges.end(), [&](const auto& e) {
    return view.nodes.contains(e.second.src) && view.nodes.contains(e.second.dst);
  });
}

// What the model says of a script: whether it succeeds, each statement's report, the script's
// view at its end, and the committed graph its chunks leave (all a failing script leaves).
struct Prediction {
  bool ok = true;
  // False: the model cannot tell (see `take_chunk`).
  bool decided = true;
  std::vector<Report> reports;
  Model view;
  Model committed;
};

Prediction predict(const Model& model, const std::vector<Statement>& statements) {
  Prediction p{true, true, {}, model, model};
  for (const auto& s : statements) {
    if (!s.chunked) {
      p.view.report = {};
      p.ok = s.apply(p.view);
      p.reports.push_back(p.view.report);
    } else {
      const Model before = p.committed;
      p.committed.report = {};
      p.ok = s.apply(p.committed);
      p.reports.push_back(p.committed.report);
      p.decided = take_chunk(p.view, before, p.committed, s.detaches) && p.decided;
    }
    if (!p.ok) break;
  }
  return p;
}

// A random script whose outcome the model can tell.
std::vector<Statement> random_script_for(Gen& g, const Model& model) {
  for (;;) {
    auto s = random_script(g);
    if (std::any_of(s.begin(), s.end(), [](const Statement& x) { return x.unparsed; })) return s;
    if (predict(model, s).decided) return s;
  }
}

struct ScriptRun {
  std::string text;
  ValueMap params;
};

ScriptRun script_text(const std::vector<Statement>& statements) {
  ScriptRun out;
  for (const auto& s : statements) {
    out.text += (out.text.empty() ? "" : "; ") + s.text;
    for (const auto& [k, v] : s.params) out.params.insert_or_assign(k, v);
  }
  return out;
}

std::string params_text(const ValueMap& params) { return Value(params).display(); }

class WriteModelRun : public WriteModel {
 public:
  void step(Model& model, const std::vector<Statement>& statements,
            std::optional<size_t> read_inside, const std::string& where) {
    bool ok = true;
    std::vector<Report> reports;
    // A script the parser refuses runs nothing: the error names the byte it stopped at.
    size_t offset = 0;
    for (const auto& s : statements) {
      if (s.unparsed) {
        ok = false;
        reports.push_back(Report{});
        reports.back().error = "parse error at byte " + std::to_string(offset + s.unparsed->first) +
                               ": " + s.unparsed->second;
        break;
      }
      offset += s.text.size() + 2;
    }
    const bool parsed = ok;
    Prediction predicted;
    if (parsed) {
      predicted = predict(model, statements);
      ok = predicted.ok;
      reports = predicted.reports;
    }
    const Model& after = predicted.view;
    ScriptRun run_args = script_text(statements);
    const auto reads = graph_reads();
    if (read_inside && ok) run_args.text += "; " + reads[*read_inside].query;
    const std::string trace =
        where + "\nscript: " + run_args.text + "\nparams: " + params_text(run_args.params);
    // The same script through both engines, each over its own store, against the same model.
    const std::pair<const char*, Engine*> engines[] = {{"raft group", engine_.get()},
                                                       {"direct applier", direct_.get()}};
    for (const auto& [name, engine] : engines) {
      const std::string at = trace + "\nengine: " + name;
      auto r = run_on(*engine, run_args.text, run_args.params);
      if (!ok) {
        ASSERT_FALSE(r) << at << "\nsucceeded where the model fails";
        if (!reports.back().error.empty()) {
          EXPECT_EQ(r.error().display(), reports.back().error) << at;
        }
        continue;
      }
      ASSERT_TRUE(r) << at << "\nerror: " << r.error().display();
      expect_reports(*r, reports, read_inside.has_value(), at);
      if (read_inside) {
        EXPECT_EQ(outcome_lines(*r), sorted(reads[*read_inside].expect(after)))
            << at << "\n(read inside the script)";
      } else if (reports.back().returned) {
        Strings got;
        for (const auto& row : r->rows) got.push_back(row_text(row));
        EXPECT_EQ(got, *reports.back().returned) << at << "\n(rows returned, in order)";
      } else {
        EXPECT_TRUE(r->columns.empty() && r->rows.empty()) << at << "\n(no RETURN, no rows)";
      }
    }
    if (ok) {
      model = predicted.view;
    } else if (parsed) {
      model = predicted.committed;
    }
    expect_graph(model, trace);
    expect_graph_of(*direct_, model, trace + "\nengine: direct applier");
  }

  // Each statement's summary against the model's report of it; a read appended to the script
  // reports nothing to compare.
  static void expect_reports(const ExecOutcome& o, const std::vector<Report>& reports,
                             bool read_after, const std::string& where) {
    ASSERT_TRUE(o.write_summary.has_value()) << where;
    const auto& got = o.write_summary->statements;
    ASSERT_EQ(got.size(), reports.size() + (read_after ? 1 : 0)) << where;
    for (size_t i = 0; i < reports.size(); ++i) {
      const std::string at = where + "\n(summary of statement " + std::to_string(i) + ")";
      EXPECT_EQ(got[i].created_uuids, reports[i].created) << at;
      EXPECT_EQ(got[i].rows_affected, reports[i].rows) << at;
      EXPECT_EQ(got[i].matched_not_created, reports[i].matched) << at;
    }
  }
};

TEST_F(WriteModelRun, RandomScriptsAgreeWithTheModel) {
  const auto reads = graph_reads();
  for (uint32_t seed = 1; seed <= 16; ++seed) {
    Model model;
    Gen g(seed);
    for (int i = 0; i < 40; ++i) {
      auto statements = random_script_for(g, model);
      std::optional<size_t> inside;
      if (g.chance(30)) inside = static_cast<size_t>(g.pick(static_cast<int>(reads.size())));
      step(model, statements, inside,
           "seed " + std::to_string(seed) + " script " + std::to_string(i));
      if (HasFatalFailure() || HasNonfatalFailure()) return;
      if (i % 20 == 19) {
        reopen();
        expect_graph(
            model, "seed " + std::to_string(seed) + " after reopen at script " + std::to_string(i));
        if (HasFailure()) return;
      }
    }
    // Each seed starts from an empty store.
    fresh();
    fresh_direct();
  }
}

}  // namespace
}  // namespace kelvarin::exec

namespace kelvarin::exec {
namespace {

// alice -KNOWS r1-> bob -LIKES r2-> carol, alice -LIKES r3-> carol; dave (d) and r4 are free.
constexpr const char* kSetup =
    "CREATE (a:Entity {uuid: $a, name: 'alice'})-[:KNOWS {uuid: $r1, fact: 'ab'}]->"
    "(b:Entity {uuid: $b, name: 'bob'})-[:LIKES {uuid: $r2, fact: 'bc'}]->"
    "(c:Topic {uuid: $c, name: 'carol'}), (a)-[:LIKES {uuid: $r3, fact: 'ac'}]->(c)";

struct FixedCase {
  const char* script;
  // The script's error; none when it must succeed.
  const char* error;
  // What the graph holds after: nodes, then relationships, read after a reopen too.
  Strings nodes;
  Strings edges;
  // Whether a failing script leaves `nodes` and `edges` (what its chunks committed) rather than
  // the graph it started from.
  bool leaves_chunks = false;
};

class WriteModelFixed : public WriteModel {
 protected:
  ValueMap params() {
    return {{"a", Value(node_uuid(1))},  {"b", Value(node_uuid(2))},  {"c", Value(node_uuid(3))},
            {"d", Value(node_uuid(4))},  {"r1", Value(edge_uuid(1))}, {"r2", Value(edge_uuid(2))},
            {"r3", Value(edge_uuid(3))}, {"r4", Value(edge_uuid(4))}};
  }
  Strings read_lines(const std::string& q) {
    auto r = run(q, {});
    EXPECT_TRUE(r) << q << ": " << r.error().display();
    return r ? sorted(testing::texts(r->rows)) : Strings{"<error>"};
  }
  Strings node_lines() { return read_lines("MATCH (n) RETURN n.name AS n, n.k AS k"); }
  Strings edge_lines() {
    return read_lines("MATCH (a)-[r]->(b) RETURN r.fact AS f, a.name AS a, b.name AS b, r.k AS k");
  }
};

// The graph kSetup leaves, as node_lines and edge_lines read it.
const Strings kSetupNodes = {"'alice' null", "'bob' null", "'carol' null"};
const Strings kSetupEdges = {"'ab' 'alice' 'bob' null", "'ac' 'alice' 'carol' null",
                             "'bc' 'bob' 'carol' null"};

// Scripts whose right outcome is plain from Cypher's meaning, each over the graph of kSetup: what
// the graph holds after, and again after a reopen.
TEST_F(WriteModelFixed, ScriptsOverAKnownGraph) {
  const char* kHasEdges = "cannot delete node with existing relationships (use DETACH DELETE)";
  const std::vector<FixedCase> cases = {
      // A plain DELETE weighs the relationships still standing when its statement ends: the ones
      // an earlier DETACH DELETE of the other end took along, and the ones the same statement
      // deletes after the node, in the same clause or on a later row, are gone.
      {"MATCH (a {uuid: $a}) DETACH DELETE a; MATCH (b {uuid: $b})-[r]->() DELETE r; "
       "MATCH (b {uuid: $b}) DELETE b",
       nullptr,
       {"'carol' null"},
       {}},
      {"MATCH (a {uuid: $a})-[r]->() DELETE a, r",
       nullptr,
       {"'bob' null", "'carol' null"},
       {"'bc' 'bob' 'carol' null"}},
      {"MATCH (a {uuid: $a}) OPTIONAL MATCH (a)-[r]-() DELETE r, a",
       nullptr,
       {"'bob' null", "'carol' null"},
       {"'bc' 'bob' 'carol' null"}},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) DELETE a, b", kHasEdges, {}, {}},
      {"MATCH (c {uuid: $c}) DELETE c WITH 1 AS x MATCH ()-[r {uuid: $r2}]->() DELETE r",
       kHasEdges,
       {},
       {}},
      {"MATCH (a {uuid: $a}) DELETE a CREATE (x {uuid: $a, name: 'again'})", kHasEdges, {}, {}},
      {"MATCH (a {uuid: $a}), (d {uuid: $b}) CREATE (a)-[:R {uuid: $r4}]->(d) WITH a, d "
       "MATCH ()-[r {uuid: $r1}]->() DELETE r, d",
       kHasEdges,
       {},
       {}},
      // A node deleted with DETACH and created again in the same script comes back without the
      // relationships the DETACH DELETE removed.
      {"MATCH (a {uuid: $a}) DETACH DELETE a CREATE (x {uuid: $a, name: 'again'})",
       nullptr,
       {"'again' null", "'bob' null", "'carol' null"},
       {"'bc' 'bob' 'carol' null"}},
      {"MATCH (a {uuid: $a}) DETACH DELETE a; MERGE (x {uuid: $a, name: 'again'})",
       nullptr,
       {"'again' null", "'bob' null", "'carol' null"},
       {"'bc' 'bob' 'carol' null"}},
      {"MATCH (a {uuid: $a}) DETACH DELETE a; MERGE (x {uuid: $a, name: 'again'}); "
       "MATCH (x {uuid: $a}), (b {uuid: $b}) CREATE (b)-[:KNOWS {uuid: $r4, fact: 'ba'}]->(x)",
       nullptr,
       {"'again' null", "'bob' null", "'carol' null"},
       {"'ba' 'bob' 'again' null", "'bc' 'bob' 'carol' null"}},
      // An edge uuid the DETACH DELETE freed may be used again between other nodes.
      {"MATCH (b {uuid: $b}) DETACH DELETE b; MATCH (a {uuid: $a}), (c {uuid: $c}) CREATE "
       "(c)-[:KNOWS {uuid: $r1, fact: 'moved'}]->(a)",
       nullptr,
       {"'alice' null", "'carol' null"},
       {"'ac' 'alice' 'carol' null", "'moved' 'carol' 'alice' null"}},
      // A relationship gone with its endpoint cannot be changed any more.
      {"MATCH (a {uuid: $a})-[r:KNOWS]->(b) DETACH DELETE a SET r.k = 1",
       "type error: SET target relationship no longer exists",
       {},
       {}},
      // A chunk of CALL { ... } IN TRANSACTIONS reads what is committed, not what the statements
      // before it staged, and the script's last batch does not undo what a chunk committed.
      {"MATCH (n {uuid: $a}) SET n.k = 1; UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $a}) SET "
       "n.name = 'al' } IN TRANSACTIONS OF 1 ROWS",
       nullptr,
       {"'al' 1", "'bob' null", "'carol' null"},
       {"'ab' 'al' 'bob' null", "'ac' 'al' 'carol' null", "'bc' 'bob' 'carol' null"}},
      {"CREATE (x {uuid: $d, name: 'dave'}); UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $d}) SET "
       "n.k = 2 } IN TRANSACTIONS OF 1 ROWS",
       nullptr,
       {"'alice' null", "'bob' null", "'carol' null", "'dave' null"},
       kSetupEdges},
      {"MATCH (a {uuid: $a}), (c {uuid: $c}) CREATE (a)-[:KNOWS {uuid: $r4, fact: 'new'}]->(c); "
       "UNWIND [$c] AS id CALL (id) { MATCH (n {uuid: id}) DETACH DELETE n } IN TRANSACTIONS OF 1 "
       "ROWS",
       nullptr,
       {"'alice' null", "'bob' null"},
       {"'ab' 'alice' 'bob' null"}},
      {"MATCH (b {uuid: $b}) DETACH DELETE b; UNWIND [1] AS i CALL (i) { MATCH (n) SET n.k = 3 } "
       "IN TRANSACTIONS OF 1 ROWS; MATCH (n) RETURN n",
       nullptr,
       {"'alice' 3", "'carol' 3"},
       {"'ac' 'alice' 'carol' null"}},
      {"MATCH (n {uuid: $a}) SET n.k = 1; UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $a}) DETACH "
       "DELETE n } IN TRANSACTIONS OF 1 ROWS; MATCH (n {uuid: $b}) SET n.k = 5",
       nullptr,
       {"'bob' 5", "'carol' null"},
       {"'bc' 'bob' 'carol' null"}},
      {"MATCH (a {uuid: $a}), (b {uuid: $b}) CREATE (a)-[:R {uuid: $r4, fact: 'r4'}]->(b); "
       "UNWIND [1] AS i CALL (i) { MATCH ()-[r {uuid: $r4}]->() SET r.k = 6 } IN TRANSACTIONS OF "
       "1 ROWS; MATCH ()-[r {uuid: $r4}]->() SET r.fact = 'again'",
       nullptr,
       kSetupNodes,
       {"'ab' 'alice' 'bob' null", "'ac' 'alice' 'carol' null", "'again' 'alice' 'bob' null",
        "'bc' 'bob' 'carol' null"}},
      {"CREATE (x {uuid: $d, name: 'dave'}); UNWIND [1] AS i CALL (i) { MATCH (x {uuid: $d}), "
       "(b {uuid: $b}) CREATE (x)-[:KNOWS {uuid: $r4, fact: 'db'}]->(b) } IN TRANSACTIONS OF 1 "
       "ROWS",
       nullptr,
       {"'alice' null", "'bob' null", "'carol' null", "'dave' null"},
       kSetupEdges},
      {"UNWIND [$a, $b] AS id CALL (id) { MATCH (n {uuid: id}) SET n.k = 4 } IN TRANSACTIONS OF 1 "
       "ROWS; MATCH (n {uuid: $a}) SET n.name = 'al'",
       nullptr,
       {"'al' 4", "'bob' 4", "'carol' null"},
       {"'ab' 'al' 'bob' null", "'ac' 'al' 'carol' null", "'bc' 'bob' 'carol' null"}},
      // The chunk does not see the script's pending DETACH DELETE of a neighbour: its plain
      // DELETE still finds that relationship.
      {"MATCH (a {uuid: $a}) DETACH DELETE a; UNWIND [$b] AS id CALL (id) { MATCH (n {uuid: "
       "id})-[r:LIKES]->() DELETE r, n } IN TRANSACTIONS OF 1 ROWS; MATCH (n) RETURN n",
       kHasEdges,
       {},
       {}},
      {"MATCH (a {uuid: $a}) DETACH DELETE a; UNWIND [$b] AS id CALL (id) { MATCH (n {uuid: "
       "id}) DETACH DELETE n } IN TRANSACTIONS OF 1 ROWS; MATCH (n) RETURN n",
       nullptr,
       {"'carol' null"},
       {}},
      // A script failing after a chunk keeps what the chunk committed, and nothing else: here no
      // relationship is left without its endpoint.
      {"MATCH (a {uuid: $a}) DETACH DELETE a; UNWIND [$b] AS id CALL (id) { MATCH (n {uuid: "
       "id}) DETACH DELETE n } IN TRANSACTIONS OF 1 ROWS; CREATE (x {name: 'none'})",
       "unsupported in read execution: CREATE node requires a uuid property in M1",
       {"'alice' null", "'carol' null"},
       {"'ac' 'alice' 'carol' null"},
       true},
      // A chunk's plain DELETE weighs the chunk's own deletes.
      {"UNWIND [$c] AS id CALL (id) { MATCH (n {uuid: id})<-[r]-() DELETE n, r } IN "
       "TRANSACTIONS OF 1 ROWS",
       nullptr,
       {"'alice' null", "'bob' null"},
       {"'ab' 'alice' 'bob' null"}},
      {"UNWIND [$c] AS id CALL (id) { MATCH (n {uuid: id}) DELETE n } IN TRANSACTIONS OF 1 ROWS",
       kHasEdges,
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fresh();
    auto s = run(kSetup, params());
    ASSERT_TRUE(s) << s.error().display();
    auto r = run(c.script, params());
    if (c.error != nullptr) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().display(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error().display();
    }
    const bool unchanged = c.error != nullptr && !c.leaves_chunks;
    const Strings nodes = unchanged ? kSetupNodes : sorted(c.nodes);
    const Strings edges = unchanged ? kSetupEdges : sorted(c.edges);
    EXPECT_EQ(node_lines(), nodes);
    EXPECT_EQ(edge_lines(), edges);
    EXPECT_EQ(stored_edges(c.script).size(), edges.size());
    reopen();
    EXPECT_EQ(node_lines(), nodes) << "after a reopen";
    EXPECT_EQ(edge_lines(), edges) << "after a reopen";
  }
}

// Vectors set around chunks: a chunk does not find a node only the script has staged and sets no
// vector on it, and a vector the script set is dropped when a chunk deletes its element.
TEST_F(WriteModelFixed, VectorsFollowTheirElementsAcrossChunks) {
  struct Case {
    const char* script;
    uint8_t node;
    bool stored;
  };
  const std::vector<Case> cases = {
      {"CREATE (x {uuid: $d, name: 'dave'}); UNWIND [1] AS i CALL (i) { MATCH (x {uuid: $d}) CALL "
       "db.create.setNodeVectorProperty(x, 'name_embedding', [1, 2]) } IN TRANSACTIONS OF 1 ROWS",
       4, false},
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1]); "
       "UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $a}) DETACH DELETE n } IN TRANSACTIONS OF 1 "
       "ROWS",
       1, false},
      {"MATCH (n {uuid: $a}) CALL db.create.setNodeVectorProperty(n, 'name_embedding', [1]); "
       "UNWIND [1] AS i CALL (i) { MATCH (n {uuid: $b}) SET n.k = 1 } IN TRANSACTIONS OF 1 ROWS",
       1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fresh();
    ASSERT_TRUE(run(kSetup, params()));
    auto r = run(c.script, params());
    ASSERT_TRUE(r) << r.error().display();
    const storage::Store& store = *engine_->store();
    auto txn = store.begin();
    auto v = graph::read::get_optional(
        txn, store.cf(storage::Cf::v_vec),
        storage::keys::vec_key(engine_->shard(), 0, testing::U(c.node, 0xA0)));
    ASSERT_TRUE(v) << v.error().display();
    EXPECT_EQ(v->has_value(), c.stored);
  }
}

// A bound node or relationship reads as the script last wrote it, whichever row or variable wrote
// it: counters kept with coalesce(n.c, 0) + 1 count every row, and a second variable bound to the
// same element sees the first one's changes.
TEST_F(WriteModelFixed, BoundElementsReadTheirLatestWrites) {
  struct Case {
    const char* script;
    Strings rows;
    Strings nodes;
    Strings edges;
  };
  const std::vector<Case> cases = {
      {"UNWIND [1, 2, 3] AS i MATCH (n {uuid: $a}) SET n.k = coalesce(n.k, 0) + 1",
       {},
       {"'alice' 3", "'bob' null", "'carol' null"},
       kSetupEdges},
      {"UNWIND [$a, $b, $a] AS id MATCH (n {uuid: id}) SET n.k = coalesce(n.k, 0) + 1",
       {},
       {"'alice' 2", "'bob' 1", "'carol' null"},
       kSetupEdges},
      {"MATCH (a {uuid: $a})-[r]->(b) SET a.k = coalesce(a.k, 0) + 1",
       {},
       {"'alice' 2", "'bob' null", "'carol' null"},
       kSetupEdges},
      {"UNWIND [1, 2] AS i MERGE (n {uuid: $d, name: 'dave'}) SET n.k = coalesce(n.k, 0) + 1",
       {},
       {"'alice' null", "'bob' null", "'carol' null", "'dave' 2"},
       kSetupEdges},
      {"UNWIND [1, 2] AS i MATCH ()-[r {uuid: $r1}]->() SET r.k = coalesce(r.k, 0) + 1",
       {},
       kSetupNodes,
       {"'ab' 'alice' 'bob' 2", "'ac' 'alice' 'carol' null", "'bc' 'bob' 'carol' null"}},
      {"MATCH (a {uuid: $a}), (b {uuid: $a}) SET a.k = 5 RETURN b.k",
       {"5"},
       {"'alice' 5", "'bob' null", "'carol' null"},
       kSetupEdges},
      {"MATCH (a {uuid: $a})-[r:KNOWS]->() MATCH ()-[s {uuid: $r1}]->() SET r.k = 6 "
       "RETURN s.k, properties(s).k",
       {"6 6"},
       kSetupNodes,
       {"'ab' 'alice' 'bob' 6", "'ac' 'alice' 'carol' null", "'bc' 'bob' 'carol' null"}},
      {"MATCH (n {uuid: $a}), (m {uuid: $a}) SET n:Saga RETURN labels(m), m:Saga",
       {"['Entity','Saga'] true"},
       kSetupNodes,
       kSetupEdges},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fresh();
    ASSERT_TRUE(run(kSetup, params()));
    auto r = run(c.script, params());
    ASSERT_TRUE(r) << r.error().display();
    EXPECT_EQ(testing::texts(r->rows), c.rows);
    EXPECT_EQ(node_lines(), sorted(c.nodes));
    EXPECT_EQ(edge_lines(), sorted(c.edges));
  }
}

}  // namespace
}  // namespace kelvarin::exec
