#include "common/checksum.h"

#include <gtest/gtest.h>

namespace kelvarin::common {
namespace {

TEST(Crc32, MatchesZlibCheckValues) {
  EXPECT_EQ(crc32(std::string_view("")), 0u);
  EXPECT_EQ(crc32(std::string_view("123456789")), 0xCBF43926u);  // the standard check value
  EXPECT_EQ(crc32(std::string_view("The quick brown fox jumps over the lazy dog")), 0x414FA339u);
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
