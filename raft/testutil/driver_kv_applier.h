// A small key-value state machine for tests of the raft host. An entry's data is "key=value";
// the reply is "ok {index}". Its state can live in a KvDurable that outlives the applier (a state
// machine with its own durable storage, which reports its applied index to the host at start), or
// in the applier alone (rebuilt from the log and snapshots at every start).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "raft/apply_thread.h"

namespace kelvarin::raft::testutil {

struct KvState {
  std::map<std::string, std::string> kv;
  uint64_t applied = 0;
  // Every index applied, in order (restores reset it to the image's).
  std::vector<uint64_t> order;
};

// State shared between a test and the appliers of one node across restarts.
struct KvDurable {
  std::mutex mu;
  std::condition_variable cv;
  KvState state;
  // Whether the state survives a restart (reported as the durable applied index).
  bool keeps_state = false;
  // Indexes applied while the state already held them (must stay empty).
  std::vector<uint64_t> reapplied;
  // While closed, apply() waits (a slow state machine).
  bool gate_open = true;
  // apply() of this index fails, which stops the apply thread.
  uint64_t fail_at = 0;
  uint64_t restores = 0;
  // While set, snapshot() fails (a state machine that cannot write its image now).
  bool fail_snapshots = false;
  RaftGroupKind kind = RaftGroupKind::Data;
  // Every entry's data as applied, in order (beside state.order).
  std::vector<std::string> data;
  std::function<void(uint64_t index, const std::string& data)> on_apply;
  // Called after a restore has replaced the state (a test cuts the power there).
  std::function<void()> on_restore;
  // Whether the applier prepares entries ahead of their commit; the index of the preparation
  // that stands (kept, like a real one, until apply(), a drop, a restore or the next prepare),
  // and every index prepared.
  bool prepares = false;
  uint64_t standing = 0;
  std::vector<uint64_t> prepared;

  void open_gate();
  void close_gate();
  KvState snapshot_state();
};

class KvApplier final : public RaftApplier {
 public:
  explicit KvApplier(std::shared_ptr<KvDurable> d);

  std::expected<std::string, std::string> apply(const core::Entry& e) override;
  std::expected<std::string, std::string> snapshot() override;
  std::expected<void, std::string> restore(std::string_view image) override;
  void prepare(const core::Entry& e) override;
  void drop_prepared() override;
  bool prepares_ahead() const override;
  RaftGroupKind kind() const override { return d_->kind; }
  uint64_t durable_applied_index() const override;

 private:
  std::shared_ptr<KvDurable> d_;
};

}  // namespace kelvarin::raft::testutil
