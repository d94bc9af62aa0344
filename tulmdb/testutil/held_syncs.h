// File operations whose first data sync after `hold` waits until `release` (later ones pass);
// `wait_reached` returns once it is waiting. Laid under the fault-injecting file, they hold a
// sync in its middle, with the writes (and syncs) made meanwhile landing beside it; over it, they
// hold a log's sync before it reaches the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "tulmdb/storage.h"

namespace kelvarin::tulmdb::testutil {

class HeldSyncs final : public ForwardingFileOps {
 public:
  using ForwardingFileOps::ForwardingFileOps;
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
    reached_ = false;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  bool wait_reached(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return reached_; });
  }

  Result<std::unique_ptr<WritableFile>> open_write(const std::string& p, WriteMode m) override {
    auto f = ForwardingFileOps::open_write(p, m);
    if (!f) return f;
    return std::unique_ptr<WritableFile>(std::make_unique<File>(std::move(*f), *this));
  }

 private:
  class File final : public ForwardingWritableFile {
   public:
    File(std::unique_ptr<WritableFile> f, HeldSyncs& ops)
        : ForwardingWritableFile(std::move(f)), ops_(ops) {}
    Status sync_data() override {
      {
        std::unique_lock lock(ops_.mu_);
        if (ops_.held_ && !ops_.reached_) {
          ops_.reached_ = true;
          ops_.cv_.notify_all();
          ops_.cv_.wait(lock, [&] { return !ops_.held_; });
        }
      }
      return ForwardingWritableFile::sync_data();
    }

   private:
    HeldSyncs& ops_;
  };

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool reached_ = false;
};

}  // namespace kelvarin::tulmdb::testutil
