/*
 * Maps byte keys to slots, and slots to shards.
 */
#include "meta/routing.h"

namespace kelvarin::meta {

// Views the bytes without copying, so equal text gets the same slot.
uint32_t slot_of_bytes(std::span<const uint8_t> key) {
  return slot_of(std::string_view(reinterpret_cast<const char*>(key.data()), key.size()));
}

uint32_t shard_of_slot(std::span<const uint32_t> slot_map, uint32_t slot) {
  return slot < slot_map.size() ? slot_map[slot] : 0;
}

}  // namespace kelvarin::meta
