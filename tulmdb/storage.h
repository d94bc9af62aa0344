// Storage back-ends and tiers, over a small seam of file operations.
//
// `FileOps` is every file operation the engine performs (open for positional reads, open for
// appending, sync, rename, remove, list, directory sync). `posix_file_ops()` is the real one;
// `FaultFileOps` wraps it for tests: it can fail a write or a sync, and at a simulated crash it
// drops the bytes that were never synced and undoes in-place writes that were never synced.
//
// `Storage` is the back-end that table files are read through and that the part mover writes its
// copies through; `LocalStorage` is the one over the local file system. A `ReadHandle` holds an
// open file descriptor for as long as anyone holds the handle: it keeps reading after the file's
// name is unlinked or evicted from the file cache, so a table reader that keeps its handles never
// reopens a file by name.
//
// `TierRegistry` maps tier names to (root directory, back-end); the built-in tier "ssd" is the
// database directory with the default back-end.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "tulmdb/error.h"

namespace kelvarin::tulmdb {

struct Options;

// ---------------------------------------------------------------------------------------------
// File operations seam

// An open read-only file. Reads are positional, so one open file serves concurrent readers.
class RandomAccessFile {
 public:
  virtual ~RandomAccessFile() = default;
  // Fills buf[0, n) from `offset`; a file too short is Io of the unexpected-end kind.
  virtual Status read_exact_at(uint64_t offset, char* buf, size_t n) const = 0;
  // Length of the open file in bytes.
  virtual uint64_t size() const = 0;
  virtual const std::string& path() const = 0;
};

// A file open for writing, at its end or in place; used by one thread, except that other threads
// may call `sync_data` while that one writes, cuts or syncs (a log's sync beside its writers,
// which would otherwise hold them up for the whole of the disk's flush), though not while it
// closes the file. Such a sync makes durable what was written before it began, and is no
// promise for what is written meanwhile.
class WritableFile {
 public:
  virtual ~WritableFile() = default;
  // Writes all of data at the end of the file.
  virtual Status append(std::string_view data) = 0;
  // Writes all of data at `offset`, over what is there; a write reaching past the end grows the
  // file (an offset past the end leaves a gap that reads as zeros).
  virtual Status write_at(uint64_t offset, std::string_view data) = 0;
  // Data and metadata (fsync).
  virtual Status sync() = 0;
  // Data only (fdatasync).
  virtual Status sync_data() = 0;
  // Writes all of data at `offset` and makes it durable, as write_at then sync_data do (which is
  // what this does unless a file has a cheaper way). On a failure, `sync_failed` (when given)
  // says whether the bytes may have been written with only their sync failing, so that a caller
  // that stops at a failed sync stops here too; a file that writes and syncs in one call cannot
  // tell the two apart and says so.
  virtual Status write_durable_at(uint64_t offset, std::string_view data,
                                  bool* sync_failed = nullptr);
  // Cuts the file back to `size` bytes (no longer than it is), so that a failed append leaves no
  // partial record behind; later appends go to the new end.
  virtual Status truncate(uint64_t size) = 0;
  // Closes the descriptor; further calls fail. Destruction closes too.
  virtual Status close() = 0;
  // Bytes in the file: its length at open, grown by what was written past it.
  virtual uint64_t size() const = 0;
  virtual const std::string& path() const = 0;
};

enum class WriteMode : uint8_t {
  Truncate,  // create or truncate
  Append,    // create if missing, keep and append to existing content
};

class FileOps {
 public:
  virtual ~FileOps() = default;
  // Not-found is Io of the NotFound kind.
  virtual Result<std::shared_ptr<RandomAccessFile>> open_read(const std::string& path) = 0;
  // Permission bits 0o666 before the process umask.
  virtual Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                           WriteMode mode) = 0;
  // Replaces `to`.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Removing a missing file is Io of the NotFound kind; callers decide whether that matters.
  virtual Status remove(const std::string& path) = 0;
  // Entry names (not paths, "." and ".." left out) in the order the directory yields them,
  // decoded as UTF-8 with invalid sequences replaced.
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
  // Opens the directory read-only and fsyncs it.
  virtual Status sync_dir(const std::string& dir) = 0;
  // Creates the directory and its missing parents (0o777 before umask); existing is success.
  virtual Status create_dirs(const std::string& dir) = 0;
  virtual bool exists(const std::string& path) = 0;
};

// The real file system. One process-wide instance.
std::shared_ptr<FileOps> posix_file_ops();

// File operations that pass every call to `base`: a test's file operations derive from it and
// override only the calls they change.
class ForwardingFileOps : public FileOps {
 public:
  explicit ForwardingFileOps(std::shared_ptr<FileOps> base = posix_file_ops())
      : base_(std::move(base)) {}

  Result<std::shared_ptr<RandomAccessFile>> open_read(const std::string& path) override {
    return base_->open_read(path);
  }
  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override {
    return base_->open_write(path, mode);
  }
  Status rename(const std::string& from, const std::string& to) override {
    return base_->rename(from, to);
  }
  Status remove(const std::string& path) override { return base_->remove(path); }
  Result<std::vector<std::string>> list(const std::string& dir) override {
    return base_->list(dir);
  }
  Status sync_dir(const std::string& dir) override { return base_->sync_dir(dir); }
  Status create_dirs(const std::string& dir) override { return base_->create_dirs(dir); }
  bool exists(const std::string& path) override { return base_->exists(path); }

 protected:
  const std::shared_ptr<FileOps>& base() const { return base_; }

 private:
  std::shared_ptr<FileOps> base_;
};

// A writable file that passes every call to the file it wraps, for the same purpose.
class ForwardingWritableFile : public WritableFile {
 public:
  explicit ForwardingWritableFile(std::unique_ptr<WritableFile> file) : file_(std::move(file)) {}

  Status append(std::string_view data) override { return file_->append(data); }
  Status write_at(uint64_t offset, std::string_view data) override {
    return file_->write_at(offset, data);
  }
  Status sync() override { return file_->sync(); }
  Status sync_data() override { return file_->sync_data(); }
  Status truncate(uint64_t size) override { return file_->truncate(size); }
  Status close() override { return file_->close(); }
  uint64_t size() const override { return file_->size(); }
  const std::string& path() const override { return file_->path(); }

 protected:
  WritableFile& file() { return *file_; }

 private:
  std::unique_ptr<WritableFile> file_;
};

// For tests: the real file system, with injected failures and a simulated crash.
class FaultFileOps final : public FileOps {
 public:
  explicit FaultFileOps(std::shared_ptr<FileOps> base = posix_file_ops());

  // The next `count` appends (or syncs) to a path containing `path_part` fail with Io (EIO).
  // count < 0 fails every such call until cleared. An empty `path_part` matches every path. The
  // first `skip` such calls (of each of these rules) still go through.
  void fail_writes(std::string path_part, int count = 1, int skip = 0);
  void fail_syncs(std::string path_part, int count = 1, int skip = 0);
  // The same for directory syncs.
  void fail_dir_syncs(std::string path_part, int count = 1, int skip = 0);
  // The next `count` appends (or in-place writes) to a matching path write the first half of
  // their bytes, then fail with Io (EIO): what a write cut short by a full disk leaves.
  void short_writes(std::string path_part, int count = 1, int skip = 0);
  // The next `count` renames whose source or target contains `path_part` fail with Io (EIO),
  // leaving both names as they were.
  void fail_renames(std::string path_part, int count = 1, int skip = 0);
  // The next `count` opens for writing of a matching path fail with Io (EIO) and create nothing.
  void fail_opens(std::string path_part, int count = 1, int skip = 0);
  // How many failures the rules above have injected so far.
  uint64_t injected() const;
  void clear_faults();

  // What a simulated power loss does to a write that was never synced over bytes that were.
  enum class LostOverwrite : uint8_t {
    Undo,  // the old bytes come back whole
    Tear,  // only the first half of each such write reaches the disk, oldest first
  };

  // Simulates a power loss: every file written through this object since it was made is cut back
  // to the length its last successful sync made durable (a file never synced loses everything it
  // was given), and writes since that sync over bytes below that length are undone as `lost`
  // says, newest first; with `drop_unsynced_creations`, files created in a directory that was not
  // synced afterwards are removed too. Files still open for writing through this object fail
  // every later call. Tracking starts afresh afterwards.
  void crash(bool drop_unsynced_creations = false, LostOverwrite lost = LostOverwrite::Undo);
  // The `nth` next file sync (1: the very next) of a path containing `path_part` is preceded by
  // `crash(false, lost)`: the power goes after the writes it was to cover and before it. That
  // sync then fails, as every call on a file opened before the crash does.
  void crash_at_sync(std::string path_part, int nth = 1, LostOverwrite lost = LostOverwrite::Undo);

  // Counters for assertions.
  uint64_t syncs() const;
  uint64_t failed_syncs() const;

  Result<std::shared_ptr<RandomAccessFile>> open_read(const std::string& path) override;
  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override;
  Status rename(const std::string& from, const std::string& to) override;
  Status remove(const std::string& path) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  Status sync_dir(const std::string& dir) override;
  Status create_dirs(const std::string& dir) override;
  bool exists(const std::string& path) override;

  struct State;  // shared with the files it hands out

 private:
  std::shared_ptr<FileOps> base_;
  std::shared_ptr<State> state_;
};

// Raises the process's soft limit on open files towards `wanted` (0: up to the hard limit), never
// lowering it. Returns the soft limit in force afterwards. Table readers keep their files open for
// their whole life, so a database with many tables needs more than the usual default of 1024.
Result<uint64_t> raise_open_file_limit(uint64_t wanted = 0);

// ---------------------------------------------------------------------------------------------
// Storage back-ends

// Open read-only files shared by path. The database's is `FileCache` (cache/file_cache.h); the
// local back-end reaches it through this interface, so storage does not depend on the caches.
class OpenFileCache {
 public:
  virtual ~OpenFileCache() = default;
  // The cached handle of `path`, or a newly opened one.
  virtual Result<std::shared_ptr<RandomAccessFile>> acquire(const std::string& path) = 0;
  // Drops the cached handle of `path`; handles given out keep working.
  virtual void evict(const std::string& path) = 0;
};

// A shared open file for positional reads; stays readable after the name is removed.
class ReadHandle {
 public:
  virtual ~ReadHandle() = default;
  virtual Status read_exact_at(uint64_t offset, char* buf, size_t n) const = 0;
  Status read_exact_at(uint64_t offset, std::span<uint8_t> buf) const {
    return read_exact_at(offset, reinterpret_cast<char*>(buf.data()), buf.size());
  }
  virtual uint64_t size() const = 0;
};

// A byte sink owned by one writer. `finish` makes the file durable and closes it; a writer
// dropped without `finish` leaves a file of unspecified content.
class StorageWriter {
 public:
  virtual ~StorageWriter() = default;
  // Writes all of data.
  virtual Status write(std::string_view data) = 0;
  virtual Status flush() = 0;
  // After finish the writer accepts nothing more.
  virtual Status finish() = 0;
};

class Storage {
 public:
  virtual ~Storage() = default;
  // Opens an existing file for positional reads.
  virtual Result<std::shared_ptr<ReadHandle>> open_read(const std::string& path) = 0;
  // Creates or truncates a file for sequential writing, creating missing parent directories.
  virtual Result<std::unique_ptr<StorageWriter>> create(const std::string& path) = 0;
  // Creates the directory and its missing parents; success if it exists.
  virtual Status ensure_dir(const std::string& path) = 0;
  // Removes the file; a missing file counts as removed.
  virtual Status remove(const std::string& path) = 0;
  // Renames within the back-end, replacing the target.
  virtual Status rename(const std::string& from, const std::string& to) = 0;
  // Entry names of a directory, in the order the back-end yields them.
  virtual Result<std::vector<std::string>> list(const std::string& dir) = 0;
  virtual bool supports_mmap() const = 0;
  // Drops any cached open handle of the path (a table was closed or deleted). Handles already
  // given out keep working.
  virtual void release(const std::string& path) = 0;
  virtual std::string debug() const = 0;
};

// The local file system, with open read handles shared through the database's file cache.
class LocalStorage final : public Storage {
 public:
  LocalStorage(std::shared_ptr<OpenFileCache> cache, bool mmap,
               std::shared_ptr<FileOps> ops = posix_file_ops());

  Result<std::shared_ptr<ReadHandle>> open_read(const std::string& path) override;
  Result<std::unique_ptr<StorageWriter>> create(const std::string& path) override;
  Status ensure_dir(const std::string& path) override;
  Status remove(const std::string& path) override;
  Status rename(const std::string& from, const std::string& to) override;
  Result<std::vector<std::string>> list(const std::string& dir) override;
  bool supports_mmap() const override { return mmap_; }
  void release(const std::string& path) override;
  // "LocalStorage { mmap: true }"
  std::string debug() const override;

  const std::shared_ptr<OpenFileCache>& file_cache() const { return cache_; }
  const std::shared_ptr<FileOps>& file_ops() const { return ops_; }

 private:
  std::shared_ptr<OpenFileCache> cache_;
  bool mmap_;
  std::shared_ptr<FileOps> ops_;
};

// The parent directory of a path ("a/b" for "a/b/c", "" for "c", "/" for "/c").
std::string parent_dir(std::string_view path);

// Creates the directory and its missing parents, as `FileOps::create_dirs` does, and syncs the
// parent of each directory it created: until then a power loss can take a new directory away with
// every file in it, however durable those files were made. A failed sync fails the call.
Status create_dirs_durably(FileOps& ops, const std::string& dir);

struct TierEntry {
  std::string name;
  std::string root;
  std::shared_ptr<Storage> storage;
};

// The tier set of one open database.
class TierRegistry {
 public:
  // Calls each entry's `ensure_dir` on its root, in order; the first failure is returned.
  static Result<TierRegistry> make(std::string root, std::shared_ptr<Storage> default_storage,
                                   std::vector<TierEntry> entries);
  // The tier set of `opts`: the built-in tier over `cache` with mmap on, then each `TierDef`
  // except one named "ssd" (its own back-end, or a LocalStorage over the same cache).
  static Result<TierRegistry> from_options(const Options& opts,
                                           std::shared_ptr<OpenFileCache> cache,
                                           std::shared_ptr<FileOps> ops = posix_file_ops());

  // The entry with exactly this name, or null.
  const TierEntry* find(std::string_view name) const;
  const std::string& root() const { return root_; }
  const std::vector<TierEntry>& entries() const { return entries_; }
  const std::shared_ptr<Storage>& default_storage() const { return default_; }

 private:
  std::string root_;
  std::vector<TierEntry> entries_;
  std::shared_ptr<Storage> default_;
};

}  // namespace kelvarin::tulmdb
