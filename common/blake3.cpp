/*
 * Keeps the C library's hasher inside the opaque bytes of Blake3Hasher. Each way of creating one
 * builds a blake3_hasher in state_ with placement new and initialises it for its mode; later calls
 * reach that object through raw(). The one-shot functions at the end chain a temporary hasher
 * through update and finalize, so they give the digest an incremental hasher would give for the
 * same bytes.
 */
#include "common/blake3.h"

#include <blake3.h>  // the C library's header (angle brackets: not ours); private to this file

#include <cstring>
#include <new>

namespace kelvarin::common {
namespace {

// state_ is private, so its size and alignment are repeated here as literals; change them together
// with the header.
static_assert(sizeof(blake3_hasher) <= 1920, "grow Blake3Hasher::state_");
static_assert(alignof(blake3_hasher) <= 8, "raise Blake3Hasher::state_ alignment");
static_assert(BLAKE3_OUT_LEN == kBlake3OutLen && BLAKE3_KEY_LEN == kBlake3KeyLen);

// std::launder is needed because the pointer comes from the byte array, not from the object
// created in it.
blake3_hasher* raw(unsigned char* state) {
  return std::launder(reinterpret_cast<blake3_hasher*>(state));
}
const blake3_hasher* raw(const unsigned char* state) {
  return std::launder(reinterpret_cast<const blake3_hasher*>(state));
}

}  // namespace

Blake3Hasher::Blake3Hasher() { blake3_hasher_init(new (state_) blake3_hasher); }

Blake3Hasher Blake3Hasher::keyed(const Blake3Key& key) {
  // Uninit skips the plain-mode setup, so state_ is unusable until the next line has run.
  Blake3Hasher h{Uninit{}};
  blake3_hasher_init_keyed(new (h.state_) blake3_hasher, key.data());
  return h;
}

Blake3Hasher Blake3Hasher::derive_key(std::string_view context) {
  Blake3Hasher h{Uninit{}};
  // The raw variant takes a length, so the context needs no terminating zero.
  blake3_hasher_init_derive_key_raw(new (h.state_) blake3_hasher, context.data(), context.size());
  return h;
}

Blake3Hasher& Blake3Hasher::update(std::span<const uint8_t> data) {
  blake3_hasher_update(raw(state_), data.data(), data.size());
  return *this;
}

Blake3Hasher& Blake3Hasher::update(std::string_view data) {
  blake3_hasher_update(raw(state_), data.data(), data.size());
  return *this;
}

Blake3Digest Blake3Hasher::finalize() const {
  Blake3Digest out;
  blake3_hasher_finalize(raw(state_), out.data(), out.size());
  return out;
}

// With seek 32 the output starts right after the bytes finalize() returns.
void Blake3Hasher::finalize_xof(std::span<uint8_t> out, uint64_t seek) const {
  blake3_hasher_finalize_seek(raw(state_), seek, out.data(), out.size());
}

void Blake3Hasher::reset() { blake3_hasher_reset(raw(state_)); }

Blake3Digest blake3(std::span<const uint8_t> data) {
  return Blake3Hasher().update(data).finalize();
}
Blake3Digest blake3(std::string_view data) { return Blake3Hasher().update(data).finalize(); }

Blake3Digest blake3_keyed(const Blake3Key& key, std::span<const uint8_t> data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}
Blake3Digest blake3_keyed(const Blake3Key& key, std::string_view data) {
  return Blake3Hasher::keyed(key).update(data).finalize();
}

Blake3Digest blake3_derive_key(std::string_view context, std::span<const uint8_t> key_material) {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}
Blake3Digest blake3_derive_key(std::string_view context, std::string_view key_material) {
  return Blake3Hasher::derive_key(context).update(key_material).finalize();
}

}  // namespace kelvarin::common
