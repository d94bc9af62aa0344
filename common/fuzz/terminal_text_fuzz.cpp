// Fuzz target (libFuzzer): the terminal escaping on arbitrary bytes. Whatever comes in, what goes
// out is valid UTF-8 without a C0, DEL or C1 character, so nothing of it can drive a terminal; and
// text with none of those to escape comes out unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "common/text.h"

namespace {

bool terminal_safe(std::string_view s) {
  if (!kelvarin::common::valid_utf8(s)) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x20 || b == 0x7F) return false;
    if (b == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) <= 0x9F) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kelvarin::common;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string out = escape_for_terminal(in);
  if (!terminal_safe(out)) std::abort();
  if (terminal_safe(in) && out != in) std::abort();
  if (!terminal_safe(quote_for_terminal(in))) std::abort();
  return 0;
}
