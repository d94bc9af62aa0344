// The canonical decoder on effects batches, the replicated unit of every write.
#include <cstddef>
#include <cstdint>

#include "fuzz/canonical_check.h"
#include "kelvarin/v1/effects.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kelvarin::fuzz::check_canonical(kelvarin::v1::EffectsBatch::default_instance(),
                                  std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
