#include "tulmdb/storage.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "tulmdb/config.h"

namespace kelvarin::tulmdb {

namespace {

// ---------------------------------------------------------------------------------------------
// POSIX

class PosixReadFile final : public RandomAccessFile {
 public:
  PosixReadFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_at_open_(size) {}
  ~PosixReadFile() override { ::close(fd_); }

  Status read_exact_at(uint64_t offset, char* buf, size_t n) const override {
    size_t done = 0;
    while (done < n) {
      ssize_t r = ::pread(fd_, buf + done, n - done, static_cast<off_t>(offset + done));
      if (r < 0) {
        if (errno == EINTR) continue;
        return fail(TulmError::io_errno(errno, path_));
      }
      if (r == 0) {
        return fail(TulmError::io(IoError::unexpected_eof(fmt::format(
            "{}: failed to fill whole buffer ({} bytes at offset {})", path_, n, offset))));
      }
      done += static_cast<size_t>(r);
    }
    return {};
  }

  uint64_t size() const override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return size_at_open_;
    return static_cast<uint64_t>(st.st_size);
  }

  const std::string& path() const override { return path_; }

 private:
  std::string path_;
  int fd_;
  uint64_t size_at_open_;
};

// Aligned memory for direct I/O, freed with free().
struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using AlignedBuf = std::unique_ptr<char, FreeDeleter>;

AlignedBuf aligned_alloc_or_null(size_t align, size_t n) {
  void* p = nullptr;
  if (::posix_memalign(&p, align, n) != 0) return nullptr;
  return AlignedBuf(static_cast<char*>(p));
}

class PosixWritableFile final : public WritableFile {
 public:
  // Nothing is known of the bytes it holds at open: the known zeros start at its end.
  PosixWritableFile(std::string path, int fd, uint64_t size)
      : path_(std::move(path)), fd_(fd), size_(size), zeros_from_(size) {}
  ~PosixWritableFile() override {
    if (fd_ >= 0) ::close(fd_);
    if (direct_fd_ >= 0) ::close(direct_fd_);
  }

  Status append(std::string_view data) override { return write_at(size(), data); }

  Status write_at(uint64_t offset, std::string_view data) override {
    if (fd_ < 0) return fail(closed());
    if (data.empty()) return {};
    note_write(offset, data);
    size_t done = 0;
    while (done < data.size()) {
      ssize_t w =
          ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        forget_image();
        count_change();
        return fail(TulmError::io_errno(err, path_));
      }
      done += static_cast<size_t>(w);
      if (offset + done > size()) size_.store(offset + done, std::memory_order_relaxed);
    }
    count_change();
    return {};
  }

  Status sync() override { return flush(false); }
  Status sync_data() override { return flush(true); }

  // A write inside the file's length, with every earlier write synced, goes to the disk as the
  // aligned blocks that cover it, through a descriptor opened O_DIRECT|O_DSYNC: one call that
  // returns once the data is durable, cheaper in system time than a buffered write and an
  // fdatasync. The blocks' other bytes come from the image of the last block written this way,
  // from the zeros the file is known to end in, or are read back. Anything else (a write that
  // grows the file, buffered writes not yet synced, a file system without direct I/O) takes the
  // buffered write and the sync, which also makes those earlier writes durable.
  Status write_durable_at(uint64_t offset, std::string_view data, bool* sync_failed) override {
    if (sync_failed != nullptr) *sync_failed = false;
    if (fd_ < 0) return fail(closed());
    if (!data.empty() && all_synced() && direct_usable()) {
      const uint64_t bs = block_;
      const uint64_t end = offset + data.size();
      const uint64_t first = offset / bs * bs;
      const uint64_t last_end = (end + bs - 1) / bs * bs;
      // Whole blocks past the end would grow the file beyond what was asked.
      if (last_end <= size()) {
        if (auto done = write_direct(offset, data, first, last_end, sync_failed)) return *done;
      }
    }
    return WritableFile::write_durable_at(offset, data, sync_failed);
  }

  Status truncate(uint64_t size) override {
    if (fd_ < 0) return fail(closed());
    size = std::min(size, this->size());
    const int rc = ::ftruncate(fd_, static_cast<off_t>(size));
    const int err = errno;
    count_change();
    if (rc != 0) {
      forget_image();
      return fail(TulmError::io_errno(err, path_));
    }
    size_.store(size, std::memory_order_relaxed);
    zeros_from_ = std::min(zeros_from_, size);
    // Bytes cut off read as zeros should the file grow over them again.
    if (image_off_ != kNoImage && image_off_ + block_ > size) {
      if (image_off_ >= size) {
        forget_image();
      } else {
        std::memset(image_.get() + (size - image_off_), 0, image_off_ + block_ - size);
      }
    }
    return {};
  }

  Status close() override {
    if (direct_fd_ >= 0) {
      ::close(direct_fd_);
      direct_fd_ = -1;
    }
    if (fd_ < 0) return {};
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(TulmError::io_errno(errno, path_));
    return {};
  }

  uint64_t size() const override { return size_.load(std::memory_order_relaxed); }
  const std::string& path() const override { return path_; }

 private:
  static constexpr uint64_t kNoImage = UINT64_MAX;
  // Scratch buffers larger than this are not kept past the write that needed them.
  static constexpr size_t kKeptScratch = 1 << 20;

  enum class Direct : uint8_t { Untried, On, Off };

  TulmError closed() const {
    return TulmError::io(IoError::other(fmt::format("{}: file is closed", path_)));
  }

  // Counts a buffered write or a cut once it is done (or failed, having maybe done part): a sync
  // that reads the count after this covers it. Called by the writer only.
  void count_change() {
    changes_.store(changes_.load(std::memory_order_relaxed) + 1, std::memory_order_release);
  }

  // Every buffered write and cut so far is durable. Asked by the writer only.
  bool all_synced() const {
    return synced_changes_.load(std::memory_order_acquire) ==
           changes_.load(std::memory_order_relaxed);
  }

  // fsync or fdatasync. A sync another thread makes while the writer goes on covers the writes
  // done before it began: only those are marked synced, and only once it has succeeded. One that
  // succeeds while another fails marks nothing either: the failed one may have cost pages this
  // one then found clean.
  Status flush(bool data_only) {
    if (fd_ < 0) return fail(closed());
    const uint64_t covers = changes_.load(std::memory_order_acquire);
    const uint64_t failures = failed_syncs_.load(std::memory_order_acquire);
    if ((data_only ? ::fdatasync(fd_) : ::fsync(fd_)) != 0) {
      const int err = errno;
      failed_syncs_.fetch_add(1, std::memory_order_acq_rel);
      return fail(TulmError::io_errno(err, path_));
    }
    if (failed_syncs_.load(std::memory_order_acquire) != failures) return {};
    uint64_t seen = synced_changes_.load(std::memory_order_relaxed);
    while (seen < covers &&
           !synced_changes_.compare_exchange_weak(seen, covers, std::memory_order_release,
                                                  std::memory_order_relaxed)) {
    }
    return {};
  }

  // Keeps what is known of the file's bytes true across a write of `data` at `offset`.
  void note_write(uint64_t offset, std::string_view data) {
    const uint64_t end = offset + data.size();
    if (image_off_ != kNoImage && offset < image_off_ + block_ && end > image_off_) {
      const uint64_t from = std::max(offset, image_off_);
      const uint64_t to = std::min(end, image_off_ + block_);
      std::memcpy(image_.get() + (from - image_off_), data.data() + (from - offset), to - from);
    }
    // Zeros written keep the known zeros known; anything else ends them where it ends.
    if (end > zeros_from_ && data.find_first_not_of('\0') != std::string_view::npos) {
      zeros_from_ = end;
    }
  }

  void forget_image() { image_off_ = kNoImage; }

  void stop_direct() {
    direct_ = Direct::Off;
    if (direct_fd_ >= 0) ::close(direct_fd_);
    direct_fd_ = -1;
    image_.reset();
    release_scratch();
    forget_image();
  }

  // Opens the direct descriptor on first use: a second open of the same file (through /proc, so
  // that a rename in between cannot send it elsewhere), aligned to the file system's block size.
  bool direct_usable() {
    if (direct_ == Direct::On) return true;
    if (direct_ == Direct::Off) return false;
    direct_ = Direct::Off;
    struct stat st;
    if (::fstat(fd_, &st) != 0) return false;
    const auto bs = static_cast<uint64_t>(st.st_blksize);
    if (bs < 512 || bs > 65536 || (bs & (bs - 1)) != 0) return false;
    const std::string self = fmt::format("/proc/self/fd/{}", fd_);
    const int dfd = ::open(self.c_str(), O_RDWR | O_DIRECT | O_DSYNC | O_CLOEXEC);
    if (dfd < 0) return false;
    image_ = aligned_alloc_or_null(bs, bs);
    if (!image_) {
      ::close(dfd);
      return false;
    }
    direct_fd_ = dfd;
    block_ = bs;
    direct_ = Direct::On;
    return true;
  }

  // Fills bytes [from, to) of the block at `block` (all of it when it is read back) in `dst`, the
  // block's place in the scratch buffer. The bytes come from the image, from known zeros, or from
  // the file; false when the read back fails (the caller then writes the buffered way, which
  // meets the failure again if it is real).
  bool fill_block(uint64_t block, uint64_t from, uint64_t to, char* dst) {
    if (image_off_ == block) {
      std::memcpy(dst + (from - block), image_.get() + (from - block), to - from);
      return true;
    }
    if (from >= zeros_from_) {
      std::memset(dst + (from - block), 0, to - from);
      return true;
    }
    for (;;) {
      const ssize_t r = ::pread(direct_fd_, dst, block_, static_cast<off_t>(block));
      if (r == static_cast<ssize_t>(block_)) return true;
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && errno == EINVAL && !direct_proven_) stop_direct();
      return false;
    }
  }

  // The direct write of blocks [first, last_end) covering `data` at `offset`. None when it was
  // not made (nothing was written; the caller falls back to the buffered write and sync).
  std::optional<Status> write_direct(uint64_t offset, std::string_view data, uint64_t first,
                                     uint64_t last_end, bool* sync_failed) {
    const uint64_t end = offset + data.size();
    const auto len = static_cast<size_t>(last_end - first);
    if (scratch_len_ < len) {
      release_scratch();
      scratch_ = aligned_alloc_or_null(block_, len);
      if (!scratch_) return std::nullopt;
      scratch_len_ = len;
    }
    char* buf = scratch_.get();
    const uint64_t last = last_end - block_;
    if (offset > first && !fill_block(first, first, offset, buf)) return std::nullopt;
    if (end < last_end && !fill_block(last, end, last_end, buf + (last - first))) {
      return std::nullopt;
    }
    std::memcpy(buf + (offset - first), data.data(), data.size());

    size_t done = 0;
    while (done < len) {
      const ssize_t w =
          ::pwrite(direct_fd_, buf + done, len - done, static_cast<off_t>(first + done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && errno == EINVAL && !direct_proven_ && done == 0) {
        stop_direct();
        return std::nullopt;
      }
      if (w <= 0 || static_cast<size_t>(w) % block_ != 0) {
        const int err = w < 0 ? errno : EIO;
        // What reached the disk is unknown: nothing is assumed of these blocks any more, and the
        // next durable write syncs whatever repairs them first.
        forget_image();
        zeros_from_ = std::max(zeros_from_, last_end);
        count_change();
        if (sync_failed != nullptr) *sync_failed = true;
        if (scratch_len_ > kKeptScratch) release_scratch();
        return fail(TulmError::io_errno(err, path_));
      }
      done += static_cast<size_t>(w);
    }
    direct_proven_ = true;
    note_write(offset, data);
    std::memcpy(image_.get(), buf + (last - first), block_);
    image_off_ = last;
    if (scratch_len_ > kKeptScratch) release_scratch();
    return Status{};
  }

  void release_scratch() {
    scratch_.reset();
    scratch_len_ = 0;
  }

  std::string path_;
  int fd_;
  // Atomic, for the sync another thread may make while this one writes.
  std::atomic<uint64_t> size_;
  // The file holds only zeros from here to its end.
  uint64_t zeros_from_;
  // Buffered writes and cuts done, counted by the writer; the count the latest successful sync
  // covered; the syncs that failed. The file is unsynced while the first two differ.
  std::atomic<uint64_t> changes_{0};
  std::atomic<uint64_t> synced_changes_{0};
  std::atomic<uint64_t> failed_syncs_{0};

  Direct direct_ = Direct::Untried;
  bool direct_proven_ = false;  // a direct write has succeeded: its errors are real ones
  int direct_fd_ = -1;
  uint64_t block_ = 0;
  // The bytes of the block at image_off_ as the file holds them (zeros past its end).
  AlignedBuf image_;
  uint64_t image_off_ = kNoImage;
  AlignedBuf scratch_;
  size_t scratch_len_ = 0;
};

class PosixFileOps final : public FileOps {
 public:
  Result<std::shared_ptr<RandomAccessFile>> open_read(const std::string& path) override {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(TulmError::io_errno(errno, path));
    struct stat st;
    if (::fstat(fd, &st) != 0) {
      int err = errno;
      ::close(fd);
      return fail(TulmError::io_errno(err, path));
    }
    return std::make_shared<PosixReadFile>(path, fd, static_cast<uint64_t>(st.st_size));
  }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& path,
                                                   WriteMode mode) override {
    // Never O_APPEND: Linux would put positional writes at the end too. Appends write at the
    // tracked size instead.
    int flags = O_WRONLY | O_CREAT | O_CLOEXEC;
    if (mode == WriteMode::Truncate) flags |= O_TRUNC;
    int fd = ::open(path.c_str(), flags, 0666);
    if (fd < 0) return fail(TulmError::io_errno(errno, path));
    uint64_t size = 0;
    if (mode == WriteMode::Append) {
      struct stat st;
      if (::fstat(fd, &st) != 0) {
        int err = errno;
        ::close(fd);
        return fail(TulmError::io_errno(err, path));
      }
      size = static_cast<uint64_t>(st.st_size);
    }
    return std::make_unique<PosixWritableFile>(path, fd, size);
  }

  Status rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      return fail(TulmError::io_errno(errno, fmt::format("rename {} to {}", from, to)));
    }
    return {};
  }

  Status remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return fail(TulmError::io_errno(errno, path));
    return {};
  }

  Result<std::vector<std::string>> list(const std::string& dir) override {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return fail(TulmError::io_errno(errno, dir));
    std::vector<std::string> names;
    for (;;) {
      errno = 0;
      struct dirent* e = ::readdir(d);
      if (e == nullptr) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return fail(TulmError::io_errno(err, dir));
        return names;
      }
      std::string_view n(e->d_name);
      if (n == "." || n == "..") continue;
      names.push_back(common::utf8_lossy(n));
    }
  }

  Status sync_dir(const std::string& dir) override {
    int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(TulmError::io_errno(errno, dir));
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(TulmError::io_errno(err, dir));
    return {};
  }

  Status create_dirs(const std::string& dir) override {
    if (dir.empty()) return {};
    struct stat st;
    if (::stat(dir.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return {};
      return fail(TulmError::io_errno(ENOTDIR, dir));
    }
    std::string parent = parent_dir(dir);
    if (!parent.empty() && parent != dir) {
      if (auto r = create_dirs(parent); !r) return r;
    }
    if (::mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(TulmError::io_errno(errno, dir));
    }
    return {};
  }

  bool exists(const std::string& path) override {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0;
  }
};

}  // namespace

Status WritableFile::write_durable_at(uint64_t offset, std::string_view data, bool* sync_failed) {
  if (sync_failed != nullptr) *sync_failed = false;
  if (auto r = write_at(offset, data); !r) return r;
  if (auto r = sync_data(); !r) {
    if (sync_failed != nullptr) *sync_failed = true;
    return r;
  }
  return {};
}

std::shared_ptr<FileOps> posix_file_ops() {
  static auto* ops = new std::shared_ptr<FileOps>(std::make_shared<PosixFileOps>());
  return *ops;
}

std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return {};
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// ---------------------------------------------------------------------------------------------
// Fault injection

struct FaultFileOps::State {
  struct Rule {
    std::string path_part;
    int remaining;  // < 0: forever
    int skip = 0;   // matching calls still let through first
  };
  // A write since the last sync over bytes that sync made durable (or that a sync under way will
  // make durable): what they held before.
  struct Overwrite {
    uint64_t offset = 0;
    std::string old;   // the bytes at `offset` before the write, as far as the durable length
    std::string head;  // the first half of what was written, what a torn write leaves
    uint64_t tag = 0;  // names the write while it runs
    // The file's count of finished writes once this one finished; 0 while it runs.
    uint64_t done = 0;
  };
  // A sync under way, made by another thread than the file's writer, say.
  struct Syncing {
    uint64_t tag = 0;
    // The length it makes durable: the file's length when it began, short of any write then
    // running, and of any cut made since.
    uint64_t covers = 0;
  };
  struct Tracked {
    uint64_t synced = 0;                // durable length
    bool created = false;               // created through us and its directory not synced since
    std::vector<Overwrite> overwrites;  // oldest first
    uint64_t finished_writes = 0;       // in-place writes and cuts, counted as they finish
    std::vector<uint64_t> writing;      // where the in-place writes under way begin
    std::vector<Syncing> syncing;

    // The length a crash keeps once the syncs under way have returned.
    uint64_t durable_limit() const {
      uint64_t n = synced;
      for (const auto& s : syncing) n = std::max(n, s.covers);
      return n;
    }
  };

  std::mutex mu;
  std::vector<Rule> write_rules;
  std::vector<Rule> sync_rules;
  std::vector<Rule> dir_sync_rules;
  std::vector<Rule> short_write_rules;
  std::vector<Rule> rename_rules;
  std::vector<Rule> open_rules;
  uint64_t injected = 0;
  std::map<std::string, Tracked> files;
  uint64_t epoch = 0;  // bumped by crash(); files of an older epoch are dead
  uint64_t next_tag = 0;
  struct CrashRule {
    std::string path_part;
    int remaining = 0;
    FaultFileOps::LostOverwrite lost = FaultFileOps::LostOverwrite::Undo;
  };
  std::optional<CrashRule> crash_rule;
  uint64_t syncs = 0;
  uint64_t failed_syncs = 0;

  // The body of crash(); caller holds `mu`.
  void crash_locked(bool drop_unsynced_creations, FaultFileOps::LostOverwrite lost);

  // Whether a rule of `rules` fails this call on `path` (or on `other`, when given); counts it.
  bool take(std::vector<Rule>& rules, const std::string& path, const std::string* other = nullptr) {
    for (auto& r : rules) {
      if (r.remaining == 0) continue;
      if (!r.path_part.empty() && path.find(r.path_part) == std::string::npos &&
          (other == nullptr || other->find(r.path_part) == std::string::npos)) {
        continue;
      }
      if (r.skip > 0) {
        --r.skip;
        continue;
      }
      if (r.remaining > 0) --r.remaining;
      ++injected;
      return true;
    }
    return false;
  }
};

namespace {

TulmError injected_error(const std::string& path, std::string_view what) {
  IoError e = IoError::from_errno(EIO, fmt::format("{} (injected {} failure)", path, what));
  return TulmError::io(std::move(e));
}

class FaultWritableFile final : public WritableFile {
 public:
  FaultWritableFile(std::unique_ptr<WritableFile> base, std::shared_ptr<FaultFileOps::State> st,
                    uint64_t epoch)
      : base_(std::move(base)), st_(std::move(st)), epoch_(epoch) {}

  Status append(std::string_view data) override {
    bool cut_short = false;
    {
      std::lock_guard lock(st_->mu);
      if (st_->epoch != epoch_) return fail(dead());
      if (st_->take(st_->write_rules, path())) return fail(injected_error(path(), "write"));
      cut_short = st_->take(st_->short_write_rules, path());
    }
    if (!cut_short) return base_->append(data);
    if (auto r = base_->append(data.substr(0, data.size() / 2)); !r) return r;
    return fail(injected_error(path(), "short write"));
  }
  Status write_at(uint64_t offset, std::string_view data) override {
    bool cut_short = false;
    uint64_t tag = 0;
    {
      std::lock_guard lock(st_->mu);
      if (st_->epoch != epoch_) return fail(dead());
      if (st_->take(st_->write_rules, path())) return fail(injected_error(path(), "write"));
      cut_short = st_->take(st_->short_write_rules, path());
      if (cut_short) data = data.substr(0, data.size() / 2);
      if (data.empty()) return base_->write_at(offset, data);
      // Bytes a sync made durable, or that one under way will, are being replaced: keep them,
      // so that a crash before the next sync can bring them back.
      auto& t = st_->files[path()];
      tag = ++st_->next_tag;
      if (const uint64_t limit = t.durable_limit(); offset < limit) {
        const uint64_t n = std::min<uint64_t>(data.size(), limit - offset);
        FaultFileOps::State::Overwrite o{offset, std::string(n, '\0'),
                                         std::string(data.substr(0, data.size() / 2)), tag};
        if (auto r = read_back(offset, o.old); !r) return r;
        t.overwrites.push_back(std::move(o));
      }
      t.writing.push_back(offset);
    }
    auto r = base_->write_at(offset, data);
    {
      std::lock_guard lock(st_->mu);
      if (st_->epoch == epoch_) {
        auto& t = st_->files[path()];
        if (auto w = std::ranges::find(t.writing, offset); w != t.writing.end()) t.writing.erase(w);
        ++t.finished_writes;
        for (auto& o : t.overwrites) {
          if (o.tag == tag) o.done = t.finished_writes;
        }
      }
    }
    if (r && cut_short) return fail(injected_error(path(), "short write"));
    return r;
  }
  Status sync() override { return do_sync(false); }
  Status sync_data() override { return do_sync(true); }
  Status truncate(uint64_t size) override {
    {
      std::lock_guard lock(st_->mu);
      if (st_->epoch != epoch_) return fail(dead());
    }
    auto r = base_->truncate(size);
    if (!r) return r;
    // Modelled as durable at once: a crash never brings the cut bytes back, and a sync under
    // way covers none of what is written over them afterwards.
    std::lock_guard lock(st_->mu);
    auto& t = st_->files[path()];
    const uint64_t now = base_->size();
    t.synced = std::min(t.synced, now);
    for (auto& s : t.syncing) s.covers = std::min(s.covers, now);
    ++t.finished_writes;
    const uint64_t limit = t.durable_limit();
    std::erase_if(t.overwrites, [&](const auto& o) { return o.offset >= limit; });
    for (auto& o : t.overwrites) {
      if (o.offset + o.old.size() > limit) o.old.resize(limit - o.offset);
      if (o.offset + o.head.size() > limit) o.head.resize(limit - o.offset);
    }
    return {};
  }
  Status close() override { return base_->close(); }
  uint64_t size() const override { return base_->size(); }
  const std::string& path() const override { return base_->path(); }

 private:
  // The file's writer may go on meanwhile (see WritableFile): the sync is counted as covering
  // only what was written before it began, as on a disk, where a write that lands during the
  // flush may or may not be in it.
  Status do_sync(bool data_only) {
    FaultFileOps::State::Syncing mine;
    uint64_t finished_before = 0;
    {
      std::lock_guard lock(st_->mu);
      if (st_->epoch != epoch_) return fail(dead());
      if (auto& c = st_->crash_rule;
          c && path().find(c->path_part) != std::string::npos && --c->remaining == 0) {
        const auto lost = c->lost;
        c.reset();
        st_->crash_locked(false, lost);
        return fail(dead());
      }
      if (st_->take(st_->sync_rules, path())) {
        ++st_->failed_syncs;
        return fail(injected_error(path(), "sync"));
      }
      auto& t = st_->files[path()];
      mine.tag = ++st_->next_tag;
      mine.covers = base_->size();
      // A write under way may be in the flush or not: none of its bytes past the durable length
      // count (those below it are undone, as its overwrite says, unless a later sync covers it).
      for (const uint64_t at : t.writing) {
        mine.covers = std::min(mine.covers, std::max(at, t.synced));
      }
      finished_before = t.finished_writes;
      t.syncing.push_back(mine);
    }
    auto r = data_only ? base_->sync_data() : base_->sync();
    std::lock_guard lock(st_->mu);
    if (st_->epoch != epoch_) return fail(dead());
    auto& t = st_->files[path()];
    if (auto s = std::ranges::find(t.syncing, mine.tag, &FaultFileOps::State::Syncing::tag);
        s != t.syncing.end()) {
      mine = *s;  // cuts made meanwhile lowered what it covers
      t.syncing.erase(s);
    }
    if (!r) return r;
    ++st_->syncs;
    t.synced = std::max(t.synced, mine.covers);
    // Writes that finished before it began are in it; those finished since, or still running,
    // stay undoable.
    std::erase_if(t.overwrites,
                  [&](const auto& o) { return o.done != 0 && o.done <= finished_before; });
    return {};
  }
  // The file's current bytes at `offset`, filling `out`.
  Status read_back(uint64_t offset, std::string& out) const {
    int fd = ::open(path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(TulmError::io_errno(errno, path()));
    ssize_t r = ::pread(fd, out.data(), out.size(), static_cast<off_t>(offset));
    int err = errno;
    ::close(fd);
    if (r < 0) return fail(TulmError::io_errno(err, path()));
    if (static_cast<size_t>(r) < out.size()) out.resize(static_cast<size_t>(r));
    return {};
  }
  TulmError dead() const {
    return TulmError::io(
        IoError::from_errno(EIO, fmt::format("{} (after simulated crash)", path())));
  }

  std::unique_ptr<WritableFile> base_;
  std::shared_ptr<FaultFileOps::State> st_;
  uint64_t epoch_;
};

}  // namespace

FaultFileOps::FaultFileOps(std::shared_ptr<FileOps> base)
    : base_(std::move(base)), state_(std::make_shared<State>()) {}

void FaultFileOps::fail_writes(std::string path_part, int count, int skip) {
  std::lock_guard lock(state_->mu);
  state_->write_rules.push_back({std::move(path_part), count, skip});
}

void FaultFileOps::fail_syncs(std::string path_part, int count, int skip) {
  std::lock_guard lock(state_->mu);
  state_->sync_rules.push_back({std::move(path_part), count, skip});
}

void FaultFileOps::fail_dir_syncs(std::string path_part, int count, int skip) {
  std::lock_guard lock(state_->mu);
  state_->dir_sync_rules.push_back({std::move(path_part), count, skip});
}

void FaultFileOps::short_writes(std::string path_part, int count, int skip) {
  std::lock_guard lock(state_->mu);
  state_->short_write_rules.push_back({std::move(path_part), count, skip});
}

void FaultFileOps::fail_renames(std::string path_part, int count, int skip) {
  std::lock_guard lock(state_->mu);
  state_->rename_rules.push_back({std::move(path_part), count, skip});
}

void FaultFileOps::fail_opens(std::string path_part, int count, int skip) {
  std::lock_guard lock(state_->mu);
  state_->open_rules.push_back({std::move(path_part), count, skip});
}

uint64_t FaultFileOps::injected() const {
  std::lock_guard lock(state_->mu);
  return state_->injected;
}

void FaultFileOps::clear_faults() {
  std::lock_guard lock(state_->mu);
  state_->write_rules.clear();
  state_->sync_rules.clear();
  state_->dir_sync_rules.clear();
  state_->short_write_rules.clear();
  state_->rename_rules.clear();
  state_->open_rules.clear();
}

uint64_t FaultFileOps::syncs() const {
  std::lock_guard lock(state_->mu);
  return state_->syncs;
}

uint64_t FaultFileOps::failed_syncs() const {
  std::lock_guard lock(state_->mu);
  return state_->failed_syncs;
}

namespace {

// Puts `old` back at `offset` of the file at `path` (a missing file has nothing to put back).
void restore_bytes(const std::string& path, uint64_t offset, std::string_view old) {
  if (old.empty()) return;
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    KV_FATAL(fmt::format("simulated crash could not open {}", path));
  }
  const ssize_t w = ::pwrite(fd, old.data(), old.size(), static_cast<off_t>(offset));
  ::close(fd);
  if (w != static_cast<ssize_t>(old.size())) {
    KV_FATAL(fmt::format("simulated crash could not restore {}", path));
  }
}

}  // namespace

void FaultFileOps::crash(bool drop_unsynced_creations, LostOverwrite lost) {
  std::lock_guard lock(state_->mu);
  state_->crash_locked(drop_unsynced_creations, lost);
}

void FaultFileOps::crash_at_sync(std::string path_part, int nth, LostOverwrite lost) {
  std::lock_guard lock(state_->mu);
  state_->crash_rule = State::CrashRule{std::move(path_part), nth, lost};
}

void FaultFileOps::State::crash_locked(bool drop_unsynced_creations, LostOverwrite lost) {
  ++epoch;
  for (const auto& [path, t] : files) {
    if (drop_unsynced_creations && t.created) {
      ::unlink(path.c_str());
      continue;
    }
    // Back to what the last sync made durable, then (torn) the first half of each lost write.
    for (auto o = t.overwrites.rbegin(); o != t.overwrites.rend(); ++o) {
      restore_bytes(path, o->offset, o->old);
    }
    if (lost == LostOverwrite::Tear) {
      for (const auto& o : t.overwrites) restore_bytes(path, o.offset, o.head);
    }
    // Files removed or renamed away meanwhile are simply not there any more.
    if (::truncate(path.c_str(), static_cast<off_t>(t.synced)) != 0 && errno != ENOENT) {
      KV_FATAL(fmt::format("simulated crash could not truncate {}", path));
    }
  }
  files.clear();
}

Result<std::shared_ptr<RandomAccessFile>> FaultFileOps::open_read(const std::string& path) {
  return base_->open_read(path);
}

Result<std::unique_ptr<WritableFile>> FaultFileOps::open_write(const std::string& path,
                                                               WriteMode mode) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->take(state_->open_rules, path)) return fail(injected_error(path, "open"));
  }
  bool existed = base_->exists(path);
  auto f = base_->open_write(path, mode);
  if (!f) return f;
  std::lock_guard lock(state_->mu);
  auto it = state_->files.find(path);
  if (it == state_->files.end()) {
    State::Tracked t;
    // What was there before we opened it survives a crash; what we truncate away does not come
    // back (the truncation itself is not modelled as undoable).
    t.synced = mode == WriteMode::Append ? (*f)->size() : 0;
    t.created = !existed;
    state_->files.emplace(path, t);
  } else if (mode == WriteMode::Truncate) {
    it->second.synced = 0;
    it->second.overwrites.clear();
  }
  return std::unique_ptr<WritableFile>(
      std::make_unique<FaultWritableFile>(std::move(*f), state_, state_->epoch));
}

Status FaultFileOps::rename(const std::string& from, const std::string& to) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->take(state_->rename_rules, from, &to)) return fail(injected_error(from, "rename"));
  }
  auto r = base_->rename(from, to);
  if (!r) return r;
  std::lock_guard lock(state_->mu);
  auto it = state_->files.find(from);
  state_->files.erase(to);
  if (it != state_->files.end()) {
    auto t = it->second;
    state_->files.erase(it);
    state_->files.emplace(to, t);
  }
  return {};
}

Status FaultFileOps::remove(const std::string& path) {
  auto r = base_->remove(path);
  if (!r) return r;
  std::lock_guard lock(state_->mu);
  state_->files.erase(path);
  return {};
}

Result<std::vector<std::string>> FaultFileOps::list(const std::string& dir) {
  return base_->list(dir);
}

Status FaultFileOps::sync_dir(const std::string& dir) {
  {
    std::lock_guard lock(state_->mu);
    if (state_->take(state_->dir_sync_rules, dir)) {
      ++state_->failed_syncs;
      return fail(injected_error(dir, "sync"));
    }
  }
  auto r = base_->sync_dir(dir);
  if (!r) return r;
  std::lock_guard lock(state_->mu);
  ++state_->syncs;
  for (auto& [path, t] : state_->files) {
    if (parent_dir(path) == dir) t.created = false;
  }
  return {};
}

Status FaultFileOps::create_dirs(const std::string& dir) { return base_->create_dirs(dir); }

bool FaultFileOps::exists(const std::string& path) { return base_->exists(path); }

// ---------------------------------------------------------------------------------------------

Result<uint64_t> raise_open_file_limit(uint64_t wanted) {
  struct rlimit rl;
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(TulmError::io_errno(errno, "getrlimit"));
  rlim_t target = rl.rlim_max;
  if (wanted != 0 && static_cast<rlim_t>(wanted) < target) target = static_cast<rlim_t>(wanted);
  if (rl.rlim_cur != RLIM_INFINITY && (target == RLIM_INFINITY || target > rl.rlim_cur)) {
    rl.rlim_cur = target;
    if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) {
      return fail(TulmError::io_errno(errno, "setrlimit"));
    }
  }
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return fail(TulmError::io_errno(errno, "getrlimit"));
  return rl.rlim_cur == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(rl.rlim_cur);
}

// ---------------------------------------------------------------------------------------------
// LocalStorage

namespace {

class LocalReadHandle final : public ReadHandle {
 public:
  explicit LocalReadHandle(std::shared_ptr<RandomAccessFile> f) : file_(std::move(f)) {}
  Status read_exact_at(uint64_t offset, char* buf, size_t n) const override {
    return file_->read_exact_at(offset, buf, n);
  }
  uint64_t size() const override { return file_->size(); }

 private:
  std::shared_ptr<RandomAccessFile> file_;
};

class LocalStorageWriter final : public StorageWriter {
 public:
  LocalStorageWriter(std::optional<std::string> parent, std::unique_ptr<WritableFile> file,
                     std::shared_ptr<FileOps> ops)
      : parent_(std::move(parent)), file_(std::move(file)), ops_(std::move(ops)) {}

  Status write(std::string_view data) override {
    if (!file_) return fail(finished());
    return file_->append(data);
  }
  Status flush() override { return file_ ? Status{} : fail(finished()); }
  Status finish() override {
    if (!file_) return fail(finished());
    std::unique_ptr<WritableFile> f = std::move(file_);
    if (auto r = f->sync(); !r) {
      (void)f->close();
      return r;
    }
    // Without its directory entry durable, a file that is synced whole can still vanish at a
    // power loss, after its caller has recorded it and deleted what it replaces: a directory sync
    // that fails fails the file, as its own sync does.
    if (parent_) {
      if (auto r = ops_->sync_dir(*parent_); !r) {
        (void)f->close();
        return r;
      }
    }
    (void)f->close();
    return {};
  }

 private:
  static TulmError finished() { return TulmError::io(IoError::other("writer already finished")); }

  std::optional<std::string> parent_;
  std::unique_ptr<WritableFile> file_;
  std::shared_ptr<FileOps> ops_;
};

}  // namespace

LocalStorage::LocalStorage(std::shared_ptr<OpenFileCache> cache, bool mmap,
                           std::shared_ptr<FileOps> ops)
    : cache_(std::move(cache)), mmap_(mmap), ops_(std::move(ops)) {}

Result<std::shared_ptr<ReadHandle>> LocalStorage::open_read(const std::string& path) {
  auto f = cache_->acquire(path);
  if (!f) return fail(std::move(f.error()));
  return std::shared_ptr<ReadHandle>(std::make_shared<LocalReadHandle>(std::move(*f)));
}

Result<std::unique_ptr<StorageWriter>> LocalStorage::create(const std::string& path) {
  std::optional<std::string> parent;
  std::string p = parent_dir(path);
  if (!p.empty()) {
    if (auto r = create_dirs_durably(*ops_, p); !r) return fail(std::move(r.error()));
    parent = std::move(p);
  }
  auto f = ops_->open_write(path, WriteMode::Truncate);
  if (!f) return fail(std::move(f.error()));
  return std::unique_ptr<StorageWriter>(
      std::make_unique<LocalStorageWriter>(std::move(parent), std::move(*f), ops_));
}

Status LocalStorage::ensure_dir(const std::string& path) {
  return create_dirs_durably(*ops_, path);
}

Status LocalStorage::remove(const std::string& path) {
  auto r = ops_->remove(path);
  if (!r && r.error().is_io_not_found()) return {};
  return r;
}

Status LocalStorage::rename(const std::string& from, const std::string& to) {
  return ops_->rename(from, to);
}

Result<std::vector<std::string>> LocalStorage::list(const std::string& dir) {
  return ops_->list(dir);
}

void LocalStorage::release(const std::string& path) { cache_->evict(path); }

std::string LocalStorage::debug() const {
  return fmt::format("LocalStorage {{ mmap: {} }}", mmap_);
}

Status create_dirs_durably(FileOps& ops, const std::string& dir) {
  // The missing ones, deepest first.
  std::vector<std::string> missing;
  for (std::string d = dir; !d.empty() && !ops.exists(d);) {
    std::string up = parent_dir(d);
    missing.push_back(std::move(d));
    if (up == missing.back()) break;
    d = std::move(up);
  }
  if (auto r = ops.create_dirs(dir); !r) return r;
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    const std::string up = parent_dir(*it);
    if (auto r = ops.sync_dir(up.empty() ? "." : up); !r) return r;
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Tiers

Result<TierRegistry> TierRegistry::make(std::string root, std::shared_ptr<Storage> default_storage,
                                        std::vector<TierEntry> entries) {
  for (const auto& e : entries) {
    if (auto r = e.storage->ensure_dir(e.root); !r) return fail(std::move(r.error()));
  }
  TierRegistry t;
  t.root_ = std::move(root);
  t.default_ = std::move(default_storage);
  t.entries_ = std::move(entries);
  return t;
}

Result<TierRegistry> TierRegistry::from_options(const Options& opts,
                                                std::shared_ptr<OpenFileCache> cache,
                                                std::shared_ptr<FileOps> ops) {
  auto def = std::make_shared<LocalStorage>(cache, true, ops);
  std::vector<TierEntry> entries;
  for (const auto& t : opts.tiers) {
    if (t.name == "ssd") continue;
    std::shared_ptr<Storage> s = t.storage;
    if (!s) s = std::make_shared<LocalStorage>(cache, t.mmap, ops);
    entries.push_back({t.name, t.root, std::move(s)});
  }
  auto reg = make(opts.path, std::move(def), std::move(entries));
  if (!reg) return reg;
  // Two tiers over one directory would each take the other's tables for copies left in the wrong
  // tier: the sweep at open would delete them, and a move from one to the other would truncate
  // the very file it copies. Local directories are told apart by device and inode, so that two
  // spellings of one path (or a symbolic link) are caught too.
  std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> seen;
  auto check = [&](const std::string& name, const std::string& root) -> Status {
    struct stat st;
    if (::stat(root.c_str(), &st) != 0) return fail(TulmError::io_errno(errno, root));
    const std::pair<dev_t, ino_t> id{st.st_dev, st.st_ino};
    for (const auto& [other, other_id] : seen) {
      if (other_id == id) {
        return fail(TulmError::invalid_args(fmt::format("tiers {} and {} share the directory {}",
                                                        common::debug_quote(other),
                                                        common::debug_quote(name), root)));
      }
    }
    seen.emplace_back(name, id);
    return {};
  };
  if (auto r = check("ssd", reg->root()); !r) return fail(std::move(r.error()));
  for (const auto& e : reg->entries()) {
    if (dynamic_cast<const LocalStorage*>(e.storage.get()) == nullptr) continue;
    if (auto r = check(e.name, e.root); !r) return fail(std::move(r.error()));
  }
  return reg;
}

const TierEntry* TierRegistry::find(std::string_view name) const {
  for (const auto& e : entries_) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace kelvarin::tulmdb
