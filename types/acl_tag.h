// `AclTag`: the access scope of a stored node or edge, a kind (Group, Content, Pack) and an
// unsigned 64-bit id, with a fixed 9-byte form: the tag byte, then the id big-endian.
//
// Tags order by kind first (Group < Content < Pack), then by id as an unsigned number, which is
// exactly the byte order of their 9-byte forms: an ordered set of tags and a sorted list of their
// bytes agree.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/display_formatter.h"

namespace kelvarin::types {

// The error of AclTag::from_bytes: a tag byte that names no kind.
struct AclTagError {
  enum class Kind : uint8_t { UnknownTagByte };
  Kind kind = Kind::UnknownTagByte;
  uint8_t tag_byte = 0;

  std::string display() const;
};

class AclTag {
 public:
  // The values are the tag bytes.
  enum class Kind : uint8_t { Group = 0, Content = 1, Pack = 2 };

  static constexpr size_t kEncodedSize = 9;
  using Bytes = std::array<uint8_t, kEncodedSize>;

  // The Group tag with id 0, which is also the tag of the empty group name.
  constexpr AclTag() = default;
  constexpr AclTag(Kind kind, uint64_t id) : kind_(kind), id_(id) {}
  static constexpr AclTag group(uint64_t id) { return AclTag(Kind::Group, id); }
  static constexpr AclTag content(uint64_t id) { return AclTag(Kind::Content, id); }
  static constexpr AclTag pack(uint64_t id) { return AclTag(Kind::Pack, id); }

  // The Group tag of a group name: 64-bit FNV-1a over the name's bytes, except that the empty name
  // gives id 0. No normalisation: case, blanks and Unicode form all change the id.
  static AclTag group_for(std::string_view name);

  constexpr Kind kind() const { return kind_; }
  constexpr uint64_t id() const { return id_; }

  Bytes to_bytes() const;
  // Callers holding a byte string of another length reject it themselves.
  static std::expected<AclTag, AclTagError> from_bytes(std::span<const uint8_t, kEncodedSize> b);

  friend constexpr bool operator==(const AclTag&, const AclTag&) = default;
  // Member order (kind, then id) gives the required order.
  friend constexpr std::strong_ordering operator<=>(const AclTag&, const AclTag&) = default;

  size_t hash() const;
  template <typename H>
  friend H AbslHashValue(H h, const AclTag& t) {
    return H::combine(std::move(h), static_cast<uint8_t>(t.kind_), t.id_);
  }

  // Diagnostic text only, e.g. Group(12345).
  std::string display() const;

 private:
  Kind kind_ = Kind::Group;
  uint64_t id_ = 0;
};

std::ostream& operator<<(std::ostream& os, const AclTag& t);
std::ostream& operator<<(std::ostream& os, const AclTagError& e);

}  // namespace kelvarin::types

template <>
struct std::hash<kelvarin::types::AclTag> {
  size_t operator()(const kelvarin::types::AclTag& t) const noexcept { return t.hash(); }
};

KELVARIN_DISPLAY_FORMATTER(kelvarin::types::AclTag);
KELVARIN_DISPLAY_FORMATTER(kelvarin::types::AclTagError);
