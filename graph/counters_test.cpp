/*
 * Checks the shard counters against a real store. The tests seed rows directly through the
 * fixture, call the flush, scan or batch function, then read the result back in a transaction
 * opened after the write. Seeding past the flush functions lets a test set up states they would
 * not produce themselves, such as malformed keys or a chosen update time. Fixed cases pin down the
 * arithmetic and the error kinds, and a seeded run compares repeated flushes and reopens with an
 * in-memory model. Two neighbouring shard numbers are used in several tests to show that one
 * shard's rows stay out of the other's results.
 */
#include "graph/counters.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>

#include "graph/testutil/store_fixture.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

// Microseconds, the unit of `last_update_us` and `kHalfLifeUs`, so 14 of these make exactly one
// half-life.
constexpr int64_t kDayUs = 86'400'000'000LL;

class CountersTest : public testing::StoreFixture {
 protected:
  // Opens its own transaction on each call, so it reads what earlier flushes committed. A read
  // error fails the test and yields 0, which is also what an absent row gives.
  uint64_t p_trans_of(const Uuid16& from, const Uuid16& to) {
    auto txn = store().begin();
    auto v = p_trans::get_p_trans(txn, store(), kShard, from, to);
    EXPECT_TRUE(v) << v.error().display();
    return v ? *v : 0;
  }
  // Unlike `p_trans_of`, this treats an absent row as a failure. The check is an EXPECT because
  // gtest's ASSERT macros cannot be used in a function that returns a value; the default counter
  // lets the caller carry on.
  v1::CoactCounter coact_of(const Uuid16& a, const Uuid16& b) {
    auto txn = store().begin();
    auto v = coact::get_coact(txn, store(), kShard, a, b);
    EXPECT_TRUE(v && *v);
    return v && *v ? **v : v1::CoactCounter();
  }
  // Writes the row without going through `flush_coact`, so weight, count, flag and time can be
  // combined freely, a NaN weight included.
  void put_coact(const Uuid16& a, const Uuid16& b, float w, uint32_t count, bool potentiated,
                 int64_t last) {
    v1::CoactCounter c;
    c.set_weight(w);
    c.set_count(count);
    c.set_potentiated(potentiated);
    c.set_last_update_us(last);
    put_message(Cf::p_coact, keys::pcoact_key(kShard, a, b), c);
  }
};

TEST_F(CountersTest, CountEncoding) {
  // 300 is 2 * 128 + 44: the low seven bits with the continuation bit give 0xAC, and the remaining
  // 2 is the last byte.
  EXPECT_EQ(p_trans::encode_count(300), "\xac\x02");
  struct Case {
    std::string bytes;
    uint64_t count;
  };
  // Nine 0xFF bytes fill 63 bits, so the tenth may only add one more: 1 gives the largest count, 2
  // overflows. The length is checked on the whole input, which is why eleven bytes read as 0
  // although the first alone ends a varint, while two bytes with a spare one still read as 5.
  const std::vector<Case> cases = {
      {"\xac\x02", 300},
      {"", 0},
      {std::string(11, '\x01'), 0},                     // longer than 10 bytes
      {"\x80\x80", 0},                                  // unterminated
      {std::string(9, '\xff') + "\x02", 0},             // over 64 bits
      {std::string(9, '\xff') + "\x01", ~uint64_t{0}},  // the largest count
      {"\x05\x06", 5},                                  // bytes after the varint
  };
  for (const auto& c : cases) EXPECT_EQ(p_trans::decode_count(c.bytes), c.count) << c.bytes.size();
}

TEST_F(CountersTest, TransitionsAccumulate) {
  put(Cf::p_trans, keys::p_trans_key(kShard, U(1), U(2)), p_trans::encode_count(5));
  put(Cf::p_trans, keys::p_trans_key(kShard, U(1), U(3)),
      p_trans::encode_count(std::numeric_limits<uint64_t>::max() - 1));
  // The repeated pair must see its own earlier increment inside the same call: 5 + 3 + 4 = 12. The
  // third starts one below the maximum, so adding 9 would wrap round if it did not saturate. The
  // zero delta writes nothing.
  const std::vector<p_trans::Increment> incs = {
      {U(1), U(2), 3}, {U(1), U(2), 4}, {U(1), U(3), 9}, {U(4), U(5), 0}};
  auto n = p_trans::flush_p_trans(store(), kShard, incs);
  ASSERT_TRUE(n) << n.error().display();
  // A repeated pair counts once per increment: three non-zero increments give 3, although they
  // touch only two distinct rows.
  EXPECT_EQ(*n, 3u);
  EXPECT_EQ(p_trans_of(U(1), U(2)), 12u);
  EXPECT_EQ(p_trans_of(U(1), U(3)), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(p_trans_of(U(4), U(5)), 0u);
  const std::vector<p_trans::Increment> nothing = {{U(4), U(5), 0}};
  EXPECT_EQ(*p_trans::flush_p_trans(store(), kShard, nothing), 0u);
}

// Target 9 is stored before target 3 to show that the result follows key order, not write order.
// The malformed key shares the scanned prefix and is skipped, and the rows of another source and
// of the next shard lie outside it.
TEST_F(CountersTest, MaterializedTargetsAndManifest) {
  put(Cf::p_trans_m, keys::p_trans_m_key(kShard, U(1), U(9)), p_trans::encode_count(2));
  put(Cf::p_trans_m, keys::p_trans_m_key(kShard, U(1), U(3)), p_trans::encode_count(7));
  put(Cf::p_trans_m, keys::p_trans_from_prefix(kShard, U(1)) + "short", "x");
  put(Cf::p_trans_m, keys::p_trans_m_key(kShard, U(2), U(3)), p_trans::encode_count(1));
  put(Cf::p_trans_m, keys::p_trans_m_key(kShard + 1, U(1), U(4)), p_trans::encode_count(1));
  auto txn = store().begin();
  auto targets = p_trans::p_trans_m_targets(txn, store(), kShard, U(1));
  ASSERT_TRUE(targets);
  EXPECT_EQ(*targets, (std::vector<std::pair<Uuid16, uint64_t>>{{U(3), 7}, {U(9), 2}}));

  EXPECT_EQ(*p_trans::get_context_manifest(txn, store(), kShard, U(5)), std::nullopt);
  v1::ContextManifest m;
  auto* e = m.add_entries();
  e->set_uuid(B(U(6)));
  e->set_score(0.5f);
  put_message(Cf::context_manifest, keys::context_manifest_key(kShard, U(5)), m);
  // The manifest was put after `txn` began, so it is read through a new transaction instead of
  // relying on what the older one can see.
  auto txn2 = store().begin();
  auto got = p_trans::get_context_manifest(txn2, store(), kShard, U(5));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->entries(0).score(), 0.5f);
}

// Five rows are stored but two effects come out: the zero count, the key that does not parse and
// the neighbour shard's row are left out. The rows are put out of order, yet the effects are
// sorted by source.
TEST_F(CountersTest, MaterializationBatch) {
  EXPECT_EQ(*p_trans::build_p_trans_materialization_batch(store(), kShard), std::nullopt);
  put(Cf::p_trans, keys::p_trans_key(kShard, U(2), U(1)), p_trans::encode_count(4));
  put(Cf::p_trans, keys::p_trans_key(kShard, U(1), U(3)), p_trans::encode_count(6));
  put(Cf::p_trans, keys::p_trans_key(kShard, U(1), U(4)), p_trans::encode_count(0));
  put(Cf::p_trans, keys::p_trans_prefix(kShard) + "bad key", p_trans::encode_count(1));
  put(Cf::p_trans, keys::p_trans_key(kShard + 1, U(1), U(3)), p_trans::encode_count(1));
  auto batch = p_trans::build_p_trans_materialization_batch(store(), kShard);
  ASSERT_TRUE(batch && *batch);
  const auto& b = **batch;
  EXPECT_EQ(b.shard_id(), kShard);
  EXPECT_TRUE(b.request_id().empty());
  // The batch carries no clock reading, so its content depends on the stored rows alone.
  EXPECT_EQ(b.created_at_us(), 0);
  EXPECT_EQ(b.write_origin(), v1::WRITE_ORIGIN_NORMAL);
  ASSERT_EQ(b.effects_size(), 2);
  EXPECT_EQ(b.effects(0).put_p_trans_m().from_uuid(), B(U(1)));
  EXPECT_EQ(b.effects(0).put_p_trans_m().to_uuid(), B(U(3)));
  EXPECT_EQ(b.effects(0).put_p_trans_m().count(), 6u);
  EXPECT_EQ(b.effects(1).put_p_trans_m().from_uuid(), B(U(2)));
  EXPECT_EQ(b.effects(1).put_p_trans_m().count(), 4u);
}

TEST_F(CountersTest, CoactivationWeights) {
  // Far enough from zero that subtracting a half-life leaves a positive time; a last update of 0
  // has a meaning of its own, namely that no decay applies.
  const int64_t now = 1'000 * kDayUs;
  // The first three rows are one half-life old. 0.8 halves to 0.4 and stays there without the
  // flag, but is lifted to the 0.5 floor with it. 0.3 halves to 0.15, then its count goes from 4
  // to 5, which potentiates the pair and lifts it to 0.5 in the same flush.
  put_coact(U(3), U(4), 0.8f, 1, false, now - 14 * kDayUs);
  put_coact(U(5), U(6), 0.8f, 1, true, now - 14 * kDayUs);
  put_coact(U(7), U(8), 0.3f, 4, false, now - 14 * kDayUs);
  put_coact(U(9), U(10), 0.8f, 1, false, 0);  // from before decay: used as it is
  put_coact(U(17), U(18), 0.8f, 1, true, now - 14 * kDayUs);
  // Zero times an infinite growth is NaN in floating point, so this row checks the product as well
  // as the exponent: the weight has to stay 0.
  put_coact(U(19), U(20), 0.0f, 1, false, now);
  // A weight that is no number, as a flush before growths were checked stored it, starts over.
  const float nan_weight = std::numeric_limits<float>::quiet_NaN();
  put_coact(U(21), U(22), nan_weight, 1, false, now - 14 * kDayUs);
  put_coact(U(23), U(24), nan_weight, 1, true, now - 14 * kDayUs);
  put_coact(U(25), U(26), nan_weight, 1, false, 0);
  // A growth that is no number grows nothing: it must not leave a weight that is none.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  // An exponent of 0 means a growth factor of 1, which leaves just decay, counting and the floor
  // to be seen. With 500 the factor is about 145, so a new pair's 0.1 would reach 14.5 and is
  // capped at 1.
  const std::vector<coact::Update> updates = {
      {U(1), U(2), 0, 1},     {U(3), U(4), 0, 1},     {U(5), U(6), 0, 1},
      {U(7), U(8), 0, 1},     {U(9), U(10), 0, 1},    {U(11), U(12), 0, 0},
      {U(13), U(14), 500, 1}, {U(15), U(16), nan, 1}, {U(17), U(18), nan, 1},
      {U(19), U(20), inf, 1}, {U(21), U(22), 0, 1},   {U(23), U(24), 0, 1},
      {U(25), U(26), 0, 1},
  };
  auto n = coact::flush_coact(store(), kShard, updates, now);
  ASSERT_TRUE(n) << n.error().display();
  // Thirteen updates, twelve rows: the pair 11 and 12 has neither growth nor a count to add, so no
  // row is created for it.
  EXPECT_EQ(*n, 12u);
  struct Want {
    Uuid16 a, b;
    float weight;
    uint32_t count;
    bool potentiated;
  };
  // A NaN weight restarts at 0.1 without being decayed, even when its row is 14 days old;
  // otherwise pair 21 and 22 would end at 0.05. The count is kept and goes on from 1 to 2.
  const std::vector<Want> wants = {
      {U(1), U(2), 0.1f, 1, false},   {U(3), U(4), 0.4f, 2, false},  {U(5), U(6), 0.5f, 2, true},
      {U(7), U(8), 0.5f, 5, true},    {U(9), U(10), 0.8f, 2, false}, {U(13), U(14), 1.0f, 1, false},
      {U(15), U(16), 0.1f, 1, false}, {U(17), U(18), 0.5f, 2, true}, {U(19), U(20), 0.0f, 2, false},
      {U(21), U(22), 0.1f, 2, false}, {U(23), U(24), 0.5f, 2, true}, {U(25), U(26), 0.1f, 2, false},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.a.bytes()[15]);
    const auto c = coact_of(w.a, w.b);
    EXPECT_FLOAT_EQ(c.weight(), w.weight);
    EXPECT_EQ(c.count(), w.count);
    EXPECT_EQ(c.potentiated(), w.potentiated);
    EXPECT_EQ(c.last_update_us(), now);
  }
  auto txn = store().begin();
  EXPECT_EQ(*coact::get_coact(txn, store(), kShard, U(11), U(12)), std::nullopt);

  // A potentiated pair keeps its floor however far it decays.
  const std::vector<coact::Update> later = {{U(7), U(8), 0, 1}};
  // 365 days are about 26 half-lives, which would take 0.5 below 1e-8 if the floor were not
  // applied after the decay.
  ASSERT_TRUE(coact::flush_coact(store(), kShard, later, now + 365 * kDayUs));
  EXPECT_FLOAT_EQ(coact_of(U(7), U(8)).weight(), 0.5f);

  const std::vector<std::pair<Uuid16, Uuid16>> pairs = {{U(1), U(2)}, {U(3), U(4)}};
  EXPECT_EQ(*coact::retire_coact(store(), kShard, pairs), 2u);
  EXPECT_EQ(*coact::retire_coact(store(), kShard, {}), 0u);
  auto txn2 = store().begin();
  EXPECT_EQ(*coact::get_coact(txn2, store(), kShard, U(1), U(2)), std::nullopt);
  EXPECT_TRUE(*coact::get_coact(txn2, store(), kShard, U(5), U(6)));
}

TEST_F(CountersTest, ImportancePromotionAndLastAccess) {
  v1::Stats s;
  s.set_access_count(4);
  s.set_last_access_ms(1234);
  s.set_importance_promotion(0.9f);
  put_message(Cf::stats, keys::stats_key(kShard, U(1)), s);
  // Has an access count but no access time. The scan goes by `last_access_ms`, so this row must
  // not appear in its result.
  v1::Stats never;
  never.set_access_count(1);
  put_message(Cf::stats, keys::stats_key(kShard, U(2)), never);
  put(Cf::stats, keys::stats_prefix(kShard) + "odd", "");

  // 0.9 + 0.3 is cut to 1, and element 3 gets a new row starting from zeros. The negative and the
  // zero delta are skipped, so element 4 gets no row and the call reports 2.
  const std::vector<stats::Promotion> promotions = {
      {U(1), 0.3f}, {U(3), 0.25f}, {U(4), -1.0f}, {U(4), 0.0f}};
  EXPECT_EQ(*stats::flush_importance(store(), kShard, promotions), 2u);
  auto txn = store().begin();
  const auto one = **stats::get_stats(txn, store(), kShard, U(1));
  EXPECT_EQ(one.importance_promotion(), 1.0f);
  EXPECT_EQ(one.access_count(), 4u);
  EXPECT_EQ(one.last_access_ms(), 1234);
  EXPECT_FLOAT_EQ((**stats::get_stats(txn, store(), kShard, U(3))).importance_promotion(), 0.25f);
  EXPECT_EQ(*stats::get_stats(txn, store(), kShard, U(4)), std::nullopt);

  auto last = stats::scan_last_access(store(), kShard);
  ASSERT_TRUE(last);
  // Element 3 is missing too: its row was created by the promotion, which sets no access time.
  EXPECT_EQ(*last, (std::vector<std::pair<Uuid16, int64_t>>{{U(1), 1234}}));

  // The key is valid but the record announces five bytes and ends. Unlike a malformed key, which
  // is skipped, this makes the whole scan fail.
  put(Cf::stats, keys::stats_key(kShard, U(5)), "\x12\x05");
  auto bad = stats::scan_last_access(store(), kShard);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), GraphError::Kind::Decode);
}

TEST_F(CountersTest, Coherence) {
  auto empty = coherence::group_coherence_stats(store(), kShard, "g");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->coherence(), 1.0);
  EXPECT_EQ(empty->counters().node_count(), 0u);

  struct Case {
    const char* what;
    uint64_t nodes, orphans, contradictions, duplications;
    double m2;
    uint64_t n;
    double coherence;
  };
  // The expected values fit penalties of 0.2 for orphans, 0.4 for contradictions, 0.3 for
  // duplications and 0.1 for variance, with each ratio capped at 1. In the second case 5 orphans
  // on 1 node cost 0.2 and not 1.0, which leaves 1 - 0.2 - 0.3 = 0.5.
  const std::vector<Case> cases = {
      {"orphans and contradictions", 10, 10, 10, 0, 0, 0, 0.4},
      {"ratios capped at 1", 1, 5, 0, 5, 0, 0, 0.5},
      {"variance 1 of 2 samples", 4, 0, 0, 0, 2.0, 2, 0.9},
      {"one sample has no variance", 4, 0, 0, 0, 2.0, 1, 1.0},
      {"everything", 2, 2, 2, 2, 1e300, 2, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    v1::CoherenceCounters counters;
    counters.set_node_count(c.nodes);
    counters.set_orphan_count(c.orphans);
    counters.set_contradiction_count(c.contradictions);
    counters.set_duplication_count(c.duplications);
    counters.set_conf_m2(c.m2);
    counters.set_conf_n(c.n);
    // Each case overwrites the same group's row, so nothing carries over from the case before.
    put_message(Cf::coherence, keys::coherence_key(kShard, group_hash16("g")), counters);
    auto got = coherence::group_coherence_stats(store(), kShard, "g");
    ASSERT_TRUE(got);
    EXPECT_NEAR(got->coherence(), c.coherence, 1e-12);
    EXPECT_EQ(got->counters().node_count(), c.nodes);
  }
  // Rows are keyed by the group's hash: another group still reads as empty.
  EXPECT_EQ(coherence::group_coherence_stats(store(), kShard, "h")->coherence(), 1.0);
}

// Storage faults come back as errors from every scan and point read, never as fewer rows.
TEST_F(CountersTest, StorageFaultsArePassedOn) {
  for (uint8_t i = 1; i <= 3; ++i) {
    put(Cf::p_trans, keys::p_trans_key(kShard, U(i), U(9)), p_trans::encode_count(i));
    v1::Stats s;
    s.set_last_access_ms(i);
    put_message(Cf::stats, keys::stats_key(kShard, U(i)), s);
  }
  damage_family(Cf::p_trans);
  damage_family(Cf::stats);
  auto batch = p_trans::build_p_trans_materialization_batch(store(), kShard);
  ASSERT_FALSE(batch);
  EXPECT_EQ(batch.error().kind(), GraphError::Kind::Tulm);
  const std::vector<p_trans::Increment> incs = {{U(1), U(9), 1}};
  // The flush fails as well because it has to read the stored count before it can add to it;
  // taking the fault for an absent row would restart the count from the increment.
  auto flushed = p_trans::flush_p_trans(store(), kShard, incs);
  ASSERT_FALSE(flushed);
  EXPECT_EQ(flushed.error().kind(), GraphError::Kind::Tulm);
  auto last = stats::scan_last_access(store(), kShard);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().kind(), GraphError::Kind::Tulm);
}

// A seeded run of transition flushes (repeated pairs in one call, zero deltas, deltas that
// saturate at the largest count), importance promotions (zero, negative, NaN and infinite deltas,
// sums past 1) and reopens over two neighbouring shards, checked after every flush against a model
// of the counts and importances: the rows written, each count, the materialization batch in key
// order, and each element's importance.
TEST_F(CountersTest, FlushesFollowAModelOfTheCounters) {
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const std::vector<uint32_t> shards = {kShard, kShard + 1};
  const std::vector<Uuid16> ids = {U(1), U(2), U(3, 0xFF), U(0xFF, 0xFF)};
  // Half the maximum added twice gives one below it, since the maximum is odd, so the list reaches
  // both the last value that fits and real saturation.
  const std::vector<uint64_t> deltas = {0, 1, 2, 1000, kMax / 2, kMax - 1, kMax};
  const std::vector<float> promotions = {0.0f,
                                         -0.25f,
                                         0.25f,
                                         0.7f,
                                         1e-7f,
                                         std::numeric_limits<float>::quiet_NaN(),
                                         std::numeric_limits<float>::infinity(),
                                         -std::numeric_limits<float>::infinity()};
  // The seed is fixed and numbers are drawn with a plain modulo. The standard defines this
  // engine's output but not that of its distributions, so a failing step can be repeated on
  // another platform.
  std::mt19937_64 rng(20261220);
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Ordered by shard, source and target, which is what lets the expected batch be built by walking
  // the map and compared element by element.
  std::map<std::tuple<uint32_t, Uuid16, Uuid16>, uint64_t> counts;  // the model
  std::map<std::pair<uint32_t, Uuid16>, float> importance;

  for (int step = 0; step < 150; ++step) {
    const uint32_t shard = shards[pick(shards.size())];
    // Reopening before a flush, in about one step of ten, checks that the earlier counts survive
    // and are added to.
    if (pick(10) == 0) open();
    std::vector<p_trans::Increment> incs(pick(5));
    size_t want_written = 0;
    for (auto& inc : incs) {
      inc = {ids[pick(ids.size())], ids[pick(ids.size())], deltas[pick(deltas.size())]};
      // Skipped before the map is touched, because indexing it would create a zero entry for which
      // the store has no row and the batch no effect.
      if (inc.delta == 0) continue;
      uint64_t& c = counts[{shard, inc.from, inc.to}];
      // Compares before adding, as the sum itself could wrap: with a count one below the maximum
      // and a delta of 2, the room left is 1, so the result is the maximum.
      c = c > kMax - inc.delta ? kMax : c + inc.delta;
      ++want_written;
    }
    auto written = p_trans::flush_p_trans(store(), shard, incs);
    ASSERT_TRUE(written) << written.error().display();
    EXPECT_EQ(*written, want_written) << "step " << step;

    std::vector<stats::Promotion> proms(pick(4));
    size_t want_promoted = 0;
    for (auto& p : proms) {
      p = {ids[pick(ids.size())], promotions[pick(promotions.size())]};
      // Written as a negation so that NaN is skipped together with zero and negative deltas;
      // `p.delta <= 0` would let it through. Positive infinity passes and is clamped to 1.
      if (!(p.delta > 0)) continue;
      float& imp = importance[{shard, p.element}];
      imp = std::clamp(imp + p.delta, 0.0f, 1.0f);
      ++want_promoted;
    }
    auto promoted = stats::flush_importance(store(), shard, proms);
    ASSERT_TRUE(promoted) << promoted.error().display();
    EXPECT_EQ(*promoted, want_promoted) << "step " << step;

    // Both shards are checked although only one was flushed, so a write that strayed into the
    // neighbour would show up.
    for (uint32_t s : shards) {
      auto txn = store().begin();
      std::vector<std::tuple<std::string, std::string, uint64_t>> want_batch;
      for (const auto& [k, c] : counts) {
        const auto& [ks, from, to] = k;
        if (ks != s) continue;
        auto got = p_trans::get_p_trans(txn, store(), s, from, to);
        ASSERT_TRUE(got);
        EXPECT_EQ(*got, c) << "step " << step;
        want_batch.emplace_back(B(from), B(to), c);
      }
      auto batch = p_trans::build_p_trans_materialization_batch(store(), s);
      ASSERT_TRUE(batch);
      std::vector<std::tuple<std::string, std::string, uint64_t>> got_batch;
      if (*batch) {
        EXPECT_EQ((*batch)->shard_id(), s);
        for (const auto& e : (*batch)->effects()) {
          got_batch.emplace_back(e.put_p_trans_m().from_uuid(), e.put_p_trans_m().to_uuid(),
                                 e.put_p_trans_m().count());
        }
      }
      EXPECT_EQ(got_batch, want_batch) << "step " << step << " shard " << s;
      for (const auto& [k, imp] : importance) {
        if (k.first != s) continue;
        auto st = stats::get_stats(txn, store(), s, k.second);
        ASSERT_TRUE(st && *st);
        // Compared exactly, so the model must add in float, one delta at a time and in the order
        // given; summing first or using double could round differently.
        EXPECT_EQ((*st)->importance_promotion(), imp) << "step " << step;
      }
    }
    // Stops at the first step that went wrong, since later steps build on the same counts and
    // would repeat the failure.
    if (HasFailure()) return;
  }
}

// The access scan reads only the shard's own rows: a neighbour shard's damaged table files
// fail it not.
TEST_F(CountersTest, AnotherShardsDamagedTablesAreNotRead) {
  // The order matters here: the neighbour's row is stored and damaged first, and this shard's row
  // is written afterwards, so the damage cannot touch it.
  put(Cf::stats, keys::stats_key(kShard + 1, U(1)), "x");
  damage_family(Cf::stats);
  v1::Stats s;
  s.set_last_access_ms(1234);
  put_message(Cf::stats, keys::stats_key(kShard, U(1)), s);
  open();  // this shard's row now lies in a table file of its own
  auto last = stats::scan_last_access(store(), kShard);
  ASSERT_TRUE(last) << last.error().display();
  EXPECT_EQ(*last, (std::vector<std::pair<Uuid16, int64_t>>{{U(1), 1234}}));
}

}  // namespace
}  // namespace kelvarin::graph
