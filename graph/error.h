// `GraphError`: the error of graph reads and writes.
//
// The store layer produces four kinds: an engine failure (shown with the engine's own text), a
// record that does not decode (the decoder's text), a store whose layout needs a deterministic
// upgrade, and a damaged key or value.
#pragma once

#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "proto/canonical.h"
#include "tulmdb/error.h"

namespace kelvarin::graph {

class GraphError {
 public:
  enum class Kind { Tulm, Decode, UpgradeRequired, Malformed };

  static GraphError tulm(tulmdb::TulmError e) { return GraphError(Kind::Tulm, std::move(e)); }
  static GraphError decode(proto::CodecError e) { return GraphError(Kind::Decode, std::move(e)); }
  static GraphError upgrade_required(std::string text) {
    return GraphError(Kind::UpgradeRequired, std::move(text));
  }
  static GraphError malformed(std::string text) {
    return GraphError(Kind::Malformed, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The wrapped engine error (Tulm only).
  const tulmdb::TulmError* engine() const { return std::get_if<tulmdb::TulmError>(&payload_); }
  // The text of UpgradeRequired and Malformed.
  const std::string* text() const { return std::get_if<std::string>(&payload_); }

  // Engine and decoder errors show their own text; "graph storage layout requires upgrade: {}";
  // "malformed data: {}".
  std::string display() const;

 private:
  template <typename P>
  GraphError(Kind k, P p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  std::variant<tulmdb::TulmError, proto::CodecError, std::string> payload_;
};

template <typename T>
using GraphResult = std::expected<T, GraphError>;
using GraphStatus = std::expected<void, GraphError>;

inline std::unexpected<GraphError> graph_fail(GraphError e) {
  return std::unexpected(std::move(e));
}

}  // namespace kelvarin::graph

KELVARIN_DISPLAY_FORMATTER(kelvarin::graph::GraphError);
