// Unicode text helpers shared by tree names and pack topics: trimming by the White_Space
// property and the full lower-case mapping (with the final-sigma rule), both over UTF-8.
//
// Sibling names of a tree are compared in their normalized form, and export topics are matched in
// lower case, so both must agree on what "blank" and "lower case" mean.
#pragma once

#include <string>
#include <string_view>

namespace kelvarin::graph::text {

// `s` without leading and trailing characters of the Unicode White_Space property. Bytes that are
// not UTF-8 count as non-blank.
std::string_view trim_white_space(std::string_view s);

// The full lower-case mapping of `s` (one character may become several); a capital sigma becomes
// final sigma when a cased letter precedes it and none follows it, case-ignorable characters in
// between skipped. Broken UTF-8 sequences become U+FFFD.
std::string lower_full(std::string_view s);

// The Unicode scalar values of `s`; broken UTF-8 sequences become U+FFFD.
std::u32string to_scalars(std::string_view s);

}  // namespace kelvarin::graph::text
