#include "index/hnsw/persist_rows.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>

namespace kelvarin::index::hnsw {
namespace {

void put_u32le(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u64le(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
void put_u32be(std::string& out, uint32_t v) {
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
}
uint32_t get_u32le(std::string_view b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}
uint64_t get_u64le(std::string_view b, size_t at) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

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
  put_u64le(out, h.watermark);
  for (uint32_t v : {h.dim, h.m, h.m_max0, h.ef_construction, h.top_level, h.node_count}) {
    put_u32le(out, v);
  }
  out.push_back(h.has_entry ? 1 : 0);
  put_u32le(out, h.entry);
  return out;
}

PersistResult<IndexHeader> decode_header(std::string_view b) {
  if (b.size() != kHeaderSize || static_cast<uint8_t>(b[0]) != kFormatVersion) {
    return std::unexpected(PersistError::malformed("v_hnsw header"));
  }
  IndexHeader h;
  h.watermark = get_u64le(b, 1);
  h.dim = get_u32le(b, 9);
  h.m = get_u32le(b, 13);
  h.m_max0 = get_u32le(b, 17);
  h.ef_construction = get_u32le(b, 21);
  h.top_level = get_u32le(b, 25);
  h.node_count = get_u32le(b, 29);
  h.has_entry = b[33] != 0;
  h.entry = get_u32le(b, 34);
  return h;
}

std::string encode_node_row(const NodeRow& row) {
  std::string out(reinterpret_cast<const char*>(row.uuid.bytes().data()), Uuid16::kSize);
  out.push_back(row.tombstoned ? 1 : 0);
  put_u32le(out, row.level);
  return out;
}

PersistResult<NodeRow> decode_node_row(std::string_view b) {
  if (b.size() != kNodeRowSize) return std::unexpected(PersistError::malformed("v_hnsw idmap row"));
  Uuid16::Bytes u;
  std::memcpy(u.data(), b.data(), Uuid16::kSize);
  return NodeRow{Uuid16(u), b[16] != 0, get_u32le(b, 17)};
}

std::string id_row_bytes(uint32_t id) {
  std::string out;
  put_u32be(out, id);
  return out;
}

std::string links_row_bytes(uint32_t id, uint32_t layer) {
  std::string out;
  put_u32be(out, id);
  put_u32be(out, layer);
  return out;
}

std::string encode_f32s(std::span<const float> values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (float f : values) put_u32le(out, std::bit_cast<uint32_t>(f));
  return out;
}

PersistResult<std::vector<float>> decode_f32s(std::string_view b, std::string_view what) {
  if (b.size() % 4 != 0) return std::unexpected(PersistError::malformed(what));
  std::vector<float> out(b.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = std::bit_cast<float>(get_u32le(b, 4 * i));
  return out;
}

std::string encode_u32s(std::span<const uint32_t> values) {
  std::string out;
  out.reserve(values.size() * 4);
  for (uint32_t v : values) put_u32le(out, v);
  return out;
}

PersistResult<std::vector<uint32_t>> decode_u32s(std::string_view b, std::string_view what) {
  if (b.size() % 4 != 0) return std::unexpected(PersistError::malformed(what));
  std::vector<uint32_t> out(b.size() / 4);
  for (size_t i = 0; i < out.size(); ++i) out[i] = get_u32le(b, 4 * i);
  return out;
}

}  // namespace kelvarin::index::hnsw
