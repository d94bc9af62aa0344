/*
 * Renders an ApplyError as text by switching on its kind and reading the payload its factory
 * stored; std::get throws if the two disagree.
 */
#include "graph/apply/applier.h"

#include <fmt/format.h>

namespace kelvarin::graph::apply {

std::string ApplyError::display() const {
  switch (kind_) {
    case Kind::Graph:
      return std::get<GraphError>(payload_).display();
    case Kind::Consensus:
      return fmt::format("raft consensus failed: {}", std::get<std::string>(payload_));
    case Kind::LostLeadership:
      // Only a loss in flight carries a note; otherwise the payload is std::monostate and get_if
      // returns null.
      if (const auto* note = std::get_if<std::string>(&payload_)) {
        return fmt::format("raft proposal lost leadership; {}", *note);
      }
      return "raft proposal lost leadership";
    case Kind::StaleRouting:
      return "raft proposal used stale routing";
    case Kind::Rejected:
      return fmt::format("committed effects batch rejected: {}", std::get<std::string>(payload_));
  }
  return {};
}

}  // namespace kelvarin::graph::apply
