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
#include "graph/apply/stored_records.h"
#include "proto/canonical.h"
#include "types/acl_tag.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

types::Value texts_of(const std::vector<std::string>& items) {
  types::ValueList l;
  for (const auto& s : items) l.emplace_back(s);
  return types::Value(std::move(l));
}

types::Value ints_of(int from, int to) {
  types::ValueList l;
  for (int i = from; i <= to; ++i) l.emplace_back(int64_t{i});
  return types::Value(std::move(l));
}

class RepeatedSets : public WriteFixture {
 protected:
  // A fresh graph under run number `run`: h -R r-> b, with $h, $b, $r their uuids and $d one no
  // element holds yet; h has labels, a name, a summary, a creation time and two properties.
  types::ValueMap graph_of(uint8_t run) {
    types::ValueMap p = {{"h", types::Value(US(1, run))},
                         {"b", types::Value(US(2, run))},
                         {"r", types::Value(US(3, run))},
                         {"d", types::Value(US(4, run))}};
    write_ok(
        "CREATE (h:Entity {uuid: $h, name: 'h', group_id: 'g', summary: 's', created_at: 5, "
        "k: 1, m: 'x'})-[:R {uuid: $r, group_id: 'g', fact: 'f', created_at: 6}]->(b:Entity "
        "{uuid: $b, name: 'b', group_id: 'g', created_at: 7})",
        p);
    write_ok("MATCH (h {uuid: $h}) SET h:Seen", p);
    applier_->clear_batches();
    return p;
  }

  // The committed batches' canonical bytes (as the log carries them, the wall-clock time and the
  // request id left out) by a short digest, then the rows returned; or the error.
  std::string outcome(std::string_view script, types::ValueMap params, WriteOptions options = {},
                      const ShardRouter* router = nullptr) {
    auto r = write(script, std::move(params), "", std::move(options), router);
    std::string out;
    for (auto batch : batches()) {
      batch.clear_created_at_us();
      batch.clear_request_id();
      const auto digest = common::blake3(proto::encode_canonical(batch));
      out += "batch ";
      for (size_t i = 0; i < 8; ++i) out += fmt::format("{:02x}", digest[i]);
      out += "\n";
    }
    if (!r) return out + "error: " + r.error().display();
    for (const auto& row : texts(r->rows)) out += "row " + row + "\n";
    return out;
  }
};

// The cases run in order over one store (so the label ids each interns follow from the ones
// before); every digest is the one the batch had when each row restaged the whole record.
TEST_F(RepeatedSets, CommitWhatRestagingEachRowCommitted) {
  struct Case {
    const char* what;
    const char* script;
    types::ValueMap extra;
    const char* expected;
  };
  const std::vector<std::string> names = {"A", "Seen", "B", "A", "Entity", "C", "B", "A"};
  std::vector<std::string> many;
  for (int i = 0; i < 300; ++i) many.push_back(fmt::format("L{}", i % 170));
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
  };
  uint8_t run = 0;
  for (const auto& c : cases) {
    auto p = graph_of(++run);
    for (const auto& [k, v] : c.extra) p.emplace(k, v);
    EXPECT_EQ(outcome(c.script, std::move(p)), c.expected) << c.what;
  }
}

// Routes each group to a shard of its own, so that a stamp shows which group it was taken from.
class GroupRouter final : public ShardRouter {
 public:
  uint32_t owner_shard(std::string_view group) const override {
    return static_cast<uint32_t>(group.size() * 100 + (group.empty() ? 0 : group.back()));
  }
  uint64_t routing_epoch() const override { return 7; }
};

// The same under a caller's scope of tags, and with a router stamping relationships.
TEST_F(RepeatedSets, CommitWhatRestagingEachRowCommittedScopedAndRouted) {
  struct Case {
    const char* what;
    const char* script;
    bool routed;
    const char* expected;
  };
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
  };
  WriteOptions scoped;
  scoped.scope = AclScope::of_tags({types::AclTag::group_for("g"), types::AclTag::group_for("g2")});
  GroupRouter router;
  uint8_t run = 100;
  for (const auto& c : cases) {
    auto p = graph_of(++run);
    EXPECT_EQ(outcome(c.script, std::move(p), scoped, c.routed ? &router : nullptr), c.expected)
        << c.what;
  }
}

// A batch's byte bound refuses the row whose change takes the staged record past it, and no
// earlier one: the bound is set to what the batch of the first `kept` labels takes.
TEST_F(RepeatedSets, ByteBoundRefusesTheRowThatPassesIt) {
  constexpr int kept = 120;
  std::vector<std::string> names;
  for (int i = 0; i < kept + 1; ++i) names.push_back(fmt::format("Bound{}", i));
  const std::string script = "MATCH (h {uuid: $h}) UNWIND $names AS u SET h:$(u), h.last = u";
  auto run_with = [&](uint8_t run, std::vector<std::string> list, WriteOptions options) {
    auto p = graph_of(run);
    p.emplace("names", texts_of(list));
    return write(script, std::move(p), "", std::move(options));
  };
  const std::vector<std::string> first(names.begin(), names.begin() + kept);
  ASSERT_TRUE(run_with(1, first, {}));
  const auto batch = batches().back();
  ASSERT_EQ(batch.effects_size(), 1);
  WriteOptions bounded;
  bounded.max_batch_bytes = batch.effects(0).put_node().ByteSizeLong() + Overlay::kEffectFrameBytes;
  const std::string refused = fmt::format(
      "unsupported in read execution: write batch exceeded the limit of {} bytes; split the write "
      "with CALL {{ ... }} IN TRANSACTIONS OF n ROWS",
      bounded.max_batch_bytes);
  EXPECT_TRUE(run_with(2, first, bounded));
  auto past = run_with(3, names, bounded);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().display(), refused);
  // Refused at that row: a later row's own fault is never reached.
  auto later = names;
  later.push_back("");
  auto at = run_with(4, later, bounded);
  ASSERT_FALSE(at);
  EXPECT_EQ(at.error().display(), refused);
}

// The record bound is weighed on the record the batch finally holds: a record past it on some
// row and back under it by the last commits, one past it at the end is refused once every row
// ran.
TEST_F(RepeatedSets, RecordBoundWeighsTheFinalRecord) {
  const types::Value big(std::string(graph::apply::kMaxRecordBytes, 'b'));
  struct Case {
    const char* what;
    const char* script;
    const char* expected;
  };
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
    auto p = graph_of(++run);
    p.emplace("big", big);
    auto r = write(c.script, std::move(p));
    EXPECT_EQ(r ? std::string() : r.error().display(), c.expected) << c.what;
  }
}

}  // namespace
}  // namespace kelvarin::exec
