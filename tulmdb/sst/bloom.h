// The Bloom filter stored in a table's filter block: a bit array probed k times per key by double
// hashing of one 64-bit key hash.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/error.h"

namespace kelvarin::tulmdb {

class Bloom {
 public:
  // FNV-1a with the engine's starting value; read from filters that carry no hash id byte.
  static constexpr uint8_t kHashFnv = 0;
  // XXH3 64-bit, seed 0; every filter this engine builds uses it.
  static constexpr uint8_t kHashXxh3 = 1;

  // An empty filter with hash id 1 sized for `expected_keys` (at least 1024) at false-positive
  // rate `fp_rate` (0.01 when the rate is not strictly between 0 and 1).
  static Bloom sized(uint64_t expected_keys, double fp_rate);

  // Parses a filter block payload.
  static std::expected<Bloom, TulmError> decode(std::span<const uint8_t> payload);
  static std::expected<Bloom, TulmError> decode(std::string_view payload);

  // The 64-bit key hash a filter with `hash_id` uses.
  static uint64_t hash_key(uint8_t hash_id, std::string_view key);

  void add(std::string_view key) { add_hash(hash_key(hash_id_, key)); }
  bool may_contain(std::string_view key) const { return may_contain_hash(hash_key(hash_id_, key)); }

  // The same two operations on a hash already computed with this filter's hash id.
  void add_hash(uint64_t h);
  bool may_contain_hash(uint64_t h) const;
  // Asks the processor for the words may_contain_hash(h) reads, so that the probes of several
  // keys wait on memory together rather than one key after another.
  void prefetch_hash(uint64_t h) const;

  std::string encode() const;

  uint64_t bit_count() const { return bit_count_; }
  uint32_t probe_count() const { return probe_count_; }
  uint8_t hash_id() const { return hash_id_; }
  const std::vector<uint64_t>& words() const { return words_; }

  // The bit positions key `h` probes, in probe order (diagnostics and tests).
  std::vector<uint32_t> probes(uint64_t h) const;

 private:
  // Sets the bit count and the divisor constant of `probe_bit`.
  void set_bit_count(uint64_t bits);
  // pos % (bit count as 32 bits) by multiplication: exact for every 32-bit position and
  // nonzero modulus, and several times cheaper than the division on each probe.
  uint32_t probe_bit(uint32_t pos, uint32_t modulus) const {
    const uint64_t low = mod_magic_ * pos;
    return static_cast<uint32_t>((static_cast<unsigned __int128>(low) * modulus) >> 64);
  }

  std::vector<uint64_t> words_;
  uint64_t bit_count_ = 0;
  uint64_t mod_magic_ = 0;
  uint32_t probe_count_ = 0;
  uint8_t hash_id_ = kHashXxh3;
};

}  // namespace kelvarin::tulmdb
