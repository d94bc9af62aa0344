// One power supply for every store of a node, for power-loss tests: file operations over
// `tulmdb::FaultFileOps` whose cut is total and instantaneous. Once the power is cut, every later
// call (opening, writing, syncing, renaming, removing a file, syncing a directory) fails, so that
// a machine without power writes nothing more; a cut waits for the calls already under way, so
// none of them lands half before and half after it. The cut comes either at once or just before
// the nth next sync of a file or a directory, which then fails.
#pragma once

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>

#include "tulmdb/storage.h"

namespace kelvarin::exec::testing {

class PowerCut final : public tulmdb::ForwardingFileOps {
 public:
  using LostOverwrite = tulmdb::FaultFileOps::LostOverwrite;

  PowerCut() : PowerCut(std::make_shared<tulmdb::FaultFileOps>()) {}

  // Cuts the power now: the bytes never synced are lost as `FaultFileOps::crash` says.
  void cut(bool drop_unsynced_creations, LostOverwrite lost) {
    std::unique_lock lock(mu_);
    if (cut_.load()) return;
    fault_->crash(drop_unsynced_creations, lost);
    cut_.store(true);
  }
  // Cuts the power just before the `nth` next sync (1: the very next) of a file or directory.
  void cut_at_sync(int nth, bool drop_unsynced_creations, LostOverwrite lost) {
    std::unique_lock lock(mu_);
    armed_drop_ = drop_unsynced_creations;
    armed_lost_ = lost;
    syncs_left_.store(nth);
  }
  bool is_cut() const { return cut_.load(); }

  tulmdb::Result<std::unique_ptr<tulmdb::WritableFile>> open_write(
      const std::string& path, tulmdb::WriteMode mode) override {
    std::shared_lock lock(mu_);
    if (cut_.load()) return dead(path);
    auto f = base()->open_write(path, mode);
    if (!f) return f;
    return std::unique_ptr<tulmdb::WritableFile>(std::make_unique<File>(std::move(*f), *this));
  }
  tulmdb::Status rename(const std::string& from, const std::string& to) override {
    std::shared_lock lock(mu_);
    if (cut_.load()) return dead(from);
    return base()->rename(from, to);
  }
  tulmdb::Status remove(const std::string& path) override {
    std::shared_lock lock(mu_);
    if (cut_.load()) return dead(path);
    return base()->remove(path);
  }
  tulmdb::Status sync_dir(const std::string& dir) override {
    if (sync_point()) return dead(dir);
    std::shared_lock lock(mu_);
    if (cut_.load()) return dead(dir);
    return base()->sync_dir(dir);
  }
  tulmdb::Status create_dirs(const std::string& dir) override {
    std::shared_lock lock(mu_);
    if (cut_.load()) return dead(dir);
    return base()->create_dirs(dir);
  }

 private:
  explicit PowerCut(std::shared_ptr<tulmdb::FaultFileOps> fault)
      : ForwardingFileOps(fault), fault_(std::move(fault)) {}

  class File final : public tulmdb::ForwardingWritableFile {
   public:
    File(std::unique_ptr<tulmdb::WritableFile> f, PowerCut& owner)
        : ForwardingWritableFile(std::move(f)), owner_(owner) {}
    tulmdb::Status append(std::string_view data) override {
      std::shared_lock lock(owner_.mu_);
      if (owner_.cut_.load()) return dead(path());
      return file().append(data);
    }
    tulmdb::Status write_at(uint64_t offset, std::string_view data) override {
      std::shared_lock lock(owner_.mu_);
      if (owner_.cut_.load()) return dead(path());
      return file().write_at(offset, data);
    }
    tulmdb::Status sync() override {
      return synced([&] { return file().sync(); });
    }
    tulmdb::Status sync_data() override {
      return synced([&] { return file().sync_data(); });
    }
    tulmdb::Status truncate(uint64_t size) override {
      std::shared_lock lock(owner_.mu_);
      if (owner_.cut_.load()) return dead(path());
      return file().truncate(size);
    }

   private:
    template <typename F>
    tulmdb::Status synced(F f) {
      if (owner_.sync_point()) return dead(path());
      std::shared_lock lock(owner_.mu_);
      if (owner_.cut_.load()) return dead(path());
      return f();
    }
    PowerCut& owner_;
  };

  // Whether this sync is the one the power goes before (the power is then cut).
  bool sync_point() {
    int left = syncs_left_.load();
    while (left > 0 && !syncs_left_.compare_exchange_weak(left, left - 1)) {
    }
    if (left != 1) return false;
    bool drop;
    LostOverwrite lost;
    {
      std::shared_lock lock(mu_);
      drop = armed_drop_;
      lost = armed_lost_;
    }
    cut(drop, lost);
    return true;
  }

  static tulmdb::TulmError dead_error(const std::string& path) {
    return tulmdb::TulmError::io(tulmdb::IoError::from_errno(EIO, path + " (power cut)"));
  }
  static std::unexpected<tulmdb::TulmError> dead(const std::string& path) {
    return std::unexpected(dead_error(path));
  }

  std::shared_ptr<tulmdb::FaultFileOps> fault_;
  mutable std::shared_mutex mu_;
  std::atomic<bool> cut_{false};
  std::atomic<int> syncs_left_{0};
  bool armed_drop_ = false;
  LostOverwrite armed_lost_ = LostOverwrite::Undo;
};

// Arms a cut at a random point: with even odds just before one of the next `max_syncs` syncs, or
// at a random moment within 0.3 s from a thread of its own. Dropping the returned thread (empty
// for a sync point) stops a timed cut that has not come yet; `g` draws with `chance` and `pick`.
template <typename Gen>
std::jthread arm_random_cut(const std::shared_ptr<PowerCut>& power, Gen& g, int max_syncs,
                            bool drop_unsynced_creations, PowerCut::LostOverwrite lost) {
  if (g.chance(50)) {
    power->cut_at_sync(1 + g.pick(max_syncs), drop_unsynced_creations, lost);
    return {};
  }
  const auto delay = std::chrono::microseconds(g.pick(300'000));
  return std::jthread([power, delay, drop_unsynced_creations, lost](std::stop_token stop) {
    const auto until = std::chrono::steady_clock::now() + delay;
    while (!stop.stop_requested() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    power->cut(drop_unsynced_creations, lost);
  });
}

}  // namespace kelvarin::exec::testing
