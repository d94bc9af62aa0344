// Slot hashing: every group id and every document content id lands in one of 4096 slots, and the
// routing table's slot maps say which owner shard holds each slot.
//
// The hash is 64-bit FNV-1a over the key's bytes; the slot is its low 12 bits. Changing either
// moves every group to another shard, so both are fixed for the life of a cluster's data.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "common/checksum.h"

namespace kelvarin::meta {

inline constexpr uint32_t kSlotCount = 4096;
inline constexpr uint64_t kFnvOffsetBasis = common::kFnv64Offset;
inline constexpr uint64_t kFnvPrime = common::kFnv64Prime;

constexpr uint64_t fnv1a64(std::string_view key) { return common::fnv1a64(key); }

// The slot of a key, in [0, kSlotCount). The empty key lands in slot 0x325.
constexpr uint32_t slot_of(std::string_view key) {
  return static_cast<uint32_t>(fnv1a64(key) & (kSlotCount - 1));
}

uint32_t slot_of_bytes(std::span<const uint8_t> key);

// The shard a slot map assigns to the slot: 0 when the map has no entry for it (absent or too
// short a map).
uint32_t shard_of_slot(std::span<const uint32_t> slot_map, uint32_t slot);

}  // namespace kelvarin::meta
