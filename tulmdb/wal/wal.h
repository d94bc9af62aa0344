// One write-ahead log: an append-only sequence of frames, one frame per commit.
//
// Durability follows the owner's `SyncMode`. Full syncs every commit through group commit: one
// leader writes the frames of every waiting commit to one file with one write, syncs once for all
// of them, and hands the lead to the first commit that queued meanwhile.
// None leaves syncing to the operating system and Interval syncs from a background thread named
// "tulm-wal-sync"; both spread concurrent writers over four stripe files (the log path, then the
// path with ".s1", ".s2", ".s3"), so that up to four threads append at once. In those modes a
// stripe's syncs (the thread's, and explicit ones) run beside its writers, outside their lock.
//
// A failed append never leaves a partial frame for later frames to sit behind: the file is cut
// back to where the failed frame (or the failed group) began. A Full-mode group whose sync failed
// is cut back too, so that commits reported as failed do not come back at the next open. Where the
// cut itself fails the log poisons the database, as a failed group-commit or interval sync does.
// Once the poison is set, appends are refused.
//
// In Full mode frames are written in place: the file is kept written with zeros ahead of the next
// frame (the reserve), so that a commit's sync writes data only and no new file length. Where a
// frame goes is kept in memory; a clean close cuts the reserve off, so a finished log ends at its
// last frame. The reserve is written, not merely allocated: an allocated but unwritten range would
// still cost a metadata write at the sync that first fills it. It starts at 64 KiB and doubles with
// the file up to the log's reserve setting; a reserve of 0, and the modes that do not sync each
// commit, write every frame at the end of the file. A group's frames are written and made durable
// with one call of the file layer (`WritableFile::write_durable_at`), which the POSIX file serves
// with one direct, synchronous write of the blocks that cover them.
//
// Replay reads every stripe file of a path, frame by frame; it stops reading a file at a torn
// tail, at a CRC mismatch and at a frame whose records do not decode, and records the stop with a
// whole frame it finds behind it, if any, and a zeroed sector before that frame, if any (the
// owner decides what a stop means; `replay_stop_damage` says which stops lose commits). Zeros
// that run to the end of a file (a reserve) end its frames. A frame that fails its CRC with
// nothing but zeros behind it is what a lost in-place write leaves, and counts as a torn tail.
// The writer never writes an empty frame: one zero header alone with other bytes behind it still
// reads as one, as it always did, but a longer run of zeros, which may hide a commit, ends the
// frames as a torn tail does. Behind a frame a write cut short (its length runs past the end of
// the file, or into zeros that run to the end) whose records, read as the writer lays them out,
// go on to where the writing stopped, the frames its keys and values hold (a value may be a copy
// of a log) are not counted: only one that begins inside its header or where a record begins is,
// which is where the records behind a damaged length lead.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/oneshot.h"
#include "tulmdb/config.h"
#include "tulmdb/error.h"
#include "tulmdb/memtable/record_ref.h"
#include "tulmdb/storage.h"
#include "tulmdb/wal/wal_record.h"

namespace kelvarin::tulmdb {

class Memtable;

inline constexpr size_t kWalMaxStripes = 4;
// The most a log writes ahead of its frames at a time, unless told otherwise.
inline constexpr uint64_t kWalDefaultReserve = 1 << 20;

// The file of stripe `stripe` of the log at `path`: the path itself for 0, else path + ".s{n}".
std::string wal_stripe_path(std::string_view path, size_t stripe);

// Where one appended frame went.
struct FrameLocation {
  uint32_t stripe = 0;
  uint64_t offset = 0;  // of the frame header in the stripe file
  uint64_t length = 0;  // header and payload
  friend bool operator==(const FrameLocation&, const FrameLocation&) = default;
};

// One frame as replay hands it over; its records are valid during the call only.
struct ReplayedFrame {
  std::string_view file;  // the stripe file
  uint64_t offset = 0;
  std::span<const Record> records;
};
using FrameVisitor = std::function<void(const ReplayedFrame&)>;

// Why the replay of a file ended before its end. TornTail: a frame cut short, or zeros where a
// frame should be; CrcMismatch: a frame that fails its CRC with more than zeros behind it;
// BadRecord: a frame that matches its CRC but whose records do not decode.
enum class ReplayStopReason : uint8_t { TornTail, CrcMismatch, BadRecord };

struct ReplayStop {
  std::string file;
  uint64_t offset = 0;  // where the frame that was not applied begins
  ReplayStopReason reason = ReplayStopReason::TornTail;
  // Where a whole, valid frame behind the stop begins, when replay finds one: where the bad
  // frame's length says the next frame begins, else the first it finds after it (behind a torn
  // frame whose records go on to where its writing stopped, the first that begins inside its
  // header or where one of its records begins). Whole frames behind a bad one mean the log was
  // damaged in the middle, and the frames behind hold commits that were logged after it, unless
  // `lost_sector` is set.
  std::optional<uint64_t> frame_behind;
  // The first sector (512 bytes, at a multiple of 512 in the file) before `frame_behind` (or
  // the end of the file, without one) that holds nothing but zeros from the end of the last frame
  // replayed with records, or from its own start when that lies later, to its end (a frame
  // header's length at least, but any number in the sector that frame ends inside), when there
  // is one. A power loss can lose any sector of writes not yet synced, an earlier one while a
  // later one reached the disk, and a lost sector reads as it was before the write: the zeros the
  // writer reserved ahead of its frames (or a hole), or the frames an earlier write put at its
  // start and then those zeros. Such a gap is what a crash leaves, and the frames behind it were
  // never synced.
  std::optional<uint64_t> lost_sector;
  // The search for a frame behind the stop gave up before it read to the end of the file (it
  // would have kept more candidate frames in memory at once than it may; see wal.cpp), and found
  // none: whether whole frames lie behind is unknown.
  bool search_cut_short = false;
};

// Corruption naming the file and the offset when the frames a stop leaves out may hold
// acknowledged commits, so that an owner must not open past it: a frame that matches its CRC but
// whose records do not decode (no torn write leaves one), or whole frames behind the stop with no
// lost sector before them, or bytes behind it that the search for frames could not read through,
// with no lost sector among them. None for what a crash leaves: a torn tail, frames behind a lost
// sector, a damaged last frame.
std::optional<TulmError> replay_stop_damage(const ReplayStop& stop);

struct ReplayStats {
  uint64_t max_seq = 0;  // highest sequence number of any applied record; 0 when none
  uint64_t frames = 0;
  uint64_t records = 0;
  std::vector<ReplayStop> stops;
};

class Wal {
 public:
  // Opens (creating if missing, for appending) the stripe files of the log at `path`: stripe 0
  // alone in Full mode, all four otherwise. Interval mode starts the sync thread, with a period of
  // `sync_interval` (128 ms when zero). An existing file is appended to after its last whole
  // frame: a zero reserve or a torn tail behind it is cut off first (frames behind damage stay,
  // and new frames go after them). A torn tail with whole frames behind it and no lost sector
  // before them is not cut: the open fails with the Corruption of `replay_stop_damage`. `reserve`
  // is the most the file is written ahead of its frames at a time.
  static Result<std::shared_ptr<Wal>> open(std::string path, SyncMode mode, Duration sync_interval,
                                           std::shared_ptr<FileOps> ops = posix_file_ops(),
                                           uint64_t reserve = kWalDefaultReserve);

  // Closes and ignores the result.
  ~Wal();
  Wal(const Wal&) = delete;
  Wal& operator=(const Wal&) = delete;

  void set_poison(std::shared_ptr<Poison> poison);
  void set_sync_counter(std::shared_ptr<std::atomic<uint64_t>> counter);
  // Interval mode: asked by the sync thread before each pass; while it returns false the pass is
  // put off to the next period (the frames stay unsynced). The owner uses it so that no frame of
  // this log becomes durable before every frame of the logs it replaced.
  void set_before_interval_sync(std::function<bool()> ready);

  // Appends `records` (at least one) as one frame. In Full mode the call returns once the frame is
  // synced. Poisoned once the database is; InvalidDb "wal closed" after close; Io on a write or
  // sync failure.
  Result<FrameLocation> append_batch(std::span<const RecordRef> records);

  // Syncs every stripe now, whatever the mode: everything appended before the call is durable
  // once it returns (what is appended while it runs may be left to the next sync). A failure is
  // Io and poisons the database, as a failed interval sync does. A closed log has nothing left to
  // sync.
  Status sync();

  // Writes the first reserve of every stripe that has none yet and syncs it, so that the first
  // commits do not pay for it; for a log opened ahead of its use. Failures are left for the
  // commits to meet again.
  void reserve_ahead();

  // Stops the sync thread, then cuts each stripe file's reserve off, syncs and closes it. A
  // failure is Io for that stripe (later stripes stay open for a later close). Closing twice
  // succeeds; a close that overlaps another returns after it.
  Status close();
  // Stops the sync thread and closes each stripe file without syncing it: for a log whose frames
  // are durable elsewhere (its memtable was flushed to tables) and that is about to be deleted.
  void close_unsynced();

  // Replays every stripe file of `path` in stripe order, handing each whole, intact frame to
  // `visit`. Missing files are skipped; open and read failures are Io.
  static Result<ReplayStats> replay(const std::string& path, const FrameVisitor& visit,
                                    const std::shared_ptr<FileOps>& ops = posix_file_ops());
  // Replays into a memtable; the highest sequence number inserted (0 when none).
  static Result<uint64_t> replay(const std::string& path, Memtable& memtable,
                                 const std::shared_ptr<FileOps>& ops = posix_file_ops());

  const std::string& path() const;
  SyncMode sync_mode() const;
  size_t stripe_count() const;

  struct Shared;

 private:
  explicit Wal(std::shared_ptr<Shared> shared);
  Result<FrameLocation> append_striped(std::string frame);
  Result<FrameLocation> append_group(std::string frame);
  Status close_files(bool sync);

  std::shared_ptr<Shared> shared_;
  // Held through a whole close, so that a second close returns only once the first has synced.
  std::mutex close_mu_;
  std::mutex thread_mu_;
  std::optional<common::OneshotSender<int>> stop_;  // tells the sync thread to end
  std::thread sync_thread_;
};

// Deletes every stripe file of the log at `path`, ignoring every error.
void remove_wal_files(const std::string& path,
                      const std::shared_ptr<FileOps>& ops = posix_file_ops());

}  // namespace kelvarin::tulmdb
