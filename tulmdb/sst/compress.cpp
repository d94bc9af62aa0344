/*
 * Compresses and decompresses whole buffers with a codec chosen by id, where an id without a case
 * of its own means raw deflate. Decompression treats stated lengths as claims: it limits them by
 * the caller's expected length, and by the stored size where the codec allows, before it allocates
 * much memory. Snappy and LZ4 decode in one call into a buffer sized up front, while deflate and
 * zstd stream into one that grows. Blocks enter through decompress_block, which adds a limit of
 * its own and then hands over to decompress.
 */
#include "tulmdb/sst/compress.h"

#include <lz4.h>
#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>

namespace kelvarin::tulmdb {

namespace {

// The levels matter only when compressing; data written at one level decodes the same way after a
// change here.
constexpr int kZstdLevel = 3;
constexpr int kDeflateLevel = 6;
// Buffers up to this size are allocated at once; beyond it output buffers grow with the output.
constexpr uint64_t kEagerBytes = uint64_t{1} << 20;

// Upper bounds of what one stored byte can expand to, with slack: no valid input of these codecs
// produces more, so a stated length beyond them is damage, not data.
constexpr uint64_t kSnappyMaxRatio = 24;
// An extra length byte in LZ4 adds at most 255 bytes of output, so 256 per stored byte is above
// what a valid block can reach.
constexpr uint64_t kLz4MaxRatio = 256;

// A stored kilobyte that claims a gigabyte starts with 1 MiB, while 10 MiB stored for an expected
// 100 MiB starts with 40 MiB. A small expected length is allocated exactly.
uint64_t first_capacity(uint64_t expected_len, uint64_t stored_len) {
  return std::min(expected_len, std::max(kEagerBytes, stored_len * 4));
}

std::expected<std::string, TulmError> deflate_raw(std::string_view in) {
  z_stream zs{};
  // Negative window bits select raw deflate with a 32 KiB window and no zlib header or checksum;
  // inflate_raw must pass the same value.
  if (deflateInit2(&zs, kDeflateLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return std::unexpected(TulmError::io(IoError::other("deflate init failed")));
  }
  std::string out;
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  // zlib counts in 32 bits: feed the input and take the output in pieces that fit.
  size_t consumed = 0;
  size_t produced = 0;
  int rc = Z_OK;
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    const size_t in_chunk = std::min<size_t>(in.size() - consumed, UINT32_MAX);
    const size_t out_chunk = std::min<size_t>(out.size() - produced, UINT32_MAX);
    // Growing must come before next_out is set, since resize may move the buffer.
    if (out_chunk == 0) out.resize(out.size() + 4096);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + consumed));
    zs.avail_in = static_cast<uInt>(in_chunk);
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
    // zlib counts these fields down, so the difference after the call is what it consumed and
    // produced.
    const size_t avail_in = zs.avail_in;
    const size_t avail_out = zs.avail_out;
    // Z_FINISH may be given only with the final piece, as zlib accepts no further input after it.
    // Empty input is final at once and still yields a valid stream.
    const bool last = consumed + in_chunk == in.size();
    rc = deflate(&zs, last ? Z_FINISH : Z_NO_FLUSH);
    consumed += avail_in - zs.avail_in;
    produced += avail_out - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // Z_BUF_ERROR means only that no progress was possible. With neither count changed, another
    // round would repeat it forever.
    if (rc == Z_BUF_ERROR && avail_in == zs.avail_in && avail_out == zs.avail_out) break;
  }
  std::string msg = zs.msg != nullptr ? zs.msg : "deflate failed";
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) return std::unexpected(TulmError::io(IoError::other(std::move(msg))));
  out.resize(produced);
  return out;
}

std::expected<std::string, TulmError> inflate_raw(std::string_view in, uint64_t expected_len) {
  z_stream zs{};
  if (inflateInit2(&zs, -15) != Z_OK)
    return std::unexpected(TulmError::io(IoError::other("inflate init failed")));
  // One byte beyond the expected length is enough for the caller to see the mismatch.
  const uint64_t limit = expected_len == UINT64_MAX ? expected_len : expected_len + 1;
  std::string out;
  out.resize(first_capacity(limit, in.size()));
  if (in.size() > UINT32_MAX) {
    return std::unexpected(TulmError::io(IoError::other("deflate input too large")));
  }
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  size_t produced = 0;
  int rc = Z_OK;
  while (true) {
    // When the buffer is full at the limit the loop stops without an error. A stream of 5000 bytes
    // with 100 expected comes back as 101 bytes, so the caller has to compare lengths.
    if (produced == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min<uint64_t>(limit, std::max<uint64_t>(out.size() * 2, 64)));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - produced, UINT32_MAX));
    const size_t before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    produced += before - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    // With output space left, Z_BUF_ERROR can only mean that zlib wants more input, and all of it
    // was already given. With no space left, the loop goes round to grow the buffer.
    if (rc == Z_BUF_ERROR && zs.avail_out != 0) {
      // The input ended before the stream did.
      inflateEnd(&zs);
      return std::unexpected(TulmError::io(IoError::other("corrupt deflate stream")));
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) {
      inflateEnd(&zs);
      return std::unexpected(TulmError::io(IoError::other("corrupt deflate stream")));
    }
  }
  inflateEnd(&zs);
  out.resize(produced);
  return out;
}

std::expected<std::string, TulmError> zstd_decompress(std::string_view in, uint64_t expected_len) {
  // The frame header may state the content size. A size that is too large is refused here, before
  // any decoding; an unknown one is left to the cap in the loop below.
  const unsigned long long stated = ZSTD_getFrameContentSize(in.data(), in.size());
  if (stated == ZSTD_CONTENTSIZE_ERROR) {
    return std::unexpected(TulmError::corruption("zstd decompress: not a zstd frame"));
  }
  if (stated != ZSTD_CONTENTSIZE_UNKNOWN && stated > expected_len) {
    return std::unexpected(
        TulmError::corruption("zstd decompress: Destination buffer is too small"));
  }
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (dctx == nullptr)
    return std::unexpected(TulmError::corruption("zstd decompress: out of memory"));
  // Streaming, so the buffer follows the output that really appears, capped at expected_len.
  std::string out;
  out.resize(first_capacity(expected_len, in.size()));
  ZSTD_inBuffer src{in.data(), in.size(), 0};
  size_t produced = 0;
  while (true) {
    if (produced == out.size()) {
      if (out.size() >= expected_len) {
        // Full: only an already finished frame is acceptable.
        char probe;
        // The output may fill the buffer exactly while the decoder has yet to read the end of the
        // frame. One spare byte lets it finish: a return of 0 with nothing written is the only
        // good outcome. When expected_len is 0 this is the first decoding call, and an empty frame
        // passes.
        ZSTD_outBuffer dst{&probe, 1, 0};
        size_t rc = ZSTD_decompressStream(dctx, &dst, &src);
        if (ZSTD_isError(rc) || dst.pos != 0 || rc != 0) {
          ZSTD_freeDCtx(dctx);
          return std::unexpected(TulmError::corruption(
              ZSTD_isError(rc) ? fmt::format("zstd decompress: {}", ZSTD_getErrorName(rc))
                               : "zstd decompress: Destination buffer is too small"));
        }
        break;
      }
      out.resize(std::min<uint64_t>(expected_len, std::max<uint64_t>(out.size() * 2, 64)));
    }
    // The buffer is described from its start with the position at produced, so dst.pos afterwards
    // is the total and not the size of this step.
    ZSTD_outBuffer dst{out.data(), out.size(), produced};
    size_t rc = ZSTD_decompressStream(dctx, &dst, &src);
    produced = dst.pos;
    if (ZSTD_isError(rc)) {
      ZSTD_freeDCtx(dctx);
      return std::unexpected(
          TulmError::corruption(fmt::format("zstd decompress: {}", ZSTD_getErrorName(rc))));
    }
    if (rc == 0) break;  // frame complete
    // Input used up with output space left means the frame was cut short. If the output is full
    // instead, the decoder may still hold data to flush, so the loop continues.
    if (src.pos == src.size && dst.pos < dst.size) {
      ZSTD_freeDCtx(dctx);
      return std::unexpected(TulmError::corruption("zstd decompress: truncated frame"));
    }
  }
  ZSTD_freeDCtx(dctx);
  // A frame shorter than expected_len is no error here; the result is just shorter.
  out.resize(produced);
  return out;
}

}  // namespace

// Tells in advance whether compress would refuse a buffer for its length, so these limits must
// stay in step with the checks there. Codecs without a case have no limit of their own in
// compress.
bool codec_takes(uint8_t codec, uint64_t len) {
  switch (codec) {
    case kCodecSnappy:
      return len <= UINT32_MAX;
    case kCodecLz4:
    case kCodecLz4Alt:
      return len <= static_cast<uint64_t>(LZ4_MAX_INPUT_SIZE);
    default:
      return true;
  }
}

std::expected<std::string, TulmError> compress(uint8_t codec, std::string_view in) {
  switch (codec) {
    case kCodecNone:
      return std::string(in);
    case kCodecSnappy: {
      if (in.size() > UINT32_MAX) {
        return std::unexpected(TulmError::corruption("snappy compress: input too large"));
      }
      std::string out;
      snappy::Compress(in.data(), in.size(), &out);
      return out;
    }
    case kCodecLz4:
    case kCodecLz4Alt: {
      // This has to precede the casts to int below, which a larger size would not fit.
      if (in.size() > LZ4_MAX_INPUT_SIZE) {
        return std::unexpected(TulmError::corruption("lz4 compress: input too large"));
      }
      // The worst case, as LZ4 states it: the 110% bound of a value near LZ4's largest input
      // would not fit the int LZ4 takes, and the compression would fail.
      const uint64_t cap = std::min<uint64_t>(
          in.size() * 110 / 100 + 20,
          static_cast<uint64_t>(LZ4_compressBound(static_cast<int>(in.size()))));
      // For 1000 bytes the two bounds are 1120 and 1019, so the buffer gets 1019 bytes.
      std::string out(cap, '\0');
      const int n = LZ4_compress_default(in.data(), out.data(), static_cast<int>(in.size()),
                                         static_cast<int>(cap));
      if (n <= 0 && !in.empty())
        return std::unexpected(TulmError::corruption("lz4 compress: failed"));
      out.resize(n > 0 ? static_cast<size_t>(n) : 0);
      return out;
    }
    case kCodecZstd: {
      // A buffer of ZSTD_compressBound bytes is enough for one call even when the data does not
      // shrink.
      std::string out(ZSTD_compressBound(in.size()), '\0');
      const size_t n = ZSTD_compress(out.data(), out.size(), in.data(), in.size(), kZstdLevel);
      // zstd returns errors as very large size_t values, so this test must come before the resize.
      if (ZSTD_isError(n)) {
        return std::unexpected(
            TulmError::corruption(fmt::format("zstd compress: {}", ZSTD_getErrorName(n))));
      }
      out.resize(n);
      return out;
    }
    default:
      // Ids not listed above end up here, and decompress has the same default; a new codec needs
      // its case in both.
      return deflate_raw(in);
  }
}

// For Snappy, LZ4 and zstd expected_len is an upper limit, and a shorter result is returned as it
// is. Raw deflate may return one byte more, and stored data is copied without looking at the
// length. Failures of deflate arrive as io errors, those of the other codecs as corruption.
std::expected<std::string, TulmError> decompress(uint8_t codec, std::string_view in,
                                                 uint64_t expected_len) {
  // Uncompressed data is exempt because its size is that of the input already in memory.
  if (codec != kCodecNone && expected_len > kMaxValueRaw) {
    return std::unexpected(TulmError::corruption(
        fmt::format("decompress: raw length {} exceeds {}", expected_len, kMaxValueRaw)));
  }
  switch (codec) {
    case kCodecNone:
      return std::string(in);
    case kCodecSnappy: {
      size_t stated = 0;
      if (!snappy::GetUncompressedLength(in.data(), in.size(), &stated)) {
        return std::unexpected(TulmError::corruption("snappy decompress: bad length preamble"));
      }
      // Both limits apply before the allocation: 10 stored bytes may state at most 10 * 24 + 64 =
      // 304 bytes, whatever the caller expects.
      if (stated > expected_len || stated > in.size() * kSnappyMaxRatio + 64) {
        return std::unexpected(
            TulmError::corruption("snappy decompress: stated length out of range"));
      }
      // RawUncompress writes the stated number of bytes and is given no buffer size, so the string
      // must have that length first.
      std::string out(stated, '\0');
      if (!snappy::RawUncompress(in.data(), in.size(), out.data())) {
        return std::unexpected(TulmError::corruption("snappy decompress: corrupt input"));
      }
      return out;
    }
    case kCodecLz4:
    case kCodecLz4Alt: {
      // An LZ4 block does not record its raw length, so the buffer size has to come from outside.
      // The ratio keeps it in proportion to the input: 10 stored bytes get at most 2624.
      const uint64_t cap =
          std::min<uint64_t>({expected_len, in.size() * kLz4MaxRatio + 64, LZ4_MAX_INPUT_SIZE});
      if (in.size() > INT32_MAX) {
        return std::unexpected(TulmError::corruption("lz4 decompress: input too large"));
      }
      std::string out(cap, '\0');
      const int n = LZ4_decompress_safe(in.data(), out.data(), static_cast<int>(in.size()),
                                        static_cast<int>(cap));
      if (n < 0) {
        return std::unexpected(TulmError::corruption(
            "lz4 decompress: malformed input or output larger than expected"));
      }
      out.resize(static_cast<size_t>(n));
      return out;
    }
    case kCodecZstd:
      return zstd_decompress(in, expected_len);
    default:
      return inflate_raw(in, expected_len);
  }
}

std::expected<std::string, TulmError> decompress_block(uint8_t codec, std::string_view in,
                                                       uint64_t raw_len) {
  // Compressed blocks must meet this limit as well as the one in decompress; uncompressed blocks
  // skip both.
  if (codec != kCodecNone && raw_len > kMaxCompressedBlockRaw) {
    return std::unexpected(TulmError::corruption(fmt::format(
        "block: compressed raw length {} exceeds {}", raw_len, kMaxCompressedBlockRaw)));
  }
  return decompress(codec, in, raw_len);
}

}  // namespace kelvarin::tulmdb
