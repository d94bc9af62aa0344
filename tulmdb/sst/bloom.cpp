/*
 * Builds, probes and serializes a Bloom filter whose bit positions for a key come from one 64-bit
 * hash: the low half is the start, the high half the step. A new filter takes its shape from a key
 * count and an error rate, a decoded one from its payload, and both go through set_bit_count so
 * that the remainder constant matches the bit count. Adding, testing and prefetching must walk the
 * same positions, or keys that were added would be reported absent.
 */
#include "tulmdb/sst/bloom.h"

#include <xxhash.h>

#include <cmath>
#include <cstring>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/varint.h"

namespace kelvarin::tulmdb {

namespace {

constexpr double kLn2 = 0.6931471805599453;
constexpr double kLn2Squared = 0.4804530139182014;
constexpr double kLnDefaultRate = -4.605170185988091;  // ln 0.01
constexpr uint64_t kMinSizedKeys = 1024;
// Sizing never gives more probes than this; a filter that asks for more is damaged, and each test
// of a key against it would otherwise take up to 2^32 probes.
constexpr uint64_t kMaxProbes = 30;

// Dividing first avoids the overflow that bits + 63 would have for a count near 2^64, which decode
// may pass in. 9816 bits fill 153 words and part of another, so the result is 154.
uint64_t word_count(uint64_t bits) { return bits / 64 + (bits % 64 != 0 ? 1 : 0); }

}  // namespace

Bloom Bloom::sized(uint64_t expected_keys, double fp_rate) {
  const double n =
      static_cast<double>(expected_keys < kMinSizedKeys ? kMinSizedKeys : expected_keys);
  // A NaN rate fails both comparisons and so takes the default too.
  const double ln_p = (fp_rate > 0.0 && fp_rate < 1.0) ? std::log(fp_rate) : kLnDefaultRate;
  // The optimal size is -n ln p / (ln 2)^2: 1024 keys at 0.01 give about 9815.1, hence 9816 bits.
  // The best probe count is bits per key times ln 2, here 6.64, rounded to 7.
  const double x = ln_p * n / -kLn2Squared;
  uint64_t m = static_cast<uint64_t>(x) + 1;
  if (m < 64) m = 64;
  double k = std::floor(x / n * kLn2 + 0.5);
  if (k < 1) k = 1;
  if (k > kMaxProbes) k = kMaxProbes;

  Bloom b;
  b.set_bit_count(m);
  b.probe_count_ = static_cast<uint32_t>(k);
  b.hash_id_ = kHashXxh3;
  b.words_.assign(word_count(m), 0);
  return b;
}

void Bloom::set_bit_count(uint64_t bits) {
  bit_count_ = bits;
  const uint32_t modulus = static_cast<uint32_t>(bits);
  // This is 2^64 / modulus rounded up. For modulus 64 it is 2^58: position 70 leaves 6 * 2^58 in
  // the low 64 bits, and probe_bit turns that into 6. For modulus 1 the sum wraps to 0, which
  // still gives the right remainder, 0.
  mod_magic_ = modulus == 0 ? 0 : ~uint64_t{0} / modulus + 1;
}

uint64_t Bloom::hash_key(uint8_t hash_id, std::string_view key) {
  if (hash_id == kHashFnv) return common::fnv1a64(key, common::kFnv64EngineOffset);
  return XXH3_64bits(key.data(), key.size());
}

void Bloom::add_hash(uint64_t h) {
  const uint32_t modulus = static_cast<uint32_t>(bit_count_);
  if (modulus == 0) return;
  const uint32_t h2 = static_cast<uint32_t>(h >> 32);
  uint32_t pos = static_cast<uint32_t>(h);
  for (uint32_t i = 0; i < probe_count_; ++i) {
    const uint32_t bit = probe_bit(pos, modulus);
    words_[bit / 64] |= uint64_t{1} << (bit % 64);
    // The position wraps at 2^32 before the remainder is taken; stored filters depend on that, so
    // a wider type here would move the later probes.
    pos += h2;
  }
}

bool Bloom::may_contain_hash(uint64_t h) const {
  const uint32_t modulus = static_cast<uint32_t>(bit_count_);
  // A filter whose bit count is 0 modulo 2^32 cannot be probed; it rules nothing out.
  if (modulus == 0) return true;
  const uint32_t h2 = static_cast<uint32_t>(h >> 32);
  uint32_t pos = static_cast<uint32_t>(h);
  for (uint32_t i = 0; i < probe_count_; ++i) {
    const uint32_t bit = probe_bit(pos, modulus);
    // One clear bit proves the key was never added, since adding sets every probed bit.
    if ((words_[bit / 64] & (uint64_t{1} << (bit % 64))) == 0) return false;
    pos += h2;
  }
  return true;
}

void Bloom::prefetch_hash(uint64_t h) const {
  const uint32_t modulus = static_cast<uint32_t>(bit_count_);
  if (modulus == 0) return;
  const uint32_t h2 = static_cast<uint32_t>(h >> 32);
  uint32_t pos = static_cast<uint32_t>(h);
  for (uint32_t i = 0; i < probe_count_; ++i) {
    __builtin_prefetch(&words_[probe_bit(pos, modulus) / 64], 0, 3);
    pos += h2;
  }
}

std::vector<uint32_t> Bloom::probes(uint64_t h) const {
  std::vector<uint32_t> out;
  const uint32_t modulus = static_cast<uint32_t>(bit_count_);
  if (modulus == 0) return out;
  const uint32_t h2 = static_cast<uint32_t>(h >> 32);
  uint32_t pos = static_cast<uint32_t>(h);
  for (uint32_t i = 0; i < probe_count_; ++i) {
    // Plain division, independent of mod_magic_, so that tests can check probe_bit against it.
    out.push_back(pos % modulus);
    pos += h2;
  }
  return out;
}

std::string Bloom::encode() const {
  std::string out;
  out.reserve(2 * common::kMaxVarint64Len + words_.size() * 8 + 1);
  common::put_varint64(out, bit_count_);
  common::put_varint64(out, probe_count_);
  for (uint64_t w : words_) common::put_le64(out, w);
  out.push_back(static_cast<char>(hash_id_));
  return out;
}

std::expected<Bloom, TulmError> Bloom::decode(std::string_view payload) {
  return decode(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

std::expected<Bloom, TulmError> Bloom::decode(std::span<const uint8_t> in) {
  auto m = common::get_varint64(&in);
  if (!m) return std::unexpected(TulmError::corruption("bloom: truncated"));
  auto k = common::get_varint64(&in);
  if (!k) return std::unexpected(TulmError::corruption("bloom: truncated"));
  // Checked while still 64 bits wide: 2^40 would narrow to 0 probes and pass.
  if (*k > kMaxProbes) {
    return std::unexpected(
        TulmError::corruption(fmt::format("bloom: probe count {} above {}", *k, kMaxProbes)));
  }
  const uint64_t words = word_count(*m);
  // Compare in words, not bytes: a hostile bit count must not overflow into a small size.
  if (words > in.size() / 8) return std::unexpected(TulmError::corruption("bloom: truncated"));

  Bloom b;
  b.set_bit_count(*m);
  b.probe_count_ = static_cast<uint32_t>(*k);
  b.words_.resize(words);
  for (uint64_t i = 0; i < words; ++i) b.words_[i] = common::get_le64(in.data() + i * 8);
  in = in.subspan(words * 8);
  // A payload that ends right after the words has no id byte and means FNV-1a.
  if (in.empty()) {
    b.hash_id_ = kHashFnv;
  } else if (in[0] == kHashFnv || in[0] == kHashXxh3) {
    b.hash_id_ = in[0];
  } else {
    return std::unexpected(TulmError::corruption(fmt::format("bloom: unknown hash id {}", in[0])));
  }
  return b;
}

}  // namespace kelvarin::tulmdb
