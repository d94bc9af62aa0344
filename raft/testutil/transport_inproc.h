// An in-process network for raft host tests: nodes attach their inbox registry and staging area
// under the address "node-{id}"; protocol messages are delivered straight into the destination
// group's mailbox (a message longer than max_raft_message_bytes encoded is refused, as the
// network's server refuses it), and snapshot images are copied from the serving node's staging
// area. Tests cut links, detach killed nodes and make fetches fail.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "raft/testutil/driver_dir_staging.h"
#include "raft/transport.h"

namespace kelvarin::raft::testutil {

class InProcNetwork final : public PeerDelivery, public ImageSource {
 public:
  static std::string addr_of(uint64_t node) { return "node-" + std::to_string(node); }

  // Every node of `ids` gets an address in the shared peer directory.
  explicit InProcNetwork(const std::vector<uint64_t>& ids);

  std::shared_ptr<PeerDirectory> directory() const { return dir_; }
  void attach(uint64_t node, std::shared_ptr<InboxRegistry> inboxes,
              std::shared_ptr<DirStaging> staging);
  void detach(uint64_t node);

  // Messages between a and b are dropped, both ways.
  void cut(uint64_t a, uint64_t b);
  void isolate(uint64_t node);
  void heal();

  void deliver(const std::string& addr, uint32_t group, core::Message m,
               const Inbox& sender_inbox) override;
  std::expected<void, std::string> fetch_into(const std::string& addr, uint64_t node,
                                              const StagedImage& d,
                                              const std::string& target) override;

  // Sees every message that is delivered (on the sending driver's thread).
  std::function<void(const core::Message&)> observe;
  // May change a message on its way (a peer that sends what it should not), before `observe`.
  std::function<void(core::Message&)> tamper;
  std::atomic<bool> fail_fetches{false};
  std::atomic<uint64_t> fetches{0};

 private:
  struct Attached {
    std::shared_ptr<InboxRegistry> inboxes;
    std::shared_ptr<DirStaging> staging;
  };
  bool linked(uint64_t a, uint64_t b) const;

  std::shared_ptr<PeerDirectory> dir_;
  mutable std::mutex mu_;
  std::map<uint64_t, Attached> nodes_;
  std::set<std::pair<uint64_t, uint64_t>> cuts_;
  std::vector<uint64_t> ids_;
};

}  // namespace kelvarin::raft::testutil
