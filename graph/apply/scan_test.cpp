/*
 * Checks paged scans, prefix deletes and document id removal against a store provided by the
 * fixture, down to exact page sizes, charges and error texts. `put_rows` commits its rows in a
 * transaction of its own, and the scans then run in transactions begun afterwards. Tests pass in
 * the budget themselves, so its counters add up over several calls and can start just below a
 * limit. Each scan test keeps to its own key prefixes, which makes the expected counts easy to
 * derive.
 */
#include "graph/apply/scan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/coding.h"
#include "graph/testutil/store_fixture.h"

namespace kelvarin::graph::apply {
namespace {

namespace keys = storage::keys;
using storage::Cf;
using testing::StoreFixture;
using testing::U;

// Rows of the g_node family under a one-byte prefix of our own, so the tests control key lengths.
std::string row_key(uint8_t prefix, uint32_t i) {
  // Five bytes, the counter big-endian so that byte order follows `i`: row 256 under 0x11 is 11 00
  // 00 01 00.
  std::string k(1, static_cast<char>(prefix));
  common::put_be32(k, i);
  return k;
}

class ScanTest : public StoreFixture {
 protected:
  const tulmdb::ColumnFamilyRef& cf() const { return store().cf(Cf::g_node); }

  // Each row costs a scan 5 + `value_len` bytes. A failed ASSERT returns from this helper only,
  // not from the test that called it.
  void put_rows(uint8_t prefix, uint32_t n, size_t value_len = 1) {
    auto txn = store().begin();
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_TRUE(txn.put(cf(), row_key(prefix, i), std::string(value_len, 'v')));
    }
    ASSERT_TRUE(txn.commit());
  }

  // The sizes of the pages that a scan of the prefix reads, the final empty page included.
  std::vector<size_t> page_sizes(std::string_view prefix, AuthorizationBudget& budget) {
    // Repeats the resume loop of `scan_prefix_bounded` by hand, because an action sees rows and
    // not where one page ends.
    auto txn = store().begin();
    const auto upper = prefix_successor(prefix);
    std::string lower(prefix);
    std::vector<size_t> sizes;
    for (;;) {
      auto page = read_scan_page(txn, cf(), lower, upper, budget);
      EXPECT_TRUE(page) << page.error().display();
      if (!page) return sizes;
      sizes.push_back(page->size());
      if (page->empty()) return sizes;
      // Built by count, since appending the literal "\0" would add nothing and the last row would
      // be read again.
      lower = page->back().key + std::string(1, '\0');
    }
  }

  // Every key a full scan hands to its action.
  GraphResult<std::vector<std::string>> scan_keys(std::string_view prefix,
                                                  AuthorizationBudget& budget) {
    auto txn = store().begin();
    std::vector<std::string> seen;
    auto s = scan_prefix_bounded(txn, cf(), prefix, budget,
                                 [&](std::string_view k, std::string_view) -> GraphStatus {
                                   seen.emplace_back(k);
                                   return {};
                                 });
    // The keys seen before a failure are dropped here, so a test that needs them must call the
    // scan directly.
    if (!s) return graph_fail(std::move(s.error()));
    return seen;
  }
};

TEST(PrefixSuccessor, Table) {
  struct Case {
    std::string prefix;
    std::optional<std::string> successor;
  };
  // Trailing 0xFF bytes fall away and the last byte left goes up by one, so 00 01 ff gives 00 02,
  // while a prefix of 0xFF bytes alone has no successor. Strings with zero bytes are given a
  // length, as a plain literal would end at the first one.
  const Case cases[] = {
      {"", std::nullopt},
      {"\xff\xff", std::nullopt},
      {std::string("\x00\x01\xff", 3), std::string("\x00\x02", 2)},
      {"\x12\xff", "\x13"},
      {std::string("\x00\x00\x00\x07", 4), std::string("\x00\x00\x00\x08", 4)},
      {"ab", "ac"},
  };
  for (const auto& c : cases) EXPECT_EQ(prefix_successor(c.prefix), c.successor);
}

TEST_F(ScanTest, PagesHoldAtMost256Rows) {
  put_rows(0x10, 256);
  put_rows(0x11, 257);
  AuthorizationBudget budget;
  // A page filled exactly to the limit cannot tell that nothing follows, so an empty read comes
  // after it.
  EXPECT_EQ(page_sizes("\x10", budget), (std::vector<size_t>{256, 0}));
  EXPECT_EQ(page_sizes("\x11", budget), (std::vector<size_t>{256, 1, 0}));
  EXPECT_EQ(budget.rows_read, 256u + 257u);
  // Five key bytes and one value byte a row, 513 rows in all; the empty pages add nothing.
  EXPECT_EQ(budget.bytes_read, (256u + 257u) * 6u);
  AuthorizationBudget full;
  auto keys = scan_keys("\x11", full);
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 257u);
  EXPECT_EQ(keys->back(), row_key(0x11, 256));
  EXPECT_EQ(full.rows_read, 257u);
}

TEST_F(ScanTest, PageBytesLimitTakesAnOversizedRowAlone) {
  const std::string five_mib(5u << 20, 'x');
  const std::string three_mib(3u << 20, 'y');
  const std::string two_mib(2u << 20, 'z');
  put(Cf::g_node, row_key(0x20, 0), five_mib);
  put(Cf::g_node, row_key(0x20, 1), "small");
  put(Cf::g_node, row_key(0x21, 0), three_mib);
  put(Cf::g_node, row_key(0x21, 1), two_mib);
  AuthorizationBudget budget;
  EXPECT_EQ(page_sizes("\x20", budget), (std::vector<size_t>{1, 1, 0}));
  // Either row would fit a page alone, but 3 MiB and 2 MiB together pass the 4 MiB limit.
  EXPECT_EQ(page_sizes("\x21", budget), (std::vector<size_t>{1, 1, 0}));
  // Rows left for the next page are charged once, when taken.
  EXPECT_EQ(budget.rows_read, 4u);
  // Four keys of five bytes, then the four values, the lone 5 being the length of "small".
  EXPECT_EQ(budget.bytes_read, 4 * 5 + five_mib.size() + 5 + three_mib.size() + two_mib.size());
  // Up to the limit itself, rows share a page.
  put(Cf::g_node, row_key(0x22, 0), std::string(kScanPageBytes / 2 - 5, 'a'));
  put(Cf::g_node, row_key(0x22, 1), std::string(kScanPageBytes / 2 - 5, 'b'));
  put(Cf::g_node, row_key(0x22, 2), "c");
  // With its five-byte key each of the first two rows is 2,097,152 bytes, together exactly
  // 4,194,304. The limit is broken only by going above it, so they share a page and the third row
  // moves on.
  EXPECT_EQ(page_sizes("\x22", budget), (std::vector<size_t>{2, 1, 0}));
}

TEST_F(ScanTest, RowBudgetBoundary) {
  put_rows(0x30, 2);
  AuthorizationBudget budget;
  budget.rows_read = 999'999'999;
  std::vector<std::string> seen;
  auto txn = store().begin();
  auto s = scan_prefix_bounded(txn, cf(), "\x30", budget,
                               [&](std::string_view k, std::string_view) -> GraphStatus {
                                 seen.emplace_back(k);
                                 return {};
                               });
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), GraphError::Kind::ResourceLimit);
  EXPECT_EQ(s.error().display(), "graph authorization scan exceeds row-count limit");
  // The failing page never reached the action.
  EXPECT_TRUE(seen.empty());
  // The first row brings the count to 1,000,000,000, which still passes; the second is refused but
  // stays counted. The whole page is lost with it, including the row that was within the limit.
  EXPECT_EQ(budget.rows_read, 1'000'000'001u);

  AuthorizationBudget one_more;
  one_more.rows_read = 999'999'999;
  put_rows(0x31, 1);
  auto ok = scan_keys("\x31", one_more);
  ASSERT_TRUE(ok) << ok.error().display();
  // Landing exactly on the cap is allowed.
  EXPECT_EQ(one_more.rows_read, 1'000'000'000u);
}

TEST_F(ScanTest, ByteBudgetAndSmallerMaxima) {
  put_rows(0x40, 3, 10);  // 15 bytes a row
  AuthorizationBudget bytes;
  // Exactly two rows of 15 bytes; the third would make 45.
  bytes.max_bytes = 30;
  auto b = scan_keys("\x40", bytes);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().display(), "graph authorization scan exceeds byte-count limit");
  AuthorizationBudget rows;
  rows.max_rows = 2;
  auto r = scan_keys("\x40", rows);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "graph authorization scan exceeds row-count limit");
  // Larger maxima never raise the caps.
  AuthorizationBudget big;
  big.max_rows = ~uint64_t{0};
  // Already at the built-in cap, so the very first row fails however large `max_rows` is.
  big.rows_read = 1'000'000'000;
  auto g = scan_keys("\x40", big);
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().display(), "graph authorization scan exceeds row-count limit");
}

TEST_F(ScanTest, AllFfPrefixReadsToTheEndAndNoFurther) {
  // Sorts just before the inclusive lower bound, so reading it would show as a third row in the
  // count.
  put(Cf::g_node, "\xff\xff\xff\xfe", "below");
  put(Cf::g_node, "\xff\xff\xff\xff", "a");
  put(Cf::g_node, "\xff\xff\xff\xff\x01", "b");
  AuthorizationBudget budget;
  // This prefix has no successor, so the scan has no upper bound and runs to the end of the
  // family.
  auto keys = scan_keys("\xff\xff\xff\xff", budget);
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"\xff\xff\xff\xff", "\xff\xff\xff\xff\x01"}));
  EXPECT_EQ(budget.rows_read, 2u);
}

TEST_F(ScanTest, ActionMayDeleteAndWriteTheScannedFamily) {
  // Enough for two pages, 256 and 44 rows, so the second is read after the action has changed the
  // family.
  put_rows(0x50, 300);
  auto txn = store().begin();
  AuthorizationBudget budget;
  uint32_t calls = 0;
  auto s = scan_prefix_bounded(txn, cf(), "\x50", budget,
                               [&](std::string_view k, std::string_view) -> GraphStatus {
                                 ++calls;
                                 EXPECT_TRUE(txn.del(cf(), k));
                                 // A row written below the resume key is not read again.
                                 EXPECT_TRUE(txn.put(cf(), row_key(0x50, 0), "back"));
                                 return {};
                               });
  ASSERT_TRUE(s) << s.error().display();
  // Row 0 exists again after every call. A scan that restarted from the prefix would keep finding
  // it and go past 300.
  EXPECT_EQ(calls, 300u);
  EXPECT_EQ(budget.rows_read, 300u);
}

TEST_F(ScanTest, ActionErrorEndsTheScanUnchanged) {
  put_rows(0x51, 5);
  auto txn = store().begin();
  AuthorizationBudget budget;
  int calls = 0;
  auto s = scan_prefix_bounded(txn, cf(), "\x51", budget,
                               [&](std::string_view, std::string_view) -> GraphStatus {
                                 if (++calls == 2) return graph_fail(GraphError::malformed("stop"));
                                 return {};
                               });
  ASSERT_FALSE(s);
  // The action's own error comes back, not one made by the scan.
  EXPECT_EQ(s.error().display(), "malformed data: stop");
  EXPECT_EQ(calls, 2);
}

TEST_F(ScanTest, DeletePrefixStreaming) {
  put_rows(0x60, 300, 3);
  // The successor of 0x60 is 0x61, so these rows lie directly beyond the exclusive end and must
  // survive.
  put_rows(0x61, 2);
  auto txn = store().begin();
  AuthorizationBudget empty;
  ASSERT_TRUE(delete_prefix_streaming(txn, store(), Cf::g_node, "\x5f", empty));
  // A prefix without rows succeeds and leaves the budget as it was created.
  EXPECT_EQ(empty, AuthorizationBudget{});
  AuthorizationBudget budget;
  ASSERT_TRUE(delete_prefix_streaming(txn, store(), Cf::g_node, "\x60", budget));
  EXPECT_EQ(budget.rows_read, 300u);
  // Five key bytes and three value bytes a row: values are charged although the delete ignores
  // them.
  EXPECT_EQ(budget.bytes_read, 300u * 8u);
  ASSERT_TRUE(txn.commit());
  AuthorizationBudget after;
  auto left = scan_keys("\x60", after);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
  auto other = scan_keys("\x61", after);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->size(), 2u);
}

TEST_F(ScanTest, DeleteDocidRow) {
  const auto uuid = U(9);
  std::string id;
  // Big-endian as `delete_docid_row` decodes it, so 77 is stored as 00 00 00 4d and leads to the
  // reverse key below.
  common::put_be32(id, 77);
  put(Cf::d_docid, keys::docid_key(kShard, uuid), id);
  put(Cf::d_docid, keys::docid_reverse_key(kShard, 77), testing::B(uuid));
  // Three bytes where four are required, to reach the malformed case.
  put(Cf::d_docid, keys::docid_key(kShard, U(10)), "abc");
  {
    auto txn = store().begin();
    // No forward row: nothing to do.
    ASSERT_TRUE(delete_docid_row(txn, store(), kShard, U(11)));
    auto bad = delete_docid_row(txn, store(), kShard, U(10));
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().display(), "malformed data: docid forward value is not 4 bytes");
    // The refusal comes before any delete, so the row is still there and the same transaction can
    // go on to remove the good record.
    EXPECT_TRUE(txn.get(store().cf(Cf::d_docid), keys::docid_key(kShard, U(10))));
    ASSERT_TRUE(delete_docid_row(txn, store(), kShard, uuid));
    ASSERT_TRUE(txn.commit());
  }
  // A new transaction, so the lookups see what was committed.
  auto txn = store().begin();
  EXPECT_FALSE(txn.get(store().cf(Cf::d_docid), keys::docid_key(kShard, uuid)));
  EXPECT_FALSE(txn.get(store().cf(Cf::d_docid), keys::docid_reverse_key(kShard, 77)));
}

TEST_F(ScanTest, EngineFailureIsAnIteratorFailure) {
  put_rows(0x70, 20, 100);
  damage_family(Cf::g_node);
  AuthorizationBudget budget;
  auto s = scan_keys("\x70", budget);
  ASSERT_FALSE(s);
  // This text comes from the status check after the page loop, which keeps a failed read from
  // passing for an empty prefix.
  EXPECT_EQ(s.error().display(), "malformed data: authorization iterator failure");
}

}  // namespace
}  // namespace kelvarin::graph::apply
