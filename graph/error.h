// `GraphError`: the error of graph reads and writes, and of applying a replicated batch.
//
// The store layer produces four kinds: an engine failure (shown with the engine's own text), a
// record that does not decode (the decoder's text), a store whose layout needs a deterministic
// upgrade, and a damaged key or value. The apply body adds the kinds that reject a batch
// identically on every replica (wrong shard, missing endpoint, empty effect, write origins, Pack
// immutability, an invalid batch, an exhausted read budget).
//
// The kinds are listed in their fixed order; the failures of local storage or stored data
// (`Storage`, `Tulm`, `Decode`, `UpgradeRequired`, `Malformed`) are the ones that stop a group's
// apply thread instead of rejecting the batch.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "proto/canonical.h"
#include "storage/store.h"
#include "tulmdb/error.h"

namespace kelvarin::graph {

class GraphError {
 public:
  enum class Kind {
    Storage,
    Tulm,
    Decode,
    ShardMismatch,
    MissingEndpoint,
    EmptyEffect,
    UnknownWriteOrigin,
    PrivilegedWriteOrigin,
    ImmutablePackRecord,
    InvalidBatch,
    ResourceLimit,
    UpgradeRequired,
    Malformed,
  };

  // The two shards of a ShardMismatch: the applying shard and the batch's own.
  struct Shards {
    uint32_t expected = 0;
    uint32_t found = 0;
    friend bool operator==(const Shards&, const Shards&) = default;
  };

  static GraphError storage(storage::StorageError e) {
    return GraphError(Kind::Storage, std::move(e));
  }
  static GraphError tulm(tulmdb::TulmError e) { return GraphError(Kind::Tulm, std::move(e)); }
  static GraphError decode(proto::CodecError e) { return GraphError(Kind::Decode, std::move(e)); }
  static GraphError shard_mismatch(uint32_t expected, uint32_t found) {
    return GraphError(Kind::ShardMismatch, Shards{expected, found});
  }
  static GraphError missing_endpoint(std::string text) {
    return GraphError(Kind::MissingEndpoint, std::move(text));
  }
  static GraphError empty_effect() { return GraphError(Kind::EmptyEffect, std::monostate{}); }
  static GraphError unknown_write_origin(int32_t origin) {
    return GraphError(Kind::UnknownWriteOrigin, origin);
  }
  static GraphError privileged_write_origin(int32_t origin) {
    return GraphError(Kind::PrivilegedWriteOrigin, origin);
  }
  static GraphError immutable_pack_record() {
    return GraphError(Kind::ImmutablePackRecord, std::monostate{});
  }
  static GraphError invalid_batch(std::string text) {
    return GraphError(Kind::InvalidBatch, std::move(text));
  }
  // `limit` names the exhausted limit ("row-count", "byte-count", "endpoint incidence count").
  static GraphError resource_limit(std::string limit) {
    return GraphError(Kind::ResourceLimit, std::move(limit));
  }
  static GraphError upgrade_required(std::string text) {
    return GraphError(Kind::UpgradeRequired, std::move(text));
  }
  static GraphError malformed(std::string text) {
    return GraphError(Kind::Malformed, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The wrapped engine error (Tulm only).
  const tulmdb::TulmError* engine() const { return std::get_if<tulmdb::TulmError>(&payload_); }
  // The text payload: MissingEndpoint, InvalidBatch, ResourceLimit (the limit's name),
  // UpgradeRequired and Malformed.
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  // ShardMismatch only.
  const Shards* shards() const { return std::get_if<Shards>(&payload_); }
  // UnknownWriteOrigin and PrivilegedWriteOrigin only.
  const int32_t* origin() const { return std::get_if<int32_t>(&payload_); }

  // Whether a committed batch failing with this error is rejected identically on every replica
  // (true) or whether the failure lies in local storage or stored data (false).
  bool is_deterministic_rejection() const;

  // Engine, store and decoder errors show their own text; the others the texts of their kinds,
  // e.g. "batch shard_id {found} does not match target shard {expected}", "malformed data: {}".
  std::string display() const;

 private:
  template <typename P>
  GraphError(Kind k, P p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  std::variant<std::monostate, tulmdb::TulmError, proto::CodecError, std::string,
               storage::StorageError, Shards, int32_t>
      payload_;
};

template <typename T>
using GraphResult = std::expected<T, GraphError>;
using GraphStatus = std::expected<void, GraphError>;

inline std::unexpected<GraphError> graph_fail(GraphError e) {
  return std::unexpected(std::move(e));
}

}  // namespace kelvarin::graph

KELVARIN_DISPLAY_FORMATTER(kelvarin::graph::GraphError);
