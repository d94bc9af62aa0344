// Fuzz target (libFuzzer): the 9-byte access tag form on arbitrary bytes. Every stored node and
// edge carries one, and the visibility filters of the read paths decode it. The form has a fixed
// length, so any nine bytes either name a kind (tag byte 0, 1 or 2) and write back unchanged, or
// are refused with the tag byte they carry. The bytes as a group name must hash without fault.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "types/acl_tag.h"

namespace {

using kelvarin::types::AclTag;

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)AclTag::group_for(std::string_view(reinterpret_cast<const char*>(data), size));
  if (size < AclTag::kEncodedSize) return 0;
  const std::span<const uint8_t, AclTag::kEncodedSize> in(data, AclTag::kEncodedSize);
  auto tag = AclTag::from_bytes(in);
  if (in[0] > 2) {
    check(!tag && tag.error().tag_byte == in[0]);
    return 0;
  }
  check(tag.has_value());
  const AclTag::Bytes again = tag->to_bytes();
  for (size_t i = 0; i < AclTag::kEncodedSize; ++i) check(again[i] == in[i]);
  // Tags order as their bytes do.
  const AclTag other = AclTag::content(0);
  const AclTag::Bytes ob = other.to_bytes();
  check((*tag < other) ==
        (std::lexicographical_compare(again.begin(), again.end(), ob.begin(), ob.end())));
  return 0;
}
