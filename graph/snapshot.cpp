#include "graph/snapshot.h"

#include <errno.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "common/coding.h"
#include "graph/outbox.h"
#include "graph/read.h"
#include "graph/snapshot_frame.h"
#include "storage/column_families.h"
#include "storage/keys.h"
#include "storage/store.h"

namespace kelvarin::graph {

std::string SnapshotError::display() const {
  switch (kind_) {
    case Kind::Tulm:
      return std::get<tulmdb::TulmError>(payload_).display();
    case Kind::Io:
      return std::get<std::string>(payload_);
    case Kind::Scan:
      return fmt::format("snapshot scan failed: {}", std::get<std::string>(payload_));
    case Kind::Truncated:
      return fmt::format("snapshot frame truncated: {}", std::get<std::string>(payload_));
    case Kind::UnknownCf:
      return fmt::format("snapshot frame names unknown cf id {}", std::get<uint32_t>(payload_));
    case Kind::ForeignShard:
      return fmt::format("snapshot frame key lies outside shard {}", std::get<uint32_t>(payload_));
  }
  return {};
}

std::string SnapshotError::debug() const {
  switch (kind_) {
    case Kind::Tulm:
      return fmt::format("Tulm({})", std::get<tulmdb::TulmError>(payload_).debug());
    case Kind::Io:
      return fmt::format("Io(\"{}\")", std::get<std::string>(payload_));
    case Kind::Scan:
      return fmt::format("Scan(\"{}\")", std::get<std::string>(payload_));
    case Kind::Truncated:
      return fmt::format("Truncated(\"{}\")", std::get<std::string>(payload_));
    case Kind::UnknownCf:
      return fmt::format("UnknownCf({})", std::get<uint32_t>(payload_));
    case Kind::ForeignShard:
      return fmt::format("ForeignShard({})", std::get<uint32_t>(payload_));
  }
  return {};
}

namespace snapshot {

namespace keys = storage::keys;
using storage::Cf;

namespace {

constexpr size_t kFileBuffer = 8 << 10;
constexpr size_t kCompressOut = 32 << 10;

std::string io_text(int err) { return std::strerror(err); }

// Where compressed bytes go: a file behind an 8 KiB buffer, or a string.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual SnapshotStatus write(const char* p, size_t n) = 0;
};

class StringSink final : public Sink {
 public:
  SnapshotStatus write(const char* p, size_t n) override {
    out.append(p, n);
    return {};
  }
  std::string out;
};

class FileSink final : public Sink {
 public:
  explicit FileSink(int fd) : fd_(fd) { buf_.reserve(kFileBuffer); }
  ~FileSink() override { ::close(fd_); }

  SnapshotStatus write(const char* p, size_t n) override {
    if (buf_.size() + n > kFileBuffer) {
      if (auto s = flush(); !s) return s;
    }
    if (n >= kFileBuffer) return write_all(p, n);
    buf_.append(p, n);
    return {};
  }
  SnapshotStatus flush() {
    auto s = write_all(buf_.data(), buf_.size());
    buf_.clear();
    return s;
  }
  SnapshotResult<uint64_t> sync_and_size() {
    while (::fsync(fd_) != 0) {
      if (errno != EINTR) return snapshot_fail(SnapshotError::io(io_text(errno)));
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return snapshot_fail(SnapshotError::io(io_text(errno)));
    return static_cast<uint64_t>(st.st_size);
  }

 private:
  SnapshotStatus write_all(const char* p, size_t n) {
    while (n > 0) {
      const ssize_t k = ::write(fd_, p, n);
      if (k < 0 && errno == EINTR) continue;
      if (k < 0) return snapshot_fail(SnapshotError::io(io_text(errno)));
      p += k;
      n -= static_cast<size_t>(k);
    }
    return {};
  }

  int fd_;
  std::string buf_;
};

// A zstd stream compressor at the library's default level, with no frame options.
class Compressor {
 public:
  explicit Compressor(Sink& sink) : sink_(sink), cs_(ZSTD_createCCtx()), out_(kCompressOut) {
    if (cs_ != nullptr) ZSTD_CCtx_setParameter(cs_, ZSTD_c_compressionLevel, 0);
  }
  ~Compressor() { ZSTD_freeCCtx(cs_); }

  SnapshotStatus write(std::string_view data) { return run(data, ZSTD_e_continue); }
  SnapshotStatus finish() { return run({}, ZSTD_e_end); }

 private:
  SnapshotStatus run(std::string_view data, ZSTD_EndDirective mode) {
    if (cs_ == nullptr) return snapshot_fail(SnapshotError::io("zstd: cannot create a compressor"));
    ZSTD_inBuffer in{data.data(), data.size(), 0};
    for (;;) {
      ZSTD_outBuffer ob{out_.data(), out_.size(), 0};
      const size_t left = ZSTD_compressStream2(cs_, &ob, &in, mode);
      if (ZSTD_isError(left)) {
        return snapshot_fail(SnapshotError::io(fmt::format("zstd: {}", ZSTD_getErrorName(left))));
      }
      if (ob.pos > 0) {
        if (auto s = sink_.write(out_.data(), ob.pos); !s) return s;
      }
      const bool done = mode == ZSTD_e_end ? left == 0 : in.pos == in.size;
      if (done) return {};
    }
  }

  Sink& sink_;
  ZSTD_CCtx* cs_;
  std::vector<char> out_;
};

// Frames every carried row of the shard, from one transaction snapshot, into the compressor.
SnapshotStatus write_frames(const storage::Store& store, uint32_t shard, Compressor& z) {
  const std::string prefix = keys::shard_prefix(shard);
  auto txn = store.begin();
  std::string frame;
  for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
    if (!storage::kDataFamilies[i].in_snapshot) continue;
    auto it = read::prefix_iterator(txn, store.column_families()[i], prefix);
    for (it.seek(prefix); it.valid() && it.key().starts_with(prefix); it.next()) {
      frame.clear();
      append_frame(frame, static_cast<uint8_t>(i), it.key(), it.value());
      if (auto s = z.write(frame); !s) return s;
    }
    if (auto s = it.status(); !s) return snapshot_fail(SnapshotError::scan(s.error().display()));
  }
  return {};
}

std::string install_flag_key(uint32_t shard) { return keys::meta_key(shard, kInstallFlagTag); }

// The `s_meta` rows an install leaves as this node has them: its own install flag, and the outbox
// drain watermark, which this node's drainer alone moves (it says how far this node delivered,
// and a leader goes on from its own). Images carry the watermark of the node they came from; it
// is read past.
bool node_local_meta(std::string_view key, uint32_t shard) {
  return key == install_flag_key(shard) || key == keys::meta_key(shard, outbox::kDrainWatermarkTag);
}

// How many commits of one transaction's rows check write-write conflicts before the rows are
// committed without the check.
constexpr int kCheckedAttempts = 3;

// Writes one transaction's rows with `write` into a fresh transaction and commits it. The import
// is the only writer of the shard's replicated rows, but not of every row it writes: it deletes
// node-local rows (access statistics, counters, the persisted vector graph, the pending
// enrichment index) that the node's readers and index upkeep write beside it. A commit that meets
// one of their writes is made again from a fresh snapshot over what they wrote; after a few such
// meetings the rows commit without the check, so that a busy writer of this node's own rows
// never fails an install (or the cleanup of an interrupted one) here alone.
template <typename Write>
SnapshotStatus commit_rows(const storage::Store& store, uint64_t rows,
                           const CommitObserver& committing, const Write& write) {
  for (int attempt = 1;; ++attempt) {
    const bool checked = attempt <= kCheckedAttempts;
    auto txn = store.database().begin_with_isolation(checked ? tulmdb::Isolation::Snapshot
                                                             : tulmdb::Isolation::RepeatableRead);
    if (auto s = write(txn); !s) return snapshot_fail(SnapshotError::tulm(s.error()));
    if (committing) committing(rows);
    auto c = txn.commit();
    if (c) return {};
    if (!checked || c.error().kind() != tulmdb::TulmError::Kind::Conflict) {
      return snapshot_fail(SnapshotError::tulm(c.error()));
    }
  }
}

// Deletes the shard's rows of the chosen families in batches; the node-local `s_meta` rows stay.
//
// Each family is cleared of the rows one snapshot of it shows, read through one iterator from
// batch to batch. Rows committed after that snapshot are left to whoever wrote them: the node's
// own writers of node-local rows (access statistics, the persisted vector graph) keep writing
// while an install runs, and a clear that scanned again until it met no row would never end
// while one of them is busy. The shard's replicated rows have no other writer meanwhile, so the
// snapshot holds all of them.
SnapshotStatus delete_rows(const storage::Store& store, uint32_t shard, size_t batch, bool carried,
                           const CommitObserver& committing) {
  const std::string prefix = keys::shard_prefix(shard);
  const size_t limit = std::max<size_t>(batch, 1);
  for (size_t i = 0; i < storage::kDataFamilyCount; ++i) {
    if (storage::kDataFamilies[i].in_snapshot != carried) continue;
    const auto& cf = store.column_families()[i];
    const bool meta = i == storage::cf_index(Cf::s_meta);
    auto seen = store.begin();
    auto it = read::prefix_iterator(seen, cf, prefix);
    it.seek(prefix);
    for (;;) {
      std::vector<std::string> doomed;
      for (; it.valid() && doomed.size() < limit; it.next()) {
        if (!it.key().starts_with(prefix)) break;
        if (meta && node_local_meta(it.key(), shard)) continue;
        doomed.emplace_back(it.key());
      }
      if (auto s = it.status(); !s) {
        return snapshot_fail(SnapshotError::scan(s.error().display()));
      }
      if (doomed.empty()) break;
      auto s = commit_rows(store, doomed.size(), committing, [&](tulmdb::Txn& txn) {
        for (const auto& k : doomed) {
          if (auto d = txn.del(cf, k); !d) return d;
        }
        return tulmdb::Status{};
      });
      if (!s) return s;
    }
  }
  return {};
}

SnapshotStatus set_install_flag(const storage::Store& store, uint32_t shard, bool on,
                                const CommitObserver& committing) {
  const auto& cf = store.cf(Cf::s_meta);
  return commit_rows(store, 1, committing, [&](tulmdb::Txn& txn) {
    return on ? txn.put(cf, install_flag_key(shard), std::string_view("\x01", 1))
              : txn.del(cf, install_flag_key(shard));
  });
}

SnapshotStatus import_from(const storage::Store& store, uint32_t shard, ByteSource& in,
                           const CommitObserver& on_commit, const CommitObserver& committing) {
  if (auto s = set_install_flag(store, shard, true, committing); !s) return s;
  // The first frame is read before the shard's rows go, so that a stream refused at once (no
  // frame at all, not zstd, a hostile first frame) leaves the shard as it was.
  auto frame = read_frame(in, shard);
  if (!frame) return snapshot_fail(std::move(frame.error()));
  if (auto s = delete_shard(store, shard, kImportBatch, committing); !s) return s;
  // The rows of one transaction are held until its commit, which may have to be made again.
  std::vector<Frame> held;
  held.reserve(kImportBatch);
  size_t held_bytes = 0;
  auto commit = [&]() -> SnapshotStatus {
    auto s = commit_rows(store, held.size(), committing, [&](tulmdb::Txn& txn) {
      for (const Frame& f : held) {
        if (auto p = txn.put(store.column_families()[f.cf], f.key, f.value); !p) return p;
      }
      return tulmdb::Status{};
    });
    if (!s) return s;
    if (on_commit) on_commit(held.size());
    held.clear();
    held_bytes = 0;
    return {};
  };
  for (bool first = true;; first = false) {
    if (!first) frame = read_frame(in, shard);
    if (!frame) return snapshot_fail(std::move(frame.error()));
    if (!*frame) break;
    if ((*frame)->cf == storage::cf_index(Cf::s_meta) && node_local_meta((*frame)->key, shard)) {
      continue;
    }
    held_bytes += (*frame)->key.size() + (*frame)->value.size();
    held.push_back(std::move(**frame));
    if (held.size() == kImportBatch || held_bytes >= kImportBatchBytes) {
      if (auto s = commit(); !s) return s;
    }
  }
  // An image whose rows fill the last transaction exactly leaves nothing held: there is no
  // commit to make, nor to tell the observers of.
  if (!held.empty()) {
    if (auto s = commit(); !s) return s;
  }
  if (auto s = delete_excluded_derived(store, shard, kImportBatch, committing); !s) return s;
  return set_install_flag(store, shard, false, committing);
}

}  // namespace

SnapshotResult<uint64_t> spool_shard_to_file(const storage::Store& store, uint32_t shard,
                                             const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return snapshot_fail(SnapshotError::io(io_text(errno)));
  FileSink sink(fd);
  {
    Compressor z(sink);
    if (auto s = write_frames(store, shard, z); !s) return snapshot_fail(std::move(s.error()));
    if (auto s = z.finish(); !s) return snapshot_fail(std::move(s.error()));
  }
  if (auto s = sink.flush(); !s) return snapshot_fail(std::move(s.error()));
  return sink.sync_and_size();
}

SnapshotResult<std::string> export_shard(const storage::Store& store, uint32_t shard) {
  StringSink sink;
  Compressor z(sink);
  if (auto s = write_frames(store, shard, z); !s) return snapshot_fail(std::move(s.error()));
  if (auto s = z.finish(); !s) return snapshot_fail(std::move(s.error()));
  return std::move(sink.out);
}

SnapshotStatus import_shard_streaming(const storage::Store& store, uint32_t shard, int fd,
                                      const CommitObserver& on_commit,
                                      const CommitObserver& committing) {
  // A descriptor that is not open must not read as an empty image: that would wipe the shard.
  if (fd < 0) return snapshot_fail(SnapshotError::io(io_text(EBADF)));
  auto in = zstd_file_source(fd);
  return import_from(store, shard, *in, on_commit, committing);
}

SnapshotStatus import_shard(const storage::Store& store, uint32_t shard, std::string_view stream,
                            const CommitObserver& on_commit, const CommitObserver& committing) {
  auto in = zstd_memory_source(stream);
  return import_from(store, shard, *in, on_commit, committing);
}

SnapshotStatus delete_shard(const storage::Store& store, uint32_t shard, size_t batch,
                            const CommitObserver& committing) {
  return delete_rows(store, shard, batch, true, committing);
}

SnapshotStatus delete_excluded_derived(const storage::Store& store, uint32_t shard, size_t batch,
                                       const CommitObserver& committing) {
  return delete_rows(store, shard, batch, false, committing);
}

SnapshotResult<bool> is_installing(const storage::Store& store, uint32_t shard) {
  auto txn = store.begin();
  auto v = txn.get(store.cf(Cf::s_meta), install_flag_key(shard));
  if (v) return true;
  if (v.error().kind() == tulmdb::TulmError::Kind::NotFound) return false;
  return snapshot_fail(SnapshotError::tulm(std::move(v.error())));
}

}  // namespace snapshot
}  // namespace kelvarin::graph
