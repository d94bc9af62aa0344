#include "graph/tree.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <map>
#include <random>
#include <set>

#include "common/coding.h"
#include "common/hex.h"
#include "graph/testutil/store_fixture.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/memory.pb.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::StoreFixture;
using testing::U;
using types::Uuid16;

// The interned id of "IS_PART_OF" in these tests (the first custom id is 6).
constexpr uint16_t kTreeEtype = 6;

Uuid16 seq_uuid(uint8_t first) {
  Uuid16::Bytes b;
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(first + i);
  return Uuid16(b);
}

// ---- derived identities ----

// Expected values are the first 16 bytes (32 hex digits) of `b3sum`'s digest of the hashed
// bytes, computed once with GNU printf and b3sum 1.2.0 and pasted here, e.g. for the first root:
//   printf 'kelvarin.tree.root.v1acme\x00Plan\x00Roadmap' | b3sum --no-names | cut -c1-32
// and for the fact edge (u1 = bytes 00..0f, u2 = bytes 10..1f, then the length as u64 big-endian):
//   printf 'kelvarin.enrich.fact.v1<u1><u2>\x00\x00\x00\x00\x00\x00\x00\x08WORKS_AT' | b3sum ...
struct IdentityCase {
  const char* what;
  Uuid16 got;
  const char* want_hex;
};

TEST(TreeIdentity, MatchesIndependentlyComputedDigests) {
  const Uuid16 u1 = seq_uuid(0x00), u2 = seq_uuid(0x10);
  const IdentityCase cases[] = {
      {"root", tree::tree_root_uuid("acme", "Plan", "Roadmap"), "e08f43eee3b1bd0c4f09d60af5e22c37"},
      {"root, another label", tree::tree_root_uuid("acme", "Goal", "Roadmap"),
       "5c473192c4dec9d8c5edf4be84a359a2"},
      {"root, all empty but the label", tree::tree_root_uuid("", "Plan", ""),
       "b6711c8ba2d36e52b222c469552d55bb"},
      {"root name hashed without normalizing", tree::tree_root_uuid("acme", "Plan", " roadmap"),
       "dd98bae436da750c940d4ba5d664572b"},
      {"tree edge", tree::is_part_of_edge_uuid(u1, u2), "de1522b80fb52a469301218c97b51038"},
      {"tree edge, swapped", tree::is_part_of_edge_uuid(u2, u1),
       "7dddbb903afd34a44a203fa772b9a1ff"},
      {"fact edge", identity::fact_edge_uuid(u1, u2, "WORKS_AT"),
       "8ba16bb9b9e141d3285443b40887231e"},
      {"fact edge, swapped", identity::fact_edge_uuid(u2, u1, "WORKS_AT"),
       "f623cce7301e54897f159bf4d595fc2b"},
      {"fact edge, name with a suffix", identity::fact_edge_uuid(u1, u2, "WORKS_ATX"),
       "310a5f3f777e5a77da328d90d7cbc9cc"},
      {"fact edge, empty name", identity::fact_edge_uuid(u1, u2, ""),
       "d502d1eb9bb360689958ae1ac05193e6"},
      {"link edge, own context", identity::link_edge_uuid("test.link.v1", u1, u2, "alias"),
       "01ceb867ecd6f8a479fc3acdfdbaf098"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(common::to_hex(c.got.span()), c.want_hex) << c.what;
  }
  EXPECT_EQ(identity::fact_edge_uuid(u1, u2, "WORKS_AT"),
            identity::link_edge_uuid(identity::kFactContext, u1, u2, "WORKS_AT"));
}

TEST(TreeIdentity, ProvenanceMergeIsASortedSetOfBytes) {
  const std::string a = B(U(0x01)), b = B(U(0x02)), hi = B(U(0x00, 0xFF));
  struct Case {
    const char* what;
    std::vector<std::string> existing;
    Uuid16 added;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, U(0x02), {b}},
      {"unsorted, high byte last", {hi, b}, U(0x01), {a, b, hi}},
      {"already present: unchanged", {a, b}, U(0x02), {a, b}},
      {"duplicates collapse", {b, a, b, a}, U(0x01), {a, b}},
      // A legacy id that is a prefix of a full one sorts before it.
      {"prefix first", {a, a.substr(0, 3)}, U(0x02), {a.substr(0, 3), a, b}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identity::merged_episode_provenance(c.existing, c.added), c.want) << c.what;
  }
  // The same inputs in any order give the same bytes.
  EXPECT_EQ(identity::merged_episode_provenance({a, hi}, U(0x02)),
            identity::merged_episode_provenance({b, hi}, U(0x01)));
}

TEST(TreeNames, NormalizeTrimsUnicodeBlanksAndLowersFully) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"  Roadmap  ", "roadmap"},
      {"ROADMAP", "roadmap"},
      {"\t\n Road Map \r", "road map"},          // inner blanks stay
      {"\u3000\u00a0Q1 Plan\u2003", "q1 plan"},  // ideographic, no-break and em space
      {"\u0130stanbul", "i\u0307stanbul"},       // one capital becomes two characters
      {"\u039f\u0394\u039f\u03a3", "\u03bf\u03b4\u03bf\u03c2"},  // final sigma
      {"\u03a3\u039f", "\u03c3\u03bf"},                          // a leading sigma is not final
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(tree::normalize_name(c.in), c.want) << c.in;
}

TEST(TreeEffect, PutTreeOrdinalCarriesItsFields) {
  const auto e = tree::build_put_tree_ordinal(U(1), U(2), 7);
  ASSERT_TRUE(e.has_put_tree_ordinal());
  EXPECT_EQ(e.put_tree_ordinal().parent_uuid(), B(U(1)));
  EXPECT_EQ(e.put_tree_ordinal().child_uuid(), B(U(2)));
  EXPECT_EQ(e.put_tree_ordinal().ordinal(), 7u);
}

// ---- reads over a real store ----

class TreeTest : public StoreFixture {
 protected:
  void ordinal(const Uuid16& parent, const Uuid16& child, uint32_t ord) {
    std::string v;
    common::put_be32(v, ord);
    put(Cf::ord_tree, keys::ord_tree_key(kShard, parent, child), v);
  }
  void node(const Uuid16& u, const std::string& name, std::vector<uint32_t> labels = {}) {
    v1::NodeRecord r;
    r.set_uuid(B(u));
    r.set_name(name);
    r.set_group_id("acme");
    for (uint32_t l : labels) r.add_labels(l);
    put_message(Cf::g_node, keys::node_key(kShard, u), r);
  }
  // A local tree edge parent -> child with every row that makes its adjacency authoritative.
  void tree_edge(const Uuid16& parent, const Uuid16& child) {
    const Uuid16 e = tree::is_part_of_edge_uuid(parent, child);
    v1::EdgeRecord r;
    r.set_edge_uuid(B(e));
    r.set_src(B(parent));
    r.set_dst(B(child));
    r.set_etype(kTreeEtype);
    auto txn = store().begin();
    const auto& inc = store().cf(Cf::g_edge_incidence);
    ASSERT_TRUE(
        txn.put(store().cf(Cf::g_edge), keys::edge_key(kShard, e), proto::encode_canonical(r)));
    ASSERT_TRUE(txn.put(inc, keys::edge_incidence_key(kShard, e),
                        keys::edge_incidence_value(3, parent, kTreeEtype, child)));
    ASSERT_TRUE(txn.put(inc, keys::edge_history_key(kShard, e),
                        keys::edge_history_value(1, 3, parent, kTreeEtype, child)));
    for (uint8_t dir : {0, 1}) {
      const Uuid16& endpoint = dir == 0 ? parent : child;
      ASSERT_TRUE(
          txn.put(inc, keys::derived_incidence_key(kShard, e, dir, parent, kTreeEtype, child), ""));
      ASSERT_TRUE(txn.put(inc, keys::endpoint_incidence_key(kShard, endpoint, dir, e), ""));
      ASSERT_TRUE(txn.put(inc, keys::edge_endpoint_incidence_key(kShard, e, dir, endpoint), ""));
    }
    auto io = keys::out_in_keys(kShard, parent, kTreeEtype, child, e);
    ASSERT_TRUE(txn.put(store().cf(Cf::g_out), io.out, ""));
    ASSERT_TRUE(txn.put(store().cf(Cf::g_in), io.in, ""));
    ASSERT_TRUE(txn.commit());
  }
  // A chain of n nodes U(1) -> U(2) -> ... -> U(n), by edges and ordinals.
  void chain(int n) {
    for (int i = 1; i <= n; ++i) node(U(i), "n" + std::to_string(i));
    for (int i = 1; i < n; ++i) {
      tree_edge(U(i), U(i + 1));
      ordinal(U(i), U(i + 1), 0);
    }
  }
  GraphResult<uint64_t> depth(const Uuid16& u, std::optional<uint16_t> etype = kTreeEtype) {
    auto txn = store().begin();
    return tree::tree_depth(txn, store(), kShard, u, etype);
  }
  GraphResult<std::optional<v1::TreeNode>> get(const Uuid16& root) {
    auto txn = store().begin();
    return tree::get_tree(txn, store(), kShard, root, SchemaRegistry::seeded());
  }
  std::vector<std::pair<Uuid16, uint32_t>> children(const Uuid16& parent) {
    auto txn = store().begin();
    auto r = tree::tree_children(txn, store(), kShard, parent);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : std::vector<std::pair<Uuid16, uint32_t>>{};
  }
  uint32_t next(const Uuid16& parent) {
    auto txn = store().begin();
    auto r = tree::next_tree_ordinal(txn, store(), kShard, parent);
    EXPECT_TRUE(r) << r.error().display();
    return r ? *r : 0;
  }
};

TEST_F(TreeTest, OrdinalsOrderSiblingsAndGiveTheNextFreeOne) {
  const Uuid16 p = U(0xAA);
  EXPECT_EQ(next(p), 0u);
  ordinal(p, U(3), 0);
  ordinal(p, U(1), 1);
  ordinal(p, U(2), 5);  // a deleted child left a gap below it
  EXPECT_EQ(next(p), 6u);
  ordinal(p, U(9), 1);  // the same ordinal twice: listed by child uuid
  put(Cf::ord_tree, keys::ord_tree_key(kShard, p, U(4)), "xyz");  // not 4 bytes: skipped
  ordinal(U(0xAB), U(5), 100);                                    // another parent
  const std::vector<std::pair<Uuid16, uint32_t>> want = {
      {U(3), 0}, {U(1), 1}, {U(9), 1}, {U(2), 5}};
  EXPECT_EQ(children(p), want);
  EXPECT_EQ(next(p), 6u);
}

TEST_F(TreeTest, OrdinalSaturatesAtTheLargestU32) {
  const Uuid16 p = U(0xAA);
  const uint32_t max = std::numeric_limits<uint32_t>::max();
  ordinal(p, U(1), max - 1);
  EXPECT_EQ(next(p), max);
  ordinal(p, U(2), max);
  EXPECT_EQ(next(p), max);  // handed out again
}

TEST_F(TreeTest, DamagedOrdTreeKeyIsMalformed) {
  const Uuid16 p = U(0xAA);
  ordinal(p, U(1), 0);
  put(Cf::ord_tree, keys::ord_tree_key(kShard, p, U(2)) + "x", std::string(4, '\0'));
  auto txn = store().begin();
  auto r = tree::tree_children(txn, store(), kShard, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: ord_tree key");
  auto n = tree::next_tree_ordinal(txn, store(), kShard, p);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().display(), "malformed data: ord_tree key");
}

TEST_F(TreeTest, ChildrenMatchByNormalizedName) {
  const Uuid16 p = U(0xAA);
  ordinal(p, U(1), 0);  // no node record: skipped
  ordinal(p, U(2), 1);
  ordinal(p, U(3), 2);
  ordinal(p, U(4), 3);
  node(U(2), "  Launch  ");
  node(U(3), "Budget");
  node(U(4), "LAUNCH");  // the same normalized name, later in sibling order
  auto txn = store().begin();
  for (const char* asked : {"  Launch  ", "LAUNCH", "launch"}) {
    auto hit = tree::child_with_name(txn, store(), kShard, p, tree::normalize_name(asked));
    ASSERT_TRUE(hit) << hit.error().display();
    EXPECT_EQ(*hit, U(2)) << asked;
  }
  auto miss = tree::child_with_name(txn, store(), kShard, p, "hiring");
  ASSERT_TRUE(miss);
  EXPECT_FALSE(*miss);
  // The caller normalizes: a name that is not normalized matches nothing.
  auto raw = tree::child_with_name(txn, store(), kShard, p, "Budget");
  ASSERT_TRUE(raw);
  EXPECT_FALSE(*raw);

  auto named = tree::tree_children_named(txn, store(), kShard, p);
  ASSERT_TRUE(named) << named.error().display();
  const std::vector<tree::NamedChild> want = {
      {U(2), 1, "launch"}, {U(3), 2, "budget"}, {U(4), 3, "launch"}};
  EXPECT_EQ(*named, want);
}

TEST_F(TreeTest, DepthFollowsTheFirstParentUpToTheCap) {
  chain(21);
  EXPECT_EQ(*depth(U(1)), 1u);                 // the root
  EXPECT_EQ(*depth(U(20)), 20u);               // the deepest node of a 20-node chain
  EXPECT_EQ(*depth(U(21)), 21u);               // one level more: reported as beyond the cap
  EXPECT_EQ(*depth(U(21), std::nullopt), 1u);  // no tree edge type: nothing is read

  // A second parent with a larger uuid is ignored; one with a smaller uuid is followed.
  node(U(0xF0), "late parent");
  tree_edge(U(0xF0), U(5));
  EXPECT_EQ(*depth(U(5)), 5u);
  node(U(0x00, 0x00), "early root");
  tree_edge(U(0x00, 0x00), U(5));
  EXPECT_EQ(*depth(U(5)), 2u);
}

TEST_F(TreeTest, DepthOfACycleIsBeyondTheCap) {
  node(U(0x41), "a");
  node(U(0x42), "b");
  tree_edge(U(0x41), U(0x42));
  tree_edge(U(0x42), U(0x41));
  EXPECT_EQ(*depth(U(0x41)), 21u);
  EXPECT_EQ(*depth(U(0x42)), 21u);
  // A self loop too.
  node(U(0x43), "c");
  tree_edge(U(0x43), U(0x43));
  EXPECT_EQ(*depth(U(0x43)), 21u);
}

// Levels of a returned tree: 1 for a leaf.
int levels(const v1::TreeNode& n) {
  int deepest = 0;
  for (const auto& c : n.children()) deepest = std::max(deepest, levels(c));
  return deepest + 1;
}

TEST_F(TreeTest, GetTreeCutsAtTwentyOneLevels) {
  {
    auto none = get(U(0x99));
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
  }
  chain(21);  // depths 0..20: returned whole
  auto whole = get(U(1));
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ(levels(**whole), 21);
  chain(25);  // deeper: cut at depth 20, whose node has no children
  auto cut = get(U(1));
  ASSERT_TRUE(cut && *cut);
  EXPECT_EQ(levels(**cut), 21);
  const v1::TreeNode* n = &**cut;
  for (int d = 0; d < 20; ++d) n = &n->children(0);
  EXPECT_EQ(n->uuid(), B(U(21)));
  EXPECT_EQ(n->children_size(), 0);
}

TEST_F(TreeTest, GetTreeFillsNodesInSiblingOrder) {
  // Root A with children C (ordinal 0), B (ordinal 2), a deleted child (ordinal 1); D is a child
  // of both B and C, and E a child of D: under C (reached first) D is listed with E, under B it
  // is a leaf.
  const Uuid16 a = U(0xA0), b = U(0xB0), c = U(0xC0), d = U(0xD0), e = U(0xE0);
  node(a, "Root", {1});      // Entity
  node(b, "Beta", {4242});   // an id with no name: empty label
  node(c, "Gamma");          // no labels: empty label
  node(d, "Delta", {3, 1});  // the first label counts: Community
  node(e, "Eps");
  ordinal(a, c, 0);
  ordinal(a, U(0x01), 1);
  ordinal(a, b, 2);
  ordinal(c, d, 0);
  ordinal(b, d, 0);
  ordinal(d, e, 7);
  auto t = get(a);
  ASSERT_TRUE(t) << t.error().display();
  ASSERT_TRUE(*t);
  const v1::TreeNode& root = **t;
  EXPECT_EQ(root.uuid(), B(a));
  EXPECT_EQ(root.name(), "Root");
  EXPECT_EQ(root.label(), "Entity");
  EXPECT_EQ(root.group_id(), "acme");
  EXPECT_EQ(root.ordinal(), 0u);
  ASSERT_EQ(root.children_size(), 2);
  const auto& gamma = root.children(0);
  const auto& beta = root.children(1);
  EXPECT_EQ(gamma.uuid(), B(c));
  EXPECT_EQ(gamma.label(), "");
  EXPECT_EQ(beta.uuid(), B(b));
  EXPECT_EQ(beta.ordinal(), 2u);
  EXPECT_EQ(beta.label(), "");
  ASSERT_EQ(gamma.children_size(), 1);
  EXPECT_EQ(gamma.children(0).label(), "Community");
  ASSERT_EQ(gamma.children(0).children_size(), 1);
  EXPECT_EQ(gamma.children(0).children(0).uuid(), B(e));
  EXPECT_EQ(gamma.children(0).children(0).ordinal(), 7u);
  ASSERT_EQ(beta.children_size(), 1);
  EXPECT_EQ(beta.children(0).uuid(), B(d));
  EXPECT_EQ(beta.children(0).children_size(), 0);
}

TEST_F(TreeTest, GetTreeOfACycleEnds) {
  node(U(1), "a");
  node(U(2), "b");
  ordinal(U(1), U(2), 0);
  ordinal(U(2), U(1), 0);
  auto t = get(U(1));
  ASSERT_TRUE(t && *t);
  EXPECT_EQ(levels(**t), 3);  // a, b, and a again as a leaf
}

TEST_F(TreeTest, StorageFailuresArePassedOn) {
  chain(3);
  damage_family(Cf::g_node);
  auto txn = store().begin();
  auto t = tree::get_tree(txn, store(), kShard, U(1), SchemaRegistry::seeded());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().kind(), GraphError::Kind::Tulm);
  auto named = tree::tree_children_named(txn, store(), kShard, U(1));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error().kind(), GraphError::Kind::Tulm);
  auto hit = tree::child_with_name(txn, store(), kShard, U(1), "n2");
  ASSERT_FALSE(hit);
  EXPECT_EQ(hit.error().kind(), GraphError::Kind::Tulm);

  damage_family(Cf::ord_tree);
  auto txn2 = store().begin();
  auto next = tree::next_tree_ordinal(txn2, store(), kShard, U(1));
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().kind(), GraphError::Kind::Tulm);

  damage_family(Cf::g_in);
  auto txn3 = store().begin();
  auto d = tree::tree_depth(txn3, store(), kShard, U(3), kTreeEtype);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().kind(), GraphError::Kind::Tulm);
}

// A seeded run of appends (at the next free ordinal, at one spot many times, at the largest
// ordinal), moves (a child's row rewritten under another parent), deletes of child rows and of
// parents' records, over nodes that also reach each other in cycles, with reopens in between; after
// every step each node's children, next ordinal, named children and whole tree are checked against
// a model that holds the rows and the records and walks them by brute force.
TEST_F(TreeTest, ChildrenAndTreesFollowAModelOfTheRows) {
  constexpr uint8_t kNodes = 14;
  const std::vector<std::string> names = {"Alpha", "  alpha ", "BETA",
                                          "beta",  "Gamma",    "\u00C9t\u00E9"};
  std::mt19937_64 rng(20261220);
  auto pick = [&](uint64_t n) { return rng() % n; };
  auto uuid = [](uint64_t i) {
    return U(static_cast<uint8_t>(i + 1), static_cast<uint8_t>(i % 3));
  };
  std::map<std::pair<Uuid16, Uuid16>, uint32_t> rows;  // (parent, child) -> ordinal
  std::map<Uuid16, std::string> records;               // node -> name

  auto model_children = [&](const Uuid16& parent) {
    std::vector<std::pair<Uuid16, uint32_t>> out;
    for (const auto& [k, ord] : rows) {
      if (k.first == parent) out.emplace_back(k.second, ord);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
      return a.second != b.second ? a.second < b.second : a.first < b.first;
    });
    return out;
  };
  auto model_next = [&](const Uuid16& parent) -> uint32_t {
    uint32_t largest = 0;
    bool any = false;
    for (const auto& [child, ord] : model_children(parent)) {
      largest = std::max(largest, ord);
      any = true;
    }
    if (!any) return 0;
    return largest == std::numeric_limits<uint32_t>::max() ? largest : largest + 1;
  };
  // The expected tree, printed as nested text so a difference shows where it lies.
  std::function<void(const Uuid16&, uint32_t, uint64_t, std::set<Uuid16>&, std::string&)>
      model_tree = [&](const Uuid16& n, uint32_t ord, uint64_t depth, std::set<Uuid16>& visited,
                       std::string& out) {
        auto rec = records.find(n);
        if (rec == records.end()) return;
        out += "(" + std::to_string(n.bytes()[15]) + ":" + rec->second + "@" + std::to_string(ord);
        if (depth < 20 && visited.insert(n).second) {
          for (const auto& [child, child_ord] : model_children(n)) {
            model_tree(child, child_ord, depth + 1, visited, out);
          }
        }
        out += ")";
      };
  std::function<void(const v1::TreeNode&, std::string&)> print = [&](const v1::TreeNode& t,
                                                                     std::string& out) {
    out += "(" + std::to_string(static_cast<uint8_t>(t.uuid()[15])) + ":" + t.name() + "@" +
           std::to_string(t.ordinal());
    for (const auto& c : t.children()) print(c, out);
    out += ")";
  };

  for (uint8_t i = 0; i < kNodes; ++i) {
    const std::string name = names[pick(names.size())];
    node(uuid(i), name);
    records[uuid(i)] = name;
  }
  for (int step = 0; step < 250; ++step) {
    const Uuid16 parent = uuid(pick(kNodes / 2));  // parents among the first half: deep chains
    const Uuid16 child = uuid(pick(kNodes));
    switch (pick(12)) {
      case 0:
        open();
        break;
      case 1: {  // a parent's record is deleted; its rows stay
        del(Cf::g_node, keys::node_key(kShard, parent));
        records.erase(parent);
        break;
      }
      case 2: {  // the record comes back under another name
        const std::string name = names[pick(names.size())];
        node(parent, name);
        records[parent] = name;
        break;
      }
      case 3: {  // a child row removed: a gap in the ordinals
        auto c = model_children(parent);
        if (c.empty()) break;
        const Uuid16 gone = c[pick(c.size())].first;
        del(Cf::ord_tree, keys::ord_tree_key(kShard, parent, gone));
        rows.erase({parent, gone});
        break;
      }
      case 4: {  // a move: the child leaves one parent for another at that one's next ordinal
        const Uuid16 from = uuid(pick(kNodes / 2));
        if (!rows.contains({from, child})) break;
        del(Cf::ord_tree, keys::ord_tree_key(kShard, from, child));
        rows.erase({from, child});
        const uint32_t ord = next(parent);
        ordinal(parent, child, ord);
        rows[{parent, child}] = ord;
        break;
      }
      case 5: {  // many children at one spot, and the largest ordinal
        const uint32_t ord = pick(2) ? 3u : std::numeric_limits<uint32_t>::max();
        ordinal(parent, child, ord);
        rows[{parent, child}] = ord;
        break;
      }
      default: {  // an append at the next free ordinal, as the tree service makes it
        const uint32_t ord = next(parent);
        ordinal(parent, child, ord);
        rows[{parent, child}] = ord;
      }
    }
    auto txn = store().begin();
    for (uint8_t i = 0; i < kNodes; ++i) {
      const Uuid16 n = uuid(i);
      auto c = tree::tree_children(txn, store(), kShard, n);
      ASSERT_TRUE(c) << c.error().display();
      EXPECT_EQ(*c, model_children(n)) << "step " << step << " node " << int(i);
      auto nx = tree::next_tree_ordinal(txn, store(), kShard, n);
      ASSERT_TRUE(nx);
      EXPECT_EQ(*nx, model_next(n)) << "step " << step << " node " << int(i);
      std::vector<tree::NamedChild> want_named;
      for (const auto& [ch, ord] : model_children(n)) {
        if (records.contains(ch)) {
          want_named.push_back({ch, ord, tree::normalize_name(records[ch])});
        }
      }
      auto named = tree::tree_children_named(txn, store(), kShard, n);
      ASSERT_TRUE(named);
      EXPECT_EQ(*named, want_named) << "step " << step << " node " << int(i);
      for (const std::string& name :
           {std::string("alpha"), std::string("beta"), std::string("\u00E9t\u00E9")}) {
        std::optional<Uuid16> want;
        for (const auto& w : want_named) {
          if (w.normalized_name == name) {
            want = w.uuid;
            break;
          }
        }
        auto got = tree::child_with_name(txn, store(), kShard, n, name);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, want) << "step " << step << " node " << int(i) << " " << name;
      }
      std::set<Uuid16> visited;
      std::string want_tree;
      model_tree(n, 0, 0, visited, want_tree);
      auto t = tree::get_tree(txn, store(), kShard, n, SchemaRegistry::seeded());
      ASSERT_TRUE(t) << t.error().display();
      std::string got_tree;
      if (*t) print(**t, got_tree);
      EXPECT_EQ(got_tree, want_tree) << "step " << step << " root " << int(i);
    }
    if (HasFailure()) return;
  }
}

// Seeded sets of tree edges over nodes in long chains with side branches, shared children and
// cycles: every node's depth follows its smallest parent up to a root, and lies beyond the cap for
// a chain longer than 20 or a cycle, as a model of the edges says.
TEST_F(TreeTest, DepthFollowsAModelOfTheEdges) {
  constexpr int kNodes = 30;
  std::mt19937_64 rng(20261220);
  auto pick = [&](uint64_t n) { return rng() % n; };
  for (int i = 1; i <= kNodes; ++i) node(U(static_cast<uint8_t>(i)), "n");
  std::map<int, std::set<int>> parents;  // child -> parents
  auto add = [&](int parent, int child) {
    tree_edge(U(static_cast<uint8_t>(parent)), U(static_cast<uint8_t>(child)));
    parents[child].insert(parent);
  };
  // A chain 1 -> 2 -> ... -> 25 first, then random edges, some closing cycles.
  for (int i = 1; i < 25; ++i) add(i, i + 1);
  for (int round = 0; round < 4; ++round) {
    for (int k = 0; k < 6; ++k) {
      add(1 + static_cast<int>(pick(kNodes)), 1 + static_cast<int>(pick(kNodes)));
    }
    for (int n = 1; n <= kNodes; ++n) {
      uint64_t want = 1;
      std::set<int> visited{n};
      for (int cur = n;;) {
        auto p = parents.find(cur);
        if (p == parents.end() || p->second.empty()) break;
        const int parent = *p->second.begin();
        if (want >= 20 || !visited.insert(parent).second) {
          want = 21;
          break;
        }
        cur = parent;
        ++want;
      }
      auto got = depth(U(static_cast<uint8_t>(n)));
      ASSERT_TRUE(got) << got.error().display();
      EXPECT_EQ(*got, want) << "round " << round << " node " << n;
    }
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelvarin::graph
