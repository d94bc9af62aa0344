// The rows a vector index is persisted as, node-locally, and the error of persistence.
//
// One (shard, vector kind) has a 38-byte header row (format version 2, the applied index the rows
// reflect, the graph's shape), one 21-byte node row per dense id (uuid, tombstone flag, level),
// a vector row for ids that are no longer the current id of their uuid (current ids read their
// vector from the replicated vector rows instead), and one links row per non-empty layer list.
// Integers in values are little-endian; ids in row keys are big-endian so that rows sort by id.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "index/hnsw/hnsw.h"

namespace kelvarin::index::hnsw {

class PersistError {
 public:
  enum class Kind : uint8_t { Storage, Malformed, Decode, Hnsw, Scan };

  static PersistError storage(std::string engine_text) {
    return {Kind::Storage, std::move(engine_text)};
  }
  static PersistError malformed(std::string_view what) {
    return {Kind::Malformed, std::string(what)};
  }
  static PersistError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static PersistError hnsw(const HnswError& e) { return {Kind::Hnsw, e.display()}; }
  static PersistError scan(std::string text) { return {Kind::Scan, std::move(text)}; }

  Kind kind() const { return kind_; }
  // The engine text, the malformed row's description, the decode or scan text, or the index
  // error's text.
  const std::string& detail() const { return detail_; }
  std::string display() const;
  friend bool operator==(const PersistError&, const PersistError&) = default;

 private:
  PersistError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

template <typename T>
using PersistResult = std::expected<T, PersistError>;

// Row kinds of the persisted index.
inline constexpr uint8_t kHeaderRow = 0;
inline constexpr uint8_t kNodeRow = 1;
inline constexpr uint8_t kVectorRow = 2;
inline constexpr uint8_t kLinksRow = 3;

inline constexpr uint8_t kFormatVersion = 2;
inline constexpr size_t kHeaderSize = 38;
inline constexpr size_t kNodeRowSize = 21;

struct IndexHeader {
  uint64_t watermark = 0;
  uint32_t dim = 0;
  uint32_t m = 0;
  uint32_t m_max0 = 0;
  uint32_t ef_construction = 0;
  uint32_t top_level = 0;
  uint32_t node_count = 0;
  bool has_entry = false;
  uint32_t entry = 0;
  friend bool operator==(const IndexHeader&, const IndexHeader&) = default;
};

// The header of an index at `watermark`: without a graph only the index's parameters are set.
IndexHeader header_of(const Hnsw& index, uint64_t watermark);
std::string encode_header(const IndexHeader& h);
// Malformed "v_hnsw header" unless exactly 38 bytes of version 2.
PersistResult<IndexHeader> decode_header(std::string_view bytes);

struct NodeRow {
  Uuid16 uuid;
  bool tombstoned = false;
  uint32_t level = 0;
  friend bool operator==(const NodeRow&, const NodeRow&) = default;
};
std::string encode_node_row(const NodeRow& row);
// Malformed "v_hnsw idmap row" unless exactly 21 bytes; any non-zero flag reads as tombstoned.
PersistResult<NodeRow> decode_node_row(std::string_view bytes);

// Row bytes of the keys: the dense id big-endian, and for links the id then the layer.
std::string id_row_bytes(uint32_t id);
std::string links_row_bytes(uint32_t id, uint32_t layer);

// Consecutive little-endian f32 values (vector rows of both families) and u32 values (links).
std::string encode_f32s(std::span<const float> values);
// Malformed `what` when the length is not a multiple of 4.
PersistResult<std::vector<float>> decode_f32s(std::string_view bytes, std::string_view what);
std::string encode_u32s(std::span<const uint32_t> values);
PersistResult<std::vector<uint32_t>> decode_u32s(std::string_view bytes, std::string_view what);

}  // namespace kelvarin::index::hnsw

KELVARIN_DISPLAY_FORMATTER(kelvarin::index::hnsw::PersistError);
