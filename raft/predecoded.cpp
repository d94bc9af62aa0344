#include "raft/predecoded.h"

#include <google/protobuf/arena.h>

#include <algorithm>

#include "kelvarin/v1/effects.pb.h"
#include "proto/canonical.h"

namespace kelvarin::raft {

namespace {

// The decoded batch lives in an arena: its thousands of strings and records are carved out of a
// few blocks instead of being allocated one by one, and go at once with the slot, after the state
// machine applied them. Blocks grow with the batch's bytes up to a bound.
google::protobuf::ArenaOptions arena_options(size_t bytes) {
  google::protobuf::ArenaOptions o;
  o.start_block_size = std::clamp<size_t>(bytes * 2, 1024, size_t{1} << 20);
  o.max_block_size = size_t{1} << 20;
  return o;
}

}  // namespace

struct PredecodedBatches::Slot {
  explicit Slot(size_t bytes)
      : arena(arena_options(bytes)),
        batch(google::protobuf::Arena::CreateMessage<v1::EffectsBatch>(&arena)) {}
  std::string bytes;
  google::protobuf::Arena arena;
  v1::EffectsBatch* batch;
};

std::shared_ptr<PredecodedBatches::Slot> PredecodedBatches::offer(std::string_view bytes) {
  auto slot = std::make_shared<Slot>(bytes.size());
  if (!proto::decode_canonical(bytes, slot->batch)) return nullptr;
  slot->bytes.assign(bytes);
  std::lock_guard lock(mu_);
  slots_.push_back(slot);
  return slot;
}

void PredecodedBatches::withdraw(const std::shared_ptr<Slot>& slot) {
  if (!slot) return;
  std::lock_guard lock(mu_);
  std::erase(slots_, slot);
}

std::shared_ptr<const v1::EffectsBatch> PredecodedBatches::take(std::string_view bytes) {
  std::lock_guard lock(mu_);
  auto it = std::find_if(slots_.begin(), slots_.end(),
                         [&](const std::shared_ptr<Slot>& s) { return s->bytes == bytes; });
  if (it == slots_.end()) return nullptr;
  std::shared_ptr<Slot> slot = std::move(*it);
  slots_.erase(it);
  return std::shared_ptr<const v1::EffectsBatch>(slot, slot->batch);
}

void PredecodedBatches::note_applied(bool prepared) {
  // Sixty-four entries: a batch of several entries prepares only its first, and a group whose
  // appends hover about the length at which the driver applies in full alternates between
  // prepared and unprepared entries; either keeps offering, and only a long run of prepared
  // entries (appends that are all long) stops it.
  unprepared_history_ = (unprepared_history_ << 1) | (prepared ? 0u : 1u);
  wanted_.store(unprepared_history_ != 0, std::memory_order_relaxed);
}

size_t PredecodedBatches::offered() const {
  std::lock_guard lock(mu_);
  return slots_.size();
}

}  // namespace kelvarin::raft
