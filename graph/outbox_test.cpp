/*
 * Checks the outbox scan, the drain watermark, the trim proposal and the mirror presence test
 * against a store set up by the fixture. Rows, watermarks and damaged bytes are put straight into
 * their families, then read back through the `outbox` functions. A trim proposal deletes nothing
 * by itself, so the tests that go on after a trim remove the rows below its `upto_seq` before they
 * scan again or ask for the next. The earlier tests use hand-worked cases; the last one compares
 * the store with an in-memory model after each random step.
 */
#include "graph/outbox.h"

#include <gtest/gtest.h>

#include <limits>
#include <map>
#include <random>
#include <set>

#include "graph/testutil/store_fixture.h"
#include "common/coding.h"
#include "storage/keys.h"

namespace kelvarin::graph {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::B;
using testing::U;

class OutboxTest : public testing::StoreFixture {
 protected:
  // Both ends are included, unlike the bounds of `scan_outbox`: `add_rows(0, 9)` writes ten rows.
  // The edge uuid is made from the low byte of the seq, so a test can tell from the content which
  // row it got back.
  void add_rows(uint64_t from, uint64_t to) {
    for (uint64_t seq = from; seq <= to; ++seq) {
      v1::MirrorOut m;
      m.set_target_shard(9);
      m.mutable_effect()->mutable_delete_edge()->set_edge_uuid(B(U(static_cast<uint8_t>(seq))));
      put_message(Cf::s_outbox, keys::outbox_key(kShard, seq), m);
    }
  }
  // Uses EXPECT because gtest's ASSERT macros need a function that returns void.
  std::vector<uint64_t> seqs(uint64_t from, std::optional<uint64_t> upto) {
    auto rows = outbox::scan_outbox(store(), kShard, from, upto);
    EXPECT_TRUE(rows) << rows.error().display();
    std::vector<uint64_t> out;
    for (const auto& r : *rows) out.push_back(r.seq);
    return out;
  }
  // Takes raw bytes, so a test can store a watermark of a length `write_drain_watermark` cannot
  // produce.
  void watermark_bytes(const std::string& v) { put(Cf::s_meta, keys::meta_key(kShard, 7), v); }
};

TEST_F(OutboxTest, ScanBounds) {
  add_rows(0, 9);
  // The neighbour's seq 3 must not show up in any scan below. The unbounded scan from 5 runs to
  // the end of this shard's rows and would reach it next if the walk did not stop at the shard
  // prefix.
  put(Cf::s_outbox, keys::outbox_key(kShard + 1, 3), "another shard");
  EXPECT_TRUE(seqs(5, 5).empty());
  EXPECT_EQ(seqs(5, std::nullopt), (std::vector<uint64_t>{5, 6, 7, 8, 9}));
  EXPECT_EQ(seqs(0, 2), (std::vector<uint64_t>{0, 1}));
  auto rows = outbox::scan_outbox(store(), kShard, 3, 4);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].mirror.effect().delete_edge().edge_uuid(), B(U(3)));
}

TEST_F(OutboxTest, DamagedRowsStopTheScan) {
  add_rows(0, 2);
  // Four prefix bytes and seven more make 11, one short of a full key. Seqs are stored big-endian,
  // so the 0xff bytes sort after rows 0 to 2, and the scan fails although it has read three good
  // rows by then.
  put(Cf::s_outbox, keys::shard_prefix(kShard) + std::string(7, '\xff'), "");
  auto short_key = outbox::scan_outbox(store(), kShard, 0, std::nullopt);
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error().display(), "malformed data: outbox key shorter than shard·seq");
  // Row 1 now holds bytes that do not decode. The literal is split because a hex escape takes in
  // every hex digit after it, and `a` and `b` would become part of the `\x05`.
  put(Cf::s_outbox, keys::outbox_key(kShard, 1),
      "\x12\x05"
      "ab");
  // The walk decodes row 0 and fails at row 1, so the short key at the end of the shard is never
  // reached and the error is of the Decode kind.
  auto undecodable = outbox::scan_outbox(store(), kShard, 0, 2);
  ASSERT_FALSE(undecodable);
  EXPECT_EQ(undecodable.error().kind(), GraphError::Kind::Decode);
}

// A key with bytes after its seq sorts between two rows and would read as a second row of the
// seq it begins with: the drainer would deliver that entry twice and the trim would count it.
TEST_F(OutboxTest, AKeyLongerThanShardAndSeqStopsTheScanAndTheTrim) {
  add_rows(4, 6);
  v1::MirrorOut m;
  m.set_target_shard(9);
  m.mutable_effect()->mutable_delete_edge()->set_edge_uuid(B(U(0x55)));
  // Sorts after the row of seq 5 and before that of seq 6, with a value that decodes well, so that
  // only the key length can give it away.
  put_message(Cf::s_outbox, keys::outbox_key(kShard, 5) + "x", m);
  auto scanned = outbox::scan_outbox(store(), kShard, 0, std::nullopt);
  ASSERT_FALSE(scanned) << "read as " << scanned->size() << " rows";
  EXPECT_EQ(scanned.error().display(), "malformed data: outbox key longer than shard·seq");
  // Rows before the damaged one still read.
  EXPECT_EQ(seqs(0, 5), (std::vector<uint64_t>{4}));
  // Watermark 100 with horizon 0 gives the trim the bound 100, which takes in the long key.
  std::string w;
  common::put_le64(w, 100);
  watermark_bytes(w);
  auto trim = outbox::outbox_trim_batch_with_horizon(store(), kShard, 1, 0);
  ASSERT_FALSE(trim);
  EXPECT_EQ(trim.error().display(), "malformed data: outbox key longer than shard·seq");
  // One at or past a scan's bound is not the scan's to read.
  del(Cf::s_outbox, keys::outbox_key(kShard, 5) + "x");
  del(Cf::s_outbox, keys::outbox_key(kShard, 6));
  // The walk compares the seq with the bound before it checks for extra bytes. With the bound 6 it
  // stops at this key without complaint; with the bound 7 the key is inside the range and fails
  // the scan.
  put_message(Cf::s_outbox, keys::outbox_key(kShard, 6) + "x", m);
  EXPECT_EQ(seqs(0, 6), (std::vector<uint64_t>{4, 5}));
  EXPECT_FALSE(outbox::scan_outbox(store(), kShard, 0, 7));
}

TEST_F(OutboxTest, Watermark) {
  EXPECT_EQ(*outbox::read_drain_watermark(store(), kShard), std::nullopt);
  // Each byte of the value differs, so a change of byte order would show in the raw bytes read
  // below: the lowest byte, 08, comes first.
  ASSERT_TRUE(outbox::write_drain_watermark(store(), kShard, 0x0102030405060708ull));
  EXPECT_EQ(*outbox::read_drain_watermark(store(), kShard), 0x0102030405060708ull);
  auto raw = outbox::get_meta(store(), kShard, 7);
  ASSERT_TRUE(raw && *raw);
  EXPECT_EQ(**raw, std::string("\x08\x07\x06\x05\x04\x03\x02\x01", 8));
  EXPECT_EQ(*outbox::get_meta(store(), kShard, 3), std::nullopt);
}

TEST_F(OutboxTest, TrimProposal) {
  struct Case {
    const char* what;
    std::optional<uint64_t> watermark;
    uint64_t horizon;
    std::optional<uint64_t> upto;
  };
  // The single row at seq 0 is what makes the bound 1 worth proposing; without a row below the
  // bound no batch would come back.
  add_rows(0, 0);
  // The bound is watermark minus horizon, so 101 and 100 give 1. With 5 and 100 the unsigned
  // difference would wrap to a huge bound and take the row, which is why the watermark is compared
  // with the horizon first.
  const std::vector<Case> cases = {
      {"no watermark", std::nullopt, 100, std::nullopt},
      {"watermark equal to the horizon", 100, 100, std::nullopt},
      {"one row behind the horizon", 101, 100, 1},
      {"watermark below the horizon", 5, 100, std::nullopt},
  };
  for (const auto& c : cases) {
    if (c.watermark) {
      ASSERT_TRUE(outbox::write_drain_watermark(store(), kShard, *c.watermark));
    } else {
      del(Cf::s_meta, keys::meta_key(kShard, 7));
    }
    auto b = outbox::outbox_trim_batch_with_horizon(store(), kShard, 1234, c.horizon);
    // Two layers are checked in turn: the outer result says that the call did not fail, the inner
    // optional whether there is anything to trim.
    ASSERT_TRUE(b) << c.what;
    if (!c.upto) {
      EXPECT_EQ(*b, std::nullopt) << c.what;
      continue;
    }
    ASSERT_TRUE(*b) << c.what;
    const auto& batch = **b;
    EXPECT_EQ(batch.shard_id(), kShard);
    EXPECT_TRUE(batch.request_id().empty());
    EXPECT_EQ(batch.created_at_us(), 1234);
    EXPECT_TRUE(batch.interned().empty());
    EXPECT_EQ(batch.write_origin(), v1::WRITE_ORIGIN_NORMAL);
    ASSERT_EQ(batch.effects_size(), 1);
    EXPECT_EQ(batch.effects(0).trim_outbox().upto_seq(), *c.upto) << c.what;
  }
  // Rows only at or above the bound: nothing to propose.
  del(Cf::s_outbox, keys::outbox_key(kShard, 0));
  add_rows(5, 6);
  // 105 - 100 gives the bound 5, which leaves out row 5 and finds nothing. 106 moves it to 6, so
  // row 5 is taken and row 6 stays.
  ASSERT_TRUE(outbox::write_drain_watermark(store(), kShard, 105));
  EXPECT_EQ(*outbox::outbox_trim_batch_with_horizon(store(), kShard, 0, 100), std::nullopt);
  ASSERT_TRUE(outbox::write_drain_watermark(store(), kShard, 106));
  EXPECT_EQ((*outbox::outbox_trim_batch_with_horizon(store(), kShard, 0, 100))
                ->effects(0)
                .trim_outbox()
                .upto_seq(),
            6u);
}

// A backlog longer than a slice is trimmed a slice at a time: each batch's bound stops at the
// first row it leaves out (the seqs are sparse, so that bound is a seq, not a count), the rows
// below it are exactly the slice, and the last batch reaches the watermark's bound.
TEST_F(OutboxTest, ALongBacklogIsTrimmedASliceAtATime) {
  constexpr uint64_t kMiB = 1ull << 20;
  struct Case {
    const char* what;
    std::vector<std::pair<uint64_t, size_t>> rows;  // seq, bytes of the mirror's type name
    std::vector<uint64_t> slices;                   // the upto_seq of each trim, in order
  };
  std::vector<Case> cases;
  {
    Case c{"more rows than a slice", {}, {}};
    // Gives 10,005 rows at the even seqs 0 to 20,008. The first slice takes 10,000 rows, up to seq
    // 19,998, and stops at 20,000; the second takes the last five and keeps the watermark's bound,
    // 20,009.
    for (uint64_t i = 0; i < outbox::kTrimSliceRows + 5; ++i) c.rows.emplace_back(2 * i, 1);
    c.slices = {2 * outbox::kTrimSliceRows, c.rows.back().first + 1};
    cases.push_back(std::move(c));
  }
  {
    // Ten rows come to a little over 30 MiB, and an eleventh would pass 32 MiB, so the first bound
    // is seq 10. Rows 10 and 11 form the second slice, with the bound 12.
    Case c{"more bytes than a slice", {}, {10, 12}};
    for (uint64_t i = 0; i < 12; ++i) c.rows.emplace_back(i, 3 * kMiB);
    cases.push_back(std::move(c));
  }
  // Row 0 alone is over the byte limit but is taken because the slice is still empty; refusing it
  // would block the trim for good. Row 1 is then left out, giving the bound 1, and rows 1 to 3 go
  // together.
  cases.push_back({"a row larger than a slice goes alone",
                   {{0, outbox::kTrimSliceBytes + kMiB}, {1, 1}, {2, 1}, {3, 1}},
                   {1, 4}});

  uint32_t shard = kShard;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a shard of its own, so its rows and watermark do not mix with those of the
    // case before.
    ++shard;
    {
      auto txn = store().begin();
      v1::MirrorOut m;
      m.set_target_shard(9);
      m.mutable_effect()->mutable_delete_node()->set_uuid(B(U(1)));
      for (const auto& [seq, name_bytes] : c.rows) {
        m.set_etype_name(std::string(name_bytes, 'T'));
        ASSERT_TRUE(txn.put(store().cf(Cf::s_outbox), keys::outbox_key(shard, seq),
                            proto::encode_canonical(m)));
      }
      ASSERT_TRUE(txn.commit());
    }
    // One past the last row, so that with horizon 0 the whole backlog may be trimmed.
    const uint64_t watermark = c.rows.back().first + 1;
    ASSERT_TRUE(outbox::write_drain_watermark(store(), shard, watermark));
    std::vector<uint64_t> slices;
    for (;;) {
      auto b = outbox::outbox_trim_batch_with_horizon(store(), shard, 0, 0);
      ASSERT_TRUE(b) << b.error().display();
      // The watermark stays where it is; the loop ends because the deletions below leave no row
      // under the bound.
      if (!*b) break;
      // Also ends the loop when the proposals stop making progress, which would otherwise repeat
      // forever.
      ASSERT_LT(slices.size(), c.slices.size()) << "more trims than slices";
      const uint64_t upto = (*b)->effects(0).trim_outbox().upto_seq();
      slices.push_back(upto);
      // Applied as effect application does: every row below the bound goes.
      auto below = outbox::scan_outbox(store(), shard, 0, upto);
      ASSERT_TRUE(below);
      EXPECT_LE(below->size(), outbox::kTrimSliceRows);
      auto txn = store().begin();
      for (const auto& row : *below) {
        ASSERT_TRUE(txn.del(store().cf(Cf::s_outbox), keys::outbox_key(shard, row.seq)));
      }
      ASSERT_TRUE(txn.commit());
    }
    EXPECT_EQ(slices, c.slices);
    auto left = outbox::scan_outbox(store(), shard, 0, std::nullopt);
    ASSERT_TRUE(left);
    EXPECT_TRUE(left->empty());
  }
}

TEST_F(OutboxTest, SevenByteWatermarkIsRefused) {
  watermark_bytes(std::string(7, '\1'));
  auto r = outbox::read_drain_watermark(store(), kShard);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "malformed data: drain watermark is not 8 bytes");
  // The trim reads the watermark first and must pass its error on, not take the damaged value for
  // an absent one and report nothing to trim.
  auto t = outbox::outbox_trim_batch_with_horizon(store(), kShard, 0, 1);
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().display(), "malformed data: drain watermark is not 8 bytes");
}

TEST_F(OutboxTest, MirrorPresence) {
  v1::NodeRecord node;
  node.set_uuid(B(U(1)));
  put_message(Cf::g_node, keys::node_key(kShard, U(1)), node);
  v1::EdgeRecord stored;
  stored.set_edge_uuid(B(U(2)));
  stored.set_name("stored");
  put_message(Cf::g_edge, keys::edge_key(kShard, U(2)), stored);

  // Builds a mirror inside an expression, so that each case can stand in the table as a single
  // entry.
  auto mirror = [](auto fill) {
    v1::MirrorOut m;
    fill(m);
    return m;
  };
  struct Case {
    const char* what;
    v1::MirrorOut m;
    std::optional<bool> want;  // none: the malformed-uuid error
  };
  // Node 1 and edge 2 are stored and node 3 is not. The edge case has another name than the stored
  // edge, since only the key is looked up. The delete names the stored node 1 and still gives
  // false, because just the two put operations are looked up at all.
  const std::vector<Case> cases = {
      {"no effect", v1::MirrorOut(), false},
      {"effect without op", mirror([](v1::MirrorOut& m) { m.mutable_effect(); }), false},
      {"landed node",
       mirror([](v1::MirrorOut& m) { m.mutable_effect()->mutable_put_node()->set_uuid(B(U(1))); }),
       true},
      {"missing node",
       mirror([](v1::MirrorOut& m) { m.mutable_effect()->mutable_put_node()->set_uuid(B(U(3))); }),
       false},
      {"landed edge with other content", mirror([](v1::MirrorOut& m) {
         auto* e = m.mutable_effect()->mutable_put_edge();
         e->set_edge_uuid(B(U(2)));
         e->set_name("different");
       }),
       true},
      {"delete is never present", mirror([](v1::MirrorOut& m) {
         m.mutable_effect()->mutable_delete_node()->set_uuid(B(U(1)));
       }),
       false},
      {"short node uuid",
       mirror([](v1::MirrorOut& m) { m.mutable_effect()->mutable_put_node()->set_uuid("x"); }),
       std::nullopt},
      {"short edge uuid",
       mirror([](v1::MirrorOut& m) { m.mutable_effect()->mutable_put_edge()->set_edge_uuid(""); }),
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = outbox::mirror_present(store(), kShard, c.m);
    // Tests whether an answer is expected, not whether that answer is true: a `want` holding false
    // also takes this branch.
    if (c.want) {
      ASSERT_TRUE(r) << c.what;
      EXPECT_EQ(*r, *c.want) << c.what;
    } else {
      ASSERT_FALSE(r) << c.what;
      EXPECT_EQ(r.error().display(), "malformed data: uuid is not 16 bytes") << c.what;
    }
  }
}

TEST_F(OutboxTest, EngineFaultsPassOn) {
  add_rows(0, 2);
  damage_family(Cf::s_outbox);
  auto r = outbox::scan_outbox(store(), kShard, 0, std::nullopt);
  ASSERT_FALSE(r);
  // The walk asks the iterator for its status after the loop, so that a failed read is not taken
  // for the end of the shard's rows.
  EXPECT_EQ(r.error().kind(), GraphError::Kind::Tulm);
}

// The scan and the trim read only the shard's own rows: a neighbour shard's damaged table
// files fail neither.
TEST_F(OutboxTest, AnotherShardsDamagedTablesAreNotRead) {
  // The order matters: the neighbour's row is there when the family is damaged, and this shard's
  // own rows are added only afterwards.
  put(Cf::s_outbox, keys::outbox_key(kShard + 1, 0), "another shard");
  damage_family(Cf::s_outbox);
  add_rows(0, 2);
  watermark_bytes(std::string("\x0b\0\0\0\0\0\0\0", 8));  // 11
  open();
  EXPECT_EQ(seqs(0, std::nullopt), (std::vector<uint64_t>{0, 1, 2}));
  // Watermark 11 less horizon 10 gives the bound 1, so the trim walks row 0 only.
  auto trim = outbox::outbox_trim_batch_with_horizon(store(), kShard, 5, 10);
  ASSERT_TRUE(trim) << trim.error().display();
  ASSERT_TRUE(*trim);
  EXPECT_EQ((*trim)->effects(0).trim_outbox().upto_seq(), 1u);
}

// A seeded run over three neighbouring shards (the highest shard id among them, so that its
// prefix has no successor): rows at sparse seqs including 0 and 2^64-1, trims applied as their
// batches say, watermarks moved, reopens; after every step bounded and unbounded scans, a paged
// walk from the watermark, and the trim proposal are checked against a model of the rows.
TEST_F(OutboxTest, ScansAndTrimsFollowAModelOfTheRows) {
  const std::vector<uint32_t> shards = {0xFFFFFFFDu, 0xFFFFFFFEu, 0xFFFFFFFFu};
  const uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The seed is fixed and `pick` uses a plain remainder, because the standard fixes this engine's
  // output but not that of its distributions. A failing step can thus be repeated.
  std::mt19937_64 rng(20261220);
  auto pick = [&](uint64_t n) { return rng() % n; };
  // Three draws in four fall in 0 to 63, so seqs often repeat and bounds often hit rows. The rest
  // are 0 or one of the three highest values, where adding to a seq could overflow.
  auto some_seq = [&]() -> uint64_t {
    switch (pick(4)) {
      case 0:
        return pick(2) ? 0 : kMax - pick(3);
      default:
        return pick(64);
    }
  };
  std::map<uint32_t, std::set<uint64_t>> rows;  // the model
  std::map<uint32_t, std::optional<uint64_t>> watermark;

  auto model_scan = [&](uint32_t shard, uint64_t from, std::optional<uint64_t> upto) {
    std::vector<uint64_t> out;
    for (uint64_t seq : rows[shard]) {
      if (seq >= from && (!upto || seq < *upto)) out.push_back(seq);
    }
    return out;
  };
  auto scan = [&](uint32_t shard, uint64_t from, std::optional<uint64_t> upto) {
    auto r = outbox::scan_outbox(store(), shard, from, upto);
    EXPECT_TRUE(r) << r.error().display();
    std::vector<uint64_t> out;
    for (const auto& row : *r) {
      // The target shard is derived from the seq, which ties each value to its key. A mirror left
      // over from another row would show here, as the walk reuses one message.
      EXPECT_EQ(row.mirror.target_shard(), static_cast<uint32_t>(row.seq % 1000)) << row.seq;
      out.push_back(row.seq);
    }
    return out;
  };

  for (int step = 0; step < 200; ++step) {
    const uint32_t shard = shards[pick(shards.size())];
    switch (pick(10)) {
      case 0:
        open();
        break;
      case 1: {
        const uint64_t w = pick(3) ? pick(70) : kMax - pick(2);
        ASSERT_TRUE(outbox::write_drain_watermark(store(), shard, w));
        watermark[shard] = w;
        break;
      }
      case 2: {
        // Apply the proposed trim as effect application does: every row below upto_seq goes.
        const uint64_t horizon = pick(3) ? pick(20) : kMax;
        auto b = outbox::outbox_trim_batch_with_horizon(store(), shard, step, horizon);
        ASSERT_TRUE(b) << b.error().display();
        const auto w = watermark[shard];
        // The comparison with the horizon comes before the subtraction, which could otherwise
        // wrap.
        const bool want = w && *w > horizon && !model_scan(shard, 0, *w - horizon).empty();
        ASSERT_EQ(b->has_value(), want) << "step " << step;
        if (!want) break;
        const uint64_t upto = (*b)->effects(0).trim_outbox().upto_seq();
        // With at most 200 small rows in the run, no slice limit is reached, so the bound is never
        // moved down.
        EXPECT_EQ(upto, *w - horizon);
        EXPECT_EQ((*b)->shard_id(), shard);
        for (uint64_t seq : model_scan(shard, 0, upto)) {
          del(Cf::s_outbox, keys::outbox_key(shard, seq));
          rows[shard].erase(seq);
        }
        break;
      }
      default: {
        const uint64_t seq = some_seq();
        v1::MirrorOut m;
        m.set_target_shard(static_cast<uint32_t>(seq % 1000));
        m.mutable_effect()->mutable_delete_node()->set_uuid(B(U(static_cast<uint8_t>(seq))));
        // Writing a seq twice stores the same bytes again, and the model's set ignores the second
        // insert, so both sides still agree.
        put_message(Cf::s_outbox, keys::outbox_key(shard, seq), m);
        rows[shard].insert(seq);
      }
    }
    for (uint32_t s : shards) {
      EXPECT_EQ(scan(s, 0, std::nullopt), model_scan(s, 0, std::nullopt)) << "step " << step;
      for (int i = 0; i < 4; ++i) {
        const uint64_t from = some_seq();
        const std::optional<uint64_t> upto =
            pick(3) ? std::optional<uint64_t>(some_seq()) : std::nullopt;
        EXPECT_EQ(scan(s, from, upto), model_scan(s, from, upto))
            << "step " << step << " from " << from;
      }
      // A drainer's walk in pages of seq ranges from its watermark sees every row once, in order.
      const uint64_t start = watermark[s].value_or(0);
      for (uint64_t page : {1ull, 2ull, 7ull}) {
        std::vector<uint64_t> walked;
        for (uint64_t from = start;;) {
          // Stops at the highest seq instead of wrapping to a small one: with page 7 and `from` at
          // kMax - 3, the sum would overflow.
          const uint64_t upto = from > kMax - page ? kMax : from + page;
          for (uint64_t seq : scan(s, from, upto)) walked.push_back(seq);
          if (upto == kMax) break;
          from = upto;
          // Skip the empty stretch up to the next row, as a drainer with nothing in between would.
          auto next = rows[s].lower_bound(from);
          if (next == rows[s].end()) break;
          // Starts at the page boundary at or below the next row, but never goes back. From 3 with
          // page 7 the first page ends at 10; a next row at 12 rounds down to 7, and the maximum
          // keeps 10, so no row is read twice.
          from = std::max(from, *next - *next % page);
        }
        // An upper bound is exclusive, so no bounded page can return the row at 2^64-1; only a
        // scan without a bound does.
        for (uint64_t seq : scan(s, kMax, std::nullopt)) walked.push_back(seq);
        EXPECT_EQ(walked, model_scan(s, start, std::nullopt))
            << "step " << step << " page " << page;
      }
    }
    // Once store and model differ, later steps would only repeat the failure.
    if (HasFailure()) return;
  }
}

}  // namespace
}  // namespace kelvarin::graph
