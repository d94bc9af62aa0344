// Reading KELVARIN_* environment variables.
//
// Variables differ in small ways (whether blanks are trimmed, how out-of-range values are
// treated, whether a bad value stops the node), so this file offers two layers:
// - strict pieces that callers combine themselves: `raw`, `text`, `parse_u64`, `parse_i64`,
//   `trim`, `quoted`;
// - lenient readers with a default: an unset or empty variable gives the default silently; a value
//   that does not parse, or lies outside the bounds under `OutOfRange::UseDefault`, gives the
//   default and (unless `warn` is off) one line on standard error naming the variable.
//
// Numbers are decimal ASCII digits with an optional leading "+" ("-" too for signed types); no
// blanks unless `trim` is set, no other characters.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/text.h"

namespace kelvarin::common::env {

// ---- Strict pieces ----

// The variable's bytes; absent when it is unset.
std::optional<std::string> raw(std::string_view name);
// As raw(), but also absent when the value is not valid UTF-8 ("not valid text").
std::optional<std::string> text(std::string_view name);
// A switch: on when the variable is set at all, whatever its value (the empty one included).
bool is_set(std::string_view name);

enum class ParseIntError { Empty, InvalidDigit, PosOverflow, NegOverflow };
// "cannot parse integer from empty string", "invalid digit found in string",
// "number too large to fit in target type", "number too small to fit in target type".
std::string_view describe(ParseIntError e);

// Optional "+", then one or more decimal digits.
std::expected<uint64_t, ParseIntError> parse_u64(std::string_view s);
// Optional "+" or "-", then one or more decimal digits.
std::expected<int64_t, ParseIntError> parse_i64(std::string_view s);

// Without leading and trailing ASCII white space.
std::string_view trim(std::string_view s);
// The value in double quotes, escaped for a warning line.
inline std::string quoted(std::string_view s) { return ::kelvarin::common::quote_for_terminal(s); }

// ---- Lenient readers ----

enum class OutOfRange {
  UseDefault,  // a value outside [min, max] is invalid: the default applies (with a warning)
  Clamp,       // a value outside [min, max] is moved to the nearer bound, silently
};

template <std::integral I>
struct IntRule {
  I min = std::numeric_limits<I>::min();
  I max = std::numeric_limits<I>::max();
  OutOfRange out_of_range = OutOfRange::UseDefault;
  bool trim = false;
  bool warn = true;
};

struct FloatRule {
  double min = std::numeric_limits<double>::lowest();
  double max = std::numeric_limits<double>::max();
  OutOfRange out_of_range = OutOfRange::UseDefault;
  bool trim = false;
  bool warn = true;
};

struct BoolRule {
  // Compared after trimming (when set) and, with ignore_case, in any ASCII letter case.
  std::vector<std::string_view> true_values = {"1", "true", "yes", "on"};
  std::vector<std::string_view> false_values = {"0", "false", "no", "off"};
  bool ignore_case = true;
  bool trim = false;
  bool warn = true;
};

namespace detail {
struct IntResult {
  enum class State { Unset, Value, Invalid } state;
  // Value: the number, already clamped or checked against the bounds.
  int64_t i = 0;
  uint64_t u = 0;
};
IntResult read_signed(std::string_view name, int64_t min, int64_t max, OutOfRange oor, bool trim,
                      bool warn, std::string_view default_text);
IntResult read_unsigned(std::string_view name, uint64_t min, uint64_t max, OutOfRange oor,
                        bool trim, bool warn, std::string_view default_text);
}  // namespace detail

// An integer of type I within [rule.min, rule.max] (a value that does not fit I is above max or
// below min).
template <std::integral I>
I get_int(std::string_view name, I def, const IntRule<I>& rule = {}) {
  if constexpr (std::is_signed_v<I>) {
    auto r = detail::read_signed(name, rule.min, rule.max, rule.out_of_range, rule.trim, rule.warn,
                                 std::to_string(def));
    return r.state == detail::IntResult::State::Value ? static_cast<I>(r.i) : def;
  } else {
    auto r = detail::read_unsigned(name, rule.min, rule.max, rule.out_of_range, rule.trim,
                                   rule.warn, std::to_string(def));
    return r.state == detail::IntResult::State::Value ? static_cast<I>(r.u) : def;
  }
}

// A duration written as a whole, non-negative number of D's units (milliseconds for
// KELVARIN_..._MS); the bounds are in those units too. A count beyond D's range saturates.
template <typename D>
D get_duration(std::string_view name, D def, const IntRule<uint64_t>& rule = {}) {
  using Rep = typename D::rep;
  const uint64_t def_count = def.count() < 0 ? 0 : static_cast<uint64_t>(def.count());
  auto r = detail::read_unsigned(name, rule.min, rule.max, rule.out_of_range, rule.trim, rule.warn,
                                 std::to_string(def_count));
  if (r.state != detail::IntResult::State::Value) return def;
  if (r.u > static_cast<uint64_t>(std::numeric_limits<Rep>::max())) return D::max();
  return D(static_cast<Rep>(r.u));
}

// A finite decimal number (as strtod reads it, optional leading "+").
double get_f64(std::string_view name, double def, const FloatRule& rule = {});

bool get_bool(std::string_view name, bool def, const BoolRule& rule = {});

// On exactly when the value is one of `values` (compared as written unless ignore_case); any other
// value, or none, is off, silently.
bool is_one_of(std::string_view name, std::initializer_list<std::string_view> values,
               bool ignore_case = false);

// The text, absent when unset, not valid UTF-8, or empty (after trimming, when asked).
std::optional<std::string> get_string(std::string_view name, bool trim_blanks = false);

// The value split at `sep`, each item trimmed, empty items left out; empty when unset.
std::vector<std::string> get_list(std::string_view name, char sep = ',');

}  // namespace kelvarin::common::env
