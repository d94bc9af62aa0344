// The canonical protobuf codec of every stored, replicated or hashed message.
//
// The encoder walks a message through its descriptor so that one implementation serves every
// schema: fields in ascending number; implicit-presence scalars left out at their default (a
// floating-point zero of either sign included); explicit-presence fields, present sub-messages and
// set oneof cases written even when zero or empty; packed scalars as one run; map entries sorted
// by key, with a default key or value left out of the entry and the last of equal keys kept;
// unknown fields never written. Equal messages therefore give equal bytes. What the walk needs of
// a message type's descriptor is read once per thread and type; node records and coherence
// counters, coded for every created element, and effects batches, their node-creating effects and
// property values, coded for every write, are read and written through their generated accessors
// with the same bytes, checks and errors. A message of a dynamic factory always takes the walk.
//
// The decoder is strict: strings must be valid UTF-8, at most 100 nested sub-messages are entered
// (a map entry counts as one), keys beyond 32 bits or with field number 0 or wire type 6 or 7,
// declared fields arriving with a wire type other than their own, truncated data and bad varints
// are refused; unknown fields are skipped; repeated numeric fields are read packed or not.
// A failed decode leaves no partial message behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace google::protobuf {
class Message;
}

namespace kelvarin::proto {

// The nesting budget of a decode: sub-messages entered below the outermost message.
inline constexpr int kDecodeRecursionBudget = 100;

class CodecError {
 public:
  enum class Kind {
    WrongWireType,       // a declared field arriving with a wire type that is not its own
    InvalidKey,          // a key whose varint is beyond the 32-bit range
    InvalidWireType,     // a key with wire type 6 or 7
    InvalidTag,          // a key with field number 0
    BadVarint,           // a varint longer than ten bytes or beyond 64 bits, a key beyond 5 bytes
    Truncated,           // the input ends inside a key, a varint or a fixed-width value
    LengthExceeded,      // a length prefix that runs past the end of the enclosing bytes
    UnexpectedEndGroup,  // an end-group key with no matching start-group key
    InvalidUtf8,         // a string field that is not UTF-8
    RecursionLimit,      // more nested sub-messages than the budget allows
  };

  // detail fills the placeholder of the description: the key value of InvalidKey, the wire type
  // number of InvalidWireType; see wrong_wire_type() for WrongWireType.
  CodecError(Kind kind, std::string detail = {});

  // A field with number-coded wire type `got` where its declaration asks for `expected`.
  static CodecError wrong_wire_type(uint32_t got, uint32_t expected);

  Kind kind() const { return kind_; }
  // The (message, field) pairs through which the failing field was reached, innermost first, each
  // as "Message.field" with the message's short name; a field of a oneof is named by its oneof
  // (e.g. "Effect.op", "PValue.kind", "AttributesEntry.value", "NodeRecord.attributes"). Empty
  // when the failure lies in the outermost message's own keys.
  const std::vector<std::string>& path() const { return path_; }
  // The description alone, without the path, e.g. "invalid wire type: Varint (expected
  // LengthDelimited)".
  std::string message() const;
  // The full text: "failed to decode Protobuf message: ", then "Message.field: " for each pair of
  // the path, innermost first, then the description.
  std::string display() const;

  // Used while unwinding: appends the next enclosing (message, field) pair to the path.
  void add_outer(std::string frame);

 private:
  Kind kind_;
  std::string detail_;
  std::vector<std::string> path_;
};

// Appends the canonical encoding of m to *out.
void encode_canonical_to(const google::protobuf::Message& m, std::string* out);

// The canonical encoding of m.
std::string encode_canonical(const google::protobuf::Message& m);

// The length of the canonical encoding of m.
size_t canonical_size(const google::protobuf::Message& m);

// Clears *out and decodes bytes into it. On failure *out is left cleared.
common::Status<CodecError> decode_canonical(std::string_view bytes, google::protobuf::Message* out);

// Merges bytes into *out by the protobuf merge rules (later scalars win, sub-messages merge,
// repeated fields append, a later oneof case replaces an earlier one, a later map entry replaces
// an earlier one with the same key). On failure *out is unchanged.
common::Status<CodecError> merge_canonical(std::string_view bytes, google::protobuf::Message* out);

// Whether the bytes are valid UTF-8 (shortest forms only, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view s);

}  // namespace kelvarin::proto

KELVARIN_DISPLAY_FORMATTER(kelvarin::proto::CodecError);
