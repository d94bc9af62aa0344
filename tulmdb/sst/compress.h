// Block codecs of table data blocks and value records. The codec number travels with the data, so
// a reader never needs the configuration to decompress.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "tulmdb/config.h"
#include "tulmdb/error.h"

namespace kelvarin::tulmdb {

enum : uint8_t {
  kCodecNone = 0,
  kCodecSnappy = 1,
  kCodecLz4 = 2,
  kCodecZstd = 3,
  kCodecLz4Alt = 4,  // the same LZ4 block codec as 2
  kCodecDeflate = 5,
};

// Compresses `in` with `codec` (numbers above 5 take the DEFLATE path).
std::expected<std::string, TulmError> compress(uint8_t codec, std::string_view in);

// Decompresses `in`, stored with `codec`, that should expand to `expected_len` bytes. The result's
// length is the caller's to check. Output never grows beyond expected_len (DEFLATE stops at
// expected_len + 1 bytes, enough for the caller's check to fail), and no buffer larger than the
// codec could possibly produce from `in` is allocated up front, so a damaged length field cannot
// force a huge allocation.
std::expected<std::string, TulmError> decompress(uint8_t codec, std::string_view in,
                                                 uint64_t expected_len);

}  // namespace kelvarin::tulmdb
