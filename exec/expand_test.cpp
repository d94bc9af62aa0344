// Read scripts expand through answers kept per snapshot: whatever was read before, each read must
// answer what the store holds at its own snapshot, under its own scope.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "exec/testutil/pipeline_fixture.h"
#include "graph/expand_cache.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT
using Rows = std::vector<std::string>;

// a -> b -> c and a -> c.
class Triangle : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    for (auto [id, name] : {std::pair{1, "a"}, {2, "b"}, {3, "c"}}) {
      add_node(node(static_cast<uint8_t>(id), name));
    }
    add_edge(edge(1, 1, 2, "ab"));
    add_edge(edge(2, 2, 3, "bc"));
    add_edge(edge(3, 1, 3, "ac"));
  }

  Rows scoped(std::string_view query, AclScope scope) {
    auto r = read(query, {}, {}, {}, std::move(scope));
    EXPECT_TRUE(r) << query << ": " << r.error().display();
    return r ? texts(r->rows) : Rows{"<error>"};
  }

  static std::string tag_of(std::string_view group) {
    auto tag = types::AclTag::group_for(group).to_bytes();
    return {reinterpret_cast<const char*>(tag.data()), tag.size()};
  }
};

const std::vector<std::string> kQueries = {
    "MATCH (a {name: 'a'})-[r]->(b) RETURN b.name, r.fact",
    "MATCH (a {name: 'a'})-[]->()-[]->(c) RETURN c.name",
    "MATCH p = (a {name: 'a'})-[*0..2]->(x) RETURN x.name, p",
    "MATCH (a {name: 'a'})-[rs*1..2]->(x) RETURN x.name, rs",
    "MATCH (c {name: 'c'})<-[*1..2]-(x) RETURN x.name",
    "MATCH (a {name: 'a'})-[]-(x) RETURN count(x)",
};

TEST_F(Triangle, EachReadAnswersItsOwnSnapshot) {
  const std::vector<Rows> before = {
      {"'b' 'ab'", "'c' 'ac'"},
      {"'c'"},
      {"'a' a", "'b' a-b", "'c' a-c", "'c' a-b-c"},
      {"'b' [ab]", "'c' [ac]", "'c' [ab,bc]"},
      {"'a'", "'b'", "'a'"},
      {"2"},
  };
  // b renamed, a -> b deleted, c -> a added: each its own commit.
  const std::vector<Rows> after = {
      {"'c' 'ac'"},
      {"'a'"},
      {"'a' a", "'c' a-c", "'a' a-c-a"},
      {"'c' [ac]", "'a' [ac,ca]"},
      {"'a'", "'bb'", "'c'"},
      {"2"},
  };
  auto check = [&](const std::vector<Rows>& want) {
    for (size_t i = 0; i < kQueries.size(); ++i) {
      EXPECT_EQ(rows(kQueries[i]), want[i]) << kQueries[i];
      const uint64_t hits = graph::ExpandCache::shared().hits();
      EXPECT_EQ(rows(kQueries[i]), want[i]) << kQueries[i] << " (again)";
      EXPECT_GT(graph::ExpandCache::shared().hits(), hits) << kQueries[i] << " read again";
    }
  };
  check(before);
  put_node(node(2, "bb"));
  put(storage::Cf::g_edge_incidence, storage::keys::edge_history_key(kShard, U(1, 0xEE)),
      storage::keys::edge_history_value(2, 3, U(1), 1, U(2)));
  add_edge(edge(4, 3, 1, "ca"));
  check(after);
}

TEST_F(Triangle, SharedAnswersAreFilteredByEachReadersScope) {
  // b and the edge a -> c belong to group h; d and a -> d to group g.
  auto b = node(2, "b");
  b.set_acl_tag(tag_of("h"));
  put_node(b);
  auto ac = edge(3, 1, 3, "ac");
  ac.set_acl_tag(tag_of("h"));
  add_edge(ac);
  add_node(node(4, "d"));
  add_edge(edge(5, 1, 4, "ad"));
  const std::string q = kQueries[0];
  const auto only_g = AclScope::of_tags({types::AclTag::group_for("g")});
  const Rows everything = {"'b' 'ab'", "'c' 'ac'", "'d' 'ad'"};
  EXPECT_EQ(scoped(q, AclScope::all()), everything);
  EXPECT_EQ(scoped(q, only_g), Rows{"'d' 'ad'"});
  EXPECT_EQ(scoped(q, AclScope::all()), everything);
  EXPECT_EQ(scoped("MATCH (a {name: 'a'})-[*1..2]->(x) RETURN x.name", only_g), Rows{"'d'"});
}

// A hub with more adjacency rows than are checked with point reads (its endpoint rows are read
// with one scan) and a small node sharing its neighbours: expansions one after another at one
// snapshot, out and in, each list their own node's rows, and the hub's row whose endpoint row is
// gone is left out.
class HubAndSmall : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    add_node(node(10, "hub"));
    add_node(node(40, "small"));
    for (uint8_t n = 11; n <= 30; ++n) {
      add_node(node(n, "n" + std::to_string(n)));
      add_edge(edge(n, 10, n, "h" + std::to_string(n)));
    }
    add_edge(edge(41, 40, 11, "s11"));
    add_edge(edge(42, 40, 12, "s12"));
    del(storage::Cf::g_edge_incidence,
        storage::keys::endpoint_incidence_key(kShard, U(10), 0, U(15, 0xEE)));
  }
};

TEST_F(HubAndSmall, ExpansionsInTurnListTheirOwnRows) {
  const std::vector<std::pair<std::string, Rows>> reads = {
      {"MATCH (a {name: 'small'})-[r]->(b) RETURN r.fact", {"'s11'", "'s12'"}},
      {"MATCH (a {name: 'hub'})-[]->(b) RETURN count(b)", {"19"}},
      {"MATCH (b {name: 'n12'})<-[r]-(a) RETURN r.fact", {"'h12'", "'s12'"}},
      {"MATCH (b {name: 'n15'})<-[r]-(a) RETURN r.fact", {"'h15'"}},
      {"MATCH (a {name: 'small'})-[]->(b) RETURN count(b)", {"2"}},
      {"MATCH (a {name: 'hub'})-[r]->(b {name: 'n15'}) RETURN r.fact", {}},
      {"MATCH (a {name: 'hub'})-[r]->(b {name: 'n16'}) RETURN r.fact", {"'h16'"}},
  };
  for (const auto& [query, want] : reads) {
    Rows got = rows(query);
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, want) << query;
  }
}

}  // namespace
}  // namespace kelvarin::exec
