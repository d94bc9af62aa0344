// The descriptor's protobuf coding, kept in its own file: only here do the generated messages
// meet the driver.
#include <algorithm>

#include "kelvarin/v1/raft.pb.h"
#include "proto/canonical.h"
#include "raft/driver_snapshot.h"

namespace kelvarin::raft {

// Field by field copy into the message; decode_snapshot_descriptor mirrors it, so a field added to
// StagedImage must go into both or it is lost on the way.
std::string encode_snapshot_descriptor(const StagedImage& d) {
  kelvarin::v1::RaftSnapshotDescriptor m;
  m.set_snapshot_id(d.id);
  m.set_shard_id(d.shard);
  m.set_index(d.index);
  m.set_term(d.term);
  m.set_byte_len(d.byte_len);
  // Built with an explicit length, so a zero byte inside the digest does not cut it short.
  m.set_digest(std::string(reinterpret_cast<const char*>(d.digest.data()), d.digest.size()));
  m.set_serving_node(d.serving_node);
  return proto::encode_canonical(m);
}

std::expected<StagedImage, DescriptorDecodeError> decode_snapshot_descriptor(std::string_view b) {
  kelvarin::v1::RaftSnapshotDescriptor m;
  auto r = proto::decode_canonical(b, &m);
  if (!r)
    return std::unexpected(
        DescriptorDecodeError{DescriptorError::Undecodable, r.error().display()});
  // Must precede the copy below, which writes as many bytes as the message holds into a fixed-size
  // array. Empty input decodes as a message without fields and is refused here, with digest size
  // 0.
  if (m.digest().size() != common::kBlake3OutLen) {
    return std::unexpected(DescriptorDecodeError{DescriptorError::MalformedDigest, {}});
  }
  StagedImage d;
  // Taken as sent: install_snapshot itself compares id, shard, index and term with the snapshot
  // before using the id.
  d.id = m.snapshot_id();
  d.shard = m.shard_id();
  d.index = m.index();
  d.term = m.term();
  d.byte_len = m.byte_len();
  std::copy(m.digest().begin(), m.digest().end(), reinterpret_cast<char*>(d.digest.data()));
  d.serving_node = m.serving_node();
  return d;
}

}  // namespace kelvarin::raft
