// The canonical protobuf codec of every stored, replicated or hashed message.
//
// The encoder walks a message through its descriptor so that one implementation serves every
// schema: fields in ascending number; implicit-presence scalars left out at their default (a
// floating-point zero of either sign included); explicit-presence fields, present sub-messages and
// set oneof cases written even when zero or empty; packed scalars as one run; map entries sorted
// by key, with a default key or value left out of the entry and the last of equal keys kept;
// unknown fields never written. Equal messages therefore give equal bytes.
//
// The decoder is strict: strings must be valid UTF-8, at most 100 nested sub-messages are entered
// (a map entry counts as one), tags with field number 0 or wire type 6 or 7, truncated data and
// bad varints are refused; unknown fields are skipped; repeated scalars are read packed or not.
// A failed decode leaves no partial message behind.
#pragma once

#include <cstddef>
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
    Truncated,        // the input ends inside a tag, a value or a length-delimited field
    BadVarint,        // a varint longer than ten bytes or beyond 64 bits
    InvalidTag,       // field number 0, or a tag beyond the 32-bit range
    InvalidWireType,  // wire type 6 or 7, or an end-group tag with no matching start
    BadPackedLength,  // a packed run of fixed-width values whose length is not a multiple
    InvalidUtf8,      // a string field that is not UTF-8
    RecursionLimit,   // more nested sub-messages than the budget allows
  };

  CodecError(Kind kind, std::string detail = {});

  Kind kind() const { return kind_; }
  // The fields passed through, outermost first, each as "Message.field" with the message's
  // short name (e.g. "NodeRecord.attributes", "AttributesEntry.value", "PValue.string_value").
  const std::vector<std::string>& path() const { return path_; }
  // The failure alone, without the path.
  std::string message() const;
  // The failure followed by the path, e.g.
  // "invalid string value: data is not UTF-8 encoded (at NodeRecord.attributes >
  // AttributesEntry.value > PValue.string_value)".
  std::string display() const;

  // Used while unwinding: prepends one level to the path.
  void push_front(std::string frame);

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
