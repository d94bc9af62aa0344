// The snapshot staging store: the directory where a node's raft groups stage the images of their
// state machines, and the descriptor that a raft snapshot carries in place of the image.
//
// An image is a file named "<shard>-<index>-<term>" (decimal), spooled first under that name plus
// ".tmp" by the group's apply thread, then digested (BLAKE3) and renamed. The raft snapshot's data
// is only the encoded descriptor (id, shard, index, term, exact length, digest and the node that
// serves the image); a follower fetches the image out of band, checks length and digest, restores
// its state machine from it, and only then lets the snapshot replace its log.
//
// Images are read and digested through one 1 MiB buffer and received through an 8 KiB write
// buffer: no image is ever held in memory. A `Lease` keeps an image from garbage collection while
// it is being served.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/blake3.h"
#include "common/error.h"

namespace kelvarin::v1 {
class RaftSnapshotDescriptor;
}
namespace kelvarin::tulmdb {
class FileOps;
class WritableFile;
}  // namespace kelvarin::tulmdb

namespace kelvarin::raft {

struct SnapshotStoreError {
  enum class Kind : uint8_t {
    Io,         // an operating-system or channel failure (payload: its text)
    NotStaged,  // the named image is not in the directory (payload: the image id)
  };
  Kind kind = Kind::Io;
  std::string text;

  static SnapshotStoreError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static SnapshotStoreError not_staged(std::string id) { return {Kind::NotStaged, std::move(id)}; }

  // "snapshot staging io: {}" and "snapshot {} is not staged" (the id quoted).
  std::string display() const;
};

template <typename T>
using SnapshotStoreResult = std::expected<T, SnapshotStoreError>;

// An image's exact length and BLAKE3 digest.
struct ImageSum {
  uint64_t byte_len = 0;
  common::Blake3Digest digest{};

  bool operator==(const ImageSum&) const = default;
};

struct SnapshotDescriptor {
  std::string snapshot_id;
  uint32_t shard_id = 0;
  uint64_t index = 0;
  uint64_t term = 0;
  uint64_t byte_len = 0;
  common::Blake3Digest digest{};

  bool operator==(const SnapshotDescriptor&) const = default;

  // The wire record, naming `serving_node` (the node that staged the image) as the one to fetch
  // it from.
  v1::RaftSnapshotDescriptor to_proto(uint64_t serving_node) const;
  // The descriptor and its serving node; nothing when the digest is not exactly 32 bytes.
  static std::optional<std::pair<SnapshotDescriptor, uint64_t>> from_proto(
      const v1::RaftSnapshotDescriptor& d);

  // The encoded wire record: the data of a raft snapshot.
  std::string encode(uint64_t serving_node) const;
  enum class DecodeError : uint8_t {
    Empty,           // no bytes at all: a snapshot that names no image
    Undecodable,     // not a RaftSnapshotDescriptor
    MalformedDigest  // a digest that is not 32 bytes
  };
  // A raft snapshot's data back into the descriptor and serving node. Empty data is refused on
  // its own: it is a snapshot without an image, never one with a zero-length image.
  static std::expected<std::pair<SnapshotDescriptor, uint64_t>, DecodeError> decode(
      std::string_view data);

  // The length and digest that the image must have.
  ImageSum sum() const { return {byte_len, digest}; }
};

namespace snapshot_store {

// (length, digest) of a whole file, read in 1 MiB slices.
SnapshotStoreResult<ImageSum> digest_of(const std::string& path);

// The time limit of one image fetch: KELVARIN_RAFT_SNAPSHOT_FETCH_TIMEOUT_S in seconds (optional
// "+", no spaces); unset, empty, not a number, out of range or 0 gives 300.
std::chrono::seconds fetch_timeout();

}  // namespace snapshot_store

// The receiving side of a fetch: writes the bytes to the target file (created or truncated)
// through an 8 KiB buffer, digesting them on the way. Its writes, syncs and the sync of the
// target's directory go through the given file operations (the real ones by default).
class FetchWriter {
 public:
  static SnapshotStoreResult<FetchWriter> create(const std::string& path);
  static SnapshotStoreResult<FetchWriter> create(const std::string& path,
                                                 std::shared_ptr<tulmdb::FileOps> ops);
  FetchWriter(FetchWriter&& o) noexcept;
  FetchWriter& operator=(FetchWriter&&) = delete;
  FetchWriter(const FetchWriter&) = delete;
  ~FetchWriter();

  SnapshotStoreResult<void> write(std::string_view bytes);
  // Flushes, syncs the file to disk, closes it and syncs its directory (the file is new under its
  // name, which the node's log names once the image is installed); (length, digest) of
  // everything written.
  SnapshotStoreResult<ImageSum> finish() &&;

 private:
  FetchWriter(std::unique_ptr<tulmdb::WritableFile> file, std::string path,
              std::shared_ptr<tulmdb::FileOps> ops);
  SnapshotStoreResult<void> flush();

  std::unique_ptr<tulmdb::WritableFile> file_;
  std::shared_ptr<tulmdb::FileOps> ops_;
  std::string path_;
  std::string buf_;
  common::Blake3Hasher hasher_;
  uint64_t written_ = 0;
};

class SnapshotStore;

// While a lease exists, garbage collection keeps its image.
class Lease {
 public:
  Lease(Lease&& o) noexcept : table_(std::move(o.table_)), id_(std::move(o.id_)) {}
  Lease& operator=(Lease&&) = delete;
  Lease(const Lease&) = delete;
  ~Lease();
  const std::string& id() const { return id_; }

 private:
  friend class SnapshotStore;
  struct Table {
    std::mutex mu;
    std::map<std::string, uint64_t> counts;
  };
  Lease(std::shared_ptr<Table> table, std::string id)
      : table_(std::move(table)), id_(std::move(id)) {}
  std::shared_ptr<Table> table_;
  std::string id_;
};

class SnapshotStore {
 public:
  // Writes the state machine's image to the given path and returns its size, or an error text
  // (the driver's round trip to its apply thread).
  using ImageSpool = std::function<std::expected<uint64_t, std::string>(const std::string& path)>;
  // Receives one slice of an image being served; an error ends the read.
  using ChunkSink = std::function<std::expected<void, std::string>(std::string_view chunk)>;

  // The store over `dir`, creating it and its missing parents. Every write, sync, rename and
  // removal of the store goes through `ops` (the real file operations by default): a test's
  // power loss then reaches the staged images as it reaches the raft log.
  static SnapshotStoreResult<SnapshotStore> open(std::string dir);
  static SnapshotStoreResult<SnapshotStore> open(std::string dir,
                                                 std::shared_ptr<tulmdb::FileOps> ops);

  const std::string& dir() const { return dir_; }
  static std::string id_for(uint32_t shard, uint64_t index, uint64_t term);
  std::string path_for(std::string_view name) const;
  std::string path_of(std::string_view name) const { return path_for(name); }

  // Spools the image of (shard, index, term) to its temporary name through `spool`, syncs and
  // digests it and renames it to its id. A failure leaves no file under the id (the temporary
  // one stays for garbage collection). Once this returns, the image survives a power loss, however
  // the spool wrote it: the driver then records the snapshot and removes the older images.
  SnapshotStoreResult<SnapshotDescriptor> create(uint32_t shard, uint64_t index, uint64_t term,
                                                 const ImageSpool& spool) const;
  SnapshotStoreResult<ImageSum> digest_file(const std::string& path) const;
  SnapshotStoreResult<ImageSum> staged_digest(std::string_view id) const;
  // Whether the staged image of `d` has exactly the descriptor's length and digest.
  bool holds(const SnapshotDescriptor& d) const;

  // Image names in ascending byte order; temporary names are left out.
  SnapshotStoreResult<std::vector<std::string>> list() const;
  // Removes every image of `shard` that is not the newest of the shard, not leased and not in
  // `keep`, and the temporary files of `shard` (left by interrupted spools of that group). Other
  // groups' files are left alone: a temporary file may be a spool in progress, and an older image
  // may be the one that group's log still names (its newer image was never recorded). Returns how
  // many files went.
  SnapshotStoreResult<uint64_t> gc(uint32_t shard, const std::vector<std::string>& keep) const;

  SnapshotStoreResult<Lease> begin_read(std::string_view id) const;
  // Streams the image to `sink` in slices of at most 1 MiB; the number of bytes written.
  SnapshotStoreResult<uint64_t> read_into(std::string_view id, const ChunkSink& sink) const;

 private:
  SnapshotStore(std::string dir, std::shared_ptr<tulmdb::FileOps> ops)
      : dir_(std::move(dir)), ops_(std::move(ops)), leases_(std::make_shared<Lease::Table>()) {}

  std::string dir_;
  std::shared_ptr<tulmdb::FileOps> ops_;
  std::shared_ptr<Lease::Table> leases_;
};

// The (shard, index, term) an image name stands for; nothing for any other name.
struct ImageName {
  uint32_t shard = 0;
  uint64_t index = 0;
  uint64_t term = 0;
};
std::optional<ImageName> parse_image_name(std::string_view name);

}  // namespace kelvarin::raft

KELVARIN_DISPLAY_FORMATTER(kelvarin::raft::SnapshotStoreError);
