/*
 * Turns group names into access tags and moves tags to and from their 9-byte form. The numeric
 * value of the kind is byte 0 of that form, so from_bytes has to accept the same three numbers
 * that to_bytes writes from the enum.
 */
#include "types/acl_tag.h"

#include <fmt/core.h>

#include <ostream>

#include "common/checksum.h"
#include "common/coding.h"

namespace kelvarin::types {

std::string AclTagError::display() const {
  return fmt::format("unknown AclTag tag byte {}", tag_byte);
}

AclTag AclTag::group_for(std::string_view name) {
  // The empty name is the one exception: it does not hash to the FNV offset basis.
  if (name.empty()) return group(0);
  return group(common::fnv1a64(name, common::kFnv64Offset));
}

AclTag::Bytes AclTag::to_bytes() const {
  Bytes b{};
  b[0] = static_cast<uint8_t>(kind_);
  common::store_be64(b.data() + 1, id_);
  return b;
}

std::expected<AclTag, AclTagError> AclTag::from_bytes(std::span<const uint8_t, kEncodedSize> b) {
  // The span's fixed extent of 9 keeps this 8-byte read from offset 1 in bounds, so the id can be
  // read before the tag byte is checked.
  const uint64_t id = common::get_be64(b.data() + 1);
  switch (b[0]) {
    case 0:
      return group(id);
    case 1:
      return content(id);
    case 2:
      return pack(id);
    default:
      return std::unexpected(AclTagError{AclTagError::Kind::UnknownTagByte, b[0]});
  }
}

size_t AclTag::hash() const {
  // Group adds 0 here, while the other kinds flip id bits, so one id under two kinds gives two
  // different inputs. The final multiplier is odd and thus invertible modulo 2^64.
  uint64_t h =
      (id_ ^ (static_cast<uint64_t>(kind_) * 0x9e3779b97f4a7c15ULL)) * 0xd6e8feb86659fd93ULL;
  // Multiplication carries only upwards, so the low bits of the product miss the high bits of the
  // id. Folding the upper half down brings them in.
  h ^= h >> 32;
  return static_cast<size_t>(h);
}

std::string AclTag::display() const {
  std::string_view name = kind_ == Kind::Group     ? "Group"
                          : kind_ == Kind::Content ? "Content"
                                                   : "Pack";
  return fmt::format("{}({})", name, id_);
}

std::ostream& operator<<(std::ostream& os, const AclTag& t) { return os << t.display(); }
std::ostream& operator<<(std::ostream& os, const AclTagError& e) { return os << e.display(); }

}  // namespace kelvarin::types
