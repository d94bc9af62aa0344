// Test helpers: stored property values (`PValue`) of one kind each, for building records.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "kelvarin/v1/records.pb.h"

namespace kelvarin::proto::testutil {

inline v1::PValue str(std::string s) {
  v1::PValue v;
  v.set_string_value(std::move(s));
  return v;
}
inline v1::PValue num(int64_t n) {
  v1::PValue v;
  v.set_int_value(n);
  return v;
}
inline v1::PValue ts(int64_t micros) {
  v1::PValue v;
  v.set_timestamp_us(micros);
  return v;
}
inline v1::PValue flag(bool b) {
  v1::PValue v;
  v.set_bool_value(b);
  return v;
}

}  // namespace kelvarin::proto::testutil
