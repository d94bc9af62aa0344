/*
 * Stages Raft snapshot images as files named shard-index-term in one directory, and hands them out
 * by that name. On the producing side, an image is spooled to a temporary name, synced, hashed and
 * renamed, and the resulting descriptor can be turned into a protobuf message and back. On the
 * receiving side, a writer hashes fetched bytes as they pass and makes file and name durable when
 * finished. Readers take a lease before streaming an image; leases and garbage collection share
 * one mutex-guarded count table, so a leased image survives a collection.
 */
#include "raft/snapshot_store.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "common/env.h"
#include "common/text.h"
#include "kelvarin/v1/raft.pb.h"
#include "tulmdb/storage.h"

namespace kelvarin::raft {

namespace {

// Also the largest chunk a sink gets from read_into: 1 << 20 is 1,048,576 bytes.
constexpr size_t kReadSlice = 1 << 20;
constexpr size_t kWriteBuffer = 8 << 10;
constexpr std::string_view kTmpSuffix = ".tmp";
constexpr uint64_t kDefaultFetchTimeoutSecs = 300;

// The system's text for an errno value, with what failed in front.
std::string os_text(int err, std::string_view what) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not live in buf.
  const char* sys = strerror_r(err, buf, sizeof buf);
  return fmt::format("{}: {} (os error {})", what, sys, err);
}

// Reads errno on entry, so it has to run before a cleanup call such as close, which may overwrite
// it.
SnapshotStoreError io_errno(std::string_view what) {
  return SnapshotStoreError::io(os_text(errno, what));
}

SnapshotStoreError io_of(const tulmdb::TulmError& e, std::string_view what) {
  return SnapshotStoreError::io(fmt::format("{}: {}", what, e.display()));
}

// A bare file name has an empty parent path; "." stands in for it so that the directory sync in
// finish still has a directory to open.
std::string parent_of(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? std::string(".") : dir;
}

// Makes what another writer put in the file durable: a sync through a descriptor of this
// process covers the file's pages, whoever wrote them.
SnapshotStoreResult<void> sync_file(tulmdb::FileOps& ops, const std::string& path) {
  // Append mode keeps the contents that are about to be synced; Truncate would empty the file.
  auto f = ops.open_write(path, tulmdb::WriteMode::Append);
  if (!f) return std::unexpected(io_of(f.error(), fmt::format("open {}", path)));
  if (auto r = (*f)->sync(); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("sync {}", path)));
  }
  if (auto r = (*f)->close(); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("close {}", path)));
  }
  return {};
}

bool ends_with_tmp(std::string_view name) {
  return name.size() >= kTmpSuffix.size() &&
         name.substr(name.size() - kTmpSuffix.size()) == kTmpSuffix;
}

// Any stat failure counts as absent, not only a missing name, so a permission error on the path
// also reads as false.
bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Every name in the directory (invalid UTF-8 replaced).
SnapshotStoreResult<std::vector<std::string>> read_dir(tulmdb::FileOps& ops,
                                                       const std::string& dir) {
  auto names = ops.list(dir);
  if (!names) return std::unexpected(io_of(names.error(), dir));
  return std::move(*names);
}

}  // namespace

std::string SnapshotStoreError::display() const {
  switch (kind) {
    case Kind::Io:
      return fmt::format("snapshot staging io: {}", text);
    case Kind::NotStaged:
      return fmt::format("snapshot {} is not staged", common::debug_quote(text));
  }
  return text;
}

// ---------------------------------------------------------------------------------------------
// Descriptors

v1::RaftSnapshotDescriptor SnapshotDescriptor::to_proto(uint64_t serving_node) const {
  // The serving node is not a field of the descriptor. It travels beside it in the message, which
  // is why from_proto returns a pair.
  v1::RaftSnapshotDescriptor p;
  p.set_snapshot_id(snapshot_id);
  p.set_shard_id(shard_id);
  p.set_index(index);
  p.set_term(term);
  p.set_byte_len(byte_len);
  p.set_digest(reinterpret_cast<const char*>(digest.data()), digest.size());
  p.set_serving_node(serving_node);
  return p;
}

std::optional<std::pair<SnapshotDescriptor, uint64_t>> SnapshotDescriptor::from_proto(
    const v1::RaftSnapshotDescriptor& p) {
  // The length is checked before the memcpy below, which copies a fixed number of bytes whatever
  // the message carried. A shorter digest would make it read past the string's end.
  if (p.digest().size() != common::kBlake3OutLen) return std::nullopt;
  SnapshotDescriptor d;
  d.snapshot_id = p.snapshot_id();
  d.shard_id = p.shard_id();
  d.index = p.index();
  d.term = p.term();
  d.byte_len = p.byte_len();
  std::memcpy(d.digest.data(), p.digest().data(), d.digest.size());
  return std::pair{std::move(d), p.serving_node()};
}

std::string SnapshotDescriptor::encode(uint64_t serving_node) const {
  return to_proto(serving_node).SerializeAsString();
}

std::expected<std::pair<SnapshotDescriptor, uint64_t>, SnapshotDescriptor::DecodeError>
SnapshotDescriptor::decode(std::string_view data) {
  // Protobuf parses empty input as a message whose fields all have their defaults. Without this
  // test, empty input would get as far as the digest length check and be reported as
  // MalformedDigest.
  if (data.empty()) return std::unexpected(DecodeError::Empty);
  v1::RaftSnapshotDescriptor p;
  if (!p.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return std::unexpected(DecodeError::Undecodable);
  }
  auto d = from_proto(p);
  if (!d) return std::unexpected(DecodeError::MalformedDigest);
  return std::move(*d);
}

// ---------------------------------------------------------------------------------------------
// Digests, fetch limit, names

namespace snapshot_store {

// Hashes the file slice by slice, so memory use stays at one slice however large the image is. The
// byte count comes from what was read, not from the file's metadata, so length and digest describe
// the same bytes.
SnapshotStoreResult<ImageSum> digest_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(fmt::format("open {}", path)));
  std::vector<char> buf(kReadSlice, 0);
  common::Blake3Hasher hasher;
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before any data arrived; nothing was consumed, so the same
      // read is simply repeated.
      if (errno == EINTR) continue;
      // The error is built before close, which could replace the errno it reports.
      auto e = io_errno(fmt::format("read {}", path));
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    hasher.update(std::string_view(buf.data(), static_cast<size_t>(n)));
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return ImageSum{total, hasher.finalize()};
}

// An unset variable, text that does not parse, zero and a value too large all give the default of
// 300 seconds; a bad setting is not reported to the caller.
std::chrono::seconds fetch_timeout() {
  auto v = common::env::text("KELVARIN_RAFT_SNAPSHOT_FETCH_TIMEOUT_S");
  if (!v) return std::chrono::seconds(kDefaultFetchTimeoutSecs);
  auto n = common::env::parse_u64(*v);
  // Seconds that std::chrono::seconds cannot hold count as out of range.
  constexpr uint64_t kMax = static_cast<uint64_t>(std::chrono::seconds::max().count());
  if (!n || *n == 0 || *n > kMax) return std::chrono::seconds(kDefaultFetchTimeoutSecs);
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*n));
}

}  // namespace snapshot_store

// The inverse of id_for: exactly two dashes, with a number in each part. "3-120-7" has its dashes
// at 1 and 5, so the middle part is 5 - 1 - 1 = 3 characters long and the result is shard 3, index
// 120, term 7. A shard above 4294967295 is refused rather than cut down to 32 bits. gc relies on
// the empty result to leave foreign files alone.
std::optional<ImageName> parse_image_name(std::string_view name) {
  const size_t a = name.find('-');
  if (a == std::string_view::npos) return std::nullopt;
  const size_t b = name.find('-', a + 1);
  if (b == std::string_view::npos || name.find('-', b + 1) != std::string_view::npos) {
    return std::nullopt;
  }
  auto shard = common::env::parse_u64(name.substr(0, a));
  auto index = common::env::parse_u64(name.substr(a + 1, b - a - 1));
  auto term = common::env::parse_u64(name.substr(b + 1));
  if (!shard || !index || !term || *shard > UINT32_MAX) return std::nullopt;
  return ImageName{static_cast<uint32_t>(*shard), *index, *term};
}

// ---------------------------------------------------------------------------------------------
// Fetch writer

FetchWriter::FetchWriter(std::unique_ptr<tulmdb::WritableFile> file, std::string path,
                         std::shared_ptr<tulmdb::FileOps> ops)
    : file_(std::move(file)), ops_(std::move(ops)), path_(std::move(path)) {
  buf_.reserve(kWriteBuffer);
}

// The source loses its file_, so a later write or finish on it is refused. The hash state and byte
// count go along with the unflushed buffer, which lets the new writer continue in mid-stream.
FetchWriter::FetchWriter(FetchWriter&& o) noexcept
    : file_(std::move(o.file_)),
      ops_(std::move(o.ops_)),
      path_(std::move(o.path_)),
      buf_(std::move(o.buf_)),
      hasher_(o.hasher_),
      written_(o.written_) {}

// Bytes still in buf_ are dropped here, not written; only finish flushes the tail.
FetchWriter::~FetchWriter() = default;

SnapshotStoreResult<FetchWriter> FetchWriter::create(const std::string& path) {
  return create(path, tulmdb::posix_file_ops());
}

SnapshotStoreResult<FetchWriter> FetchWriter::create(const std::string& path,
                                                     std::shared_ptr<tulmdb::FileOps> ops) {
  // Truncate discards whatever an earlier fetch left under this path, so the file's contents match
  // a hash that starts from nothing.
  auto f = ops->open_write(path, tulmdb::WriteMode::Truncate);
  if (!f) return std::unexpected(io_of(f.error(), fmt::format("create {}", path)));
  return FetchWriter(std::move(*f), path, std::move(ops));
}

// The buffer is cleared only after the append succeeded; on an error its bytes stay in buf_.
SnapshotStoreResult<void> FetchWriter::flush() {
  if (buf_.empty()) return {};
  if (auto r = file_->append(buf_); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("write {}", path_)));
  }
  buf_.clear();
  return {};
}

SnapshotStoreResult<void> FetchWriter::write(std::string_view bytes) {
  if (!file_) return std::unexpected(SnapshotStoreError::io("fetch writer already finished"));
  // Hash and count cover bytes as they are handed in, ahead of the file, so the sum finish returns
  // needs no second pass over the image.
  hasher_.update(bytes);
  written_ += bytes.size();
  // Buffered bytes go out first to keep the stream in order. With 5000 buffered and 4000 arriving,
  // 9000 exceeds 8192, so the 5000 are written and the 4000 then start a fresh buffer.
  if (buf_.size() + bytes.size() > kWriteBuffer) {
    if (auto f = flush(); !f) return f;
  }
  // The buffer is empty whenever this branch is taken: had it held even one byte, the sum above
  // would have passed the limit and flushed it. The assign therefore overwrites nothing.
  if (bytes.size() >= kWriteBuffer) {
    // A slice larger than the buffer goes straight to the file.
    buf_.assign(bytes);
    return flush();
  }
  buf_.append(bytes);
  return {};
}

// The order matters: the buffered tail must reach the file before the sync, and the sync must
// succeed before the directory entry is made durable. The sum is returned only when every step
// succeeded.
SnapshotStoreResult<ImageSum> FetchWriter::finish() && {
  if (!file_) return std::unexpected(SnapshotStoreError::io("fetch writer already finished"));
  if (auto f = flush(); !f) return std::unexpected(std::move(f.error()));
  if (auto r = file_->sync(); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("sync {}", path_)));
  }
  // Taking the file out of the member marks the writer as finished, even if the close or the
  // directory sync then fails.
  auto file = std::move(file_);
  if (auto r = file->close(); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("close {}", path_)));
  }
  // The name too: the image is installed, and the node's log names it, once this returns.
  const std::string dir = parent_of(path_);
  if (auto r = ops_->sync_dir(dir); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("sync {}", dir)));
  }
  return ImageSum{written_, hasher_.finalize()};
}

// ---------------------------------------------------------------------------------------------
// Leases

Lease::~Lease() {
  // A lease without a table has no count to give back and must not lock. begin_read depends on
  // this: the temporary Lease it returns from is destroyed while that function still holds mu, so
  // it must have given up its table by then.
  if (!table_) return;
  std::lock_guard lock(table_->mu);
  auto it = table_->counts.find(id_);
  if (it == table_->counts.end()) return;
  // The last lease erases the entry instead of leaving a zero, because gc tests only whether the
  // name is present. With two leases, the first release leaves 1 and the second removes the name.
  if (it->second <= 1) {
    table_->counts.erase(it);
  } else {
    --it->second;
  }
}

// ---------------------------------------------------------------------------------------------
// The store

SnapshotStoreResult<SnapshotStore> SnapshotStore::open(std::string dir) {
  return open(std::move(dir), tulmdb::posix_file_ops());
}

SnapshotStoreResult<SnapshotStore> SnapshotStore::open(std::string dir,
                                                       std::shared_ptr<tulmdb::FileOps> ops) {
  if (auto r = ops->create_dirs(dir); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("create {}", dir)));
  }
  return SnapshotStore(std::move(dir), std::move(ops));
}

std::string SnapshotStore::id_for(uint32_t shard, uint64_t index, uint64_t term) {
  return fmt::format("{}-{}-{}", shard, index, term);
}

std::string SnapshotStore::path_for(std::string_view name) const {
  return (std::filesystem::path(dir_) / std::string(name)).string();
}

// Until the rename, the image exists only under its temporary name, which list hides. A failure
// before that point leaves the temporary file behind, and a later gc for the same shard removes
// it.
SnapshotStoreResult<SnapshotDescriptor> SnapshotStore::create(uint32_t shard, uint64_t index,
                                                              uint64_t term,
                                                              const ImageSpool& spool) const {
  const std::string id = id_for(shard, index, term);
  const std::string tmp = path_for(id + std::string(kTmpSuffix));
  auto written = spool(tmp);
  if (!written) return std::unexpected(SnapshotStoreError::io(std::move(written.error())));
  // The state machine's spool may leave its bytes in the page cache; renamed and recorded like
  // that, the image a power loss empties would be the one the log names, with the older ones
  // already removed.
  if (auto s = sync_file(*ops_, tmp); !s) return std::unexpected(std::move(s.error()));
  // Hashed before the rename, so an image that cannot be read back never gets its final name.
  auto sum = snapshot_store::digest_of(tmp);
  if (!sum) return std::unexpected(std::move(sum.error()));
  const std::string final_path = path_for(id);
  if (auto r = ops_->rename(tmp, final_path); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("rename {} to {}", tmp, final_path)));
  }
  // The rename made durable before the snapshot record names the image: lost to a power loss
  // after the older images were removed, it would leave the log naming an image nobody holds
  // (a restart that must restore it fails, a follower sent it cannot fetch it).
  if (auto r = ops_->sync_dir(dir_); !r) {
    return std::unexpected(io_of(r.error(), fmt::format("sync {}", dir_)));
  }
  return SnapshotDescriptor{id, shard, index, term, sum->byte_len, sum->digest};
}

SnapshotStoreResult<ImageSum> SnapshotStore::digest_file(const std::string& path) const {
  return snapshot_store::digest_of(path);
}

// The existence check comes first so that a missing image is reported as NotStaged, not as an Io
// error from open.
SnapshotStoreResult<ImageSum> SnapshotStore::staged_digest(std::string_view id) const {
  const std::string path = path_for(id);
  if (!file_exists(path)) return std::unexpected(SnapshotStoreError::not_staged(std::string(id)));
  return snapshot_store::digest_of(path);
}

// Rehashes the whole file on each call, so its cost grows with the image. A missing or unreadable
// image gives false, the same as a wrong length or digest.
bool SnapshotStore::holds(const SnapshotDescriptor& d) const {
  auto sum = staged_digest(d.snapshot_id);
  return sum && *sum == d.sum();
}

// The order is that of the text, not of the numbers: "1-10-2" sorts before "1-9-2". Code that
// wants the newest image has to compare parsed names, as gc does.
SnapshotStoreResult<std::vector<std::string>> SnapshotStore::list() const {
  auto names = read_dir(*ops_, dir_);
  if (!names) return names;
  std::erase_if(*names, [](const std::string& n) { return ends_with_tmp(n); });
  std::sort(names->begin(), names->end());
  return names;
}

// Removes this shard's images except the newest, those named in keep and those under lease, then
// its temporary files. The result counts both kinds; a removal that fails is not counted and does
// not stop the pass. Temporary files have no lease to protect them, so this must not run during a
// create for the same shard.
SnapshotStoreResult<uint64_t> SnapshotStore::gc(uint32_t shard,
                                                const std::vector<std::string>& keep) const {
  auto names = list();
  if (!names) return std::unexpected(std::move(names.error()));
  std::map<uint32_t, std::pair<uint64_t, uint64_t>> newest;
  std::vector<std::pair<std::string, ImageName>> images;
  for (const auto& n : *names) {
    auto p = parse_image_name(n);
    if (!p) continue;
    images.emplace_back(n, *p);
    auto [it, fresh] = newest.try_emplace(p->shard, p->index, p->term);
    // Pairs compare by index first and by term only on a tie: of (9, 7), (10, 2) and (10, 3), the
    // last is the newest.
    if (!fresh) it->second = std::max(it->second, std::pair{p->index, p->term});
  }
  uint64_t removed = 0;
  for (const auto& [name, p] : images) {
    // Only this group knows which of its images its log names.
    if (p.shard != shard) continue;
    if (newest[p.shard] == std::pair{p.index, p.term}) continue;
    if (std::find(keep.begin(), keep.end(), name) != keep.end()) continue;
    // Looked at and removed under the lease table's lock, which a read holds while it finds the
    // image and takes its lease: a read begun meanwhile either keeps the image or finds it gone.
    std::lock_guard lock(leases_->mu);
    if (leases_->counts.contains(name)) continue;
    if (ops_->remove(path_for(name))) ++removed;
  }
  // Leftover spools of this group only: another group's temporary file may be its spool in
  // progress.
  auto all = read_dir(*ops_, dir_);
  if (!all) return std::unexpected(std::move(all.error()));
  for (const auto& n : *all) {
    if (!ends_with_tmp(n)) continue;
    auto p = parse_image_name(std::string_view(n).substr(0, n.size() - kTmpSuffix.size()));
    if (!p || p->shard != shard) continue;
    if (ops_->remove(path_for(n))) ++removed;
  }
  return removed;
}

// The returned lease keeps gc from removing the image until it is destroyed. Several leases on one
// image add up in the count.
SnapshotStoreResult<Lease> SnapshotStore::begin_read(std::string_view id) const {
  // Found and leased under one lock: a collection removes only what no lease holds, under it too.
  std::lock_guard lock(leases_->mu);
  if (!file_exists(path_for(id))) {
    return std::unexpected(SnapshotStoreError::not_staged(std::string(id)));
  }
  ++leases_->counts[std::string(id)];
  return Lease(leases_, std::string(id));
}

// Takes no lease itself, so a caller holds one from begin_read to be sure the image is still there
// when it is opened. Returns the number of bytes passed on.
SnapshotStoreResult<uint64_t> SnapshotStore::read_into(std::string_view id,
                                                       const ChunkSink& sink) const {
  const std::string path = path_for(id);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(SnapshotStoreError::not_staged(std::string(id)));
    return std::unexpected(io_errno(fmt::format("open {}", path)));
  }
  std::vector<char> buf(kReadSlice, 0);
  uint64_t total = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      auto e = io_errno(fmt::format("read {}", path));
      ::close(fd);
      return std::unexpected(std::move(e));
    }
    if (n == 0) break;
    // The view points into buf, which the next read overwrites, so a sink must use or copy the
    // bytes before it returns. Its error ends the read at once and comes back as an Io error.
    if (auto w = sink(std::string_view(buf.data(), static_cast<size_t>(n))); !w) {
      ::close(fd);
      return std::unexpected(SnapshotStoreError::io(std::move(w.error())));
    }
    total += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return total;
}

}  // namespace kelvarin::raft
