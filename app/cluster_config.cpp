/*
 * Turns command-line text into cluster settings and socket addresses, and turns addresses back
 * into text. The parsers return either a complete value or an error string, so a caller never gets
 * a partly filled result. Ids, ports and hex digits go through small file-local helpers that only
 * signal failure, and the public parser that called them words the message. Peer ids, meta members
 * and peer items are escaped before they are quoted in an error, since they are raw user input.
 */
#include "app/cluster_config.h"

#include <arpa/inet.h>
#include <fmt/core.h>

#include "common/env.h"
#include "common/text.h"

namespace kelvarin::app {
namespace {

constexpr std::string_view kBadAddr = "invalid socket address syntax";

std::optional<uint64_t> parse_id(std::string_view s) {
  auto v = common::env::parse_u64(s);
  if (!v) return std::nullopt;
  return *v;
}

// Decimal digits only; leading zeros do not change the port, however many there are.
std::optional<uint16_t> parse_port(std::string_view s) {
  if (s.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checked after each digit, so v is at most 65535 before the next multiplication and cannot
    // wrap, however long the input: "65536" reaches 6553, then 65536, and is refused.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::expected<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  SocketAddr a;
  std::string host;
  std::string_view port;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    // The size test comes before the index, so "[::1]" with nothing after the bracket is refused
    // without reading past the end.
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return std::unexpected(std::string(kBadAddr));
    }
    // For "[::1]:80" the bracket closes at index 4, giving the host "::1" and the port "80".
    host = std::string(text.substr(1, close - 1));
    port = text.substr(close + 2);
    a.v6 = true;
  } else {
    // Splitting at the last colon turns an unbracketed "::1:80" into host "::1", which inet_pton
    // then refuses as IPv4; IPv6 needs the brackets.
    const size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::unexpected(std::string(kBadAddr));
    host = std::string(text.substr(0, colon));
    port = text.substr(colon + 1);
  }
  const auto p = parse_port(port);
  if (!p) return std::unexpected(std::string(kBadAddr));
  a.port = *p;
  // The address text goes to the system as a C string, which would end at a NUL and take the
  // bytes before it for the whole address.
  if (host.find('\0') != std::string::npos) return std::unexpected(std::string(kBadAddr));
  // An IPv4 address fills only the first 4 bytes. The other 12 stay zero from the initializer,
  // which the defaulted operator== relies on because it compares all 16.
  if (::inet_pton(a.v6 ? AF_INET6 : AF_INET, host.c_str(), a.ip.data()) != 1) {
    return std::unexpected(std::string(kBadAddr));
  }
  return a;
}

std::string SocketAddr::ip_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof(buf));
  return buf;
}

std::string SocketAddr::to_string() const {
  return v6 ? fmt::format("[{}]:{}", ip_string(), port) : fmt::format("{}:{}", ip_string(), port);
}

bool SocketAddr::is_loopback() const {
  if (!v6) return ip[0] == 127;
  static constexpr std::array<uint8_t, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                       0, 0, 0, 0, 0, 0, 0, 1};
  if (ip == kV6Loopback) return true;
  // ::ffff:127.x.y.z
  for (int i = 0; i < 10; ++i) {
    if (ip[i] != 0) return false;
  }
  // Bytes 10 and 11 mark an IPv4-mapped address, so byte 12 is the first IPv4 octet.
  return ip[10] == 0xff && ip[11] == 0xff && ip[12] == 127;
}

bool SocketAddr::is_unspecified() const {
  const size_t n = v6 ? 16 : 4;
  for (size_t i = 0; i < n; ++i) {
    if (ip[i] != 0) return false;
  }
  return true;
}

std::expected<std::vector<std::pair<uint64_t, std::string>>, std::string>
ClusterConfig::parse_peers(std::string_view text) {
  std::vector<std::pair<uint64_t, std::string>> out;
  size_t start = 0;
  // A start of size() + 1 ends the loop. A trailing comma leaves start equal to size(), which
  // yields one last empty item that is skipped.
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      return std::unexpected(
          fmt::format("peer '{}' is not 'node_id=addr'", common::escape_for_terminal(item)));
    }
    const std::string_view id_text = item.substr(0, eq);
    const auto id = parse_id(id_text);
    if (!id)
      return std::unexpected(
          fmt::format("peer id '{}' is not a u64", common::escape_for_terminal(id_text)));
    // The split is at the first '=', so the address may itself contain one. It is stored
    // unchecked, even when empty, and repeated ids are kept.
    out.emplace_back(*id, std::string(item.substr(eq + 1)));
  }
  return out;
}

std::expected<std::vector<uint64_t>, std::string> ClusterConfig::parse_meta_members(
    std::string_view text) {
  std::vector<uint64_t> out;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t comma = text.find(',', start);
    const std::string_view item = text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    start = comma == std::string_view::npos ? text.size() + 1 : comma + 1;
    if (item.empty()) continue;
    const auto id = parse_id(item);
    if (!id)
      return std::unexpected(
          fmt::format("meta member '{}' is not a u64", common::escape_for_terminal(item)));
    out.push_back(*id);
  }
  return out;
}

std::expected<std::array<uint8_t, 32>, std::string> ClusterConfig::parse_custodian_pubkey(
    std::string_view text) {
  if (text.starts_with("0x")) text.remove_prefix(2);
  if (text.size() != 64) {
    return std::unexpected(
        fmt::format("custodian pubkey must be 64 hex chars (32 bytes), got {}", text.size()));
  }
  std::array<uint8_t, 32> key{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = hex_digit(text[2 * i]);
    const int lo = hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      // The position counts bytes, not characters: a bad character at index 5 is reported as 2.
      return std::unexpected(fmt::format("custodian pubkey has a non-hex byte at position {}", i));
    }
    key[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return key;
}

uint32_t ClusterConfig::owner_shard_count() const {
  if (owner_shards != 0) return owner_shards;
  // Without meta members the peer list is ignored: three peers alone still give 1.
  if (meta_members.empty()) return 1;
  return peers.empty() ? 1 : static_cast<uint32_t>(peers.size());
}

}  // namespace kelvarin::app
