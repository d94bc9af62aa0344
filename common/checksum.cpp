#include "common/checksum.h"

#include <zlib.h>

#include <climits>

namespace kelvarin::common {

uint32_t crc32(std::span<const uint8_t> data, uint32_t seed) {
  uLong crc = seed;
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {  // zlib takes uInt lengths
    uInt chunk = left > UINT_MAX ? UINT_MAX : static_cast<uInt>(left);
    crc = ::crc32(crc, p, chunk);
    p += chunk;
    left -= chunk;
  }
  return static_cast<uint32_t>(crc);
}

uint32_t crc32(std::string_view data, uint32_t seed) {
  return crc32(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
               seed);
}

}  // namespace kelvarin::common
