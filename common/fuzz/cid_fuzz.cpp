// Fuzz target (libFuzzer): the CID parsers on arbitrary bytes. The first byte picks binary or
// text. A binary CID that parses must be canonical already (it renders back to the same bytes);
// any CID that parses must round-trip through both of its canonical forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "common/cid.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarin::common;
  if (size == 0) return 0;
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::expected<Cid, CidError> cid = (data[0] & 1) ? parse_cid_text(in) : parse_cid_bytes(in);
  if (!cid) return 0;
  if (!(data[0] & 1) && cid->to_bytes() != in) std::abort();
  auto again = parse_cid_bytes(cid->to_bytes());
  if (!again || *again != *cid) std::abort();
  auto from_text = parse_cid_text(cid->to_text());
  if (!from_text || *from_text != *cid) std::abort();
  return 0;
}
