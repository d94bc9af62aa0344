// Fuzz target (libFuzzer): the parsers of setting values, which take text from operators and
// clients (node overrides, the replicated settings row, the settings service's validation). An
// integer parses exactly when its digits, with at most one sign, fit the type, and to the value
// std::from_chars reads; a number that parses must print back to text that parses to the same
// value.
#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "server/settings.h"

namespace {

using namespace kelvarin::server;

void check(bool ok) {
  if (!ok) std::abort();
}

template <typename T>
std::optional<T> reference(std::string_view digits) {
  T v{};
  const char* end = digits.data() + digits.size();
  auto [ptr, ec] = std::from_chars(digits.data(), end, v);
  if (ec != std::errc() || ptr != end || digits.empty()) return std::nullopt;
  return v;
}

bool all_digits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool same_number(double a, double b) {
  return (std::isnan(a) && std::isnan(b)) || (a == b && std::signbit(a) == std::signbit(b));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // One leading sign at most, then digits only; from_chars reads a minus sign but no plus sign.
  const std::string_view unsigned_body = in.starts_with('+') ? in.substr(1) : in;
  const auto u = parse_setting_u64(in);
  check(u == (all_digits(unsigned_body) ? reference<uint64_t>(unsigned_body) : std::nullopt));
  if (u) check(parse_setting_u64(fmt::format("{}", *u)) == u);

  const std::string_view signed_body =
      in.starts_with('+') || in.starts_with('-') ? in.substr(1) : in;
  const auto i = parse_setting_i64(in);
  check(i == (all_digits(signed_body) ? reference<int64_t>(unsigned_body) : std::nullopt));
  if (i) check(parse_setting_i64(fmt::format("{}", *i)) == i);

  if (const auto f = parse_setting_f64(in)) {
    const auto again = parse_setting_f64(fmt::format("{}", *f));
    check(again.has_value() && same_number(*again, *f));
  }
  (void)parse_setting_bool(in);
  return 0;
}
