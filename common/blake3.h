// BLAKE3 hashing: plain hash, keyed hash (MAC), key derivation, an incremental hasher and the
// extendable output. A thin wrapper over the official C implementation (built as kelvarin_blake3
// with runtime SIMD dispatch); its header stays out of ours.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace kelvarin::common {

inline constexpr size_t kBlake3OutLen = 32;
inline constexpr size_t kBlake3KeyLen = 32;

using Blake3Digest = std::array<uint8_t, kBlake3OutLen>;
using Blake3Key = std::array<uint8_t, kBlake3KeyLen>;

class Blake3Hasher {
 public:
  // Plain hashing mode.
  Blake3Hasher();
  // Keyed mode (a MAC under a 32-byte key).
  static Blake3Hasher keyed(const Blake3Key& key);
  // Key-derivation mode: `context` is a hard-coded, globally unique, application-specific text;
  // the key material is then fed through update().
  static Blake3Hasher derive_key(std::string_view context);

  Blake3Hasher& update(std::span<const uint8_t> data);
  Blake3Hasher& update(std::string_view data);

  // The default 32-byte output. The hasher is not consumed: more input may follow and a later
  // finalize() covers everything fed so far.
  Blake3Digest finalize() const;
  // Extendable output: fills `out` with the output stream from byte `seek` on.
  void finalize_xof(std::span<uint8_t> out, uint64_t seek = 0) const;

  // Back to the state right after construction (same mode and key), dropping all input.
  void reset();

 private:
  struct Uninit {};
  explicit Blake3Hasher(Uninit) {}
  // Room for the C library's hasher state (checked against its real size in blake3.cpp).
  alignas(8) unsigned char state_[1920];
};

Blake3Digest blake3(std::span<const uint8_t> data);
Blake3Digest blake3(std::string_view data);
Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const uint8_t> data);
Blake3Digest blake3_keyed(const Blake3Key& key, std::string_view data);
Blake3Digest blake3_derive_key(std::string_view context, std::span<const uint8_t> key_material);
Blake3Digest blake3_derive_key(std::string_view context, std::string_view key_material);

}  // namespace kelvarin::common
