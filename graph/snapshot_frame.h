// The frames of a shard snapshot stream and the byte sources they are read from.
//
// A stream is zstd-compressed data whose decompressed bytes are frames, one per row: the family
// index (1 byte), the key length (u32 little-endian), the key, the value length (u32
// little-endian), the value. The stream has nothing of its own around the frames; it ends where
// the decompressed data ends, and an end that falls between two frames is a clean end.
//
// Streams come from other nodes, so the reader trusts nothing in them: a length field never
// decides an allocation by itself (a field is read in bounded chunks, so memory follows the bytes
// that actually arrive), a family index beyond the data store's families is refused, and so is a
// key that is not a row of the shard being imported.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "graph/snapshot_error.h"

namespace kelvarin::graph::snapshot {

// The decompressed bytes of a stream.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Up to `n` (> 0) bytes into `out`; 0 only at the end of the data. Interrupted system calls are
  // retried; other failures are `Io`.
  virtual SnapshotResult<size_t> read(char* out, size_t n) = 0;
};

// Bytes that are already frames (no compression).
std::unique_ptr<ByteSource> plain_source(std::string_view frames);
// A compressed stream held in memory (not copied: it must outlive the source).
std::unique_ptr<ByteSource> zstd_memory_source(std::string_view compressed);
// A compressed stream read from an open file descriptor, which the source owns and closes.
std::unique_ptr<ByteSource> zstd_file_source(int fd);

// One length-prefixed field: a u32 little-endian length n, then n bytes (n may be 0). Any failure
// or end of data inside the field is `Truncated(name)`; the underlying error is dropped.
SnapshotResult<std::string> read_len_prefixed(ByteSource& in, std::string_view name);

struct Frame {
  uint8_t cf = 0;
  std::string key;
  std::string value;
  friend bool operator==(const Frame&, const Frame&) = default;
};

// The next frame of shard `shard`, or none at a clean end. Checked in this order: the family byte
// (a read failure is `Io`), the key and value in full (`Truncated`), the family index
// (`UnknownCf` above 33), the key's shard prefix (`ForeignShard`).
SnapshotResult<std::optional<Frame>> read_frame(ByteSource& in, uint32_t shard);

// Appends one frame to decompressed stream bytes.
void append_frame(std::string& out, uint8_t cf, std::string_view key, std::string_view value);

}  // namespace kelvarin::graph::snapshot
