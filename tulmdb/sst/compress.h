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

// What a writer can produce, and so the most a reader decompresses. A data block is cut once its
// raw length reaches the block-size target (4 KiB in every table the engine writes, 16 KiB by
// default), so it exceeds that by at most one entry; the writer stores any block whose raw length
// is above this ceiling uncompressed, so a compressed block claiming more is damage. zstd and
// DEFLATE expand a few bytes into almost any length (zstd's run-length blocks about 32,768:1), so
// without the ceiling a 32 KiB table could make a reader allocate gigabytes.
inline constexpr uint64_t kMaxCompressedBlockRaw = uint64_t{4} << 20;
// Values and block payloads carry 32-bit lengths: no value is longer.
inline constexpr uint64_t kMaxValueRaw = 0xFFFFFFFFull;

// Whether `codec` can compress an input of `len` bytes: LZ4 takes at most LZ4_MAX_INPUT_SIZE
// (a little under 2 GiB), Snappy 32-bit lengths; the others any length a value may have. A writer
// stores a longer value as it is, as it stores one the codec does not shrink.
bool codec_takes(uint8_t codec, uint64_t len);

// Compresses `in` with `codec` (numbers above 5 take the DEFLATE path).
std::expected<std::string, TulmError> compress(uint8_t codec, std::string_view in);

// Decompresses `in`, stored with `codec`, that should expand to `expected_len` bytes. The result's
// length is the caller's to check. Output never grows beyond expected_len (DEFLATE stops at
// expected_len + 1 bytes, enough for the caller's check to fail), and no buffer larger than the
// codec could possibly produce from `in` is allocated up front, so a damaged length field cannot
// force a huge allocation. An expected_len above kMaxValueRaw is Corruption.
std::expected<std::string, TulmError> decompress(uint8_t codec, std::string_view in,
                                                 uint64_t expected_len);

// decompress() for a data block payload: a raw length above kMaxCompressedBlockRaw is Corruption
// before anything is allocated.
std::expected<std::string, TulmError> decompress_block(uint8_t codec, std::string_view in,
                                                       uint64_t raw_len);

}  // namespace kelvarin::tulmdb
