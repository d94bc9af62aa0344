// Test helpers for wire-form tests: golden checks through the canonical codec in both directions
// (bytes in the spaced hexadecimal notation of common/testutil/hex.h) and decode failures.
#pragma once

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <string_view>

#include "common/testutil/hex.h"
#include "proto/canonical.h"

namespace kelvarin::proto::testutil {

using common::testutil::spaced_hex;
using common::testutil::unhex;

// Encodes m, compares with the expected bytes, decodes them back into a fresh message of the same
// type and requires the decoded value to re-encode to the same bytes.
template <typename M>
void expect_golden(const M& m, std::string_view expected_hex) {
  std::string want = unhex(expected_hex);
  std::string got = encode_canonical(m);
  EXPECT_EQ(spaced_hex(got), spaced_hex(want));
  EXPECT_EQ(canonical_size(m), want.size());
  M back;
  auto st = decode_canonical(want, &back);
  ASSERT_TRUE(st.has_value()) << st.error().display();
  EXPECT_EQ(spaced_hex(encode_canonical(back)), spaced_hex(want));
}

template <typename M>
M decode_ok(std::string_view expected_hex) {
  M m;
  auto st = decode_canonical(unhex(expected_hex), &m);
  EXPECT_TRUE(st.has_value()) << st.error().display();
  return m;
}

// The full error text of decoding `in_hex` as an M when that must fail, or "decoded" when it
// succeeds. A failed decode leaves no partial message behind, and the error formats as its display
// text.
template <typename M>
std::string decode_failure(std::string_view in_hex) {
  M m;
  auto st = decode_canonical(unhex(in_hex), &m);
  if (st) return "decoded";
  EXPECT_EQ(encode_canonical(m), "");
  EXPECT_EQ(fmt::format("{}", st.error()), st.error().display());
  return st.error().display();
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
