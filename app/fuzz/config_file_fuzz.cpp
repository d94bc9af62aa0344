// libFuzzer target: the configuration file reader over arbitrary bytes. A file an operator points
// --config at is outside input; parsing must never crash, and what parses must plan cleanly.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/config_file.h"
#include "common/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (!kelvarin::common::valid_utf8(text)) return 0;  // the reader refuses such files first
  auto entries = kelvarin::app::config_file::parse(text);
  if (entries) (void)kelvarin::app::config_file::plan(*entries);
  return 0;
}
