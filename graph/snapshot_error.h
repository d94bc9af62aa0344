// `SnapshotError`: the error of writing and reading shard snapshot streams.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "tulmdb/error.h"

namespace kelvarin::graph {

class SnapshotError {
 public:
  enum class Kind { Tulm, Io, Scan, Truncated, UnknownCf, ForeignShard };

  static SnapshotError tulm(tulmdb::TulmError e) { return {Kind::Tulm, std::move(e)}; }
  // An I/O failure, the compressor's and the decompressor's included.
  static SnapshotError io(std::string text) { return {Kind::Io, std::move(text)}; }
  // An engine iterator that stopped on a failure.
  static SnapshotError scan(std::string text) { return {Kind::Scan, std::move(text)}; }
  // A frame cut short inside its "key" or "value".
  static SnapshotError truncated(std::string field) { return {Kind::Truncated, std::move(field)}; }
  static SnapshotError unknown_cf(uint8_t cf) { return {Kind::UnknownCf, uint32_t{cf}}; }
  // A frame whose key is not a row of the shard being imported.
  static SnapshotError foreign_shard(uint32_t shard) { return {Kind::ForeignShard, shard}; }

  Kind kind() const { return kind_; }
  // The engine error (Tulm only).
  const tulmdb::TulmError* engine() const { return std::get_if<tulmdb::TulmError>(&payload_); }

  // "snapshot scan failed: {}", "snapshot frame truncated: {}", "snapshot frame names unknown cf
  // id {}", "snapshot frame key lies outside shard {}"; engine and I/O errors show their own text.
  std::string display() const;
  // The variant name with its payload in parentheses: `Truncated("key")`, `UnknownCf(34)`.
  std::string debug() const;

 private:
  template <typename P>
  SnapshotError(Kind k, P p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  std::variant<tulmdb::TulmError, std::string, uint32_t> payload_;
};

template <typename T>
using SnapshotResult = std::expected<T, SnapshotError>;
using SnapshotStatus = std::expected<void, SnapshotError>;

inline std::unexpected<SnapshotError> snapshot_fail(SnapshotError e) {
  return std::unexpected(std::move(e));
}

}  // namespace kelvarin::graph

KELVARIN_DISPLAY_FORMATTER(kelvarin::graph::SnapshotError);
