// The shorter read routes (narrowed node decodes, scans that read records in place, the
// created_at index walk for a descending top k) against the plain plan, over a generated shard:
// the same rows in the same order, or the same error.
#include <fmt/core.h>
#include <gtest/gtest.h>

#include <limits>
#include <set>
#include <string>
#include <vector>

#include "exec/ops.h"
#include "exec/testutil/pipeline_fixture.h"
#include "proto/canonical.h"

namespace kelvarin::exec {
namespace {

using namespace testing;  // NOLINT

constexpr int kNodes = 700;  // more than two 256-key chunks

class ScanPaths : public PipelineFixture {
 protected:
  void SetUp() override {
    PipelineFixture::SetUp();
    for (int i = 0; i < kNodes; ++i) add_node(record(i));
    reset_ctx();
  }

  static Uuid16 id(int i) {
    return U(static_cast<uint8_t>(i % 256), static_cast<uint8_t>(i / 256));
  }

  static v1::NodeRecord record(int i) {
    std::vector<uint32_t> labels = {1};
    if (i % 5 == 0) labels = {2};
    if (i % 7 == 0) labels = {1, 2};
    auto r = node_record(id(i), "n" + std::to_string(i), labels);
    r.set_group_id("g" + std::to_string(i % 6));
    // Many ties, a stretch of zeros (never indexed) and negative times.
    r.set_created_at_us(static_cast<int64_t>((i * 37) % 13) * 1000 - 2000);
    if (i % 9 == 0) r.set_acl_tag(acl("h"));
    switch (i % 4) {
      case 0:
        set_attr(r.mutable_attributes(), "score", Value(int64_t{i % 100}));
        break;
      case 1:
        set_attr(r.mutable_attributes(), "score", Value(i % 100 + 0.5));
        break;
      case 2:
        if (i % 8 == 2) set_attr(r.mutable_attributes(), "score", Value(std::string("s")));
        break;
      default:
        break;
    }
    if (i % 11 == 0) {
      set_attr(r.mutable_attributes(), "tags",
               Value(types::ValueList{Value(int64_t{1}), Value(std::string("x"))}));
    }
    return r;
  }

  ExecResult<ReadResult> run(std::string_view query, bool fast, const AclScope& scope,
                             types::ValueMap params = {}) {
    return read(query, std::move(params), {}, {}, scope, fast);
  }

  static std::string outcome(const ExecResult<ReadResult>& r) { return outcome_text(r); }

  static std::string stats(const ExecResult<ReadResult>& r) {
    if (!r) return "error";
    return fmt::format("scanned {} loaded {} chunks {}", r->stats.rows_scanned,
                       r->stats.records_loaded, r->stats.chunk_reads);
  }

  // Runs the query both ways under each scope (the all-access one, which looks at no tag, the
  // usual one and one of a single tag); returns the fast run's records loaded under the usual
  // scope, which admits every record of this shard. With `same_reads`, the statistics must agree
  // too.
  uint64_t expect_same(std::string_view query, types::ValueMap params = {},
                       bool same_reads = false) {
    uint64_t loaded = 0;
    for (const auto& scope : {AclScope::all(), AclScope::non_pack(),
                              AclScope::of_tags({types::AclTag::group_for("g")})}) {
      const auto plain = run(query, false, scope, params);
      const auto fast = run(query, true, scope, params);
      EXPECT_EQ(outcome(fast), outcome(plain)) << query;
      if (same_reads) {
        EXPECT_EQ(stats(fast), stats(plain)) << query;
      }
      if (fast && scope.kind == AclScope::Kind::NonPack) loaded = fast->stats.records_loaded;
    }
    return loaded;
  }
};

TEST_F(ScanPaths, FastRoutesGiveThePlainPlansAnswer) {
  const char* queries[] = {
      "MATCH (n:Entity) WHERE n.score > 50 RETURN count(n)",
      "MATCH (n:Entity) RETURN n.group_id, count(*)",
      "MATCH (n) RETURN n.group_id AS g, count(n) AS c, max(n.score) ORDER BY g",
      "MATCH (n:Entity) WHERE n.score > 50 AND n.name <> 'n4' RETURN count(*), sum(n.score)",
      "MATCH (n:Entity) RETURN count(DISTINCT n), count(n.score), min(n.created_at)",
      "MATCH (n:Entity) WHERE n:Episodic RETURN count(*)",
      "MATCH (n:Entity) WHERE n.summary IS NOT NULL RETURN count(n)",
      "MATCH (n:Entity) RETURN n.name, n.tags, n.summary, n.uuid ORDER BY n.name LIMIT 5",
      "MATCH (n) WHERE n.score >= 10 RETURN n.name, n.score ORDER BY n.score, n.name LIMIT 20",
      "MATCH (n) RETURN labels(n), count(*)",
      "MATCH (n:Entity) RETURN [x IN [n.score] | x] AS s ORDER BY n.name LIMIT 3",
      "MATCH (n:Entity) RETURN sum(n.score)",
      "MATCH (n:Entity) WHERE n.score + 1 > 3 RETURN count(n)",
      "MATCH (n:Nope) RETURN count(*) AS a, count(n) AS b",
      "MATCH (n:Nope) RETURN n.name, count(*)",
      "MATCH (n:Entity) RETURN n.score / 0 AS z, count(*)",
      "MATCH (n:Entity) WHERE n.score / 0 > 1 RETURN n.group_id, count(*)",
      "MATCH (n:Entity) RETURN n.group_id AS g, n.score AS s, count(n.score), count(n) AS c",
      "UNWIND [1, null, 2, null] AS x RETURN count(x) AS a, count(*) AS b",
      "UNWIND [1, null, 1.0, 'a'] AS x RETURN x, count(x) AS a, count(*) AS b",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 1",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 25",
      "MATCH (n:Entity) RETURN n.name, 7 AS seven ORDER BY n.created_at_us DESC LIMIT 30",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 380",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 460",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 1000",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 0",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT -3",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at LIMIT 5",
      "MATCH (n:Episodic) RETURN n.name, n.uuid ORDER BY n.created_at DESC LIMIT 7",
      "MATCH (n:Entity) RETURN n ORDER BY n.created_at DESC LIMIT 3",
      "MATCH (n:Entity) RETURN n.name AS n ORDER BY n.created_at DESC LIMIT 3",
      "MATCH (n:Entity) RETURN n.name AS created ORDER BY n.created_at DESC, n.name LIMIT 4",
      "MATCH (n:Entity) RETURN DISTINCT n.group_id ORDER BY n.group_id DESC LIMIT 2",
      "MATCH (n:Entity) WHERE n.score > 5 RETURN n.name ORDER BY n.created_at DESC LIMIT 6",
      "MATCH (n:Entity|Episodic) RETURN n.name ORDER BY n.created_at DESC LIMIT 6",
  };
  for (const char* q : queries) expect_same(q);
  expect_same("MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT $k",
              {{"k", Value(int64_t{12})}});
  expect_same("MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT $k",
              {{"k", Value(std::string("12"))}});
  // The index answers a small top k alone: it loads about k records, not the label's nodes.
  EXPECT_LT(expect_same("MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 10"),
            150u);
}

// Statements whose scan reads each record in place: the filters, projections, sorts and counts
// over the hidden bindings give the plain plan's rows, errors and storage reads.
TEST_F(ScanPaths, InPlaceScansGiveThePlainPlansAnswer) {
  const char* queries[] = {
      "MATCH (n:Entity) WHERE n.score > 50 RETURN count(n)",
      "MATCH (n) WHERE n.score > 50 RETURN count(n)",
      "MATCH (n:Entity) RETURN n.group_id, count(*)",
      "MATCH (n) RETURN n.group_id AS g, count(n) AS c",
      "MATCH (n:Entity|Episodic) RETURN n.group_id, count(*)",
      "MATCH (n:Episodic|Entity) WHERE n.score < 30 RETURN n.name",
      "MATCH (n:Entity) WHERE n.score = 7 OR n.score = 7.5 RETURN n.name, n.score",
      "MATCH (n:Entity) WHERE n.score >= 's' RETURN n.name",
      "MATCH (n:Entity) WHERE n.score IS NULL RETURN count(*)",
      "MATCH (n:Entity) WHERE n IS NOT NULL AND n:Episodic RETURN n.name, n:Entity AS e",
      "MATCH (n) WHERE NOT n:Entity RETURN n.name, n:Episodic:Entity AS b, n:Nope AS c",
      "MATCH (n) RETURN n:Entity:Episodic AS b, count(*)",
      "MATCH (n:Entity) WHERE n.tags IS NOT NULL RETURN n.name, n.tags, n.tags[1]",
      "MATCH (n:Entity) WHERE n.name STARTS WITH 'n1' RETURN n.uuid, n.created_at, n.summary",
      "MATCH (n:Entity) RETURN n.created_at_us AS t, count(*) ORDER BY t",
      "MATCH (n:Entity) RETURN n.score, count(*), count(n.score), count(n)",
      "MATCH (n:Entity) RETURN n.score AS s, sum(n.score), collect(n.name)[0] ORDER BY s",
      "MATCH (n:Entity) RETURN count(DISTINCT n.group_id), count(DISTINCT n.score)",
      "MATCH (n:Entity) RETURN count(DISTINCT n)",
      "MATCH (n:Entity) RETURN DISTINCT n.group_id AS g ORDER BY g",
      "MATCH (n:Entity) RETURN n.name AS x ORDER BY n.score DESC, x LIMIT 15",
      "MATCH (n:Entity) WHERE n.score > 20 RETURN n.name ORDER BY n.created_at LIMIT 9",
      "MATCH (n:Entity) RETURN n.name AS n ORDER BY n LIMIT 3",
      "MATCH (n:Entity) RETURN n.name LIMIT 3",
      "MATCH (n:Entity) RETURN n.name, n LIMIT 3",
      "MATCH (n:Entity) RETURN [n IN [1, 2] | n] AS l, count(*)",
      "MATCH (n:Entity) RETURN [x IN [1, 2] WHERE x < n.score | n.name] AS l LIMIT 4",
      "MATCH (n:Entity) WHERE n.score / 0 > 1 RETURN count(*)",
      "MATCH (n:Entity) WHERE n.name + 1 > 1 RETURN count(*)",
      "MATCH (n:Entity) RETURN n.score + 1 AS s, count(*)",
      "MATCH (n:Entity) WHERE n.score > $min RETURN count(*)",
      "MATCH (n:Entity) RETURN n.name_embedding IS NULL AS e, count(*)",
      "MATCH (n:Nope) WHERE n.score > 1 RETURN count(*)",
      "MATCH (n:Entity) WHERE 50 < n.score AND n.score <= $min RETURN n.name",
      "MATCH (n:Entity) WHERE n.score <> null RETURN count(*)",
      "MATCH (n:Entity) WHERE n.score > 10 AND n.name STARTS WITH 'n2' RETURN count(*)",
      "MATCH (n:Entity) WHERE n.group_id = 'g3' AND n.score >= 1.5 RETURN n.name ORDER BY n.name",
      "MATCH (n:Entity) WHERE n.score > $nope RETURN count(*)",
      "MATCH (n:Nope) WHERE n.score > $nope RETURN count(*)",
      "MATCH (n) WHERE n.score = 4 OR 4.5 = n.score RETURN n.name",
  };
  for (const char* q : queries) expect_same(q, {{"min", Value(int64_t{40})}}, true);
}

// Comparisons of stored numbers with a constant, each way round, give the plain plan's rows:
// integers beyond 2^53 (compared as doubles), NaN, infinities, -0.0, timestamps, and values that
// are not numbers at all.
TEST_F(ScanPaths, StoredNumbersCompareAsThePlainPlanComparesThem) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const int64_t big = int64_t{1} << 53;
  const std::vector<Value> stored = {
      Value(big),
      Value(big + 1),
      Value(-big - 1),
      Value(int64_t{5}),
      Value(5.0),
      Value::timestamp(5),
      Value(nan),
      Value(inf),
      Value(-inf),
      Value(-0.0),
      Value(0.0),
      Value(int64_t{0}),
      Value(true),
      Value("5"),
      Value(types::ValueList{Value(int64_t{5})}),
      // The ends of the integers and neighbours of numbers a double cannot hold exactly.
      Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<int64_t>::min()),
      Value(big + 2),
      Value(big + 3),
      Value(int64_t{-1}),
      Value(std::numeric_limits<int64_t>::max() - 600),
  };
  for (size_t k = 0; k < stored.size(); ++k) {
    auto r = record(kNodes + static_cast<int>(k));
    set_attr(r.mutable_attributes(), "score", stored[k]);
    add_node(r);
  }
  reset_ctx();
  const std::vector<Value> constants = {
      Value(big),
      Value(static_cast<double>(big)),
      Value(nan),
      Value(-inf),
      Value(0.0),
      Value(int64_t{5}),
      Value::timestamp(5),
      Value(inf),
      Value(-0.0),
      Value(big + 1),
      Value(big + 3),
      Value(4.5),
      Value(9.3e18),
      Value(-9.3e18),
      Value(std::numeric_limits<int64_t>::max()),
      Value(std::numeric_limits<int64_t>::min()),
      Value(static_cast<double>(std::numeric_limits<int64_t>::max())),
      Value(-static_cast<double>(std::numeric_limits<int64_t>::max()))};
  for (const char* op : {"=", "<>", "<", "<=", ">", ">="}) {
    for (const char* shape : {"n.score {} $c", "$c {} n.score"}) {
      const std::string cond = fmt::format(fmt::runtime(shape), op);
      for (const auto& c : constants) {
        SCOPED_TRACE(cond + " with " + c.display());
        expect_same("MATCH (n:Entity) WHERE " + cond + " RETURN n.name ORDER BY n.name", {{"c", c}},
                    true);
      }
    }
  }
}

// Records the in-place walk leaves to the strict decoder, and values it cannot convert, give the
// plain plan's answer: the rows of a record that decodes, the error of one that does not.
TEST_F(ScanPaths, RecordsReadOnlyWholeGiveThePlainAnswer) {
  const char* queries[] = {
      "MATCH (n:Entity) RETURN count(*)",
      "MATCH (n) WHERE n.score > 50 RETURN count(n)",
      "MATCH (n:Entity) RETURN n.group_id, count(*)",
      "MATCH (n:Entity) WHERE n.name = 'n5' RETURN n.score, n.uuid",
      "MATCH (n:Entity) RETURN n.uuid LIMIT 3",
  };
  auto raw = [&](int i, const std::string& bytes) {
    put(storage::Cf::g_node, storage::keys::node_key(kShard, id(i)), bytes);
  };
  // An unknown field: the strict decoder drops it.
  raw(6, proto::encode_canonical(record(6)) + std::string("\x48\x01", 2));
  for (const char* q : queries) expect_same(q, {}, true);
  // An attribute without a kind: its value fails where it is read.
  auto r = record(12);
  (*r.mutable_attributes())["score"] = v1::PValue();
  raw(12, proto::encode_canonical(r));
  for (const char* q : queries) expect_same(q);
  // A stored uuid that is not 16 bytes.
  r = record(4);
  r.set_uuid("short");
  raw(4, proto::encode_canonical(r));
  for (const char* q : queries) expect_same(q);
  // A record that does not decode.
  raw(22, proto::encode_canonical(record(22)) + std::string("\x1a\x01\xc3", 3));
  for (const char* q : queries) expect_same(q);
}

// Nodes of a pack: the all-access scope reads them, the usual scope hides them, and a scope of
// tags hides them unless it names theirs. Each route of each statement answers as its plain plan,
// and the scopes see different shards.
TEST_F(ScanPaths, PackNodesCountUnderTheScopesThatAdmitThem) {
  const auto pack = types::AclTag::pack(7);
  const auto bytes = pack.to_bytes();
  for (int i = kNodes; i < kNodes + 5; ++i) {
    auto r = record(i);
    r.set_acl_tag(std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    set_attr(r.mutable_attributes(), "score", Value(int64_t{99}));
    add_node(r);
  }
  reset_ctx();
  const char* queries[] = {
      "MATCH (n:Entity) WHERE n.score > 90 RETURN count(n)",
      "MATCH (n:Entity) RETURN n.group_id, count(*)",
      "MATCH (n) WHERE n.score > 95 RETURN n.name ORDER BY n.name",
  };
  for (const char* q : queries) {
    std::set<std::string> answers;
    for (const auto& scope : {AclScope::all(), AclScope::non_pack(), AclScope::of_tags({pack})}) {
      const auto plain = run(q, false, scope);
      ASSERT_TRUE(plain) << q;
      EXPECT_EQ(outcome(run(q, true, scope)), outcome(plain)) << q;
      answers.insert(outcome(plain));
    }
    EXPECT_EQ(answers.size(), 3u) << q;
  }
}

// Texts of every length class the in-place bindings copy them by (none, a few bytes, half words,
// words, longer than two words), each length on two nodes one after the other, so that a node's
// text overwrites one of its own length, and then one of another length.
TEST_F(ScanPaths, TextsOfEachLengthReachTheRowsWhole) {
  const size_t lengths[] = {0, 1, 2, 3, 4, 5, 7, 8, 9, 15, 16, 17, 40, 3};
  int i = kNodes;
  for (const size_t n : lengths) {
    for (const char c : {'a', 'b'}) {
      auto r = record(i++);
      r.set_name(std::string(n, c));
      r.set_group_id(n % 2 == 0 ? std::string(n / 2, '\x01') + "\xc3\xbc" : std::string(n, c));
      r.set_summary(std::string(n, static_cast<char>(c + 2)));
      add_node(r);
    }
  }
  reset_ctx();
  const char* queries[] = {
      "MATCH (n) RETURN n.name, n.group_id, n.summary",
      "MATCH (n:Entity) RETURN n.group_id, count(*)",
      "MATCH (n) WHERE n.name <> 'bbb' RETURN n.name, n.summary",
  };
  for (const char* q : queries) expect_same(q, {}, true);
}

// An index entry whose record says otherwise leaves the answer to the plain plan.
TEST_F(ScanPaths, IndexThatDisagreesWithItsRecordsFallsBack) {
  // Node 7 carries the highest time (10000); its record now says 1 without its entry moving.
  auto r = record(7);
  ASSERT_EQ(r.created_at_us(), 10000);
  r.set_created_at_us(1);
  put_node(r);
  expect_same("MATCH (n:Entity) RETURN n.name, n.created_at ORDER BY n.created_at DESC LIMIT 5");
  // A node of the index without its record is skipped, as the label scan skips it.
  del(storage::Cf::g_node, storage::keys::node_key(kShard, id(33)));
  expect_same("MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 5");
}

// Label rows the records do not back, in memory and in tables: keys too short to hold a uuid
// (the statement fails where the row comes), keys whose last 16 bytes are no node, label rows
// of nodes far ahead of the last one found and of nodes before it (a second label), and one
// label row whose node's record was deleted. Both routes give the same rows or error.
TEST_F(ScanPaths, LabelRowsOfAnyShapeAnswerAsThePlainPlan) {
  const char* queries[] = {
      "MATCH (n:Entity) WHERE n.score > 50 RETURN count(n)",
      "MATCH (n:Episodic) RETURN n.name, n.score ORDER BY n.name",
      "MATCH (n:Episodic|Entity) WHERE n.score < 30 RETURN n.name",
      "MATCH (n:Entity) RETURN n.name LIMIT 3",
  };
  const std::string entity = storage::keys::label_prefix(kShard, 1);
  const std::string episodic = storage::keys::label_prefix(kShard, 2);
  // Episodic nodes sit far apart: past the steps a cursor takes before it seeks.
  for (int i = 0; i < kNodes; i += 37) {
    put(storage::Cf::x_label, storage::keys::label_key(kShard, 2, id(i)), "");
  }
  del(storage::Cf::g_node, storage::keys::node_key(kShard, id(70)));
  struct Shape {
    const char* name;
    std::string key;
  };
  const std::string tail(reinterpret_cast<const char*>(id(300).bytes().data()), 16);
  const std::vector<Shape> shapes = {
      {"a uuid's last 16 bytes in a longer key", episodic + "xyz" + tail},
      {"16 bytes that are no node", episodic + std::string(16, '\xEE')},
      {"the prefix and 10 bytes", entity + tail.substr(0, 10)},
      {"the prefix and 5 bytes", episodic + std::string(5, '\x01')},
      {"the prefix alone", entity},
  };
  for (const bool tables : {false, true}) {
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + (tables ? " from tables" : " from memory"));
      put(storage::Cf::x_label, shape.key, "");
      if (tables) open();
      reset_ctx();
      for (const char* q : queries) expect_same(q, {}, true);
    }
    // Each shape stays while the next is added; all go before the reads from tables.
    for (const auto& shape : shapes) del(storage::Cf::x_label, shape.key);
  }
}

// A label or node row whose key is not the prefix and a uuid is damaged: its last 16 bytes are no
// node's uuid, so both routes fail the statement instead of listing them (a longer key ending in
// a real node's uuid listed that node under a label it lacks).
TEST_F(ScanPaths, KeysOfAnotherLengthAreMalformedOnBothRoutes) {
  const std::string tail(reinterpret_cast<const char*>(id(300).bytes().data()), 16);
  const std::string episodic = storage::keys::label_prefix(kShard, 2);
  const std::string nodes = storage::keys::node_prefix(kShard);
  const std::string node_record_bytes = proto::encode_canonical(record(300));
  struct Case {
    storage::Cf cf;
    std::string key;
    std::string value;
    const char* query;
    const char* error;
  };
  const char* label_error = "malformed data: x_label key is not shard·label·uuid";
  const char* node_error = "malformed data: g_node key is not shard·uuid";
  const std::vector<Case> cases = {
      {storage::Cf::x_label, episodic + "xyz" + tail, "", "MATCH (n:Episodic) RETURN n.name",
       label_error},
      {storage::Cf::x_label, episodic + "xyz" + tail, "",
       "MATCH (n:Episodic|Entity) RETURN count(n)", label_error},
      {storage::Cf::x_label, episodic + tail.substr(1), "", "MATCH (n:Episodic) RETURN n.name",
       label_error},
      {storage::Cf::g_node, nodes + "x" + tail, node_record_bytes, "MATCH (n) RETURN count(n)",
       node_error},
      {storage::Cf::g_node, nodes + tail.substr(0, 15), node_record_bytes,
       "MATCH (n) WHERE n.score > 50 RETURN n.name", node_error},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " key of " + std::to_string(c.key.size()));
    put(c.cf, c.key, c.value);
    reset_ctx();
    for (const bool fast : {true, false}) {
      const auto r = run(c.query, fast, AclScope::non_pack());
      ASSERT_FALSE(r) << (fast ? "fast" : "plain") << " listed " << outcome(r);
      EXPECT_EQ(r.error().display(), c.error) << (fast ? "fast" : "plain");
    }
    del(c.cf, c.key);
  }
}

// A scan whose rows all sit in one table file steps that table directly; one whose rows are spread
// over memtables and tables walks the merge of them. The same rows must give the same answers
// either way: the statements are answered with the rows in memory, then again after a reopen has
// written them to tables, across rewritten and deleted nodes and label rows left without their
// record, and over a damaged table.
TEST_F(ScanPaths, RowsInTablesAnswerAsRowsInMemory) {
  const char* queries[] = {
      "MATCH (n:Entity) WHERE n.score > 50 RETURN count(n)",
      "MATCH (n:Entity) RETURN n.group_id, count(*)",
      "MATCH (n) RETURN n.group_id AS g, count(n) AS c, max(n.score) ORDER BY g",
      "MATCH (n:Entity|Episodic) WHERE n.score < 30 RETURN n.name, n.score",
      "MATCH (n:Entity) RETURN n.name ORDER BY n.created_at DESC LIMIT 25",
      "MATCH (n:Episodic) RETURN n.name, n.uuid, n.summary ORDER BY n.name",
  };
  auto answers = [&] {
    reset_ctx();
    std::vector<std::string> out;
    for (const char* q : queries) {
      for (const bool fast : {true, false}) {
        out.push_back(outcome(run(q, fast, AclScope::non_pack())));
      }
    }
    return out;
  };
  // Rounds of changes: each is answered from memory, then from tables after a reopen.
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int i = round; i < kNodes; i += 13) {
      auto r = record(i);
      r.set_name("r" + std::to_string(round) + "-" + std::to_string(i));
      put_node(r);
    }
    for (int i = 5 + round; i < kNodes; i += 29) {
      del(storage::Cf::g_node, storage::keys::node_key(kShard, id(i)));
      if (i % 2 == 0) {
        for (uint16_t l : {1, 2}) {
          del(storage::Cf::x_label, storage::keys::label_key(kShard, l, id(i)));
        }
      }
    }
    const auto in_memory = answers();
    open();
    const auto in_tables = answers();
    ASSERT_EQ(in_tables.size(), in_memory.size());
    for (size_t i = 0; i < in_memory.size(); ++i) {
      EXPECT_EQ(in_tables[i], in_memory[i]) << queries[i / 2] << (i % 2 == 0 ? " fast" : " plain");
    }
  }
  // Damaged record tables: both routes fail alike.
  damage_family(storage::Cf::g_node);
  reset_ctx();
  for (const char* q : queries) {
    const auto fast = run(q, true, AclScope::non_pack());
    EXPECT_FALSE(fast) << q;
    EXPECT_EQ(outcome(fast), outcome(run(q, false, AclScope::non_pack()))) << q;
  }
}

// One node's record damaged in each of its fields in turn (a length or number running past the
// record, a length one byte too long, a text that is not UTF-8, an attribute value broken),
// read by label scans and a scan of every node from memory and from tables: the record sits past
// the first 256-key chunk, both routes fail the statement, and with the same error.
TEST_F(ScanPaths, ARecordDamagedInAnyFieldFailsBothRoutesAlike) {
  const char* queries[] = {
      "MATCH (n:Entity) WHERE n.score > 50 RETURN count(n)",
      "MATCH (n:Entity) RETURN n.group_id, count(*)",
      "MATCH (n) RETURN n.name ORDER BY n.name LIMIT 3",
  };
  constexpr int kVictim = 506;
  auto r = record(kVictim);
  ASSERT_EQ(std::vector<uint32_t>(r.labels().begin(), r.labels().end()), std::vector<uint32_t>{1});
  r.set_summary("about");
  r.set_created_at_us(int64_t{1'700'000'000} * 1'000'000);
  set_attr(r.mutable_attributes(), "score", Value(int64_t{300}));
  const std::string whole = proto::encode_canonical(r);
  // Every field of the record is written with a one-byte key and a one-byte length or number
  // at most ten bytes long; each variant damages one field and keeps the bytes before it.
  struct Variant {
    std::string name;
    std::string bytes;
  };
  std::vector<Variant> variants;
  std::set<uint32_t> numbers;
  for (size_t at = 0; at < whole.size();) {
    const auto key = static_cast<uint8_t>(whole[at]);
    const uint32_t number = key >> 3;
    numbers.insert(number);
    const std::string before = whole.substr(0, at + 1);
    const std::string field = "field " + std::to_string(number) + " at " + std::to_string(at);
    variants.push_back({field + ": runs past the record", before + std::string(11, '\xFF')});
    size_t next = at + 1;
    if ((key & 7) == 0) {
      while (static_cast<uint8_t>(whole[next]) & 0x80) ++next;
      ++next;
    } else {
      const auto len = static_cast<uint8_t>(whole[at + 1]);
      ASSERT_LT(len, 0x80) << field;
      next = at + 2 + len;
      ASSERT_LT(whole.size() - at - 1, 0x80u) << field;
      std::string longer = whole;
      longer[at + 1] = static_cast<char>(whole.size() - at - 1);
      variants.push_back({field + ": one byte too long", longer});
      if (number == 3 || number == 4 || number == 7) {
        std::string text = whole;
        text[at + 2] = '\xFF';
        variants.push_back({field + ": not UTF-8", text});
      }
      if (number == 8) {
        // The entry's last byte (a number's or a text's) with its top bit set: the score's varint
        // runs past its value, the list's text is no longer UTF-8.
        std::string cut = whole;
        cut[next - 1] = static_cast<char>(cut[next - 1] | 0x80);
        variants.push_back({field + ": last byte of the value damaged", cut});
      }
    }
    at = next;
  }
  // uuid, labels, name, group, tag, time, summary and the attribute.
  ASSERT_EQ(numbers, (std::set<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8}));
  for (const auto& v : variants) {
    SCOPED_TRACE(v.name);
    put(storage::Cf::g_node, storage::keys::node_key(kShard, id(kVictim)), v.bytes);
    for (const bool tables : {false, true}) {
      if (tables) open();
      reset_ctx();
      for (const char* q : queries) {
        const auto plain = run(q, false, AclScope::non_pack());
        EXPECT_FALSE(plain) << q << (tables ? " from tables" : " from memory");
        EXPECT_EQ(outcome(run(q, true, AclScope::non_pack())), outcome(plain))
            << q << (tables ? " from tables" : " from memory");
      }
    }
  }
}

}  // namespace
}  // namespace kelvarin::exec
