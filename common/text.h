// Quoting of text for diagnostics: error details, display forms and warning lines.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::common {

// Appends `s` in double quotes: `"` and `\` are escaped with a backslash, newline, carriage
// return and tab as \n, \r and \t, other control bytes as \xNN; everything else (UTF-8
// sequences included) passes through unchanged.
void append_quoted(std::string& out, std::string_view s);

std::string quote(std::string_view s);

}  // namespace kelvarin::common
