#include "common/text.h"

#include <charconv>
#include <cstdint>
#include <cstring>

namespace kelvarin::common {

namespace {

void append_hex(std::string& out, unsigned v) {
  static constexpr char kHex[] = "0123456789abcdef";
  if (v >= 0x10) out.push_back(kHex[v >> 4]);
  out.push_back(kHex[v & 0xF]);
}

// The control characters every form writes short; false for any other.
bool append_short_escape(std::string& out, unsigned c) {
  switch (c) {
    case '\n':
      out += "\\n";
      return true;
    case '\r':
      out += "\\r";
      return true;
    case '\t':
      out += "\\t";
      return true;
    default:
      return false;
  }
}

// `c` as \u{H} or \u{HH}.
void append_braced(std::string& out, unsigned c) {
  out += "\\u{";
  append_hex(out, c);
  out.push_back('}');
}

// The two quoting forms differ only in how they write control characters: `quote` as `\xHH`,
// the engine's form as `\0` and `\u{H}`.
enum class ControlStyle { Hex, Braced };

void append_escaped(std::string& out, std::string_view s, ControlStyle style) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(ch);
    } else if (c >= 0x20 && c != 0x7F) {
      out.push_back(ch);
    } else if (append_short_escape(out, c)) {
      continue;
    } else if (style == ControlStyle::Hex) {
      out += "\\x";
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else if (c == 0) {
      out += "\\0";
    } else {
      append_braced(out, c);
    }
  }
  out.push_back('"');
}

// Length of the valid UTF-8 sequence that starts at s[i], or 0 when the byte there does not start
// one (a stray continuation byte, a truncated or overlong sequence, a surrogate, a code point
// above U+10FFFF).
size_t valid_sequence_len(std::string_view s, size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  const size_t len = b0 < 0x80             ? 1
                     : (b0 & 0xE0) == 0xC0 ? 2
                     : (b0 & 0xF0) == 0xE0 ? 3
                     : (b0 & 0xF8) == 0xF0 ? 4
                                           : 0;
  if (len == 0 || i + len > s.size()) return 0;
  return valid_utf8(s.substr(i, len)) ? len : 0;
}

}  // namespace

void append_quoted(std::string& out, std::string_view s) {
  append_escaped(out, s, ControlStyle::Hex);
}

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_quoted(out, s);
  return out;
}

std::string debug_quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  append_escaped(out, s, ControlStyle::Braced);
  return out;
}

std::string escape_for_terminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    const size_t len = valid_sequence_len(s, i);
    if (len == 0) {
      out += "\\x{";
      append_hex(out, static_cast<unsigned char>(s[i]));
      out.push_back('}');
      ++i;
      continue;
    }
    const auto b0 = static_cast<unsigned char>(s[i]);
    unsigned control;
    if (b0 < 0x20 || b0 == 0x7F) {
      control = b0;
    } else if (b0 == 0xC2 && static_cast<unsigned char>(s[i + 1]) <= 0x9F) {
      control = static_cast<unsigned char>(s[i + 1]);  // U+0080..U+009F
    } else {
      out.append(s.substr(i, len));
      i += len;
      continue;
    }
    i += len;
    if (!append_short_escape(out, control)) append_braced(out, control);
  }
  return out;
}

std::string quote_for_terminal(std::string_view s) { return escape_for_terminal(quote(s)); }

std::string plain_decimal(double v) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  // sci is D[.DDD]e[+-]XX: gather the digits and the exponent, then place the point.
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::from_chars(sci.data() + e + (sci[e + 1] == '+' ? 2 : 1), sci.data() + sci.size(), exp);
  // The value is d.ddd x 10^exp: the decimal point goes after digit number exp + 1.
  const int point = exp + 1;
  if (point <= 0) {
    out += "0.";
    out.append(static_cast<size_t>(-point), '0');
    out += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out += digits;
    out.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out += digits.substr(0, static_cast<size_t>(point));
    out += '.';
    out += digits.substr(static_cast<size_t>(point));
  }
  return out;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<uint8_t>(s[i]);
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
      ++i;
      continue;
    }
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // range of the first continuation byte
    if (b >= 0xC2 && b <= 0xDF) {
      need = 1;
    } else if (b == 0xE0) {
      need = 2, lo = 0xA0;
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
      need = 2;
    } else if (b == 0xED) {
      need = 2, hi = 0x9F;
    } else if (b == 0xF0) {
      need = 3, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
      need = 3;
    } else if (b == 0xF4) {
      need = 3, hi = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Take the longest valid prefix of the sequence; a broken one is replaced once and the byte
    // that broke it is looked at again.
    size_t j = 1;
    for (; j <= need; ++j) {
      if (i + j >= s.size()) break;
      auto c = static_cast<uint8_t>(s[i + j]);
      uint8_t l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (c < l || c > h) break;
    }
    if (j == need + 1) {
      out.append(s.substr(i, need + 1));
      i += need + 1;
    } else {
      out += kReplacement;
      i += j;
    }
  }
  return out;
}

bool valid_utf8(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto* end = p + s.size();
  while (p < end) {
    // Stored texts are mostly ASCII: eight such bytes at a time.
    if (end - p >= 8) {
      uint64_t w;
      std::memcpy(&w, p, 8);
      if ((w & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    uint8_t c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    size_t n;
    uint8_t lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      n = 3;
      if (c == 0xE0) lo = 0xA0;  // no overlong forms
      if (c == 0xED) hi = 0x9F;  // no surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      n = 4;
      if (c == 0xF0) lo = 0x90;  // no overlong forms
      if (c == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<size_t>(end - p) < n) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (size_t i = 2; i < n; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += n;
  }
  return true;
}

}  // namespace kelvarin::common
