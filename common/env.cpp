/*
 * Turns environment variables into typed values. The lenient number and boolean readers fetch the
 * variable through value_of, which treats empty text as unset, parse it strictly, and fall back to
 * the default with at most one warning line, which shows the value as it was before trimming. The
 * two integer readers in detail return a state instead of a default, and the templates in the
 * header pick the default and narrow the type. Nothing is cached, so every read goes back to the
 * environment.
 */
#include "common/env.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "common/log.h"
#include "common/text.h"

namespace kelvarin::common::env {
namespace {

// Handles ASCII only and ignores the locale, so the bytes of a multi-byte UTF-8 character pass
// through unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal(std::string_view a, std::string_view b, bool ignore_case) {
  if (!ignore_case) return a == b;
  // The size test must come first: std::equal is given no end for b, so a shorter b would be read
  // past its end.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return lower(x) == lower(y); });
}

void warn_ignored(std::string_view name, std::string_view value, std::string_view reason,
                  std::string_view default_text) {
  write_stderr_line(fmt::format("kelvarin: ignoring {}={}: {}; using the default {}", name,
                                quoted(value), reason, default_text));
}

// The value to parse: absent when unset or empty (after trimming, when asked).
std::optional<std::string> value_of(std::string_view name, bool trim_blanks, std::string& raw_out) {
  auto v = raw(name);
  if (!v) return std::nullopt;
  // Stored before trimming so that a warning can quote what was really set; it is left untouched
  // when the variable is unset.
  raw_out = *v;
  std::string_view s = trim_blanks ? trim(*v) : std::string_view(*v);
  if (s.empty()) return std::nullopt;
  // s is a view into the local v, so the text has to be copied out here.
  return std::string(s);
}

}  // namespace

std::optional<std::string> raw(std::string_view name) {
  // getenv needs a terminating NUL, which a string_view does not promise, hence the temporary
  // string.
  const char* v = std::getenv(std::string(name).c_str());
  if (v == nullptr) return std::nullopt;
  // Copied at once, because a later change to the environment may overwrite the storage getenv
  // points to.
  return std::string(v);
}

std::optional<std::string> text(std::string_view name) {
  auto v = raw(name);
  // Text that is not valid UTF-8 looks the same as unset here; a caller that must tell them apart
  // uses raw().
  if (!v || !common::valid_utf8(*v)) return std::nullopt;
  return v;
}

bool is_set(std::string_view name) { return std::getenv(std::string(name).c_str()) != nullptr; }

std::string_view describe(ParseIntError e) {
  switch (e) {
    case ParseIntError::Empty:
      return "cannot parse integer from empty string";
    case ParseIntError::InvalidDigit:
      return "invalid digit found in string";
    case ParseIntError::PosOverflow:
      return "number too large to fit in target type";
    case ParseIntError::NegOverflow:
      return "number too small to fit in target type";
  }
  return "invalid number";
}

std::expected<uint64_t, ParseIntError> parse_u64(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseIntError::Empty);
  if (s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::unexpected(ParseIntError::InvalidDigit);  // a lone sign
  uint64_t v = 0;
  // All characters are checked before any arithmetic, so "99999999999999999999x" is InvalidDigit
  // and not PosOverflow. The difference matters because the integer readers may clamp an overflow
  // but not a malformed number.
  for (char c : s) {
    if (c < '0' || c > '9') return std::unexpected(ParseIntError::InvalidDigit);
  }
  for (char c : s) {
    const uint64_t d = static_cast<uint64_t>(c - '0');
    // Tests whether v * 10 + d would exceed the maximum without computing it. With v =
    // 1844674407370955161, the digit 5 passes because (max - 5) / 10 equals v, while for 6 the
    // quotient is one smaller and the number is refused.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) {
      return std::unexpected(ParseIntError::PosOverflow);
    }
    v = v * 10 + d;
  }
  return v;
}

std::expected<int64_t, ParseIntError> parse_i64(std::string_view s) {
  if (s.empty()) return std::unexpected(ParseIntError::Empty);
  bool neg = false;
  if (s.front() == '+' || s.front() == '-') {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  // A second sign ("-+5", "++5") is refused before the digits are read: parse_u64 would take
  // it, and with too many digits after it the text would pass for an overflow (which callers
  // clamp) instead of not being a number.
  if (s.empty() || s.front() == '+') return std::unexpected(ParseIntError::InvalidDigit);
  auto mag = parse_u64(s);
  if (!mag) {
    // The magnitude is parsed without its sign, so parse_u64 can only report a positive overflow;
    // the sign decides which side it was on.
    if (mag.error() == ParseIntError::PosOverflow && neg) {
      return std::unexpected(ParseIntError::NegOverflow);
    }
    return std::unexpected(mag.error());
  }
  constexpr uint64_t kMaxPos = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (neg) {
    if (*mag > kMaxPos + 1) return std::unexpected(ParseIntError::NegOverflow);
    // The magnitude of the minimum, 9223372036854775808, is one more than int64_t can hold, so
    // that case is returned directly; negating it after the cast would overflow.
    return *mag == kMaxPos + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*mag);
  }
  if (*mag > kMaxPos) return std::unexpected(ParseIntError::PosOverflow);
  return static_cast<int64_t>(*mag);
}

// The result is a view into the caller's text, which must outlive it.
std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlank = " \t\n\r\f\v";
  const size_t b = s.find_first_not_of(kBlank);
  // For empty or all-blank text b is npos, and substr would throw on it.
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(kBlank);
  return s.substr(b, e - b + 1);
}

namespace detail {

IntResult read_signed(std::string_view name, int64_t min, int64_t max, OutOfRange oor,
                      bool trim_blanks, bool warn, std::string_view default_text) {
  std::string raw_value;
  auto v = value_of(name, trim_blanks, raw_value);
  if (!v) return {IntResult::State::Unset};
  auto n = parse_i64(*v);
  // An overflow is kept apart from the other errors because it still tells on which side of the
  // range the value lies. With min 0 and Clamp, "-99999999999999999999" gives 0.
  const bool overflow =
      !n && (n.error() == ParseIntError::PosOverflow || n.error() == ParseIntError::NegOverflow);
  if (!n && !overflow) {
    if (warn) warn_ignored(name, raw_value, describe(n.error()), default_text);
    return {IntResult::State::Invalid};
  }
  // An overflow of 64 bits lies beyond any bound on its side.
  const bool below = n ? *n < min : n.error() == ParseIntError::NegOverflow;
  const bool above = n ? *n > max : n.error() == ParseIntError::PosOverflow;
  if (above || below) {
    if (oor == OutOfRange::Clamp) return {IntResult::State::Value, below ? min : max};
    if (warn) {
      const std::string reason = below ? fmt::format("below the minimum {}", min)
                                       : fmt::format("above the maximum {}", max);
      warn_ignored(name, raw_value, reason, default_text);
    }
    return {IntResult::State::Invalid};
  }
  return {IntResult::State::Value, *n};
}

IntResult read_unsigned(std::string_view name, uint64_t min, uint64_t max, OutOfRange oor,
                        bool trim_blanks, bool warn, std::string_view default_text) {
  std::string raw_value;
  auto v = value_of(name, trim_blanks, raw_value);
  if (!v) return {IntResult::State::Unset};
  auto n = parse_u64(*v);
  // parse_u64 accepts no "-", so "-5" is Invalid even under Clamp and is not raised to min.
  if (!n && n.error() != ParseIntError::PosOverflow) {
    if (warn) warn_ignored(name, raw_value, describe(n.error()), default_text);
    return {IntResult::State::Invalid};
  }
  // An overflow of 64 bits is above any maximum.
  const bool above = !n || *n > max;
  const bool below = n && *n < min;
  if (above || below) {
    // The 0 fills the signed field; the unsigned result travels in u.
    if (oor == OutOfRange::Clamp) return {IntResult::State::Value, 0, below ? min : max};
    if (warn) {
      const std::string reason = below ? fmt::format("below the minimum {}", min)
                                       : fmt::format("above the maximum {}", max);
      warn_ignored(name, raw_value, reason, default_text);
    }
    return {IntResult::State::Invalid};
  }
  return {IntResult::State::Value, 0, *n};
}

}  // namespace detail

double get_f64(std::string_view name, double def, const FloatRule& rule) {
  std::string raw_value;
  auto v = value_of(name, rule.trim, raw_value);
  if (!v) return def;
  std::string_view s = *v;
  // value_of gives no empty string, so front() is valid here.
  const bool plus = s.front() == '+';
  if (plus) s.remove_prefix(1);
  double x = 0;
  // from_chars does not accept a leading "+", which is why it was removed above. It stops at the
  // first character it cannot use, so "0.5x" yields 0.5 and only the end check below refuses it.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), x);
  // from_chars takes its own "-", so "+-1" must be refused here.
  const bool sign_ok = !s.empty() && !(plus && (s.front() == '-' || s.front() == '+'));
  if (!sign_ok || ec != std::errc() || end != s.data() + s.size() || !std::isfinite(x)) {
    if (rule.warn) {
      warn_ignored(name, raw_value, "not a finite decimal number", fmt::format("{}", def));
    }
    return def;
  }
  // NaN has been refused by now; it would pass both comparisons.
  if (x < rule.min || x > rule.max) {
    if (rule.out_of_range == OutOfRange::Clamp) return x < rule.min ? rule.min : rule.max;
    if (rule.warn) {
      const std::string reason = x < rule.min ? fmt::format("below the minimum {}", rule.min)
                                              : fmt::format("above the maximum {}", rule.max);
      warn_ignored(name, raw_value, reason, fmt::format("{}", def));
    }
    return def;
  }
  return x;
}

bool get_bool(std::string_view name, bool def, const BoolRule& rule) {
  std::string raw_value;
  auto v = value_of(name, rule.trim, raw_value);
  if (!v) return def;
  // The true values are tried first, so a text listed on both sides counts as true.
  for (auto t : rule.true_values) {
    if (equal(*v, t, rule.ignore_case)) return true;
  }
  for (auto f : rule.false_values) {
    if (equal(*v, f, rule.ignore_case)) return false;
  }
  if (rule.warn) warn_ignored(name, raw_value, "not a yes/no value", def ? "true" : "false");
  return def;
}

bool is_one_of(std::string_view name, std::initializer_list<std::string_view> values,
               bool ignore_case) {
  // Uses raw(), so the value is compared untrimmed, and an empty one matches if `values` contains
  // an empty string.
  auto v = raw(name);
  if (!v) return false;
  return std::any_of(values.begin(), values.end(),
                     [&](std::string_view x) { return equal(*v, x, ignore_case); });
}

std::optional<std::string> get_string(std::string_view name, bool trim_blanks) {
  auto v = text(name);
  if (!v) return std::nullopt;
  std::string_view s = trim_blanks ? trim(*v) : std::string_view(*v);
  if (s.empty()) return std::nullopt;
  return std::string(s);
}

std::vector<std::string> get_list(std::string_view name, char sep) {
  std::vector<std::string> out;
  auto v = text(name);
  if (!v) return out;
  std::string_view rest = *v;
  for (;;) {
    const size_t at = rest.find(sep);
    std::string_view item = trim(rest.substr(0, at));
    if (!item.empty()) out.emplace_back(item);
    // Leaving before remove_prefix is essential: npos + 1 wraps to 0, nothing would be removed and
    // the loop would never end.
    if (at == std::string_view::npos) break;
    rest.remove_prefix(at + 1);
  }
  return out;
}

}  // namespace kelvarin::common::env
