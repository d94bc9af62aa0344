#include "index/hnsw/persist_rows.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

#include "common/coding.h"

namespace kelvarin::index::hnsw {
std::string PersistError::display() const {
  switch (kind_) {
    case Kind::Storage:
      return fmt::format("storage error: {}", detail_);
    case Kind::Malformed:
      return fmt::format("malformed {}", detail_);
    case Kind::Decode:
      return fmt::format("v_log decode: {}", detail_);
    case Kind::Hnsw:
      return fmt::format("hnsw: {}", detail_);
    case Kind::Scan:
      return fmt::format("scan error: {}", detail_);
  }
  return detail_;
}

IndexHeader header_of(const Hnsw& index, uint64_t watermark) {
  IndexHeader h;
  h.watermark = watermark;
  const HnswParams& p = index.graph ? index.graph->params() : index.params;
  h.m = p.m;
  h.m_max0 = p.m_max0;
  h.ef_construction = p.ef_construction;
  if (index.graph) {
    h.dim = index.graph->dim();
    h.top_level = index.graph->max_level();
    h.node_count = static_cast<uint32_t>(index.ids.entries.size());
    h.has_entry = index.graph->entry().has_value();
    h.entry = index.graph->entry().value_or(0);
  }
  return h;
}

std::string encode_header(const IndexHeader& h) {
  std::string out;
  out.reserve(kHeaderSize);
  out.push_back(static_cast<char>(kFormatVersion));
  common::put_le64(out, h.watermark);
  for (uint32_t v : {h.dim, h.m, h.m_max0, h.ef_construction, h.top_level, h.node_count}) {
    common::put_le32(out, v);
  }
  out.push_back(h.has_entry ? 1 : 0);
  common::put_le32(out, h.entry);
  return out;
}

PersistResult<IndexHeader> decode_header(std::string_view b) {
  if (b.size() != kHeaderSize || static_cast<uint8_t>(b[0]) != kFormatVersion) {
    return std::unexpected(PersistError::malformed("v_hnsw header"));
  }
  IndexHeader h;
  h.watermark = common::get_le64(b.data() + 1);
  h.dim = common::get_le32(b.data() + 9);
  h.m = common::get_le32(b.data() + 13);
  h.m_max0 = common::get_le32(b.data() + 17);
  h.ef_construction = common::get_le32(b.data() + 21);
  h.top_level = common::get_le32(b.data() + 25);
  h.node_count = common::get_le32(b.data() + 29);
  h.has_entry = b[33] != 0;
  h.entry = common::get_le32(b.data() + 34);
  return h;
}

std::string encode_node_row(const NodeRow& row) {
  std::string out(reinterpret_cast<const char*>(row.uuid.bytes().data()), Uuid16::kSize);
  out.push_back(row.tombstoned ? 1 : 0);
  common::put_le32(out, row.level);
  return out;
}

PersistResult<NodeRow> decode_node_row(std::string_view b) {
  if (b.size() != kNodeRowSize) return std::unexpected(PersistError::malformed("v_hnsw idmap row"));
  Uuid16::Bytes u;
  std::memcpy(u.data(), b.data(), Uuid16::kSize);
  return NodeRow{Uuid16(u), b[16] != 0, common::get_le32(b.data() + 17)};
}

std::string id_row_bytes(uint32_t id) {
  std::string out;
  common::put_be32(out, id);
  return out;
}

std::string links_row_bytes(uint32_t id, uint32_t layer) {
  std::string out;
  common::put_be32(out, id);
  common::put_be32(out, layer);
  return out;
}

std::string encode_f32s(std::span<const float> values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (float f : values) common::put_le32(out, std::bit_cast<uint32_t>(f));
  return out;
}

PersistResult<std::vector<float>> decode_f32s(std::string_view b, std::string_view what) {
  if (b.size() % 4 != 0) return std::unexpected(PersistError::malformed(what));
  std::vector<float> out(b.size() / 4);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = std::bit_cast<float>(common::get_le32(b.data() + 4 * i));
  return out;
}

std::string encode_u32s(std::span<const uint32_t> values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (uint32_t v : values) common::put_le32(out, v);
  return out;
}

PersistResult<std::vector<uint32_t>> decode_u32s(std::string_view b, std::string_view what) {
  if (b.size() % 4 != 0) return std::unexpected(PersistError::malformed(what));
  std::vector<uint32_t> out(b.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = common::get_le32(b.data() + 4 * i);
  return out;
}

}  // namespace kelvarin::index::hnsw
