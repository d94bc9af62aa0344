// Order-preserving bytes of a scalar `Value`: the unsigned lexicographic order of the bytes
// follows the value order, so range-index keys built from them can be range-scanned and
// prefix-matched. One-way: nothing decodes them.
//
// Layout: one type byte, then the payload.
//   Null      00
//   Bool      01, then 00 (false) or 01 (true)
//   Int       02, then (x XOR 2^63) as 8 bytes big-endian
//   Float     03, then the IEEE bits big-endian, all inverted if the sign bit is set, else with
//             the sign bit set
//   Timestamp 04, then like Int
//   String    05, then the bytes with each 00 written as 00 FF, then the terminator 00 01
// Kinds therefore order Null < Bool < Int < Float < Timestamp < String (integers and floats do
// not interleave), and no encoding is a proper prefix of another, so keys may append further
// components after it. The two float zeros encode differently although they are equal values.
// Lists and maps have no encoding.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>

#include "common/display_formatter.h"
#include "types/value.h"

namespace kelvarin::types {

struct OrdvalError {
  enum class Kind : uint8_t { Unsupported };
  Kind kind = Kind::Unsupported;
  // The kind that has no encoding: "List" or "Map".
  std::string_view what;

  std::string display() const;
};

std::ostream& operator<<(std::ostream& os, const OrdvalError& e);

namespace ordval {

// The encoding of a scalar value; lists and maps give OrdvalError::Kind::Unsupported.
std::expected<std::string, OrdvalError> encode(const Value& v);

// Appends the encoding to `out` (keys put further components around it). On error nothing is
// appended.
std::expected<void, OrdvalError> encode_to(const Value& v, std::string& out);

// Appends the encoding of the string value holding `s`, as `encode_to` would.
void encode_string_to(std::string_view s, std::string& out);

}  // namespace ordval
}  // namespace kelvarin::types

KELVARIN_DISPLAY_FORMATTER(kelvarin::types::OrdvalError);
