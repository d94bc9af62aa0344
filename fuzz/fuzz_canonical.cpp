// The canonical decoder on stored records: the first byte picks the message type, the rest is the
// encoding.
#include <cstddef>
#include <cstdint>

#include "fuzz/canonical_check.h"
#include "kelvarin/v1/records.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarin::v1;
  // The order is part of the input format: moving an entry changes which type a saved input
  // exercises. With these 14 entries, a first byte of 16 picks index 2, PValue.
  static const google::protobuf::Message* const kTypes[] = {
      &NodeRecord::default_instance(),
      &EdgeRecord::default_instance(),
      &PValue::default_instance(),
      &SchemaMap::default_instance(),
      &DedupEntry::default_instance(),
      &SessionMessage::default_instance(),
      &EnrichCheckpoint::default_instance(),
      &Stats::default_instance(),
      &DreamJob::default_instance(),
      &ContextManifest::default_instance(),
      &TriggerSub::default_instance(),
      &Lease::default_instance(),
      &CoherenceCounters::default_instance(),
      &CoherenceStats::default_instance(),
  };
  // Without a first byte there is no type to pick, and data[0] would read past the input.
  if (size == 0) return 0;
  const auto* type = kTypes[data[0] % (sizeof kTypes / sizeof kTypes[0])];
  // A one-byte input is still checked, as an empty encoding.
  kelvarin::fuzz::check_canonical(
      *type, std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  return 0;
}
