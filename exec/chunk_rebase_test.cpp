// A chunk of CALL { ... } IN TRANSACTIONS that changes an element the script's earlier statements
// have changed too commits only its own change of it: the earlier change waits for the script's
// batch, so a script that fails after the chunk leaves the element as stored plus what the chunk
// did, and a script that succeeds leaves both changes. An element only the script has created
// stays with the script's batch when the chunk merely changes it.
#include <gtest/gtest.h>

#include <map>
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
  // The parameters of a new run, whose graph is written.
  types::ValueMap next_run() {
    ++run_;
    types::ValueMap p = {{"a", Value(US(1, run_))},
                         {"b", Value(US(2, run_))},
                         {"d", Value(US(4, run_))},
                         {"r", Value(US(3, run_))}};
    write_ok(
        "CREATE (a:Entity {uuid: $a, name: 'alice'})-[:R {uuid: $r, fact: 'ab'}]->"
        "(b:Entity {uuid: $b, name: 'bob'})",
        p);
    return p;
  }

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

  uint8_t run_ = 0;
};

TEST_F(ChunkRebase, TheChunkCommitsOnlyItsOwnChange) {
  struct Case {
    const char* script;
    // The stored alice, relationship r and dave after the script failed, and after it succeeded.
    std::vector<std::string> after_failure;
    std::vector<std::string> after_success;
  };
  const std::vector<Case> cases = {
      {"MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET "
       "a.k = i } IN TRANSACTIONS OF 1 ROWS",
       {"alice k=1", "ab", "absent"},
       {"alice k=1 x=1", "ab", "absent"}},
      {"MATCH (a {uuid: $a}) SET a.name = 'ann', a.x = 1; UNWIND [1, 2, 3] AS i CALL (i) { MATCH "
       "(a {uuid: $a}) SET a.k = coalesce(a.k, 0) + a.x } IN TRANSACTIONS OF 1 ROWS",
       {"alice k=3", "ab", "absent"},
       {"ann k=3 x=1", "ab", "absent"}},
      // The chunk's change of a property the script changed before is the chunk's to commit.
      {"MATCH (a {uuid: $a}) SET a.k = 5, a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: "
       "$a}) SET a.k = a.k + 1 } IN TRANSACTIONS OF 1 ROWS",
       {"alice k=6", "ab", "absent"},
       {"alice k=6 x=1", "ab", "absent"}},
      // A chunk that replaces the properties removes those the script had set before.
      {"MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) SET a "
       "= {name: 'al', k: i} } IN TRANSACTIONS OF 1 ROWS",
       {"al k=1", "ab", "absent"},
       {"al k=1", "ab", "absent"}},
      {"MATCH ()-[r {uuid: $r}]->() SET r.x = 1, r.fact = 'f'; UNWIND [1] AS i CALL (i) { MATCH "
       "()-[r {uuid: $r}]->() SET r.k = i } IN TRANSACTIONS OF 1 ROWS",
       {"alice", "ab k=1", "absent"},
       {"alice", "f k=1 x=1", "absent"}},
      // An element only the script has created is committed with the script.
      {"CREATE (d {uuid: $d, name: 'dave'}); UNWIND [1, 2] AS i CALL (i) { MATCH (d {uuid: $d}) "
       "SET d.k = i } IN TRANSACTIONS OF 1 ROWS",
       {"alice", "ab", "absent"},
       {"alice", "ab", "dave k=2"}},
      // A node the chunk deletes is deleted, whatever the script changed of it before.
      {"MATCH (a {uuid: $a}) SET a.x = 1; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) DETACH "
       "DELETE a } IN TRANSACTIONS OF 1 ROWS",
       {"absent", "absent", "absent"},
       {"absent", "absent", "absent"}},
      // A node the chunk deletes without DETACH takes along the deletion of its relationship that
      // the script staged before: the chunk's batch would not apply without it.
      {"MATCH ()-[r {uuid: $r}]->() DELETE r; UNWIND [1] AS i CALL (i) { MATCH (a {uuid: $a}) "
       "DELETE a } IN TRANSACTIONS OF 1 ROWS",
       {"absent", "absent", "absent"},
       {"absent", "absent", "absent"}},
      // A node the script deleted with DETACH and a chunk creates again: the chunk's record
      // replaces the stored one, and the relationships go with the script.
      {"MATCH (a {uuid: $a}) DETACH DELETE a; UNWIND [1] AS i CALL (i) { CREATE (a {uuid: $a, "
       "name: 'new'}) } IN TRANSACTIONS OF 1 ROWS",
       {"new", "ab", "absent"},
       {"new", "absent", "absent"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    for (const bool fail : {true, false}) {
      SCOPED_TRACE(fail ? "failing script" : "succeeding script");
      auto r = write(std::string(c.script) + (fail ? kFail : ""), next_run());
      EXPECT_EQ(static_cast<bool>(r), !fail) << (r ? "" : r.error().display());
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

}  // namespace
}  // namespace kelvarin::exec
