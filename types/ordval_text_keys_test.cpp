// Texts drawn at random as index keys: the encoding of a text followed by further key bytes (the
// entry kind and the record's uuid) must sort as the pair (text, further bytes) does, and a seek
// to one text's encoding must find exactly that text's keys. The draws favour the bytes that the
// encoding treats specially (0x00, 0x01, 0xFF) and texts that extend one another.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "common/testutil/hex.h"
#include "types/ordval.h"

namespace kelvarin::types {
namespace {

using common::testutil::spaced_hex;

int sign(int c) { return (c > 0) - (c < 0); }

// std::string compares its bytes as unsigned chars.
int compare(const std::string& a, const std::string& b) { return sign(a.compare(b)); }

std::string encode(const std::string& text) {
  std::string out;
  ordval::encode_string_to(text, out);
  return out;
}

class TextDraws {
 public:
  explicit TextDraws(uint64_t seed) : rng_(seed) {}

  // A text of up to 12 bytes over a small alphabet, or one that extends an earlier draw.
  std::string text() {
    static const std::string kBytes[] = {std::string(1, '\0'), "\x01", "a", "b", "\x7f", "\xc3\xa9",
                                         "\xf4\x8f\xbf\xbf",   "\xff"};
    std::string t;
    if (!drawn_.empty() && pick(3) == 0) t = drawn_[pick(drawn_.size())];
    const size_t n = pick(6);
    for (size_t i = 0; i < n; ++i) t += kBytes[pick(std::size(kBytes))];
    drawn_.push_back(t);
    return t;
  }
  // The bytes after the value in an index key: one kind byte, then a uuid (here 2 bytes of it).
  std::string tail() { return std::string{static_cast<char>(pick(2)), byte(), byte()}; }

 private:
  size_t pick(size_t n) { return static_cast<size_t>(rng_() % n); }
  char byte() {
    static const char kTailBytes[] = {'\x00', '\x01', '\x7f', '\xfe', '\xff'};
    return kTailBytes[pick(std::size(kTailBytes))];
  }

  std::mt19937_64 rng_;
  std::vector<std::string> drawn_;
};

size_t rounds() {
  if (const char* env = std::getenv("KELVARIN_ORDVAL_ROUNDS"))
    return std::strtoull(env, nullptr, 10);
  return 20000;
}

TEST(OrdvalTextKeys, KeysSortAsTextThenTailAndSeeksFindOneText) {
  TextDraws draw(0x7e47);
  for (size_t n = 0; n < rounds(); ++n) {
    const std::string a = draw.text();
    const std::string b = draw.text();
    const std::string ta = draw.tail();
    const std::string tb = draw.tail();
    const std::string ka = encode(a) + ta;
    const std::string kb = encode(b) + tb;
    const int want = compare(a, b) != 0 ? compare(a, b) : compare(ta, tb);
    ASSERT_EQ(compare(ka, kb), want) << spaced_hex(a) << " / " << spaced_hex(ta) << " vs "
                                     << spaced_hex(b) << " / " << spaced_hex(tb);
    ASSERT_EQ(kb.starts_with(encode(a)), a == b) << spaced_hex(a) << " vs " << spaced_hex(b);
  }
}

}  // namespace
}  // namespace kelvarin::types
