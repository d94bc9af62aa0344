// The MANIFEST decoder, and the column-family configurations it carries. What decodes must encode
// to bytes that decode to the same manifest.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "tulmdb/config.h"
#include "tulmdb/manifest/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarin::tulmdb;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // A configuration on its own, as an open decodes it from each family's record.
  (void)ColumnFamilyConfig::decode(in);
  auto m = Manifest::decode(in);
  if (!m) return 0;
  for (const auto& cf : m->cfs) (void)ColumnFamilyConfig::decode(cf.config);
  auto again = Manifest::decode(m->encode());
  if (!again) {
    std::fprintf(stderr, "re-encoded manifest refused: %s\n", again.error().display().c_str());
    std::abort();
  }
  if (!(*again == *m)) {
    std::fprintf(stderr, "manifest changed across encode and decode\n");
    std::abort();
  }
  return 0;
}
