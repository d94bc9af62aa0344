// The MANIFEST: the one file of a database directory that says which column families exist, how
// each was configured when it was created, which tables make up their levels, the next table file
// number, the last published sequence number and the database's WAL layout.
//
// It is rewritten whole after every change (temporary file, fsync, rename, directory fsync) and
// read once at open; the newest complete file is the database's table set. Every structural defect
// of the bytes is the one Corruption error "manifest: corrupt or invalid": nothing is salvaged.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tulmdb/error.h"
#include "tulmdb/sst/sst_meta.h"
#include "tulmdb/storage.h"

namespace kelvarin::tulmdb {

// How a database logs its commits: one log per column family, or one log (and one memtable) for
// all of them. The number is its value on disk.
enum class WalLayout : uint8_t { PerColumnFamily = 0, Unified = 1 };

// "PerColumnFamily" or "Unified": the form the layout-mismatch message prints.
std::string_view wal_layout_name(WalLayout layout);

struct CfManifest {
  std::string name;    // UTF-8
  std::string config;  // the persisted column-family configuration, opaque here
  // Tables level by level from level 0 upward, each level in the column family's own order.
  std::vector<SstMeta> ssts;

  friend bool operator==(const CfManifest&, const CfManifest&) = default;
};

struct Manifest {
  std::vector<CfManifest> cfs;  // their order carries no meaning
  uint64_t next_file = 1;
  uint64_t last_seq = 0;
  WalLayout wal_layout = WalLayout::PerColumnFamily;

  // The manifest of a directory that has none yet.
  static Manifest empty() { return Manifest{}; }

  // The file bytes, CRC included.
  std::string encode() const;
  // Corruption "manifest: corrupt or invalid" for any structural defect.
  static Result<Manifest> decode(std::string_view bytes);

  // Reads and decodes the file at `path`; the empty manifest when it does not exist, Io for any
  // other read failure.
  static Result<Manifest> load(const std::string& path,
                               const std::shared_ptr<FileOps>& ops = posix_file_ops());

  // Replaces the file at `path` atomically through `path` + ".tmp", then syncs its directory.
  // On failure (Io) the previous file is untouched, except when the directory sync fails: the new
  // file is then in place but not known to be durable, and the save has failed all the same. A
  // leftover temporary file is truncated by the next save.
  Status save(const std::string& path,
              const std::shared_ptr<FileOps>& ops = posix_file_ops()) const;

  // The largest sequence number this manifest vouches for: `last_seq` or the newest version of
  // any table, whichever is larger. A reopened database hands out numbers above it (and above
  // everything its logs replay), so no sequence number is ever given twice.
  uint64_t max_seq() const;

  friend bool operator==(const Manifest&, const Manifest&) = default;
};

// The path of the MANIFEST file of a database directory.
std::string manifest_path(std::string_view db_dir);

// Saves `manifest` as the MANIFEST of `db_dir`. A failure poisons the database with
// "manifest persist failed: {}" (the files on disk may no longer match the recorded set) and is
// returned.
Status save_manifest_or_poison(const Manifest& manifest, std::string_view db_dir, Poison& poison,
                               const std::shared_ptr<FileOps>& ops = posix_file_ops());

}  // namespace kelvarin::tulmdb
