// The driver's two snapshot paths: making one (on request, or when the log since the last one
// outgrows the policy) and installing one the leader sent. The image never travels inside the
// protocol: the snapshot's data is a descriptor naming a staged file, fetched out of band.
#include <fmt/core.h>

#include <algorithm>

#include "raft/core/raft.h"
#include "raft/driver.h"
#include "raft/snapshot_store.h"

namespace kelvarin::raft {

using Clock = std::chrono::steady_clock;

HostResult<uint64_t> RaftDriver::take_snapshot() {
  if (!staging_) return std::unexpected(RaftHostError::raft("no snapshot staging area"));
  // The state machine failed: nothing will be confirmed or spooled any more. Its apply thread may
  // still be there (an entry the driver applied itself failed), waiting for work, so the fence
  // below would wait for ever.
  if (apply_gone_) return std::unexpected(apply_thread_gone(group_));
  auto confirm_dispatched = [this]() -> HostResult<void> {
    while (confirmed_ < dispatched_) {
      auto b = confirm_rx_.recv();
      if (!b) {
        on_apply_thread_gone();
        return std::unexpected(RaftHostError::raft("apply thread gone (snapshot fence)"));
      }
      integrate_confirmation(std::move(*b));
    }
    // A change that could not be applied or stored stops the group, as in a pass: the entries
    // after it must not reach the state machine.
    if (!advance_confirmed()) {
      change_failed_ = true;
      return std::unexpected(RaftHostError::raft("membership change not applied (snapshot fence)"));
    }
    return {};
  };
  // Everything committed so far reaches the apply thread, waiting for room this time; what
  // follows a membership change still waits until the change is applied and stored, as
  // try_dispatch has it.
  while (!backlog_.empty()) {
    if (!conf_queue_.empty() && conf_queue_.front().index <= dispatched_) {
      if (auto r = confirm_dispatched(); !r) return std::unexpected(r.error());
      continue;
    }
    const uint64_t last = backlog_.front().back().index;
    const bool r = send_apply(ApplierCmd::apply(std::move(backlog_.front())));
    backlog_.pop_front();
    if (!r) {
      on_apply_thread_gone();
      return std::unexpected(RaftHostError::raft("apply thread gone (snapshot flush)"));
    }
    dispatched_ = std::max(dispatched_, last);
  }
  // ... and is confirmed, so the image holds exactly the applied index.
  if (auto r = confirm_dispatched(); !r) return std::unexpected(r.error());

  const uint64_t index = node_->applied();
  if (index == 0) return 0;
  // Below the changes skipped since the start the core holds a later membership than the one
  // of the applied index, which the image would carry to every node that installs it; below the
  // state machine's durable index the image would hold a later state than the snapshot names.
  if (index < snapshot_floor_) {
    return std::unexpected(RaftHostError::raft(fmt::format(
        "no snapshot at applied index {}: the stored membership or the state machine is that of "
        "index {}, reached once the log is applied that far",
        index, snapshot_floor_)));
  }
  auto term = storage_->term(index);
  if (!term) return std::unexpected(store_err(term.error()));
  // The stored snapshot may already be the one of this position (nothing applied since it was
  // taken or installed). Its image, whole as its descriptor has it, is the state at that index:
  // spooling the state machine again would only hold the driver up, and renaming a new file over
  // the one a follower may be fetching could hand it bytes its descriptor does not name. An image
  // that differs from its descriptor (lost or damaged) is made again.
  if (held_image_is_current(index, *term)) return index;
  core::ConfState cs = node_->conf_state();

  ImageWriter write = [this](const std::string& path) -> std::expected<uint64_t, std::string> {
    auto [tx, rx] = common::oneshot<SnapshotReply>();
    if (!send_apply(ApplierCmd::snapshot(path, std::move(tx)))) {
      return std::unexpected(std::string("apply thread gone (snapshot)"));
    }
    auto r = rx.recv();
    if (!r) return std::unexpected(std::string("apply thread gone (snapshot reply)"));
    return std::move(*r);
  };
  auto img = staging_->stage(group_, index, *term, write);
  if (!img)
    return std::unexpected(RaftHostError::raft(fmt::format("stage snapshot: {}", img.error())));
  img->serving_node = node_id_;

  // The image the stored snapshot names until now may be on its way to a follower.
  if (auto prev = storage_->stored_snapshot(); prev && *prev) {
    if (auto pd = decode_snapshot_descriptor((*prev)->data); pd && pd->id != img->id) {
      earlier_images_[pd->index] = pd->id;
    }
  }

  core::Snapshot snap;
  snap.data = encode_snapshot_descriptor(*img);
  snap.metadata.conf_state = std::move(cs);
  snap.metadata.index = index;
  snap.metadata.term = *term;
  if (auto r = storage_->take_snapshot(snap); !r) return std::unexpected(store_err(r.error()));
  snapshot_base_ = index;
  bytes_since_snapshot_ = 0;

  if (auto g = staging_->gc(img->id, earlier_images_in_use()); !g) {
    line(fmt::format(": snapshot staging gc failed ({}); stale images retained, not fatal",
                     g.error()));
  }
  return index;
}

std::vector<std::string> RaftDriver::earlier_images_in_use() {
  // A follower sent an older image fetches it only when its driver gets to the snapshot; removed
  // before that, the fetch fails and stops the follower's group. It stays while the follower's
  // progress waits on it (until answered, or presumed lost after an election timeout; a fetch
  // under way holds its own lease). A node that stopped leading knows no progress any more, and
  // the follower it sent an image may fetch it from here all the same: the images it held then
  // stay for as long as a fetch may take.
  const bool led_lately =
      stopped_leading_at_ && Clock::now() - *stopped_leading_at_ < snapshot_store::fetch_timeout();
  std::vector<std::string> in_use;
  for (auto it = earlier_images_.begin(); it != earlier_images_.end();) {
    if (follower_awaits_snapshot(it->first) ||
        (led_lately && it->first <= snapshot_when_stopped_leading_)) {
      in_use.push_back(it->second);
      ++it;
    } else {
      it = earlier_images_.erase(it);
    }
  }
  return in_use;
}

void RaftDriver::keep_images_held_at_start() {
  // Started again, this node no longer knows whether it led before, nor which follower it sent
  // an image that it has yet to fetch from here: the images it holds now stay a fetch timeout, as
  // those of a leader that stops leading do. A group of this node alone sends nobody an image.
  if (no_peers_ || !staging_) return;
  const core::ConfState cs = node_->conf_state();
  const auto others = [&](const std::vector<uint64_t>& ids) {
    return std::any_of(ids.begin(), ids.end(), [&](uint64_t id) { return id != node_id_; });
  };
  if (!others(cs.voters) && !others(cs.learners) && !others(cs.voters_outgoing) &&
      !others(cs.learners_next)) {
    return;
  }
  auto held = staging_->images_of(group_);
  if (!held) return;  // nothing known to keep: the next collection goes as before
  for (std::string& id : *held) {
    if (auto n = parse_image_name(id); n && n->index <= snapshot_base_) {
      earlier_images_[n->index] = std::move(id);
    }
  }
  if (earlier_images_.empty()) return;
  stopped_leading_at_ = Clock::now();
  snapshot_when_stopped_leading_ = snapshot_base_;
}

bool RaftDriver::held_image_is_current(uint64_t index, uint64_t term) {
  auto stored = storage_->stored_snapshot();
  if (!stored || !*stored) return false;
  const core::Snapshot& s = **stored;
  if (s.metadata.index != index || s.metadata.term != term) return false;
  auto d = decode_snapshot_descriptor(s.data);
  if (!d || d->index != index || d->term != term) return false;
  auto staged = staging_->staged_digest(d->id);
  return staged && staged->byte_len == d->byte_len && staged->digest == d->digest;
}

bool RaftDriver::follower_awaits_snapshot(uint64_t index) const {
  if (node_->role() != core::StateRole::Leader) return false;
  for (const auto& [id, pr] : node_->raft().tracker().progress()) {
    if (id != node_id_ && pr.state == core::ProgressState::Snapshot &&
        pr.pending_snapshot == index) {
      return true;
    }
  }
  return false;
}

void RaftDriver::maybe_snapshot() {
  if (!staging_ || apply_gone_ || !policy_.enabled()) return;
  const uint64_t applied = node_->applied();
  if (applied <= snapshot_base_ || applied < snapshot_floor_) return;
  const bool by_entries =
      policy_.max_log_entries != 0 && applied - snapshot_base_ >= policy_.max_log_entries;
  const bool by_bytes =
      policy_.max_log_bytes != 0 && bytes_since_snapshot_ >= policy_.max_log_bytes;
  if (!by_entries && !by_bytes) return;
  auto r = take_snapshot();
  if (!r) {
    line(
        fmt::format(": automatic snapshot at applied index {} failed ({}); the log is kept and "
                    "compaction is tried again after as much log again",
                    applied, r.error()));
    // Back off by a whole threshold rather than retrying on every pass.
    snapshot_base_ = applied;
    bytes_since_snapshot_ = 0;
  }
}

std::expected<void, RaftHostError> RaftDriver::install_snapshot(const core::Snapshot& s) {
  const auto start = Clock::now();
  const uint64_t index = s.metadata.index;

  // The image is found or fetched, verified and restored before the log is touched: a failure on
  // the way leaves the raft store as it was, so the node restarts from its old log and the leader
  // sends the snapshot again.
  if (auto c = storage_->check_apply_snapshot(index); !c) {
    return std::unexpected(store_err(c.error()));
  }
  auto d = decode_snapshot_descriptor(s.data);
  if (!d) {
    if (d.error().kind == DescriptorError::MalformedDigest) {
      return std::unexpected(RaftHostError::raft("snapshot descriptor has a malformed digest"));
    }
    return std::unexpected(
        RaftHostError::raft(fmt::format("undecodable snapshot descriptor: {}", d.error().text)));
  }
  // The id names a file in the staging directory, and the image is restored as the state of
  // this group at the snapshot's index: a descriptor that names anything but this group's image
  // of that position could write outside the directory, install another group's state (staged in
  // the same directory by a node that hosts both) or another state under this index, and the
  // collection that follows would then remove the other group's older images.
  if (d->id != SnapshotStore::id_for(d->shard, d->index, d->term) || d->shard != group_ ||
      d->index != index || d->term != s.metadata.term) {
    return std::unexpected(RaftHostError::raft(fmt::format(
        "snapshot descriptor names image \"{}\" of group {} at index {} term {}, not the "
        "snapshot's own image of group {} at index {} term {}",
        d->id, d->shard, d->index, d->term, group_, index, s.metadata.term)));
  }
  if (!staging_) return std::unexpected(RaftHostError::raft("no snapshot staging area"));

  std::string path;
  auto staged = staging_->staged_digest(d->id);
  if (staged && staged->byte_len == d->byte_len && staged->digest == d->digest) {
    path = staging_->path_of(d->id);
  } else {
    auto fetched = fetcher_->fetch(*d, d->serving_node);
    if (!fetched) return std::unexpected(RaftHostError::raft(fetched.error()));
    auto got = staging_->digest_file(*fetched);
    if (!got) {
      return std::unexpected(
          RaftHostError::raft(fmt::format("digest fetched snapshot: {}", got.error())));
    }
    if (got->byte_len != d->byte_len || got->digest != d->digest) {
      return std::unexpected(RaftHostError::raft(
          fmt::format("fetched snapshot {} failed verification: {} bytes (want {}), digest "
                      "mismatch {}",
                      d->id, got->byte_len, d->byte_len, got->digest != d->digest)));
    }
    path = std::move(*fetched);
  }

  // Committed batches not yet handed over are covered by the snapshot.
  backlog_.clear();
  auto [tx, rx] = common::oneshot<RestoreReply>();
  if (!send_apply(ApplierCmd::restore(path, std::move(tx)))) {
    on_apply_thread_gone();
    return std::unexpected(RaftHostError::raft("apply thread gone (restore)"));
  }
  auto ack = rx.recv();
  if (!ack) {
    on_apply_thread_gone();
    return std::unexpected(RaftHostError::raft("apply thread gone (restore ack)"));
  }
  if (!*ack) return std::unexpected(RaftHostError::raft(ack->error()));

  // The image the stored snapshot names until now may be on its way to a follower this node led.
  if (auto prev = storage_->stored_snapshot(); prev && *prev) {
    if (auto pd = decode_snapshot_descriptor((*prev)->data); pd && pd->id != d->id) {
      earlier_images_[pd->index] = pd->id;
    }
  }
  // Recorded as served from here once the image is staged here under its id: when this node
  // leads later and sends the snapshot on, the node that staged the image may be gone.
  core::Snapshot held = s;
  if (d->serving_node != node_id_ && path == staging_->path_of(d->id)) {
    StagedImage here = *d;
    here.serving_node = node_id_;
    held.data = encode_snapshot_descriptor(here);
  }
  if (auto r = storage_->apply_snapshot(held); !r) return std::unexpected(store_err(r.error()));
  std::erase_if(conf_queue_, [&](const core::Entry& e) { return e.index <= index; });
  // The state machine and the stored membership are now the image's: every change after it is
  // applied, whatever the state machine held at start.
  changes_stored_through_ = 0;
  snapshot_floor_ = 0;
  // The images this node held before are older than the one installed, which the stored
  // snapshot now names; a node caught up by image after image, and so never compacting on its
  // own, would otherwise keep every one of them. Those it may have sent while it led stay a while.
  if (auto g = staging_->gc(d->id, earlier_images_in_use()); !g) {
    line(fmt::format(": snapshot staging gc failed ({}); stale images retained, not fatal",
                     g.error()));
  }

  for (;;) {
    auto b = confirm_rx_.try_recv();
    if (!b) break;
    integrate_confirmation(std::move(*b));
  }
  dispatched_ = std::max(dispatched_, index);
  confirmed_ = std::max(confirmed_, index);
  snapshot_base_ = std::max(snapshot_base_, index);
  bytes_since_snapshot_ = 0;
  snapshot_time_ = Clock::now() - start;
  return {};
}

}  // namespace kelvarin::raft
