// The node-local side of the raft transport: where received protocol messages find their group
// (the inbox registry), where peers live (the peer directory), the message sink and snapshot
// fetcher of a group, and the size limit of one transport message.
//
// The network itself stays behind two interfaces, PeerDelivery and ImageSource: a node without
// one (a single node) drops what it cannot deliver and fails what it cannot fetch, and a network
// transport plugs in later without touching the driver.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "raft/driver.h"
#include "raft/handle.h"

namespace kelvarin::raft {

// Group id -> the group driver's mailbox, for the messages this node receives.
class InboxRegistry {
 public:
  // Registers a group's mailbox; false (and nothing changes) when the id is already registered:
  // a second group under a running group's id would take its messages.
  bool insert(uint32_t group, Inbox inbox);
  void remove(uint32_t group);
  std::optional<Inbox> get(uint32_t group) const;
  // Hands a received message to its group; false when no such group is registered.
  bool deliver(uint32_t group, core::Message m) const;

 private:
  mutable std::mutex mu_;
  std::map<uint32_t, Inbox> inboxes_;
};

// Node id -> address of the node's transport.
class PeerDirectory {
 public:
  PeerDirectory() = default;
  explicit PeerDirectory(std::map<uint64_t, std::string> peers) : peers_(std::move(peers)) {}

  std::optional<std::string> addr(uint64_t node) const;
  void set(uint64_t node, std::string addr);
  void erase(uint64_t node);

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::string> peers_;
};

// Carries one protocol message to a peer. Must not block: a delivery that fails reports the peer
// unreachable through `sender_inbox`.
class PeerDelivery {
 public:
  virtual ~PeerDelivery() = default;
  virtual void deliver(const std::string& addr, uint32_t group, core::Message m,
                       const Inbox& sender_inbox) = 0;
};

// Copies an image that a peer serves into `target` on this node; blocks until done or failed.
class ImageSource {
 public:
  virtual ~ImageSource() = default;
  virtual std::expected<void, std::string> fetch_into(const std::string& addr, uint64_t node,
                                                      const StagedImage& d,
                                                      const std::string& target) = 0;
};

// The message sink of a group: drops messages to this node itself and to nodes without an
// address; hands the others to the delivery (or drops them when the node has none).
class PeerMessageSink final : public MessageSink {
 public:
  PeerMessageSink(uint64_t node_id, uint32_t group, std::shared_ptr<PeerDirectory> peers,
                  std::shared_ptr<PeerDelivery> delivery, Inbox own_inbox);
  void send(core::Message m) override;

 private:
  uint64_t node_id_;
  uint32_t group_;
  std::shared_ptr<PeerDirectory> peers_;
  std::shared_ptr<PeerDelivery> delivery_;
  Inbox own_inbox_;
};

// The snapshot fetcher of a group: finds the serving node's address ("no address for
// snapshot-serving node {}" when it has none) and fetches the image into the staging area under
// its id; it does not check length or digest (the driver does).
class PeerSnapshotFetcher final : public SnapshotFetcher {
 public:
  PeerSnapshotFetcher(std::shared_ptr<PeerDirectory> peers,
                      std::shared_ptr<SnapshotStaging> staging,
                      std::shared_ptr<ImageSource> source);
  std::expected<std::string, std::string> fetch(const StagedImage& d,
                                                uint64_t serving_node) override;

 private:
  std::shared_ptr<PeerDirectory> peers_;
  std::shared_ptr<SnapshotStaging> staging_;
  std::shared_ptr<ImageSource> source_;
};

// The largest raft transport message: KELVARIN_RAFT_MAX_MSG_MB MiB (optional leading "+"); unset,
// invalid or 0 gives 16 MiB, 2^44 or more gives no limit (the largest u64).
uint64_t max_raft_message_bytes();

// What one transport message holds besides the command of a single-entry append: the message's
// own fields, the entry's index, term and context, and the envelope of the delivery call.
inline constexpr uint64_t kRaftMessageEnvelopeBytes = 4096;
// The longest command whose append fits in one transport message (max_raft_message_bytes less the
// envelope). A longer entry could be committed by no group with peers: every append carrying it
// would be refused by the transport, and the group would retry it forever.
uint64_t max_replicated_command_bytes();

}  // namespace kelvarin::raft
