// Cypher reads racing write scripts on self-contained engines (a real store and its embedded raft
// group in a temporary directory, real threads): every read must see whole scripts, never half of
// one, and every write acknowledged before it started; answers kept for one snapshot of one store
// must never serve another; engines opened and closed beside readers of other engines must leave
// those readers' answers whole; batches committed under the gate's other holds must be seen whole
// too; and vector searches must find a vector however the index is folded and rebuilt beside them.
//
// The runs are seeded and bounded by script counts, never by time. KELVARIN_CONCURRENT_ROUNDS
// multiplies the scripts each writer runs, for longer runs by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/temp_dir.h"
#include "common/testutil/scoped_env.h"
#include "exec/engine.h"
#include "exec/testutil/engine_dir.h"
#include "exec/testutil/write_fixture.h"
#include "graph/apply/applier.h"
#include "graph/read.h"
#include "kelvarin/v1/effects.pb.h"

namespace kelvarin::exec {
namespace {

using testing::open_quietly;
using testing::text_of;
using testing::US;

int rounds() {
  const char* v = std::getenv("KELVARIN_CONCURRENT_ROUNDS");
  const int n = v != nullptr ? std::atoi(v) : 1;
  return n > 0 ? n : 1;
}

// The uuid text of element `i` of a family of elements (`family` keeps families apart).
types::Uuid16 uuid_of(uint8_t family, int i) {
  return testing::U(static_cast<uint8_t>(i & 0xFF), static_cast<uint8_t>(family + (i >> 8)));
}
std::string id(uint8_t family, int i) { return uuid_to_string(uuid_of(family, i)); }

// The uuid text of writer `writer`'s note of step `n`.
std::string note_id(int writer, int n) {
  types::Uuid16::Bytes b{};
  b[0] = 0xA0;
  b[1] = static_cast<uint8_t>(writer);
  b[2] = static_cast<uint8_t>(n >> 16);
  b[3] = static_cast<uint8_t>(n >> 8);
  b[4] = static_cast<uint8_t>(n);
  return testing::uuid_text(types::Uuid16(b));
}

// The one word of that note: consonants only, so that no stemming folds two of them together.
std::string note_word(int writer, int n) {
  static constexpr std::string_view kLetters = "bcdfghjklmnpqrtvwxz";
  std::string w = "kq";
  for (uint64_t v = static_cast<uint64_t>(writer) << 32 | static_cast<uint32_t>(n); v != 0;
       v /= kLetters.size()) {
    w += kLetters[v % kLetters.size()];
  }
  return w;
}

// A row's columns as integers (a null as `kNull`), in column order.
constexpr int64_t kNull = INT64_MIN;
std::vector<int64_t> ints(const Row& row) {
  std::vector<int64_t> out;
  for (const auto& [name, v] : row.bindings()) {
    out.push_back(v.is_null() ? kNull : v.if_int() != nullptr ? *v.if_int() : kNull + 1);
  }
  return out;
}

std::string rows_text(const ExecOutcome& o) {
  std::string out;
  for (const auto& r : o.rows) out += "[" + text_of(r) + "]";
  return out;
}

// Failures seen on the threads, reported once they are joined: the first few in full.
class Failures {
 public:
  void add(std::string what) {
    std::lock_guard lock(mu_);
    if (seen_++ < kKept) kept_.push_back(std::move(what));
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void report() const {
    std::lock_guard lock(mu_);
    for (const auto& k : kept_) ADD_FAILURE() << k;
    if (seen_ > kept_.size()) ADD_FAILURE() << seen_ - kept_.size() << " more failures";
  }

 private:
  static constexpr size_t kKept = 12;
  mutable std::mutex mu_;
  size_t seen_ = 0;
  std::vector<std::string> kept_;
};

// A read level: the first three read everything acknowledged before they start; the last may
// lag behind by its budget.
struct Level {
  ReadConsistency consistency = ReadConsistency::Leader;
  uint32_t stale_lag_ms = 0;
};
constexpr Level kLevels[] = {{ReadConsistency::Leader, 0},
                             {ReadConsistency::Linearizable, 0},
                             {ReadConsistency::Stale, 0},
                             {ReadConsistency::Stale, 5000}};
constexpr size_t kCurrentLevels = 3;

// Runs a script; a failure is recorded and gives nothing. A write the gate turned away after its
// wait (which applied nothing) is sent again.
std::optional<ExecOutcome> run(Engine& e, Failures& failures, std::string_view script,
                               const types::ValueMap& params, Level level = {}) {
  auto r = e.execute_consistent(script, params, "", level.consistency, level.stale_lag_ms);
  while (!r && r.error().kind() == EngineError::Kind::WriteGateBusy) {
    r = e.execute_consistent(script, params, "", level.consistency, level.stale_lag_ms);
  }
  if (!r) {
    failures.add(std::string(script) + ": " + r.error().display());
    return std::nullopt;
  }
  return std::move(*r);
}

types::ValueMap params(std::initializer_list<std::pair<const char*, types::Value>> entries) {
  types::ValueMap m;
  for (const auto& [k, v] : entries) m[k] = v;
  return m;
}
types::Value S(std::string s) { return types::Value(std::move(s)); }
types::Value I(int64_t v) { return types::Value(v); }

// ---- one store: a bank, pairs, rings and tokens under writers and readers ----
//
// The bank: `kAccounts` accounts (Episodic, group 'acct') hanging off one hub (a Community) that
// the bank node leads to, each starting at 100; writers move amounts between two of them, in one
// statement or in two statements of one script. Pairs: two Review nodes and the edge between
// them, created and deleted together. Rings: three nodes of kind 'ring' in a cycle of
// NEXT_EPISODE edges, created and deleted together, and created again under the same uuids.
// Tokens (group 'tok'): deleted and created again under their uuid with the other of two labels
// that both have a range index on the group. Counters: one per writer, set to the writer's step
// after each of its scripts and published once acknowledged.
//
// Only built-in labels and relationship types: a script that names a new one also interns it,
// and that write encodes the schema map through protobuf reflection, which the thread sanitizer
// build cannot run; these scripts run there too.
constexpr int kAccounts = 300;
constexpr int kTokens = 16;
constexpr uint8_t kAccountIds = 0x10;
constexpr uint8_t kPairIds = 0x20;
constexpr uint8_t kRingIds = 0x40;
constexpr uint8_t kTokenIds = 0x60;
constexpr int kDocs = 8;
constexpr uint8_t kDocIds = 0x68;
constexpr uint8_t kCounterIds = 0x70;
constexpr uint8_t kEdgeIds = 0x80;
constexpr uint8_t kMemberEdgeIds = 0xB0;
constexpr uint8_t kBackgroundIds = 0xC0;
const std::string kHub = US(1, 1);
const std::string kBankNode = US(2, 1);

// The bank with every account at `start`, and a counter for each of `writers`.
void build_bank(Engine& e, Failures& f, int writers, int64_t start = 100) {
  run(e, f, "CREATE ({uuid: $b})-[:HAS_EPISODE {uuid: $r}]->(:Community {uuid: $h})",
      params({{"b", S(kBankNode)}, {"r", S(US(3, 1))}, {"h", S(kHub)}}));
  // The accounts in one script: more of them than a check of a node's adjacency takes in one
  // round of reads, and than the expansions look up together.
  types::ValueList accounts;
  for (int i = 0; i < kAccounts; ++i) {
    types::ValueMap a;
    a["u"] = S(id(kAccountIds, i));
    a["r"] = S(id(kMemberEdgeIds, i));
    a["name"] = S(fmt::format("a{:03}", i));
    accounts.emplace_back(std::move(a));
  }
  types::ValueMap p = params({{"h", S(kHub)}, {"v", I(start)}});
  p["accounts"] = types::Value(std::move(accounts));
  run(e, f,
      "MATCH (h {uuid: $h}) UNWIND $accounts AS a CREATE (h)-[:HAS_MEMBER {uuid: a.r}]->"
      "(:Episodic {uuid: a.u, v: $v, group_id: 'acct', name: a.name})",
      p);
  for (int i = 0; i < kTokens; ++i) {
    run(e, f, "CREATE (:Entity {uuid: $t, group_id: 'tok', name: $name})",
        params({{"t", S(id(kTokenIds, i))}, {"name", S(fmt::format("t{:02}", i))}}));
  }
  for (int i = 0; i < kDocs; ++i) {
    run(e, f, "CREATE (:Entity {uuid: $d, group_id: 'txt', name: 'doc', summary: $s})",
        params({{"d", S(id(kDocIds, i))}, {"s", S(i == 0 ? "zebra" : "plain")}}));
  }
  for (int w = 0; w < writers; ++w) {
    run(e, f, "MATCH (h {uuid: $h}) CREATE (h)-[:MENTIONS {uuid: $r}]->({uuid: $c, n: 0, w: $w})",
        params({{"h", S(kHub)},
                {"c", S(id(kCounterIds, w))},
                {"r", S(id(kEdgeIds, 100 + w))},
                {"w", I(w)}}));
  }
}

// The vector writer `writer` gives its counter at step `n`: a direction in a plane of its own
// (dimensions 2w and 2w + 1), turned one radian further at each step, so that no earlier step's
// direction comes within 0.9998 of it.
constexpr int kVectorWriters = 4;
types::Value counter_vector(int writer, int n) {
  types::ValueList v(2 * kVectorWriters, types::Value(0.0));
  v[2 * writer] = types::Value(std::cos(static_cast<double>(n)));
  v[2 * writer + 1] = types::Value(std::sin(static_cast<double>(n)));
  return types::Value(std::move(v));
}

// The counter nearest a direction, by the exhaustive scan or the vector index.
constexpr const char* kNearestCounter =
    "MATCH (n) WITH n, vector.similarity.cosine(n.name_embedding, $q) AS score "
    "WHERE score > -2.0 RETURN n.w AS w, score ORDER BY score DESC LIMIT 1";

constexpr const char* kNoteSearch =
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', $w, {limit: 10}) YIELD node "
    "RETURN count(node) AS n";

// One writer's scripts: each keeps every invariant the readers check, as a whole.
class Writer {
 public:
  Writer(Engine& e, Failures& f, int me, uint32_t seed) : e_(e), f_(f), me_(me), rng_(seed) {}

  void step(int n) {
    switch (rng_() % 7) {
      case 0:
      case 1:
        transfer();
        break;
      case 2:
        pair();
        break;
      case 3:
        ring();
        break;
      case 4:
        token();
        break;
      case 5:
        transfer_in_two_statements();
        break;
      case 6:
        move_zebra();
        break;
    }
    tick(n);
  }

  // The counter's step once its script was acknowledged; readers that start later must see it.
  std::atomic<int64_t> published{0};

 private:
  std::pair<std::string, std::string> two_accounts() {
    const int a = static_cast<int>(rng_() % kAccounts);
    const int b = (a + 1 + static_cast<int>(rng_() % (kAccounts - 1))) % kAccounts;
    return {id(kAccountIds, a), id(kAccountIds, b)};
  }

  void transfer() {
    auto [a, b] = two_accounts();
    run(e_, f_, "MATCH (a {uuid: $a}), (b {uuid: $b}) SET a.v = a.v - $d, b.v = b.v + $d",
        params({{"a", S(a)}, {"b", S(b)}, {"d", I(1 + rng_() % 7)}}));
  }

  void transfer_in_two_statements() {
    auto [a, b] = two_accounts();
    run(e_, f_, "MATCH (a {uuid: $a}) SET a.v = a.v - $d; MATCH (b {uuid: $b}) SET b.v = b.v + $d",
        params({{"a", S(a)}, {"b", S(b)}, {"d", I(1 + rng_() % 7)}}));
  }

  // Each writer owns its pairs and rings: slots 8 * me .. 8 * me + 7.
  int slot() { return 8 * me_ + static_cast<int>(rng_() % 8); }

  void pair() {
    const int k = slot();
    const auto x = id(kPairIds, 2 * k), y = id(kPairIds, 2 * k + 1);
    if (!pairs_[k % 8]) {
      run(e_, f_,
          "CREATE (x:Review {uuid: $x, k: $k})-[:RELATES_TO {uuid: $r}]->(y:Review {uuid: $y, k: "
          "$k})",
          params({{"x", S(x)}, {"y", S(y)}, {"k", I(k)}, {"r", S(id(kEdgeIds, 200 + k))}}));
    } else {
      run(e_, f_, "MATCH (x {uuid: $x}), (y {uuid: $y}) DETACH DELETE x, y",
          params({{"x", S(x)}, {"y", S(y)}}));
    }
    pairs_[k % 8] = !pairs_[k % 8];
  }

  void ring() {
    const int k = slot();
    types::ValueMap p = params({{"a", S(id(kRingIds, 3 * k))},
                                {"b", S(id(kRingIds, 3 * k + 1))},
                                {"c", S(id(kRingIds, 3 * k + 2))},
                                {"k", I(k)}});
    if (!rings_[k % 8]) {
      // The same uuids each time the ring comes back, edges included.
      p["r1"] = S(id(kEdgeIds, 300 + 3 * k));
      p["r2"] = S(id(kEdgeIds, 301 + 3 * k));
      p["r3"] = S(id(kEdgeIds, 302 + 3 * k));
      run(e_, f_,
          "CREATE (a {uuid: $a, kind: 'ring'})-[:NEXT_EPISODE {uuid: $r1}]->"
          "(b {uuid: $b, kind: 'ring'})-[:NEXT_EPISODE {uuid: $r2}]->"
          "(c {uuid: $c, kind: 'ring'})-[:NEXT_EPISODE {uuid: $r3}]->(a)",
          p);
    } else {
      run(e_, f_, "MATCH (a {uuid: $a}), (b {uuid: $b}), (c {uuid: $c}) DETACH DELETE a, b, c", p);
    }
    rings_[k % 8] = !rings_[k % 8];
  }

  // Tokens trade one label that has a range index on their group for another that has one too:
  // deleted and created again under the same uuid, in one script.
  void token() {
    const int i = static_cast<int>(rng_() % kTokens);
    run(e_, f_,
        "MATCH (t {uuid: $t}) DETACH DELETE t; "
        "CREATE (:" +
            std::string(rng_() % 2 == 0 ? "Entity" : "Saga") +
            " {uuid: $t, group_id: 'tok', name: $name})",
        params({{"t", S(id(kTokenIds, i))}, {"name", S(fmt::format("t{:02}", i))}}));
  }

  // The one document whose summary holds 'zebra' hands it to another (or keeps it), which may
  // move to the other group.
  void move_zebra() {
    run(e_, f_,
        "MATCH (a:Entity) WHERE a.group_id IN ['txt', 'txt2'] AND a.summary = 'zebra' "
        "MATCH (b {uuid: $b}) SET a.summary = 'plain', b.summary = 'zebra', b.group_id = $g",
        params({{"b", S(id(kDocIds, static_cast<int>(rng_() % kDocs)))},
                {"g", S(rng_() % 2 == 0 ? "txt" : "txt2")}}));
  }

  void tick(int n) {
    const std::string c = id(kCounterIds, me_);
    // The step, and a note of a word of its own.
    if (!run(e_, f_,
             "MATCH (c {uuid: $c}) SET c.n = $n "
             "CREATE (:Entity {uuid: $u, group_id: 'notes', name: $w})",
             params({{"c", S(c)},
                     {"n", I(n)},
                     {"u", S(note_id(me_, n))},
                     {"w", S(note_word(me_, n))}}))) {
      return;
    }
    published.store(n);
    // The writer's own next read, by a seek and through the hub's adjacency.
    for (const char* q : {"MATCH (c {uuid: $c}) RETURN c.n AS n",
                          "MATCH (h {uuid: $h})-[:MENTIONS]->(c {uuid: $c}) RETURN c.n AS n"}) {
      auto r = run(e_, f_, q, params({{"c", S(c)}, {"h", S(kHub)}}));
      if (r && (r->rows.size() != 1 || ints(r->rows[0]) != std::vector<int64_t>{n})) {
        f_.add(fmt::format("{}: writer {} set {}, read back {}", q, me_, n, rows_text(*r)));
      }
    }
    auto r = run(e_, f_, kNoteSearch, params({{"w", S(note_word(me_, n))}}));
    if (r && rows_text(*r) != "[1]") {
      f_.add(fmt::format("writer {} wrote note {}, found {}", me_, n, rows_text(*r)));
    }
    if (!run(e_, f_,
             "MATCH (c {uuid: $c}) CALL db.create.setNodeVectorProperty(c, 'name_embedding', $v)",
             params({{"c", S(c)}, {"v", counter_vector(me_, n)}}))) {
      return;
    }
    for (bool use_hnsw : {false, true}) {
      auto near = e_.run_scoped(kNearestCounter, params({{"q", counter_vector(me_, n)}}), "",
                                ReadConsistency::Leader, 0, use_hnsw, std::nullopt);
      if (!near) {
        f_.add(fmt::format("{}: {}", kNearestCounter, near.error().display()));
        continue;
      }
      const double* score = near->rows.size() == 1 && near->rows[0].size() == 2
                                ? near->rows[0].bindings()[1].second.if_float()
                                : nullptr;
      if (score == nullptr || ints(near->rows[0]).at(0) != me_ || *score < 0.99999) {
        f_.add(fmt::format("writer {} set its vector of step {}, nearest ({}): {}", me_, n,
                           use_hnsw ? "vector index" : "scan", rows_text(*near)));
      }
    }
  }

  Engine& e_;
  Failures& f_;
  const int me_;
  std::mt19937 rng_;
  bool pairs_[8] = {};
  bool rings_[8] = {};
};

using Ints = std::vector<int64_t>;

// A read and what each of its answers must satisfy, as rows of integers.
struct Check {
  const char* name;
  const char* script;
  std::function<bool(const std::vector<Ints>&)> holds;
};

// An answer of one row that satisfies `f`.
template <typename F>
std::function<bool(const std::vector<Ints>&)> one(F f) {
  return [f](const std::vector<Ints>& rows) { return rows.size() == 1 && f(rows[0]); };
}

std::vector<Ints> all_ints(const ExecOutcome& o) {
  std::vector<Ints> out;
  for (const auto& r : o.rows) out.push_back(ints(r));
  return out;
}

// The checks of a bank whose accounts all started at `start`.
std::vector<Check> bank_checks(int64_t start = 100) {
  const int64_t bank = start * kAccounts;
  return {
      {"label scan", "MATCH (n:Episodic) RETURN count(n) AS c, sum(n.v) AS s",
       one([=](const Ints& r) {
         return r == std::vector<int64_t>{kAccounts, bank};
       })},
      {"1-hop from the hub",
       "MATCH (h:Community)-[:HAS_MEMBER]->(n) RETURN count(n) AS c, sum(n.v) AS s",
       one([=](const Ints& r) {
         return r == std::vector<int64_t>{kAccounts, bank};
       })},
      {"1-hop from a seek",
       "MATCH (h {uuid: $h})-[:HAS_MEMBER]->(n:Episodic) RETURN count(*) AS c, sum(n.v) AS s",
       one([=](const Ints& r) {
         return r == std::vector<int64_t>{kAccounts, bank};
       })},
      {"range seek beside a label scan",
       "MATCH (n:Episodic) WHERE n.group_id = 'acct' WITH count(n) AS c, sum(n.v) AS s "
       "MATCH (m:Episodic) RETURN c, s, count(m) AS c2, sum(m.v) AS s2",
       one([=](const Ints& r) {
         return r == std::vector<int64_t>{kAccounts, bank, kAccounts, bank};
       })},
      {"name range",
       "MATCH (n:Episodic) WHERE n.name >= 'a000' AND n.name < 'b' RETURN sum(n.v) AS s",
       one([=](const Ints& r) { return r == std::vector<int64_t>{bank}; })},
      {"2-hop from the bank",
       "MATCH (b {uuid: $b})-[:HAS_EPISODE]->()-[:HAS_MEMBER]->(a) RETURN count(*) AS c, sum(a.v) "
       "AS s",
       one([=](const Ints& r) {
         return r == std::vector<int64_t>{kAccounts, bank};
       })},
      {"the richest by a scan and by an ordered limit",
       "MATCH (n:Episodic) WITH max(n.v) AS m MATCH (k:Episodic) WHERE k.v = m "
       "RETURN m, count(k) AS c",
       one([=](const Ints& r) { return r.size() == 2 && r[0] >= start && r[1] >= 1; })},
      {"the richest by an aggregate and by an ordered limit",
       "MATCH (n:Episodic) WITH max(n.v) AS m MATCH (k:Episodic) RETURN m, k.v AS v "
       "ORDER BY v DESC LIMIT 1",
       one([=](const Ints& r) { return r.size() == 2 && r[0] == r[1]; })},
      {"every account in order", "MATCH (n:Episodic) RETURN n.v AS v ORDER BY v DESC LIMIT 1000",
       [=](const std::vector<Ints>& rows) {
         int64_t sum = 0;
         for (size_t i = 0; i < rows.size(); ++i) {
           if (rows[i].size() != 1 || (i > 0 && rows[i][0] > rows[i - 1][0])) return false;
           sum += rows[i][0];
         }
         return rows.size() == kAccounts && sum == bank;
       }},
      {"pairs by a scan and by their edges",
       "MATCH (p:Review) WITH count(p) AS n OPTIONAL MATCH (x:Review)-[:RELATES_TO]->(y:Review) "
       "RETURN n, count(y) AS e",
       one([=](const Ints& r) { return r.size() == 2 && r[0] == 2 * r[1]; })},
      {"pairs from both ends",
       "MATCH (x:Review)-[:RELATES_TO]->(y) WITH count(y) AS out "
       "OPTIONAL MATCH (q:Review)<-[:RELATES_TO]-(p) RETURN out, count(p) AS inc",
       one([=](const Ints& r) { return r.size() == 2 && r[0] == r[1]; })},
      {"rings by variable-length walks",
       "MATCH (r) WHERE r.kind = 'ring' WITH count(r) AS n "
       "OPTIONAL MATCH (a {kind: 'ring'})-[:NEXT_EPISODE*1..3]->(b) "
       "RETURN n, count(b) AS walks",
       one([=](const Ints& r) { return r.size() == 2 && r[0] % 3 == 0 && r[1] == 3 * r[0]; })},
      {"rings closed after three hops",
       "MATCH (r) WHERE r.kind = 'ring' WITH count(r) AS n OPTIONAL MATCH (a {kind: 'ring'})"
       "-[:NEXT_EPISODE]->()-[:NEXT_EPISODE]->()-[:NEXT_EPISODE]->(d) WHERE d = a RETURN n, "
       "count(d) AS closed",
       one([=](const Ints& r) { return r.size() == 2 && r[0] == r[1]; })},
      {"tokens by two range seeks and a scan of every node",
       "MATCH (e:Entity) WHERE e.group_id = 'tok' WITH count(e) AS a "
       "OPTIONAL MATCH (s:Saga) WHERE s.group_id = 'tok' WITH a, count(s) AS b "
       "MATCH (t) WHERE t.group_id = 'tok' RETURN a + b AS indexed, count(t) AS scanned",
       one([=](const Ints& r) {
         return r == std::vector<int64_t>{kTokens, kTokens};
       })},
      {"one zebra, by the full-text index and by a scan",
       "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'zebra', {limit: 10}) "
       "YIELD node WITH count(node) AS ft MATCH (d:Entity) WHERE d.summary = 'zebra' "
       "RETURN ft, count(d) AS scanned",
       one([](const Ints& r) {
         return r == Ints{1, 1};
       })},
  };
}

void check_once(Engine& e, Failures& f, const Check& c, Level level = {}) {
  auto r = run(e, f, c.script, params({{"h", S(kHub)}, {"b", S(kBankNode)}}), level);
  if (r && !c.holds(all_ints(*r))) {
    f.add(fmt::format("{} ({}): {}", c.name, c.script, rows_text(*r)));
  }
}

constexpr const char* kScopedZebra =
    "CALL db.index.fulltext.queryNodes('node_name_and_summary', 'zebra', {limit: 10}) "
    "YIELD node WITH count(node) AS ft OPTIONAL MATCH (d:Entity) WHERE d.summary = 'zebra' "
    "RETURN ft, count(d) AS scanned";

// Readers pick checks and read levels at random until the writers are done; each reader also
// reads every writer's counter, which must be at least what the writer had published when the
// read began.
void read_until(Engine& e, Failures& f, const std::atomic<bool>& done, uint32_t seed,
                std::vector<std::unique_ptr<Writer>>& writers, std::atomic<uint64_t>& reads) {
  std::mt19937 rng(seed);
  const auto checks = bank_checks();
  while (!done.load()) {
    const int pick = static_cast<int>(rng() % (checks.size() + 2));
    const Level level = kLevels[rng() % std::size(kLevels)];
    if (pick == static_cast<int>(checks.size()) + 1) {
      // Under one group's scope: the index and the scan agree on the zebra, wherever it is.
      const std::vector<types::AclTag> scope{
          types::AclTag::group_for(rng() % 2 == 0 ? "txt" : "txt2")};
      auto r = e.execute_consistent_scoped(kScopedZebra, {}, "", level.consistency,
                                           level.stale_lag_ms, scope);
      if (!r) {
        f.add(fmt::format("{}: {}", kScopedZebra, r.error().display()));
      } else if (const auto got = all_ints(*r);
                 got.size() != 1 || got[0].size() != 2 || got[0][0] != got[0][1] || got[0][0] > 1) {
        f.add(fmt::format("{} under a scope: {}", kScopedZebra, rows_text(*r)));
      }
    } else if (pick == static_cast<int>(checks.size())) {
      const size_t w = rng() % writers.size();
      const Level current = kLevels[rng() % kCurrentLevels];
      const int64_t floor = writers[w]->published.load();
      const char* q = rng() % 2 == 0
                          ? "MATCH (c {uuid: $c}) RETURN c.n AS n"
                          : "MATCH (h {uuid: $h})-[:MENTIONS]->(c {uuid: $c}) RETURN c.n AS n";
      auto r =
          run(e, f, q, params({{"c", S(id(kCounterIds, static_cast<int>(w)))}, {"h", S(kHub)}}),
              current);
      if (r && (r->rows.size() != 1 || ints(r->rows[0]).at(0) < floor)) {
        f.add(fmt::format("{}: writer {} had published {} before the read, read {}", q, w, floor,
                          rows_text(*r)));
      }
      if (floor > 0) {
        auto found = run(
            e, f, kNoteSearch,
            params({{"w", S(note_word(static_cast<int>(w), static_cast<int>(floor)))}}), current);
        if (found && rows_text(*found) != "[1]") {
          f.add(fmt::format("writer {} had published note {} before the search, found {}", w, floor,
                            rows_text(*found)));
        }
      }
    } else {
      check_once(e, f, checks[pick], level);
    }
    reads.fetch_add(1);
  }
}

class ConcurrentReadsTest : public ::testing::Test {
 protected:
  common::TempDir dir_;
  // The embedded groups stage snapshots under $TMPDIR: each test keeps its own.
  common::testutil::ScopedEnv tmpdir_{"TMPDIR", dir_.path()};
  Failures failures_;
};

TEST_F(ConcurrentReadsTest, EveryReadSeesWholeScriptsAndEveryAcknowledgedOne) {
  constexpr int kWriters = 3;
  constexpr int kReaders = 4;
  const int steps = 60 * rounds();
  auto engine = open_quietly(dir_.sub("one"));
  ASSERT_TRUE(engine);
  build_bank(*engine, failures_, kWriters);
  if (failures_.count() != 0) {
    failures_.report();
    FAIL() << "the bank was not built";
  }
  // Every check holds before anything races.
  for (const Check& c : bank_checks()) check_once(*engine, failures_, c);
  if (failures_.count() != 0) {
    failures_.report();
    FAIL() << "the checks fail without writers";
  }

  std::vector<std::unique_ptr<Writer>> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(std::make_unique<Writer>(*engine, failures_, w, 7919u * (w + 1)));
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back(
        [&, r] { read_until(*engine, failures_, done, 104729u * (r + 1), writers, reads); });
  }
  std::vector<std::thread> writing;
  for (int w = 0; w < kWriters; ++w) {
    writing.emplace_back([&, w] {
      for (int n = 1; n <= steps; ++n) writers[w]->step(n);
    });
  }
  for (auto& t : writing) t.join();
  done.store(true);
  for (auto& t : readers) t.join();
  failures_.report();
  EXPECT_GT(reads.load(), 0u);

  // And after a restart, the same answers.
  engine.reset();
  engine = open_quietly(dir_.sub("one"));
  ASSERT_TRUE(engine);
  for (const Check& c : bank_checks()) check_once(*engine, failures_, c);
  for (int w = 0; w < kWriters; ++w) {
    auto r = run(*engine, failures_, "MATCH (c {uuid: $c}) RETURN c.n AS n",
                 params({{"c", S(id(kCounterIds, w))}}));
    if (r) {
      EXPECT_EQ(rows_text(*r), fmt::format("[{}]", steps));
    }
  }
  failures_.report();
}

// ---- batches built by hand ----

std::string tag_of(std::string_view group) {
  auto b = types::AclTag::group_for(group).to_bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

std::string id_bytes(uint8_t family, int i) { return testing::UB(uuid_of(family, i)); }

// Creates, or deletes with its edge, the pair of nodes (group 'bg') of `slot`; request ids are by
// lane and step.
v1::EffectsBatch background_pair(uint32_t shard, int lane, int slot, bool create, int n) {
  const std::string x = id_bytes(kBackgroundIds, 4 * slot);
  const std::string y = id_bytes(kBackgroundIds, 4 * slot + 1);
  v1::EffectsBatch b;
  b.set_shard_id(shard);
  b.set_request_id(fmt::format("bg-{}-{}", lane, n));
  b.set_created_at_us(1);
  if (create) {
    for (const std::string* u : {&x, &y}) {
      v1::NodeRecord& r = *b.add_effects()->mutable_put_node();
      r.set_uuid(*u);
      r.add_labels(4);  // Saga
      r.set_name("bg");
      r.set_group_id("bg");
      r.set_acl_tag(tag_of("bg"));
      r.set_created_at_us(1000);
    }
    v1::EdgeRecord& e = *b.add_effects()->mutable_put_edge();
    e.set_edge_uuid(id_bytes(kBackgroundIds, 4 * slot + 2));
    e.set_src(x);
    e.set_dst(y);
    e.set_etype(1);  // RELATES_TO
    e.set_name("bg");
    e.set_group_id("bg");
    e.set_acl_tag(tag_of("bg"));
    e.set_t_created_us(2000);
  } else {
    for (const std::string* u : {&x, &y}) {
      v1::DeleteNode& d = *b.add_effects()->mutable_delete_node();
      d.set_uuid(*u);
      d.set_detach(true);
    }
  }
  return b;
}

// ---- several stores in one process ----
//
// Two banks of the same uuids, built by the same scripts (so their stores reach the same sequence
// numbers), their accounts starting at different amounts: any answer kept for one and served to
// the other shows in a sum. Beside them, a third bank of the same uuids again is opened in a new
// directory, read, written and dropped over and over; the readers read it too, so that their
// threads hold kept answers and iterators of a store that then closes (the last reader to let go
// closes it, on its own thread), while they go on reading the other two. The effects applier a
// closed bank handed out must then refuse batches.
TEST_F(ConcurrentReadsTest, AnswersOfOneStoreNeverServeAnotherOpenedOrClosedBesideIt) {
  constexpr int kReaders = 4;
  const int steps = 25 * rounds();
  const int cycles = 4 * rounds();
  struct Bank {
    std::shared_ptr<Engine> engine;
    int64_t start;
  };
  std::vector<Bank> banks = {{open_quietly(dir_.sub("a")), 100},
                             {open_quietly(dir_.sub("b")), 1000}};
  for (const Bank& b : banks) {
    ASSERT_TRUE(b.engine);
    build_bank(*b.engine, failures_, 1, b.start);
  }
  if (failures_.count() != 0) {
    failures_.report();
    FAIL() << "the banks were not built";
  }

  // The bank that comes and goes, and its start: readers take a reference while they read it.
  // The engine's last reference going is not yet its close, which goes on in the destructor on
  // whichever thread let go last: the holder tells the cycle only once the engine is gone.
  struct Passing {
    std::shared_ptr<Engine> engine;
    int64_t start = 0;
    std::promise<void> closed;
    ~Passing() {
      engine.reset();
      closed.set_value();
    }
  };
  std::mutex passing_mu;
  std::shared_ptr<const Passing> passing;

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&, r] {
      std::mt19937 rng(31337u * (r + 1));
      const std::vector<Check> checks[2] = {bank_checks(banks[0].start),
                                            bank_checks(banks[1].start)};
      while (!done.load()) {
        const size_t which = rng() % 3;
        const size_t k = rng() % checks[0].size();
        const Level level = kLevels[rng() % std::size(kLevels)];
        if (which < 2) {
          check_once(*banks[which].engine, failures_, checks[which][k], level);
        } else {
          std::shared_ptr<const Passing> p;
          {
            std::lock_guard lock(passing_mu);
            p = passing;
          }
          if (p) check_once(*p->engine, failures_, bank_checks(p->start)[k], level);
        }
        reads.fetch_add(1);
      }
    });
  }
  for (size_t b = 0; b < banks.size(); ++b) {
    threads.emplace_back([&, b] {
      Writer w(*banks[b].engine, failures_, 0, 4099u * (static_cast<uint32_t>(b) + 1));
      for (int n = 1; n <= steps; ++n) w.step(n);
    });
  }
  // The passing banks: each in a directory of its own, so that one still held by a reader never
  // stands in the way of the next; every one must close once its last reader lets go, and open
  // again afterwards with everything it was told.
  std::vector<std::string> passed;
  for (int cycle = 0; cycle < cycles; ++cycle) {
    const std::string path = dir_.sub(fmt::format("passing-{}", cycle));
    auto held = std::make_shared<Passing>();
    held->engine = open_quietly(path);
    if (!held->engine) break;
    held->start = 10 + cycle;
    std::future<void> closed = held->closed.get_future();
    build_bank(*held->engine, failures_, 1, held->start);
    {
      std::lock_guard lock(passing_mu);
      passing = held;
    }
    Writer w(*held->engine, failures_, 0, 65537u * (cycle + 1));
    for (int n = 1; n <= 6; ++n) w.step(n);
    {
      std::lock_guard lock(passing_mu);
      passing.reset();
    }
    // What the engine handed out outlives it, and must then refuse: its group is stopped.
    const std::shared_ptr<graph::apply::EffectsApplier> applier = held->engine->applier();
    held.reset();
    // The last reader holding it closes it.
    closed.wait();
    auto late = applier->apply(background_pair(0, 99, cycle, true, cycle));
    if (late) failures_.add(fmt::format("passing bank {} applied a batch after it closed", cycle));
    passed.push_back(path);
  }
  for (size_t t = kReaders; t < threads.size(); ++t) threads[t].join();
  done.store(true);
  for (int r = 0; r < kReaders; ++r) threads[r].join();
  for (size_t cycle = 0; cycle < passed.size(); ++cycle) {
    auto e = open_quietly(passed[cycle]);
    ASSERT_TRUE(e);
    for (const Check& c : bank_checks(10 + static_cast<int64_t>(cycle))) {
      check_once(*e, failures_, c);
    }
  }
  for (const Bank& b : banks) {
    for (const Check& c : bank_checks(b.start)) {
      check_once(*b.engine, failures_, c);
    }
  }
  failures_.report();
  EXPECT_GT(reads.load(), 0u);
}

// ---- batches of the other writers beside scripts ----
//
// Background writers commit through the gate's other holds while scripts write and readers read:
// enrichment-like lanes commit prebuilt batches under shared holds, several at once, each
// creating or deleting a pair of nodes (group 'bg') with the edge between them; a job-like writer
// moves amounts between two accounts with a builder that reads both under a background hold. The
// readers' checks of the bank and of the background pairs must hold in every answer.

// Moves `d` from account `a` to account `b`, as read under the hold.
Engine::BatchBuilder background_transfer(types::Uuid16 a, types::Uuid16 b, int64_t d,
                                         std::string request) {
  return [=](const storage::Store& store, uint32_t shard,
             v1::EffectsBatch& batch) -> ExecResult<void> {
    batch.set_shard_id(shard);
    batch.set_request_id(request);
    batch.set_created_at_us(1);
    auto txn = store.begin();
    for (const auto& [uuid, delta] : {std::pair{a, -d}, std::pair{b, d}}) {
      auto r = graph::read::get_node(txn, store, shard, uuid);
      if (!r) return exec_fail(ExecError::graph(std::move(r.error())));
      if (!*r) return exec_fail(ExecError::type("no account"));
      v1::NodeRecord node = std::move(**r);
      auto& v = (*node.mutable_attributes())["v"];
      v.set_int_value(v.int_value() + delta);
      *batch.add_effects()->mutable_put_node() = std::move(node);
    }
    return {};
  };
}

TEST_F(ConcurrentReadsTest, BackgroundBatchesBesideScriptsAreSeenWhole) {
  constexpr int kLanes = 3;
  constexpr int kReaders = 3;
  const int steps = 40 * rounds();
  auto engine = open_quietly(dir_.sub("bg"));
  ASSERT_TRUE(engine);
  // Scripts give up on the gate after a millisecond, and go again: a writer that gives up must
  // leave nothing applied, and neither hold up nor let in the background writers out of turn.
  engine->with_write_gate_wait(std::chrono::milliseconds(1));
  build_bank(*engine, failures_, 2);
  if (failures_.count() != 0) {
    failures_.report();
    FAIL() << "the bank was not built";
  }
  std::vector<Check> checks = bank_checks();
  checks.push_back({"background pairs by a scan and by their edges",
                    "MATCH (s:Saga) WHERE s.group_id = 'bg' WITH count(s) AS n "
                    "OPTIONAL MATCH (x:Saga)-[:RELATES_TO]->(y:Saga) WHERE x.group_id = 'bg' "
                    "RETURN n, count(y) AS e",
                    one([](const Ints& r) { return r.size() == 2 && r[0] == 2 * r[1]; })});

  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      std::mt19937 rng(2713u * (r + 1));
      while (!done.load()) {
        check_once(*engine, failures_, checks[rng() % checks.size()],
                   kLevels[rng() % std::size(kLevels)]);
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  std::atomic<int> pairs_left{0};
  for (int lane = 0; lane < kLanes; ++lane) {
    writers.emplace_back([&, lane] {
      bool made[4] = {};
      std::mt19937 rng(8191u * (lane + 1));
      for (int n = 0; n < steps; ++n) {
        const int k = static_cast<int>(rng() % 4);
        auto r = engine->commit_prebuilt_background(
            background_pair(engine->shard(), lane, 4 * lane + k, !made[k], n));
        if (!r) {
          failures_.add("background pair: " + r.error().display());
          return;
        }
        made[k] = !made[k];
      }
      pairs_left.fetch_add(static_cast<int>(std::count(std::begin(made), std::end(made), true)));
    });
  }
  writers.emplace_back([&] {
    std::mt19937 rng(131071u);
    for (int n = 0; n < steps; ++n) {
      const int a = static_cast<int>(rng() % kAccounts);
      const int b = (a + 1 + static_cast<int>(rng() % (kAccounts - 1))) % kAccounts;
      auto r = engine->commit_built_batch_background(
          background_transfer(uuid_of(kAccountIds, a), uuid_of(kAccountIds, b), 1 + rng() % 5,
                              fmt::format("job-{}", n)));
      if (!r) {
        failures_.add("background transfer: " + r.error().display());
        return;
      }
    }
  });
  for (int me = 0; me < 2; ++me) {
    writers.emplace_back([&, me] {
      Writer w(*engine, failures_, me, 524287u * (me + 1));
      for (int n = 1; n <= steps; ++n) w.step(n);
    });
  }
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();
  for (const Check& c : checks) check_once(*engine, failures_, c);
  auto left =
      run(*engine, failures_, "MATCH (s:Saga) WHERE s.group_id = 'bg' RETURN count(s) AS n", {});
  if (left) {
    EXPECT_EQ(rows_text(*left), fmt::format("[{}]", 2 * pairs_left.load()));
  }
  EXPECT_EQ(engine->gate().state(), WriteGate::State{});
  failures_.report();
  EXPECT_GT(reads.load(), 0u);
}

// ---- the vector index while vectors change ----
//
// One node's vector is set again and again to the same value, while another writer keeps turning
// the vector of another node: each setting gives the node a new id and leaves a superseded one
// behind, so the index is rebuilt (and every id renumbered) over and over. A search for the
// unchanging value, through the index and by the exhaustive scan, must find its node first, with
// a score of one, whatever fold or rebuild it runs beside.
TEST_F(ConcurrentReadsTest, VectorSearchesFindAnUnchangedVectorWhileOthersChange) {
  constexpr int kWriters = 2;
  constexpr int kReaders = 3;
  const int steps = 60 * rounds();
  auto engine = open_quietly(dir_.sub("vectors"));
  ASSERT_TRUE(engine);
  // Node w's plane is dimensions 2w and 2w + 1; node kWriters is the unchanging one.
  for (int w = 0; w <= kWriters; ++w) {
    run(*engine, failures_,
        "CREATE (c {uuid: $c, w: $w}) WITH c "
        "CALL db.create.setNodeVectorProperty(c, 'name_embedding', $v)",
        params({{"c", S(id(kCounterIds, w))}, {"w", I(w)}, {"v", counter_vector(w, 0)}}));
  }
  if (failures_.count() != 0) {
    failures_.report();
    FAIL() << "the vectors were not set";
  }
  std::atomic<bool> done{false};
  std::atomic<uint64_t> reads{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const types::ValueMap q = params({{"q", counter_vector(kWriters, 0)}});
      for (uint64_t n = 0; !done.load(); ++n) {
        const bool use_hnsw = (n + r) % 4 != 0;
        auto near = engine->run_scoped(kNearestCounter, q, "", ReadConsistency::Leader, 0, use_hnsw,
                                       std::nullopt);
        if (!near) {
          failures_.add(fmt::format("{}: {}", kNearestCounter, near.error().display()));
          continue;
        }
        const double* score = near->rows.size() == 1 && near->rows[0].size() == 2
                                  ? near->rows[0].bindings()[1].second.if_float()
                                  : nullptr;
        if (score == nullptr || ints(near->rows[0]).at(0) != kWriters || *score < 0.99999) {
          failures_.add(fmt::format("the unchanged vector, nearest ({}): {}",
                                    use_hnsw ? "vector index" : "scan", rows_text(*near)));
        }
        reads.fetch_add(1);
      }
    });
  }
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      // Writer 0 sets the unchanging node's vector to what it was; the others turn their own.
      const int node = w == 0 ? kWriters : w;
      for (int n = 1; n <= steps; ++n) {
        run(*engine, failures_,
            "MATCH (c {uuid: $c}) CALL db.create.setNodeVectorProperty(c, 'name_embedding', $v)",
            params({{"c", S(id(kCounterIds, node))},
                    {"v", counter_vector(node, node == kWriters ? 0 : n)}}));
      }
    });
  }
  for (auto& t : writers) t.join();
  done.store(true);
  for (auto& t : readers) t.join();
  failures_.report();
  EXPECT_GT(reads.load(), 0u);
}

}  // namespace
}  // namespace kelvarin::exec
