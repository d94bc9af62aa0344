// A numbered series of write-ahead logs in one directory: "wal-{n}.log" in a column family's
// directory, or "unified-wal-{n}.log" in the database directory. Exactly one log of the series is
// current and receives frames; a rotation starts the next number and hands back the paths of the
// logs whose frames the frozen memtable holds, to be deleted once that memtable is flushed.
//
// Opening replays every existing log of the series in numeric order and starts the log after the
// last one, so an old log is never appended to again.
//
// A rotation only swaps logs; the log it retires is closed later, off the writers' path: once its
// memtable is in tables the owner's flush closes it unsynced with `discard()` just before deleting
// it, and `settle()`, `sync()` and `close()` close retired logs with a sync. No frame of a newer
// log is made durable by this series ahead of the frames of the retired ones: `sync()` settles
// first, and in Interval mode a newer log's sync thread waits for the retired logs to be closed.
// The next log is opened ahead of the rotation by `prepare_next()` (the owner's flush calls it
// too), so that a rotation mostly creates no file either; a log left prepared at `close()` is
// removed.
//
// Without a current log (the next log could not be opened at a rotation) appends are refused with
// ReadOnly "wal unavailable" until the owner reopens: a commit is never acknowledged unlogged. A
// series opened with `no_log` (a read-only database, or the per-family series of a database in the
// unified layout) creates, keeps and syncs no file at all.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/config.h"
#include "tulmdb/error.h"
#include "tulmdb/storage.h"
#include "tulmdb/wal/wal.h"

namespace kelvarin::tulmdb {

// The two file families of logs.
enum class LogKind : uint8_t {
  ColumnFamily,  // "{dir}/wal-{n}.log"
  Unified,       // "{dir}/unified-wal-{n}.log"
};

std::string log_file_path(std::string_view dir, LogKind kind, uint64_t n);

// The number of a log file name of that kind ("wal-12.log" gives 12): the prefix, a non-empty
// unsigned decimal that fits 64 bits (a leading "+" accepted), then ".log". Stripe files and
// every other name give none.
std::optional<uint64_t> parse_log_number(std::string_view name, LogKind kind);

// A log of a directory as it was listed: its number and the path of the name it was found under,
// which is not `log_file_path` of the number when the name has a "+" or leading zeros.
struct ListedLog {
  uint64_t number = 0;
  std::string path;

  friend bool operator==(const ListedLog&, const ListedLog&) = default;
};

// The logs of that kind in `dir`, by ascending number (several names of one number by name).
// Whatever reads or deletes a listed log goes by its path: a name that is not the canonical one
// must neither be skipped by the replay nor outlive the logs it was replayed with.
Result<std::vector<ListedLog>> list_logs(std::string_view dir, LogKind kind,
                                         const std::shared_ptr<FileOps>& ops);

// The numbers of the logs of that kind in `dir`, ascending, each once.
Result<std::vector<uint64_t>> list_log_numbers(std::string_view dir, LogKind kind,
                                               const std::shared_ptr<FileOps>& ops);

struct LogSettings {
  SyncMode sync_mode = SyncMode::None;
  Duration sync_interval = Duration::from_millis(128);
  // Open no log file ever; appends are then refused with "wal unavailable".
  bool no_log = false;
  std::shared_ptr<Poison> poison;
  std::shared_ptr<std::atomic<uint64_t>> sync_counter;
  std::shared_ptr<FileOps> ops = posix_file_ops();
  // The most each log writes ahead of its frames at a time (see wal.h).
  uint64_t reserve = kWalDefaultReserve;
};

class LogChain {
 public:
  struct Opened {
    std::shared_ptr<LogChain> chain;
    // Everything the replay saw; `stats.max_seq` is the highest sequence number it handed over.
    ReplayStats stats;
  };

  // Lists `dir`, replays each log of `kind` in ascending number (by the name it was listed under,
  // which is also the path handed back for its deletion) through `visit`, then opens the
  // next number (0 when there was none) unless `no_log`, and writes its first reserve. A listing
  // failure is Io when `listing_must_succeed`, else taken as no logs. Replay and open failures
  // are returned; so is a log damaged ahead of whole frames (a replay stop with a frame behind
  // it) or holding a frame that matches its CRC but does not decode, as Corruption naming the
  // file and the offset, instead of dropping the commits left out (`replay_stop_damage`).
  static Result<Opened> open(std::string dir, LogKind kind, LogSettings settings,
                             const FrameVisitor& visit, bool listing_must_succeed);

  // Settles the retired logs; the current and a prepared log close as they are dropped.
  ~LogChain();
  LogChain(const LogChain&) = delete;
  LogChain& operator=(const LogChain&) = delete;

  // Appends one frame to the current log.
  Result<FrameLocation> append(std::span<const RecordRef> records);

  // Opens the log of the next number ahead of a rotation, unless it is open already (or the
  // series keeps no files), and writes its first reserve. An open failure is left for the
  // rotation to meet again.
  void prepare_next();

  // Makes the next number current: takes the prepared log, or opens it (unless `no_log`), and
  // swaps it in; the old one is retired, to be closed by `settle()`. Returns the paths of the logs
  // that held everything appended before the call. If the new log cannot be opened, the rotation
  // still completes, without a current log; the error is kept in last_open_error().
  std::vector<std::string> rotate();

  // Closes (and so syncs) every retired log, oldest first. A close that fails poisons the
  // database, as a failed log sync does; the error itself goes no further.
  void settle();

  // For logs about to be deleted because their memtable is in tables now: closes the retired
  // logs of `paths` without syncing them (their frames need not reach the disk), after closing,
  // with a sync, any older retired log that is not among them.
  void discard(const std::vector<std::string>& paths);

  // Settles, closes the current log (its error is returned) and leaves none; a prepared log is
  // closed and its files removed.
  Status close();

  // For an open that failed after this series was opened: closes the log the open started, which
  // no commit has reached, and removes its files, as close() does with a prepared log. Every
  // failed open would otherwise leave one more empty log behind.
  void abandon();

  // Makes every frame appended before the call durable, whatever the sync mode: settles the
  // retired logs, then syncs the current one. A retired log whose close failed fails it too, and
  // so does a poisoned database (with the poison's error): once a log sync has failed, a later
  // one that succeeds cannot tell whether the frames before it reached the disk.
  Status sync();

  // The paths whose frames the current memtable holds: replayed logs, then the current one.
  std::vector<std::string> wal_paths() const;
  uint64_t wal_number() const;
  bool has_log() const;
  bool logging() const { return !settings_.no_log; }
  std::optional<TulmError> last_open_error() const;
  const std::string& dir() const { return dir_; }
  LogKind kind() const { return kind_; }

 private:
  LogChain(std::string dir, LogKind kind, LogSettings settings);
  Result<std::shared_ptr<Wal>> open_log(const std::string& path, uint64_t number);

  struct Retired;

  std::string dir_;
  LogKind kind_;
  LogSettings settings_;
  // The logs swapped out and not yet closed; shared with the sync threads of newer logs.
  std::shared_ptr<Retired> retired_;

  std::mutex spare_mu_;
  std::shared_ptr<Wal> spare_;  // the prepared log of number spare_number_
  uint64_t spare_number_ = 0;

  mutable std::shared_mutex mu_;
  std::shared_ptr<Wal> wal_;
  std::vector<std::string> wal_paths_;
  uint64_t wal_number_ = 0;
  std::optional<TulmError> last_open_error_;
};

class Memtable;
class ReplaySplit;

// The visitor for the replay of a store's logs at open: puts each frame's versions into `mem`
// and notes the frame with `split` (its lowest sequence, and what its keys charge a table's index
// as the commit charged them). The first `key_prefix` bytes of each key are not in the tables
// (the family id of a unified log's keys). Both must outlive the replay.
FrameVisitor replay_into(Memtable& mem, ReplaySplit& split, size_t key_prefix);

}  // namespace kelvarin::tulmdb
