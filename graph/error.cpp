/*
 * Classifies a graph error and renders its text, both by switching on `kind_`. The text switch
 * then reads the alternative of `payload_` that the kind's factory stored, so kind and payload
 * type must stay paired: `std::get` throws `std::bad_variant_access` on a mismatch.
 */
#include "graph/error.h"

#include <fmt/format.h>

namespace kelvarin::graph {

bool GraphError::is_deterministic_rejection() const {
  switch (kind_) {
    case Kind::ShardMismatch:
    case Kind::MissingEndpoint:
    case Kind::EmptyEffect:
    case Kind::UnknownWriteOrigin:
    case Kind::PrivilegedWriteOrigin:
    case Kind::ImmutablePackRecord:
    case Kind::InvalidBatch:
    case Kind::ResourceLimit:
      return true;
    case Kind::Storage:
    case Kind::Tulm:
    case Kind::Decode:
    case Kind::UpgradeRequired:
    case Kind::Malformed:
      return false;
  }
  // With no `default` above, a compiler that warns about unhandled enumerators can point out a
  // kind left out of the switch. A value outside the enumerators ends here and does not count as a
  // rejection.
  return false;
}

std::string GraphError::display() const {
  switch (kind_) {
    case Kind::Storage:
      return std::get<storage::StorageError>(payload_).display();
    case Kind::Tulm:
      return std::get<tulmdb::TulmError>(payload_).display();
    case Kind::Decode:
      return std::get<proto::CodecError>(payload_).display();
    case Kind::ShardMismatch: {
      const auto& s = std::get<Shards>(payload_);
      // The text names the batch's shard first, the reverse of the order in `Shards` and
      // `shard_mismatch`: `shard_mismatch(4, 3)` reads "batch shard_id 3 does not match target
      // shard 4".
      return fmt::format("batch shard_id {} does not match target shard {}", s.found, s.expected);
    }
    case Kind::MissingEndpoint:
      return fmt::format("edge endpoint not found in shard: {}", std::get<std::string>(payload_));
    // No payload is read here, because the factory stores only `std::monostate`.
    case Kind::EmptyEffect:
      return "effect has no op set";
    case Kind::UnknownWriteOrigin:
      return fmt::format("unknown write origin: {}", std::get<int32_t>(payload_));
    case Kind::PrivilegedWriteOrigin:
      return fmt::format("normal proposal boundary rejects privileged write origin: {}",
                         std::get<int32_t>(payload_));
    case Kind::ImmutablePackRecord:
      return "normal writes cannot mutate Pack-tagged graph records";
    case Kind::InvalidBatch:
      return fmt::format("invalid effects batch: {}", std::get<std::string>(payload_));
    case Kind::ResourceLimit:
      return fmt::format("graph authorization scan exceeds {} limit",
                         std::get<std::string>(payload_));
    case Kind::UpgradeRequired:
      return fmt::format("graph storage layout requires upgrade: {}",
                         std::get<std::string>(payload_));
    case Kind::Malformed:
      return fmt::format("malformed data: {}", std::get<std::string>(payload_));
  }
  return {};
}

}  // namespace kelvarin::graph
