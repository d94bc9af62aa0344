/*
 * Turns bytes into hex out of line, so the header needn't include common/hex.h.
 */
#include "graph/apply/effect_util.h"

#include "common/hex.h"

namespace kelvarin::graph::apply {

std::string hex_of(std::string_view bytes) { return common::to_hex(bytes); }

}  // namespace kelvarin::graph::apply
