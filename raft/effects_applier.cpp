#include "raft/effects_applier.h"

#include <fmt/core.h>

#include <limits>
#include <optional>

#include "graph/apply/privileged.h"
#include "kelvarin/v1/effects.pb.h"
#include "kelvarin/v1/raft.pb.h"
#include "proto/canonical.h"
#include "raft/handle.h"
#include "raft/predecoded.h"

namespace kelvarin::raft {

using graph::apply::ApplyError;
using graph::apply::ApplyReply;
using graph::apply::ApplyResult;

namespace {

// The reply to an accepted batch as the state machine writes it (applied index, then effects
// applied, each left out when zero, no rejection), read without the descriptor walk of the strict
// decoder, which every other form of the bytes still goes through.
std::optional<ApplyReply> plain_accepted_reply(std::string_view bytes) {
  uint64_t values[2] = {0, 0};
  size_t pos = 0;
  uint8_t next_key = 0x08;
  while (pos < bytes.size()) {
    const auto key = static_cast<uint8_t>(bytes[pos++]);
    if ((key != 0x08 && key != 0x10) || key < next_key) return std::nullopt;
    uint64_t v = 0;
    for (int shift = 0;; shift += 7) {
      // At most nine bytes: no varint near the 64-bit limit takes this path.
      if (pos == bytes.size() || shift > 56) return std::nullopt;
      const auto c = static_cast<uint8_t>(bytes[pos++]);
      v |= static_cast<uint64_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) break;
    }
    values[key == 0x08 ? 0 : 1] = v;
    next_key = static_cast<uint8_t>(key + 0x08);
  }
  if (values[1] > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return ApplyReply{values[0], static_cast<uint32_t>(values[1])};
}

}  // namespace

RaftEffectsApplier::RaftEffectsApplier(std::shared_ptr<const RaftNode> node)
    : node_(std::move(node)) {}

RaftEffectsApplier::RaftEffectsApplier(std::shared_ptr<const RaftNode> node,
                                       std::shared_ptr<PredecodedBatches> predecoded)
    : node_(std::move(node)), predecoded_(std::move(predecoded)) {}

ApplyResult RaftEffectsApplier::apply(v1::EffectsBatch batch) {
  if (batch.write_origin() != v1::WRITE_ORIGIN_NORMAL) {
    return std::unexpected(
        ApplyError::rejected("ordinary raft effects proposer accepts only WRITE_ORIGIN_NORMAL"));
  }
  return propose_batch(batch, &batch);
}

ApplyResult RaftEffectsApplier::apply_pack_install(v1::EffectsBatch batch) {
  if (batch.write_origin() != v1::WRITE_ORIGIN_PACK_INSTALL) {
    return std::unexpected(
        ApplyError::rejected("pack installer accepts only WRITE_ORIGIN_PACK_INSTALL"));
  }
  if (auto s = graph::apply::validate_privileged_batch_shape(batch); !s) {
    return std::unexpected(ApplyError::graph(std::move(s.error())));
  }
  return propose_batch(batch, &batch);
}

ApplyResult RaftEffectsApplier::apply_pack_cleanup(v1::EffectsBatch batch) {
  if (batch.write_origin() != v1::WRITE_ORIGIN_PACK_CLEANUP) {
    return std::unexpected(
        ApplyError::rejected("pack cleanup accepts only WRITE_ORIGIN_PACK_CLEANUP"));
  }
  if (auto s = graph::apply::validate_privileged_batch_shape(batch); !s) {
    return std::unexpected(ApplyError::graph(std::move(s.error())));
  }
  return propose_batch(batch, &batch);
}

uint64_t RaftEffectsApplier::current_index() const { return node_->applied_sync(); }

ApplyResult RaftEffectsApplier::propose(const v1::EffectsBatch& batch) const {
  return propose_batch(batch, nullptr);
}

ApplyResult RaftEffectsApplier::propose_batch(const v1::EffectsBatch& batch,
                                              v1::EffectsBatch* given_up) const {
  DataProposalKind kind;
  switch (batch.write_origin()) {
    case v1::WRITE_ORIGIN_NORMAL:
      kind = DataProposalKind::Effects;
      break;
    case v1::WRITE_ORIGIN_PACK_INSTALL:
      kind = DataProposalKind::PackInstall;
      break;
    case v1::WRITE_ORIGIN_PACK_CLEANUP:
      kind = DataProposalKind::PackCleanup;
      break;
    default:
      return std::unexpected(ApplyError::rejected("unknown write origin"));
  }
  std::shared_ptr<PredecodedBatches::Slot> offered;
  // Decoded ahead only when the state machine would otherwise decode it on a critical path.
  const bool offer = predecoded_ && predecoded_->wanted();
  const std::function<void(std::string_view)> offer_bytes = [&](std::string_view bytes) {
    offered = predecoded_->offer(bytes);
  };
  auto applied = given_up ? node_->propose_data_giving_up(kind, std::move(*given_up),
                                                          offer ? &offer_bytes : nullptr)
                 : offer  ? node_->propose_data(kind, batch, offer_bytes)
                          : node_->propose_data(kind, batch);
  if (offer) predecoded_->withdraw(offered);
  if (!applied) {
    switch (applied.error().kind) {
      case RaftHostError::Kind::NotLeader:
        return std::unexpected(ApplyError::lost_leadership(applied.error().leader));
      // Proposed, then the leadership went: the batch may still be committed and applied.
      case RaftHostError::Kind::ProposalDropped:
        return std::unexpected(ApplyError::lost_leadership_in_flight());
      case RaftHostError::Kind::GroupNotHosted:
        return std::unexpected(ApplyError::stale_routing());
      default:
        return std::unexpected(ApplyError::consensus(applied.error().display()));
    }
  }
  // A batch applied under its own entry is answered with that entry's index; a repeat of a
  // request id is answered with the index of the request's first application, an earlier entry.
  auto answered = [&](ApplyReply r) {
    r.repeated = r.applied_index != applied->index;
    return r;
  };
  if (auto plain = plain_accepted_reply(applied->reply)) return answered(*plain);
  v1::ApplyReplyMsg reply;
  if (auto d = proto::decode_canonical(applied->reply, &reply); !d) {
    return std::unexpected(
        ApplyError::consensus(fmt::format("decode the apply reply: {}", d.error().display())));
  }
  if (!reply.rejection().empty()) return std::unexpected(ApplyError::rejected(reply.rejection()));
  return answered(ApplyReply{reply.applied_index(), reply.effects_applied()});
}

}  // namespace kelvarin::raft
