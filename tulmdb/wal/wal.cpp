#include "tulmdb/wal/wal.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <vector>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/named_thread.h"
#include "tulmdb/brief_mutex.h"
#include "tulmdb/memtable/memtable.h"
#include "tulmdb/wal/stripe_pin.h"

namespace kelvarin::tulmdb {

namespace {

constexpr size_t kReplayBufferLen = 64 * 1024;
// The first reserve of a file; later ones double with the file, up to the log's setting.
constexpr uint64_t kFirstReserve = 64 * 1024;
constexpr size_t kZerosLen = 64 * 1024;
const char kZeros[kZerosLen] = {};
constexpr auto kDefaultSyncPeriod = std::chrono::milliseconds(128);

struct Stripe {
  std::string path;
  // Held for one frame's write by the threads that share the stripe (see brief_mutex.h).
  BriefMutex mu;
  // Held, before `mu`, by a sync of the file made without `mu` (the interval thread's, and the
  // explicit one in the striped modes) until it has returned and any poison it sets is set, and
  // by a close, so that the file is not closed under such a sync, and such syncs come one at a
  // time: a sync that ran beside a failing one could report success before the failure poisons.
  std::mutex sync_mu;
  std::unique_ptr<WritableFile> file;  // null once closed
  // Where the next frame goes; the file holds zeros from here to its length.
  uint64_t end = 0;
  // A failed append could not be cut back: the file may end in a partial frame, so nothing may be
  // appended behind it.
  bool damaged = false;
};

// What a queued group-commit request hears back: its result, or none when it is handed the lead.
using GroupReply = std::optional<Result<FrameLocation>>;

struct GroupReq {
  common::OneshotSender<GroupReply> reply;
  std::string frame;
  // The leader's own request: answered by the leader to itself, without a channel.
  bool own = false;
};

// Each thread keeps one stripe slot for every log it appends to in the striped modes.
std::atomic<uint64_t> g_next_stripe_slot{0};
thread_local std::optional<uint64_t> t_stripe_slot;
// Set by a WalStripePin on this thread.
thread_local std::optional<uint64_t> t_pinned_slot;

uint64_t my_stripe_slot() {
  if (t_pinned_slot) return *t_pinned_slot;
  if (!t_stripe_slot) t_stripe_slot = g_next_stripe_slot.fetch_add(1, std::memory_order_relaxed);
  return *t_stripe_slot;
}

TulmError wal_closed() { return TulmError::invalid_db("wal closed"); }

// A group commit whose leader went away without answering (it threw): the commit's outcome is
// unknown to its caller, so it is reported as a failed write.
TulmError group_reply_lost() { return TulmError::io(IoError::other("io error")); }

TulmError damaged_error(const std::string& path) {
  return TulmError::io(
      IoError::other(fmt::format("{}: log ends in a partial frame after a failed write", path)));
}

}  // namespace

WalStripePin::WalStripePin(uint64_t slot) : outer_(t_pinned_slot) { t_pinned_slot = slot; }

WalStripePin::~WalStripePin() { t_pinned_slot = outer_; }

std::string wal_stripe_path(std::string_view path, size_t stripe) {
  if (stripe == 0) return std::string(path);
  return fmt::format("{}.s{}", path, stripe);
}

struct Wal::Shared {
  std::string path;
  SyncMode mode = SyncMode::None;
  uint64_t reserve = kWalDefaultReserve;
  std::shared_ptr<FileOps> ops;
  std::vector<std::unique_ptr<Stripe>> stripes;

  std::mutex group_mu;
  std::deque<GroupReq> pending;
  bool leader_active = false;
  // Group gathering (under group_mu). The committers of one group come back together with their
  // next commits a moment after it ends; a leader that synced whatever had arrived would sync the
  // first of them alone and leave the rest to queue behind it, and groups would split into small
  // ones that alternate. So a leader whose queue is shorter than the last round's committers
  // (its group and those that queued during its sync) waits for them, up to an eighth of the
  // last sync's time.
  std::condition_variable gather_cv;
  bool gathering = false;
  size_t gather_target = 1;
  std::chrono::nanoseconds last_sync{0};
  // The frames of a group, written with one call; used by the leader only.
  std::string group_buf;
  // The requests of the group being written, taken from `pending`; used by the leader only, and
  // kept between groups so that a group of one allocates nothing for its queue.
  std::vector<GroupReq> group_reqs;

  std::mutex poison_mu;
  std::shared_ptr<Poison> poison;

  std::mutex counter_mu;
  std::shared_ptr<std::atomic<uint64_t>> sync_counter;

  std::mutex ready_mu;
  std::function<bool()> before_interval_sync;

  std::atomic<bool> dirty{false};

  void poison_with(std::string message) {
    std::lock_guard lock(poison_mu);
    if (poison) poison->set(std::move(message));
  }

  Status check_poison() {
    std::lock_guard lock(poison_mu);
    if (poison) return poison->check();
    return {};
  }

  // Hands the lead to the first queued request, or leaves it free when none waits.
  void pass_lead() noexcept {
    std::lock_guard lock(group_mu);
    // A requester that is gone (its thread threw) cannot lead: its request is dropped, unwritten,
    // and the next one is asked.
    while (!pending.empty() && !pending.front().reply.send(GroupReply(std::nullopt))) {
      pending.pop_front();
    }
    if (pending.empty()) leader_active = false;
  }

  void count_sync() {
    std::lock_guard lock(counter_mu);
    if (sync_counter) sync_counter->fetch_add(1);
  }

  // Grows the stripe's file with zeros so that it reaches past `need`, when it does not already.
  // Caller holds the stripe's lock.
  Status grow(Stripe& s, uint64_t need) {
    const uint64_t size = s.file->size();
    if (reserve == 0 || need <= size) return {};
    const uint64_t step = std::clamp<uint64_t>(size, std::min(kFirstReserve, reserve), reserve);
    // The file ends on a page boundary.
    const uint64_t target = (std::max(need, size + step) + 4095) / 4096 * 4096;
    for (uint64_t at = size; at < target;) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(kZerosLen, target - at));
      if (auto r = s.file->append(std::string_view(kZeros, n)); !r) return r;
      at += n;
    }
    return {};
  }

  // Writes `bytes` at the stripe's end, in the reserve (grown first when they do not fit in it),
  // and moves the end past them. With `sync_failed` the same call makes them durable, and on a
  // failure tells whether it was the sync's. Caller holds the stripe's lock.
  Status write_frames(Stripe& s, std::string_view bytes, bool* sync_failed = nullptr) {
    const uint64_t start = s.end;
    if (auto r = grow(s, start + bytes.size()); !r) return r;
    auto r = sync_failed != nullptr ? s.file->write_durable_at(start, bytes, sync_failed)
                                    : s.file->write_at(start, bytes);
    if (!r) return r;
    s.end = start + bytes.size();
    return {};
  }

  // After a failed write: cut the stripe back to `start`, where the failed frames begin (the
  // reserve goes with them and is written again by the next frame), so that no later frame lands
  // behind a partial one. `durable` syncs the cut as well (Full mode, where the failed commits
  // must not come back at the next open). Caller holds the stripe's lock.
  void cut_back(Stripe& s, uint64_t start, bool durable) {
    s.end = start;
    auto r = s.file->truncate(start);
    if (r && durable) r = s.file->sync_data();
    if (r) return;
    s.damaged = true;
    poison_with(fmt::format("wal write failed and could not be undone: {}", r.error().text()));
  }
};

Wal::Wal(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Wal::~Wal() { (void)close(); }

const std::string& Wal::path() const { return shared_->path; }
SyncMode Wal::sync_mode() const { return shared_->mode; }
size_t Wal::stripe_count() const { return shared_->stripes.size(); }

void Wal::set_poison(std::shared_ptr<Poison> poison) {
  std::lock_guard lock(shared_->poison_mu);
  shared_->poison = std::move(poison);
}

void Wal::set_sync_counter(std::shared_ptr<std::atomic<uint64_t>> counter) {
  std::lock_guard lock(shared_->counter_mu);
  shared_->sync_counter = std::move(counter);
}

void Wal::set_before_interval_sync(std::function<bool()> ready) {
  std::lock_guard lock(shared_->ready_mu);
  shared_->before_interval_sync = std::move(ready);
}

namespace {

// Where frames written to the existing file at `file` go next (defined with replay below).
Result<uint64_t> resume_offset(const std::string& file, const std::shared_ptr<FileOps>& ops);

// The body of "tulm-wal-sync": every period, sync every stripe if anything was written since the
// last pass.
void interval_sync(const std::shared_ptr<Wal::Shared>& shared, common::OneshotReceiver<int> stop,
                   std::chrono::nanoseconds period) {
  for (;;) {
    auto r = stop.recv_timeout(period);
    if (r || r.error() != common::OneshotError::Timeout) return;
    if (!shared->dirty.load()) continue;
    std::function<bool()> ready;
    {
      std::lock_guard lock(shared->ready_mu);
      ready = shared->before_interval_sync;
    }
    if (ready && !ready()) continue;  // dirty stays set: the next period tries again
    if (!shared->dirty.exchange(false)) continue;
    for (auto& s : shared->stripes) {
      // The sync runs without the stripe's lock, beside the stripe's writers: holding it would
      // stall every commit that reached the stripe meanwhile for the whole of the flush, which
      // takes milliseconds. The sync covers every frame written before it began; a frame written
      // meanwhile set `dirty` after its write, so the next pass syncs it.
      std::lock_guard syncing(s->sync_mu);
      WritableFile* file = nullptr;
      {
        std::lock_guard lock(s->mu);
        file = s->file.get();
      }
      if (file == nullptr) continue;
      auto synced = file->sync_data();
      if (!synced) {
        shared->poison_with(fmt::format("wal interval fsync failed: {}", synced.error().text()));
      }
    }
  }
}

}  // namespace

Result<std::shared_ptr<Wal>> Wal::open(std::string path, SyncMode mode, Duration sync_interval,
                                       std::shared_ptr<FileOps> ops, uint64_t reserve) {
  auto shared = std::make_shared<Shared>();
  shared->path = path;
  shared->mode = mode;
  shared->ops = ops;
  // Only a commit that waits for its sync gains from frames written in place; the other modes
  // append as they always did.
  shared->reserve = mode == SyncMode::Full ? reserve : 0;
  const size_t n = mode == SyncMode::Full ? 1 : kWalMaxStripes;
  for (size_t i = 0; i < n; ++i) {
    auto s = std::make_unique<Stripe>();
    s->path = wal_stripe_path(path, i);
    auto f = ops->open_write(s->path, WriteMode::Append);
    if (!f) return fail(std::move(f.error()));  // files opened so far close with `shared`
    s->file = std::move(*f);
    s->end = s->file->size();
    if (s->end > 0) {
      auto at = resume_offset(s->path, ops);
      if (!at) return fail(std::move(at.error()));
      if (*at < s->end) {
        if (auto t = s->file->truncate(*at); !t) return fail(std::move(t.error()));
        s->end = *at;
      }
    }
    shared->stripes.push_back(std::move(s));
  }
  // A log file whose directory entry is not durable can vanish at a power loss with every commit
  // that was synced into it.
  const std::string dir = parent_dir(path);
  if (auto d = ops->sync_dir(dir.empty() ? "." : dir); !d) return fail(std::move(d.error()));
  std::shared_ptr<Wal> wal(new Wal(shared));
  if (mode == SyncMode::Interval) {
    std::chrono::nanoseconds period = sync_interval.is_zero()
                                          ? std::chrono::nanoseconds(kDefaultSyncPeriod)
                                          : sync_interval.to_chrono();
    auto [tx, rx] = common::oneshot<int>();
    wal->stop_.emplace(std::move(tx));
    wal->sync_thread_ = common::spawn_named_or_abort("tulm-wal-sync", "spawn wal sync thread",
                                                     interval_sync, shared, std::move(rx), period);
  }
  return wal;
}

Result<FrameLocation> Wal::append_batch(std::span<const RecordRef> records) {
  if (records.empty()) return fail(TulmError::invalid_args("empty wal batch"));
  if (auto p = shared_->check_poison(); !p) return fail(std::move(p.error()));
  // A longer payload would be written under a length cut to 32 bits, and the replay would take
  // the commit, and every one behind it in its file, for a torn tail.
  if (const uint64_t len = frame_payload_len(records); len > kMaxFramePayload) {
    return fail(TulmError::too_large(fmt::format(
        "commit of {} bytes is longer than the {} bytes one log frame holds", len,
        kMaxFramePayload)));
  }
  std::string frame = encode_frame(records);
  if (shared_->mode == SyncMode::Full) return append_group(std::move(frame));
  return append_striped(std::move(frame));
}

Result<FrameLocation> Wal::append_striped(std::string frame) {
  auto& sh = *shared_;
  const auto idx = static_cast<uint32_t>(my_stripe_slot() % sh.stripes.size());
  Stripe& s = *sh.stripes[idx];
  std::lock_guard lock(s.mu);
  if (!s.file) return fail(wal_closed());
  if (s.damaged) return fail(damaged_error(s.path));
  const uint64_t start = s.end;
  if (auto w = sh.write_frames(s, frame); !w) {
    sh.cut_back(s, start, false);
    return fail(std::move(w.error()));
  }
  if (sh.mode == SyncMode::Interval) sh.dirty.store(true);
  return FrameLocation{idx, start, frame.size()};
}

Result<FrameLocation> Wal::append_group(std::string frame) {
  auto& sh = *shared_;
  // Once this thread holds the lead it passes it on however it leaves, a throw included: a lead
  // kept by a thread that is gone would leave every later commit waiting for ever. The committers
  // of a group whose leader threw see their replies lost, a failed write.
  struct LeadRelease {
    Shared& sh;
    bool held = false;
    ~LeadRelease() {
      if (held) sh.pass_lead();
    }
  } release{sh};
  {
    std::unique_lock lock(sh.group_mu);
    if (!sh.leader_active) {
      // A thread that takes the lead at once answers its own request itself: it needs no channel.
      sh.pending.push_back(GroupReq{{}, std::move(frame), true});
      sh.leader_active = true;
      release.held = true;
    } else {
      auto channel = common::oneshot<GroupReply>();
      sh.pending.push_back(GroupReq{std::move(channel.first), std::move(frame)});
      if (sh.gathering && sh.pending.size() >= sh.gather_target) sh.gather_cv.notify_one();
      lock.unlock();
      auto reply = channel.second.recv();
      if (!reply) return fail(group_reply_lost());
      if (reply->has_value()) return std::move(**reply);
      // Handed the lead: this request is still the first of the queue (only a leader takes from
      // it), and is now the one this thread answers itself.
      release.held = true;
      lock.lock();
      sh.pending.front().reply = {};
      sh.pending.front().own = true;
    }
  }

  // This thread leads one group: it writes and syncs every queued frame, its own included, then
  // hands the lead to the first of those that queued meanwhile. Leading on would keep this
  // thread from its next commit while the others go on: its own work would be left to the end
  // and done in groups of one.
  Stripe& s = *sh.stripes[0];
  std::vector<GroupReq>& batch = sh.group_reqs;
  // Emptied however this leader leaves, before the lead is passed on (declared after `release`),
  // so that no reply channel outlives its group. Disarmed once emptied on the way out: past the
  // hand-over the queue is the next leader's.
  struct BatchClear {
    std::vector<GroupReq>& batch;
    bool armed = true;
    ~BatchClear() {
      if (armed) batch.clear();
    }
  } batch_clear{batch};
  {
    std::unique_lock lock(sh.group_mu);
    if (sh.pending.size() < sh.gather_target && sh.last_sync.count() > 0) {
      sh.gathering = true;
      sh.gather_cv.wait_for(lock, sh.last_sync / 8,
                            [&] { return sh.pending.size() >= sh.gather_target; });
      sh.gathering = false;
    }
    for (GroupReq& req : sh.pending) batch.push_back(std::move(req));
    sh.pending.clear();
  }
  std::vector<FrameLocation> locs;
  locs.reserve(batch.size());
  std::optional<std::chrono::nanoseconds> sync_took;
  std::optional<TulmError> err;
  {
    std::lock_guard lock(s.mu);
    if (!s.file) {
      err = wal_closed();
    } else if (s.damaged) {
      err = damaged_error(s.path);
    } else if (auto p = sh.check_poison(); !p) {
      // A sync failed since these commits were queued: nothing more is made durable.
      err = std::move(p.error());
    } else {
      // The frames go out in queue order with one write: a failed write fails the whole group,
      // which is cut back below.
      const uint64_t start = s.end;
      uint64_t off = start;
      for (const auto& req : batch) {
        locs.push_back(FrameLocation{0, off, req.frame.size()});
        off += req.frame.size();
      }
      std::string_view bytes = batch.front().frame;
      if (batch.size() > 1) {
        sh.group_buf.clear();
        for (const auto& req : batch) sh.group_buf += req.frame;
        bytes = sh.group_buf;
      }
      try {
        const auto t0 = std::chrono::steady_clock::now();
        bool sync_failed = false;
        if (auto w = sh.write_frames(s, bytes, &sync_failed); !w) {
          if (sync_failed) {
            sh.poison_with(fmt::format("wal group-commit fsync failed: {}", w.error().text()));
          }
          err = std::move(w.error());
        } else {
          sh.count_sync();
        }
        if (!err || sync_failed) {
          sync_took = std::chrono::duration_cast<std::chrono::nanoseconds>(
              std::chrono::steady_clock::now() - t0);
        }
      } catch (...) {
        // The group fails as a whole (its replies are lost): none of its frames may stay.
        sh.cut_back(s, start, true);
        throw;
      }
      // A large buffer is not kept past a big group.
      if (sh.group_buf.capacity() > (1u << 20)) std::string().swap(sh.group_buf);
      // Every commit of a failed group is reported failed, so none of its frames may stay.
      if (err) sh.cut_back(s, start, true);
    }
  }
  {
    // The next group's size: this one and those that queued while it was written and synced,
    // counted before the replies let this group's committers queue again.
    std::lock_guard lock(sh.group_mu);
    sh.gather_target = batch.size() + sh.pending.size();
    if (sync_took) sh.last_sync = *sync_took;
  }
  std::optional<Result<FrameLocation>> mine;
  for (size_t i = 0; i < batch.size(); ++i) {
    Result<FrameLocation> outcome = err ? Result<FrameLocation>(fail(*err))
                                        : Result<FrameLocation>(locs[i]);
    if (batch[i].own) {
      mine = std::move(outcome);
    } else {
      (void)batch[i].reply.send(GroupReply(std::move(outcome)));
    }
  }
  // Before the lead goes: the next leader fills the same queue.
  batch.clear();
  batch_clear.armed = false;
  release.held = false;
  sh.pass_lead();
  if (!mine) return fail(group_reply_lost());
  return std::move(*mine);
}

Status Wal::sync() {
  // In the striped modes the sync runs beside the stripes' writers, as the interval thread's
  // does: every frame appended before this call was written before the sync began. In Full mode
  // only a group's leader takes the stripe's lock, and its frames are synced as they are
  // written, so there is nothing to gain: the sync stays under the lock, behind any group being
  // written and the poison a failure of its sync sets.
  const bool beside = shared_->mode != SyncMode::Full;
  for (auto& s : shared_->stripes) {
    std::unique_lock syncing(s->sync_mu, std::defer_lock);
    if (beside) syncing.lock();
    std::unique_lock lock(s->mu);
    WritableFile* file = s->file.get();
    if (file == nullptr) continue;
    if (beside) lock.unlock();
    if (auto r = file->sync_data(); !r) {
      shared_->poison_with(fmt::format("wal fsync failed: {}", r.error().text()));
      return r;
    }
    shared_->count_sync();
  }
  return {};
}

void Wal::reserve_ahead() {
  if (shared_->reserve == 0) return;
  for (auto& s : shared_->stripes) {
    std::lock_guard lock(s->mu);
    if (!s->file || s->damaged || s->file->size() > s->end) continue;
    // Not counted: the sync counter counts the syncs of commits and of closes.
    if (shared_->grow(*s, s->end + 1)) (void)s->file->sync_data();
  }
}

Status Wal::close() { return close_files(true); }

void Wal::close_unsynced() { (void)close_files(false); }

Status Wal::close_files(bool sync) {
  std::lock_guard closing(close_mu_);
  {
    std::lock_guard lock(thread_mu_);
    if (stop_) {
      (void)stop_->send(1);
      stop_.reset();
    }
    if (sync_thread_.joinable()) sync_thread_.join();
  }
  for (auto& s : shared_->stripes) {
    std::lock_guard syncing(s->sync_mu);
    std::lock_guard lock(s->mu);
    auto f = std::move(s->file);
    if (!f) continue;
    if (!sync) {
      (void)f->close();
      continue;
    }
    // A finished log ends at its last frame, as if it had only ever been appended to.
    if (f->size() > s->end) {
      if (auto r = f->truncate(s->end); !r) {
        (void)f->close();
        return r;
      }
    }
    if (auto r = f->sync_data(); !r) {
      (void)f->close();
      return r;
    }
    shared_->count_sync();
    if (auto r = f->close(); !r) return r;
  }
  return {};
}

namespace {

// Sequential reads through a window (64 KiB unless told otherwise) over one file.
class FrameReader {
 public:
  explicit FrameReader(std::shared_ptr<RandomAccessFile> f, size_t window = kReplayBufferLen)
      : f_(std::move(f)), size_(f_->size()), window_(window) {}

  uint64_t size() const { return size_; }
  const std::shared_ptr<RandomAccessFile>& file() const { return f_; }

  // The n bytes at `off`, which the caller has checked lie inside the file.
  Result<std::string_view> read(uint64_t off, size_t n) {
    if (off >= buf_off_ && off + n <= buf_off_ + buf_.size()) {
      return std::string_view(buf_).substr(off - buf_off_, n);
    }
    size_t want = std::max(n, window_);
    want = static_cast<size_t>(std::min<uint64_t>(want, size_ - off));
    buf_.resize(want);
    if (auto r = f_->read_exact_at(off, buf_.data(), want); !r) return fail(std::move(r.error()));
    buf_off_ = off;
    return std::string_view(buf_).substr(0, n);
  }

 private:
  std::shared_ptr<RandomAccessFile> f_;
  uint64_t size_;
  size_t window_;
  std::string buf_;
  uint64_t buf_off_ = 0;
};

// Finds whether a file holds nothing but zeros from an offset to its end. It remembers the first
// non-zero byte it found, so that asking again at the zero headers of a run of empty frames does
// not read the run again.
class ZeroTail {
 public:
  explicit ZeroTail(FrameReader& reader) : reader_(reader) {}

  Result<bool> from(uint64_t off) {
    auto nonzero = next_nonzero(off);
    if (!nonzero) return fail(std::move(nonzero.error()));
    return *nonzero == reader_.size();
  }

  // The first non-zero byte at or after `off`, or the size when there is none.
  Result<uint64_t> next_nonzero(uint64_t off) {
    if (off >= reader_.size()) return reader_.size();
    if (off < scanned_from_ || off > nonzero_at_) {
      scanned_from_ = off;
      nonzero_at_ = reader_.size();
      for (uint64_t at = off; at < reader_.size();) {
        // Small pieces, so that a look at a frame's first bytes stays inside the read window.
        const auto n = static_cast<size_t>(std::min<uint64_t>(4096, reader_.size() - at));
        auto bytes = reader_.read(at, n);
        if (!bytes) return fail(std::move(bytes.error()));
        auto hit = std::find_if(bytes->begin(), bytes->end(), [](char c) { return c != 0; });
        if (hit != bytes->end()) {
          nonzero_at_ = at + static_cast<uint64_t>(hit - bytes->begin());
          break;
        }
        at += n;
      }
    }
    return nonzero_at_;
  }

 private:
  FrameReader& reader_;
  uint64_t scanned_from_ = UINT64_MAX;
  uint64_t nonzero_at_ = 0;  // the first non-zero byte at or after scanned_from_, or the size
};

// The shortest frame that holds a record: its header, then a flags byte and three one-byte
// varints (an empty key and value).
constexpr uint64_t kSmallestFrameLen = kFrameHeaderLen + 4;

// The most bytes a record's flags, lengths, sequence number and expiry take.
constexpr size_t kRecordHeadMax = 1 + 4 * common::kMaxVarint64Len;
// The flag bits encode_frame sets; a record with any other was not written by this log.
constexpr uint8_t kRecordFlags = kRecordTombstone | kRecordHasExpiry | kRecordAux;
// The most candidate frames the search behind a stop keeps walking at once (some 24 MiB): far more
// than any log a writer left needs, where the candidates that fall in step with its records end
// within the few megabytes of one frame.
constexpr size_t kMaxOpenCandidates = size_t{1} << 20;

// The length of the record that `head` begins (its flags, lengths, sequence number and expiry as
// decode_record reads them, then its key and value, which need not be in `head`); none when those
// first fields do not decode or the flags hold a bit no writer sets.
std::optional<uint64_t> record_extent(std::string_view head) {
  common::ByteReader in(head);
  auto flags = in.u8();
  if (!flags || (*flags & ~kRecordFlags) != 0) return std::nullopt;
  auto key_len = in.varint();
  if (!key_len) return std::nullopt;
  auto value_len = in.varint();
  if (!value_len) return std::nullopt;
  if (!in.varint()) return std::nullopt;
  if ((*flags & kRecordHasExpiry) && !in.varint()) return std::nullopt;
  // No record is longer than a frame's 32-bit length, which also keeps the sum from overflowing.
  if (*key_len > UINT32_MAX || *value_len > UINT32_MAX) return std::nullopt;
  return in.position() + *key_len + *value_len;
}

// A record's head read as the writer lays it out: only the flag bits it sets, every varint in its
// shortest form, an expiry only when it is not 0. `Short` when the bytes end inside the head.
struct WriterHead {
  enum class Kind : uint8_t { Record, Short, Bad } kind = Kind::Bad;
  uint64_t extent = 0;  // of the whole record, key and value included, for Record
};

WriterHead writer_head(std::string_view head) {
  using Kind = WriterHead::Kind;
  const auto* p = reinterpret_cast<const uint8_t*>(head.data());
  const size_t n = head.size();
  if (n == 0) return {Kind::Short};
  if ((p[0] & ~kRecordFlags) != 0) return {Kind::Bad};
  size_t pos = 1;
  uint64_t fields[4] = {};
  const size_t count = (p[0] & kRecordHasExpiry) != 0 ? 4 : 3;
  for (size_t i = 0; i < count; ++i) {
    auto v = common::decode_varint64({p + pos, n - pos});
    if (!v) {
      // Cut by the end of the bytes, or malformed: only a run of continued bytes shorter than
      // a varint can be the start of one.
      const bool cut = n - pos < common::kMaxVarint64Len &&
                       std::all_of(p + pos, p + n, [](uint8_t b) { return (b & 0x80) != 0; });
      return {cut ? Kind::Short : Kind::Bad};
    }
    if (v->len != common::varint64_len(v->value)) return {Kind::Bad};
    fields[i] = v->value;
    pos += v->len;
  }
  if (count == 4 && fields[3] == 0) return {Kind::Bad};
  if (fields[0] > UINT32_MAX || fields[1] > UINT32_MAX) return {Kind::Bad};
  return {Kind::Record, pos + fields[0] + fields[1]};
}

// The records of a frame whose header states a length that runs past what was written of it:
// past the end of the file, or into zeros that run to the end (the reserve of a frame written in
// place). Walked one after another from its payload as the writer lays them out, they either read
// through to where the writing stopped (the end of the file, the zeros, or a record that runs past
// either but not past the frame's length), which is what a write cut short leaves behind a
// genuine header, or they do not, and the header may be damaged. Each `step` gives the next
// record's start.
class TornFrameRecords {
 public:
  enum class Step : uint8_t { Next, Done, Bad };

  TornFrameRecords(FrameReader& in, ZeroTail& zeros, uint64_t frame_at, uint64_t frame_end)
      : in_(in), zeros_(zeros), q_(frame_at + kFrameHeaderLen), frame_end_(frame_end) {}

  uint64_t at() const { return q_; }

  Result<Step> step() {
    const uint64_t size = in_.size();
    if (q_ >= size || q_ >= frame_end_) return Step::Done;
    auto first = in_.read(q_, 1);
    if (!first) return fail(std::move(first.error()));
    if ((*first)[0] == 0) {
      auto zeros = zeros_.from(q_);
      if (!zeros) return fail(std::move(zeros.error()));
      if (*zeros) return Step::Done;
    }
    auto head = in_.read(q_, static_cast<size_t>(std::min<uint64_t>(kRecordHeadMax, size - q_)));
    if (!head) return fail(std::move(head.error()));
    const WriterHead h = writer_head(*head);
    if (h.kind == WriterHead::Kind::Bad) return Step::Bad;
    // Only the end of the file cuts a head short: the writing stopped inside it.
    if (h.kind == WriterHead::Kind::Short) return Step::Done;
    if (h.extent > frame_end_ - q_) return Step::Bad;
    q_ += h.extent;
    return q_ >= size ? Step::Done : Step::Next;
  }

  // Whether every record reads through to where the writing stopped.
  Result<bool> read_through() {
    for (;;) {
      auto s = step();
      if (!s) return fail(std::move(s.error()));
      if (*s != Step::Next) return *s == Step::Done;
    }
  }

 private:
  FrameReader& in_;
  ZeroTail& zeros_;
  uint64_t q_;
  uint64_t frame_end_;
};

// The search for a whole frame behind a replay stop. It tries the offset the bad frame's length
// points to, then every offset behind the stop (skipping runs of zeros, where no frame begins):
// a frame there is one whose length lies inside the file and whose records, walked one after
// another from its payload, end exactly where that length says, and whose payload matches its
// CRC.
//
// Walking each candidate on its own would take time quadratic in what lies behind: in a frame
// cut short at the end of the file (what a kill in the middle of a large write leaves) almost
// every record holds bytes that read as the header of a frame some kilobytes long, and a walk
// that starts inside a record falls in step with the real records within a few of them and then
// follows them to its end. So the walks are not run one by one but swept together from the front:
// where a record begins depends on nothing but the bytes there, so walks that reach the same
// offset go on together from there, and every offset is decoded once at most. Each walk keeps the
// ends it still has to meet; one meets an end when it reaches it, and passes it otherwise. The
// CRCs come from one running checksum over the bytes behind the stop: a payload's is what the
// checksum at its end leaves once the checksum at its start is taken out.
//
// The candidates still walking at once are kept in memory; where more than
// `kMaxOpenCandidates` would be (a long stretch whose every offset begins a frame megabytes long
// whose records keep fitting), the search ends without a frame and says it was cut short: the
// bytes it did not read through may hold frames, so the stop is no torn tail unless a lost sector
// explains them.
class FrameSearch {
 public:
  FrameSearch(FrameReader& reader, ZeroTail& zeros)
      : reader_(reader),
        zeros_(zeros),
        probe_(reader.file(), 4096),
        summed_(reader.file()),
        heads_(reader.file(), 4096),
        walk_(reader.file()) {}

  // Where a whole, valid frame behind the stop at `stop` begins, if the search finds one.
  Result<std::optional<uint64_t>> behind(uint64_t stop) {
    const uint64_t size = reader_.size();
    if (size - stop >= kFrameHeaderLen) {
      auto header = reader_.read(stop, kFrameHeaderLen);
      if (!header) return fail(std::move(header.error()));
      const uint64_t next = stop + kFrameHeaderLen + common::get_le32(header->data());
      if (next < size) {
        auto whole = whole_frame_at(next);
        if (!whole) return fail(std::move(whole.error()));
        if (*whole) return std::optional<uint64_t>(next);
      }
    }
    return sweep(stop + 1);
  }

  // For a stop at a frame that a write cut short (its length runs past what was written of it,
  // to `frame_end`): whether its records read through to where the writing stopped, as they do
  // behind a genuine header (see TornFrameRecords).
  Result<bool> records_read_through(uint64_t stop, uint64_t frame_end) {
    TornFrameRecords records(walk_, zeros_, stop, frame_end);
    return records.read_through();
  }

  // For a stop at such a frame whose records read through: the first whole, valid frame behind
  // it that begins inside its header or where one of its records begins. Every byte behind the
  // header up to where the writing stopped belongs to the frame's records, so a frame that begins
  // inside one lies in its key or value: what the commit logged, not a commit. A header whose
  // length was damaged would instead lead its records to where the next frame begins.
  Result<std::optional<uint64_t>> at_record_starts(uint64_t stop, uint64_t frame_end) {
    torn_.emplace(TornWalk{TornFrameRecords(walk_, zeros_, stop, frame_end), stop + 1});
    return sweep(stop + 1);
  }

  // Whether the search gave up: it did not read through everything behind the stop.
  bool cut_short() const { return cut_short_; }

 private:
  // One candidate frame: where it begins, where its records must end, the running checksum
  // where its payload begins, and the CRC its header holds.
  struct Candidate {
    uint64_t at = 0;
    uint64_t end = 0;
    uint32_t sum_at_payload = 0;
    uint32_t crc = 0;
  };
  // The candidates one walk carries, as a heap with the nearest end on top.
  struct FartherEnd {
    bool operator()(const Candidate& x, const Candidate& y) const { return x.end > y.end; }
  };
  using Ends = std::vector<Candidate>;

  // Whether a whole, valid frame with at least one record begins at `at`, walked on its own. The
  // header is read through the replay's reader; the records, which may lie anywhere ahead,
  // through a reader of their own.
  Result<bool> whole_frame_at(uint64_t at) {
    if (reader_.size() - at < kFrameHeaderLen) return false;
    auto header = reader_.read(at, kFrameHeaderLen);
    if (!header) return fail(std::move(header.error()));
    const uint32_t len = common::get_le32(header->data());
    const uint32_t crc = common::get_le32(header->data() + 4);
    if (len == 0 || reader_.size() - at - kFrameHeaderLen < len) return false;
    const uint64_t begin = at + kFrameHeaderLen;
    const uint64_t end = begin + len;
    for (uint64_t q = begin; q < end;) {
      auto next = record_end(probe_, q);
      if (!next) return fail(std::move(next.error()));
      if (!*next || **next > end) return false;
      q = **next;
    }
    auto payload = probe_.read(begin, len);
    if (!payload) return fail(std::move(payload.error()));
    return common::crc32(*payload) == crc;
  }

  // Where the record that begins at `q` ends, read through `in`; none when its first fields do not
  // decode or it runs past the end of the file. A record's head read short by a nearer end
  // decodes to the same extent or not at all, so one answer serves every walk.
  Result<std::optional<uint64_t>> record_end(FrameReader& in, uint64_t q) {
    const uint64_t left = reader_.size() - q;
    auto head = in.read(q, static_cast<size_t>(std::min<uint64_t>(kRecordHeadMax, left)));
    if (!head) return fail(std::move(head.error()));
    const auto n = record_extent(*head);
    if (!n || *n > left) return std::optional<uint64_t>();
    return std::optional<uint64_t>(q + *n);
  }

  // The offsets `at_record_starts` tries, in file order: inside the header, then where each
  // record begins; none once the records end.
  Result<std::optional<uint64_t>> next_torn_start() {
    TornWalk& t = *torn_;
    if (!t.records_started) {
      if (t.in_header < t.records.at()) return std::optional<uint64_t>(t.in_header++);
      t.records_started = true;
      return std::optional<uint64_t>(t.records.at());
    }
    if (t.done) return std::optional<uint64_t>();
    auto step = t.records.step();
    if (!step) return fail(std::move(step.error()));
    if (*step != TornFrameRecords::Step::Next) {
      t.done = true;
      return std::optional<uint64_t>();
    }
    return std::optional<uint64_t>(t.records.at());
  }

  // The next candidate at or after `from_` (or of `next_torn_start`): an offset whose header's
  // length is not zero and keeps the frame inside the file. None once no header fits behind it.
  Result<std::optional<Candidate>> next_candidate() {
    const uint64_t size = reader_.size();
    for (;;) {
      uint64_t at = 0;
      if (torn_) {
        auto start = next_torn_start();
        if (!start) return fail(std::move(start.error()));
        if (!*start || size - **start <= kFrameHeaderLen) break;
        at = **start;
      } else {
        if (from_ >= size || size - from_ <= kFrameHeaderLen) break;
        auto nonzero = zeros_.next_nonzero(from_);
        if (!nonzero) return fail(std::move(nonzero.error()));
        if (*nonzero >= size) break;
        // A frame's length is not zero, so one of its first four bytes is not either.
        if (*nonzero > from_ + 3) {
          from_ = *nonzero - 3;
          continue;
        }
        at = from_++;
      }
      auto header = reader_.read(at, kFrameHeaderLen);
      if (!header) return fail(std::move(header.error()));
      const uint32_t len = common::get_le32(header->data());
      if (len == 0 || size - at - kFrameHeaderLen < len) continue;
      Candidate c;
      c.at = at;
      c.end = at + kFrameHeaderLen + len;
      c.crc = common::get_le32(header->data() + 4);
      return std::optional<Candidate>(c);
    }
    from_ = size;
    return std::optional<Candidate>();
  }

  // The running CRC-32 of the bytes from the sweep's start to `to`, which never goes back.
  Result<uint32_t> sum_to(uint64_t to) {
    while (summed_to_ < to) {
      const auto n = static_cast<size_t>(std::min<uint64_t>(kReplayBufferLen, to - summed_to_));
      auto bytes = summed_.read(summed_to_, n);
      if (!bytes) return fail(std::move(bytes.error()));
      sum_ = common::crc32(*bytes, sum_);
      summed_to_ += n;
    }
    return sum_;
  }

  // Adds the ends of `from` to `into`, the smaller heap into the larger.
  static void merge_ends(Ends& into, Ends& from) {
    if (into.size() < from.size()) into.swap(from);
    for (const Candidate& c : from) {
      into.push_back(c);
      std::push_heap(into.begin(), into.end(), FartherEnd{});
    }
    from.clear();
  }

  // Every walk from `first` on, front to back: candidates join at their payloads, and the walk
  // nearest the front takes its next record step. Events come in file order, so one running
  // checksum serves every CRC.
  Result<std::optional<uint64_t>> sweep(uint64_t first) {
    from_ = first;
    summed_to_ = first;
    sum_ = 0;
    // Walks by the offset they reached, each with the candidates it carries.
    std::map<uint64_t, Ends> walks;
    size_t open = 0;
    std::optional<uint64_t> best;
    auto joining = next_candidate();
    if (!joining) return fail(std::move(joining.error()));
    std::optional<Candidate> next = *joining;
    for (;;) {
      // A frame behind the stop that begins later than one found matters no more.
      if (next && best && next->at >= *best) next.reset();
      const uint64_t payload = next ? next->at + kFrameHeaderLen : UINT64_MAX;
      if (walks.empty() && !next) break;
      if (next && (walks.empty() || payload <= walks.begin()->first)) {
        auto sum = sum_to(payload);
        if (!sum) return fail(std::move(sum.error()));
        next->sum_at_payload = *sum;
        Ends& ends = walks[payload];
        ends.push_back(*next);
        std::push_heap(ends.begin(), ends.end(), FartherEnd{});
        if (++open > kMaxOpenCandidates) {
          cut_short_ = true;
          return std::optional<uint64_t>();
        }
        auto following = next_candidate();
        if (!following) return fail(std::move(following.error()));
        next = *following;
        continue;
      }
      auto walk = walks.extract(walks.begin());
      const uint64_t q = walk.key();
      Ends& ends = walk.mapped();
      // Ends met here are frames whose records fit; ends before here were stepped over.
      while (!ends.empty() && ends.front().end <= q) {
        const Candidate c = ends.front();
        std::pop_heap(ends.begin(), ends.end(), FartherEnd{});
        ends.pop_back();
        --open;
        if (c.end != q || (best && *best <= c.at)) continue;
        auto sum = sum_to(q);
        if (!sum) return fail(std::move(sum.error()));
        const uint64_t len = q - c.at - kFrameHeaderLen;
        const auto crc = static_cast<uint32_t>(
            ::crc32_combine(c.sum_at_payload, *sum, static_cast<z_off_t>(len)));
        if (crc == c.crc) best = c.at;
      }
      if (ends.empty()) continue;
      auto step = record_end(heads_, q);
      if (!step) return fail(std::move(step.error()));
      if (!*step) {
        open -= ends.size();
        continue;
      }
      walk.key() = **step;
      auto [pos, inserted, node] = walks.insert(std::move(walk));
      if (!inserted) merge_ends(pos->second, node.mapped());
    }
    return best;
  }

  // The walk of a torn frame's records that `at_record_starts` takes its candidates from.
  struct TornWalk {
    TornFrameRecords records;
    uint64_t in_header;  // the next offset inside the header to try
    bool records_started = false;
    bool done = false;
  };

  FrameReader& reader_;
  ZeroTail& zeros_;
  FrameReader probe_;   // the records of the one candidate walked on its own
  FrameReader summed_;  // the running checksum's bytes
  FrameReader heads_;   // the records the sweep steps over
  FrameReader walk_;    // the records of a torn frame
  std::optional<TornWalk> torn_;
  uint64_t from_ = 0;  // where the next candidate is looked for
  uint64_t summed_to_ = 0;
  uint32_t sum_ = 0;
  bool cut_short_ = false;
};

// Where a sector lost to a power loss may lie in [from, to): the first sector (the 512 bytes at
// a multiple of 512 in the file) that ends before `to` and holds nothing but zeros from `from`
// or its start, whichever is later, to its end. A lost sector reads as what the disk held before
// the write: the zeros of the reserve, or, where an earlier write filled the start of that
// sector, its frames and then zeros up to the sector's end. The zeros begin where the unsynced
// write began, at `from` (the end of the frames replayed) or before the sector: a sector whose
// end alone is zero (a value of zeros in a damaged frame whose header lies in it) is not one.
// The sector `from` ends inside counts with any zeros from `from` to its end (the earlier frames
// may have left fewer than a header's length); a later one needs a frame header's length of
// them at least. None when no sector there is so.
Result<std::optional<uint64_t>> zeroed_sector(ZeroTail& zeros, uint64_t from, uint64_t to) {
  constexpr uint64_t kSector = 512;
  if (const uint64_t end = from / kSector * kSector + kSector; from % kSector != 0 && end <= to) {
    auto nonzero = zeros.next_nonzero(from);
    if (!nonzero) return fail(std::move(nonzero.error()));
    if (*nonzero >= end) return std::optional<uint64_t>(end - kSector);
  }
  for (uint64_t end = (from + kFrameHeaderLen + kSector - 1) / kSector * kSector; end <= to;
       end += kSector) {
    auto nonzero = zeros.next_nonzero(std::max(from, end - kSector));
    if (!nonzero) return fail(std::move(nonzero.error()));
    if (*nonzero >= end) return std::optional<uint64_t>(end - kSector);
    // No sector up to the one that holds that byte is all zeros; the next to try follows it.
    end = (*nonzero / kSector + 1) * kSector;
  }
  return std::optional<uint64_t>();
}

// Replays one stripe file (handing frames to `visit` when there is one); where its frames end: at
// its end, at the zeros of its reserve, or where the stop recorded in `stats` begins. A stop is
// recorded with a whole frame behind it, when the search finds one.
Result<uint64_t> replay_file(const std::string& file, const FrameVisitor* visit, ReplayStats& stats,
                             const std::shared_ptr<FileOps>& ops) {
  auto opened = ops->open_read(file);
  if (!opened) {
    if (opened.error().is_io_not_found()) return 0;
    return fail(std::move(opened.error()));
  }
  FrameReader reader(std::move(*opened));
  ZeroTail zeros(reader);
  uint64_t off = 0;
  // Where the last frame holding records ends; empty frames (zero headers) do not count, since a
  // lost sector of the reserve reads as them.
  uint64_t data_end = 0;
  std::vector<Record> records;
  const size_t stops_before = stats.stops.size();
  while (off < reader.size()) {
    auto stop = [&](ReplayStopReason why) {
      stats.stops.push_back(ReplayStop{file, off, why, std::nullopt, std::nullopt, false});
    };
    const uint64_t left = reader.size() - off;
    // Zeros to the end are the reserve the writer keeps ahead of its frames: the frames end here.
    auto reserve = zeros.from(off);
    if (!reserve) return fail(std::move(reserve.error()));
    if (*reserve) break;
    if (left < kFrameHeaderLen) {
      stop(ReplayStopReason::TornTail);
      break;
    }
    auto header = reader.read(off, kFrameHeaderLen);
    if (!header) return fail(std::move(header.error()));
    const uint32_t len = common::get_le32(header->data());
    const uint32_t crc = common::get_le32(header->data() + 4);
    // The writer never writes an empty frame, so zeros here are bytes it never wrote, or wrote
    // and lost: the reserve of an in-place write whose sectors did not reach the disk, or a range
    // the file grew by but whose data a crash did not keep. One zero header alone cannot have
    // held a commit and reads as an empty frame, as it always has; a run long enough to hold one
    // ends the frames here, as a torn tail: a commit behind it must not be applied without the
    // one the zeros may have held. Whether the run is what a power loss leaves or damage is for
    // the frames behind it and the sectors it spans to tell (see `lost_sector`).
    if (len == 0 && crc == 0) {
      auto nonzero = zeros.next_nonzero(off);
      if (!nonzero) return fail(std::move(nonzero.error()));
      if (*nonzero - off >= kSmallestFrameLen) {
        stop(ReplayStopReason::TornTail);
        break;
      }
    }
    // A length beyond the end of the file is a torn tail (or a damaged header); it is never
    // allocated.
    if (left - kFrameHeaderLen < len) {
      stop(ReplayStopReason::TornTail);
      break;
    }
    auto payload = reader.read(off + kFrameHeaderLen, len);
    if (!payload) return fail(std::move(payload.error()));
    if (common::crc32(*payload) != crc) {
      // A frame written in place into the reserve and cut short by a crash is followed by zeros
      // only: a torn tail, as a frame cut short at the end of the file is.
      const uint64_t next = off + kFrameHeaderLen + len;
      bool torn = false;
      if (next < reader.size()) {
        auto after = zeros.from(next);
        if (!after) return fail(std::move(after.error()));
        torn = *after;
      }
      stop(torn ? ReplayStopReason::TornTail : ReplayStopReason::CrcMismatch);
      break;
    }
    // A commit is applied whole or not at all.
    records.clear();
    std::string_view rest = *payload;
    bool ok = true;
    while (!rest.empty()) {
      auto rec = decode_record(rest);
      if (!rec) {
        ok = false;
        break;
      }
      rest.remove_prefix(rec->second);
      records.push_back(std::move(rec->first));
    }
    if (!ok) {
      stop(ReplayStopReason::BadRecord);
      break;
    }
    for (const auto& r : records) stats.max_seq = std::max(stats.max_seq, r.seq);
    stats.frames += 1;
    stats.records += records.size();
    if (visit != nullptr) (*visit)(ReplayedFrame{file, off, records});
    off += kFrameHeaderLen + len;
    if (len > 0) data_end = off;
  }
  if (stats.stops.size() > stops_before) {
    ReplayStop& stop = stats.stops.back();
    FrameSearch search(reader, zeros);
    // A torn frame with a header: a length that runs past the end of the file, or one whose
    // payload ends in zeros that run to the end. Nothing was written behind it, so where its
    // records show the header genuine, only the frames that begin where a record would are
    // looked for.
    std::optional<uint64_t> torn_end;
    if (stop.reason == ReplayStopReason::TornTail && reader.size() - off >= kFrameHeaderLen) {
      auto header = reader.read(off, kFrameHeaderLen);
      if (!header) return fail(std::move(header.error()));
      const uint32_t len = common::get_le32(header->data());
      if (len != 0) torn_end = off + kFrameHeaderLen + len;
    }
    bool genuine = false;
    if (torn_end) {
      auto read_through = search.records_read_through(off, *torn_end);
      if (!read_through) return fail(std::move(read_through.error()));
      genuine = *read_through;
    }
    auto behind = genuine ? search.at_record_starts(off, *torn_end) : search.behind(off);
    if (!behind) return fail(std::move(behind.error()));
    stop.frame_behind = *behind;
    // A search cut short leaves unknown what lies behind, up to the end of the file; without a
    // frame behind, a lost sector is looked for up to there too.
    stop.search_cut_short = !*behind && search.cut_short();
    auto lost = zeroed_sector(zeros, data_end, *behind ? **behind : reader.size());
    if (!lost) return fail(std::move(lost.error()));
    stop.lost_sector = *lost;
  }
  return off;
}

Result<uint64_t> resume_offset(const std::string& file, const std::shared_ptr<FileOps>& ops) {
  ReplayStats stats;
  auto end = replay_file(file, nullptr, stats, ops);
  if (!end) return end;
  // Behind damage, the frames are kept as they are (replay reports it), and new frames go after
  // everything. Otherwise new frames go where replay stops: over the reserve, or over a torn
  // frame that would hide every frame behind it. What lies behind damage is cut off with it too
  // where a power loss explains it (a lost sector behind the stop): a replay drops it, and would
  // drop new frames behind it as well. Cutting whole frames behind a torn tail where no lost
  // sector explains them would drop commits logged after it: the open is refused as the
  // database's is.
  if (!stats.stops.empty()) {
    const ReplayStop& stop = stats.stops.front();
    if (stop.reason != ReplayStopReason::TornTail && !stop.lost_sector) {
      auto opened = ops->open_read(file);
      if (!opened) return fail(std::move(opened.error()));
      return (*opened)->size();
    }
    if (auto damage = replay_stop_damage(stop)) return fail(std::move(*damage));
  }
  return *end;
}

}  // namespace

std::optional<TulmError> replay_stop_damage(const ReplayStop& stop) {
  // No torn write leaves a frame whose checksum holds: its records were logged as they are, and
  // a commit in it may have been acknowledged.
  if (stop.reason == ReplayStopReason::BadRecord) {
    return TulmError::corruption(
        fmt::format("{}: undecodable log frame at offset {}, though its checksum holds", stop.file,
                    stop.offset));
  }
  if (stop.frame_behind && !stop.lost_sector) {
    return TulmError::corruption(fmt::format(
        "{}: damaged log frame at offset {}, with whole frames behind it from offset {}", stop.file,
        stop.offset, *stop.frame_behind));
  }
  if (stop.search_cut_short && !stop.lost_sector) {
    return TulmError::corruption(
        fmt::format("{}: damaged log frame at offset {}, with more bytes behind it than the "
                    "search for whole frames behind it reads",
                    stop.file, stop.offset));
  }
  return std::nullopt;
}

Result<ReplayStats> Wal::replay(const std::string& path, const FrameVisitor& visit,
                                const std::shared_ptr<FileOps>& ops) {
  ReplayStats stats;
  for (size_t i = 0; i < kWalMaxStripes; ++i) {
    if (auto r = replay_file(wal_stripe_path(path, i), &visit, stats, ops); !r) {
      return fail(std::move(r.error()));
    }
  }
  return stats;
}

Result<uint64_t> Wal::replay(const std::string& path, Memtable& memtable,
                             const std::shared_ptr<FileOps>& ops) {
  auto stats = replay(
      path,
      [&](const ReplayedFrame& frame) {
        for (const auto& r : frame.records) {
          memtable.put(r.key, r.value, r.seq, r.expire_at, r.tombstone, r.aux);
        }
      },
      ops);
  if (!stats) return fail(std::move(stats.error()));
  return stats->max_seq;
}

void remove_wal_files(const std::string& path, const std::shared_ptr<FileOps>& ops) {
  for (size_t i = 0; i < kWalMaxStripes; ++i) (void)ops->remove(wal_stripe_path(path, i));
}

}  // namespace kelvarin::tulmdb
