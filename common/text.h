// Text for diagnostics: quoting for error details, display forms and warning lines, and arbitrary
// bytes made into UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::common {

// Appends `s` in double quotes: `"` and `\` are escaped with a backslash, newline, carriage
// return and tab as \n, \r and \t, other control bytes as \xNN; everything else (UTF-8
// sequences included) passes through unchanged.
void append_quoted(std::string& out, std::string_view s);

std::string quote(std::string_view s);

// The engine's quoting form, which its error texts and display forms use: like `quote`, except
// that NUL is written \0 and other control bytes (and DEL) as \u{N} with N in lower-case hex
// without leading zeros (\u{1}, \u{1b}, \u{7f}).
std::string debug_quote(std::string_view s);

// The text made safe to print on a terminal, for text that comes from outside (setting values,
// file contents, peer names): a control character (C0, DEL, or C1, which several terminals obey
// as well) is written as \t, \n or \r, the others as \u{N} in lower-case hex (\u{1b}, \u{9b}); a
// byte that is not part of valid UTF-8 is written as \x{NN} (\x{9b}), since a terminal may take a
// lone byte 0x80-0x9f for a C1 control too. Every other character, backslashes included, stays
// as it is.
std::string escape_for_terminal(std::string_view s);

// `quote` for a line on a terminal: the same text, with the C1 characters and the bytes that are
// not UTF-8, which `quote` passes through, escaped as `escape_for_terminal` does. Kept apart from
// `quote`, whose form the display texts of values use.
std::string quote_for_terminal(std::string_view s);

// A finite double in plain decimal notation, never with an exponent, with the shortest digits
// that read back to the same value: 3.0 is "3", 1e300 is "1" and 300 zeros, 1e-7 is "0.0000001",
// -0.0 is "-0". Callers spell infinities and NaN themselves.
std::string plain_decimal(double v);

// Bytes as UTF-8: each maximal prefix of a broken sequence (a truncated sequence, an overlong form,
// a surrogate, a code point above U+10FFFF, a stray continuation byte) becomes one U+FFFD, and the
// byte that broke it is looked at again.
std::string utf8_lossy(std::string_view bytes);

// Whether the bytes are UTF-8 text: no truncated sequence, overlong form, surrogate or code point
// above U+10FFFF.
bool valid_utf8(std::string_view bytes);

}  // namespace kelvarin::common
