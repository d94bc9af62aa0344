/*
 * Runs the incidence validators and budgeted reads over a small stored graph, first as it is and
 * then with rows damaged on purpose. Damage and validation share one uncommitted transaction, so a
 * case sees its own damage and the next one starts from the same rows. Refusals are compared by
 * kind and text, or by rendered message, which ties a damaged row to the rule that must catch it.
 * Other tests hold a shortcut to the result of the plain way: kept endpoint folds against repeated
 * scans, and bulk charges against single ones, counters included.
 */
#include "graph/apply/bounded_read.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "graph/apply/testutil/edge_fixture.h"

namespace kelvarin::graph::apply {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

// The fixture's edges:
//   E  = U(50): U(1) -[3]-> U(2), both sides local, consistent;
//   L  = U(51): a self-loop on U(3), consistent;
//   T  = U(60): U(4) -[3]-> U(5), deleted: only its tombstoned history remains;
//   N  = U(70): never written.
const Uuid16 kE = U(50);
const Uuid16 kL = U(51);
const Uuid16 kT = U(60);
const Uuid16 kN = U(70);
const EdgeTuple kETuple{U(1), 3, U(2)};
const EdgeTuple kLTuple{U(3), 3, U(3)};
const EdgeTuple kTTuple{U(4), 3, U(5)};
const EdgeTuple kNTuple{U(6), 3, U(7)};

class BoundedReadTest : public testing::EdgeFixture {
 protected:
  // The base fixture comes first because the writes need the store it provides. T is written
  // before it is tombstoned, so its history carries the ownership and tuple of an edge that once
  // existed.
  void SetUp() override {
    EdgeFixture::SetUp();
    write_edge(kE, kETuple, kOwnBoth);
    write_edge(kL, kLTuple, kOwnBoth);
    write_edge(kT, kTTuple, kOwnBoth);
    tombstone_edge(kT, kTTuple, kOwnBoth);
  }

  const tulmdb::ColumnFamilyRef& inc() const { return store().cf(Cf::g_edge_incidence); }

  // validate_edge_incidence_exact on the stored record of E (or a record given).
  static GraphStatus exact(tulmdb::Txn& txn, const storage::Store& store,
                           AuthorizationBudget& budget,
                           const std::function<void(v1::EdgeRecord&)>& edit = {}) {
    // Built from the constants, not read back, so an edit damages only the record handed to the
    // validator while the stored rows stay as they are.
    v1::EdgeRecord record = edge_record(kE, kETuple);
    if (edit) edit(record);
    auto r = validate_edge_incidence_exact(txn, store, kShard, record, budget);
    // The ownership in a successful result is dropped, which gives this helper the status type
    // that the damage table's checks return.
    if (!r) return graph_fail(std::move(r.error()));
    return {};
  }
};

TEST_F(BoundedReadTest, ConsistentEdgesPass) {
  // Two half-owned edges: U(52) is held here for its source U(1) only, U(53) for its destination
  // U(2) only. Both share an endpoint with E, so U(1) and U(2) each have two incidence rows to sum
  // up.
  write_edge(U(52), EdgeTuple{U(1), 3, U(8)}, kOwnSource, kShard + 1);
  write_edge(U(53), EdgeTuple{U(9), 3, U(2)}, kOwnDestination, kShard);
  auto txn = store().begin();
  AuthorizationBudget budget;
  struct Case {
    Uuid16 edge;
    uint8_t ownership;
  };
  // The expected ownership is a bit mask, 1 for the source and 2 for the destination. Both ends
  // local give 3, also for the self-loop, whose two ends are one endpoint.
  for (const Case c : {Case{kE, 3}, Case{kL, 3}, Case{U(52), 1}, Case{U(53), 2}}) {
    auto record = edge_record_budgeted(txn, store(), kShard, c.edge, budget);
    ASSERT_TRUE(record && record->has_value());
    auto own = validate_edge_incidence_exact(txn, store(), kShard, **record, budget);
    ASSERT_TRUE(own) << own.error().display();
    EXPECT_EQ(*own, c.ownership);
  }
  // U(4) and U(5) are left with only a tombstoned edge, U(8) and U(9) are ends not owned here, and
  // U(99) occurs in no edge. For an endpoint without incidence rows, an absent summary is the
  // consistent state.
  for (const Uuid16& endpoint : {U(1), U(2), U(3), U(4), U(5), U(8), U(9), U(99)}) {
    auto v = validate_endpoint_incidence_summary(txn, store(), kShard, endpoint, budget);
    EXPECT_TRUE(v) << v.error().display();
  }
  // A clean tombstone and an edge never written may be put again or deleted.
  for (const auto& [edge, tuple] : {std::pair{kT, kTTuple}, std::pair{kN, kNTuple}}) {
    // A put names the ownership and tuple it is about to write, so the check knows which endpoints
    // to look at even for N, which has no history. The delete check below gets the uuid alone.
    auto put = validate_missing_edge_for_put(txn, store(), kShard, edge,
                                             ExpectedIncidence{kOwnBoth, tuple}, budget);
    EXPECT_TRUE(put) << put.error().display();
    auto del = validate_missing_edge_for_delete(txn, store(), kShard, edge, budget);
    EXPECT_TRUE(del) << del.error().display();
  }
  auto history = edge_history_budgeted(txn, store(), kShard, kT, budget);
  ASSERT_TRUE(history && history->has_value());
  // The history outlives the other rows: its state changes to tombstoned, while ownership and
  // tuple stay as they were written.
  EXPECT_EQ(**history, (EdgeHistory{kHistoryTombstoned, kOwnBoth, kTTuple}));
  EXPECT_FALSE(*edge_record_budgeted(txn, store(), kShard, kT, budget));
}

// One row of the consistent fixture changed at a time (inside the validating transaction, so
// nothing is committed), and the validator that must notice it.
TEST_F(BoundedReadTest, EachDamagedRowReachesItsText) {
  using Txn = tulmdb::Txn;
  using Check = std::function<GraphStatus(Txn&, const storage::Store&, AuthorizationBudget&)>;
  // The mutation is applied first, then the check runs in the same transaction. Kind and text must
  // both match, so the damage has to be such that the intended rule is the first to object.
  struct Case {
    const char* name;
    // Left empty where the damage is an edit to the record handed in.
    std::function<void(Txn&)> mutate;
    Check check;
    GraphError::Kind kind;
    std::string text;
  };
  // A failed ASSERT inside a lambda leaves only the lambda; the failure is recorded, but the
  // calling case runs on.
  const auto put = [this](Txn& t, Cf cf, const std::string& k, const std::string& v) {
    ASSERT_TRUE(t.put(store().cf(cf), k, v));
  };
  const auto del = [this](Txn& t, Cf cf, const std::string& k) {
    ASSERT_TRUE(t.del(store().cf(cf), k));
  };
  // Folds one edge in one role into an endpoint's summary, or out of it. Cases use this beside an
  // added or removed incidence row to keep the summary in step, so that the refusal comes from the
  // edge's own rules and not from a summary mismatch.
  const auto summary_pair = [this](Txn& t, const Uuid16& endpoint, uint8_t role, const Uuid16& edge,
                                   bool add) {
    ASSERT_TRUE(update_endpoint_summary(t, store(), kShard, endpoint, role, edge, add));
  };
  const Check exact_e = [](Txn& t, const storage::Store& s, AuthorizationBudget& b) {
    return exact(t, s, b);
  };
  const auto exact_edited = [](std::function<void(v1::EdgeRecord&)> edit) -> Check {
    // Captured by value, since the returned check is kept in the table and runs after this
    // function's parameter is gone.
    return [edit](Txn& t, const storage::Store& s, AuthorizationBudget& b) {
      return exact(t, s, b, edit);
    };
  };
  const auto summary_of = [](Uuid16 endpoint) -> Check {
    return [endpoint](Txn& t, const storage::Store& s, AuthorizationBudget& b) {
      return validate_endpoint_incidence_summary(t, s, kShard, endpoint, b);
    };
  };
  const auto missing_put = [](Uuid16 edge, EdgeTuple tuple) -> Check {
    return [edge, tuple](Txn& t, const storage::Store& s, AuthorizationBudget& b) {
      return validate_missing_edge_for_put(t, s, kShard, edge, ExpectedIncidence{kOwnBoth, tuple},
                                           b);
    };
  };
  const auto missing_delete = [](Uuid16 edge) -> Check {
    return [edge](Txn& t, const storage::Store& s, AuthorizationBudget& b) {
      return validate_missing_edge_for_delete(t, s, kShard, edge, b);
    };
  };
  const auto M = GraphError::Kind::Malformed;
  // Role 0 is the source and role 1 the destination, so E has U(1) in its role 0 rows and U(2) in
  // its role 1 rows. The names ending in 1 are keys of the destination end.
  const std::string e_manifest = keys::edge_incidence_key(kShard, kE);
  const std::string e_history = keys::edge_history_key(kShard, kE);
  const std::string e_src_row = keys::endpoint_incidence_key(kShard, U(1), 0, kE);
  const std::string e_src_summary = keys::endpoint_incidence_summary_key(kShard, U(1));
  const std::string e_derived1 = keys::derived_incidence_key(kShard, kE, 1, U(1), 3, U(2));
  const std::string e_witness1 = keys::edge_endpoint_incidence_key(kShard, kE, 1, U(2));
  const auto e_adj = keys::out_in_keys(kShard, U(1), 3, U(2), kE);

  const Case cases[] = {
      // ---- the exact check of a stored edge ----
      {"record with a short src",
       {},
       exact_edited([](v1::EdgeRecord& r) { r.set_src("x"); }),
       M,
       "stored uuid is not 16 bytes"},
      {"record with etype 65536",
       {},
       exact_edited([](v1::EdgeRecord& r) { r.set_etype(65'536); }),
       M,
       "stored label/etype id exceeds u16"},
      {"manifest deleted", [&](Txn& t) { del(t, Cf::g_edge_incidence, e_manifest); }, exact_e,
       GraphError::Kind::UpgradeRequired,
       "edge incidence index is missing; deterministic backfill required"},
      {"manifest of 34 bytes",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, e_manifest,
             keys::edge_incidence_value(3, U(1), 3, U(2)).substr(1));
       },
       exact_e, M, "edge incidence value"},
      {"manifest with ownership 0",
       [&](Txn& t) {
         // Right in length, but ownership 0 claims neither end, so the value itself is refused and
         // not reported as a mismatch with the record.
         put(t, Cf::g_edge_incidence, e_manifest, keys::edge_incidence_value(0, U(1), 3, U(2)));
       },
       exact_e, M, "edge incidence value"},
      {"manifest with another type",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, e_manifest, keys::edge_incidence_value(3, U(1), 4, U(2)));
       },
       exact_e, M, "edge/incidence tuple mismatch"},
      {"record naming another destination shard",
       {},
       exact_edited([](v1::EdgeRecord& r) { r.set_dst_shard(kShard + 1); }),
       M,
       "edge/incidence local ownership mismatch"},
      {"manifest says source only for a local edge",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, e_manifest, keys::edge_incidence_value(1, U(1), 3, U(2)));
       },
       exact_e, M, "edge/incidence local ownership mismatch"},
      {"history deleted", [&](Txn& t) { del(t, Cf::g_edge_incidence, e_history); }, exact_e, M,
       "active edge is missing lifecycle history"},
      {"history of 35 bytes",
       [&](Txn& t) { put(t, Cf::g_edge_incidence, e_history, std::string(35, '\1')); }, exact_e, M,
       "edge history value"},
      {"history tombstoned",
       [&](Txn& t) {
         // State 2 in first place marks a tombstone. A stored record needs an active history, even
         // when ownership and tuple agree.
         put(t, Cf::g_edge_incidence, e_history, keys::edge_history_value(2, 3, U(1), 3, U(2)));
       },
       exact_e, M, "active edge lifecycle history mismatch"},
      {"history with another destination",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, e_history, keys::edge_history_value(1, 3, U(1), 3, U(9)));
       },
       exact_e, M, "active edge lifecycle history mismatch"},
      {"source incidence row deleted", [&](Txn& t) { del(t, Cf::g_edge_incidence, e_src_row); },
       exact_e, M, "edge is missing endpoint incidence"},
      {"source incidence row with a value",
       [&](Txn& t) { put(t, Cf::g_edge_incidence, e_src_row, "x"); }, exact_e, M,
       "derived index value is not empty"},
      {"source summary deleted", [&](Txn& t) { del(t, Cf::g_edge_incidence, e_src_summary); },
       exact_e, M, "endpoint incidence summary is missing"},
      {"source summary of 71 bytes",
       [&](Txn& t) { put(t, Cf::g_edge_incidence, e_src_summary, std::string(71, '\0')); }, exact_e,
       M, "endpoint incidence summary value"},
      {"source summary with count 0",
       [&](Txn& t) {
         // A readable value with count 0. An endpoint without rows is to have no summary at all,
         // so that this state is stored in one way only.
         put(t, Cf::g_edge_incidence, e_src_summary,
             keys::endpoint_incidence_summary_value(EndpointSummary{}));
       },
       exact_e, M, "zero endpoint incidence summary must be absent"},
      {"destination summary deleted",
       [&](Txn& t) {
         del(t, Cf::g_edge_incidence, keys::endpoint_incidence_summary_key(kShard, U(2)));
       },
       exact_e, M, "endpoint incidence summary is missing"},
      {"derived row with a value", [&](Txn& t) { put(t, Cf::g_edge_incidence, e_derived1, "x"); },
       exact_e, M, "derived incidence value is not empty"},
      {"derived row of a bad shape",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, keys::derived_incidence_prefix(kShard, kE) + "\x01", "");
       },
       exact_e, M, "derived incidence key"},
      {"derived row of another type",
       [&](Txn& t) {
         // The right role 0 row stays beside this one. The key parses, so what must be noticed is
         // an extra row whose type is 9 and not 3.
         put(t, Cf::g_edge_incidence, keys::derived_incidence_key(kShard, kE, 0, U(1), 9, U(2)),
             "");
       },
       exact_e, M, "edge/derived incidence tuple mismatch"},
      {"destination derived row deleted", [&](Txn& t) { del(t, Cf::g_edge_incidence, e_derived1); },
       exact_e, M, "edge is missing derived incidence inventory"},
      {"witness with a value", [&](Txn& t) { put(t, Cf::g_edge_incidence, e_witness1, "x"); },
       exact_e, M, "edge endpoint witness value is not empty"},
      {"witness of a bad shape",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, keys::edge_endpoint_incidence_prefix(kShard, kE) + "\x00",
             "");
       },
       exact_e, M, "edge endpoint witness key"},
      {"witness naming another endpoint",
       [&](Txn& t) {
         // Also an extra row: the witness for U(1) is still there, so looking up just the expected
         // keys would miss this one.
         put(t, Cf::g_edge_incidence, keys::edge_endpoint_incidence_key(kShard, kE, 0, U(9)), "");
       },
       exact_e, M, "unexpected edge endpoint witness row"},
      {"destination witness deleted", [&](Txn& t) { del(t, Cf::g_edge_incidence, e_witness1); },
       exact_e, M, "edge is missing endpoint reverse witness"},
      {"g_out row deleted", [&](Txn& t) { del(t, Cf::g_out, e_adj.out); }, exact_e, M,
       "g_edge is missing its exact g_out row"},
      {"g_in row deleted", [&](Txn& t) { del(t, Cf::g_in, e_adj.in); }, exact_e, M,
       "g_edge is missing its exact g_in row"},
      {"g_in row with a one-byte value", [&](Txn& t) { put(t, Cf::g_in, e_adj.in, "x"); }, exact_e,
       M, "derived index value is not empty"},

      // ---- an endpoint's summary against its incidence rows ----
      {"incidence row with a value", [&](Txn& t) { put(t, Cf::g_edge_incidence, e_src_row, "x"); },
       summary_of(U(1)), M, "endpoint incidence value is not empty"},
      {"incidence row of a bad shape",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, keys::endpoint_incidence_prefix(kShard, U(1)) + "\x00", "");
       },
       summary_of(U(1)), M, "endpoint incidence key"},
      {"an incidence row the summary does not know",
       [&](Txn& t) {
         // Added without touching the summary: U(1) now has two rows, E's and U(77)'s, against a
         // summary that counts one.
         put(t, Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(1), 0, U(77)), "");
       },
       summary_of(U(1)), M, "endpoint incidence summary mismatch"},
      {"the last incidence row deleted, its summary kept",
       [&](Txn& t) { del(t, Cf::g_edge_incidence, e_src_row); }, summary_of(U(1)), M,
       "zero endpoint incidence summary must be absent"},
      {"summary deleted", [&](Txn& t) { del(t, Cf::g_edge_incidence, e_src_summary); },
       summary_of(U(1)), M, "endpoint incidence summary is missing"},
      {"summary of 73 bytes",
       [&](Txn& t) { put(t, Cf::g_edge_incidence, e_src_summary, std::string(73, '\0')); },
       summary_of(U(1)), M, "endpoint incidence summary value"},

      // ---- an edge uuid without a record ----
      {"record of a live edge deleted",
       [&](Txn& t) { del(t, Cf::g_edge, keys::edge_key(kShard, kE)); }, missing_put(kE, kETuple), M,
       "active edge history has no edge record"},
      {"record deleted and the source pair gone with its row",
       [&](Txn& t) {
         // The history is active here as in the case above, but there the incidence is whole and
         // just the record is missing, while here a row is gone as well. The summary pair goes
         // with the row, so U(1) in itself stays consistent.
         del(t, Cf::g_edge, keys::edge_key(kShard, kE));
         summary_pair(t, U(1), 0, kE, false);
         del(t, Cf::g_edge_incidence, e_src_row);
       },
       missing_delete(kE), M, "active edge history is missing endpoint incidence"},
      {"tombstone that kept its source incidence",
       [&](Txn& t) {
         summary_pair(t, U(4), 0, kT, true);
         put(t, Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(4), 0, kT), "");
       },
       missing_put(kT, kTTuple), M, "tombstoned edge retains endpoint incidence"},
      {"tombstone that kept its manifest",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, keys::edge_incidence_key(kShard, kT),
             keys::edge_incidence_value(3, U(4), 3, U(5)));
       },
       missing_delete(kT), M, "tombstoned edge retains incidence manifest"},
      {"tombstone that kept a witness",
       [&](Txn& t) {
         // Witness rows are not part of an endpoint's summary, so no summary has to be adjusted;
         // the same holds for the derived row in the next case.
         put(t, Cf::g_edge_incidence, keys::edge_endpoint_incidence_key(kShard, kT, 1, U(5)), "");
       },
       missing_put(kT, kTTuple), M, "tombstoned edge retains incidence authority"},
      {"tombstone that kept a derived row",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, keys::derived_incidence_key(kShard, kT, 0, U(4), 3, U(5)),
             "");
       },
       missing_delete(kT), M, "tombstoned edge retains incidence authority"},
      {"incidence of an edge never written",
       [&](Txn& t) {
         // N has no history to tell its endpoints, so the row at U(7) is reached through the tuple
         // that the put expects, U(6) to U(7), in role 1.
         summary_pair(t, U(7), 1, kN, true);
         put(t, Cf::g_edge_incidence, keys::endpoint_incidence_key(kShard, U(7), 1, kN), "");
       },
       missing_put(kN, kNTuple), M, "endpoint incidence authority has no edge record"},
      {"manifest of an edge never written",
       [&](Txn& t) {
         // The delete check has neither a tuple nor a history for N; the manifest can still be
         // found because its key needs just the shard and the edge uuid.
         put(t, Cf::g_edge_incidence, keys::edge_incidence_key(kShard, kN),
             keys::edge_incidence_value(3, U(6), 3, U(7)));
       },
       missing_delete(kN), M, "edge incidence manifest has no edge record"},
      {"witness of an edge never written",
       [&](Txn& t) {
         put(t, Cf::g_edge_incidence, keys::edge_endpoint_incidence_key(kShard, kN, 0, U(6)), "");
       },
       missing_put(kN, kNTuple), M, "edge incidence authority has no edge record"},
  };
  for (const auto& c : cases) {
    auto txn = store().begin();
    if (c.mutate) c.mutate(txn);
    // Fresh for each case, so that the reads of earlier cases cannot bring on a refusal.
    AuthorizationBudget budget;
    auto r = c.check(txn, store(), budget);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind(), c.kind) << c.name << ": " << r.error().display();
    ASSERT_NE(r.error().text(), nullptr) << c.name;
    EXPECT_EQ(*r.error().text(), c.text) << c.name;
  }
  // None of the transactions committed: the fixture is still consistent.
  auto txn = store().begin();
  AuthorizationBudget budget;
  EXPECT_TRUE(exact(txn, store(), budget));
}

TEST_F(BoundedReadTest, SelfLoopEndpointIsValidatedOnce) {
  auto txn = store().begin();
  // Incidence rows of the loop's endpoint: roles 0 and 1 under one summary of count 2. The
  // history check reads the endpoint's two rows and its summary once, then each role's row.
  AuthorizationBudget budget;
  const EdgeHistory active{kHistoryActive, kOwnBoth, kLTuple};
  ASSERT_TRUE(validate_history_endpoints(txn, store(), kShard, kL, active, true, budget));
  // Two rows and one summary, then one row for each of two roles: 2 + 1 + 2 = 5. Validating the
  // endpoint again for the second role would make it 8.
  EXPECT_EQ(budget.rows_read, 5u);
  // The missing-record rejection of a loop that was never written validates the summary once.
  AuthorizationBudget none;
  ASSERT_TRUE(reject_edge_authority_without_record(
      txn, store(), kShard, kN, ExpectedIncidence{kOwnBoth, EdgeTuple{U(3), 3, U(3)}}, none));
  // The two rows at U(3) belong to L, and the summary is the third read; keys looked up for N
  // itself are absent and cost nothing. A second validation would give 6.
  EXPECT_EQ(none.rows_read, 3u);
}

// The apply body keeps what its summary checks proved per endpoint and follows the batch's own
// incidence writes, so a hub is not scanned again for each of its new edges. The verdicts and the
// budget counters must still be those of scanning every time: for puts and deletes on one
// endpoint, self-loops, damage already stored when the batch starts, a writer that finds a row
// in an unexpected state, and a budget that runs out part way.
TEST_F(BoundedReadTest, KeptEndpointFoldsGiveTheVerdictsOfAScan) {
  using Txn = tulmdb::Txn;
  using Check = std::function<void(const Uuid16&)>;
  struct Case {
    const char* name;
    std::function<void(Txn&)> stored_damage;
    // Writes made by the steps must pass the memo on, since a fold kept for an endpoint is right
    // only while it follows each change to that endpoint's rows.
    std::function<void(Txn&, const Check&, EndpointIncidenceMemo&)> steps;
    // Contained in the first refusal; empty when every check must pass.
    std::string refusal;
    uint64_t max_rows = kMaxBudgetRows;
  };
  const auto put = [this](Txn& t, EndpointIncidenceMemo& m, const Uuid16& edge,
                          const EdgeTuple& tuple) {
    ASSERT_TRUE(put_edge_incidence_rows(t, store(), kShard, edge, tuple, kOwnBoth, &m));
  };
  const auto del = [this](Txn& t, EndpointIncidenceMemo& m, const Uuid16& edge,
                          const EdgeTuple& tuple) {
    ASSERT_TRUE(delete_edge_incidence_rows(t, store(), kShard, edge, tuple, kOwnBoth, &m));
  };
  const EdgeTuple hub{U(1), 3, U(2)};
  const EdgeTuple loop{U(3), 4, U(3)};
  const std::string e_src_row = keys::endpoint_incidence_key(kShard, U(1), 0, kE);
  const auto hub_grows = [&](Txn& t, const Check& check, EndpointIncidenceMemo& m) {
    // Before the put of round k each end has k + 1 rows, E's and those of the k edges put so far,
    // so one check costs k + 2 rows with the summary.
    for (uint8_t k = 0; k < 40; ++k) {
      check(U(1));
      check(U(2));
      put(t, m, U(100 + k), hub);
    }
    check(U(1));
    check(U(2));
  };
  const std::vector<Case> cases = {
      {"a hub gains edges past one page",
       {},
       [&](Txn& t, const Check& check, EndpointIncidenceMemo& m) {
         for (uint16_t k = 0; k < 300; ++k) {
           check(U(1));
           check(U(2));
           // The first byte wraps to 0 at k = 256 while the second goes from 1 to 2, so the 300
           // uuids stay distinct.
           put(t, m, U(static_cast<uint8_t>(k), static_cast<uint8_t>(1 + k / 256)), hub);
         }
         check(U(1));
         check(U(2));
       },
       ""},
      {"puts and deletes on one endpoint, down to none",
       {},
       [&](Txn& t, const Check& check, EndpointIncidenceMemo& m) {
         check(U(1));
         put(t, m, U(100), hub);
         put(t, m, U(101), hub);
         check(U(1));
         del(t, m, U(100), hub);
         // The first check of U(2) in this batch, after three writes have already touched it; the
         // rows of E and U(101) remain.
         check(U(2));
         // The same uuid comes back with its ends swapped, so U(1) now holds it in role 1 beside
         // its role 0 rows.
         put(t, m, U(100), EdgeTuple{U(2), 3, U(1)});
         check(U(1));
         check(U(2));
         del(t, m, kE, kETuple);
         del(t, m, U(101), hub);
         check(U(1));
         del(t, m, U(100), EdgeTuple{U(2), 3, U(1)});
         // Both endpoints are now without rows, so their summaries have to be absent, not zero.
         check(U(1));
         check(U(2));
       },
       ""},
      {"self-loops come and go",
       {},
       [&](Txn& t, const Check& check, EndpointIncidenceMemo& m) {
         check(U(3));
         // A loop adds two rows to U(3), one for each role: the count goes from 2 to 4 here, back
         // to 2 when L is deleted, to 3 with the source end of U(111), and to 1 once U(110) is
         // deleted.
         put(t, m, U(110), loop);
         check(U(3));
         del(t, m, kL, kLTuple);
         check(U(3));
         put(t, m, U(111), EdgeTuple{U(3), 4, U(1)});
         del(t, m, U(110), loop);
         check(U(3));
         check(U(1));
       },
       ""},
      {"a stored stray row",
       [&](Txn& t) {
         // Put straight into the store, past the writers and so past the memo: damage that the
         // first check has to find for itself.
         ASSERT_TRUE(t.put(inc(), keys::endpoint_incidence_key(kShard, U(1), 0, U(99)), ""));
       },
       hub_grows, "endpoint incidence summary mismatch"},
      {"a stored row with a value", [&](Txn& t) { ASSERT_TRUE(t.put(inc(), e_src_row, "x")); },
       hub_grows, "endpoint incidence value is not empty"},
      {"a stored summary gone",
       [&](Txn& t) {
         ASSERT_TRUE(t.del(inc(), keys::endpoint_incidence_summary_key(kShard, U(1))));
       },
       hub_grows, "endpoint incidence summary is missing"},
      {"a stored summary left at its last row",
       [&](Txn& t) { ASSERT_TRUE(t.del(inc(), e_src_row)); },
       [&](Txn&, const Check& check, EndpointIncidenceMemo&) { check(U(1)); },
       "zero endpoint incidence summary must be absent"},
      {"an edge put twice without a delete",
       {},
       [&](Txn& t, const Check& check, EndpointIncidenceMemo& m) {
         check(U(1));
         check(U(2));
         put(t, m, U(100), hub);
         // The row has the same key and stays single, while the summary takes the edge in again.
         // Rows and summary disagree from here on, and the kept fold must not hide that.
         put(t, m, U(100), hub);
         check(U(1));
         check(U(2));
       },
       "endpoint incidence summary mismatch"},
      {"the row budget runs out on a repeated check", {}, hub_grows, "row-count", 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto txn = store().begin();
    if (c.stored_damage) c.stored_damage(txn);
    // One memo per transaction, since what it holds is true only of the rows as that transaction
    // sees them.
    EndpointIncidenceMemo memo;
    AuthorizationBudget kept;
    AuthorizationBudget scanned;
    // With a limit of 200, rounds k = 0 to 11 of the growing hub cost 180 rows. In the next round
    // the check of U(1) takes 14 more and reaches 194, and that of U(2) passes the limit at its
    // seventh row.
    kept.max_rows = scanned.max_rows = c.max_rows;
    // Only this budget carries the memo; the other keeps the null default and so stands for
    // scanning every time.
    kept.endpoints = &memo;
    bool refused = false;
    const auto verdict = [](const GraphStatus& s) {
      return s ? std::string("ok") : s.error().display();
    };
    const Check check = [&](const Uuid16& endpoint) {
      const std::string with_folds =
          verdict(validate_endpoint_incidence_summary(txn, store(), kShard, endpoint, kept));
      const std::string by_scan =
          verdict(validate_endpoint_incidence_summary(txn, store(), kShard, endpoint, scanned));
      EXPECT_EQ(with_folds, by_scan);
      EXPECT_EQ(kept.rows_read, scanned.rows_read);
      EXPECT_EQ(kept.bytes_read, scanned.bytes_read);
      // Only the first refusal is held against the expected text; later ones just have to agree
      // between the two budgets.
      if (by_scan != "ok" && !refused) {
        refused = true;
        EXPECT_NE(by_scan.find(c.refusal), std::string::npos) << by_scan;
      }
    };
    c.steps(txn, check, memo);
    EXPECT_EQ(refused, !c.refusal.empty());
  }
}

// A bulk charge ends with the counters and the failure of charging its rows one by one.
TEST(AuthorizationBudgetRows, BulkChargeMatchesOneByOne) {
  struct Case {
    uint64_t max_rows, max_bytes, rows_read, bytes_read, rows, key_len, value_len;
  };
  // The rows sit on both sides of each limit: 60 + 41 = 101 rows against 100, and 10 * 38 = 380
  // bytes, which just fit, against 11 * 38 = 418. Others start with a counter already above its
  // limit, charge no rows at all, or charge rows of length zero, where a division by the row's
  // size must be avoided.
  const Case cases[] = {
      {100, 1 << 20, 0, 0, 100, 38, 0}, {100, 1 << 20, 0, 0, 101, 38, 0},
      {100, 1 << 20, 60, 0, 41, 38, 0}, {100, 1 << 20, 101, 0, 1, 38, 0},
      {1000, 380, 0, 0, 10, 38, 0},     {1000, 380, 0, 0, 11, 38, 0},
      {1000, 380, 0, 381, 1, 38, 0},    {1000, 1 << 20, 0, 0, 0, 38, 0},
      {1000, 1 << 20, 5, 7, 20, 0, 0},  {1000, 1 << 20, 0, 0, 3, 21, 72},
  };
  for (const Case& c : cases) {
    AuthorizationBudget bulk{c.max_rows, c.max_bytes, c.rows_read, c.bytes_read};
    AuthorizationBudget single = bulk;
    const auto b = bulk.charge_rows(c.rows, c.key_len, c.value_len);
    GraphStatus s;
    // Stops at the first failure, as the bulk charge does, so the failing row is counted in both:
    // 101 rows against a limit of 100 leave rows_read at 101.
    for (uint64_t i = 0; i < c.rows && s; ++i) s = single.charge(c.key_len, c.value_len);
    SCOPED_TRACE(::testing::Message() << c.rows << " rows from " << c.rows_read);
    EXPECT_EQ(bool(b), bool(s));
    if (!b && !s) {
      EXPECT_EQ(b.error().display(), s.error().display());
    }
    EXPECT_EQ(bulk, single);
  }
}

TEST_F(BoundedReadTest, BudgetedReads) {
  auto txn = store().begin();
  AuthorizationBudget budget;
  // Exactly at the hard cap, so the next row that is found must fail.
  budget.rows_read = 1'000'000'000;
  // Absent keys never count.
  auto absent = get_opt_budgeted(txn, store(), Cf::g_edge, keys::edge_key(kShard, kN), budget);
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
  EXPECT_EQ(budget.rows_read, 1'000'000'000u);
  auto found = get_opt_budgeted(txn, store(), Cf::g_edge, keys::edge_key(kShard, kE), budget);
  ASSERT_FALSE(found);
  EXPECT_EQ(found.error().display(), "graph authorization scan exceeds row-count limit");

  AuthorizationBudget fresh;
  auto value = get_opt_budgeted(txn, store(), Cf::g_edge_incidence,
                                keys::edge_history_key(kShard, kE), fresh);
  ASSERT_TRUE(value && value->has_value());
  EXPECT_EQ(fresh.rows_read, 1u);
  // One row found: 21 key bytes and 36 value bytes, 57 in all.
  EXPECT_EQ(fresh.bytes_read, 21u + 36u);

  // A damaged g_edge row reaches the caller through the stored-record decoder.
  ASSERT_TRUE(txn.put(store().cf(Cf::g_edge), keys::edge_key(kShard, kN),
                      proto::encode_canonical(edge_record(kE, kETuple))));
  // The row under N's key holds E's record, so it decodes but does not belong to the key it was
  // found under.
  auto damaged = edge_record_budgeted(txn, store(), kShard, kN, fresh);
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error().display(), "malformed data: g_edge key/record mismatch");
}

}  // namespace
}  // namespace kelvarin::graph::apply
