/*
 * Checks the environment readers against one real variable of the process. The parser tests pass
 * text straight to the functions, while the fixture's tests set the variable first and, where
 * warnings matter, run the reader with standard error captured and compare both the result and the
 * output. Tables of cases drive the larger tests. The variable is shared by the whole process, so
 * these tests must not run in parallel threads, and it is unset after each fixture test so that no
 * value leaks into the next.
 */
#include "common/env.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>

namespace kelvarin::common::env {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// expect_warning also searches the captured output for this name, so a warning that omits the
// variable fails.
constexpr const char* kVar = "KELVARIN_TEST_ENV_VALUE";

// Sets (or, with nullopt, unsets) the test variable for one case and captures standard error.
class EnvTest : public ::testing::Test {
 protected:
  void TearDown() override { ::unsetenv(kVar); }

  // nullopt and "" are different states: the first removes the variable, the second leaves it set
  // but empty. An earlier value is overwritten, so cases can follow each other without cleaning
  // up.
  static void put(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(kVar, value->c_str(), 1);
    } else {
      ::unsetenv(kVar);
    }
  }

  // Runs `read` with the variable set to `value`; returns its result and what went to stderr.
  template <typename F>
  static auto with(const std::optional<std::string>& value, F read) {
    // The variable keeps this value after the call, until the next put or TearDown.
    put(value);
    ::testing::internal::CaptureStderr();
    auto result = read();
    // Ends the capture on each call, since GoogleTest allows only one capture of standard error at
    // a time.
    std::string err = ::testing::internal::GetCapturedStderr();
    return std::make_pair(result, err);
  }

  static void expect_warning(const std::string& err, bool warned) {
    if (warned) {
      EXPECT_THAT(err, HasSubstr(kVar));
      // Exactly one newline means exactly one warning: neither a repeated message nor a value that
      // breaks the line would pass.
      EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    } else {
      // A silent fallback has to be fully silent, so any output at all is a failure.
      EXPECT_EQ(err, "");
    }
  }
};

TEST(EnvParse, UnsignedIntegers) {
  struct Case {
    std::string_view text;
    std::optional<uint64_t> value;
    // Read only when value is absent; in the rows that succeed, the default Empty has no meaning.
    ParseIntError error = ParseIntError::Empty;
  };
  // The two long numbers are the largest uint64_t and one more, which pins the overflow test to
  // its exact edge. "-5" is an invalid digit, not a negative overflow, because the unsigned parser
  // knows no minus sign.
  const Case cases[] = {
      {"0", 0},
      {"+150", 150},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ull},
      {"18446744073709551616", std::nullopt, ParseIntError::PosOverflow},
      {"", std::nullopt, ParseIntError::Empty},
      {"+", std::nullopt, ParseIntError::InvalidDigit},
      {"-5", std::nullopt, ParseIntError::InvalidDigit},
      {"++5", std::nullopt, ParseIntError::InvalidDigit},
      {" 1", std::nullopt, ParseIntError::InvalidDigit},
      {"1 ", std::nullopt, ParseIntError::InvalidDigit},
      {"8G", std::nullopt, ParseIntError::InvalidDigit},
      {"1_000", std::nullopt, ParseIntError::InvalidDigit},
  };
  for (const Case& c : cases) {
    auto r = parse_u64(c.text);
    if (c.value) {
      EXPECT_EQ(r, *c.value) << c.text;
    } else {
      // An ASSERT, not an EXPECT, because calling error() on a result that holds a value is
      // undefined.
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
}

TEST(EnvParse, SignedIntegers) {
  struct Case {
    std::string_view text;
    std::optional<int64_t> value;
    ParseIntError error = ParseIntError::Empty;
  };
  // Both limits are tested together with their next neighbour outside. The rows with two signs and
  // many digits must give InvalidDigit, as an overflow there could later be clamped into a valid
  // setting.
  const Case cases[] = {
      {"-5", -5},
      {"+250", 250},
      {"-0", 0},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt, ParseIntError::PosOverflow},
      {"-9223372036854775809", std::nullopt, ParseIntError::NegOverflow},
      {"-99999999999999999999999", std::nullopt, ParseIntError::NegOverflow},
      {"-", std::nullopt, ParseIntError::InvalidDigit},
      {"-+5", std::nullopt, ParseIntError::InvalidDigit},
      {"+-5", std::nullopt, ParseIntError::InvalidDigit},
      {"-+99999999999999999999999", std::nullopt, ParseIntError::InvalidDigit},
      {"++99999999999999999999999", std::nullopt, ParseIntError::InvalidDigit},
      {"1.5", std::nullopt, ParseIntError::InvalidDigit},
      {"", std::nullopt, ParseIntError::Empty},
  };
  for (const Case& c : cases) {
    auto r = parse_i64(c.text);
    if (c.value) {
      EXPECT_EQ(r, *c.value) << c.text;
    } else {
      ASSERT_FALSE(r.has_value()) << c.text;
      EXPECT_EQ(r.error(), c.error) << c.text;
    }
  }
  // The wording is compared exactly because these texts become part of the warning lines.
  EXPECT_EQ(describe(ParseIntError::InvalidDigit), "invalid digit found in string");
  EXPECT_EQ(describe(ParseIntError::PosOverflow), "number too large to fit in target type");
  EXPECT_EQ(describe(ParseIntError::NegOverflow), "number too small to fit in target type");
  EXPECT_EQ(describe(ParseIntError::Empty), "cannot parse integer from empty string");
}

TEST(EnvParse, TrimAndQuote) {
  EXPECT_EQ(trim(" \t 7 \n"), "7");
  EXPECT_EQ(trim("   "), "");
  // Blanks inside the text are kept; only the ends are trimmed.
  EXPECT_EQ(trim("a b"), "a b");
  EXPECT_EQ(quoted("Full"), "\"Full\"");
  // The newline comes out as a backslash and an n, which keeps a warning on one line.
  EXPECT_EQ(quoted("a\"b\\c\n"), "\"a\\\"b\\\\c\\n\"");
}

TEST_F(EnvTest, SwitchIsOnWhenSetEvenEmpty) {
  for (auto [value, on] : {std::pair<std::optional<std::string>, bool>{std::nullopt, false},
                           {"", true},
                           {"0", true},
                           {"false", true}}) {
    put(value);
    // Only presence counts, so even "0" and "false" switch it on.
    EXPECT_EQ(is_set(kVar), on) << value.value_or("<unset>");
  }
}

TEST_F(EnvTest, UnsignedWithDefaultAndBounds) {
  using R = IntRule<uint64_t>;
  struct Case {
    std::optional<std::string> value;
    R rule;
    uint64_t def;
    uint64_t want;
    bool warns;
  };
  const R positive{.min = 1};
  const R clamp5{.min = 5, .out_of_range = OutOfRange::Clamp};
  const R trimmed{.trim = true};
  // The default differs from the bound in the clamping rows, so the result shows which path was
  // taken. In the last two rows "11" exceeds a maximum of 10: one gives the default 3 with a
  // warning, the other gives 10 silently.
  const Case cases[] = {
      {std::nullopt, {}, 20, 20, false},
      {"", {}, 20, 20, false},
      {"+150", positive, 20, 150, false},
      {"0", positive, 20, 20, true},  // zero means "use the default"
      {"-5", positive, 20, 20, true},
      {" 100", positive, 20, 20, true},  // not trimmed
      {"abc", positive, 20, 20, true},
      {" 7 ", trimmed, 5, 7, false},
      {"   ", trimmed, 5, 5, false},  // blank after trimming counts as unset
      {"seven", trimmed, 5, 5, true},
      {"2", clamp5, 120, 5, false},  // raised to the minimum, silently
      {"30", clamp5, 120, 30, false},
      {"99999999999999999999", clamp5, 120, UINT64_MAX, false},  // overflow saturates
      {"99999999999999999999", {}, 16, 16, true},
      {"abc", {.warn = false}, 32, 32, false},  // silent fallback
      {"11", {.max = 10}, 3, 3, true},
      {"11", {.max = 10, .out_of_range = OutOfRange::Clamp}, 3, 10, false},
  };
  for (const Case& c : cases) {
    // All rows share the same assertions, so the trace is what identifies the failing value.
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto [got, err] = with(c.value, [&] { return get_int<uint64_t>(kVar, c.def, c.rule); });
    EXPECT_EQ(got, c.want);
    expect_warning(err, c.warns);
  }
}

TEST_F(EnvTest, NarrowAndSignedIntegers) {
  // A value that does not fit the type is out of range.
  auto [u32, err1] = with("4294967296", [] { return get_int<uint32_t>(kVar, 6); });
  EXPECT_EQ(u32, 6u);
  expect_warning(err1, true);
  auto [u32max, err2] = with("4294967295", [] { return get_int<uint32_t>(kVar, 6); });
  EXPECT_EQ(u32max, 4294967295u);

  struct Case {
    std::optional<std::string> value;
    IntRule<int64_t> rule;
    int64_t want;
    bool warns;
  };
  // The default is 500 in each row, so a want of 500 means the value was refused. The long
  // negative number does not fit 64 bits, yet it clamps to the minimum 0 because the side it lies
  // on is known.
  const Case cases[] = {
      {"-5", {.min = 1}, 500, true},
      {"+250", {.min = 1}, 250, false},
      {"-5", {}, -5, false},
      {"-9223372036854775808", {}, INT64_MIN, false},
      {"-99999999999999999999", {.min = 0, .out_of_range = OutOfRange::Clamp}, 0, false},
      {"-99999999999999999999", {}, 500, true},
      // Not a number at all, however many digits follow the second sign: never clamped.
      {"-+99999999999999999999", {.min = 0, .out_of_range = OutOfRange::Clamp}, 500, true},
      {"++99999999999999999999", {.max = 9, .out_of_range = OutOfRange::Clamp}, 500, true},
      {"1.5", {}, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto [got, err] = with(c.value, [&] { return get_int<int64_t>(kVar, 500, c.rule); });
    EXPECT_EQ(got, c.want);
    expect_warning(err, c.warns);
  }
  // One below the smallest int32_t.
  auto [i32, err3] = with("-2147483649", [] { return get_int<int32_t>(kVar, 1); });
  EXPECT_EQ(i32, 1);
  expect_warning(err3, true);
}

TEST_F(EnvTest, WarningNamesVariableValueAndDefault) {
  auto [got, err] = with("12x", [] { return get_int<uint64_t>(kVar, 30000); });
  EXPECT_EQ(got, 30000u);
  // Compares the complete line, so a change to the warning's wording or punctuation shows up here.
  EXPECT_EQ(err,
            "kelvarin: ignoring KELVARIN_TEST_ENV_VALUE=\"12x\": invalid digit found in string; "
            "using the default 30000\n");
  // The value may come from a configuration file: it reaches the terminal escaped, a C1 control
  // and a byte that is not UTF-8 as well as the C0 ones.
  auto [got2, err2] = with(
      "\x1b[2J\xc2\x9b"
      "1\x9b",
      [] { return get_int<uint64_t>(kVar, 7); });
  EXPECT_EQ(got2, 7u);
  EXPECT_EQ(err2,
            "kelvarin: ignoring KELVARIN_TEST_ENV_VALUE=\"\\x1b[2J\\u{9b}1\\x{9b}\": invalid digit "
            "found in string; using the default 7\n");
}

TEST_F(EnvTest, Durations) {
  // The minimum is counted in the duration's own unit, here one millisecond.
  auto [ms, e1] = with(
      "+250", [] { return get_duration<std::chrono::milliseconds>(kVar, 30000ms, {.min = 1}); });
  EXPECT_EQ(ms, 250ms);
  expect_warning(e1, false);
  auto [zero, e2] =
      with("0", [] { return get_duration<std::chrono::seconds>(kVar, 300s, {.min = 1}); });
  EXPECT_EQ(zero, 300s);
  expect_warning(e2, true);
  // No minimum is needed to refuse a negative count, because durations are read with the unsigned
  // parser.
  auto [neg, e3] = with("-5", [] { return get_duration<std::chrono::seconds>(kVar, 300s); });
  EXPECT_EQ(neg, 300s);
  auto [huge, e4] = with("18446744073709551615",
                         [] { return get_duration<std::chrono::nanoseconds>(kVar, 1ns); });
  // The count exceeds what the signed representation can hold, so it saturates; a plain cast would
  // give a negative duration.
  EXPECT_EQ(huge, std::chrono::nanoseconds::max());
}

TEST_F(EnvTest, Floats) {
  struct Case {
    std::optional<std::string> value;
    FloatRule rule;
    double want;
    bool warns;
  };
  // The default is 0.6 throughout, so that result marks a fallback. "1e400" is too large for a
  // double, while "nan" and "inf" do parse and are refused for not being finite. An empty value
  // falls back without a warning, like an unset one.
  const Case cases[] = {
      {"0.5", {}, 0.5, false},
      {"+0.25", {}, 0.25, false},
      {"-1e-3", {}, -0.001, false},
      {"3", {}, 3.0, false},
      {"", {}, 0.6, false},
      {"nan", {}, 0.6, true},
      {"inf", {}, 0.6, true},
      {"1e400", {}, 0.6, true},
      {"+-1", {}, 0.6, true},
      {" 0.5", {}, 0.6, true},
      {" 0.5", {.trim = true}, 0.5, false},
      {"1.5", {.min = 0, .max = 1}, 0.6, true},
      {"1.5", {.min = 0, .max = 1, .out_of_range = OutOfRange::Clamp}, 1.0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto [got, err] = with(c.value, [&] { return get_f64(kVar, 0.6, c.rule); });
    EXPECT_DOUBLE_EQ(got, c.want);
    expect_warning(err, c.warns);
  }
}

TEST_F(EnvTest, Booleans) {
  struct Case {
    std::optional<std::string> value;
    bool def;
    bool want;
    bool warns;
  };
  // Where a value is recognised, the default is its opposite, so falling back by mistake cannot
  // pass. " yes" fails to match because the default rule does not trim.
  const Case cases[] = {
      {std::nullopt, true, true, false}, {"", false, false, false},    {"1", false, true, false},
      {"TRUE", false, true, false},      {"Off", true, false, false},  {"no", true, false, false},
      {"maybe", true, true, true},       {" yes", false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    auto [got, err] = with(c.value, [&] { return get_bool(kVar, c.def); });
    EXPECT_EQ(got, c.want);
    expect_warning(err, c.warns);
  }
}

TEST_F(EnvTest, ExactValueSwitches) {
  struct Case {
    std::optional<std::string> value;
    bool yes_value;    // exactly "1", "true" or "yes"
    bool one_or_true;  // "1" or "true" in any letter case
  };
  // "TRUE" and "yes" tell the two calls apart: the first matches only when case is ignored, the
  // second only the longer list. "on" matches neither, although get_bool accepts it.
  const Case cases[] = {
      {std::nullopt, false, false}, {"", false, false},    {"1", true, true},
      {"true", true, true},         {"TRUE", false, true}, {"yes", true, false},
      {"on", false, false},         {" 1", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    put(c.value);
    EXPECT_EQ(is_one_of(kVar, {"1", "true", "yes"}), c.yes_value);
    EXPECT_EQ(is_one_of(kVar, {"1", "true"}, /*ignore_case=*/true), c.one_or_true);
  }
}

TEST_F(EnvTest, StringsAndLists) {
  put(std::nullopt);
  EXPECT_EQ(get_string(kVar), std::nullopt);
  EXPECT_EQ(raw(kVar), std::nullopt);
  put("");
  EXPECT_EQ(get_string(kVar), std::nullopt);  // an empty value is none
  // raw() still shows that the variable is set but empty, which get_string hides.
  EXPECT_EQ(raw(kVar), "");
  put(" Batch ");
  EXPECT_EQ(get_string(kVar), " Batch ");
  EXPECT_EQ(get_string(kVar, /*trim_blanks=*/true), "Batch");
  put("caf\xC3\xA9");
  EXPECT_EQ(text(kVar), "caf\xC3\xA9");
  // Each text breaks UTF-8 in its own way: a byte that never occurs, a sequence cut short, an
  // overlong form, a surrogate, and a code point above U+10FFFF.
  for (const char* bad : {"\xFF", "caf\xC3", "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80"}) {
    put(bad);
    EXPECT_EQ(text(kVar), std::nullopt);  // not valid text
    EXPECT_EQ(get_string(kVar), std::nullopt);
    // The bytes remain available unchanged through raw().
    EXPECT_EQ(raw(kVar), bad);
  }

  put(" a, b,,c , ");
  // The empty item between the two commas and the blank one after the last comma are dropped.
  EXPECT_EQ(get_list(kVar), (std::vector<std::string>{"a", "b", "c"}));
  put("x;y");
  EXPECT_EQ(get_list(kVar, ';'), (std::vector<std::string>{"x", "y"}));
  put("");
  EXPECT_TRUE(get_list(kVar).empty());
}

}  // namespace
}  // namespace kelvarin::common::env
