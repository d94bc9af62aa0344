/*
 * Checks CID parsing and rendering on known vectors, broken input and the largest size, and the
 * base32 and base58btc codecs on their own. A known CID goes in once as bytes and once as text;
 * both must give equal `Cid` values, and rendering must restore the input. The vectors are
 * literals, so an encoder and decoder that share a mistake still fail. The tests share no state
 * and may run in any order.
 */
#include "common/cid.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "common/hex.h"

namespace kelvarin::common {
namespace {

// `h` must be valid hex, since the result is dereferenced without a check.
std::string unhex(std::string_view h) {
  auto v = from_hex(h);
  return std::string(v->begin(), v->end());
}

// Known vectors computed outside this code:
//   b3sum --no-names <(printf hello)           -> the BLAKE3 digest of "hello"
//   python3: hashlib.sha256(b"hello").digest()  -> the SHA-256 digest of "hello"
//   python3: "b" + base64.b32encode(cid_bytes).decode().lower().rstrip("=")  -> the v1 text
//   python3: integer base-58 conversion of 0x1220 || sha256 over the Bitcoin alphabet -> v0 text
struct KnownCid {
  std::string bytes_hex;
  std::string text;
  uint64_t version;
  uint64_t codec;
  uint64_t hash;
};

TEST(Cid, KnownVectorsRoundTripInBothForms) {
  // The first case reads 01 (version), 55 (codec), 1e (hash code), 20 (32 digest bytes), then the
  // digest: 36 bytes. The last has no version byte: its leading 12 is already the hash code, and
  // the dag-pb codec is implied.
  const KnownCid cases[] = {
      {"01551e20ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f",
       "bafkr4ihkr4ld3m4gqkjf4reryxsy2s5tkbxprqkow6fin2iiyvreuzzab4", 1, kCodecRaw, kHashBlake3},
      {"017112202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
       "bafyreibm6jg3ux5qumhcn2b3flc3tyu6dmlb4xa7u5bf44yegnrjhc4yeq", 1, kCodecDagCbor,
       kHashSha2_256},
      {"12202cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824",
       "QmRN6wdp1S2A5EtjW9A3M1vKSBuQQGcgvuhoMUoEz4iiT5", 0, kCodecDagPb, kHashSha2_256},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string bytes = unhex(c.bytes_hex);
    auto from_bytes = parse_cid_bytes(bytes);
    ASSERT_TRUE(from_bytes) << from_bytes.error().display();
    EXPECT_EQ(from_bytes->version, c.version);
    EXPECT_EQ(from_bytes->codec, c.codec);
    EXPECT_EQ(from_bytes->hash_code, c.hash);
    EXPECT_EQ(from_bytes->digest.size(), 32u);
    EXPECT_EQ(from_bytes->to_bytes(), bytes);
    EXPECT_EQ(from_bytes->to_text(), c.text);
    auto from_text = parse_cid_text(c.text);
    ASSERT_TRUE(from_text) << from_text.error().display();
    EXPECT_EQ(*from_text, *from_bytes);
  }
}

TEST(Cid, OtherMultibasesParseButRenderCanonically) {
  const std::string canonical = "bafkr4ihkr4ld3m4gqkjf4reryxsy2s5tkbxprqkow6fin2iiyvreuzzab4";
  const std::string bytes =
      unhex("01551e20ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f");
  std::string upper = "B";
  for (char c : canonical.substr(1)) upper.push_back(static_cast<char>(std::toupper(c)));
  for (const std::string& text : {upper, "z" + base58btc_encode(bytes), "f" + to_hex(bytes)}) {
    SCOPED_TRACE(text);
    auto cid = parse_cid_text(text);
    ASSERT_TRUE(cid) << cid.error().display();
    // A parsed `Cid` keeps no trace of the base it was read from, so all three texts render in the
    // 'b' form.
    EXPECT_EQ(cid->to_text(), canonical);
    EXPECT_NE(text, canonical);
  }
}

TEST(Cid, StrictParsingRefusesNoncanonicalOrBrokenInput) {
  const std::string good =
      unhex("01551e20ea8f163db38682925e4491c5e58d4bb3506ef8c14eb78a86e908c5624a67200f");
  struct Bad {
    const char* name;
    std::string bytes;
  };
  // The short and long digest cases leave the declared length at 32 while 31 or 33 bytes follow.
  // The codec case ends in 0x80, whose continuation bit announces a byte that is not there.
  const Bad bytes_cases[] = {
      {"empty", ""},
      {"version 2", "\x02" + good.substr(1)},
      {"version 0 spelled as a varint", std::string(1, '\0') + good.substr(1)},
      {"padded varint", "\x81\x00" + good.substr(1)},
      {"digest one byte short", good.substr(0, good.size() - 1)},
      {"digest one byte long", good + "x"},
      {"truncated in the codec", good.substr(0, 1) + "\x80"},
  };
  for (const auto& c : bytes_cases) {
    EXPECT_FALSE(parse_cid_bytes(c.bytes)) << c.name;
  }
  // The 36 bytes are 288 bits but 58 base32 characters carry 290, so the last character has two
  // spare bits that must be zero. '4' stands for 28 (11100) and passes; '5' stands for 29 (11101)
  // and sets a spare bit. A lone "b" is a known prefix over an empty CID.
  const char* text_cases[] = {
      "",
      "b",
      "x"
      "afkr4ihkr4ld3m4gqkjf4reryxsy2s5tkbxprqkow6fin2iiyvreuzzab4",    // unknown multibase
      "bafkr4ihkr4ld3m4gqkjf4reryxsy2s5tkbxprqkow6fin2iiyvreuzzab4=",  // padding
      "bafkr4ihkr4ld3m4gqkjf4reryxsy2s5tkbxprqkow6fin2iiyvreuzzab5",   // stray trailing bits
      "bafkr4ihkr4ld3m4gqkjf4reryxsy2s5tkbxprqkow6fin2iiyvreuzzaB4",   // mixed case
      "QmRN6wdp1S2A5EtjW9A3M1vKSBuQQGcgvuhoMUoEz4iiT0",                // '0' is not base58
  };
  for (const char* t : text_cases) EXPECT_FALSE(parse_cid_text(t)) << t;
}

TEST(Cid, TheLargestCidParsesInEveryMultibaseAndLongerTextIsRefusedUnread) {
  // Nine-byte codec and hash code and the longest digest: the longest binary form that parses.
  const Cid largest = Cid::v1((uint64_t{1} << 63) - 1, (uint64_t{1} << 63) - 2,
                              std::string(kMaxMultihashDigest, '\xA5'));
  const std::string bytes = largest.to_bytes();
  // One version byte, nine each for codec and hash code, two for the digest length (128 does not
  // fit in one varint byte) and 128 of digest make 149.
  ASSERT_EQ(bytes.size(), 149u);
  const std::string hex = to_hex(bytes);
  std::string upper_hex = hex;
  for (char& c : upper_hex) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    const char* base;
    std::string text;
    std::string padding;  // one more character of the same alphabet
  };
  const Case cases[] = {
      {"base32", largest.to_text(), "a"},
      {"upper base32", "B" + base32_encode(bytes, true), "A"},
      {"base58", "z" + base58btc_encode(bytes), "2"},
      {"base16", "f" + hex, "a"},
      {"upper base16", "F" + upper_hex, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    auto parsed = parse_cid_text(c.text);
    ASSERT_TRUE(parsed) << parsed.error().display();
    EXPECT_EQ(*parsed, largest);
    // Base58 decoding time grows with the square of the length: text longer than the largest
    // CID's widest form (base16) is refused before any of it is decoded, however long.
    for (size_t extra : {size_t{1}, size_t{2}, size_t{200000}}) {
      // The limit is 299 characters, the prefix and 298 hex digits. An `extra` of 1 therefore
      // gives 300, the first refused length, whichever base the text started in.
      std::string longer = c.text;
      while (longer.size() < 1 + hex.size() + extra) longer += c.padding;
      auto refused = parse_cid_text(longer);
      ASSERT_FALSE(refused) << extra;
      EXPECT_EQ(refused.error().display(), "CID text too long") << extra;
    }
  }
}

TEST(Base32, LowerCaseWithoutPaddingMatchesTheRfcVectors) {
  // RFC 4648 section 10, lower-cased, padding removed.
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"f", "my"},
      {"fo", "mzxq"},
      {"foo", "mzxw6"},
      {"foob", "mzxw6yq"},
      {"fooba", "mzxw6ytb"},
      {"foobar", "mzxw6ytboi"},
  };
  // "f" is 01100110, which splits into 01100 ('m') and 110, filled with zeros to 11000 ('y'). Five
  // bytes fill a group of eight characters exactly, and six start the next.
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(base32_encode(plain), enc);
    auto dec = base32_decode(enc);
    ASSERT_TRUE(dec) << enc;
    EXPECT_EQ(*dec, plain);
  }
}

TEST(Base58, LeadingZeroBytesBecomeOnes) {
  const std::string bytes("\x00\x00\x01", 3);
  // Each zero byte gives a '1', and the value 1 gives '2', the alphabet's second character.
  // Without the leading '1's, decoding could not restore the length.
  EXPECT_EQ(base58btc_encode(bytes), "112");
  auto back = base58btc_decode("112");
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, bytes);
}

}  // namespace
}  // namespace kelvarin::common
