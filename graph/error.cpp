#include "graph/error.h"

#include <fmt/format.h>

namespace kelvarin::graph {

std::string GraphError::display() const {
  switch (kind_) {
    case Kind::Tulm:
      return std::get<tulmdb::TulmError>(payload_).display();
    case Kind::Decode:
      return std::get<proto::CodecError>(payload_).display();
    case Kind::UpgradeRequired:
      return fmt::format("graph storage layout requires upgrade: {}",
                         std::get<std::string>(payload_));
    case Kind::Malformed:
      return fmt::format("malformed data: {}", std::get<std::string>(payload_));
  }
  return {};
}

}  // namespace kelvarin::graph
