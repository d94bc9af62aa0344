#include "common/checksum.h"

#include <libdeflate.h>

namespace kelvarin::common {

// The same checksum as zlib's crc32 (and the same chaining through `seed`), three times as fast
// on 4 KiB blocks, which every table block read and every log frame pays.
uint32_t crc32(std::span<const uint8_t> data, uint32_t seed) {
  return libdeflate_crc32(seed, data.data(), data.size());
}

uint32_t crc32(std::string_view data, uint32_t seed) {
  return crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
               seed);
}

}  // namespace kelvarin::common
