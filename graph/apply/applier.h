// `EffectsApplier`: how the engine submits a batch for replicated application, and `ApplyError`,
// what a submission can fail with.
//
// The raft host implements it; the engine holds its write gate across a call, and afterwards
// brings its in-memory vector index up to the reply's applied index.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <utility>
#include <variant>

#include "common/error.h"
#include "graph/apply/reply.h"
#include "graph/error.h"

namespace kelvarin::v1 {
class EffectsBatch;
}

namespace kelvarin::graph::apply {

class ApplyError {
 public:
  enum class Kind { Graph, Consensus, LostLeadership, StaleRouting, Rejected };

  static ApplyError graph(GraphError e) { return ApplyError(Kind::Graph, std::move(e)); }
  static ApplyError consensus(std::string text) {
    return ApplyError(Kind::Consensus, std::move(text));
  }
  // `leader`: the node that leads the group, or that leadership is being handed to, as far as the
  // refusing node knows (0: none known); a caller that retries elsewhere may start there.
  static ApplyError lost_leadership(uint64_t leader = 0) {
    ApplyError e(Kind::LostLeadership, std::monostate{});
    e.leader_ = leader;
    return e;
  }
  // Leadership was lost after the batch was proposed: the next leader may still commit it, so the
  // caller must not take it as refused (a retry with the same request id is deduplicated).
  static ApplyError lost_leadership_in_flight() {
    return ApplyError(Kind::LostLeadership,
                      std::string("outcome unknown, the next leader may still commit the batch"));
  }
  static ApplyError stale_routing() { return ApplyError(Kind::StaleRouting, std::monostate{}); }
  // A committed batch that every replica refused; the text is the refusal's.
  static ApplyError rejected(std::string text) {
    return ApplyError(Kind::Rejected, std::move(text));
  }

  Kind kind() const { return kind_; }
  const GraphError* graph_error() const { return std::get_if<GraphError>(&payload_); }
  // The text of Consensus and Rejected; the note of a LostLeadership in flight.
  const std::string* text() const { return std::get_if<std::string>(&payload_); }
  // LostLeadership only: the leader the refusing node named, 0 when it knew none. Not part of
  // the displayed text.
  uint64_t leader() const { return leader_; }

  // The GraphError's own text; "raft consensus failed: {}"; "raft proposal lost leadership"
  // (followed by "; {}" with the note of one in flight);
  // "raft proposal used stale routing"; "committed effects batch rejected: {}".
  std::string display() const;

 private:
  template <typename P>
  ApplyError(Kind k, P p) : kind_(k), payload_(std::move(p)) {}

  Kind kind_;
  std::variant<std::monostate, GraphError, std::string> payload_;
  uint64_t leader_ = 0;
};

using ApplyResult = std::expected<ApplyReply, ApplyError>;

// Each submitting call blocks until the batch has been applied on the local replica or has
// failed; a duplicate request answers with the reply of its first application.
class EffectsApplier {
 public:
  virtual ~EffectsApplier() = default;
  // An ordinary batch (`WRITE_ORIGIN_NORMAL`).
  virtual ApplyResult apply(v1::EffectsBatch batch) = 0;
  // A `WRITE_ORIGIN_PACK_INSTALL` batch.
  virtual ApplyResult apply_pack_install(v1::EffectsBatch batch) = 0;
  // A `WRITE_ORIGIN_PACK_CLEANUP` batch.
  virtual ApplyResult apply_pack_cleanup(v1::EffectsBatch batch) = 0;
  // The highest applied index the applier knows for its shard.
  virtual uint64_t current_index() const = 0;
};

}  // namespace kelvarin::graph::apply

KELVARIN_DISPLAY_FORMATTER(kelvarin::graph::apply::ApplyError);
