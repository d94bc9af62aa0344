/*
 * Connects a group's driver to its peers. Outgoing messages go from `PeerMessageSink` through the
 * directory to the delivery, received ones go from the network through `InboxRegistry` to the
 * group's mailbox, and `PeerSnapshotFetcher` pulls images into staging. The registry and the
 * directory each guard their map with their own mutex and hand out copies, so no lock is held
 * while a mailbox or the network is used.
 */
#include "raft/transport.h"

#include <fmt/core.h>

#include <limits>

#include "common/env.h"

namespace kelvarin::raft {

bool InboxRegistry::insert(uint32_t group, Inbox inbox) {
  std::lock_guard lk(mu_);
  // `emplace` leaves an existing entry alone and reports false, which is what keeps the first
  // group's mailbox in place.
  return inboxes_.emplace(group, std::move(inbox)).second;
}

void InboxRegistry::remove(uint32_t group) {
  std::lock_guard lk(mu_);
  inboxes_.erase(group);
}

std::optional<Inbox> InboxRegistry::get(uint32_t group) const {
  std::lock_guard lk(mu_);
  auto it = inboxes_.find(group);
  if (it == inboxes_.end()) return std::nullopt;
  return it->second;
}

bool InboxRegistry::deliver(uint32_t group, core::Message m) const {
  // `get` returns a copy, so `step` runs outside `mu_` and a concurrent `remove` cannot invalidate
  // the inbox in use.
  auto inbox = get(group);
  if (!inbox) return false;
  inbox->step(std::move(m));
  return true;
}

std::optional<std::string> PeerDirectory::addr(uint64_t node) const {
  std::lock_guard lk(mu_);
  auto it = peers_.find(node);
  if (it == peers_.end()) return std::nullopt;
  return it->second;
}

void PeerDirectory::set(uint64_t node, std::string addr) {
  std::lock_guard lk(mu_);
  peers_.insert_or_assign(node, std::move(addr));
}

void PeerDirectory::erase(uint64_t node) {
  std::lock_guard lk(mu_);
  peers_.erase(node);
}

PeerMessageSink::PeerMessageSink(uint64_t node_id, uint32_t group,
                                 std::shared_ptr<PeerDirectory> peers,
                                 std::shared_ptr<PeerDelivery> delivery, Inbox own_inbox)
    : node_id_(node_id),
      group_(group),
      peers_(std::move(peers)),
      delivery_(std::move(delivery)),
      own_inbox_(std::move(own_inbox)) {}

void PeerMessageSink::send(core::Message m) {
  if (m.to == node_id_ || !peers_ || !delivery_) return;
  auto addr = peers_->addr(m.to);
  if (!addr) return;
  delivery_->deliver(*addr, group_, std::move(m), own_inbox_);
}

PeerSnapshotFetcher::PeerSnapshotFetcher(std::shared_ptr<PeerDirectory> peers,
                                         std::shared_ptr<SnapshotStaging> staging,
                                         std::shared_ptr<ImageSource> source)
    : peers_(std::move(peers)), staging_(std::move(staging)), source_(std::move(source)) {}

std::expected<std::string, std::string> PeerSnapshotFetcher::fetch(const StagedImage& d,
                                                                   uint64_t serving_node) {
  // A null directory counts as an unknown node, so the address error comes before the one about a
  // missing transport.
  auto addr = peers_ ? peers_->addr(serving_node) : std::nullopt;
  if (!addr)
    return std::unexpected(fmt::format("no address for snapshot-serving node {}", serving_node));
  if (!source_ || !staging_) {
    return std::unexpected(fmt::format(
        "no snapshot transport configured: cannot fetch {} from node {}", d.id, serving_node));
  }
  std::string target = staging_->path_of(d.id);
  if (auto r = source_->fetch_into(*addr, serving_node, d, target); !r) {
    return std::unexpected(r.error());
  }
  return target;
}

uint64_t max_raft_message_bytes() {
  constexpr uint64_t kMiB = uint64_t{1} << 20;
  auto v = common::env::text("KELVARIN_RAFT_MAX_MSG_MB");
  if (!v) return 16 * kMiB;
  auto n = common::env::parse_u64(*v);
  if (!n || *n == 0) return 16 * kMiB;
  // 2^44 MiB is 2^64 bytes, one more than a u64 holds, so the product would wrap to 0. The largest
  // value multiplied is 2^44 - 1, giving 2^64 - 2^20.
  if (*n >= (uint64_t{1} << 44)) return std::numeric_limits<uint64_t>::max();
  return *n * kMiB;
}

uint64_t max_replicated_command_bytes() {
  const uint64_t limit = max_raft_message_bytes();
  // Guards the unsigned subtraction against wrapping. The default 16 MiB leaves 16777216 - 4096 =
  // 16773120 bytes for the command.
  return limit > kRaftMessageEnvelopeBytes ? limit - kRaftMessageEnvelopeBytes : 0;
}

}  // namespace kelvarin::raft
