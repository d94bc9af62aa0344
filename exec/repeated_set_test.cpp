// Many rows of one statement changing the same staged record (UNWIND ... SET on one node or
// relationship): the batch committed, byte for byte as the log carries it, the rows returned, the
// first error, and the row at which the batch's byte bound or the record bound refuses the write.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/blake3.h"
#include "exec/overlay.h"
#include "exec/testutil/write_fixture.h"
#include "graph/stored_records.h"
#include "proto/canonical.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

// Turns strings into a list parameter, one item each and in the order given, so an UNWIND over it
// makes one row per string. Nothing is sorted, merged or dropped: repeated names give rows that
// add a label already held, and an empty string reaches the statement as an empty label.
types::Value texts_of(const std::vector<std::string>& items) {
  types::ValueList l;
  for (const auto& s : items) l.emplace_back(s);
  return types::Value(std::move(l));
}

// Gives from, from + 1 and so on up to `to`, both ends included: ints_of(1, 200) holds 200 items,
// so the statement has 200 rows and the last of them sets 200. A `from` above `to` gives an empty
// list.
types::Value ints_of(int from, int to) {
  types::ValueList l;
  // The braces widen the int to int64_t before the value is built, so the integer type is spelled
  // out here and not left to overload resolution.
  for (int i = from; i <= to; ++i) l.emplace_back(int64_t{i});
  return types::Value(std::move(l));
}

// The table-driven tests go through the same steps for each case: graph_of stores a small graph
// and empties the gathered batches, one statement runs over that graph, and its result is compared
// as text. The clearing has to come before the statement, because outcome prints whatever batches
// are held when it is called. Run numbers need to differ only within one test, as each TEST_F has
// a fixture object of its own; three of the tests begin at run 1.
class RepeatedSets : public WriteFixture {
 protected:
  // A fresh graph under run number `run`: h -R r-> b, with $h, $b, $r their uuids and $d, $e, $f,
  // $x1 and $x2 ones no element holds yet; h has labels, a name, a summary, a creation time and
  // two properties.
  types::ValueMap graph_of(uint8_t run) {
    // The run number lands in the first byte of the uuid and the small number in the last: US(1,
    // 52) prints as 34000000-0000-0000-0000-000000000001, 52 being hex 34. Elements of two runs
    // therefore differ in uuid, and an expected text shows which run its element belongs to. The
    // same map is handed to the script under test, which names the elements by these parameters.
    types::ValueMap p = {{"h", types::Value(US(1, run))},
                         {"b", types::Value(US(2, run))},
                         {"r", types::Value(US(3, run))},
                         {"d", types::Value(US(4, run))},
                         {"e", types::Value(US(5, run))},
                         {"f", types::Value(US(6, run))},
                         {"x1", types::Value(US(7, run))},
                         {"x2", types::Value(US(8, run))}};
    // The fields of h start out with values other than the defaults, so that a SET h = m which
    // leaves them out can be seen: after a last row of {a: 3}, the name 'h' reads as '' and the
    // creation time 5 as 0. The labels and the uuid stay.
    write_ok(
        "CREATE (h:Entity {uuid: $h, name: 'h', group_id: 'g', summary: 's', created_at: 5, "
        "k: 1, m: 'x'})-[:R {uuid: $r, group_id: 'g', fact: 'f', created_at: 6}]->(b:Entity "
        "{uuid: $b, name: 'b', group_id: 'g', created_at: 7})",
        p);
    // Seen comes from a second statement, so the label list of h reads Entity, Seen before any
    // case touches it. Expected records show these two as ids 1 and 7, with the labels a case adds
    // behind them in the order they were added.
    write_ok("MATCH (h {uuid: $h}) SET h:Seen", p);
    // Forgets what the two setup statements committed. Without this, outcome would print their
    // digests ahead of those of the statement under test, and no expected text would match, the
    // error texts included.
    applier_->clear_batches();
    return p;
  }

  // The committed batches' canonical bytes (as the log carries them, the wall-clock time and the
  // request id left out) by a short digest, then the rows returned; or the error.
  // With `whole`, a node or relationship returned shows its whole record.
  std::string outcome(std::string_view script, types::ValueMap params, WriteOptions options = {},
                      const ShardRouter* router = nullptr, bool whole = false) {
    // The result is looked at only after the batches are listed, so that batches committed by a
    // failing statement would show as well. An expected text that begins with "error:" thus also
    // asserts that nothing was committed.
    auto r = write(script, std::move(params), "", std::move(options), router);
    std::string out;
    // Taken by value, because two fields are cleared below and the fixture's own batches should
    // keep theirs.
    for (auto batch : batches()) {
      // Both fields have to go before the encoding, since the digest is over all the encoded
      // bytes: with the wall-clock time among them it would change from one execution to the next
      // and could not be written down as an expected value.
      batch.clear_created_at_us();
      batch.clear_request_id();
      const auto digest = common::blake3(proto::encode_canonical(batch));
      out += "batch ";
      // Eight digest bytes at two hex digits each give the sixteen digits seen in the tables. The
      // padding to two digits counts: a digest that begins 000635 would otherwise lose its zeros
      // and the bytes would run together.
      for (size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
      out += "\n";
    }
    // The error text ends the string without a newline, while batch and row lines each end in one;
    // expected texts follow the same pattern.
    if (!r) return out + "error: " + r.error().display();
    // A statement without RETURN leaves no row lines, so for many cases the batch lines are the
    // whole text.
    if (!whole) {
      for (const auto& row : texts(r->rows)) out += "row " + row + "\n";
      return out;
    }
    for (const auto& row : r->rows) {
      out += "row";
      // The values are printed in the order of the row's bindings, each after one space, and the
      // binding's name is left out. Column order alone therefore tells which value is which.
      for (const auto& [name, v] : row.bindings()) {
        // Just nodes and relationships take the long display(), which prints label ids, tag, times
        // and attributes. Every other value keeps the form of text_of, so a map bound to m still
        // reads as Scalar(Map({...})).
        out += " " + (v.if_node() != nullptr || v.if_edge() != nullptr ? v.display() : text_of(v));
      }
      out += "\n";
    }
    return out;
  }
};

// The cases run in order over one store (so the label ids each interns follow from the ones
// before); every digest is the one the batch had when each row restaged the whole record.
TEST_F(RepeatedSets, CommitWhatRestagingEachRowCommitted) {
  struct Case {
    // Attached to the comparison as its message, so it is what identifies a failing case.
    const char* what;
    const char* script;
    // Parameters this case needs beyond those of graph_of. Their names have to differ from h, b,
    // r, d, e, f, x1 and x2, which the map already holds when these are added.
    types::ValueMap extra;
    // The full text from outcome, compared exactly: one line per batch in order, then the rows or
    // the error. The number of batch lines is checked along with their content; eight names
    // written in transactions of 2 rows give four of them.
    const char* expected;
  };
  // Eight rows that bring h three new labels: it holds Seen and Entity already, and A and B come
  // back later in the list, so it ends with Entity, Seen, A, B, C. For b, which has only Entity,
  // Seen is new too, and for a node created without labels all five are.
  const std::vector<std::string> names = {"A", "Seen", "B", "A", "Entity", "C", "B", "A"};
  std::vector<std::string> many;
  // The remainder gives L0 to L169 and then L0 to L129 again, so 300 rows add 170 different
  // labels. That is more than 127, the largest length a one-byte varint can state, so the prefix
  // has to widen while the rows run; the last 130 rows repeat labels already held and must leave
  // the list as it is.
  for (int i = 0; i < 300; ++i) many.push_back(fmt::format("L{}", i % 170));
  // The position of a case is part of its expected value. The uuids in the batch begin with the
  // run number, which is the position counted from 1, and new labels take their ids in order of
  // first use across the cases. The case that shows its node in an error, for example, is the 29th
  // and prints a uuid starting with 29. A case put in the middle would change the values of those
  // behind it; one added at the end leaves them alone.
  const std::vector<Case> cases = {
      {"labels added again and again, some held already",
       "MATCH (h {uuid: $h}) UNWIND $names AS u SET h:$(u)",
       {{"names", texts_of(names)}},
       "batch bb7b503bb4c91efb\n"},
      {"labels across the length prefix's one-byte bound",
       "MATCH (h {uuid: $h}) UNWIND $many AS u SET h:$(u)",
       {{"many", texts_of(many)}},
       "batch 432d23db7297ee27\n"},
      {"label lists and nulls",
       "MATCH (h {uuid: $h}) UNWIND [['X', 'Y'], null, [], ['Y', 'Z', 'X']] AS u SET h:$(u)",
       {},
       "batch 9be5a93d8b069f0b\n"},
      {"static labels",
       "MATCH (h {uuid: $h}) UNWIND [1, 2, 3] AS i SET h:P:Q, h:Entity",
       {},
       "batch e69e81a8f9b1c65e\n"},
      {"one property set again and again",
       "MATCH (h {uuid: $h}) UNWIND $nums AS i SET h.p = i",
       {{"nums", ints_of(1, 200)}},
       "batch de47335d3a8f3a77\n"},
      {"a property set and set to null in turn",
       "MATCH (h {uuid: $h}) UNWIND [1, null, 'two', null, [3, 4], 2.5] AS x SET h.k = x",
       {},
       "batch 667a4f92844cce20\n"},
      {"fields",
       "MATCH (h {uuid: $h}) UNWIND $nums AS i SET h.name = 'n' + toString(i), h.summary = "
       "toString(i), h.created_at = i",
       {{"nums", ints_of(1, 40)}},
       "batch 3e6cd882b7e3233d\n"},
      {"labels and properties of each row",
       "MATCH (h {uuid: $h}) UNWIND $nums AS i SET h:$('L' + toString(i % 7)), h.p = i, h.m = "
       "toString(i)",
       {{"nums", ints_of(1, 60)}},
       "batch d7b8dd33420b0790\n"},
      {"a whole map each row",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {b: 2, name: 'z'}, {}] AS m SET h = m, h:Mapped",
       {},
       "batch 60df11f81019e969\n"},
      {"the group changed mid-way",
       "MATCH (h {uuid: $h}) UNWIND [1, 2, 3, 4] AS i SET h.p = i, h.group_id = 'g' + toString(i % "
       "2)",
       {},
       "batch 3a2fab9dcfda52ab\n"},
      {"two nodes in turn",
       "MATCH (h {uuid: $h}), (b {uuid: $b}) UNWIND $names AS u SET h:$(u), b:$(u), h.p = u",
       {{"names", texts_of(names)}},
       "batch 911efd2b03f65b82\n"},
      {"a relationship's properties and fields",
       "MATCH ()-[r {uuid: $r}]->() UNWIND $nums AS i SET r.p = i, r.fact = toString(i), "
       "r.valid_at = i, "
       "r.invalid_at = i + 1",
       {{"nums", ints_of(1, 50)}},
       "batch 808f12cacfa9cfe4\n"},
      {"a node created by the statement",
       "CREATE (n {uuid: $d, group_id: 'g', created_at: 9}) WITH n UNWIND $names AS u SET n:$(u), "
       "n.p = u",
       {{"names", texts_of(names)}},
       "batch fd1edeac76099b82\n"},
      {"rows read after",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B', 'C'] AS u SET h:$(u), h.p = u RETURN u, h.p, "
       "labels(h)",
       {},
       "batch e84a081709823830\nrow 'A' 'C' ['Entity','Seen','A','B','C']\nrow 'B' 'C' "
       "['Entity','Seen','A','B','C']\nrow 'C' 'C' ['Entity','Seen','A','B','C']\n"},
      {"a chunk per two rows",
       "MATCH (h {uuid: $h}) UNWIND $names AS u CALL (h, u) { SET h:$(u), h.p = u } IN "
       "TRANSACTIONS OF 2 ROWS",
       {{"names", texts_of(names)}},
       "batch b29f9b76103c8d1e\nbatch 5d22deaf768cd431\nbatch cd2033f5bff7264a\nbatch "
       "7d5246e89c72c82b\n"},
      {"deleted mid-way",
       "MATCH (h {uuid: $h}) UNWIND [1, 2] AS i SET h.p = i WITH h, i WHERE i = 2 DETACH DELETE h",
       {},
       "batch 42c3d226f6d2c457\n"},
      {"set after the statement deleted it",
       "MATCH (h {uuid: $h}) SET h.p = 0 DETACH DELETE h WITH h UNWIND [1, 2] AS i SET h.p = i",
       {},
       "error: type error: SET target node no longer exists"},
      {"a value refused mid-way",
       "MATCH (h {uuid: $h}) UNWIND ['a', 'b', 3] AS x SET h.name = x",
       {},
       "error: type error: expected a string, got Int(3)"},
      {"a vector property refused mid-way",
       "MATCH (h {uuid: $h}) UNWIND [1, 2] AS i SET h.p = i, h.name_embedding = [1.0]",
       {},
       "error: type error: SET cannot write the vector property name_embedding"},
      {"an empty label refused mid-way",
       "MATCH (h {uuid: $h}) UNWIND ['A', ''] AS u SET h:$(u)",
       {},
       "error: type error: label name must not be empty"},
      {"a whole map and a label each row, the group changed and back",
       "MATCH (h {uuid: $h}) UNWIND [{l: 'A', a: 1}, {l: 'B', group_id: 'g2', name: 'x'}, {l: "
       "'A', b: 2}, {l: 'C', group_id: 'g', created_at: 3, summary: 's2'}] AS m SET h:$(m.l), h = "
       "m",
       {},
       "batch 3dcfb31d90524ff0\n"},
      {"a whole map naming the node's own uuid",
       "MATCH (h {uuid: $h}) UNWIND [1, 2] AS i SET h = {uuid: $h, a: i}, h:$('U' + toString(i))",
       {},
       "batch ece6999e1cbfbc42\n"},
      {"a whole map refused mid-way",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {name: 3}] AS m SET h = m",
       {},
       "error: type error: expected a string, got Int(3)"},
      {"a whole map changing the uuid refused mid-way",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {uuid: $b}] AS m SET h = m",
       {},
       "error: type error: SET cannot change the uuid of a node or relationship"},
      {"a whole map with a vector refused mid-way",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {name_embedding: [1.0]}] AS m SET h = m",
       {},
       "error: type error: SET cannot write the vector property name_embedding"},
      {"a list bound beside the one unwound",
       "MATCH (h {uuid: $h}) WITH h, $nums AS l UNWIND l AS v SET h.p = v, h:$('L' + toString(v "
       "% 3)), h.n = size(l)",
       {{"nums", ints_of(1, 50)}},
       "batch 54cebd2df90a0daa\n"},
      {"nodes collected, then unwound and changed",
       "MATCH (n) WHERE n.uuid IN [$h, $b] WITH collect(n) AS ns UNWIND ns AS m SET m.p = "
       "size(ns), m:Seen2",
       {},
       "batch b37b17466820b2dc\n"},
      {"nodes created over an unwound list, each row's names its own",
       "MATCH (h {uuid: $h}) WITH h, [{n: $d, r: $e}, {n: $x1, r: $x2}] AS xs UNWIND xs AS x CREATE "
       "(h)-[:T {uuid: x.r, group_id: 'g'}]->(c {uuid: x.n, group_id: 'g', k: size(xs)})",
       {},
       "batch 2c496f3b1b0e3bc8\n"},
      {"a later row shows the node its source row bound",
       "MATCH (h {uuid: $h}) WITH h, [1, 2, 3] AS l UNWIND l AS v SET h:$([x IN [h] WHERE v = 3]), "
       "h.p = v, h:$('A' + toString(v))",
       {},
       "error: type error: label must be a string, got Node { uuid: Uuid16([29, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [29, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 1], labels: [1, 7], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, "
       "76, 134, 1, 233, 38], created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": "
       "String(\"x\")} } }"},
      {"relationships merged over an unwound list bound beside",
       "MATCH (h {uuid: $h}), (b {uuid: $b}) WITH h, b, [$d, $e, $d] AS us UNWIND us AS u MERGE "
       "(h)-[r:T {uuid: u, group_id: 'g', n: size(us)}]->(b)",
       {},
       "batch 105af618d1264a08\n"},
      {"nodes merged over an unwound list bound beside, one stored",
       "MATCH (h {uuid: $h}) WITH h, [$h, $x1, $x1] AS us UNWIND us AS u MERGE (m {uuid: u, "
       "group_id: 'g', n: size(us)})",
       {},
       "batch cda227299754d365\n"},
      {"an unwound null and an unwound non-list",
       "MATCH (h {uuid: $h}) WITH h, [null, [1], 'x'] AS ls UNWIND ls AS l WITH h, l UNWIND l AS v "
       "SET h.p = v",
       {},
       "error: type error: UNWIND expects a list, got Scalar(String(\"x\"))"},
      {"a relationship's whole map each row",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [{a: 1}, {b: 2, fact: 'z'}, {}] AS m SET r = m, r.p = 1",
       {},
       "batch c4397966cddd43b5\n"},
      {"a relationship's whole map each row, its group changed and back",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [{a: 1, group_id: 'g2'}, {a: 2, valid_at: 4}, "
       "{group_id: 'g', fact: 'y'}] AS m SET r = m",
       {},
       "batch 21f0f9f7a5693ed7\n"},
      {"a relationship created by the statement, then its whole map each row",
       "MATCH (h {uuid: $h}), (b {uuid: $b}) CREATE (h)-[s:S {uuid: $d, group_id: 'g', fact: "
       "'f'}]->(b) WITH s UNWIND [{a: 1}, {a: 2, group_id: 'g'}] AS m SET s = m",
       {},
       "batch 8b3a5c716fa3f844\n"},
  };
  // Raised before each use, so the first case is run 1 and the last, the 35th, is run 35. The type
  // is one byte, as the run number fills one byte of the uuid, so the runs of a test have to stay
  // within 255 to remain distinct.
  uint8_t run = 0;
  for (const auto& c : cases) {
    // Each case changes, regroups or deletes elements of a graph of its own, so none meets what an
    // earlier one left on h, b or r. What does carry over is the store itself, with the label ids
    // handed out so far.
    auto p = graph_of(++run);
    // Copied and not moved, because the table is const. It has to happen before the call below,
    // which moves the map into the statement.
    for (const auto& [k, v] : c.extra) p.emplace(k, v);
    // EXPECT lets the loop go on after a mismatch, so one execution reports every case that
    // differs.
    EXPECT_EQ(outcome(c.script, std::move(p)), c.expected) << c.what;
  }
}

// The rows a statement reads after many rows changed one staged record: what they return, the
// batch committed and the first error, as when every row bound a copy of the record it left.
// The cases run in order over one store, as above.
TEST_F(RepeatedSets, RowsReadAfterSeeWhatEachRowsCopyShowed) {
  // No extra parameters here: these scripts write their lists out and refer only to the uuids that
  // graph_of supplies.
  struct Case {
    const char* what;
    const char* script;
    // Holds whole records, so label ids show directly. They count up by first use across the
    // cases: A, B and C are 8, 9 and 10, M1 and M2 are 11 and 12, V1 to V3 take the next three,
    // and so New and N1 to N3 come out as 16 to 19 in the merge case. Within one record the order
    // is that of adding, not of the ids: unwinding 'B', 'A', 'B' gives [1, 7, 9, 8].
    const char* expected;
  };
  // Rows that return h after the SET show the record as the last row left it: with 'A', 'B', 'C'
  // unwound, the row of 'A' also returns p as 'C'. Two kinds of case show a row's own copy
  // instead. Once the statement has deleted the node, rows 1, 2 and 3 return p as 1, 2 and 3. An
  // error that quotes the node shows it as the failing row bound it, so over 'A', 'B' it fails on
  // the first row and prints p as "A", with label 8 but not 9.
  const std::vector<Case> cases = {
      {"labels, the rows read for another name",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B', 'A', 'C'] AS u SET h:$(u) RETURN u",
       "batch 49b40be6992a6e2c\n"
       "row 'A'\n"
       "row 'B'\n"
       "row 'A'\n"
       "row 'C'\n"},
      {"labels and a property, the node passed on and read",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B', 'C'] AS u SET h:$(u), h.p = u WITH h, u WHERE u <> "
       "'B' RETURN u, h.p, labels(h), properties(h), h",
       "batch 9dee0cfe0d8df445\n"
       "row 'A' 'C' ['Entity','Seen','A','B','C'] Scalar(Map({\"created_at\": Timestamp(5), "
       "\"group_id\": String(\"g\"), \"k\": Int(1), \"m\": String(\"x\"), \"name\": String(\"h\"), "
       "\"p\": String(\"C\"), \"summary\": String(\"s\"), \"uuid\": "
       "String(\"34000000-0000-0000-0000-000000000001\")})) Node { uuid: Uuid16([52, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [52, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 1], labels: [1, 7, 8, 9, 10], name: \"h\", group_id: \"g\", acl_tag: [0, "
       "175, 99, 218, 76, 134, 1, 233, 38], created_at_us: 5, summary: \"s\", attributes: {\"k\": "
       "Int(1), \"m\": String(\"x\"), \"p\": String(\"C\")} } }\n"
       "row 'C' 'C' ['Entity','Seen','A','B','C'] Scalar(Map({\"created_at\": Timestamp(5), "
       "\"group_id\": String(\"g\"), \"k\": Int(1), \"m\": String(\"x\"), \"name\": String(\"h\"), "
       "\"p\": String(\"C\"), \"summary\": String(\"s\"), \"uuid\": "
       "String(\"34000000-0000-0000-0000-000000000001\")})) Node { uuid: Uuid16([52, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [52, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 1], labels: [1, 7, 8, 9, 10], name: \"h\", group_id: \"g\", acl_tag: [0, "
       "175, 99, 218, 76, 134, 1, 233, 38], created_at_us: 5, summary: \"s\", attributes: {\"k\": "
       "Int(1), \"m\": String(\"x\"), \"p\": String(\"C\")} } }\n"},
      {"a relationship's property, the relationship returned",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [1, 2, 3] AS i SET r.p = i RETURN i, r.p, r",
       "batch dce2aa28dbfeceae\n"
       "row 1 3 Edge { uuid: Uuid16([53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3]), record: "
       "EdgeRecord { edge_uuid: [53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3], etype: 6, src: "
       "[53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], dst: [53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 2], name: \"\", fact: \"f\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, "
       "134, 1, 233, 38], t_created_us: 6, t_expired_us: None, t_valid_us: None, t_invalid_us: "
       "None, episodes: [], attributes: {\"p\": Int(3)}, dst_shard: None, routing_epoch: None } }\n"
       "row 2 3 Edge { uuid: Uuid16([53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3]), record: "
       "EdgeRecord { edge_uuid: [53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3], etype: 6, src: "
       "[53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], dst: [53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 2], name: \"\", fact: \"f\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, "
       "134, 1, 233, 38], t_created_us: 6, t_expired_us: None, t_valid_us: None, t_invalid_us: "
       "None, episodes: [], attributes: {\"p\": Int(3)}, dst_shard: None, routing_epoch: None } }\n"
       "row 3 3 Edge { uuid: Uuid16([53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3]), record: "
       "EdgeRecord { edge_uuid: [53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3], etype: 6, src: "
       "[53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], dst: [53, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 2], name: \"\", fact: \"f\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, "
       "134, 1, 233, 38], t_created_us: 6, t_expired_us: None, t_valid_us: None, t_invalid_us: "
       "None, episodes: [], attributes: {\"p\": Int(3)}, dst_shard: None, routing_epoch: None } "
       "}\n"},
      {"a property, then the node deleted and read",
       "MATCH (h {uuid: $h}) UNWIND [1, 2, 3] AS i SET h.p = i DETACH DELETE h RETURN i, h.p, h",
       "batch 5a8c22ce19dd42f3\n"
       "row 1 1 Node { uuid: Uuid16([54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: "
       "NodeRecord { uuid: [54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, 7], "
       "name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": String(\"x\"), \"p\": "
       "Int(1)} } }\n"
       "row 2 2 Node { uuid: Uuid16([54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: "
       "NodeRecord { uuid: [54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, 7], "
       "name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": String(\"x\"), \"p\": "
       "Int(2)} } }\n"
       "row 3 3 Node { uuid: Uuid16([54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: "
       "NodeRecord { uuid: [54, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, 7], "
       "name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": String(\"x\"), \"p\": "
       "Int(3)} } }\n"},
      {"labels, then the node deleted on the last row",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B'] AS u SET h:$(u) WITH h, u WHERE u = 'B' DETACH "
       "DELETE h RETURN u, labels(h)",
       "batch 6941ad33d0d0788f\n"
       "row 'B' ['Entity','Seen','A','B']\n"},
      {"labels, then an error showing the node",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B'] AS u SET h:$(u), h.p = u WITH h, u UNWIND h AS z "
       "RETURN z",
       "error: type error: UNWIND expects a list, got Node { uuid: Uuid16([56, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [56, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 1], labels: [1, 7, 8], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, "
       "218, 76, 134, 1, 233, 38], created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), "
       "\"m\": String(\"x\"), \"p\": String(\"A\")} } }"},
      {"labels, then arithmetic on the node",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B'] AS u SET h:$(u), h.p = u RETURN h + 1",
       "error: type error: arithmetic on non-numeric operands"},
      {"labels, then the rows in chunks",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B', 'C'] AS u SET h:$(u) WITH h, u CALL (h, u) { SET "
       "h.p = u } IN TRANSACTIONS OF 2 ROWS",
       "batch 1d1efc36bb544706\n"
       "batch a8f7108582f8ba56\n"
       "batch 75d531844206b8ec\n"},
      {"a whole map each row, read after",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {b: 2, name: 'z'}, {a: 3}] AS m SET h = m RETURN m, "
       "h.a, h.b, h.name, h",
       "batch 74ec85cd21c79b67\n"
       "row Scalar(Map({\"a\": Int(1)})) 3 null '' Node { uuid: Uuid16([59, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [59, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 1], labels: [1, 7], name: \"\", group_id: \"\", acl_tag: [0, 0, 0, 0, 0, 0, 0, 0, "
       "0], created_at_us: 0, summary: \"\", attributes: {\"a\": Int(3)} } }\n"
       "row Scalar(Map({\"b\": Int(2), \"name\": String(\"z\")})) 3 null '' Node { uuid: "
       "Uuid16([59, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [59, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, 7], name: \"\", group_id: \"\", "
       "acl_tag: [0, 0, 0, 0, 0, 0, 0, 0, 0], created_at_us: 0, summary: \"\", attributes: {\"a\": "
       "Int(3)} } }\n"
       "row Scalar(Map({\"a\": Int(3)})) 3 null '' Node { uuid: Uuid16([59, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [59, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 1], labels: [1, 7], name: \"\", group_id: \"\", acl_tag: [0, 0, 0, 0, 0, 0, 0, 0, "
       "0], created_at_us: 0, summary: \"\", attributes: {\"a\": Int(3)} } }\n"},
      {"a whole map and a label each row",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {a: 2}] AS m SET h:$('M' + toString(m.a)), h = m, h.c "
       "= m.a",
       "batch b3e4a711841c69c7\n"},
      {"a vector each row after a label",
       "MATCH (h {uuid: $h}) UNWIND [1, 2, 3] AS i SET h:$('V' + toString(i)) WITH h, i CALL "
       "db.create.setNodeVectorProperty(h, 'name_embedding', [i, 0]) RETURN i",
       "batch cf8519694d6e471b\n"
       "row 1\n"
       "row 2\n"
       "row 3\n"},
      {"a relationship's vector each row after a property",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [1, 2] AS i SET r.p = i WITH r, i CALL "
       "db.create.setRelationshipVectorProperty(r, 'fact_embedding', [i]) RETURN i, r.p",
       "batch 19a74a70711b8193\n"
       "row 1 2\n"
       "row 2 2\n"},
      {"a vector after the statement deleted the node",
       "MATCH (h {uuid: $h}) SET h.p = 1 DETACH DELETE h WITH h CALL "
       "db.create.setNodeVectorProperty(h, 'name_embedding', [1])",
       "error: type error: setVectorProperty target 'h' no longer exists"},
      {"merged again each row and changed",
       "UNWIND ['A', 'B', 'C'] AS u MERGE (h {uuid: $h}) SET h:$(u), h.p = u RETURN u, h.p, "
       "labels(h)",
       "batch 000635cbcc1f55c3\n"
       "row 'A' 'C' ['Entity','Seen','A','B','C']\n"
       "row 'B' 'C' ['Entity','Seen','A','B','C']\n"
       "row 'C' 'C' ['Entity','Seen','A','B','C']\n"},
      {"merged each row, created by the first",
       "UNWIND [1, 2, 3] AS i MERGE (n:New {uuid: $d, group_id: 'g'}) SET n.p = i, n:$('N' + "
       "toString(i)) RETURN i, n.p, n",
       "batch 2b2e53f6c1abff3f\n"
       "row 1 3 Node { uuid: Uuid16([65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4]), record: "
       "NodeRecord { uuid: [65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4], labels: [16, 17, 18, "
       "19], name: \"\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 0, summary: \"\", attributes: {\"p\": Int(3)} } }\n"
       "row 2 3 Node { uuid: Uuid16([65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4]), record: "
       "NodeRecord { uuid: [65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4], labels: [16, 17, 18, "
       "19], name: \"\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 0, summary: \"\", attributes: {\"p\": Int(3)} } }\n"
       "row 3 3 Node { uuid: Uuid16([65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4]), record: "
       "NodeRecord { uuid: [65, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4], labels: [16, 17, 18, "
       "19], name: \"\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 0, summary: \"\", attributes: {\"p\": Int(3)} } }\n"},
      {"a relationship merged again each row and changed",
       "MATCH (h {uuid: $h}), (b {uuid: $b}) UNWIND [1, 2] AS i MERGE (h)-[r:R {uuid: $r}]->(b) "
       "SET "
       "r.p = i RETURN i, r.p",
       "batch c126473bda7da32d\n"
       "row 1 2\n"
       "row 2 2\n"},
      {"a relationship's property, then a label check on it",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [1, 2] AS i SET r.p = i RETURN r:Foo",
       "error: type error: label check on non-node Edge { uuid: Uuid16([67, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 3]), record: EdgeRecord { edge_uuid: [67, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 3], etype: 6, src: [67, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], dst: "
       "[67, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2], name: \"\", fact: \"f\", group_id: "
       "\"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], t_created_us: 6, t_expired_us: "
       "None, t_valid_us: None, t_invalid_us: None, episodes: [], attributes: {\"p\": Int(1)}, "
       "dst_shard: None, routing_epoch: None } }"},
      {"labels, the node renamed, then an error showing it",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B'] AS u SET h:$(u), h.p = u WITH h AS k, u UNWIND k AS "
       "z RETURN z",
       "error: type error: UNWIND expects a list, got Node { uuid: Uuid16([68, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [68, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 1], labels: [1, 7, 8], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, "
       "218, 76, 134, 1, 233, 38], created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), "
       "\"m\": String(\"x\"), \"p\": String(\"A\")} } }"},
      {"labels, then the node's text",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B'] AS u SET h:$(u), h.p = u RETURN toString(h)",
       "error: type error: cannot render Node { uuid: Uuid16([69, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 1]), record: NodeRecord { uuid: [69, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "1], labels: [1, 7, 8], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, "
       "1, 233, 38], created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": "
       "String(\"x\"), \"p\": String(\"A\")} } } as text"},
      {"a property, the node passed on in a list",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B'] AS u SET h.p = u WITH [h] AS l, u UNWIND l AS z "
       "RETURN u, z.p, z",
       "batch a38ce941c565b977\n"
       "row 'A' 'B' Node { uuid: Uuid16([70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), "
       "record: NodeRecord { uuid: [70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, "
       "7], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": String(\"x\"), \"p\": "
       "String(\"B\")} } }\n"
       "row 'B' 'B' Node { uuid: Uuid16([70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), "
       "record: NodeRecord { uuid: [70, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, "
       "7], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": String(\"x\"), \"p\": "
       "String(\"B\")} } }\n"},
      {"labels and a property, then sorted, grouped and distinct",
       "MATCH (h {uuid: $h}) UNWIND ['B', 'A', 'B'] AS u SET h:$(u), h.p = u WITH h, u ORDER BY u "
       "DESC WITH DISTINCT h, h.p AS p, u RETURN h, p, u",
       "batch 9229f6f6a96ea24c\n"
       "row Node { uuid: Uuid16([71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: "
       "NodeRecord { uuid: [71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, 7, 9, "
       "8], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": String(\"x\"), \"p\": "
       "String(\"B\")} } } 'B' 'B'\n"
       "row Node { uuid: Uuid16([71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1]), record: "
       "NodeRecord { uuid: [71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], labels: [1, 7, 9, "
       "8], name: \"h\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], "
       "created_at_us: 5, summary: \"s\", attributes: {\"k\": Int(1), \"m\": String(\"x\"), \"p\": "
       "String(\"B\")} } } 'B' 'A'\n"},
      {"a whole map each row, then an error showing the node",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {a: 2, group_id: 'g'}] AS m SET h:$('M' + "
       "toString(m.a)), h = m WITH h, m WHERE m.a = 2 UNWIND h AS z RETURN z",
       "error: type error: UNWIND expects a list, got Node { uuid: Uuid16([72, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 1]), record: NodeRecord { uuid: [72, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 1], labels: [1, 7, 11, 12], name: \"\", group_id: \"g\", acl_tag: [], "
       "created_at_us: 0, summary: \"\", attributes: {\"a\": Int(2)} } }"},
      {"a whole map each row, the node passed on in a list",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1}, {a: 2}] AS m SET h = m WITH [h] AS l, m UNWIND l AS "
       "z RETURN m, z.a, z",
       "batch 01e88ef4f320ae44\n"
       "row Scalar(Map({\"a\": Int(1)})) 2 Node { uuid: Uuid16([73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 1]), record: NodeRecord { uuid: [73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "1], labels: [1, 7], name: \"\", group_id: \"\", acl_tag: [0, 0, 0, 0, 0, 0, 0, 0, 0], "
       "created_at_us: 0, summary: \"\", attributes: {\"a\": Int(2)} } }\n"
       "row Scalar(Map({\"a\": Int(2)})) 2 Node { uuid: Uuid16([73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 1]), record: NodeRecord { uuid: [73, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "1], labels: [1, 7], name: \"\", group_id: \"\", acl_tag: [0, 0, 0, 0, 0, 0, 0, 0, 0], "
       "created_at_us: 0, summary: \"\", attributes: {\"a\": Int(2)} } }\n"},
      {"a relationship's whole map each row, the relationship returned",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [{a: 1}, {a: 2, group_id: 'g'}] AS m SET r = m "
       "RETURN m, r.a, r",
       "batch 67d5307a4df00947\n"
       "row Scalar(Map({\"a\": Int(1)})) 2 Edge { uuid: Uuid16([74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 3]), record: EdgeRecord { edge_uuid: [74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 3], etype: 6, src: [74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1], dst: [74, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2], name: \"\", fact: \"\", group_id: \"g\", "
       "acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], t_created_us: 0, t_expired_us: None, "
       "t_valid_us: None, t_invalid_us: None, episodes: [], attributes: {\"a\": Int(2)}, "
       "dst_shard: None, routing_epoch: None } }\n"
       "row Scalar(Map({\"a\": Int(2), \"group_id\": String(\"g\")})) 2 Edge { uuid: Uuid16([74, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3]), record: EdgeRecord { edge_uuid: [74, 0, 0, "
       "0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3], etype: 6, src: [74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, "
       "0, 0, 0, 0, 1], dst: [74, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2], name: \"\", fact: "
       "\"\", group_id: \"g\", acl_tag: [0, 175, 99, 218, 76, 134, 1, 233, 38], t_created_us: 0, "
       "t_expired_us: None, t_valid_us: None, t_invalid_us: None, episodes: [], attributes: "
       "{\"a\": Int(2)}, dst_shard: None, routing_epoch: None } }\n"},
  };
  // The first case is run 51 and the last, the 24th, run 74. These numbers stand in the expected
  // uuids, such as 52 and its hex form 34 in the second case, so another start value or another
  // order of cases means new expected texts.
  uint8_t run = 50;
  for (const auto& c : cases) {
    auto p = graph_of(++run);
    // The last argument asks for whole records, so that a label, tag or attribute wrong in a
    // returned row fails the case even when the committed batch is right. No router is passed,
    // which is why dst_shard and routing_epoch print as None in the relationships.
    EXPECT_EQ(outcome(c.script, std::move(p), {}, nullptr, true), c.expected) << c.what;
  }
}

// Routes each group to a shard of its own, so that a stamp shows which group it was taken from.
class GroupRouter final : public ShardRouter {
 public:
  uint32_t owner_shard(std::string_view group) const override {
    // Length times 100 plus the code of the last character: "g" gives 100 + 103 = 203, "g2" gives
    // 200 + 50 = 250 and "z" gives 100 + 122 = 222. Groups of equal length and equal last
    // character would share a shard, so the groups used in the cases have to differ in one of the
    // two. An empty group gives 0; the test for it is needed because back() on an empty view is
    // undefined.
    return static_cast<uint32_t>(group.size() * 100 + (group.empty() ? 0 : group.back()));
  }
  // Constant, so that two stamps can differ only by the group they were taken from and the digests
  // over them repeat.
  uint64_t routing_epoch() const override { return 7; }
};

// The same under a caller's scope of tags, and with a router stamping relationships.
TEST_F(RepeatedSets, CommitWhatRestagingEachRowCommittedScopedAndRouted) {
  struct Case {
    const char* what;
    const char* script;
    // Whether the statement runs with the GroupRouter. The scope of tags applies to every case,
    // routed or not.
    bool routed;
    // As in the first test, the complete text from outcome. The errors name the element by its
    // uuid, which begins with the run number in hex: 66, 69 and 6d for the second, fifth and ninth
    // case.
    const char* expected;
  };
  // The refusals all come from a row that moves an element into group 'z'; rows that move it to
  // 'g2' or back to 'g' pass. In the second case the rows for 'g2' and 'g' have already changed
  // the staged node when 'z' is refused, and the expected text has no batch line, so the statement
  // commits none of its rows.
  const std::vector<Case> cases = {
      {"labels and properties in scope",
       "MATCH (h {uuid: $h}) UNWIND ['A', 'B', 'A'] AS u SET h:$(u), h.p = u", false,
       "batch 36879b639c8410b8\n"},
      {"a group in scope, then one outside it",
       "MATCH (h {uuid: $h}) UNWIND ['g2', 'g', 'z'] AS g SET h.p = g, h.group_id = g, h:$(g)",
       false,
       "error: unsupported in read execution: node 66000000-0000-0000-0000-000000000001 is outside "
       "the caller's access scope"},
      {"a relationship whose destination changes group",
       "MATCH ()-[r {uuid: $r}]->(b) UNWIND [{g: 'g2', i: 1}, {g: 'g', i: 2}, {g: 'g2', i: 3}] AS "
       "x SET r.p = x.i, b.group_id = x.g, r.fact = x.g",
       true, "batch 7e1d11a15758d4ec\n"},
      {"a relationship created by the statement",
       "MATCH (h {uuid: $h}), (b {uuid: $b}) CREATE (h)-[s:S {uuid: $d, group_id: 'g'}]->(b) "
       "WITH s, b UNWIND [1, 2] AS i SET s.p = i, b.name = toString(i) SET s.q = i",
       true, "batch 0f95d7ae8c707087\n"},
      {"a whole map each row, into a group in scope and out of it",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1, group_id: 'g'}, {a: 2, group_id: 'g2'}, {a: 3, "
       "group_id: 'g'}, {a: 4, group_id: 'z'}] AS m SET h:$('S' + toString(m.a)), h = m",
       false, "error: unsupported in read execution: node 69000000-0000-0000-0000-000000000001 is outside "
       "the caller's access scope"},
      {"a whole map each row, back into the group in scope",
       "MATCH (h {uuid: $h}) UNWIND [{a: 1, group_id: 'g2'}, {a: 2, group_id: 'g'}] AS m SET "
       "h:$('S' + toString(m.a)), h = m",
       false, "batch bb03badc5d8b8f34\n"},
      {"relationships to a destination whose group the rows change",
       "MATCH (h {uuid: $h}), (b {uuid: $b}) UNWIND [{u: $d, g: 'g2'}, {u: $e, g: 'g'}] AS x SET "
       "b.group_id = x.g CREATE (h)-[:T {uuid: x.u, group_id: 'g'}]->(b)",
       true, "batch d4390db2220717b3\n"},
      {"relationships merged to a stored destination and to a pending one",
       "MATCH (h {uuid: $h}), (b {uuid: $b}) MERGE (n {uuid: $f, group_id: 'g2'}) WITH h, b, "
       "n UNWIND [{r: $d, s: $e}, {r: $x1, s: $x2}] AS x MERGE (h)-[:T {uuid: x.r, group_id: "
       "'g'}]->(b) MERGE (b)-[:T {uuid: x.s, group_id: 'g'}]->(n)",
       true, "batch 89b66658593c0112\n"},
      {"a relationship's whole map each row, into a group in scope and out of it",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [{a: 1, group_id: 'g2'}, {a: 2, group_id: 'g'}, {a: 3, "
       "group_id: 'z'}] AS m SET r = m",
       true,
       "error: unsupported in read execution: relationship 6d000000-0000-0000-0000-000000000003 "
       "is outside the caller's access scope"},
      {"a relationship's whole map each row, routed",
       "MATCH ()-[r {uuid: $r}]->() UNWIND [{a: 1, group_id: 'g2'}, {a: 2, group_id: 'g'}] AS m "
       "SET r = m",
       true, "batch 87cdf911df61bffe\n"},
  };
  WriteOptions scoped;
  // The graph is created in group 'g', so its elements are within reach of the MATCH from the
  // start, and 'g2' gives the rows a second group they may move to. Since 'z' is not in the list,
  // a row writing that group takes its element outside the scope.
  scoped.scope = AclScope::of_tags({types::AclTag::group_for("g"), types::AclTag::group_for("g2")});
  // One router serves all routed cases and is passed by address, so it has to outlive each call;
  // it keeps no state that one case could leave for the next.
  GroupRouter router;
  // The cases are runs 101 to 110, and the uuids in the error texts follow from that: 102 is hex
  // 66, 105 is 69 and 109 is 6d.
  uint8_t run = 100;
  for (const auto& c : cases) {
    // Neither the scope nor the router goes to graph_of, so they bear only on the statement under
    // test.
    auto p = graph_of(++run);
    // The options are passed by value, so each case starts from the same scope whatever the write
    // does with its copy.
    EXPECT_EQ(outcome(c.script, std::move(p), scoped, c.routed ? &router : nullptr), c.expected)
        << c.what;
  }
}

// A batch's byte bound refuses the row whose change takes the staged record past it, and no
// earlier one: the bound is set to what the batch of the first `kept` labels takes.
TEST_F(RepeatedSets, ByteBoundRefusesTheRowThatPassesIt) {
  // The rows that must fit are Bound0 to Bound119, and Bound120 is the one too many. The last two
  // names have eight characters each, so on the refused row h.last keeps its size and the added
  // label alone takes the record over the bound.
  constexpr int kept = 120;
  std::vector<std::string> names;
  for (int i = 0; i < kept + 1; ++i) names.push_back(fmt::format("Bound{}", i));
  // Each row adds a label h does not hold yet and sets `last` to a text no shorter than the one
  // before, so the staged record grows with every row. That is why a bound equal to the size after
  // 120 rows cannot be passed by an earlier one.
  const std::string script = "MATCH (h {uuid: $h}) UNWIND $names AS u SET h:$(u), h.last = u";
  // Runs the same script on a fresh graph each time, as labels left on h by an earlier run would
  // alter its size. The sizes of different runs can be compared because uuids are always 16 bytes
  // and a label keeps the id it was first given, so the same list encodes to the same length. The
  // list is the only thing that varies, apart from the run and the options.
  auto run_with = [&](uint8_t run, std::vector<std::string> list, WriteOptions options) {
    auto p = graph_of(run);
    p.emplace("names", texts_of(list));
    return write(script, std::move(p), "", std::move(options));
  };
  const std::vector<std::string> first(names.begin(), names.begin() + kept);
  // Run without a bound of the test's own, just to obtain a batch to measure. It has to be an
  // ASSERT: after a failed write there would be no batch for back() to return.
  ASSERT_TRUE(run_with(1, first, {}));
  // Kept as a copy, because the next run clears the gathered batches in graph_of.
  const auto batch = batches().back();
  // The 120 rows must come out as a single effect, the final record of h. With more than one, the
  // size of effects(0) taken below would not be the size of the batch.
  ASSERT_EQ(batch.effects_size(), 1);
  WriteOptions bounded;
  // The encoded record plus the overlay's fixed charge for one effect: exactly what the first 120
  // labels take, with no byte to spare.
  bounded.max_batch_bytes = batch.effects(0).put_node().ByteSizeLong() + Overlay::kEffectFrameBytes;
  // The doubled braces are how fmt writes literal ones, so the text reads CALL { ... }. The limit
  // is filled in from the options, since it depends on the measured size and is not a fixed
  // number.
  const std::string refused = fmt::format(
      "unsupported in read execution: write batch exceeded the limit of {} bytes; split the write "
      "with CALL {{ ... }} IN TRANSACTIONS OF n ROWS",
      bounded.max_batch_bytes);
  // The same 120 names again, now with the bound in force: a batch of exactly that size is
  // accepted, so the limit is inclusive.
  EXPECT_TRUE(run_with(2, first, bounded));
  auto past = run_with(3, names, bounded);
  // Ends the test here if the write went through, because error() is read on the next line and
  // there would be none.
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), refused);
  // Refused at that row: a later row's own fault is never reached.
  auto later = names;
  // The list now has 122 items. The 121st passes the bound and the 122nd is an empty label, which
  // on its own gives "label name must not be empty". Getting the byte-bound text shows that the
  // write stopped at the 121st row and that the bound is checked row by row, not after the last
  // one.
  later.push_back("");
  auto at = run_with(4, later, bounded);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().display(), refused);
}

// The record bound is weighed on the record the batch finally holds: a record past it on some
// row and back under it by the last commits, one past it at the end is refused once every row
// ran.
TEST_F(RepeatedSets, RecordBoundWeighsTheFinalRecord) {
  // As long as the bound on a whole record, 1048576 bytes going by the expected messages, so a
  // record with this in one field is over the bound through its other fields alone, whichever
  // field it is.
  const types::Value big(std::string(graph::apply::kMaxRecordBytes, 'b'));
  struct Case {
    const char* what;
    const char* script;
    // An empty text means that the write succeeded. The messages spell the limit out as a number,
    // so they have to be changed together with kMaxRecordBytes.
    const char* expected;
  };
  // The case with three rows is the one that tells when the weighing happens: its second row
  // already takes the record over the bound, yet the type error of the third is returned. If each
  // row were weighed as it ran, the size error would come first, and the cases that end on 'small'
  // would fail as well.
  const std::vector<Case> cases = {
      {"past the bound, then back", "MATCH (h {uuid: $h}) UNWIND [$big, 'small'] AS x SET h.p = x",
       ""},
      {"past the bound at the end", "MATCH (h {uuid: $h}) UNWIND ['small', $big] AS x SET h.p = x",
       "type error: node exceeds maximum encoded size of 1048576 bytes"},
      {"a field past the bound, then back",
       "MATCH (h {uuid: $h}) UNWIND [$big, 'small'] AS x SET h.summary = x", ""},
      {"a later row's fault comes first",
       "MATCH (h {uuid: $h}) UNWIND ['small', $big, 3] AS x SET h.name = x",
       "type error: expected a string, got Int(3)"},
      {"a relationship past the bound at the end",
       "MATCH ()-[r {uuid: $r}]->() UNWIND ['small', $big] AS x SET r.fact = x",
       "type error: edge exceeds maximum encoded size of 1048576 bytes"},
  };
  uint8_t run = 0;
  for (const auto& c : cases) {
    // A graph per case again, so h does not start out with the text an accepted case left in its p
    // or summary.
    auto p = graph_of(++run);
    // Added for every case from the one const value, which is copied, so the string is built only
    // once in the test.
    p.emplace("big", big);
    // Calls write directly and not outcome, as these cases ask only whether the statement was
    // accepted and with what error; no digest or row is compared.
    auto r = write(c.script, std::move(p));
    // Success is turned into an empty string, so that accepted and refused cases go through the
    // same comparison. error() is read only on the failing branch, where there is one.
    EXPECT_EQ(r ? std::string() : r.error().display(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kelvarin::exec
