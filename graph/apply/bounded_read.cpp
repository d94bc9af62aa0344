/*
 * Reads graph rows through a transaction while charging a budget, and checks that the redundant
 * index rows kept for an edge agree with each other. Point reads go through one budgeted getter
 * and range reads through bounded prefix scans, so both draw on the same counters. An edge with a
 * stored record is checked row family by row family against that record. An edge without one is
 * routed by its lifecycle history, which decides whether leftovers, a tombstone or an active state
 * are to be judged. Endpoint summaries are recomputed from their rows and may be reused within a
 * batch through the memo that the budget points to. The first failure ends a check and is handed
 * up unchanged.
 */
#include "graph/apply/bounded_read.h"

#include <cstring>
#include <utility>

#include "graph/apply/scan.h"
#include "graph/stored_records.h"
#include "storage/keys.h"

namespace kelvarin::graph::apply {

namespace {

namespace keys = storage::keys;
using storage::Cf;

// Returning the bare `std::unexpected` lets one helper serve functions that return a status as
// well as those that return a value, since it converts to either.
std::unexpected<GraphError> malformed(const char* text) {
  return graph_fail(GraphError::malformed(text));
}

// The copy takes `bytes.size()` bytes without looking at the length of `b`, so the caller must
// have checked the width first, as step 1 of `validate_edge_incidence_exact` does.
Uuid16 uuid_of(const std::string& b) {
  Uuid16::Bytes bytes{};
  std::memcpy(bytes.data(), b.data(), bytes.size());
  return Uuid16(bytes);
}

// Whether a key is present, charged when found.
GraphResult<bool> present_budgeted(tulmdb::Txn& txn, const storage::Store& store, Cf family,
                                   std::string_view key, AuthorizationBudget& budget) {
  // The value is read and charged in full although only presence is reported. A row with an empty
  // value counts as present, because the test is on the optional and not on the string.
  auto v = get_opt_budgeted(txn, store, family, key, budget);
  if (!v) return graph_fail(std::move(v.error()));
  return v->has_value();
}

// Fails with `text` when the prefix holds any row.
GraphStatus require_empty_prefix(tulmdb::Txn& txn, const storage::Store& store,
                                 std::string_view prefix, const char* text,
                                 AuthorizationBudget& budget) {
  // The callback turns the first row it is given into the error, so success means that the scan
  // met no row. The prefix is looked up in `g_edge_incidence` whatever the caller passes.
  return scan_prefix_bounded(
      txn, store.cf(Cf::g_edge_incidence), prefix, budget,
      [&](std::string_view, std::string_view) -> GraphStatus { return malformed(text); });
}

// The two sides of an edge in a fixed order: source (bit 0, role 0), then destination.
struct Side {
  // Mask bit to test against an ownership value; a side whose bit is clear has no rows to check on
  // this shard.
  uint8_t bit;
  // Goes into the endpoint incidence key and picks which end of the tuple is the endpoint.
  uint8_t role;
};
constexpr Side kSides[] = {{kOwnSource, kRoleSource}, {kOwnDestination, kRoleDestination}};

// The seen roles must be exactly the local sides.
bool roles_match(const bool seen[2], uint8_t ownership) {
  // The comparison is strict in both directions: a row for a side that is not local fails just as
  // a missing one does. With ownership holding the source bit alone, {true, false} passes while
  // {true, true} and {false, false} fail. Slot 0 must stand for the source, so the arrays are
  // indexed by role.
  return seen[0] == ((ownership & kOwnSource) != 0) &&
         seen[1] == ((ownership & kOwnDestination) != 0);
}

// The endpoint incidence row of (endpoint, role, edge) against the expectation: a non-empty
// value, an absent row while present, or a row while not present, fail.
GraphStatus check_history_incidence_row(tulmdb::Txn& txn, const storage::Store& store,
                                        uint32_t shard, const Uuid16& endpoint, uint8_t role,
                                        const Uuid16& edge, bool present,
                                        AuthorizationBudget& budget) {
  // The value is tested before presence is weighed against `present`, so a row carrying data is
  // reported as such even where the row should not exist at all.
  auto v = get_opt_budgeted(txn, store, Cf::g_edge_incidence,
                            keys::endpoint_incidence_key(shard, endpoint, role, edge), budget);
  if (!v) return graph_fail(std::move(v.error()));
  if (v->has_value() && !(*v)->empty()) return malformed("endpoint incidence value is not empty");
  if (!v->has_value() && present) {
    return malformed("active edge history is missing endpoint incidence");
  }
  if (v->has_value() && !present) return malformed("tombstoned edge retains endpoint incidence");
  return {};
}

}  // namespace

// `NotFound` is the one store error turned into an ordinary result; any other is wrapped and
// returned, so callers can take an empty optional to mean that the key is absent and not that the
// read failed.
GraphResult<std::optional<std::string>> get_opt_budgeted(tulmdb::Txn& txn,
                                                         const storage::Store& store,
                                                         storage::Cf family, std::string_view key,
                                                         AuthorizationBudget& budget) {
  auto v = txn.get(store.cf(family), key);
  if (!v) {
    if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return std::nullopt;
    return graph_fail(GraphError::tulm(std::move(v.error())));
  }
  // The size of the value is known only after the read, so the charge comes second. When the
  // budget refuses it, the value is dropped and the caller gets the budget's error.
  if (auto c = budget.charge(key.size(), v->size()); !c) return graph_fail(std::move(c.error()));
  return std::optional<std::string>(std::move(*v));
}

GraphResult<std::optional<v1::EdgeRecord>> edge_record_budgeted(tulmdb::Txn& txn,
                                                                const storage::Store& store,
                                                                uint32_t shard, const Uuid16& edge,
                                                                AuthorizationBudget& budget) {
  // The key is kept in a local because it is used twice: for the read, and again by the decoder,
  // which receives it with the value and the shard.
  const keys::KeyBuf key = keys::edge_key_buf(shard, edge);
  auto v = get_opt_budgeted(txn, store, Cf::g_edge, key, budget);
  if (!v) return graph_fail(std::move(v.error()));
  if (!v->has_value()) return std::nullopt;
  auto record = decode_stored_edge_at(key, **v, shard);
  if (!record) return graph_fail(std::move(record.error()));
  return std::optional<v1::EdgeRecord>(std::move(*record));
}

// The state is passed on without judgement: active and tombstoned histories both come back as a
// value, and the caller must branch on `state`. The stored side mask becomes `ownership`.
GraphResult<std::optional<EdgeHistory>> edge_history_budgeted(tulmdb::Txn& txn,
                                                              const storage::Store& store,
                                                              uint32_t shard, const Uuid16& edge,
                                                              AuthorizationBudget& budget) {
  auto v = get_opt_budgeted(txn, store, Cf::g_edge_incidence, keys::edge_history_key(shard, edge),
                            budget);
  if (!v) return graph_fail(std::move(v.error()));
  if (!v->has_value()) return std::nullopt;
  auto h = keys::parse_edge_history_value(**v);
  if (!h) return malformed("edge history value");
  return std::optional<EdgeHistory>(
      EdgeHistory{h->state, h->side_mask, EdgeTuple{h->source, h->etype, h->destination}});
}

GraphStatus require_empty_point(tulmdb::Txn& txn, const storage::Store& store, storage::Cf family,
                                std::string_view key, std::string_view missing_text,
                                AuthorizationBudget& budget) {
  auto v = get_opt_budgeted(txn, store, family, key, budget);
  if (!v) return graph_fail(std::move(v.error()));
  // Absence must be ruled out before the value is dereferenced on the next line. It is reported in
  // the caller's words, because only the caller knows which index the key belongs to.
  if (!v->has_value()) return graph_fail(GraphError::malformed(std::string(missing_text)));
  if (!(*v)->empty()) return malformed("derived index value is not empty");
  return {};
}

GraphResult<uint8_t> validate_edge_incidence_exact(tulmdb::Txn& txn, const storage::Store& store,
                                                   uint32_t shard, const v1::EdgeRecord& record,
                                                   AuthorizationBudget& budget) {
  // 1. Identifier widths.
  for (const std::string* u : {&record.edge_uuid(), &record.src(), &record.dst()}) {
    // This has to come before the `uuid_of` call below, which copies 16 bytes unchecked.
    if (u->size() != Uuid16::kSize) return malformed("stored uuid is not 16 bytes");
  }
  // The record's field can hold more than 16 bits, so the range is checked before the tuple is
  // built from it: 0xFFFF passes and 0x10000 fails.
  if (record.etype() > 0xFFFF) return malformed("stored label/etype id exceeds u16");
  const Uuid16 edge = uuid_of(record.edge_uuid());
  const EdgeTuple tuple = edge_tuple_of(record);

  // 2-4. The manifest: present, parsable, carrying the record's tuple and ownership.
  auto manifest = get_opt_budgeted(txn, store, Cf::g_edge_incidence,
                                   keys::edge_incidence_key(shard, edge), budget);
  if (!manifest) return graph_fail(std::move(manifest.error()));
  // A missing manifest gets its own error kind, and gets it before the history is read. An edge
  // that lacks both manifest and history is therefore reported as needing a backfill, not as
  // malformed.
  if (!manifest->has_value()) {
    return graph_fail(GraphError::upgrade_required(
        "edge incidence index is missing; deterministic backfill required"));
  }
  auto parsed = keys::parse_edge_incidence_value(**manifest);
  if (!parsed) return malformed("edge incidence value");
  if (EdgeTuple{parsed->source, parsed->etype, parsed->destination} != tuple) {
    return malformed("edge/incidence tuple mismatch");
  }
  // From here on the manifest's mask decides which sides are checked, so it is first held against
  // the record. A destination counts as remote only when `dst_shard` is set and differs from
  // `shard`. On shard 3, a record with `dst_shard` 5 needs a mask of exactly `kOwnSource`; with
  // `dst_shard` 3 or unset, that same mask is refused.
  const uint8_t ownership = parsed->side_mask;
  const bool remote_destination = record.has_dst_shard() && record.dst_shard() != shard;
  if ((ownership == kOwnSource) != remote_destination) {
    return malformed("edge/incidence local ownership mismatch");
  }

  // 5. The lifecycle history agrees with the manifest.
  auto history = edge_history_budgeted(txn, store, shard, edge, budget);
  if (!history) return graph_fail(std::move(history.error()));
  if (!history->has_value()) return malformed("active edge is missing lifecycle history");
  // A stored record goes only with an active history. A tombstone beside it fails here, as does a
  // history whose mask or tuple differs from the manifest's.
  if ((*history)->state != kHistoryActive || (*history)->ownership != ownership ||
      (*history)->tuple != tuple) {
    return malformed("active edge lifecycle history mismatch");
  }

  // 6-7. Each local side's endpoint incidence row and summary.
  for (const Side side : kSides) {
    if ((ownership & side.bit) == 0) continue;
    const Uuid16& endpoint = side.role == kRoleSource ? tuple.source : tuple.destination;
    if (auto r = require_empty_point(txn, store, Cf::g_edge_incidence,
                                     keys::endpoint_incidence_key(shard, endpoint, side.role, edge),
                                     "edge is missing endpoint incidence", budget);
        !r) {
      return graph_fail(std::move(r.error()));
    }
    // The summary only has to exist and decode here. Whether it matches the endpoint's rows is not
    // decided; that takes the scan in `validate_endpoint_incidence_summary`.
    auto summary = get_opt_budgeted(txn, store, Cf::g_edge_incidence,
                                    keys::endpoint_incidence_summary_key(shard, endpoint), budget);
    if (!summary) return graph_fail(std::move(summary.error()));
    if (!summary->has_value()) return malformed("endpoint incidence summary is missing");
    if (auto s = decode_endpoint_summary(**summary); !s) return graph_fail(std::move(s.error()));
  }

  // 8. Derived incidence: exactly one exact row per local side.
  bool derived_seen[2] = {false, false};
  // Each row must be exact on its own, and the flags then tell which sides were met. Since a key
  // occurs once in the store and the key is fixed by direction and tuple, one flag per direction
  // is enough to prove one row per side.
  auto derived = scan_prefix_bounded(
      txn, store.cf(Cf::g_edge_incidence), keys::derived_incidence_prefix(shard, edge), budget,
      [&](std::string_view key, std::string_view value) -> GraphStatus {
        if (!value.empty()) return malformed("derived incidence value is not empty");
        auto k = keys::parse_derived_incidence_key(key);
        if (!k) return malformed("derived incidence key");
        if (k->shard != shard || k->edge != edge ||
            EdgeTuple{k->source, k->etype, k->destination} != tuple) {
          return malformed("edge/derived incidence tuple mismatch");
        }
        // Matching parsed fields are not enough. The key is rebuilt from the record's tuple and
        // compared byte for byte, so a row that parses to the right values but is not spelled as
        // the key builder spells it is refused.
        if (key != keys::derived_incidence_key(shard, edge, k->direction, tuple.source, tuple.etype,
                                               tuple.destination)) {
          return malformed("unexpected derived incidence row");
        }
        // The direction serves as the index, in the slot order that `roles_match` reads: source
        // first, then destination.
        derived_seen[k->direction] = true;
        return {};
      });
  if (!derived) return graph_fail(std::move(derived.error()));
  if (!roles_match(derived_seen, ownership)) {
    return malformed("edge is missing derived incidence inventory");
  }

  // 9. Edge endpoint witnesses: exactly one exact row per local side.
  bool witness_seen[2] = {false, false};
  // Same scheme as the derived rows, but a witness key names a single endpoint instead of the
  // whole tuple, so the expected uuid has to be picked by the row's direction before it can be
  // compared.
  auto witnesses = scan_prefix_bounded(
      txn, store.cf(Cf::g_edge_incidence), keys::edge_endpoint_incidence_prefix(shard, edge),
      budget, [&](std::string_view key, std::string_view value) -> GraphStatus {
        if (!value.empty()) return malformed("edge endpoint witness value is not empty");
        auto k = keys::parse_edge_endpoint_incidence_key(key);
        if (!k) return malformed("edge endpoint witness key");
        if (k->shard != shard || k->edge != edge) {
          return malformed("edge endpoint witness key mismatch");
        }
        const Uuid16& expected_endpoint =
            k->direction == kRoleSource ? tuple.source : tuple.destination;
        if (k->endpoint != expected_endpoint ||
            key !=
                keys::edge_endpoint_incidence_key(shard, edge, k->direction, expected_endpoint)) {
          return malformed("unexpected edge endpoint witness row");
        }
        witness_seen[k->direction] = true;
        return {};
      });
  if (!witnesses) return graph_fail(std::move(witnesses.error()));
  if (!roles_match(witness_seen, ownership)) {
    return malformed("edge is missing endpoint reverse witness");
  }

  // 10. Adjacency rows of the local sides.
  const keys::OutInKeys adjacency =
      keys::out_in_keys(shard, tuple.source, tuple.etype, tuple.destination, edge);
  // Each adjacency row is demanded only for a side owned here: an edge with a remote destination
  // needs its `g_out` row and its `g_in` row is not looked up.
  if ((ownership & kOwnSource) != 0) {
    if (auto r = require_empty_point(txn, store, Cf::g_out, adjacency.out,
                                     "g_edge is missing its exact g_out row", budget);
        !r) {
      return graph_fail(std::move(r.error()));
    }
  }
  if ((ownership & kOwnDestination) != 0) {
    if (auto r = require_empty_point(txn, store, Cf::g_in, adjacency.in,
                                     "g_edge is missing its exact g_in row", budget);
        !r) {
      return graph_fail(std::move(r.error()));
    }
  }
  // Reached only after every local side has passed, so the caller can use the mask to choose which
  // rows to change without reading the manifest again.
  return ownership;
}

namespace {

// The stored summary of an endpoint against the fold of its rows.
GraphStatus compare_endpoint_summary(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                     const Uuid16& endpoint, const EndpointSummary& folded,
                                     AuthorizationBudget& budget) {
  // The stored summary is read and charged here for both callers' paths, the memo hit and the
  // fresh scan, so the two cost the same.
  auto stored = get_opt_budgeted(txn, store, Cf::g_edge_incidence,
                                 keys::endpoint_incidence_summary_key(shard, endpoint), budget);
  if (!stored) return graph_fail(std::move(stored.error()));
  // An endpoint without rows must have no summary row at all; a stored summary that says zero is
  // refused too. Code that removes an endpoint's last incidence row must therefore remove the
  // summary with it.
  if (folded.count == 0) {
    if (stored->has_value()) return malformed("zero endpoint incidence summary must be absent");
    return {};
  }
  if (!stored->has_value()) return malformed("endpoint incidence summary is missing");
  auto summary = decode_endpoint_summary(**stored);
  if (!summary) return graph_fail(std::move(summary.error()));
  if (*summary != folded) return malformed("endpoint incidence summary mismatch");
  return {};
}

}  // namespace

GraphStatus validate_endpoint_incidence_summary(tulmdb::Txn& txn, const storage::Store& store,
                                                uint32_t shard, const Uuid16& endpoint,
                                                AuthorizationBudget& budget) {
  // The memo is optional. With a null pointer each call scans the rows, and the outcome is the
  // same.
  EndpointIncidenceMemo* memo = budget.endpoints;
  if (const EndpointSummary* known = memo != nullptr ? memo->find(endpoint) : nullptr) {
    // The endpoint's rows are known from an earlier check of this batch: charge what the scan
    // of them would have charged (each row a key and an empty value) and compare the summary.
    // Anything but a pass is settled by the scan below, from the counters as they were.
    const AuthorizationBudget before = budget;
    // The key is built for its length alone, so the endpoint can stand in for the edge uuid and
    // the role can be 0. With three known rows the charge is three rows and three times this
    // length.
    const uint64_t key_len = keys::endpoint_incidence_key(shard, endpoint, 0, endpoint).size();
    // The charge comes before the comparison, and a failure of either is not returned. A
    // remembered summary that no longer fits the stored one is thus not reported as damage until
    // the rows themselves have been folded.
    if (budget.charge_rows(known->count, key_len, 0) &&
        compare_endpoint_summary(txn, store, shard, endpoint, *known, budget)) {
      return {};
    }
    // Both counters go back to their values from before the shortcut; otherwise the scan below
    // would charge the same rows a second time and could exhaust the budget early.
    budget.rows_read = before.rows_read;
    budget.bytes_read = before.bytes_read;
    // `known` came from the entry dropped here and must not be used after this line.
    memo->forget(endpoint);
  }

  EndpointSummary folded;
  // Folds every row under the endpoint, for both roles and all edges, not just the edge being
  // checked. The cost therefore grows with the number of edges on the endpoint, which is what the
  // memo spares later checks.
  auto scan = scan_prefix_bounded(txn, store.cf(Cf::g_edge_incidence),
                                  keys::endpoint_incidence_prefix(shard, endpoint), budget,
                                  [&](std::string_view key, std::string_view value) -> GraphStatus {
                                    if (!value.empty())
                                      return malformed("endpoint incidence value is not empty");
                                    auto k = keys::parse_endpoint_incidence_key(key);
                                    if (!k) return malformed("endpoint incidence key");
                                    if (k->shard != shard || k->endpoint != endpoint) {
                                      return malformed("endpoint incidence key mismatch");
                                    }
                                    return add_to_endpoint_summary(folded, k->direction, k->edge);
                                  });
  if (!scan) return graph_fail(std::move(scan.error()));
  // The fold is remembered only after it has matched the stored summary, so an endpoint that
  // failed leaves no entry behind. A count of zero is remembered as well; a later hit then charges
  // no rows and still requires the summary to be absent.
  if (auto c = compare_endpoint_summary(txn, store, shard, endpoint, folded, budget); !c) return c;
  if (memo != nullptr) memo->remember(endpoint, folded);
  return {};
}

// The sides come from the history's own mask and tuple, not from a record, so this works for edges
// whose record is gone. On each side the summary is proved before the single row is looked up.
GraphStatus validate_history_endpoints(tulmdb::Txn& txn, const storage::Store& store,
                                       uint32_t shard, const Uuid16& edge,
                                       const EdgeHistory& history, bool present,
                                       AuthorizationBudget& budget) {
  const EdgeTuple& t = history.tuple;
  const bool source_local = (history.ownership & kOwnSource) != 0;
  if (source_local) {
    if (auto v = validate_endpoint_incidence_summary(txn, store, shard, t.source, budget); !v) {
      return v;
    }
    if (auto c = check_history_incidence_row(txn, store, shard, t.source, kRoleSource, edge,
                                             present, budget);
        !c) {
      return c;
    }
  }
  if ((history.ownership & kOwnDestination) != 0) {
    // For a self-loop A to A owned on both sides, A's summary was proved just above and is not
    // scanned again. The row lookup below still runs, because the source and destination roles
    // have separate rows under A.
    if (!(source_local && t.destination == t.source)) {
      if (auto v = validate_endpoint_incidence_summary(txn, store, shard, t.destination, budget);
          !v) {
        return v;
      }
    }
    if (auto c = check_history_incidence_row(txn, store, shard, t.destination, kRoleDestination,
                                             edge, present, budget);
        !c) {
      return c;
    }
  }
  return {};
}

GraphStatus validate_tombstoned_history_clean(tulmdb::Txn& txn, const storage::Store& store,
                                              uint32_t shard, const Uuid16& edge,
                                              const EdgeHistory& history,
                                              AuthorizationBudget& budget) {
  // `history.state` is not looked at here; the caller must already know that the edge is
  // tombstoned. Passing false makes a surviving endpoint row an error, while the endpoints'
  // summaries must still match whatever other edges they carry.
  if (auto v = validate_history_endpoints(txn, store, shard, edge, history, false, budget); !v) {
    return v;
  }
  auto manifest = present_budgeted(txn, store, Cf::g_edge_incidence,
                                   keys::edge_incidence_key(shard, edge), budget);
  if (!manifest) return graph_fail(std::move(manifest.error()));
  if (*manifest) return malformed("tombstoned edge retains incidence manifest");
  // These rows are keyed by edge uuid first, so scanning by prefix finds leftovers under any
  // tuple, not only the one in the history.
  for (const std::string& prefix : {keys::derived_incidence_prefix(shard, edge),
                                    keys::edge_endpoint_incidence_prefix(shard, edge)}) {
    if (auto r = require_empty_prefix(txn, store, prefix,
                                      "tombstoned edge retains incidence authority", budget);
        !r) {
      return r;
    }
  }
  return {};
}

// Takes the endpoints from what the caller expects the edge to be, since there is no record to
// ask. With ownership 0 both endpoint blocks are skipped, leaving the manifest and the two prefix
// scans, which need nothing but the uuid.
GraphStatus reject_edge_authority_without_record(tulmdb::Txn& txn, const storage::Store& store,
                                                 uint32_t shard, const Uuid16& edge,
                                                 const ExpectedIncidence& expected,
                                                 AuthorizationBudget& budget) {
  const EdgeTuple& t = expected.tuple;
  const bool source_local = (expected.ownership & kOwnSource) != 0;
  // Mere presence is the failure here, so the row's value is not examined.
  const auto no_incidence_row = [&](const Uuid16& endpoint, uint8_t role) -> GraphStatus {
    auto row = present_budgeted(txn, store, Cf::g_edge_incidence,
                                keys::endpoint_incidence_key(shard, endpoint, role, edge), budget);
    if (!row) return graph_fail(std::move(row.error()));
    if (*row) return malformed("endpoint incidence authority has no edge record");
    return {};
  };
  if (source_local) {
    if (auto v = validate_endpoint_incidence_summary(txn, store, shard, t.source, budget); !v) {
      return v;
    }
    if (auto r = no_incidence_row(t.source, kRoleSource); !r) return r;
  }
  if ((expected.ownership & kOwnDestination) != 0) {
    // As in `validate_history_endpoints`, a self-loop's summary is proved once, but the row of
    // each role is looked up.
    if (!(source_local && t.destination == t.source)) {
      if (auto v = validate_endpoint_incidence_summary(txn, store, shard, t.destination, budget);
          !v) {
        return v;
      }
    }
    if (auto r = no_incidence_row(t.destination, kRoleDestination); !r) return r;
  }
  // Checked after the endpoints, so when several leftovers exist the error names the endpoint's
  // row first.
  auto manifest = present_budgeted(txn, store, Cf::g_edge_incidence,
                                   keys::edge_incidence_key(shard, edge), budget);
  if (!manifest) return graph_fail(std::move(manifest.error()));
  if (*manifest) return malformed("edge incidence manifest has no edge record");
  for (const std::string& prefix : {keys::derived_incidence_prefix(shard, edge),
                                    keys::edge_endpoint_incidence_prefix(shard, edge)}) {
    if (auto r = require_empty_prefix(txn, store, prefix,
                                      "edge incidence authority has no edge record", budget);
        !r) {
      return r;
    }
  }
  return {};
}

namespace {

// The shared path of the put and delete checks of an edge uuid without a record. `expected`
// none: the delete's rules (an absent history is checked with ownership 0, a tombstoned one only
// for cleanliness).
GraphStatus validate_missing_edge(tulmdb::Txn& txn, const storage::Store& store, uint32_t shard,
                                  const Uuid16& edge, const ExpectedIncidence* expected,
                                  AuthorizationBudget& budget) {
  auto history = edge_history_budgeted(txn, store, shard, edge, budget);
  if (!history) return graph_fail(std::move(history.error()));
  // Stands in for `expected` on a delete, where no tuple is known.
  const ExpectedIncidence nothing{};
  if (!history->has_value()) {
    return reject_edge_authority_without_record(txn, store, shard, edge,
                                                expected ? *expected : nothing, budget);
  }
  const EdgeHistory& h = **history;
  // This branch cannot succeed. The endpoints are checked first so that damage there is reported
  // in preference to the general message that the record is missing.
  if (h.state == kHistoryActive) {
    if (auto v = validate_history_endpoints(txn, store, shard, edge, h, true, budget); !v) {
      return v;
    }
    return malformed("active edge history has no edge record");
  }
  if (auto v = validate_tombstoned_history_clean(txn, store, shard, edge, h, budget); !v) {
    return v;
  }
  // A delete is done once the tombstone proves clean, so deleting an edge that is already deleted
  // passes.
  if (expected == nullptr) return {};
  // A put may name other endpoints than the tombstone does. If the edge once ran A to B and is put
  // as C to D, the history check above covered A and B, and this one covers C and D.
  return reject_edge_authority_without_record(txn, store, shard, edge, *expected, budget);
}

}  // namespace

// Nothing on this path reads `g_edge`, so the caller must already have found the record absent.
// The non-null pointer is what selects the put rules.
GraphStatus validate_missing_edge_for_put(tulmdb::Txn& txn, const storage::Store& store,
                                          uint32_t shard, const Uuid16& edge,
                                          const ExpectedIncidence& expected,
                                          AuthorizationBudget& budget) {
  return validate_missing_edge(txn, store, shard, edge, &expected, budget);
}

// The null pointer selects the delete rules; as with the put, the caller has to establish that the
// record is absent.
GraphStatus validate_missing_edge_for_delete(tulmdb::Txn& txn, const storage::Store& store,
                                             uint32_t shard, const Uuid16& edge,
                                             AuthorizationBudget& budget) {
  return validate_missing_edge(txn, store, shard, edge, nullptr, budget);
}

}  // namespace kelvarin::graph::apply
