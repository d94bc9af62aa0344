// Fuzz target (libFuzzer): the text-to-float reader behind toFloat(), fed whatever string a client
// puts in a query or a parameter. A text that reads as a number must read the same with Unicode
// white space around it, the same negated behind a minus sign, and again from the shortest text
// that prints it. Strings of the engine are valid UTF-8, so only such texts are tried.
#include <fmt/format.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "common/text.h"
#include "exec/functions.h"

namespace {

bool same_number(std::optional<double> a, std::optional<double> b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  if (std::isnan(*a) || std::isnan(*b)) return std::isnan(*a) && std::isnan(*b);
  return *a == *b && std::signbit(*a) == std::signbit(*b);
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using kelvarin::exec::parse_float_text;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!kelvarin::common::valid_utf8(in)) return 0;
  const std::optional<double> v = parse_float_text(in);
  // Tab, no-break space and ideographic space on the outside change nothing.
  check(same_number(parse_float_text("\t\u00A0" + std::string(in) + "\u3000 "), v));
  if (!v) return 0;
  if (!in.empty() && in.front() != '-' && in.front() != '+' &&
      static_cast<unsigned char>(in.front()) > ' ' &&
      static_cast<unsigned char>(in.front()) < 0x80) {
    check(same_number(parse_float_text("-" + std::string(in)), -*v));
  }
  check(same_number(parse_float_text(fmt::format("{}", *v)), v));
  return 0;
}
