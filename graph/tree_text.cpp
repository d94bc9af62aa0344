/*
 * Trims, lower-cases and decodes UTF-8 text with ICU. The three functions are independent and
 * share no state, so they can be called in any order. Trimming returns a view into the caller's
 * bytes, which must outlive it, while the other two build new strings. Ill-formed bytes stop
 * trimming but become U+FFFD in the new strings.
 */
#include "graph/tree_text.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include "common/error.h"

namespace kelvarin::graph::text {

std::string_view trim_white_space(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  int32_t begin = 0;
  while (begin < n) {
    int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, n, c);
    // ICU yields a negative value for an ill-formed sequence, so it ends the trim and stays in the
    // result.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    begin = next;
  }
  int32_t end = n;
  // Stepping back stops at begin, so all-blank input gives an empty view; " a " ends with begin 1
  // and end 2.
  while (end > begin) {
    int32_t prev = end;
    UChar32 c;
    U8_PREV(p, begin, prev, c);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    end = prev;
  }
  return s.substr(static_cast<size_t>(begin), static_cast<size_t>(end - begin));
}

std::string lower_full(std::string_view s) {
  bool ascii = true;
  for (char ch : s) ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
  // ASCII needs no context rules or length changes, so it skips both conversions.
  if (ascii) {
    std::string out(s);
    for (char& ch : out) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return out;
  }
  UErrorCode status = U_ZERO_ERROR;
  // A UTF-8 byte yields at most one UTF-16 unit (four bytes make a surrogate pair), so the byte
  // count is enough, plus a terminator.
  std::u16string wide(s.size() + 1, u'\0');
  int32_t wide_len = 0;
  u_strFromUTF8WithSub(wide.data(), static_cast<int32_t>(wide.size()), &wide_len, s.data(),
                       static_cast<int32_t>(s.size()), 0xFFFD, nullptr, &status);
  if (U_FAILURE(status)) KV_FATAL("utf-8 to utf-16 failed");
  // Full lower-casing grows a string by at most three code units per unit.
  std::u16string lower(static_cast<size_t>(wide_len) * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  // The root locale: no language-specific rules (Turkish dotless i and the like).
  const int32_t lower_len = u_strToLower(lower.data(), static_cast<int32_t>(lower.size()),
                                         wide.data(), wide_len, "", &status);
  if (U_FAILURE(status)) KV_FATAL("lower-casing failed");
  // One unit takes at most three UTF-8 bytes; a surrogate pair takes four for its two units.
  std::string out(static_cast<size_t>(lower_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lower.data(), lower_len,
              &status);
  if (U_FAILURE(status)) KV_FATAL("utf-16 to utf-8 failed");
  out.resize(static_cast<size_t>(out_len));
  return out;
}

std::u32string to_scalars(std::string_view s) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  const auto n = static_cast<int32_t>(s.size());
  std::u32string out;
  // The byte count bounds the number of scalars, so appending never reallocates.
  out.reserve(s.size());
  for (int32_t i = 0; i < n;) {
    UChar32 c;
    U8_NEXT(p, i, n, c);
    out.push_back(c < 0 ? U'\uFFFD' : static_cast<char32_t>(c));
  }
  return out;
}

}  // namespace kelvarin::graph::text
