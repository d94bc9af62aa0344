// A directory of staged snapshot images for tests of the driver: ids "<shard>-<index>-<term>",
// spooled under ".tmp" and renamed, digested with BLAKE3. The node's own staging store replaces it
// outside tests.
#pragma once

#include <string>

#include "raft/driver_snapshot.h"

namespace kelvarin::raft::testutil {

class DirStaging final : public SnapshotStaging {
 public:
  explicit DirStaging(std::string dir);

  std::expected<StagedImage, std::string> stage(uint32_t shard, uint64_t index, uint64_t term,
                                                const ImageWriter& write) override;
  std::expected<ImageDigest, std::string> staged_digest(const std::string& id) override;
  std::string path_of(const std::string& id) const override;
  std::expected<ImageDigest, std::string> digest_file(const std::string& path) override;
  std::expected<uint64_t, std::string> gc(const std::string& keep_id,
                                          const std::vector<std::string>& in_use) override;
  std::expected<std::vector<std::string>, std::string> images_of(uint32_t shard) override;

  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
};

}  // namespace kelvarin::raft::testutil
