// libFuzzer target: the serve arguments over arbitrary words. The words after `serve` and the
// cluster identity variables are outside input; the parsers (options, socket addresses, peer and
// meta-member lists, the custodian public key) must never crash, whatever they are given.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/cluster_config.h"
#include "app/serve_args.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // Words are separated by NUL bytes, as a command line is.
  std::vector<std::string> words;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t nul = text.find('\0', start);
    words.emplace_back(text.substr(start, nul == std::string_view::npos ? nul : nul - start));
    if (nul == std::string_view::npos) break;
    start = nul + 1;
  }
  if (auto extracted = kelvarin::app::extract_config_flag(words)) {
    (void)kelvarin::app::ServeArgs::parse(extracted->second);
  }
  (void)kelvarin::app::SocketAddr::parse(text);
  (void)kelvarin::app::ClusterConfig::parse_peers(text);
  (void)kelvarin::app::ClusterConfig::parse_meta_members(text);
  (void)kelvarin::app::ClusterConfig::parse_custodian_pubkey(text);
  return 0;
}
