#include "graph/snapshot_frame.h"

#include <errno.h>
#include <fmt/format.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "common/coding.h"
#include "storage/column_families.h"
#include "storage/keys.h"

namespace kelvarin::graph::snapshot {

namespace {

// The largest piece of a field read at once: a field's buffer grows by at most this much beyond
// the bytes that have actually arrived, whatever its length field says.
constexpr size_t kFieldChunk = 64 << 10;

class PlainSource final : public ByteSource {
 public:
  explicit PlainSource(std::string_view b) : b_(b) {}
  SnapshotResult<size_t> read(char* out, size_t n) override {
    const size_t k = std::min(n, b_.size() - pos_);
    std::memcpy(out, b_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// Decompresses from an input that is either all in memory or refilled from a file.
class ZstdSource final : public ByteSource {
 public:
  ZstdSource(std::string_view compressed, int fd) : fd_(fd), ds_(ZSTD_createDStream()) {
    if (fd_ < 0) {
      in_ = {compressed.data(), compressed.size(), 0};
      eof_ = true;
    } else {
      buf_.resize(ZSTD_DStreamInSize());
      in_ = {buf_.data(), 0, 0};
    }
  }
  ~ZstdSource() override {
    ZSTD_freeDStream(ds_);
    if (fd_ >= 0) ::close(fd_);
  }

  SnapshotResult<size_t> read(char* out, size_t n) override {
    if (ds_ == nullptr)
      return snapshot_fail(SnapshotError::io("zstd: cannot create a decompressor"));
    for (;;) {
      if (in_.pos == in_.size && !eof_) {
        if (auto r = refill(); !r) return snapshot_fail(std::move(r.error()));
      }
      const size_t before = in_.pos;
      ZSTD_outBuffer ob{out, n, 0};
      const size_t r = ZSTD_decompressStream(ds_, &ob, &in_);
      if (ZSTD_isError(r)) {
        return snapshot_fail(SnapshotError::io(fmt::format("zstd: {}", ZSTD_getErrorName(r))));
      }
      if (ob.pos > 0 || in_.pos > before) frame_done_ = r == 0;
      began_ = began_ || in_.pos > before;
      if (ob.pos > 0) return ob.pos;
      if (in_.pos == in_.size && eof_) {
        // Every writer of a stream writes a frame, an empty shard's too: no byte at all is a
        // file or transfer cut to nothing, and taking it for an empty image would wipe the shard.
        if (!began_) return snapshot_fail(SnapshotError::io("zstd: the stream holds no frame"));
        if (!frame_done_) {
          return snapshot_fail(SnapshotError::io("zstd: compressed data ends inside a frame"));
        }
        return size_t{0};
      }
    }
  }

 private:
  SnapshotStatus refill() {
    for (;;) {
      const ssize_t k = ::read(fd_, buf_.data(), buf_.size());
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return snapshot_fail(SnapshotError::io(std::strerror(errno)));
      in_ = {buf_.data(), static_cast<size_t>(k), 0};
      if (k == 0) eof_ = true;
      return {};
    }
  }

  int fd_;
  ZSTD_DStream* ds_;
  std::vector<char> buf_;
  ZSTD_inBuffer in_{};
  bool eof_ = false;
  // No frame begun, or the last one fully decoded: the input may end here.
  bool frame_done_ = true;
  // Some compressed byte has been taken.
  bool began_ = false;
};

// Reads exactly n bytes into `out` (appending), in bounded chunks; false on failure or early end.
bool read_exact(ByteSource& in, uint64_t n, std::string& out) {
  while (n > 0) {
    const size_t chunk = static_cast<size_t>(std::min<uint64_t>(n, kFieldChunk));
    const size_t at = out.size();
    out.resize(at + chunk);
    size_t got = 0;
    while (got < chunk) {
      auto r = in.read(out.data() + at + got, chunk - got);
      if (!r || *r == 0) return false;
      got += *r;
    }
    n -= chunk;
  }
  return true;
}

}  // namespace

std::unique_ptr<ByteSource> plain_source(std::string_view frames) {
  return std::make_unique<PlainSource>(frames);
}
std::unique_ptr<ByteSource> zstd_memory_source(std::string_view compressed) {
  return std::make_unique<ZstdSource>(compressed, -1);
}
std::unique_ptr<ByteSource> zstd_file_source(int fd) {
  return std::make_unique<ZstdSource>(std::string_view{}, fd);
}

SnapshotResult<std::string> read_len_prefixed(ByteSource& in, std::string_view name) {
  std::string len;
  if (!read_exact(in, 4, len)) return snapshot_fail(SnapshotError::truncated(std::string(name)));
  std::string out;
  if (!read_exact(in, common::get_le32(len), out)) {
    return snapshot_fail(SnapshotError::truncated(std::string(name)));
  }
  return out;
}

SnapshotResult<std::optional<Frame>> read_frame(ByteSource& in, uint32_t shard) {
  char cf = 0;
  auto first = in.read(&cf, 1);
  if (!first) return snapshot_fail(std::move(first.error()));
  if (*first == 0) return std::nullopt;
  Frame f;
  f.cf = static_cast<uint8_t>(cf);
  auto key = read_len_prefixed(in, "key");
  if (!key) return snapshot_fail(std::move(key.error()));
  auto value = read_len_prefixed(in, "value");
  if (!value) return snapshot_fail(std::move(value.error()));
  if (f.cf >= storage::kDataFamilyCount) return snapshot_fail(SnapshotError::unknown_cf(f.cf));
  if (!key->starts_with(storage::keys::shard_prefix(shard))) {
    return snapshot_fail(SnapshotError::foreign_shard(shard));
  }
  f.key = std::move(*key);
  f.value = std::move(*value);
  return f;
}

void append_frame(std::string& out, uint8_t cf, std::string_view key, std::string_view value) {
  out.push_back(static_cast<char>(cf));
  common::put_le32(out, static_cast<uint32_t>(key.size()));
  out.append(key);
  common::put_le32(out, static_cast<uint32_t>(value.size()));
  out.append(value);
}

}  // namespace kelvarin::graph::snapshot
