// Lower-case hexadecimal text of byte strings, and back.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kelvarin::common {

std::string to_hex(std::span<const uint8_t> bytes);
std::string to_hex(std::string_view bytes);

// Accepts either letter case; absent on an odd length or a character that is not a hex digit.
std::optional<std::vector<uint8_t>> from_hex(std::string_view text);

}  // namespace kelvarin::common
