/*
 * Checks graph reads against rows stored by hand: prefix scans, point reads, the check that lets
 * an adjacency row count as an edge, expansions, a cache of answers per snapshot, and typed scans.
 * Quicker paths are held to slower ones: the node cursor and batch reads to get_node, expansions
 * to the check run row by row. EdgeSetup describes one edge's rows, a change breaks some of them,
 * and AuthorityTest::write commits them together; the cache tests reuse these helpers. Snapshot
 * reads need their rows committed before the transaction begins. A value, an absent row and an
 * error are kept apart throughout.
 */
#include "graph/read.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>
#include <variant>

#include "common/coding.h"
#include "graph/apply/incidence.h"
#include "graph/expand_cache.h"
#include "graph/testutil/store_fixture.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::StoreFixture;
using testing::U;

// The stored values are plain text such as "v1", not encoded node records, so they suit the raw
// prefix reads. Tests that decode nodes store their own records with put_message.
class ReadTest : public StoreFixture {
 protected:
  std::vector<Row> rows_under(std::string_view prefix) {
    auto txn = store().begin();
    auto r = read::collect_prefix(txn, store().cf(Cf::g_node), prefix);
    EXPECT_TRUE(r);
    return *r;
  }
  // Stores uuids U(1) to U(n) under kShard, with the number repeated in the value. Tests can
  // therefore tell from a value which key was read, and see that rows come back in key order.
  void put_nodes(int n) {
    for (int i = 1; i <= n; ++i)
      put(Cf::g_node, keys::node_key(kShard, U(i)), "v" + std::to_string(i));
  }
};

TEST_F(ReadTest, CollectPrefixStaysInsideItsPrefix) {
  put_nodes(3);
  // One row sorts after the shard's range and the next one before it. A scan that starts too early
  // or runs on past the prefix would return more than three rows.
  put(Cf::g_node, keys::node_key(kShard + 1, U(1)), "other shard");
  put(Cf::g_node, keys::node_key(kShard - 1, U(9)), "other shard");
  auto rows = rows_under(keys::node_prefix(kShard));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].value, "v1");
  EXPECT_EQ(rows[2].key, keys::node_key(kShard, U(3)));
  auto txn = store().begin();
  // The iterator form must stop at the same boundary as the collected form. Without the upper
  // limit the loop below would also count the row of kShard + 1.
  auto it = read::prefix_iter(txn, store().cf(Cf::g_node), keys::node_prefix(kShard));
  ASSERT_TRUE(it);
  int n = 0;
  while (it->next()) ++n;
  EXPECT_EQ(n, 3);
}

TEST_F(ReadTest, PagerAndChunks) {
  put_nodes(5);
  auto txn = store().begin();
  PrefixPager pager(keys::node_prefix(kShard));
  std::vector<size_t> sizes;
  for (;;) {
    auto chunk = pager.next_chunk(txn, store().cf(Cf::g_node), 2);
    ASSERT_TRUE(chunk);
    // An empty optional inside a successful result marks the end, while a failed result is an
    // error. The loop needs both checks to tell the end of the rows from a failed read.
    if (!*chunk) break;
    sizes.push_back((*chunk)->size());
  }
  // Five rows in chunks of two give 2, 2 and 1. The short last chunk is still delivered, and the
  // end is reported by the call after it.
  EXPECT_EQ(sizes, (std::vector<size_t>{2, 2, 1}));
  EXPECT_TRUE(pager.finished());
  // Asking again after the end gives the end again; the pager does not start over from its prefix.
  EXPECT_EQ(*pager.next_chunk(txn, store().cf(Cf::g_node), 2), std::nullopt);

  // A limit of 0 finishes the pager at once although five rows match. Handing out empty chunks
  // instead would keep a loop like the one above running without progress.
  PrefixPager zero(keys::node_prefix(kShard));
  EXPECT_EQ(*zero.next_chunk(txn, store().cf(Cf::g_node), 0), std::nullopt);
  EXPECT_TRUE(zero.finished());

  // A resume key that no longer exists starts at the next key after it.
  const std::string gone = keys::node_key(kShard, U(2)) + "x";
  // The resume key is node 2's key with one more byte, so it sorts after node 2 and before node 3.
  // With a limit of 10, nodes 3, 4 and 5 remain, which gives the three rows expected below.
  auto chunk =
      read::scan_prefix_chunk(txn, store().cf(Cf::g_node), keys::node_prefix(kShard), gone, 10);
  ASSERT_TRUE(chunk);
  ASSERT_EQ(chunk->size(), 3u);
  EXPECT_EQ((*chunk)[0].value, "v3");
  // A resume key that does exist is itself left out: resuming at node 4 returns node 5 alone. A
  // caller can thus pass the last key it received without seeing that row twice.
  auto resumed = read::scan_prefix_chunk(txn, store().cf(Cf::g_node), keys::node_prefix(kShard),
                                         keys::node_key(kShard, U(4)), 10);
  ASSERT_EQ(resumed->size(), 1u);
  EXPECT_EQ((*resumed)[0].value, "v5");
}

TEST_F(ReadTest, StorageFaultsNeverReadAsAbsent) {
  put_nodes(3);
  damage_family(Cf::g_node);
  auto txn = store().begin();
  const auto& cf = store().cf(Cf::g_node);
  // A damaged table must fail the whole read. Returning the rows read so far, or an empty list,
  // would look to the caller like a shard with fewer nodes.
  auto collected = read::collect_prefix(txn, cf, keys::node_prefix(kShard));
  ASSERT_FALSE(collected);
  EXPECT_EQ(collected.error().kind(), GraphError::Kind::Tulm);
  auto chunk = read::scan_prefix_chunk(txn, cf, keys::node_prefix(kShard), std::nullopt, 2);
  ASSERT_FALSE(chunk);
  EXPECT_EQ(chunk.error().kind(), GraphError::Kind::Tulm);
  auto one = read::get_optional(txn, cf, keys::node_key(kShard, U(1)));
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), GraphError::Kind::Tulm);
  // The graph error passes the engine's text on unchanged, and engine() gives access to the
  // underlying error.
  EXPECT_EQ(one.error().display(), one.error().engine()->display());
  // The stored "v2" is no valid record either: 'v' is 0x76, whose low three bits are wire type 6,
  // which Protobuf does not define. The kind Tulm therefore shows that the storage fault is
  // reported before decoding is tried.
  auto node = read::get_node(txn, store(), kShard, U(2));
  ASSERT_FALSE(node);
  EXPECT_EQ(node.error().kind(), GraphError::Kind::Tulm);
}

TEST_F(ReadTest, PointReads) {
  v1::NodeRecord n;
  n.set_uuid(B(U(1)));
  n.set_name("alice");
  put_message(Cf::g_node, keys::node_key(kShard, U(1)), n);
  // The bytes announce field 1 as length-delimited with 5 bytes, but 2 follow. The literal is
  // split because a hex escape takes every hex digit after it, and 'a' and 'b' are hex digits.
  put(Cf::g_node, keys::node_key(kShard, U(2)),
      "\x0a\x05"
      "ab");  // truncated field
  auto txn = store().begin();
  auto got = read::get_node(txn, store(), kShard, U(1));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->name(), "alice");
  // Absence is a success that holds an empty optional, so callers must test the result first and
  // the optional second.
  EXPECT_EQ(*read::get_node(txn, store(), kShard, U(3)), std::nullopt);
  auto bad = read::get_node(txn, store(), kShard, U(2));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GraphError::Kind::Decode);
  // Uuid 1 is stored as a node, yet the edge read does not find it, because nodes and edges lie in
  // separate column families.
  EXPECT_EQ(*read::get_edge(txn, store(), kShard, U(1)), std::nullopt);
}

TEST_F(ReadTest, NodeCursorAnswersAsPointReadsDo) {
  // Nodes 1..60 without the multiples of 7, node 20 undecodable, and a neighbour shard's nodes
  // on both sides of this one's.
  for (int i = 1; i <= 60; ++i) {
    // Leaves gaps at 7, 14, 21 and so on up to 56, so that a lookup can land between two stored
    // keys and must then answer absent instead of giving the next node.
    if (i % 7 == 0) continue;
    v1::NodeRecord n;
    n.set_uuid(B(U(i)));
    n.set_name("n" + std::to_string(i));
    put_message(Cf::g_node, keys::node_key(kShard, U(i)), n);
  }
  // Replaces the valid record that the loop stored for node 20. The cursor has to report this
  // row's decode error and still answer the lookups that follow it.
  put(Cf::g_node, keys::node_key(kShard, U(20)),
      "\x0a\x05"
      "ab");
  // Uuid 99 exists in the shard before and uuid 1 in the shard after. Asking this shard for 99
  // must answer absent, which catches a cursor that compares uuids without the shard.
  put(Cf::g_node, keys::node_key(kShard - 1, U(99)), "other shard");
  put(Cf::g_node, keys::node_key(kShard + 1, U(1)), "other shard");

  // Ascending with neighbours, gaps beyond a few steps, absent uuids, a repeat, then backwards
  // and past the end; then forward from a found node by 7, 7, 1 (the undecodable one), 8 and 9
  // stored nodes (the last beyond the steps taken before a seek).
  const std::vector<int> order = {1,  2, 3,  7,  8,  20, 21, 21, 22, 40, 41, 55,
                                  14, 5, 60, 61, 99, 3,  11, 19, 20, 29, 39};
  auto txn = store().begin();
  // One cursor serves the whole sequence, so each answer depends on where the previous lookup left
  // it. A new cursor per lookup would test no movement at all.
  NodeCursor cursor(txn, store(), kShard);
  for (int i : order) {
    // The point read is the reference. It uses the same transaction, so both sides see the same
    // snapshot and any difference comes from the cursor.
    auto want = read::get_node(txn, store(), kShard, U(i));
    auto got = cursor.get(U(i));
    ASSERT_EQ(bool(got), bool(want)) << i;
    if (!want) {
      EXPECT_EQ(got.error().display(), want.error().display()) << i;
      // Both results are errors here, so neither holds a value that the comparisons below could
      // read.
      continue;
    }
    ASSERT_EQ(got->has_value(), want->has_value()) << i;
    if (*want) {
      EXPECT_EQ((*got)->name(), (*want)->name()) << i;
    }
  }
}

// ---- adjacency authority ----

// A checked list's rows as `read::expand_checked` gives them, each record asked for from the list.
GraphResult<std::vector<CheckedNeighbor>> rows_of(const CheckedList& list) {
  // Turns a list that decodes its records on request into the plain rows that expand_checked
  // returns, so that one comparison serves both forms.
  std::vector<CheckedNeighbor> out;
  for (size_t i = 0; i < list.size(); ++i) {
    // The tag can be read from the list without asking for the record. It has to equal the tag of
    // the decoded record, or filtering by tag would give another result than filtering by record.
    EXPECT_EQ(list.edge_tag(i), list.edge(i).acl_tag()) << i;
    out.push_back(CheckedNeighbor{list.neighbor(i), list.edge(i)});
  }
  return out;
}

// Every edge written through EdgeSetup starts at kA; kB is the destination unless a test passes
// another one.
const auto kA = U(0xA1);
const auto kB = U(0xB2);
constexpr uint16_t kType = 7;

// Every row one edge needs, consistent with each other; a case changes some of them.
struct EdgeSetup {
  // Changing this record after construction does not touch the other rows, which were built from
  // kA, kType and dst. That is how a case makes the record disagree with them.
  v1::EdgeRecord record;
  std::optional<std::string> raw_record;  // replaces the encoded record when set
  // When false, no g_edge row is written and raw_record is ignored, but the adjacency rows are
  // still stored.
  bool has_record = true;
  // The value is 35 bytes: 1 for the locality, 16 for the source, 2 for the type and 16 for the
  // destination. Dropping one byte gives the 34-byte case.
  std::optional<std::string> incidence;
  // Holds a state byte followed by the same 35 bytes as the incidence value, 36 in all. State 1 is
  // an active edge and state 2 a deleted one; 3 is refused as malformed.
  std::optional<std::string> history;
  // These six rows carry their meaning in the key. An empty string means the row exists as it
  // should, no value means it is missing, and any other content makes the row invalid.
  std::optional<std::string> derived_out, derived_in;
  std::optional<std::string> endpoint_out, endpoint_in;
  std::optional<std::string> edge_endpoint_out, edge_endpoint_in;
  types::Uuid16 dst;

  // The locality is a set of bits: 1 for the source side, 2 for the destination side, 3 for both.
  // It goes into the incidence and the history alike, so the two agree until a case changes one of
  // them.
  EdgeSetup(const types::Uuid16& edge, uint8_t locality, const types::Uuid16& to = kB) : dst(to) {
    record.set_edge_uuid(B(edge));
    record.set_src(B(kA));
    record.set_dst(B(dst));
    record.set_etype(kType);
    incidence = keys::edge_incidence_value(locality, kA, kType, dst);
    history = keys::edge_history_value(1, locality, kA, kType, dst);
    derived_out = derived_in = endpoint_out = endpoint_in = edge_endpoint_out = edge_endpoint_in =
        "";
  }
};

using Expect = std::variant<bool, std::string>;  // true/false, or the error's display text

// One way to disturb a consistent edge and the answer expected for it. The change runs after
// construction, so it can alter or remove whatever the constructor filled in.
struct AuthorityCase {
  const char* what;
  Direction dir;
  std::function<void(EdgeSetup&)> change;
  // An expected text that ends in ": " is compared as a prefix, since the decoder's own message
  // follows it. Other texts must match in full.
  Expect want;
  // The default of 3 keeps both sides on this shard. Cases about an edge that crosses shards pass
  // 1.
  uint8_t locality = 3;
};

class AuthorityTest : public StoreFixture {
 protected:
  void write(uint32_t shard, const types::Uuid16& e, const EdgeSetup& s) {
    write_to(store(), shard, e, s);
  }
  // Takes the store as a parameter so that a second database can be filled with the same rows.
  // Everything goes into one transaction, so no snapshot sees an edge half written and each call
  // makes one commit.
  void write_to(const storage::Store& store, uint32_t shard, const types::Uuid16& e,
                const EdgeSetup& s) {
    auto txn = store.begin();
    // Writes a row when the optional is set, even to an empty string, and leaves the row out when
    // it is not. The difference matters because a row with an empty value is a valid one here.
    auto put_opt = [&](Cf cf, const std::string& key, const std::optional<std::string>& v) {
      if (v) {
        ASSERT_TRUE(txn.put(store.cf(cf), key, *v));
      }
    };
    if (s.has_record) {
      put_opt(Cf::g_edge, keys::edge_key(shard, e),
              s.raw_record ? *s.raw_record : proto::encode_canonical(s.record));
    }
    put_opt(Cf::g_edge_incidence, keys::edge_incidence_key(shard, e), s.incidence);
    put_opt(Cf::g_edge_incidence, keys::edge_history_key(shard, e), s.history);
    // Sides are numbered 0 for out and 1 for in. The derived key spells out the whole edge, so a
    // row counts only for exactly this source, type and destination.
    put_opt(Cf::g_edge_incidence, keys::derived_incidence_key(shard, e, 0, kA, kType, s.dst),
            s.derived_out);
    put_opt(Cf::g_edge_incidence, keys::derived_incidence_key(shard, e, 1, kA, kType, s.dst),
            s.derived_in);
    // Here the node comes before the edge in the key, so one prefix scan finds the edges of a node
    // on one side. The edge-endpoint rows below hold the same pair with the edge first.
    put_opt(Cf::g_edge_incidence, keys::endpoint_incidence_key(shard, kA, 0, e), s.endpoint_out);
    put_opt(Cf::g_edge_incidence, keys::endpoint_incidence_key(shard, s.dst, 1, e), s.endpoint_in);
    put_opt(Cf::g_edge_incidence, keys::edge_endpoint_incidence_key(shard, e, 0, kA),
            s.edge_endpoint_out);
    put_opt(Cf::g_edge_incidence, keys::edge_endpoint_incidence_key(shard, e, 1, s.dst),
            s.edge_endpoint_in);
    // The two adjacency rows are written whatever the setup says, and from s.dst rather than the
    // record's dst. The adjacency thus claims the edge in every case, and the other rows decide
    // whether the claim holds.
    auto io = keys::out_in_keys(shard, kA, kType, s.dst, e);
    put_opt(Cf::g_out, io.out, std::string());
    put_opt(Cf::g_in, io.in, std::string());
    ASSERT_TRUE(txn.commit());
  }

  // Removes every row of the shard that `write` puts.
  void clear_shard(uint32_t shard) {
    auto txn = store().begin();
    std::string prefix(4, '\0');
    // Writes the shard number with its highest byte first, as the keys do: shard 0x01020304
    // becomes the bytes 01 02 03 04. In this order shards sort by number.
    for (int i = 0; i < 4; ++i) prefix[i] = static_cast<char>(shard >> (8 * (3 - i)));
    // Node rows are not removed. A test that stores nodes and also clears the shard has to account
    // for them itself.
    for (Cf cf : {Cf::g_edge, Cf::g_edge_incidence, Cf::g_out, Cf::g_in}) {
      auto rows = read::collect_prefix(txn, store().cf(cf), prefix);
      ASSERT_TRUE(rows);
      // The rows were collected into a list first, so deleting them does not disturb an iterator
      // that is still running.
      for (const auto& r : *rows) ASSERT_TRUE(txn.del(store().cf(cf), r.key));
    }
    ASSERT_TRUE(txn.commit());
  }
};

// The cases follow the order of the check's steps, and each one disturbs an otherwise consistent
// edge. A disagreement between valid rows hides the edge (false), while a row that breaks its own
// format, a missing incidence row or a wrong ownership stamp is an error. Keep that distinction
// when adding a case.
TEST_F(AuthorityTest, EachStepDecides) {
  // Stands for a remote shard. An edge stored with its source side only needs a destination shard
  // other than this one; an edge with both sides needs the destination unstamped or stamped with
  // this shard. Other combinations are an ownership mismatch.
  const uint32_t other = kShard + 1;
  auto malformed = [](const char* t) { return Expect(std::string("malformed data: ") + t); };
  // Two inputs are less obvious. A fact of 1 << 20 bytes alone fills 1 MiB, so the uuids and field
  // tags push the record over it. A type of 65536 + 7 has 7 as its low 16 bits, so comparing after
  // a cut to 16 bits would wrongly match kType.
  const std::vector<AuthorityCase> cases = {
      {"consistent, out", Direction::Out, [](EdgeSetup&) {}, true},
      {"consistent, in", Direction::In, [](EdgeSetup&) {}, true},
      {"record with attributes", Direction::Out,
       [](EdgeSetup& s) {
         // The comparison further down encodes the whole record, so the attribute has to survive
         // the expansion and not just the fixed fields.
         v1::PValue v;
         v.set_int_value(3);
         (*s.record.mutable_attributes())["weight"] = v;
       },
       true},
      // 1. the record
      {"no record", Direction::Out, [](EdgeSetup& s) { s.has_record = false; }, false},
      {"record above 1 MiB", Direction::Out,
       [](EdgeSetup& s) { s.record.set_fact(std::string(1 << 20, 'x')); },
       malformed("stored edge exceeds maximum encoded size")},
      {"undecodable record", Direction::Out,
       [](EdgeSetup& s) {
         // A length of 5 with 2 bytes following, as in the point read test. The record in the
         // setup stays valid, but write_to prefers these raw bytes.
         s.raw_record =
             "\x0a\x05"
             "ab";
       },
       Expect(std::string("failed to decode Protobuf message: "))},
      // 2. its shape
      {"short edge uuid", Direction::Out, [](EdgeSetup& s) { s.record.set_edge_uuid("short"); },
       malformed("stored edge uuid is not 16 bytes")},
      {"short src", Direction::Out, [](EdgeSetup& s) { s.record.set_src("short"); },
       malformed("stored src uuid is not 16 bytes")},
      {"short dst", Direction::Out, [](EdgeSetup& s) { s.record.set_dst("short"); },
       malformed("stored dst uuid is not 16 bytes")},
      {"type beyond u16", Direction::Out, [](EdgeSetup& s) { s.record.set_etype(65536 + kType); },
       malformed("stored edge type exceeds u16")},
      {"record of another edge", Direction::Out,
       [](EdgeSetup& s) { s.record.set_edge_uuid(B(U(0xFF, 0xFF))); },
       malformed("g_edge key/record mismatch")},
      // 3. record against the adjacency row
      {"record src differs", Direction::Out, [](EdgeSetup& s) { s.record.set_src(B(U(0xC3))); },
       false},
      {"record type differs", Direction::In, [](EdgeSetup& s) { s.record.set_etype(kType + 1); },
       false},
      {"record dst differs", Direction::In, [](EdgeSetup& s) { s.record.set_dst(B(U(0xC3))); },
       false},
      // 4. the incidence row
      {"no incidence row", Direction::Out, [](EdgeSetup& s) { s.incidence.reset(); },
       Expect(std::string("graph storage layout requires upgrade: edge incidence index is missing; "
                          "deterministic backfill required"))},
      {"incidence of 34 bytes", Direction::Out, [](EdgeSetup& s) { s.incidence->pop_back(); },
       malformed("edge incidence value")},
      {"incidence locality 0", Direction::Out, [](EdgeSetup& s) { (*s.incidence)[0] = 0; },
       malformed("edge incidence value")},
      // 5. incidence against the row, and the side bit
      {"incidence dst differs", Direction::Out,
       [](EdgeSetup& s) { s.incidence = keys::edge_incidence_value(3, kA, kType, U(0xC3)); },
       false},
      {"destination side only, asked out", Direction::Out,
       [](EdgeSetup& s) { s.incidence = keys::edge_incidence_value(2, kA, kType, kB); }, false},
      {"source side only, asked in", Direction::In,
       [](EdgeSetup& s) { s.incidence = keys::edge_incidence_value(1, kA, kType, kB); }, false},
      // 6. ownership
      {"cross-shard edge on its source shard", Direction::Out,
       [other](EdgeSetup& s) { s.record.set_dst_shard(other); }, true, 1},
      {"source side only without a remote destination", Direction::Out, [](EdgeSetup&) {},
       malformed("edge/incidence local ownership mismatch"), 1},
      {"source side only, destination stamped here", Direction::Out,
       [](EdgeSetup& s) { s.record.set_dst_shard(kShard); },
       malformed("edge/incidence local ownership mismatch"), 1},
      {"both sides with a remote destination", Direction::Out,
       [other](EdgeSetup& s) { s.record.set_dst_shard(other); },
       malformed("edge/incidence local ownership mismatch")},
      {"both sides, destination stamped here", Direction::In,
       [](EdgeSetup& s) { s.record.set_dst_shard(kShard); }, true},
      // 7. history
      {"no history", Direction::Out, [](EdgeSetup& s) { s.history.reset(); }, false},
      {"history state 3", Direction::Out, [](EdgeSetup& s) { (*s.history)[0] = 3; },
       malformed("edge history value")},
      {"history of 35 bytes", Direction::Out, [](EdgeSetup& s) { s.history->pop_back(); },
       malformed("edge history value")},
      {"deleted edge", Direction::Out,
       [](EdgeSetup& s) { s.history = keys::edge_history_value(2, 3, kA, kType, kB); }, false},
      {"history locality differs", Direction::Out,
       [](EdgeSetup& s) { s.history = keys::edge_history_value(1, 1, kA, kType, kB); }, false},
      {"history type differs", Direction::Out,
       [](EdgeSetup& s) { s.history = keys::edge_history_value(1, 3, kA, kType + 1, kB); }, false},
      // 8. derived incidence
      {"no derived row", Direction::Out, [](EdgeSetup& s) { s.derived_out.reset(); }, false},
      {"derived row with a value", Direction::In, [](EdgeSetup& s) { s.derived_in = "x"; }, false},
      {"other side's derived row missing does not matter", Direction::Out,
       [](EdgeSetup& s) { s.derived_in.reset(); }, true},
      // 9. endpoint rows
      {"no endpoint row", Direction::Out, [](EdgeSetup& s) { s.endpoint_out.reset(); }, false},
      {"endpoint row with a value", Direction::In, [](EdgeSetup& s) { s.endpoint_in = "x"; },
       false},
      {"no edge-endpoint row", Direction::In, [](EdgeSetup& s) { s.edge_endpoint_in.reset(); },
       false},
      {"edge-endpoint row with a value", Direction::Out,
       [](EdgeSetup& s) { s.edge_endpoint_out = "x"; }, false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    const auto edge = U(static_cast<uint8_t>(i + 1), 0xE0);
    EdgeSetup setup(edge, c.locality);
    // Must come between construction and write: earlier there would be nothing to change, later
    // the rows would already be stored.
    c.change(setup);
    write(kShard, edge, setup);
    auto txn = store().begin();
    // The question is put with kA, kType and kB in every case, as the adjacency row states them,
    // even where the record or incidence names something else.
    auto got =
        read::derived_adjacency_is_authoritative(txn, store(), kShard, edge, c.dir, kA, kType, kB);
    if (std::holds_alternative<bool>(c.want)) {
      ASSERT_TRUE(got) << c.what << ": " << got.error().display();
      EXPECT_EQ(*got, std::get<bool>(c.want)) << c.what;
    } else {
      ASSERT_FALSE(got) << c.what;
      const auto& want = std::get<std::string>(c.want);
      if (want.ends_with(": ")) {
        EXPECT_TRUE(got.error().display().starts_with(want))
            << c.what << ": " << got.error().display();
      } else {
        EXPECT_EQ(got.error().display(), want) << c.what;
      }
    }
    // Expanding the node of this side answers the same: the row kept with the edge record the
    // check read, left out, or the same error; so does the cache, read and then held.
    const auto& from = c.dir == Direction::Out ? kA : kB;
    // Compares an expansion with the expected answer. The shard holds one edge at this point, so
    // true means exactly one row and false means an empty list, not an error.
    auto same_answer = [&](const GraphResult<std::vector<CheckedNeighbor>>& expanded,
                           const char* how) {
      if (std::holds_alternative<bool>(c.want)) {
        ASSERT_TRUE(expanded) << c.what << how << ": " << expanded.error().display();
        if (std::get<bool>(c.want)) {
          ASSERT_EQ(expanded->size(), 1u) << c.what << how;
          const auto& only = expanded->front();
          // The neighbour is the opposite end from the node expanded: kB when expanding kA
          // outwards, kA when expanding kB inwards.
          EXPECT_EQ(only.neighbor, (Neighbor{c.dir == Direction::Out ? kB : kA, edge, kType}))
              << c.what << how;
          // Comparing canonical encodings covers every field at once, including the attributes
          // map, whose iteration order is not fixed.
          EXPECT_EQ(proto::encode_canonical(only.edge), proto::encode_canonical(setup.record))
              << c.what << how;
        } else {
          EXPECT_TRUE(expanded->empty()) << c.what << how;
        }
      } else {
        ASSERT_FALSE(expanded) << c.what << how;
        // Compared with the point check's own error, so the text must agree in full even where the
        // case gives a prefix only.
        EXPECT_EQ(expanded.error().display(), got.error().display()) << c.what << how;
      }
    };
    same_answer(read::expand_checked(txn, store(), kShard, from, std::nullopt, c.dir), "");
    // A serializable transaction records what it reads, which may take another path through the
    // expansion. The answer must not depend on it.
    auto recording = store().database().begin_with_isolation(tulmdb::Isolation::Serializable);
    same_answer(read::expand_checked(recording, store(), kShard, from, std::nullopt, c.dir),
                " (reads recorded)");
    auto listed = read::expand_checked_list(txn, store(), kShard, from, std::nullopt, c.dir);
    if (listed) {
      same_answer(rows_of(*listed), " (records decoded when asked for)");
    } else {
      // Wraps the list's error in the result type same_answer expects, so that failures go through
      // the same comparison as rows.
      same_answer(graph_fail(listed.error()), " (records decoded when asked for)");
    }
    // A new cache for each case, so that the first call has to read the store and nothing carries
    // over from the previous edge.
    ExpandCache cache;
    // The same request is made twice. The first answer is read and the second may come from
    // memory, and both must match the point check, errors included.
    for (const char* how : {" (cache, read)", " (cache, held)"}) {
      auto kept = cache.expand(txn, store(), kShard, from, std::nullopt, c.dir);
      if (kept) {
        same_answer(rows_of(**kept), how);
      } else {
        same_answer(graph_fail(kept.error()), how);
      }
    }
    // Without this the next case would expand a node that still has the previous edge, and the
    // expected size of one row would be wrong.
    clear_shard(kShard);
  }
}

TEST_F(AuthorityTest, ExpansionReadsEndpointRowsOfExactlyThisNodeAndSide) {
  // Three edges from kA; the second's endpoint row is under a key one byte too long, the third's
  // is under the in side of kA. A point read of the exact key finds neither. A node with few
  // adjacency rows and one with many (its endpoint rows then read with one prefix scan) answer
  // alike: the other edges, each complete, are kept too.
  const auto e1 = U(1, 0xE0), e2 = U(2, 0xE0), e3 = U(3, 0xE0);
  // With no other edges kA has 3 adjacency rows, with 40 it has 43. The two sizes lead to
  // different ways of reading the endpoint rows, which must agree.
  for (const int others : {0, 40}) {
    write(kShard, e1, EdgeSetup(e1, 3));
    EdgeSetup long_key(e2, 3);
    long_key.endpoint_out.reset();
    write(kShard, e2, long_key);
    // The valid key is a full prefix of this one. A scan that compares only the leading bytes
    // would take the row as proof for e2.
    put(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, kA, 0, e2) + "x", "");
    EdgeSetup wrong_side(e3, 3);
    wrong_side.endpoint_out.reset();
    write(kShard, e3, wrong_side);
    // Side 1 under kA says that kA is the destination of e3, which it is not. A scan over both
    // sides of the node would accept it for the outgoing edge.
    put(Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, kA, 1, e3), "");
    // Listed in key order, since the results are compared as sequences. All these edges share
    // neighbour and type, so the edge uuid decides: e1 comes first, then the 0xE1 edges by their
    // number.
    std::vector<Neighbor> want = {{kB, e1, kType}};
    for (int i = 0; i < others; ++i) {
      const auto e = U(static_cast<uint8_t>(i), 0xE1);
      write(kShard, e, EdgeSetup(e, 3));
      want.push_back({kB, e, kType});
    }

    auto txn = store().begin();
    for (const auto& e : {e1, e2, e3}) {
      auto point = read::derived_adjacency_is_authoritative(txn, store(), kShard, e, Direction::Out,
                                                            kA, kType, kB);
      ASSERT_TRUE(point);
      // Only e1 has its endpoint row under the exact key. This fixes the reference answer before
      // the expansions are compared with it.
      EXPECT_EQ(*point, e == e1);
    }
    for (auto level : {tulmdb::Isolation::Snapshot, tulmdb::Isolation::Serializable}) {
      auto at = store().database().begin_with_isolation(level);
      auto out = read::expand_out(at, store(), kShard, kA, std::nullopt);
      ASSERT_TRUE(out) << out.error().display();
      EXPECT_EQ(*out, want) << others << " other edges, level " << static_cast<int>(level);
    }
    clear_shard(kShard);
  }
}

// Mixes one valid edge with three stale adjacency rows: a deleted edge, one without its out
// derived row and one without any record. Stale rows are left out, and the expansion still
// succeeds.
TEST_F(AuthorityTest, ExpansionKeepsAuthoritativeRowsAndSkipsStaleOnes) {
  const auto live = U(1, 0xE0), deleted = U(2, 0xE0), bare = U(3, 0xE0);
  write(kShard, live, EdgeSetup(live, 3));
  EdgeSetup gone(deleted, 3);
  gone.history = keys::edge_history_value(2, 3, kA, kType, kB);
  write(kShard, deleted, gone);
  EdgeSetup no_derived(bare, 3);
  no_derived.derived_out.reset();
  write(kShard, bare, no_derived);
  // An adjacency row with no record at all.
  auto orphan = keys::out_in_keys(kShard, kA, kType, U(0xD4), U(4, 0xE0));
  // Written straight into g_out, with no row in g_in or any other family. The expansion has to
  // look for the record and, finding none, skip the row.
  put(Cf::g_out, orphan.out, "");

  auto txn = store().begin();
  auto out = read::expand_out(txn, store(), kShard, kA, std::nullopt);
  ASSERT_TRUE(out) << out.error().display();
  EXPECT_EQ(*out, (std::vector<Neighbor>{{kB, live, kType}}));
  // No edge has this type, so the filter leaves nothing. An empty list is a success, not an error.
  auto typed = read::expand_out(txn, store(), kShard, kA, kType + 1);
  ASSERT_TRUE(typed);
  EXPECT_TRUE(typed->empty());
  // The deleted edge is missing from this side too, because an edge has a single history row that
  // both directions consult.
  auto in = read::expand_in(txn, store(), kShard, kB, kType);
  ASSERT_TRUE(in);
  // The in side of `bare` still has its derived row.
  EXPECT_EQ(*in, (std::vector<Neighbor>{{kA, live, kType}, {kA, bare, kType}}));
}

// A node with more adjacency rows than one round of reads made ahead, some hidden by a rule and
// some stored wrong: the expansion keeps the rows a check of each row with its own reads keeps,
// in order, or fails with the first failing row's error, at every isolation level.
TEST_F(AuthorityTest, ManyRowsAnswerAsRowByRowChecks) {
  using Change = std::function<void(EdgeSetup&)>;
  // The changes fall into two groups. A missing history or record and an endpoint row with a value
  // hide the row; a bad record and a missing or short incidence fail the expansion.
  const Change hidden = [](EdgeSetup& s) { s.history.reset(); };
  const Change no_record = [](EdgeSetup& s) { s.has_record = false; };
  const Change bad_record = [](EdgeSetup& s) { s.raw_record = std::string("\x0a\x05") + "ab"; };
  const Change no_incidence = [](EdgeSetup& s) { s.incidence.reset(); };
  const Change short_incidence = [](EdgeSetup& s) { s.incidence->pop_back(); };
  const Change endpoint_value = [](EdgeSetup& s) { s.edge_endpoint_out = "x"; };
  // A record the walk hands to the full decoder, which the list then holds decoded.
  const Change attributes = [](EdgeSetup& s) {
    v1::PValue v;
    v.set_string_value("w");
    (*s.record.mutable_attributes())["note"] = v;
  };
  struct Case {
    const char* what;
    std::vector<std::pair<int, Change>> changes;
  };
  // The numbers are edge indexes, not positions in the adjacency. They lie near 0, 255, 256 and
  // 299, so that hidden rows and errors fall at the start, around the 256th edge and at the end.
  const std::vector<Case> cases = {
      {"all kept", {}},
      {"hidden rows across rounds", {{0, hidden}, {255, no_record}, {256, endpoint_value}}},
      {"an error in the second round", {{10, hidden}, {270, short_incidence}, {290, bad_record}}},
      {"the first of two neighbouring errors", {{40, bad_record}, {41, no_incidence}}},
      {"a hidden row before an error", {{299, no_incidence}, {298, no_record}}},
      {"records only the full decoder reads among the others",
       {{3, attributes}, {4, hidden}, {200, attributes}, {299, attributes}}},
  };
  // More than 256, so one byte cannot number the edges; the helper below puts the overflow into
  // the second argument of U.
  constexpr int kRows = 300;
  auto edge = [](int i) {
    // Edge 43 is U(43, 0xE0) and edge 299 is U(43, 0xE1), since 299 as a byte is 43 and 299 / 256
    // is 1. Without the second part the two would be the same edge.
    return U(static_cast<uint8_t>(i), static_cast<uint8_t>(0xE0 + i / 256));
  };
  // Every edge to one neighbour, so that the adjacency lists the edges in uuid order; or each to
  // its own, in an order that scatters the edges' uuids (the reads are made in edge order, the
  // checks in the adjacency's).
  struct Layout {
    const char* what;
    std::function<types::Uuid16(int)> to;
  };
  const std::vector<Layout> layouts = {
      {"one neighbour", [](int) { return kB; }},
      {"scattered neighbours",
       [](int i) {
         // 7919 and 300 share no factor, so each i from 0 to 299 gets a j of its own: 0 gives 13,
         // 1 gives 132, 2 gives 251. Each edge thus has its own neighbour, and neighbour order
         // differs from edge order.
         const int j = (i * 7919 + 13) % kRows;
         return U(static_cast<uint8_t>(j), static_cast<uint8_t>(0xC0 + j / 256));
       }},
  };
  for (const auto& layout : layouts) {
    for (const auto& c : cases) {
      for (int i = 0; i < kRows; ++i) {
        EdgeSetup setup(edge(i), 3, layout.to(i));
        // Changes follow the edge, so the layout decides which error is met first. Edges 40 and 41
        // get neighbours 273 and 92 when scattered, so 41 fails first there, while 40 does with a
        // single neighbour.
        for (const auto& [at, change] : c.changes) {
          if (at == i) change(setup);
        }
        write(kShard, edge(i), setup);
      }
      // Row by row, in the adjacency's order (by neighbour, then edge uuid).
      std::vector<int> order(kRows);
      for (int i = 0; i < kRows; ++i) order[i] = i;
      // Rebuilds the adjacency's key order from neighbour and edge uuid; the type is the same for
      // all and needs no comparison. The order matters because the results are compared as
      // sequences and the first error wins.
      std::sort(order.begin(), order.end(), [&](int a, int b) {
        return std::pair(layout.to(a), edge(a)) < std::pair(layout.to(b), edge(b));
      });
      std::vector<types::Uuid16> want;
      std::optional<std::string> want_error;
      {
        auto txn = store().begin();
        for (int i : order) {
          // Rows after the first failure must not influence the expectation, since the expansion
          // reports that row's error and returns no rows.
          if (want_error) break;
          auto ok = read::derived_adjacency_is_authoritative(
              txn, store(), kShard, edge(i), Direction::Out, kA, kType, layout.to(i));
          if (!ok) {
            want_error = ok.error().display();
          } else if (*ok) {
            // A row answered with false is dropped without a trace, so the expected list holds
            // just the edges that pass, in adjacency order.
            want.push_back(edge(i));
          }
        }
      }
      for (auto level : {tulmdb::Isolation::ReadCommitted, tulmdb::Isolation::Snapshot,
                         tulmdb::Isolation::Serializable}) {
        auto txn = store().database().begin_with_isolation(level);
        auto got = read::expand_checked(txn, store(), kShard, kA, kType, Direction::Out);
        // The same list with its records decoded when asked for.
        auto listed = read::expand_checked_list(txn, store(), kShard, kA, kType, Direction::Out);
        const auto where =
            fmt::format("{}, {}, level {}", layout.what, c.what, static_cast<int>(level));
        // Both forms must fail with the reference error when they are built. The list may not put
        // off a bad record's error until that record is asked for.
        if (want_error) {
          ASSERT_FALSE(got) << where;
          EXPECT_EQ(got.error().display(), *want_error) << where;
          ASSERT_FALSE(listed) << where;
          EXPECT_EQ(listed.error().display(), *want_error) << where;
          continue;
        }
        ASSERT_TRUE(got) << where << ": " << got.error().display();
        ASSERT_TRUE(listed) << where << ": " << listed.error().display();
        std::vector<types::Uuid16> kept;
        for (const auto& n : *got) {
          kept.push_back(n.neighbor.edge);
          // Records are read in edge order but handed out in adjacency order. This catches a
          // record attached to the wrong row, which the scattered layout would bring out.
          EXPECT_EQ(n.edge.edge_uuid(), B(n.neighbor.edge)) << where;
        }
        EXPECT_EQ(kept, want) << where;
        ASSERT_EQ(listed->size(), got->size()) << where;
        for (size_t k = 0; k < got->size(); ++k) {
          // The list that decodes on request is compared row by row for neighbour, tag and full
          // record, including the records whose attributes need the full decoder.
          EXPECT_EQ(listed->neighbor(k), (*got)[k].neighbor) << where;
          EXPECT_EQ(listed->edge_tag(k), (*got)[k].edge.acl_tag()) << where;
          EXPECT_EQ(proto::encode_canonical(listed->edge(k)),
                    proto::encode_canonical((*got)[k].edge))
              << where;
        }
      }
      // Each case writes the same 300 edge uuids again, and in another layout their adjacency keys
      // differ. Leftover rows would then show up as extra neighbours.
      clear_shard(kShard);
    }
  }
}

TEST_F(AuthorityTest, ExpansionRefusesAStoreWithoutIncidenceBookkeeping) {
  const auto e = U(1, 0xE0);
  EdgeSetup s(e, 3);
  // A missing incidence row is treated unlike a missing history or derived row: it means the index
  // was never built for this store. Skipping the edge would silently shorten the answer, so the
  // expansion as a whole fails.
  s.incidence.reset();
  write(kShard, e, s);
  auto txn = store().begin();
  auto out = read::expand_out(txn, store(), kShard, kA, std::nullopt);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().kind(), GraphError::Kind::UpgradeRequired);
}

// An expansion reads the adjacency rows of its node only, also where the node's key prefix ends
// in 0xFF bytes (the next node's rows start right after it) or consists of them.
TEST_F(AuthorityTest, ExpansionStaysInsideItsNodesRows) {
  // Builds a uuid of zero bytes with the given positions set, so that a case shows just the bytes
  // that matter for key order.
  auto uuid = [](std::initializer_list<std::pair<size_t, uint8_t>> set) {
    types::Uuid16::Bytes b{};
    for (auto [at, v] : set) b[at] = v;
    return types::Uuid16(b);
  };
  auto all_ff = [] {
    types::Uuid16::Bytes b;
    b.fill(0xFF);
    return types::Uuid16(b);
  }();
  struct Case {
    const char* what;
    uint32_t shard;
    types::Uuid16 node;
    types::Uuid16 next;  // the node whose rows follow the node's in key order
    uint16_t etype;
  };
  // An end bound for a prefix scan is the next larger prefix. A last byte of FF makes the addition
  // carry: a uuid ending in 00 FF is followed by one ending in 01 00. With shard and uuid all FF
  // there is no larger prefix of that length, so the scan has to do without such a bound.
  const Case cases[] = {
      {"uuid ends in ff", kShard, uuid({{15, 0xFF}}), uuid({{14, 1}}), kType},
      {"uuid ends in ff ff, type ffff", kShard, uuid({{14, 0xFF}, {15, 0xFF}}), uuid({{13, 1}}),
       0xFFFF},
      {"uuid all ff", kShard, all_ff, uuid({{0, 0xFF}, {15, 0xFE}}), 0xFFFF},
      {"shard and uuid all ff", 0xFFFFFFFF, all_ff, uuid({{0, 0xFF}, {15, 0xFE}}), 0xFFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // node -> next, next -> node and a self-loop on each, of type `etype` and of type 1.
    std::vector<std::tuple<types::Uuid16, types::Uuid16, uint16_t, types::Uuid16>> edges;
    uint8_t n = 0;
    for (const auto& [src, dst] :
         {std::pair{c.node, c.next}, {c.next, c.node}, {c.node, c.node}, {c.next, c.next}}) {
      // Four pairs of ends with two types each make eight edges, numbered 1 to 8. Type 1 is there
      // so that the filtered expansion has something to leave out.
      for (uint16_t t : {uint16_t{1}, c.etype}) edges.emplace_back(src, dst, t, U(++n, 0xE0));
    }
    {
      auto txn = store().begin();
      for (const auto& [src, dst, t, e] : edges) {
        v1::EdgeRecord r;
        r.set_edge_uuid(B(e));
        r.set_src(B(src));
        r.set_dst(B(dst));
        r.set_etype(t);
        ASSERT_TRUE(txn.put(store().cf(Cf::g_edge), keys::edge_key(c.shard, e),
                            proto::encode_canonical(r)));
        const apply::EdgeTuple tuple{src, t, dst};
        // Uses the write path's own helpers for the incidence and history rows, because EdgeSetup
        // is tied to kA and kType and cannot describe these ends or types.
        ASSERT_TRUE(
            apply::put_edge_incidence_rows(txn, store(), c.shard, e, tuple, apply::kOwnBoth));
        ASSERT_TRUE(apply::put_edge_history(txn, store(), c.shard, e, apply::kHistoryActive,
                                            apply::kOwnBoth, tuple));
        auto io = keys::out_in_keys(c.shard, src, t, dst, e);
        ASSERT_TRUE(txn.put(store().cf(Cf::g_out), io.out, ""));
        ASSERT_TRUE(txn.put(store().cf(Cf::g_in), io.in, ""));
      }
      ASSERT_TRUE(txn.commit());
    }
    auto txn = store().begin();
    for (const auto& at : {c.node, c.next}) {
      for (Direction dir : {Direction::Out, Direction::In}) {
        // Each node has two matching pairs of ends per direction, so four edges are expected
        // without the filter and two with it.
        for (std::optional<uint16_t> filter : {std::optional<uint16_t>(), std::optional(c.etype)}) {
          std::set<std::pair<types::Uuid16, types::Uuid16>> want;  // (edge, other end)
          for (const auto& [src, dst, t, e] : edges) {
            // A self-loop has the node at both ends and is therefore expected in both directions.
            if ((dir == Direction::Out ? src : dst) != at || (filter && *filter != t)) continue;
            want.emplace(e, dir == Direction::Out ? dst : src);
          }
          auto got = read::expand_checked(txn, store(), c.shard, at, filter, dir);
          ASSERT_TRUE(got) << got.error().display();
          std::set<std::pair<types::Uuid16, types::Uuid16>> seen;
          for (const auto& r : *got) seen.emplace(r.neighbor.edge, r.neighbor.neighbor);
          EXPECT_EQ(seen, want) << (at == c.node ? "node" : "next") << " dir "
                                << static_cast<int>(dir) << " filtered " << filter.has_value();
          // The sets above would hide an edge returned twice, so the plain count is compared as
          // well.
          EXPECT_EQ(got->size(), want.size());
        }
      }
    }
    // Clears the case's own shard, which for the last case is not kShard.
    clear_shard(c.shard);
  }
}

// ---- answers kept per snapshot ----

class KeptAnswersTest : public AuthorityTest {
 protected:
  // kA's outgoing adjacency through the cache (an error fails the test).
  std::vector<Neighbor> listed(ExpandCache& cache, tulmdb::Txn& txn,
                               const storage::Store* in = nullptr) {
    // The optional store lets the same cache be asked about another database; without it the
    // fixture's store is used.
    auto r = cache.expand(txn, in ? *in : store(), kShard, kA, std::nullopt, Direction::Out);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<Neighbor> out;
    if (r) {
      for (size_t i = 0; i < (*r)->size(); ++i) out.push_back((*r)->neighbor(i));
    }
    return out;
  }
  // A node's name through the cache; none when absent.
  std::optional<std::string> name_of(ExpandCache& cache, tulmdb::Txn& txn, const Uuid16& node) {
    auto r = cache.node(txn, store(), kShard, node);
    EXPECT_TRUE(r) << r.error().display();
    // A null pointer in a successful result means the node is known to be absent. An error also
    // ends up here, but the expectation above has already failed the test.
    if (!r || *r == nullptr) return std::nullopt;
    return (*r)->name();
  }
  void put_node(const Uuid16& node, const std::string& name) {
    v1::NodeRecord n;
    n.set_uuid(B(node));
    n.set_name(name);
    put_message(Cf::g_node, keys::node_key(kShard, node), n);
  }
  // The expected adjacency of kA when one edge to kB is left.
  static std::vector<Neighbor> only(const Uuid16& edge) { return {{kB, edge, kType}}; }
};

TEST_F(KeptAnswersTest, EveryCommitShowsAndOlderSnapshotsKeepTheirState) {
  const auto e1 = U(1, 0xE0), e2 = U(2, 0xE0);
  write(kShard, e1, EdgeSetup(e1, 3));
  put_node(kB, "first");
  ExpandCache cache;
  // This snapshot stays open across the later commits and serves as the older reader throughout
  // the test.
  auto before = store().begin();
  EXPECT_EQ(listed(cache, before), only(e1));
  EXPECT_EQ(name_of(cache, before, kB), "first");
  // Counted after the list and the node were each read once. The two repeats below must leave it
  // unchanged and raise the hits to 2.
  const uint64_t misses = cache.misses();
  EXPECT_EQ(listed(cache, before), only(e1));
  EXPECT_EQ(name_of(cache, before, kB), "first");
  EXPECT_EQ(cache.misses(), misses) << "held answers are not read again";
  EXPECT_EQ(cache.hits(), 2u);

  // A second edge, the first one deleted, the node renamed: each its own commit.
  write(kShard, e2, EdgeSetup(e2, 3));
  // Deletes e1 by history alone: state 2 replaces state 1, and the record and adjacency rows stay.
  // The cache must therefore notice a change in more than the adjacency family.
  put(Cf::g_edge_incidence, keys::edge_history_key(kShard, e1),
      keys::edge_history_value(2, 3, kA, kType, kB));
  put_node(kB, "second");
  auto after = store().begin();
  EXPECT_EQ(listed(cache, after), only(e2));
  EXPECT_EQ(name_of(cache, after, kB), "second");
  EXPECT_EQ(listed(cache, after), only(e2));
  // The older snapshot reads its own state, not the newer answers.
  EXPECT_EQ(listed(cache, before), only(e1));
  EXPECT_EQ(name_of(cache, before, kB), "first");
  // The older reader was just given its own "first", but that answer is not held for it. What was
  // read for an older snapshot does not take the place of the newer answer.
  EXPECT_FALSE(cache.held_nodes(before, store(), kShard, std::vector{kB})[0]);

  // An absent node is held as absent; a node nobody asked for is not held.
  EXPECT_EQ(name_of(cache, after, U(0xC3)), std::nullopt);
  const uint64_t read_so_far = cache.misses();
  EXPECT_EQ(name_of(cache, after, U(0xC3)), std::nullopt);
  EXPECT_EQ(cache.misses(), read_so_far);
  // The three slots show the three states: a held record, a held absence (set, but null) and
  // nothing held (unset). A caller has to read the store for the last one only.
  auto held = cache.held_nodes(after, store(), kShard, std::vector{kB, U(0xC3), U(0xD4)});
  ASSERT_TRUE(held[0] && *held[0]);
  EXPECT_EQ((*held[0])->name(), "second");
  ASSERT_TRUE(held[1]);
  EXPECT_EQ(*held[1], nullptr);
  EXPECT_FALSE(held[2]);
}

// The neighbours' records are kept with a list only once every one of them is held, and a newer
// snapshot sees its own records, not the ones kept with the older list.
TEST_F(KeptAnswersTest, NeighbourRecordsAreKeptWithTheirListOnceAllAreHeld) {
  const auto e1 = U(1, 0xE0);
  write(kShard, e1, EdgeSetup(e1, 3));
  put_node(kB, "first");
  ExpandCache cache;
  // Returns whether the neighbours' records came as one kept set, along with their names. When
  // they did not, the names describe what is held for each neighbour.
  auto names = [&](tulmdb::Txn& txn) {
    auto list = cache.expand(txn, store(), kShard, kA, std::nullopt, Direction::Out);
    EXPECT_TRUE(list) << list.error().display();
    std::vector<std::optional<ExpandCache::HeldNode>> held;
    // Gives null until the record of each neighbour is held, and then fills the vector with what
    // is known of each. It does not read the missing nodes itself.
    auto kept =
        cache.neighbor_nodes(txn, store(), kShard, kA, std::nullopt, Direction::Out, **list, &held);
    std::vector<std::string> out;
    if (kept == nullptr) {
      for (const auto& h : held) out.push_back(!h ? "not held" : *h ? (*h)->name() : "absent");
      return std::pair{false, out};
    }
    EXPECT_EQ(kept->nodes.size(), (*list)->size());
    for (size_t i = 0; i < kept->nodes.size(); ++i) {
      const auto& n = kept->nodes[i];
      out.push_back(n ? n->name() : "absent");
      // The tags laid side by side are the records' own.
      EXPECT_EQ(kept->node_tag(i), n ? n->acl_tag() : "");
      // Both tags must be those of row i in the list, so that a filter can run over the tags
      // without touching the records.
      EXPECT_EQ(kept->edge_tag(i), (*list)->edge(i).acl_tag());
    }
    return std::pair{true, out};
  };
  auto before = store().begin();
  // Expanding kA loads the edges but not the nodes they lead to, so kB is not held yet.
  EXPECT_EQ(names(before), std::pair(false, std::vector<std::string>{"not held"}));
  // Reading kB through the cache fills the one gap, and the same request now gets the complete
  // set.
  EXPECT_EQ(name_of(cache, before, kB), "first");
  EXPECT_EQ(names(before), std::pair(true, std::vector<std::string>{"first"}));
  const uint64_t misses = cache.misses();
  EXPECT_EQ(names(before), std::pair(true, std::vector<std::string>{"first"}));
  EXPECT_EQ(cache.misses(), misses);

  put_node(kB, "second");
  auto after = store().begin();
  // The commit replaced kB's record. Neither the old record nor the set kept with the old list may
  // be used at the new snapshot, so the request starts again from nothing held.
  EXPECT_EQ(names(after), std::pair(false, std::vector<std::string>{"not held"}));
  EXPECT_EQ(name_of(cache, after, kB), "second");
  EXPECT_EQ(names(after), std::pair(true, std::vector<std::string>{"second"}));
  // The older reader is not served the newer snapshot's records.
  EXPECT_EQ(names(before), std::pair(false, std::vector<std::string>{"not held"}));

  // An absent neighbour is held as absent, and kept as such.
  del(Cf::g_node, keys::node_key(kShard, kB));
  auto gone = store().begin();
  EXPECT_EQ(name_of(cache, gone, kB), std::nullopt);
  // An absent neighbour counts as held once it has been looked up. A list with a dangling
  // neighbour can still have its set kept, with a null entry in that place.
  EXPECT_EQ(names(gone), std::pair(true, std::vector<std::string>{"absent"}));
}

// Neighbour records read together: each answer is what `node` gives, they are kept (later reads
// are served from memory), and a failing read ends the batch quietly so that `node` reports it.
TEST_F(KeptAnswersTest, NodesReadTogetherAnswerAsOneByOne) {
  const auto c1 = U(0xC1), c2 = U(0xC2), c3 = U(0xC3), absent = U(0xC4);
  put_node(c1, "one");
  put_node(c3, "three");
  // Both bytes have the varint continuation bit set, so the first field tag never ends.
  put(Cf::g_node, keys::node_key(kShard, c2), "\xFF\xFF");  // undecodable
  ExpandCache cache;
  auto txn = store().begin();
  // Spells out the three states of a slot: "none" when the batch gave no answer, "absent" when it
  // is known that no such node exists, and otherwise the name.
  auto name = [](const auto& a) -> std::string {
    return !a ? "none" : *a ? (*a)->name() : "absent";
  };
  auto names = [&](std::vector<Uuid16> nodes) {
    std::vector<std::string> out;
    for (const auto& a : cache.read_nodes(txn, store(), kShard, nodes)) out.push_back(name(a));
    return out;
  };
  // Answers come back in the order of the request, and an absent node keeps its place between the
  // others.
  EXPECT_EQ(names({c1, absent, c3}), (std::vector<std::string>{"one", "absent", "three"}));
  const uint64_t misses = cache.misses();
  EXPECT_EQ(name_of(cache, txn, c1), "one");
  EXPECT_EQ(name_of(cache, txn, absent), std::nullopt);
  EXPECT_EQ(cache.misses(), misses) << "what was read together is held";
  auto held = cache.held_nodes(txn, store(), kShard, std::vector{c1, absent, c3});
  EXPECT_EQ((std::vector<std::string>{name(held[0]), name(held[1]), name(held[2])}),
            (std::vector<std::string>{"one", "absent", "three"}));

  // The undecodable record ends the batch; the one-by-one read reports its error.
  ExpandCache fresh;
  // c1 stands after the bad record and is readable, yet its slot stays empty because the batch
  // stops at the first failure. The answer found before it, for c3, is still delivered.
  auto batch = fresh.read_nodes(txn, store(), kShard, std::vector{c3, c2, c1});
  EXPECT_EQ((std::vector<std::string>{name(batch[0]), name(batch[1]), name(batch[2])}),
            (std::vector<std::string>{"three", "none", "none"}));
  // The failed read was not stored as an absence, so asking for the node directly brings out the
  // decode error.
  auto direct = fresh.node(txn, store(), kShard, c2);
  ASSERT_FALSE(direct);
  EXPECT_EQ(direct.error().kind(), GraphError::Kind::Decode);

  // A transaction that reads the latest state at every read gets nothing.
  auto latest = store().database().begin_with_isolation(tulmdb::Isolation::ReadCommitted);
  ExpandCache other;
  auto none = other.read_nodes(latest, store(), kShard, std::vector{c1});
  // The result has a slot for each node asked for even when nothing was read, so callers can index
  // it by their own list.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_FALSE(none[0]);
  EXPECT_EQ(other.bytes(), 0u);
}

// A record read together with others is held as its bytes until first asked for: its tag, and
// the record when it is built, are what a read of the node alone gives, whatever the record's
// shape (one the shortcut reads, one only the general walk reads, one with every part).
TEST_F(KeptAnswersTest, RecordsReadTogetherAreTheRecordsOfAReadAlone) {
  std::vector<v1::NodeRecord> records(4);
  records[0].set_name("plain");
  // 300 is above 127, so its length prefix takes two bytes, AC 02. A reader that assumes one
  // length byte would misplace everything after it.
  records[1].set_name(std::string(300, 'n'));  // a length of two bytes
  // The length 9 is passed explicitly because the tag contains zero bytes; building the string
  // from the pointer alone would stop at the first of them.
  records[1].set_acl_tag(std::string("\x02\x00\x00\x00\x00\x00\x00\x00\x07", 9));
  v1::NodeRecord& full = records[2];
  full.add_labels(3);
  // Needs three bytes as a varint, since two bytes reach 16383 at most. The label 3 before it
  // needs one.
  full.add_labels(70000);
  full.set_name("full");
  full.set_group_id("g");
  full.set_acl_tag(std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x05", 9));
  full.set_created_at_us(1'700'000'000'000'000);
  full.set_summary("s\xC3\xA9");
  (*full.mutable_attributes())["i"].set_int_value(-5);
  (*full.mutable_attributes())["f"].set_float_value(0.5);
  (*full.mutable_attributes())["t"].set_string_value("text");
  (*full.mutable_attributes())["l"].mutable_list_value()->add_items()->set_bool_value(true);
  // This record has a tag but no name, so the tag must be found without relying on a name before
  // it.
  records[3].set_acl_tag(std::string(9, '\x03'));
  std::vector<Uuid16> nodes;
  for (size_t i = 0; i < records.size(); ++i) {
    const Uuid16 u = U(static_cast<uint8_t>(0xB0 + i));
    records[i].set_uuid(B(u));
    put_message(Cf::g_node, keys::node_key(kShard, u), records[i]);
    nodes.push_back(u);
  }
  ExpandCache cache;
  auto txn = store().begin();
  const auto held = cache.read_nodes(txn, store(), kShard, nodes);
  ASSERT_EQ(held.size(), nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    auto alone = read::get_node(txn, store(), kShard, nodes[i]);
    ASSERT_TRUE(alone && *alone) << i;
    ASSERT_TRUE(held[i] && *held[i]) << i;
    // The tag is compared first, before the line below asks for the record and has it built.
    // Swapping the two would no longer test the tag of a record still held as bytes.
    EXPECT_EQ(held[i]->acl_tag(), (*alone)->acl_tag()) << i;
    EXPECT_EQ(proto::encode_canonical(**held[i]), proto::encode_canonical(**alone)) << i;
    // The kept answer a later read is served is that same record.
    auto served = cache.node(txn, store(), kShard, nodes[i]);
    ASSERT_TRUE(served && *served) << i;
    // Compares addresses, not contents: the later read must be handed the very same object, not a
    // second decoding of the same bytes.
    EXPECT_EQ(served->get(), held[i]->answer().get()) << i;
  }
}

// Readers on many threads share one cache while commits move the snapshot: each answer is what
// the store gives at the reader's own snapshot.
TEST_F(KeptAnswersTest, ReadersOnManyThreadsEachSeeTheirOwnSnapshot) {
  ExpandCache cache;
  put_node(kB, "b");
  // The first edge is committed before any reader starts, so each snapshot has at least one row to
  // compare.
  write(kShard, U(0, 0xE0), EdgeSetup(U(0, 0xE0), 3));
  std::atomic<bool> done{false};
  // Threads count mismatches here and the test asserts once after they are joined.
  std::atomic<int> wrong{0};
  std::vector<std::thread> readers;
  for (int t = 0; t < 8; ++t) {
    readers.emplace_back([&] {
      // Runs at least 300 rounds and goes on until the commits are finished, so the readers
      // overlap with all the writes even when those are slow.
      for (int i = 0; i < 300 || !done; ++i) {
        auto txn = store().begin();
        // The direct read and the cached one use the same transaction. Commits that arrive in
        // between are invisible to both, so any difference is the cache's.
        auto direct = read::expand_checked(txn, store(), kShard, kA, std::nullopt, Direction::Out);
        auto kept = cache.expand(txn, store(), kShard, kA, std::nullopt, Direction::Out);
        if (!direct || !kept || direct->size() != (*kept)->size()) {
          ++wrong;
          continue;
        }
        std::vector<std::optional<ExpandCache::HeldNode>> held;
        auto nodes = cache.neighbor_nodes(txn, store(), kShard, kA, std::nullopt, Direction::Out,
                                          **kept, &held);
        for (size_t k = 0; k < direct->size(); ++k) {
          if ((*direct)[k].neighbor != (*kept)->neighbor(k)) ++wrong;
          // Threads that share the list decode its records on first ask, each seeing them whole.
          if (proto::encode_canonical((*direct)[k].edge) !=
              proto::encode_canonical((*kept)->edge(k))) {
            ++wrong;
          }
          // A null set means that not all neighbours are held for this snapshot, which is allowed.
          // When a set is given, its names must be right.
          if (nodes != nullptr && nodes->nodes[k] != nullptr && nodes->nodes[k]->name() != "b") {
            ++wrong;
          }
        }
        // Also loads kB into the cache, which is what lets neighbor_nodes return a full set in
        // other rounds and threads.
        if (!cache.node(txn, store(), kShard, kB)) ++wrong;
      }
    });
  }
  // Each edge is its own commit, so the readers' snapshots keep moving while the cache is in use.
  for (uint8_t e = 1; e <= 30; ++e) write(kShard, U(e, 0xE0), EdgeSetup(U(e, 0xE0), 3));
  // Has to be set before the joins, because the readers loop until they see it.
  done = true;
  for (auto& r : readers) r.join();
  EXPECT_EQ(wrong.load(), 0);
  auto last = store().begin();
  // The 30 edges written here and the first one. It shows that the cache also follows the last
  // commit once the readers have stopped.
  EXPECT_EQ(listed(cache, last).size(), 31u);
}

TEST_F(KeptAnswersTest, ATransactionReadingTheLatestStateIsNeverServedFromMemory) {
  const auto e1 = U(1, 0xE0), e2 = U(2, 0xE0);
  write(kShard, e1, EdgeSetup(e1, 3));
  ExpandCache cache;
  // At this isolation level each read sees the latest commit, so there is no fixed snapshot under
  // which an answer could be kept.
  auto latest = store().database().begin_with_isolation(tulmdb::Isolation::ReadCommitted);
  EXPECT_EQ(listed(cache, latest), only(e1));
  write(kShard, e2, EdgeSetup(e2, 3));
  // The same transaction, begun before the second commit, now sees both edges. An answer held from
  // the first call would have hidden e2.
  EXPECT_EQ(listed(cache, latest), (std::vector<Neighbor>{{kB, e1, kType}, {kB, e2, kType}}));
  EXPECT_EQ(cache.hits(), 0u);
  // Answers are not stored either, so a reader of this kind cannot leave behind something that a
  // snapshot reader would then be served.
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST_F(KeptAnswersTest, AnswersBelongToTheirDatabase) {
  const auto e1 = U(1, 0xE0);
  write(kShard, e1, EdgeSetup(e1, 3));
  // Another database with the same rows except that the edge is deleted: as many commits of as
  // many rows, so its snapshot has the same sequence number.
  common::TempDir other_dir("graph-other");
  ::testing::internal::CaptureStderr();
  auto other =
      storage::Store::open(other_dir.sub("data"), storage::MemoryBudget{"test", 0, 0, 64ull << 20});
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(other) << other.error().display();
  EdgeSetup gone(e1, 3);
  // Only the state byte differs from the first database. The number of rows written stays the
  // same, which the equal sequence numbers depend on.
  gone.history = keys::edge_history_value(2, 3, kA, kType, kB);
  write_to(**other, kShard, e1, gone);
  auto here = store().begin();
  auto there = (*other)->begin();
  // A precondition of the test: with different sequence numbers the cache could tell the answers
  // apart by number alone, and the checks below would prove nothing about databases.
  ASSERT_EQ(here.snapshot(), there.snapshot());
  ExpandCache cache;
  EXPECT_EQ(listed(cache, here), only(e1));
  EXPECT_TRUE(listed(cache, there, other->get()).empty());
  EXPECT_EQ(listed(cache, here), only(e1));
  EXPECT_TRUE(listed(cache, there, other->get()).empty());
  // The first call for each database reads and the second is served from memory. Two hits show
  // that both answers are held side by side.
  EXPECT_EQ(cache.hits(), 2u);
}

TEST_F(KeptAnswersTest, HeldAnswersStayWithinTheBound) {
  const auto e1 = U(1, 0xE0);
  write(kShard, e1, EdgeSetup(e1, 3));
  put_node(kB, "b");
  // A bound of 0 turns keeping off altogether. Repeating the reads must give the same answers with
  // no hits and no bytes held.
  ExpandCache none(0);
  auto txn = store().begin();
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(listed(none, txn), only(e1));
    EXPECT_EQ(name_of(none, txn, kB), "b");
  }
  EXPECT_EQ(none.hits(), 0u);
  EXPECT_EQ(none.bytes(), 0u);
  // Room for about one answer: each new one drops others, and every answer stays right.
  ExpandCache small(1000);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(listed(small, txn), only(e1));
    EXPECT_LE(small.bytes(), 1000u);
    EXPECT_EQ(name_of(small, txn, kB), "b");
    EXPECT_LE(small.bytes(), 1000u);
    EXPECT_EQ(name_of(small, txn, U(0xC3)), std::nullopt);
    EXPECT_LE(small.bytes(), 1000u);
  }
  // Something is held at the end, so the bound was not met by simply keeping nothing.
  EXPECT_GT(small.bytes(), 0u);
}

TEST_F(KeptAnswersTest, AnswersServedAgainOutlastThoseReadOnce) {
  const Uuid16 n1 = U(0xC1), n2 = U(0xC2), n3 = U(0xC3), n4 = U(0xC4);
  for (const auto& n : {n1, n2, n3, n4}) put_node(n, "n");
  auto txn = store().begin();
  ExpandCache probe;
  ASSERT_EQ(name_of(probe, txn, n1), "n");
  // Measures the cost of one node answer instead of fixing a number here, so the test holds when
  // the accounting changes.
  const size_t one = probe.bytes();  // every answer here costs the same
  // Room for three and a half answers: three fit, and a fourth forces one out.
  ExpandCache cache(3 * one + one / 2);
  // The second n1 is a hit, which marks that answer as served again. The four reads therefore make
  // three misses.
  for (const auto& n : {n1, n2, n3, n1}) EXPECT_EQ(name_of(cache, txn, n), "n");
  EXPECT_EQ(cache.misses(), 3u);
  // No room for a fourth: the answers not served again go first.
  EXPECT_EQ(name_of(cache, txn, n4), "n");
  EXPECT_LE(cache.bytes(), 3 * one + one / 2);
  EXPECT_EQ(name_of(cache, txn, n1), "n");
  EXPECT_EQ(cache.misses(), 4u) << "n1 was served again, so it stays";
  EXPECT_EQ(name_of(cache, txn, n2), "n");
  EXPECT_EQ(cache.misses(), 5u) << "n2 was read once, so it went";
}

// ---- other typed reads ----

TEST_F(ReadTest, LabelScan) {
  // Label 6 is stored with uuid 2 before uuid 1, and the result is expected in key order, not in
  // the order written. The row of label 7 must not appear.
  put(Cf::x_label, keys::label_key(kShard, 6, U(2)), "");
  put(Cf::x_label, keys::label_key(kShard, 6, U(1)), "");
  put(Cf::x_label, keys::label_key(kShard, 7, U(3)), "");
  auto txn = store().begin();
  auto got = read::scan_label(txn, store(), kShard, 6);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<types::Uuid16>{U(1), U(2)}));
}

// A label row whose key is not shard, label and uuid is damaged: its last 16 bytes are no node's
// uuid, so the scan refuses it instead of listing them.
TEST_F(ReadTest, ALabelKeyOfAnotherLengthIsMalformed) {
  const std::string prefix = keys::label_prefix(kShard, 6);
  const std::string uuid = B(U(9));
  // The keys carry 14, 17 and 15 uuid bytes. Taking the last 16 bytes of the 14-byte one would mix
  // in two bytes of the prefix and produce a uuid that nobody stored.
  for (const std::string& key :
       {prefix + uuid.substr(0, 14), prefix + uuid + "x", prefix + uuid.substr(0, 15)}) {
    SCOPED_TRACE(key.size());
    // A valid row stands beside the damaged one, so the scan must fail as a whole instead of
    // returning the rows it could read.
    put(Cf::x_label, keys::label_key(kShard, 6, U(1)), "");
    put(Cf::x_label, key, "");
    auto txn = store().begin();
    auto got = read::scan_label(txn, store(), kShard, 6);
    ASSERT_FALSE(got) << "listed " << got->size() << " nodes";
    EXPECT_EQ(got.error().display(), "malformed data: x_label key is not shard·label·uuid");
    // Removes the damaged key so that the next round has a single bad key and its failure can be
    // traced to it.
    del(Cf::x_label, key);
  }
}

TEST_F(ReadTest, SessionTurns) {
  const auto s = U(0x55);
  {
    auto txn = store().begin();
    auto seq = read::next_session_seq(txn, store(), kShard, s);
    ASSERT_TRUE(seq);
    // A session without turns starts at 0, so a missing session needs no special handling by the
    // caller.
    EXPECT_EQ(*seq, 0u);
  }
  for (uint64_t i = 0; i < 3; ++i) {
    v1::SessionMessage m;
    m.set_content("turn" + std::to_string(i));
    put_message(Cf::session_buffer, keys::session_msg_key(kShard, s, i), m);
  }
  // A neighbouring session must not count.
  put(Cf::session_buffer, keys::session_msg_key(kShard, U(0x56), 9), "");
  auto txn = store().begin();
  // Turns 0, 1 and 2 exist, so the next number is 3. The neighbouring session has a turn 9, which
  // would give 10 if it were counted.
  EXPECT_EQ(*read::next_session_seq(txn, store(), kShard, s), 3u);
  auto turns = read::scan_session(store(), kShard, s);
  ASSERT_TRUE(turns);
  ASSERT_EQ(turns->size(), 3u);
  EXPECT_EQ((*turns)[2].first, 2u);
  EXPECT_EQ((*turns)[2].second.content(), "turn2");

  // A full key has 28 bytes: 4 for the shard, 16 for the session and 8 for the turn number. This
  // one has 25, still lies under the session's prefix, and must fail the scan.
  put(Cf::session_buffer, keys::session_prefix(kShard, s) + "short", "");
  auto bad = read::scan_session(store(), kShard, s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed data: session_buffer key is not 28 bytes");
}

TEST_F(ReadTest, DreamJobsSkipTheCoefficientRow) {
  v1::DreamJob job;
  job.set_attempt(2);
  put_message(Cf::dream_jobs, keys::dream_job_key(kShard, U(1)), job);
  storage::GroupHash16 h;
  h.fill(0x42);
  // The coefficients share the family and the shard with the jobs, and their value is not a job.
  // The scan has to recognise the row by its key and pass over it without decoding.
  put(Cf::dream_jobs, keys::dream_coeffs_key(kShard, h), "coefficients, not a job");
  auto jobs = read::scan_dream_jobs(store(), kShard);
  ASSERT_TRUE(jobs) << jobs.error().display();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].first, U(1));
  EXPECT_EQ((*jobs)[0].second.attempt(), 2u);
  EXPECT_EQ((*read::get_dream_job(store(), kShard, U(1)))->attempt(), 2u);

  // One byte more makes a key that is neither a job's nor the coefficients'. Skipping is for the
  // known second kind only; an unknown shape is an error.
  put(Cf::dream_jobs, keys::dream_coeffs_key(kShard, h) + "x", "");
  auto bad = read::scan_dream_jobs(store(), kShard);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed data: dream_jobs key has an unexpected length");
}

// Fills both small header fields and the parts a header leaves out, namely the stage output and
// the prompt versions. A header scan that copied too much or too little would show it.
v1::EnrichCheckpoint checkpoint(const std::string& group, v1::EnrichState state) {
  v1::EnrichCheckpoint cp;
  cp.set_group_id(group);
  cp.set_state(state);
  cp.set_session_uuid(B(U(0x55)));
  cp.set_seq(4);
  cp.set_attempt(1);
  cp.set_stage_output_blob("stage output");
  (*cp.mutable_stage_prompt_versions())[1] = "v1";
  cp.mutable_lease()->set_worker_node("w1");
  return cp;
}

TEST_F(ReadTest, EnrichmentHeadersKeepOnlyHeaderFields) {
  put_message(Cf::enrichment, keys::enrichment_key(kShard, U(1)),
              checkpoint("g", v1::ENRICH_STATE_FACTS_EXTRACTED));
  auto full = read::scan_enrichment(store(), kShard);
  ASSERT_TRUE(full);
  ASSERT_EQ(full->size(), 1u);
  EXPECT_EQ((*full)[0].second.stage_output_blob(), "stage output");
  auto headers = read::scan_enrichment_headers(store(), kShard);
  ASSERT_TRUE(headers);
  const auto& h = (*headers)[0].second;
  EXPECT_EQ(h.group_id(), "g");
  EXPECT_EQ(h.seq(), 4u);
  EXPECT_EQ(h.state(), v1::ENRICH_STATE_FACTS_EXTRACTED);
  EXPECT_EQ(h.lease().worker_node(), "w1");
  // Empty although the stored row has content, as the full scan above shows. Code that needs the
  // stage output must read the full checkpoint.
  EXPECT_EQ(h.stage_output_blob(), "");
  EXPECT_TRUE(h.stage_prompt_versions().empty());
  EXPECT_EQ((*read::get_enrichment(store(), kShard, U(1)))->stage_output_blob(), "stage output");

  put(Cf::enrichment, keys::enrichment_prefix(kShard) + "short", "");
  auto bad = read::scan_enrichment_headers(store(), kShard);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed data: enrichment key is not shard·uuid(16)");
}

// The counts by state are those of the header listing, the shard's own rows only, and a row
// whose key has the wrong shape fails the count as it fails the listing.
TEST_F(ReadTest, EnrichmentStateCountsAreThoseOfTheHeaders) {
  const std::vector<std::pair<int, v1::EnrichState>> rows = {
      {1, v1::ENRICH_STATE_FACTS_EXTRACTED}, {2, v1::ENRICH_STATE_PENDING},
      {3, v1::ENRICH_STATE_FACTS_EXTRACTED}, {4, v1::ENRICH_STATE_PENDING},
      {5, v1::ENRICH_STATE_FACTS_EXTRACTED}};
  for (const auto& [u, state] : rows) {
    put_message(Cf::enrichment, keys::enrichment_key(kShard, U(u)), checkpoint("g", state));
  }
  // A pending row in the next shard would raise the pending count from 2 to 3 if the scan ran past
  // this shard.
  put_message(Cf::enrichment, keys::enrichment_key(kShard + 1, U(9)),
              checkpoint("g", v1::ENRICH_STATE_PENDING));
  auto counts = read::count_enrichment_states(store(), kShard);
  ASSERT_TRUE(counts) << counts.error().display();
  std::map<int, uint64_t> want;
  auto headers = read::scan_enrichment_headers(store(), kShard);
  ASSERT_TRUE(headers);
  // Counts the header listing by state and then also compares with fixed numbers, so a mistake
  // shared by both scans would not go unnoticed.
  for (const auto& [uuid, cp] : *headers) ++want[static_cast<int>(cp.state())];
  EXPECT_EQ(*counts, want);
  EXPECT_EQ(*counts, (std::map<int, uint64_t>{{v1::ENRICH_STATE_PENDING, 2},
                                              {v1::ENRICH_STATE_FACTS_EXTRACTED, 3}}));
  // A shard without checkpoints gives an empty map. States without rows have no entry, so a caller
  // cannot expect a zero for them.
  EXPECT_TRUE(read::count_enrichment_states(store(), kShard + 2)->empty());

  put(Cf::enrichment, keys::enrichment_prefix(kShard) + "short", "");
  auto bad = read::count_enrichment_states(store(), kShard);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed data: enrichment key is not shard·uuid(16)");
}

// The checkpoint header listing reads only the shard's own rows: a neighbour shard's damaged
// table files fail it not.
TEST_F(ReadTest, CheckpointHeadersSkipAnotherShardsDamagedTables) {
  put(Cf::enrichment, keys::enrichment_key(kShard + 1, U(1)), "x");
  // The order matters: the damage is done while the family holds just the neighbour's row. This
  // shard's row is written afterwards, so it does not lie in a damaged file.
  damage_family(Cf::enrichment);
  put_message(Cf::enrichment, keys::enrichment_key(kShard, U(1)),
              checkpoint("g", v1::ENRICH_STATE_PENDING));
  open();  // this shard's row now lies in a table file of its own
  auto txn = store().begin();
  auto page = read::scan_enrichment_checkpoint_headers(txn, store(), kShard, "g", std::nullopt, 3);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->headers.size(), 1u);
}

// A node cursor and the next session turn number read only the shard's own rows: damaged table
// files of the shards on either side, which a read past this shard's first or last key would
// open, fail neither.
TEST_F(ReadTest, AnotherShardsDamagedTablesAreNotRead) {
  const auto s = U(0x55);
  // Each neighbour's rows in table files of their own, so that none spans this shard's keys.
  for (uint32_t shard : {kShard - 1, kShard + 1}) {
    // The same session uuid and a node uuid between this shard's possible keys are used on both
    // sides, so only the shard part of the key keeps these rows apart.
    put(Cf::g_node, keys::node_key(shard, U(5)), "other shard");
    put(Cf::session_buffer, keys::session_msg_key(shard, s, 3), "other shard");
    damage_family(Cf::g_node);
    damage_family(Cf::session_buffer);
  }
  v1::NodeRecord n;
  n.set_uuid(B(U(2)));
  n.set_name("mine");
  put_message(Cf::g_node, keys::node_key(kShard, U(2)), n);
  // A single turn with number 4 and an empty value. The next number is expected to be 5, so it
  // comes from the last key and not from counting rows, which would give 1.
  put(Cf::session_buffer, keys::session_msg_key(kShard, s, 4), "");
  open();  // this shard's rows now lie in table files of their own

  auto txn = store().begin();
  NodeCursor cursor(txn, store(), kShard);
  // Below, on and past this shard's one node, then a seek back below it.
  for (int i : {1, 2, 3, 0xFF, 1}) {
    // Uuids 3 and 0xFF lie past the shard's one node. The cursor must answer absent from the
    // shard's bounds, without stepping on to the damaged rows of the next shard.
    auto got = cursor.get(U(i));
    ASSERT_TRUE(got) << i << ": " << got.error().display();
    EXPECT_EQ(got->has_value(), i == 2) << i;
    if (*got) {
      EXPECT_EQ((*got)->name(), "mine");
    }
  }
  // A session with turns here, and sessions without any, below and above every turn stored.
  for (auto [session, want] : {std::pair{s, 5u}, {U(0x01), 0u}, {U(0xFF), 0u}}) {
    auto seq = read::next_session_seq(txn, store(), kShard, session);
    ASSERT_TRUE(seq) << seq.error().display();
    EXPECT_EQ(*seq, want);
  }
}

TEST_F(ReadTest, CheckpointHeaderPages) {
  // The applied index is stored as 8 bytes with the lowest first. Each page reports it, read in
  // the same transaction as the headers.
  std::string applied;
  common::put_le64(applied, 77);
  put(Cf::s_meta, keys::meta_key(kShard, 0), applied);
  for (uint8_t i = 1; i <= 4; ++i) {
    put_message(Cf::enrichment, keys::enrichment_key(kShard, U(i)),
                checkpoint("g", v1::ENRICH_STATE_PENDING));
  }
  // A longer group id and another group are never listed for "g".
  put_message(Cf::enrichment, keys::enrichment_key(kShard, U(5)),
              checkpoint("gh", v1::ENRICH_STATE_PENDING));
  auto failed = checkpoint("g", v1::ENRICH_STATE_FAILED);
  // The byte 0xFF cannot occur in UTF-8, so the text taken from this blob needs cleaning before it
  // is shown.
  failed.set_stage_output_blob("bad \xff byte");
  put_message(Cf::enrichment, keys::enrichment_key(kShard, U(6)), failed);

  auto txn = store().begin();
  // A limit of 3 stops the page at node 3, and the continuation names the last episode delivered.
  auto page = read::scan_enrichment_checkpoint_headers(txn, store(), kShard, "g", std::nullopt, 3);
  ASSERT_TRUE(page) << page.error().display();
  EXPECT_EQ(page->applied_index, 77u);
  ASSERT_EQ(page->headers.size(), 3u);
  EXPECT_EQ(page->continuation, U(3));
  // The continuation is exclusive, so the second page starts at node 4. Node 5 belongs to group
  // "gh" and is skipped, leaving 4 and 6.
  auto next = read::scan_enrichment_checkpoint_headers(txn, store(), kShard, "g", U(3), 3);
  ASSERT_TRUE(next);
  ASSERT_EQ(next->headers.size(), 2u);
  EXPECT_EQ(next->headers[0].episode, U(4));
  // The page holds two headers against a limit of three, so the scan reached the end and there is
  // nothing to continue from.
  EXPECT_EQ(next->continuation, std::nullopt);
  EXPECT_EQ(next->headers[0].last_error, std::nullopt);
  // A failed checkpoint reports its stage output as the error text, with the invalid byte replaced
  // by U+FFFD (EF BF BD). The pending one above holds a stage output too, but reports no error.
  EXPECT_EQ(next->headers[1].last_error, "bad \xef\xbf\xbd byte");
  EXPECT_EQ(next->headers[1].lease->worker_node(), "w1");
  // A limit of 0 gives a successful empty page, and the applied index is still filled in.
  auto empty = read::scan_enrichment_checkpoint_headers(txn, store(), kShard, "g", std::nullopt, 0);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->headers.empty());
  EXPECT_EQ(empty->applied_index, 77u);
}

TEST_F(ReadTest, UniquenessIndex) {
  put(Cf::x_range, keys::unique_entity_key(kShard, "g", "alice"), B(U(9)));
  put(Cf::x_range, keys::unique_entity_key(kShard, "g", "bob"), "short");
  EXPECT_EQ(*read::get_unique_entity(store(), kShard, "g", "alice"), U(9));
  EXPECT_EQ(*read::get_unique_entity(store(), kShard, "gh", "alice"), std::nullopt);
  // The name must match in full: "alic" is a prefix of a stored name, and a lookup by prefix would
  // have returned alice's uuid.
  EXPECT_EQ(*read::get_unique_entity(store(), kShard, "g", "alic"), std::nullopt);
  // The value has 5 bytes where a uuid needs 16. Reporting it as absent would let a caller treat
  // the name as free.
  auto bad = read::get_unique_entity(store(), kShard, "g", "bob");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().display(), "malformed data: uniqueness-index value is not 16 bytes");
}

TEST(AclAdmitsTag, Table) {
  const std::vector<types::AclTag> list = {types::AclTag::group(5), types::AclTag::pack(9)};
  auto bytes = [](types::AclTag t) {
    auto b = t.to_bytes();
    return std::string(reinterpret_cast<const char*>(b.data()), b.size());
  };
  const std::span<const types::AclTag> allowed(list);
  // No list at all means no restriction, so even bytes that are not a tag are admitted without
  // being parsed.
  EXPECT_TRUE(read::acl_admits_tag(std::nullopt, "anything"));
  EXPECT_TRUE(read::acl_admits_tag(allowed, bytes(types::AclTag::group(5))));
  EXPECT_TRUE(read::acl_admits_tag(allowed, bytes(types::AclTag::pack(9))));
  // The number 5 is on the list as a group, not as content. Kind and number must both match.
  EXPECT_FALSE(read::acl_admits_tag(allowed, bytes(types::AclTag::content(5))));
  EXPECT_FALSE(read::acl_admits_tag(allowed, bytes(types::AclTag::group(6))));
  // Cutting the tag to 8 bytes drops its end. A partial tag is refused, however well the rest
  // agrees.
  EXPECT_FALSE(read::acl_admits_tag(allowed, bytes(types::AclTag::group(5)).substr(0, 8)));
  std::string tag3 = bytes(types::AclTag::group(5));
  // Changes the first byte and keeps the rest, so a comparison that looks at the number alone
  // would wrongly admit the tag.
  tag3[0] = 3;
  EXPECT_FALSE(read::acl_admits_tag(allowed, tag3));
  // An empty list admits nothing, the opposite of a missing list. Callers must not turn one into
  // the other.
  EXPECT_FALSE(
      read::acl_admits_tag(std::span<const types::AclTag>(), bytes(types::AclTag::group(5))));
}

TEST(ReadModeResolve, Table) {
  using K = ReadMode::Kind;
  const int64_t now = 1000;
  struct Case {
    std::optional<int64_t> as_of, as_of_max, tx_at;
    ReadMode want;
  };
  // tx_at wins over the other two. Otherwise as_of is capped by as_of_max: 700 with 500 gives 500,
  // 300 with 500 stays 300. A maximum alone gives AsOf when it lies before now (500 against 1000)
  // and Current when it is now or later. An as_of of 5000 without a maximum is kept though it lies
  // after now, and negative times follow the same rules: -10 capped by -20 gives -20.
  const std::vector<Case> cases = {
      {{}, {}, {}, {K::Current, now}},   {{}, 500, {}, {K::AsOf, 500}},
      {{}, 2000, {}, {K::Current, now}}, {{}, now, {}, {K::Current, now}},
      {700, 500, {}, {K::AsOf, 500}},    {300, 500, {}, {K::AsOf, 300}},
      {5000, {}, {}, {K::AsOf, 5000}},   {300, 500, 9000, {K::TxAt, 9000}},
      {{}, {}, -5, {K::TxAt, -5}},       {-10, -20, {}, {K::AsOf, -20}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ReadMode::resolve(c.as_of, c.as_of_max, c.tx_at, now), c.want);
  }
}

}  // namespace
}  // namespace kelvarin::graph
