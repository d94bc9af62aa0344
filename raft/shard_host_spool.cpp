// Internal-call answers of the shard host: status texts, the argument rules of Pack artifact
// reads, and the local spool of a stored Pack artifact.
#include <fmt/core.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "graph/apply/pack_artifacts.h"
#include "graph/error.h"
#include "raft/shard_host.h"
#include "raft/shard_host_rpc.h"

namespace kelvarin::raft {

// The names are string literals, so the returned view stays valid. The final return is reached
// only by a value outside the enumerators, such as 7 produced by a cast.
std::string_view rpc_code_name(RpcStatus::Code c) {
  switch (c) {
    case RpcStatus::Code::Ok:
      return "OK";
    case RpcStatus::Code::InvalidArgument:
      return "INVALID_ARGUMENT";
    case RpcStatus::Code::ResourceExhausted:
      return "RESOURCE_EXHAUSTED";
    case RpcStatus::Code::FailedPrecondition:
      return "FAILED_PRECONDITION";
    case RpcStatus::Code::Internal:
      return "INTERNAL";
    case RpcStatus::Code::Unavailable:
      return "UNAVAILABLE";
    case RpcStatus::Code::DataLoss:
      return "DATA_LOSS";
  }
  return "UNKNOWN";
}

std::string RpcStatus::display() const {
  return fmt::format("{}: {}", rpc_code_name(code), message);
}

RpcOutcome validate_pack_artifact_read(size_t pack_cid_len, uint64_t pack_scope_id,
                                       uint64_t max_bytes) {
  // Zero values are tested before the ceiling. A cap of 536,870,912 passes both tests and
  // 536,870,913 is refused by the second.
  if (pack_cid_len == 0 || pack_scope_id == 0 || max_bytes == 0) {
    return std::unexpected(
        RpcStatus::invalid_argument("Pack artifact identity and byte limit must be non-zero"));
  }
  if (max_bytes > kPackArtifactReadCeiling) {
    return std::unexpected(
        RpcStatus::invalid_argument("Pack artifact byte limit exceeds the hard artifact ceiling"));
  }
  return {};
}

RpcStatus pack_artifact_read_status(const graph::GraphError& e) {
  // Only the limit error keeps its text unprefixed, so a caller can tell a cap that was too small
  // from a failed read.
  if (e.kind() == graph::GraphError::Kind::ResourceLimit) {
    return RpcStatus::resource_exhausted(e.display());
  }
  return RpcStatus::internal(
      fmt::format("reading replicated Pack artifact failed: {}", e.display()));
}

namespace {

// strerror may reuse its buffer on a later call, so the text is copied into a string at once.
std::string errno_text(int err) { return std::strerror(err); }

// The whole buffer, retrying short writes and interruptions.
std::expected<void, std::string> write_all(int fd, std::string_view bytes) {
  // Each pass drops what was written: if 4 of 10 bytes go out, the next write starts at the fifth
  // byte. An empty buffer makes no system call.
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      // An interrupted call that returns an error wrote nothing, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      return std::unexpected(errno_text(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

// Arguments, hosting, target and barrier are all checked before the file is touched, so a refusal
// by them leaves its contents alone. A failure after the truncation can leave a partial artifact
// behind. The descriptor stays open and belongs to the caller.
RpcOutcome ShardHost::spool_pack_artifact_local(uint32_t group, uint64_t pack_scope_id,
                                                std::string_view pack_cid, uint64_t max_bytes,
                                                int spool_fd) const {
  if (auto ok = validate_pack_artifact_read(pack_cid.size(), pack_scope_id, max_bytes); !ok) {
    return ok;
  }
  auto node = get(group);
  if (!node) {
    return std::unexpected(
        RpcStatus::failed_precondition("Pack artifact group is not hosted here"));
  }
  auto target = targets_->get(group);
  // Meta groups have no target row, so they are refused here along with data groups that lack a
  // store.
  if (!target || !target->store) {
    return std::unexpected(
        RpcStatus::failed_precondition("Pack artifact target is not a data group"));
  }
  // After the barrier every row committed before this call is in the local store.
  if (auto barrier = node->read_index(std::chrono::seconds(5)); !barrier) {
    return std::unexpected(RpcStatus::unavailable(
        fmt::format("Pack artifact ReadIndex unavailable: {}", barrier.error().display())));
  }
  // Truncating does not move the file offset. Without the seek, a descriptor left at offset 5000
  // would write the artifact after 5000 zero bytes.
  if (::ftruncate(spool_fd, 0) != 0 || ::lseek(spool_fd, 0, SEEK_SET) != 0) {
    return std::unexpected(RpcStatus::internal(
        fmt::format("preparing Pack artifact spool failed: {}", errno_text(errno))));
  }
  // Chunks are appended at the current offset as the copy delivers them, so the artifact is not
  // gathered in memory here. A write error is returned to the copy as text, and the status comes
  // from the copy's own error.
  auto copied = graph::apply::copy_pack_artifact(
      *target->store, target->shard, pack_scope_id, pack_cid, max_bytes,
      [&](std::string_view chunk) -> std::expected<void, std::string> {
        if (auto w = write_all(spool_fd, chunk); !w) {
          return std::unexpected(fmt::format("writing Pack artifact spool failed: {}", w.error()));
        }
        return {};
      });
  if (!copied) return std::unexpected(pack_artifact_read_status(copied.error()));
  // The writes leave the offset at the end of the artifact, where a reader of the same descriptor
  // would get nothing.
  if (::lseek(spool_fd, 0, SEEK_SET) != 0) {
    return std::unexpected(RpcStatus::internal(
        fmt::format("rewinding Pack artifact spool failed: {}", errno_text(errno))));
  }
  return {};
}

}  // namespace kelvarin::raft
