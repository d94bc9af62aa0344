#include "index/hnsw/persist_rows.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace kelvarin::index::hnsw {
namespace {

TEST(PersistRows, HeaderLayout) {
  IndexHeader h{0x0102030405060708ULL, 384, 16, 32, 200, 3, 1000, true, 77};
  const std::string b = encode_header(h);
  ASSERT_EQ(b.size(), 38u);
  EXPECT_EQ(uint8_t(b[0]), 2);
  EXPECT_EQ(uint8_t(b[1]), 0x08);  // watermark little-endian
  EXPECT_EQ(uint8_t(b[8]), 0x01);
  EXPECT_EQ(uint8_t(b[9]), 384 & 0xff);
  EXPECT_EQ(uint8_t(b[10]), 384 >> 8);
  EXPECT_EQ(uint8_t(b[13]), 16);
  EXPECT_EQ(uint8_t(b[17]), 32);
  EXPECT_EQ(uint8_t(b[21]), 200);
  EXPECT_EQ(uint8_t(b[25]), 3);
  EXPECT_EQ(uint8_t(b[29]), 1000 & 0xff);
  EXPECT_EQ(uint8_t(b[33]), 1);
  EXPECT_EQ(uint8_t(b[34]), 77);
  EXPECT_EQ(decode_header(b), h);
}

TEST(PersistRows, MalformedRowsAreRefused) {
  std::string header = encode_header(IndexHeader{});
  struct Case {
    std::string bytes;
    bool header;
    std::string want;
  };
  std::string bad_version = header;
  bad_version[0] = 1;
  const Case cases[] = {
      {header.substr(0, 37), true, "malformed v_hnsw header"},
      {header + "x", true, "malformed v_hnsw header"},
      {bad_version, true, "malformed v_hnsw header"},
      {std::string(20, '\0'), false, "malformed v_hnsw idmap row"},
      {std::string(22, '\0'), false, "malformed v_hnsw idmap row"},
  };
  for (const Case& c : cases) {
    const std::string got = c.header ? decode_header(c.bytes).error().display()
                                     : decode_node_row(c.bytes).error().display();
    EXPECT_EQ(got, c.want) << c.bytes.size();
  }
  EXPECT_EQ(decode_f32s("abcde", "v_vec f32 blob").error().display(), "malformed v_vec f32 blob");
  EXPECT_EQ(decode_u32s("abc", "v_hnsw links blob").error().display(),
            "malformed v_hnsw links blob");
}

TEST(PersistRows, NodeRowAndBlobs) {
  Uuid16::Bytes ub{};
  for (size_t i = 0; i < ub.size(); ++i) ub[i] = uint8_t(i + 1);
  const NodeRow row{Uuid16(ub), true, 5};
  std::string b = encode_node_row(row);
  ASSERT_EQ(b.size(), 21u);
  EXPECT_EQ(uint8_t(b[16]), 1);
  EXPECT_EQ(uint8_t(b[17]), 5);
  EXPECT_EQ(decode_node_row(b), row);
  b[16] = 7;  // any non-zero flag is a tombstone
  EXPECT_TRUE(decode_node_row(b)->tombstoned);

  const float nan = std::numeric_limits<float>::quiet_NaN();
  const std::vector<float> v{1.5f, -0.0f, nan, 1e-45f};
  const std::string fb = encode_f32s(v);
  ASSERT_EQ(fb.size(), 16u);
  EXPECT_EQ(uint8_t(fb[3]), 0x3f);  // 1.5f = 0x3FC00000, little-endian
  const auto back = decode_f32s(fb, "x");
  ASSERT_TRUE(back.has_value());
  for (size_t i = 0; i < v.size(); ++i) {
    EXPECT_EQ(std::bit_cast<uint32_t>((*back)[i]), std::bit_cast<uint32_t>(v[i]));
  }
  const std::vector<uint32_t> ids{0, 1, 0xdeadbeef};
  EXPECT_EQ(decode_u32s(encode_u32s(ids), "x"), ids);
  EXPECT_EQ(id_row_bytes(0x01020304), std::string("\x01\x02\x03\x04", 4));
  EXPECT_EQ(links_row_bytes(1, 2), std::string("\0\0\0\x01\0\0\0\x02", 8));
}

TEST(PersistRows, HeaderOfAnIndex) {
  Hnsw empty;
  EXPECT_EQ(header_of(empty, 9), (IndexHeader{9, 0, 16, 32, 200, 0, 0, false, 0}));
  Hnsw h;
  ASSERT_TRUE(h.insert(Uuid16(), std::vector<float>{1, 2, 3}).has_value());
  ASSERT_TRUE(h.insert(Uuid16(), std::vector<float>{1, 2, 4}).has_value());
  const IndexHeader got = header_of(h, 4);
  EXPECT_EQ(got.dim, 3u);
  EXPECT_EQ(got.node_count, 2u);  // tombstoned entries count
  EXPECT_TRUE(got.has_entry);
  EXPECT_EQ(got.entry, *h.graph->entry());
  EXPECT_EQ(got.top_level, h.graph->max_level());
}

}  // namespace
}  // namespace kelvarin::index::hnsw
