/*
 * Converts between gRPC-Web bytes and plain values: content types, base64, length-prefixed frames,
 * percent-encoded text and timeout strings. On the way in, decode_request undoes the base64 of the
 * text form first and then cuts the bytes into message payloads. On the way out, trailers_frame
 * builds a header block and hands it to encode_frame, which adds the five-byte prefix and, in text
 * mode, the base64. Parsers report bad input through an empty optional or an error string.
 * Base64Stream alone keeps state between calls, so its feed calls must come in stream order with
 * finish last.
 */
#include "server/grpc_web.h"

#include <fmt/format.h>

#include <array>

namespace kelvarin::server::grpc_web {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Built at compile time. Entries start at -1 because 0 is a real value, that of 'A'; base64_decode
// rejects a character by that negative sign.
constexpr std::array<int8_t, 256> make_decode_table() {
  std::array<int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<uint8_t>(kAlphabet[i])] = int8_t(i);
  return t;
}
constexpr std::array<int8_t, 256> kDecode = make_decode_table();

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

std::string to_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower(c);
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<Mode> mode_of(std::string_view content_type) {
  // Without a ';' find returns npos, and substr then takes the whole string. Trimming after the
  // cut also drops a space left before the ';'.
  std::string type = to_lower(trim(content_type.substr(0, content_type.find(';'))));
  if (type == "application/grpc-web" || type == "application/grpc-web+proto") return Mode::Binary;
  if (type == "application/grpc-web-text" || type == "application/grpc-web-text+proto") {
    return Mode::Text;
  }
  return std::nullopt;
}

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The uint8_t casts matter where char is signed: a byte such as 0xFF would otherwise
    // sign-extend and overwrite its neighbours' bits.
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16 | uint32_t(uint8_t(bytes[i + 1])) << 8 |
                 uint8_t(bytes[i + 2]);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes remain, placed at the top of the 24-bit group with zeros below. The single
    // byte 0x4D gives v = 0x4D0000, sextets 19 and 16, hence "TQ==".
    uint32_t v = uint32_t(uint8_t(bytes[i])) << 16;
    if (rest == 2) v |= uint32_t(uint8_t(bytes[i + 1])) << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::optional<std::string> base64_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  uint32_t acc = 0;
  int have = 0;  // sextets in acc
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '=') {
      // Padding ends a quantum of 2 or 3 sextets; the next segment may follow.
      if (have < 2) return std::nullopt;
      // Two sextets carry 12 bits, one byte plus 4 spare; three carry 18, two bytes plus 2 spare.
      // For "TQ==", acc is 0x4D0 and the shift by 4 gives back 0x4D.
      size_t pads = have == 2 ? 2 : 1;
      for (size_t p = 0; p < pads; ++p) {
        if (i + p >= text.size() || text[i + p] != '=') return std::nullopt;
      }
      i += pads;
      if (have == 2) {
        out += char((acc >> 4) & 0xff);
      } else {
        out += char((acc >> 10) & 0xff);
        out += char((acc >> 2) & 0xff);
      }
      acc = 0;
      have = 0;
      continue;
    }
    int8_t v = kDecode[static_cast<uint8_t>(c)];
    if (v < 0) return std::nullopt;
    acc = acc << 6 | uint32_t(v);
    if (++have == 4) {
      out += char((acc >> 16) & 0xff);
      out += char((acc >> 8) & 0xff);
      out += char(acc & 0xff);
      acc = 0;
      have = 0;
    }
    ++i;
  }
  // Unpadded tail.
  if (have == 1) return std::nullopt;
  if (have == 2) out += char((acc >> 4) & 0xff);
  if (have == 3) {
    out += char((acc >> 10) & 0xff);
    out += char((acc >> 2) & 0xff);
  }
  return out;
}

std::string Base64Stream::feed(std::string_view bytes) {
  carry_.append(bytes);
  // Holding back the remainder keeps '=' out of the middle of the text. Feeding 4 bytes emits 4
  // characters and carries 1 byte; feeding 2 more completes the next group.
  size_t whole = carry_.size() / 3 * 3;
  std::string out = base64_encode(std::string_view(carry_).substr(0, whole));
  carry_.erase(0, whole);
  return out;
}

std::string Base64Stream::finish() {
  // At most two bytes are left here, so this yields one padded group, or nothing when the total
  // was a multiple of three.
  std::string out = base64_encode(carry_);
  carry_.clear();
  return out;
}

std::expected<std::vector<std::string>, std::string> decode_request(Mode mode,
                                                                    std::string_view body) {
  std::string decoded;
  if (mode == Mode::Text) {
    std::optional<std::string> d = base64_decode(body);
    if (!d) return std::unexpected("request body is not valid base64");
    decoded = std::move(*d);
    // The view now points into `decoded`, which is declared outside the if so that it outlives the
    // loop below.
    body = decoded;
  }
  std::vector<std::string> messages;
  size_t pos = 0;
  while (pos < body.size()) {
    if (body.size() - pos < 5) return std::unexpected("truncated gRPC-Web frame header");
    uint8_t flag = static_cast<uint8_t>(body[pos]);
    uint32_t len = uint32_t(uint8_t(body[pos + 1])) << 24 | uint32_t(uint8_t(body[pos + 2])) << 16 |
                   uint32_t(uint8_t(body[pos + 3])) << 8 | uint32_t(uint8_t(body[pos + 4]));
    pos += 5;
    // Comparing against the bytes left, rather than computing pos + len, cannot overflow, as pos
    // never exceeds the size.
    if (body.size() - pos < len) return std::unexpected("truncated gRPC-Web frame");
    if (flag & kTrailersFlag) return std::unexpected("a request carries no trailers frame");
    // serve_call compares this exact text to choose between UNIMPLEMENTED and INTERNAL. The
    // trailers test comes first, so a flag of 0x81 is reported as trailers.
    if (flag & kCompressedFlag) return std::unexpected(std::string(kCompressedError));
    if (flag != kMessageFlag) return std::unexpected(fmt::format("unknown frame flag {}", flag));
    messages.emplace_back(body.substr(pos, len));
    pos += len;
  }
  return messages;
}

std::string encode_frame(Mode mode, uint8_t flag, std::string_view payload) {
  std::string frame;
  frame.reserve(5 + payload.size());
  frame += char(flag);
  uint32_t len = static_cast<uint32_t>(payload.size());
  frame += char(len >> 24);
  frame += char((len >> 16) & 0xff);
  frame += char((len >> 8) & 0xff);
  frame += char(len & 0xff);
  frame += payload;
  // Text mode pads each frame separately. For one continuous base64 text, serve_call asks for
  // Binary here and passes the result through Base64Stream.
  return mode == Mode::Text ? base64_encode(frame) : frame;
}

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    uint8_t b = static_cast<uint8_t>(c);
    // '%' itself is escaped so that decoding is unambiguous. UTF-8 is escaped byte by byte: 0xC3
    // 0xA9 becomes "%C3%A9".
    if (b < 0x20 || b > 0x7e || c == '%') {
      out += fmt::format("%{:02X}", b);
    } else {
      out += c;
    }
  }
  return out;
}

std::string trailers_frame(Mode mode, int status, std::string_view message,
                           const std::vector<std::pair<std::string, std::string>>& trailers) {
  std::string block = fmt::format("grpc-status: {}\r\n", status);
  if (!message.empty()) block += fmt::format("grpc-message: {}\r\n", percent_encode(message));
  for (const auto& [key, value] : trailers) {
    block += key;
    block += ": ";
    block += value;
    block += "\r\n";
  }
  return encode_frame(mode, kTrailersFlag, block);
}

std::optional<std::chrono::nanoseconds> parse_timeout(std::string_view value) {
  // At least one digit and a unit, at most eight digits, so n stays below 100,000,000 and the loop
  // cannot overflow.
  if (value.size() < 2 || value.size() > 9) return std::nullopt;
  std::string_view digits = value.substr(0, value.size() - 1);
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  using namespace std::chrono;
  int64_t unit_ns;
  switch (value.back()) {
    case 'H':
      unit_ns = duration_cast<nanoseconds>(hours(1)).count();
      break;
    case 'M':
      unit_ns = duration_cast<nanoseconds>(minutes(1)).count();
      break;
    case 'S':
      unit_ns = duration_cast<nanoseconds>(seconds(1)).count();
      break;
    case 'm':
      unit_ns = duration_cast<nanoseconds>(milliseconds(1)).count();
      break;
    case 'u':
      unit_ns = duration_cast<nanoseconds>(microseconds(1)).count();
      break;
    case 'n':
      unit_ns = 1;
      break;
    default:
      return std::nullopt;
  }
  // Eight digits of hours are centuries past what a nanosecond count holds: such a wait is the
  // longest there is, never a count that wrapped around into the past.
  if (n > nanoseconds::max().count() / unit_ns) return nanoseconds::max();
  // The division above guarantees this product fits. For hours the quotient is 2562047: "2562047H"
  // is multiplied out, while "2562048H" already returned the maximum.
  return nanoseconds(n * unit_ns);
}

}  // namespace kelvarin::server::grpc_web
