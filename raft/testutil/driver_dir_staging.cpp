/*
 * Keeps snapshot images as plain files in one directory, each named by the id that stage() builds.
 * A new image is written and digested under a temporary name and takes its id as its name last.
 * The object holds no list of images, so lookups, listing and collection go by what the directory
 * contains, and a second object on the same directory finds the same files.
 */
#include "raft/testutil/driver_dir_staging.h"

#include <fmt/core.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <vector>

#include "common/blake3.h"
#include "raft/snapshot_store.h"

namespace kelvarin::raft::testutil {

namespace fs = std::filesystem;

DirStaging::DirStaging(std::string dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }

std::string DirStaging::path_of(const std::string& id) const { return dir_ + "/" + id; }

std::expected<ImageDigest, std::string> DirStaging::digest_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(fmt::format("cannot open {}", path));
  common::Blake3Hasher h;
  ImageDigest d;
  std::vector<char> buf(1 << 16);
  // A short last read sets the stream's fail state but still reports its bytes through gcount(),
  // so they are hashed before the loop test ends the loop. A file of 65546 bytes is hashed as
  // 65536 and then 10.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    auto n = static_cast<size_t>(in.gcount());
    h.update(std::string_view(buf.data(), n));
    d.byte_len += n;
  }
  // Reaching the end also sets failbit, so only badbit tells a read error from a normal finish.
  if (in.bad()) return std::unexpected(fmt::format("read {} failed", path));
  d.digest = h.finalize();
  return d;
}

std::expected<ImageDigest, std::string> DirStaging::staged_digest(const std::string& id) {
  std::error_code ec;
  if (!fs::exists(path_of(id), ec))
    return std::unexpected(fmt::format("snapshot \"{}\" is not staged", id));
  return digest_file(path_of(id));
}

std::expected<StagedImage, std::string> DirStaging::stage(uint32_t shard, uint64_t index,
                                                          uint64_t term, const ImageWriter& write) {
  StagedImage img;
  img.id = fmt::format("{}-{}-{}", shard, index, term);
  img.shard = shard;
  img.index = index;
  img.term = term;
  const std::string tmp = path_of(img.id) + ".tmp";
  if (auto w = write(tmp); !w) return std::unexpected(w.error());
  auto d = digest_file(tmp);
  if (!d) return std::unexpected(d.error());
  std::error_code ec;
  // Renaming after the write and the digest means a failed writer never leaves a partial image
  // under the id.
  fs::rename(tmp, path_of(img.id), ec);
  if (ec) return std::unexpected(ec.message());
  img.byte_len = d->byte_len;
  img.digest = d->digest;
  return img;
}

std::expected<uint64_t, std::string> DirStaging::gc(const std::string& keep_id,
                                                    const std::vector<std::string>& in_use) {
  // Keeps only the newest image (the one just staged) and those in use; enough for tests.
  uint64_t removed = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    const std::string name = e.path().filename().string();
    // Names are compared whole, so a leftover "1-5-2.tmp" does not match the id "1-5-2" and is
    // removed.
    if (name == keep_id || std::find(in_use.begin(), in_use.end(), name) != in_use.end()) continue;
    if (fs::remove(e.path(), ec)) ++removed;
  }
  if (ec) return std::unexpected(ec.message());
  return removed;
}

std::expected<std::vector<std::string>, std::string> DirStaging::images_of(uint32_t shard) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir_, ec)) {
    std::string name = e.path().filename().string();
    if (auto img = parse_image_name(name); img && img->shard == shard) out.push_back(name);
  }
  if (ec) return std::unexpected(ec.message());
  return out;
}

}  // namespace kelvarin::raft::testutil
