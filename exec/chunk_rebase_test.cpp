// A chunk of CALL { ... } IN TRANSACTIONS that changes an element the script's earlier statements
// have changed too commits only its own change of it, made to the committed record (the script's
// pending change is invisible to it): the earlier change waits for the script's batch, so a script
// that fails after the chunk leaves the element as stored plus what the chunk did, and a script
// that succeeds leaves both changes, the chunk's standing over the script's where both changed the
// same property. An element only the script has created is not there for the chunk.
#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "exec/testutil/write_fixture.h"

namespace kelvarin::exec {
namespace {

using testing::U;
using testing::US;
using types::Value;

// A statement that fails when it runs, after every chunk before it has committed.
constexpr const char* kFail = "; CREATE (z {name: 'none'})";

// Each run of a case writes its own elements (their uuids start with the run's number) into the
// one store: alice -R r-> bob, and dave's uuid, which nothing holds yet.
class ChunkRebase : public testing::WriteFixture {
 protected:
  // "<name> k=.. x=.." of a stored record's name (or fact) and integer attributes, "absent"
  // without a stored record.
  template <typename Record>
  static std::string state(const std::optional<Record>& r, const std::string& name) {
    if (!r) return "absent";
    std::map<std::string, std::string> attrs;
    for (const auto& [k, v] : r->attributes()) {
      attrs[k] = v.has_int_value() ? std::to_string(v.int_value()) : "?";
    }
    std::string out = name;
    for (const auto& [k, v] : attrs) out += " " + k + "=" + v;
    return out;
  }
  // The stored alice, relationship r and dave of the current run.
  std::vector<std::string> run_state() {
    auto a = stored_node(U(1, run_));
    auto r = stored_edge(U(3, run_));
    auto d = stored_node(U(4, run_));
    return {state(a, a ? a->name() : ""), state(r, r ? r->fact() : ""),
            state(d, d ? d->name() : "")};
  }
};

TEST_F(ChunkRebase, TheChunkCommitsOnlyItsOwnChange) {
  struct Case {
    const char* script;
    // Whether the script fails without the failing statement too (nothing of its chunk commits).
    bool refused;
    // The stored alice, relationship r and dave after the script failed, and after it succeeded.
    std::vector<std::string> after_failure;
    std::vector<std::string> after_success;
  };
  const std::vector<Case> cases = {
      {"MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET "
       "a.k = i } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"alice k=1", "ab", "absent"},
       {"alice k=1 x=1", "ab", "absent"}},
      // The chunk reads the committed record, not the script's pending change of it.
      {"MATCH (a {uuid: $a}) SET a.name = 'ann', a.x = 1; UNWIND [1, 2, 3] AS i CALL (i) { MATCH "
       "(a {uuid: $a}) SET a.k = coalesce(a.k, 0) + coalesce(a.x, 10) } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"alice k=30", "ab", "absent"},
       {"ann k=30 x=1", "ab", "absent"}},
      // The chunk's change of a property the script changed before is the chunk's to commit, and
      // it stands over the script's.
      {"MATCH (a {uuid: $a}) SET a.k = 5, a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: "
       "$a}) SET a.k = coalesce(a.k, 0) + 1 } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"alice k=1", "ab", "absent"},
       {"alice k=1 x=1", "ab", "absent"}},
      // A chunk that replaces the properties replaces those it found; the script's pending ones,
      // which it could not see, stay.
      {"MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET a "
       "= {name: 'al', k: i} } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"al k=1", "ab", "absent"},
       {"al k=1 x=1", "ab", "absent"}},
      {"MATCH ()-[r {uuid: $r}]->() SET r.x = 1, r.fact = 'f'; UNWIND [1] AS i CALL (i) { MATCH "
       "()-[r {uuid: $r}]->() SET r.k = i } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"alice", "ab k=1", "absent"},
       {"alice", "f k=1 x=1", "absent"}},
      // An element only the script has created is not there for the chunk, and is committed with
      // the script.
      {"CREATE (d {uuid: $d, name: 'dave'}); UNWIND [1, 2] AS i CALL (i) { MATCH (d {uuid: $d}) "
       "SET d.k = i } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"alice", "ab", "absent"},
       {"alice", "ab", "dave"}},
      // A node the chunk deletes is deleted, whatever the script changed of it before.
      {"MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) DETACH "
       "DELETE a } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"absent", "absent", "absent"},
       {"absent", "absent", "absent"}},
      // A relationship the script deleted, or moved off the node, before the chunk still stands
      // for the chunk, whose plain DELETE of the node is refused.
      {"MATCH ()-[r {uuid: $r}]->() DELETE r; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) "
       "DELETE a } IN TRANSACTIONS OF 1 ROWS",
       true,
       {"alice", "ab", "absent"},
       {"alice", "ab", "absent"}},
      {"MATCH (b {uuid: $b}) CREATE (b)-[:R {uuid: $r, fact: 'bb'}]->(b); UNWIND [1] AS i CALL "
       "(i) { MATCH (a {uuid: $a}) DELETE a } IN TRANSACTIONS OF 1 ROWS",
       true,
       {"alice", "ab", "absent"},
       {"alice", "ab", "absent"}},
      // A node the script deleted with DETACH and a chunk creates again: the chunk's record
      // replaces the stored one, and the script's deletion, committed after it, removes it and
      // its relationships.
      {"MATCH (a {uuid: $a}) DETACH DELETE a; UNWIND [1] AS i CALL (i) { CREATE (a {uuid: $a, "
       "name: 'new'}) } IN TRANSACTIONS OF 1 ROWS",
       false,
       {"new", "ab", "absent"},
       {"absent", "absent", "absent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    for (const bool fail : {true, false}) {
      SCOPED_TRACE(fail ? "failing script" : "succeeding script");
      auto r = write(std::string(c.script) + (fail ? kFail : ""), next_run());
      EXPECT_EQ(static_cast<bool>(r), !fail && !c.refused) << (r ? "" : r.error().display());
      EXPECT_EQ(run_state(), fail ? c.after_failure : c.after_success);
    }
  }
}

// Labels the script added before the chunk wait for the script's batch; those the chunk adds are
// the chunk's.
TEST_F(ChunkRebase, LabelsAddedBeforeTheChunk) {
  struct Case {
    bool fail;
    const char* labels;
  };
  for (const Case c : {Case{true, "false true"}, Case{false, "true true"}}) {
    const types::ValueMap p = next_run();
    auto r = write(std::string("MATCH (a {uuid: $a}) SET a:Before; UNWIND [1] AS i CALL (i) { "
                               "MATCH (a {uuid: $a}) SET a:During } IN TRANSACTIONS OF 1 ROWS") +
                       (c.fail ? kFail : ""),
                   p);
    EXPECT_EQ(static_cast<bool>(r), !c.fail);
    EXPECT_EQ(rows("MATCH (a {uuid: $a}) RETURN a:Before AS x, a:During AS y, a:Entity AS z", p),
              std::vector<std::string>{std::string(c.labels) + " true"});
  }
}

// ---- random scripts against a model ----
//
// Properties and labels of alice and of the relationship r, changed by statements and by chunks in
// any order. The model keeps what is committed and what the script has pending: a chunk sees the
// committed state only and commits what it leaves, and the script's pending state takes what the
// chunk changed of the committed one (properties it set otherwise or removed, labels it added). A
// failing script leaves the committed state; a succeeding one the pending state over it.

struct MState {
  std::map<std::string, int64_t> props;
  std::set<std::string> labels;
  bool operator==(const MState&) const = default;
};

// `onto` with the changes that turned `found` into `left`.
MState with_changes(MState onto, const MState& found, const MState& left) {
  for (const auto& [k, v] : found.props) {
    if (!left.props.contains(k)) onto.props.erase(k);
  }
  for (const auto& [k, v] : left.props) {
    auto it = found.props.find(k);
    if (it == found.props.end() || it->second != v) onto.props[k] = v;
  }
  for (const auto& l : found.labels) {
    if (!left.labels.contains(l)) onto.labels.erase(l);
  }
  for (const auto& l : left.labels) {
    if (!found.labels.contains(l)) onto.labels.insert(l);
  }
  return onto;
}

struct MChange {
  std::string cypher;  // over variable n
  std::function<void(MState&)> apply;
};

TEST_F(ChunkRebase, RandomScriptsAgreeWithTheModel) {
  std::mt19937 rng(20261220);
  const auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<uint32_t>(n)); };
  const std::vector<std::string> keys = {"p", "q"};
  const std::vector<std::string> label_names = {"L1", "L2"};
  for (int script = 0; script < 200; ++script) {
    SCOPED_TRACE(script);
    // Element 0 is alice, 1 the relationship.
    std::array<MState, 2> committed;
    std::array<std::optional<MState>, 2> pending;
    const auto view = [&](int e) { return pending[e] ? *pending[e] : committed[e]; };
    const auto change = [&](int e) {
      const std::string key = keys[pick(2)];
      const int64_t v = pick(3) + 1;
      switch (pick(e == 0 ? 4 : 3)) {
        case 0:
          return MChange{fmt::format("SET n.{} = {}", key, v),
                         [=](MState& s) { s.props[key] = v; }};
        case 1:
          return MChange{fmt::format("SET n.{0} = coalesce(n.{0}, 0) + 1", key), [=](MState& s) {
                           s.props[key] = s.props.contains(key) ? s.props[key] + 1 : 1;
                         }};
        case 2:
          return MChange{fmt::format("SET n = {{{}: {}}}", key, v), [=](MState& s) {
                           s.props = {{key, v}};
                         }};
        default: {
          const std::string l = label_names[pick(2)];
          return MChange{"SET n:" + l, [=](MState& s) { s.labels.insert(l); }};
        }
      }
    };
    std::string text;
    const int statements = pick(4) + 1;
    for (int i = 0; i < statements; ++i) {
      const int e = pick(2);
      const MChange c = change(e);
      const std::string match = e == 0 ? "MATCH (n {uuid: $a}) " : "MATCH ()-[n {uuid: $r}]->() ";
      if (!text.empty()) text += "; ";
      if (pick(2) == 0) {
        text += match + c.cypher;
        MState s = view(e);
        c.apply(s);
        pending[e] = s;
      } else {
        const int chunks = pick(2) + 1;
        text += fmt::format("UNWIND {} AS i CALL (i) {{ {}{} }} IN TRANSACTIONS OF 1 ROWS",
                            chunks == 1 ? "[1]" : "[1, 2]", match, c.cypher);
        for (int k = 0; k < chunks; ++k) {
          const MState found = committed[e];
          MState left = found;
          c.apply(left);
          committed[e] = left;
          if (pending[e]) pending[e] = with_changes(*pending[e], found, left);
        }
      }
    }
    const bool fail = pick(2) == 0;
    SCOPED_TRACE(text + (fail ? kFail : ""));
    const types::ValueMap p = next_run();
    auto r = write(text + (fail ? kFail : ""), p);
    ASSERT_EQ(static_cast<bool>(r), !fail) << (r ? "" : r.error().display());

    std::array<MState, 2> want = {view(0), view(1)};
    if (fail) want = committed;
    std::array<MState, 2> got;
    auto a = stored_node(U(1, run_));
    auto e = stored_edge(U(3, run_));
    ASSERT_TRUE(a && e);
    for (const auto& [k, v] : a->attributes()) got[0].props[k] = v.int_value();
    for (const auto& [k, v] : e->attributes()) got[1].props[k] = v.int_value();
    auto labels = rows("MATCH (n {uuid: $a}) RETURN n:L1 AS l1, n:L2 AS l2", p);
    ASSERT_EQ(labels.size(), 1u);
    if (labels[0].starts_with("true")) got[0].labels.insert("L1");
    if (labels[0].ends_with("true")) got[0].labels.insert("L2");
    EXPECT_EQ(got[0].props, want[0].props) << "alice";
    EXPECT_EQ(got[0].labels, want[0].labels) << "alice";
    EXPECT_EQ(got[1].props, want[1].props) << "r";
  }
}

}  // namespace
}  // namespace kelvarin::exec
