// What the group driver needs to make and install snapshots: the descriptor a raft snapshot
// carries instead of the shard image (the image is staged as a file and fetched out of band), its
// wire coding, and the staging area where images are spooled, found and digested.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/blake3.h"

namespace kelvarin::raft {

// One staged image: "<shard>-<index>-<term>", its raft position, exact length and BLAKE3 digest,
// and the node that staged it and serves it.
struct StagedImage {
  std::string id;
  uint32_t shard = 0;
  uint64_t index = 0;
  uint64_t term = 0;
  uint64_t byte_len = 0;
  common::Blake3Digest digest{};
  uint64_t serving_node = 0;

  bool operator==(const StagedImage&) const = default;
};

struct ImageDigest {
  uint64_t byte_len = 0;
  common::Blake3Digest digest{};

  bool operator==(const ImageDigest&) const = default;
};

// The RaftSnapshotDescriptor encoding: the data of a raft snapshot.
std::string encode_snapshot_descriptor(const StagedImage& d);

enum class DescriptorError : uint8_t { Undecodable, MalformedDigest };
struct DescriptorDecodeError {
  DescriptorError kind = DescriptorError::Undecodable;
  std::string text;  // the decoder's text for Undecodable
};
// Refuses bytes that are not a RaftSnapshotDescriptor, and a digest that is not 32 bytes.
std::expected<StagedImage, DescriptorDecodeError> decode_snapshot_descriptor(std::string_view b);

// Writes a state machine's image to the given path and returns its size, or an error text.
using ImageWriter = std::function<std::expected<uint64_t, std::string>(const std::string& path)>;

// The staging area of snapshot images, shared by the groups of a node.
class SnapshotStaging {
 public:
  virtual ~SnapshotStaging() = default;

  // Spools a new image through `write` (to a temporary name), digests it and moves it to its id.
  // The result's serving node is left 0 for the caller to fill in.
  virtual std::expected<StagedImage, std::string> stage(uint32_t shard, uint64_t index,
                                                        uint64_t term,
                                                        const ImageWriter& write) = 0;
  // Length and digest of a staged image; an error when it is not staged or unreadable.
  virtual std::expected<ImageDigest, std::string> staged_digest(const std::string& id) = 0;
  // The file of an image id (staged or to be fetched).
  virtual std::string path_of(const std::string& id) const = 0;
  virtual std::expected<ImageDigest, std::string> digest_file(const std::string& path) = 0;
  // Removes images made obsolete by `keep_id`, except those in `in_use` (older images a follower
  // was sent and has yet to fetch); returns how many files went.
  virtual std::expected<uint64_t, std::string> gc(const std::string& keep_id,
                                                  const std::vector<std::string>& in_use) = 0;
  // The ids of every image of `shard` staged here.
  virtual std::expected<std::vector<std::string>, std::string> images_of(uint32_t shard) = 0;
};

}  // namespace kelvarin::raft
