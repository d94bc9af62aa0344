#include "tulmdb/manifest/manifest.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <span>

#include "common/checksum.h"
#include "common/coding.h"
#include "common/varint.h"

namespace kelvarin::tulmdb {

namespace {

// The bytes 'F' 'M' 'K' 'F' read as a little-endian number.
constexpr uint32_t kMagic = 0x464B4D46;
constexpr uint32_t kVersion = 1;
constexpr size_t kHeaderLen = 24;
constexpr size_t kCrcLen = 4;
constexpr std::string_view kUnifiedTag = "TULMWAL1";

TulmError corrupt() { return TulmError::corruption("manifest: corrupt or invalid"); }

void put_bytes(std::string& out, std::string_view b) {
  common::put_varint64(out, b.size());
  out.append(b);
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(std::string_view s) {
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    auto c = static_cast<uint8_t>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    uint32_t cp;
    uint32_t min;
    if ((c & 0xE0) == 0xC0) {
      len = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, cp = c & 0x07, min = 0x10000;
    } else {
      return false;
    }
    if (n - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      auto cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// A cursor over the body of the file (between the header and the CRC). Every read fails, rather
// than running past the end, when the bytes are not there.
class Reader : public common::ByteReader {
 public:
  using ByteReader::ByteReader;

  // A count of items each at least `min_item_len` bytes long: larger than the bytes left could
  // hold is a defect, caught before anything is sized from it.
  std::optional<uint64_t> count(size_t min_item_len) {
    auto v = varint();
    if (!v || *v > remaining() / min_item_len) return std::nullopt;
    return v;
  }

  // A varint length and that many bytes.
  std::optional<std::string_view> take_bytes() { return length_prefixed(); }

  std::optional<std::string> take_text() {
    auto b = take_bytes();
    if (!b || !valid_utf8(*b)) return std::nullopt;
    return std::string(*b);
  }
};

// Sections A and B: the present values of one optional text field, per column family.
void encode_name_section(std::string& out, const Manifest& m,
                         std::optional<std::string> SstMeta::*field) {
  for (const auto& cf : m.cfs) {
    uint64_t k = 0;
    for (const auto& t : cf.ssts) k += (t.*field).has_value();
    common::put_varint64(out, k);
    for (size_t i = 0; i < cf.ssts.size(); ++i) {
      const auto& v = cf.ssts[i].*field;
      if (!v) continue;
      common::put_varint64(out, i);
      put_bytes(out, *v);
    }
  }
}

bool decode_name_section(Reader& r, Manifest& m, std::optional<std::string> SstMeta::*field) {
  for (auto& cf : m.cfs) {
    auto k = r.count(2);
    if (!k) return false;
    for (uint64_t j = 0; j < *k; ++j) {
      auto idx = r.varint();
      if (!idx || *idx >= cf.ssts.size()) return false;
      auto text = r.take_text();
      if (!text) return false;
      cf.ssts[*idx].*field = std::move(*text);
    }
  }
  return true;
}

// Section C: creation times.
void encode_u64_section(std::string& out, const Manifest& m) {
  for (const auto& cf : m.cfs) {
    uint64_t k = 0;
    for (const auto& t : cf.ssts) k += t.created_ns.has_value();
    common::put_varint64(out, k);
    for (size_t i = 0; i < cf.ssts.size(); ++i) {
      if (!cf.ssts[i].created_ns) continue;
      common::put_varint64(out, i);
      common::put_varint64(out, *cf.ssts[i].created_ns);
    }
  }
}

bool decode_u64_section(Reader& r, Manifest& m) {
  for (auto& cf : m.cfs) {
    auto k = r.count(2);
    if (!k) return false;
    for (uint64_t j = 0; j < *k; ++j) {
      auto idx = r.varint();
      if (!idx || *idx >= cf.ssts.size()) return false;
      auto v = r.varint();
      if (!v) return false;
      cf.ssts[*idx].created_ns = *v;
    }
  }
  return true;
}

bool decode_table(Reader& r, SstMeta& t) {
  std::array<uint64_t, 7> v{};
  for (auto& x : v) {
    auto d = r.varint();
    if (!d) return false;
    x = *d;
  }
  // The level sizes the family's list of levels at open: none deeper than a merge can write.
  if (v[1] > kMaxLevel) return false;
  if (v[0] >= kTableNumberLimit) return false;
  t.id = v[0];
  t.level = static_cast<uint32_t>(v[1]);
  t.entries = v[2];
  t.tombstones = v[3];
  t.max_seq = v[4];
  t.klog_bytes = v[5];
  t.vlog_bytes = v[6];
  auto smallest = r.take_bytes();
  if (!smallest) return false;
  auto largest = r.take_bytes();
  if (!largest) return false;
  t.smallest = std::string(*smallest);
  t.largest = std::string(*largest);
  return true;
}

// Whether a family of this name would have its files outside its own directory, "cf-{name}" in
// the database's: a NUL cuts every path of the family short, and a ".." after a '/' leads out of
// the database. No family is created with either.
bool leaves_its_directory(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  for (size_t slash = name.find('/'); slash != std::string_view::npos;) {
    const size_t next = name.find('/', slash + 1);
    const std::string_view part =
        name.substr(slash + 1, next == std::string_view::npos ? next : next - slash - 1);
    if (part == "..") return true;
    slash = next;
  }
  return false;
}

// Shortest possible encodings, used to bound counts read from the file.
constexpr size_t kMinCfLen = 3;     // empty name, empty config, zero tables
constexpr size_t kMinTableLen = 9;  // seven one-byte varints and two empty keys

}  // namespace

std::string_view wal_layout_name(WalLayout layout) {
  return layout == WalLayout::Unified ? "Unified" : "PerColumnFamily";
}

std::string Manifest::encode() const {
  std::string out;
  common::put_le32(out, kMagic);
  common::put_le32(out, kVersion);
  common::put_le64(out, next_file);
  common::put_le64(out, last_seq);
  common::put_varint64(out, cfs.size());
  bool any_partition = false, any_tier = false, any_created = false;
  for (const auto& cf : cfs) {
    put_bytes(out, cf.name);
    put_bytes(out, cf.config);
    common::put_varint64(out, cf.ssts.size());
    for (const auto& t : cf.ssts) {
      common::put_varint64(out, t.id);
      common::put_varint64(out, t.level);
      common::put_varint64(out, t.entries);
      common::put_varint64(out, t.tombstones);
      common::put_varint64(out, t.max_seq);
      common::put_varint64(out, t.klog_bytes);
      common::put_varint64(out, t.vlog_bytes);
      put_bytes(out, t.smallest);
      put_bytes(out, t.largest);
      any_partition |= t.partition.has_value();
      any_tier |= t.tier.has_value();
      any_created |= t.created_ns.has_value();
    }
  }
  // A section is written when it or any later one is needed; the reader tells them apart only by
  // their position.
  const bool d = wal_layout == WalLayout::Unified;
  const bool c = any_created || d;
  const bool b = any_tier || c;
  const bool a = any_partition || b;
  if (a) encode_name_section(out, *this, &SstMeta::partition);
  if (b) encode_name_section(out, *this, &SstMeta::tier);
  if (c) encode_u64_section(out, *this);
  if (d) {
    out.append(kUnifiedTag);
    out.push_back(1);
  }
  common::put_le32(out, common::crc32(out));
  return out;
}

Result<Manifest> Manifest::decode(std::string_view bytes) {
  if (bytes.size() < 8) return fail(corrupt());
  const size_t body_end = bytes.size() - kCrcLen;
  if (common::crc32(bytes.substr(0, body_end)) != common::get_le32(bytes.data() + body_end)) {
    return fail(corrupt());
  }
  if (common::get_le32(bytes.data()) != kMagic) return fail(corrupt());
  if (common::get_le32(bytes.data() + 4) != kVersion) return fail(corrupt());
  if (bytes.size() < kHeaderLen + 1 + kCrcLen) return fail(corrupt());

  Manifest m;
  m.next_file = common::get_le64(bytes.data() + 8);
  // The numbers of tables yet to be written: below the limit as those written are.
  if (m.next_file >= kTableNumberLimit) return fail(corrupt());
  m.last_seq = common::get_le64(bytes.data() + 16);
  Reader r(bytes.substr(kHeaderLen, body_end - kHeaderLen));

  auto n = r.count(kMinCfLen);
  if (!n) return fail(corrupt());
  m.cfs.resize(*n);
  for (auto& cf : m.cfs) {
    auto name = r.take_text();
    if (!name || leaves_its_directory(*name)) return fail(corrupt());
    cf.name = std::move(*name);
    auto config = r.take_bytes();
    if (!config) return fail(corrupt());
    cf.config = std::string(*config);
    auto t = r.count(kMinTableLen);
    if (!t) return fail(corrupt());
    cf.ssts.resize(*t);
    for (auto& table : cf.ssts) {
      if (!decode_table(r, table)) return fail(corrupt());
    }
  }
  // Families own their directories by name: one named twice would have two sets of tables over
  // one directory and one set of logs. Table numbers are the database's: the caches know a
  // table's blocks by its number alone, and a merge deletes the files of the number it took.
  {
    std::vector<std::string_view> names;
    std::vector<uint64_t> ids;
    names.reserve(m.cfs.size());
    for (const auto& cf : m.cfs) {
      names.push_back(cf.name);
      for (const auto& t : cf.ssts) ids.push_back(t.id);
    }
    std::sort(names.begin(), names.end());
    std::sort(ids.begin(), ids.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end() ||
        std::adjacent_find(ids.begin(), ids.end()) != ids.end()) {
      return fail(corrupt());
    }
  }

  if (!m.cfs.empty()) {
    if (r.remaining() > 0 && !decode_name_section(r, m, &SstMeta::partition)) {
      return fail(corrupt());
    }
    if (r.remaining() > 0 && !decode_name_section(r, m, &SstMeta::tier)) return fail(corrupt());
    if (r.remaining() > 0 && !decode_u64_section(r, m)) return fail(corrupt());
  }

  std::string_view rest = r.rest();
  if (rest.empty()) {
    m.wal_layout = WalLayout::PerColumnFamily;
  } else if (rest.size() == kUnifiedTag.size() + 1 && rest.starts_with(kUnifiedTag) &&
             rest.back() == 1) {
    m.wal_layout = WalLayout::Unified;
  } else {
    return fail(corrupt());
  }
  return m;
}

Result<Manifest> Manifest::load(const std::string& path, const std::shared_ptr<FileOps>& ops) {
  auto file = ops->open_read(path);
  if (!file) {
    if (file.error().is_io_not_found()) return Manifest::empty();
    return fail(std::move(file.error()));
  }
  std::string bytes((*file)->size(), '\0');
  if (!bytes.empty()) {
    auto r = (*file)->read_exact_at(0, bytes.data(), bytes.size());
    if (!r) return fail(std::move(r.error()));
  }
  return decode(bytes);
}

Status Manifest::save(const std::string& path, const std::shared_ptr<FileOps>& ops) const {
  const std::string bytes = encode();
  const std::string tmp = path + ".tmp";
  auto file = ops->open_write(tmp, WriteMode::Truncate);
  if (!file) return fail(std::move(file.error()));
  if (auto r = (*file)->append(bytes); !r) return r;
  if (auto r = (*file)->sync(); !r) return r;
  if (auto r = (*file)->close(); !r) return r;
  if (auto r = ops->rename(tmp, path); !r) return r;
  // Until the directory is synced the rename may not survive a power loss: the old MANIFEST
  // would come back after the logs this one made redundant were deleted. So a failed directory
  // sync fails the save, as a failed file sync does, and the caller keeps its logs.
  std::string dir = parent_dir(path);
  return ops->sync_dir(dir.empty() ? "." : dir);
}

uint64_t Manifest::max_seq() const {
  uint64_t m = last_seq;
  for (const auto& cf : cfs) {
    for (const auto& t : cf.ssts) m = std::max(m, t.max_seq);
  }
  return m;
}

std::string manifest_path(std::string_view db_dir) { return fmt::format("{}/MANIFEST", db_dir); }

Status save_manifest_or_poison(const Manifest& manifest, std::string_view db_dir, Poison& poison,
                               const std::shared_ptr<FileOps>& ops) {
  auto r = manifest.save(manifest_path(db_dir), ops);
  if (!r) poison.set(fmt::format("manifest persist failed: {}", r.error().display()));
  return r;
}

}  // namespace kelvarin::tulmdb
