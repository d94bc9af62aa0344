#include "common/checksum.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>

namespace kelvarin::common {
namespace {

TEST(Crc32, MatchesZlibCheckValues) {
  EXPECT_EQ(crc32(std::string_view("")), 0u);
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(crc32(std::string_view("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
}

// Files written by earlier builds carry zlib's checksums: every length around the sizes where a
// vectorised checksum changes strategy (16, 64, 256 bytes and more), at every alignment, and
// chained from any split point, must give zlib's answer.
TEST(Crc32, AgreesWithZlibAtEveryLengthAndAlignment) {
  std::string data(9000, '\0');
  uint32_t x = 12345;
  for (auto& c : data) {
    x = x * 1664525u + 1013904223u;
    c = static_cast<char>(x >> 24);
  }
  auto zlib = [](std::string_view s, uLong seed) {
    return static_cast<uint32_t>(
        ::crc32(seed, reinterpret_cast<const Bytef*>(s.data()), static_cast<uInt>(s.size())));
  };
  for (size_t align = 0; align < 8; ++align) {
    for (size_t len = 0; len <= 1100; len += (len < 300 ? 1 : 37)) {
      const std::string_view s = std::string_view(data).substr(align, len);
      ASSERT_EQ(crc32(s), zlib(s, 0)) << "length " << len << " at " << align;
    }
  }
  const std::string_view whole(data);
  for (size_t split : {size_t{0}, size_t{1}, size_t{63}, size_t{4096}, size_t{8999}}) {
    EXPECT_EQ(crc32(whole.substr(split), crc32(whole.substr(0, split))), zlib(whole, 0)) << split;
  }
}

TEST(Crc32, SeedContinuesAnEarlierCrc) {
  uint32_t whole = crc32(std::string_view("hello world"));
  uint32_t part = crc32(std::string_view(" world"), crc32(std::string_view("hello")));
  EXPECT_EQ(whole, part);
}

TEST(Fnv1a64, StandardAndEngineBases) {
  // Standard FNV-1a 64 test vectors.
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ull);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cull);
  EXPECT_EQ(fnv1a64("abc"), 0xe71fa2190541574bull);
  // The engine variant differs only in its starting value.
  EXPECT_EQ(fnv1a64("", kFnv64EngineOffset), kFnv64EngineOffset);
  EXPECT_EQ(fnv1a64("a", kFnv64EngineOffset),
            (kFnv64EngineOffset ^ 'a') * kFnv64Prime);
}

}  // namespace
}  // namespace kelvarin::common
