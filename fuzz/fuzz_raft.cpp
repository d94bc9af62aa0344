// The raft core's record decoders: messages from peers and the entries, states and snapshots read
// back from storage. The first byte picks the decoder. What decodes must encode to bytes that
// decode to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "raft/core/codec.h"

namespace {

using namespace kelvarin::raft::core;

// Compares records rather than bytes, so input that decodes without being in the encoder's own
// form still passes if the encoder's output decodes to an equal record.
template <typename T, typename Decode, typename Encode>
void round_trip(const char* what, std::string_view bytes, Decode decode, Encode encode) {
  auto first = decode(bytes);
  // Refusing arbitrary bytes is a valid outcome, so only input that decodes goes on to the checks.
  if (!first) return;
  auto again = decode(encode(*first));
  if (!again) {
    std::fprintf(stderr, "%s: own encoding refused: %s\n", what, again.error().c_str());
    std::abort();
  }
  if (!(*again == *first)) {
    std::fprintf(stderr, "%s: changed across encode and decode\n", what);
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The size check above keeps size - 1 from wrapping; a one-byte input gives the decoder an empty
  // view.
  const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The remainder gives each byte value a decoder: 10 picks case 2, and 255 leaves 7, the default.
  // raft_seeds writes these same numbers, so renumbering a case sends its seeds to another
  // decoder.
  switch (data[0] % 8) {
    case 0:
      round_trip<Message>("Message", in, decode_message, encode_message);
      break;
    case 1: {
      round_trip<Entry>("Entry", in, decode_entry, encode_entry);
      // round_trip does not return its record, so the entry is decoded again to compare the
      // reported size with the real length.
      if (auto e = decode_entry(in)) {
        if (entry_encoded_size(*e) != encode_entry(*e).size()) {
          std::fprintf(stderr, "entry_encoded_size disagrees with the encoding\n");
          std::abort();
        }
      }
      break;
    }
    case 2:
      round_trip<HardState>("HardState", in, decode_hard_state, encode_hard_state);
      break;
    case 3:
      round_trip<ConfState>("ConfState", in, decode_conf_state, encode_conf_state);
      break;
    case 4:
      round_trip<SnapshotMetadata>("SnapshotMetadata", in, decode_snapshot_metadata,
                                   encode_snapshot_metadata);
      break;
    case 5:
      round_trip<Snapshot>("Snapshot", in, decode_snapshot, encode_snapshot);
      break;
    case 6:
      round_trip<ConfChange>("ConfChange", in, decode_conf_change, encode_conf_change);
      break;
    default:
      round_trip<ConfChangeV2>("ConfChangeV2", in, decode_conf_change_v2, encode_conf_change_v2);
      break;
  }
  return 0;
}
