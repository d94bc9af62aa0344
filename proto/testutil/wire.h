// Test helpers for wire-form tests: byte strings written as spaced hexadecimal, and golden checks
// through the canonical codec in both directions.
#pragma once

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "proto/canonical.h"

namespace kelvarin::proto::testutil {

// "0a 01 ff" -> bytes; blanks are ignored.
inline std::string unhex(std::string_view text) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    ADD_FAILURE() << "bad hex digit " << c;
    return 0;
  };
  std::string out;
  int hi = -1;
  for (char c : text) {
    if (c == ' ') continue;
    if (hi < 0) {
      hi = nibble(c);
    } else {
      out.push_back(static_cast<char>(hi * 16 + nibble(c)));
      hi = -1;
    }
  }
  EXPECT_LT(hi, 0) << "odd number of hex digits in " << text;
  return out;
}

inline std::string hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// Encodes m, compares with the expected bytes, decodes them back into a fresh message of the same
// type and requires the decoded value to re-encode to the same bytes.
template <typename M>
void expect_golden(const M& m, std::string_view expected_hex) {
  std::string want = unhex(expected_hex);
  std::string got = encode_canonical(m);
  EXPECT_EQ(hex(got), hex(want));
  EXPECT_EQ(canonical_size(m), want.size());
  M back;
  auto st = decode_canonical(want, &back);
  ASSERT_TRUE(st.has_value()) << st.error().display();
  EXPECT_EQ(hex(encode_canonical(back)), hex(want));
}

template <typename M>
M decode_ok(std::string_view expected_hex) {
  M m;
  auto st = decode_canonical(unhex(expected_hex), &m);
  EXPECT_TRUE(st.has_value()) << st.error().display();
  return m;
}

// One arm of a oneof: its field number, field name and message type name.
struct OneofArm {
  int number;
  const char* name;
  const char* message;
};

// The message `d` has exactly these fields, each a message-typed arm of the oneof `oneof`.
inline void expect_oneof_arms(const google::protobuf::Descriptor* d, std::string_view oneof,
                              std::span<const OneofArm> arms) {
  ASSERT_EQ(d->field_count(), static_cast<int>(arms.size()));
  for (const OneofArm& a : arms) {
    SCOPED_TRACE(a.name);
    const auto* f = d->FindFieldByNumber(a.number);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->name(), a.name);
    ASSERT_NE(f->message_type(), nullptr);
    EXPECT_EQ(f->message_type()->name(), a.message);
    ASSERT_NE(f->containing_oneof(), nullptr);
    EXPECT_EQ(f->containing_oneof()->name(), oneof);
  }
}

}  // namespace kelvarin::proto::testutil
