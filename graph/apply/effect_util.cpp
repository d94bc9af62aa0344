#include "graph/apply/effect_util.h"

#include <algorithm>

#include "common/blake3.h"
#include "common/hex.h"

namespace kelvarin::graph::apply {

storage::GroupHash16 group_hash16(std::string_view group_id) {
  const auto digest = common::blake3(group_id);
  storage::GroupHash16 out{};
  std::copy_n(digest.begin(), out.size(), out.begin());
  return out;
}

std::string hex_of(std::string_view bytes) { return common::to_hex(bytes); }

}  // namespace kelvarin::graph::apply
