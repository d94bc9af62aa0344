#include "types/ordval.h"

#include <fmt/format.h>

#include <bit>
#include <ostream>

#include "common/coding.h"

namespace kelvarin::types {

std::string OrdvalError::display() const {
  return fmt::format("no order-preserving encoding for {}", what);
}

std::ostream& operator<<(std::ostream& os, const OrdvalError& e) { return os << e.display(); }

namespace ordval {
namespace {

constexpr uint64_t kSignBit = uint64_t{1} << 63;

// Negative patterns (sign set) are inverted so that larger magnitudes come first; non-negative
// ones get the sign bit so that they follow every negative one. NaNs land beyond the infinities
// on the side of their sign.
uint64_t float_key(double d) {
  uint64_t b = std::bit_cast<uint64_t>(d);
  return (b & kSignBit) != 0 ? ~b : (b | kSignBit);
}

}  // namespace

void encode_string_to(std::string_view s, std::string& out) {
  out.reserve(out.size() + s.size() + 3);
  out.push_back('\x05');
  // A zero byte is escaped as 00 FF so that only the terminator 00 01 ends the text: a text
  // sorts before its extensions, and an embedded zero sorts as the raw byte would. The runs
  // between zero bytes (the whole text, nearly always) are copied at once.
  for (;;) {
    const size_t zero = s.find('\x00');
    if (zero == std::string_view::npos) break;
    out.append(s.data(), zero + 1);
    out.push_back('\xff');
    s.remove_prefix(zero + 1);
  }
  out.append(s);
  out.push_back('\x00');
  out.push_back('\x01');
}

std::expected<void, OrdvalError> encode_to(const Value& v, std::string& out) {
  switch (v.kind()) {
    case Value::Kind::Null:
      out.push_back('\x00');
      return {};
    case Value::Kind::Bool:
      out.push_back('\x01');
      out.push_back(v.as_bool() ? '\x01' : '\x00');
      return {};
    case Value::Kind::Int:
      out.push_back('\x02');
      common::put_be64(out, static_cast<uint64_t>(v.as_int()) ^ kSignBit);
      return {};
    case Value::Kind::Float:
      out.push_back('\x03');
      common::put_be64(out, float_key(v.as_float()));
      return {};
    case Value::Kind::Timestamp:
      out.push_back('\x04');
      common::put_be64(out, static_cast<uint64_t>(v.as_timestamp()) ^ kSignBit);
      return {};
    case Value::Kind::String:
      encode_string_to(v.as_string(), out);
      return {};
    case Value::Kind::List:
    case Value::Kind::Map:
      return std::unexpected(
          OrdvalError{OrdvalError::Kind::Unsupported, Value::kind_name(v.kind())});
  }
  return std::unexpected(OrdvalError{OrdvalError::Kind::Unsupported, Value::kind_name(v.kind())});
}

std::expected<std::string, OrdvalError> encode(const Value& v) {
  std::string out;
  auto r = encode_to(v, out);
  if (!r) return std::unexpected(r.error());
  return out;
}

}  // namespace ordval
}  // namespace kelvarin::types
