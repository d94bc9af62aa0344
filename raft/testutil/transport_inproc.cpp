/*
 * Carries raft messages and snapshot images between nodes that live in one process. `attach` and
 * `detach` decide which nodes can be reached, while `cut`, `isolate` and `heal` edit a set of
 * severed links. `deliver` consults both tables, `fetch_into` just the attached nodes, so a cut
 * link stops messages but not image copies. Both look up their target under `mu_` and do the slow
 * work after releasing it.
 */
#include "raft/testutil/transport_inproc.h"

#include <filesystem>

#include "raft/core/codec.h"

namespace kelvarin::raft::testutil {

namespace {
// Drops the five characters of "node-", so "node-12" gives 12. An address without a number after
// them makes `stoull` throw.
uint64_t node_of(const std::string& addr) { return std::stoull(addr.substr(5)); }
}  // namespace

InProcNetwork::InProcNetwork(const std::vector<uint64_t>& ids)
    : dir_(std::make_shared<PeerDirectory>()), ids_(ids) {
  for (uint64_t id : ids) dir_->set(id, addr_of(id));
}

void InProcNetwork::attach(uint64_t node, std::shared_ptr<InboxRegistry> inboxes,
                           std::shared_ptr<DirStaging> staging) {
  std::lock_guard lk(mu_);
  nodes_[node] = Attached{std::move(inboxes), std::move(staging)};
}

void InProcNetwork::detach(uint64_t node) {
  std::lock_guard lk(mu_);
  nodes_.erase(node);
}

void InProcNetwork::cut(uint64_t a, uint64_t b) {
  std::lock_guard lk(mu_);
  // Both orders are stored because `linked` looks up the one ordered pair (from, to).
  cuts_.insert({a, b});
  cuts_.insert({b, a});
}

void InProcNetwork::isolate(uint64_t node) {
  // `cut` takes `mu_` for each pair, so the lock must not be held here: `std::mutex` is not
  // recursive.
  for (uint64_t other : ids_) {
    if (other != node) cut(node, other);
  }
}

void InProcNetwork::heal() {
  std::lock_guard lk(mu_);
  cuts_.clear();
}

// Reads `cuts_` without locking; the caller holds `mu_`.
bool InProcNetwork::linked(uint64_t a, uint64_t b) const { return !cuts_.contains({a, b}); }

void InProcNetwork::deliver(const std::string& addr, uint32_t group, core::Message m,
                            const Inbox& sender_inbox) {
  const uint64_t to = node_of(addr);
  std::shared_ptr<InboxRegistry> dest;
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(to);
    if (it != nodes_.end() && linked(m.from, to)) dest = it->second.inboxes;
  }
  // The receiving server accepts messages of at most max_raft_message_bytes, as the network
  // transport's does: a longer one fails its delivery.
  if (!dest || core::encode_message(m).size() > max_raft_message_bytes()) {
    sender_inbox.report_unreachable(to);
    return;
  }
  // Runs after the size check, so a message that grows here is not measured again.
  if (tamper) tamper(m);
  if (observe) observe(m);
  dest->deliver(group, std::move(m));
}

std::expected<void, std::string> InProcNetwork::fetch_into(const std::string& addr, uint64_t node,
                                                           const StagedImage& d,
                                                           const std::string& target) {
  // Counted before any check, so injected failures and unreachable nodes count too.
  ++fetches;
  if (fail_fetches)
    return std::unexpected("snapshot stream from node " + std::to_string(node) +
                           ": injected failure");
  std::shared_ptr<DirStaging> src;
  {
    std::lock_guard lk(mu_);
    auto it = nodes_.find(node_of(addr));
    if (it != nodes_.end()) src = it->second.staging;
  }
  if (!src)
    return std::unexpected("FetchSnapshot on node " + std::to_string(node) + ": unreachable");
  std::error_code ec;
  std::filesystem::copy_file(src->path_of(d.id), target,
                             std::filesystem::copy_options::overwrite_existing, ec);
  if (ec)
    return std::unexpected("FetchSnapshot on node " + std::to_string(node) + ": " + ec.message());
  return {};
}

}  // namespace kelvarin::raft::testutil
